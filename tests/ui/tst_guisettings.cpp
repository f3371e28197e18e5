#include "ui/guisettings.h"
#include "ui/textfile.h"

#include <QtTest>

// One settings entry (or the list sizes, or a look-up) as a line, to compare with a table.
namespace {

QString describe(const LabelSettings &l) {
    return QStringLiteral("id=%1 x=%2 y=%3 size=%4 font=%5 create=%6 white=%7 text=%8")
        .arg(l.id)
        .arg(l.x)
        .arg(l.y)
        .arg(l.size)
        .arg(l.font)
        .arg(int(l.create))
        .arg(int(l.white))
        .arg(l.text);
}

QString describe(const CircleSettings &c) {
    return QStringLiteral("name=%1 x=%2 y=%3 radius=%4 pen=%5 color=%6")
        .arg(c.name)
        .arg(c.x)
        .arg(c.y)
        .arg(c.radius)
        .arg(c.pen_width)
        .arg(c.color.isValid() ? c.color.name(QColor::HexArgb) : QStringLiteral("invalid"));
}

} // namespace

class TestGuiSettings : public QObject {
    Q_OBJECT

private slots:
    void conversions_data();
    void conversions();
    void programFile();
    void missingFileRaises();
    void processWideInstance();
};

void TestGuiSettings::conversions_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("query"); // label, circle, counts, or labelText:<id>
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("warning");

    const QString none;
    auto label = [](const QString &body) { return QStringLiteral("{\"labels\":[%1]}").arg(body); };
    auto circle = [](const QString &body) {
        return QStringLiteral("{\"circles\":[%1]}").arg(body);
    };

    QTest::newRow("label: only id and text")
        << label(QStringLiteral("{\"id\":\"a\",\"text\":\"t\"}")) << QStringLiteral("label")
        << QStringLiteral("id=a x=-1 y=-1 size=-1 font= create=1 white=1 text=t") << none;
    QTest::newRow("label: every key")
        << label(QStringLiteral(
               "{\"id\":\"b\",\"position\":{\"x\":10,\"y\":20},\"size\":12,\"font\":\"Serif\","
               "\"create\":false,\"white\":false,\"text\":\"t\"}"))
        << QStringLiteral("label")
        << QStringLiteral("id=b x=10 y=20 size=12 font=Serif create=0 white=0 text=t") << none;
    QTest::newRow("label: position x only")
        << label(QStringLiteral("{\"position\":{\"x\":37}}")) << QStringLiteral("label")
        << QStringLiteral("id= x=37 y=-1 size=-1 font= create=1 white=1 text=") << none;
    QTest::newRow("label: position x a string")
        << label(QStringLiteral("{\"position\":{\"x\":\"37\"}}")) << QStringLiteral("label")
        << QStringLiteral("id= x=0 y=-1 size=-1 font= create=1 white=1 text=") << none;
    QTest::newRow("label: x 37.5")
        << label(QStringLiteral("{\"position\":{\"x\":37.5,\"y\":4}}")) << QStringLiteral("label")
        << QStringLiteral("id= x=0 y=4 size=-1 font= create=1 white=1 text=") << none;
    QTest::newRow("label: position not an object")
        << label(QStringLiteral("{\"position\":7}")) << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=-1 font= create=1 white=1 text=") << none;
    QTest::newRow("label: create \"no\"")
        << label(QStringLiteral("{\"create\":\"no\"}")) << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=-1 font= create=0 white=1 text=") << none;
    QTest::newRow("label: create 0")
        << label(QStringLiteral("{\"create\":0}")) << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=-1 font= create=0 white=1 text=") << none;
    QTest::newRow("label: white 1")
        << label(QStringLiteral("{\"white\":1}")) << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=-1 font= create=1 white=0 text=") << none;
    QTest::newRow("label: size 9.5, font and text not strings")
        << label(QStringLiteral("{\"size\":9.5,\"font\":3,\"text\":null,\"id\":[1]}"))
        << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=0 font= create=1 white=1 text=") << none;
    QTest::newRow("label: size beyond 32 bits")
        << label(QStringLiteral("{\"size\":1e12}")) << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=0 font= create=1 white=1 text=") << none;
    QTest::newRow("label: not an object")
        << label(QStringLiteral("5")) << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=-1 font= create=1 white=1 text=") << none;
    QTest::newRow("label: raw CR LF and escaped LF in text")
        << label(QStringLiteral("{\"text\":\"a\r\nb\\nc\"}")) << QStringLiteral("label")
        << QStringLiteral("id= x=-1 y=-1 size=-1 font= create=1 white=1 text=a\r\nb\nc") << none;

    QTest::newRow("circle: every key")
        << circle(QStringLiteral(
               "{\"name\":\"Head-button\",\"center\":{\"x\":298,\"y\":290},\"radius\":20,"
               "\"pen_width\":5,\"color\":\"#60FF4040\"}"))
        << QStringLiteral("circle")
        << QStringLiteral("name=Head-button x=298 y=290 radius=20 pen=5 color=#60ff4040") << none;
    QTest::newRow("circle: empty object, no color")
        << circle(QStringLiteral("{}")) << QStringLiteral("circle")
        << QStringLiteral("name= x=0 y=0 radius=0 pen=0 color=invalid") << none;
    QTest::newRow("circle: x 37.5")
        << circle(QStringLiteral("{\"center\":{\"x\":37.5,\"y\":2}}")) << QStringLiteral("circle")
        << QStringLiteral("name= x=0 y=2 radius=0 pen=0 color=invalid") << none;
    QTest::newRow("circle: #rgb") << circle(QStringLiteral("{\"color\":\"#f00\"}"))
                                  << QStringLiteral("circle")
                                  << QStringLiteral("name= x=0 y=0 radius=0 pen=0 color=#ffff0000")
                                  << none;
    QTest::newRow("circle: #rrggbb")
        << circle(QStringLiteral("{\"color\":\"#0000ff\"}")) << QStringLiteral("circle")
        << QStringLiteral("name= x=0 y=0 radius=0 pen=0 color=#ff0000ff") << none;
    QTest::newRow("circle: colour name")
        << circle(QStringLiteral("{\"color\":\"red\"}")) << QStringLiteral("circle")
        << QStringLiteral("name= x=0 y=0 radius=0 pen=0 color=#ffff0000") << none;
    QTest::newRow("circle: colour that does not parse")
        << circle(QStringLiteral("{\"color\":\"#12345\"}")) << QStringLiteral("circle")
        << QStringLiteral("name= x=0 y=0 radius=0 pen=0 color=invalid") << none;
    QTest::newRow("circle: colour not a string")
        << circle(QStringLiteral("{\"color\":255}")) << QStringLiteral("circle")
        << QStringLiteral("name= x=0 y=0 radius=0 pen=0 color=invalid") << none;

    QTest::newRow("not JSON") << "{\"labels\":[{\"id\":\"a\"}"
                              << "counts"
                              << "circles=0 labels=0" << none;
    QTest::newRow("top level an array") << "[{\"id\":\"a\"}]"
                                        << "counts"
                                        << "circles=0 labels=0" << none;
    QTest::newRow("arrays missing") << "{}"
                                    << "counts"
                                    << "circles=0 labels=0" << none;
    QTest::newRow("labels not an array") << "{\"labels\":{\"id\":\"a\"},\"circles\":[{},{}]}"
                                         << "counts"
                                         << "circles=2 labels=0" << none;
    QTest::newRow("raw line breaks between several keys")
        << "{\r\n\"labels\":[{\"id\":\"x\",\"text\":\"1\r\n2\"},\r\n{\"id\":\"y\"}]}"
        << "counts"
        << "circles=0 labels=2" << none;

    const QString twoNines =
        label(QStringLiteral("{\"id\":\"9\",\"text\":\"first\"},{\"id\":\"9\",\"text\":"
                             "\"second\"}"));
    QTest::newRow("duplicate ids: first wins") << twoNines << "labelText:9"
                                               << "first" << none;
    QTest::newRow("look-up is case-sensitive")
        << label(QStringLiteral("{\"id\":\"status_noDev\",\"text\":\"t\"}"))
        << QStringLiteral("labelText:Status_noDev") << QStringLiteral("")
        << QStringLiteral("No matching label with id \"Status_noDev\" found");
    QTest::newRow("labelText of nothing") << twoNines << "labelText:nothing"
                                          << ""
                                          << "No matching label with id \"nothing\" found";
}

void TestGuiSettings::conversions() {
    QFETCH(QString, json);
    QFETCH(QString, query);
    QFETCH(QString, expected);
    QFETCH(QString, warning);

    const GuiSettings settings = GuiSettings::fromText(json);
    QString actual;
    if (query == QLatin1String("label")) {
        QCOMPARE(settings.labels.size(), 1);
        QVERIFY(settings.circles.isEmpty());
        actual = describe(settings.labels.first());
    } else if (query == QLatin1String("circle")) {
        QCOMPARE(settings.circles.size(), 1);
        QVERIFY(settings.labels.isEmpty());
        actual = describe(settings.circles.first());
    } else if (query == QLatin1String("counts")) {
        actual = QStringLiteral("circles=%1 labels=%2")
                     .arg(settings.circles.size())
                     .arg(settings.labels.size());
    } else {
        const QString id = query.section(QLatin1Char(':'), 1);
        // A miss warns once from labelText and once from findLabel.
        for (int i = 0; i < 2 && !warning.isEmpty(); ++i)
            QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
        actual = settings.labelText(id);
        QCOMPARE(settings.findLabel(id).has_value(), warning.isEmpty());
    }
    QCOMPARE(actual, expected);
}

void TestGuiSettings::programFile() {
    const GuiSettings settings(QStringLiteral(":resources/settings_GUI.json"));
    QCOMPARE(settings.circles.size(), 1);
    QCOMPARE(describe(settings.circles.first()),
             QStringLiteral("name=Head-button x=298 y=290 radius=20 pen=5 color=#60ff4040"));

    QStringList ids;
    for (const LabelSettings &label : settings.labels)
        ids << label.id;
    // The texts of the views follow the four original status templates.
    const QStringList outcomeTexts = {QStringLiteral("status_restarting"),
                                      QStringLiteral("view_looking"),
                                      QStringLiteral("view_lookingNext"),
                                      QStringLiteral("view_reading"),
                                      QStringLiteral("view_readingDetail"),
                                      QStringLiteral("view_upgradableNext"),
                                      QStringLiteral("view_writing"),
                                      QStringLiteral("view_writingDetail"),
                                      QStringLiteral("view_restartingDetail"),
                                      QStringLiteral("view_cut"),
                                      QStringLiteral("view_cutDetail"),
                                      QStringLiteral("view_cutNext"),
                                      QStringLiteral("view_waiting"),
                                      QStringLiteral("view_waitingDetail"),
                                      QStringLiteral("view_waitingNext"),
                                      QStringLiteral("view_notBack"),
                                      QStringLiteral("view_notBackDetail"),
                                      QStringLiteral("view_notBackNext"),
                                      QStringLiteral("view_replaced"),
                                      QStringLiteral("view_replacedDetail"),
                                      QStringLiteral("view_replacedNext"),
                                      QStringLiteral("view_verifyingDetail"),
                                      QStringLiteral("view_upgraded"),
                                      QStringLiteral("view_upgradedTo"),
                                      QStringLiteral("view_current"),
                                      QStringLiteral("view_doneNext"),
                                      QStringLiteral("view_checkFailed"),
                                      QStringLiteral("view_checkFailedNext"),
                                      QStringLiteral("view_readBackFailed"),
                                      QStringLiteral("view_readBackFailedDetail"),
                                      QStringLiteral("view_readBackFailedNext"),
                                      QStringLiteral("view_diskFullDetail"),
                                      QStringLiteral("view_checkGone"),
                                      QStringLiteral("view_checkReplaced"),
                                      QStringLiteral("view_checkGoneNext"),
                                      QStringLiteral("view_writeFailed"),
                                      QStringLiteral("view_writeFailedDetail"),
                                      QStringLiteral("view_writeFailedNext"),
                                      QStringLiteral("view_otherProductDetail"),
                                      QStringLiteral("view_otherProductNext"),
                                      QStringLiteral("view_blank"),
                                      QStringLiteral("view_blankDetail"),
                                      QStringLiteral("view_blankNext"),
                                      QStringLiteral("view_unreadable"),
                                      QStringLiteral("view_unreadableNext"),
                                      QStringLiteral("view_devNotProduct"),
                                      QStringLiteral("view_devUnreadableRecord"),
                                      QStringLiteral("view_devBlank"),
                                      QStringLiteral("view_unreadableRecordNext"),
                                      QStringLiteral("view_twoDevices"),
                                      QStringLiteral("view_twoDevicesNext"),
                                      QStringLiteral("view_noPermission"),
                                      QStringLiteral("view_noPermissionDetail"),
                                      QStringLiteral("view_noPermissionNext"),
                                      QStringLiteral("view_helperCannotRun"),
                                      QStringLiteral("view_helperCannotRunNext"),
                                      QStringLiteral("view_serialUnusable"),
                                      QStringLiteral("view_serialUnusableNext"),
                                      QStringLiteral("bar_upgrading"),
                                      QStringLiteral("bar_verifying"),
                                      QStringLiteral("bar_done"),
                                      QStringLiteral("bar_differs"),
                                      QStringLiteral("bar_hidden")};
    QCOMPARE(
        ids,
        QStringList({QStringLiteral("2"), QStringLiteral("4"), QStringLiteral("5"),
                     QStringLiteral("7a"), QStringLiteral("7b"), QStringLiteral("7c"),
                     QStringLiteral("9"), QStringLiteral("8b2"), QStringLiteral("status_noDev"),
                     QStringLiteral("status_devConn"), QStringLiteral("status_devRev"),
                     QStringLiteral("status_devRevUnknown")}) +
            outcomeTexts +
            QStringList({QStringLiteral("quit_during_write"),
                         QStringLiteral("quit_during_write_quit"),
                         QStringLiteral("quit_during_write_keep"),
                         QStringLiteral("already_running"), QStringLiteral("workdir_failed"),
                         QStringLiteral("instance_lock_failed"), QStringLiteral("app_name"),
                         QStringLiteral("sim_mode"), QStringLiteral("debug_mode")}) +
            QStringList(
                {QStringLiteral("notify_done"), QStringLiteral("notify_failed"),
                 QStringLiteral("a11y_install"), QStringLiteral("a11y_bar_name"),
                 QStringLiteral("a11y_bar"), QStringLiteral("a11y_status"),
                 QStringLiteral("progress_restarting"), QStringLiteral("progress_secondsLeft"),
                 QStringLiteral("progress_minutesLeft"), QStringLiteral("view_earlierWrite"),
                 QStringLiteral("view_earlierWriteDetail"), QStringLiteral("view_serialEnd"),
                 QStringLiteral("view_hintCable"), QStringLiteral("view_hintSteps"),
                 QStringLiteral("view_hintHub"), QStringLiteral("view_hintHelp")}));
    for (const QString &id : outcomeTexts) {
        QCOMPARE(settings.findLabel(id)->create, false);
        // A view's text is plain text, shown as it stands.
        QVERIFY2(!settings.labelText(id).isEmpty() &&
                     (id == QLatin1String("status_restarting") ||
                      !settings.labelText(id).contains(QLatin1Char('<'))),
                 qPrintable(id));
    }
    // Texts that older files lack have a fallback.
    QCOMPARE(settings.textOr(QStringLiteral("notify_done"), QString()),
             QStringLiteral("Firmware upgrade done"));
    QCOMPARE(GuiSettings().textOr(QStringLiteral("notify_done"), QStringLiteral("fallback")),
             QStringLiteral("fallback"));

    // The raw line breaks of the file stay in the texts, next to the escaped ones.
    QCOMPARE(settings.labelText(QStringLiteral("status_noDev")),
             QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\r\nThe USB cable must "
                            "have a 'Type B' plug and a 'Type A' plug.</span>"));
    QCOMPARE(settings.labelText(QStringLiteral("2")).count(QLatin1Char('\n')), 4);
    QCOMPARE(settings.labelText(QStringLiteral("7c")),
             QStringLiteral("3. Press left \"MODEL\" button\n    while connecting power cable"));
    QCOMPARE(settings.labelText(QStringLiteral("status_devRev"))
                 .arg(QStringLiteral("A"))
                 .arg(QStringLiteral("B")),
             QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\r\nConnected to a A "
                            "with firmware version B</span>"));

    const LabelSettings noDev = *settings.findLabel(QStringLiteral("status_noDev"));
    QCOMPARE(describe(noDev).section(QStringLiteral(" text="), 0, 0),
             QStringLiteral("id=status_noDev x=37 y=483 size=-1 font= create=1 white=1"));
    QCOMPARE(settings.findLabel(QStringLiteral("8b2"))->create, false);
}

void TestGuiSettings::missingFileRaises() {
    const QString path = QStringLiteral(":resources/no_such_settings.json");
    try {
        GuiSettings settings(path);
        QFAIL("no error raised");
    } catch (const FileOpenError &error) {
        QCOMPARE(error.message(), QStringLiteral("Couldn't open file: ") + path);
    }
}

void TestGuiSettings::processWideInstance() {
    QVERIFY(guiSettings().labels.isEmpty());
    QVERIFY(guiSettings().circles.isEmpty());
    guiSettings() =
        GuiSettings::fromText(QStringLiteral("{\"labels\":[{\"id\":\"k\",\"text\":\"v\"}]}"));
    QCOMPARE(guiSettings().labelText(QStringLiteral("k")), QStringLiteral("v"));
    guiSettings() = GuiSettings();
}

QTEST_GUILESS_MAIN(TestGuiSettings)
#include "tst_guisettings.moc"
