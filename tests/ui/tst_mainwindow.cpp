/*
 * Checks the main window that createMainWindow() builds from the GUI settings: its geometry,
 * labels, keys, download mode and guide. Most tests take a window from programWindow(), which uses
 * the program's real settings, and find labels by the text those settings give; labelRules()
 * brings settings of its own to reach the odd cases. What the window logs is read through
 * LogCapture, which has to exist before the step being checked. Sizes depend on the DPI, which
 * main() fixes before the application is created. The case that aborts the process runs in a child
 * started with --no-status-text.
 */
#include "../support/logcapture.h"
#include "device/product.h"
#include "ui/guisettings.h"
#include "ui/helpwindow.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QProcess>
#include <QScreen>
#include <QtTest>
#include <memory>
#include <sys/resource.h>

namespace {

// The leading colon names a Qt resource, so the settings are those built into the executable,
// whatever the working directory.
const QString settingsPath = QStringLiteral(":resources/settings_GUI.json");

// Builds the window as the program does, for model 3 and revision C5, and takes ownership of the
// pointer. The settings are a temporary that is gone once this returns.
std::unique_ptr<MainWindow> programWindow(bool simulator) {
    return std::unique_ptr<MainWindow>(createMainWindow(GuiSettings(settingsPath), longModelName(3),
                                                        QStringLiteral("C5"), simulator));
}

// Direct children only, so labels that sit inside another widget of the window are not counted.
QList<QLabel *> labelsOf(const MainWindow &window) {
    return window.findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
}

// Gives the first label with exactly this text, or null. Texts with a placeholder must be filled
// in by the caller before the search.
QLabel *labelWithText(const MainWindow &window, const QString &text) {
    for (QLabel *label : labelsOf(window)) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

} // namespace

// The slots ending in _data supply rows to the test of the same name. Each test builds its own
// window, so none depends on the mode another one left behind.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void geometry_data();
    void geometry();
    void programLabels_data();
    void programLabels();
    void labelRules();
    void keys_data();
    void keys();
    void keyAToggles();
    void f1OpensTheGuide();
    void downloadSlots_data();
    void downloadSlots();
    void withoutButtonOnlyTheModeLine();
    void missingStatusTextIsFatal();
};

// The DPI is fixed for the life of the process, so one row is added per run, the one that fits.
void TestMainWindow::geometry_data() {
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QPoint>("windowAt");
    QTest::addColumn<QRect>("button");
    QTest::addColumn<QRect>("circle");
    QTest::addColumn<QRect>("ring");
    QTest::addColumn<QPoint>("label7a");
    QTest::addColumn<int>("label4Width");

    // The offscreen screen is 800 x 600 at (0, 0); the window is centred on the size
    // rounded to nearest, so at 144 DPI it sticks out by 99 pixels on the left.
    const int dpi = QApplication::desktop()->logicalDpiX();
    if (dpi == 144) {
        // The factor is 144 / 96 = 1.5 and fractions are cut off: the width 665 gives 997, and the
        // button's 250 x 40 gives 375 x 60. The window's y is scaled as well, from 50 to 75, and
        // not centred.
        QTest::newRow("144 dpi") << 144 << QSize(997, 775) << QPoint(-99, 75)
                                 << QRect(310, 625, 375, 60) << QRect(417, 405, 60, 60)
                                 << QRect(QPoint(3, 3), QPoint(56, 56)) << QPoint(56, 480) << 342;
    } else {
        // Also the row that fails when the environment gives any other DPI.
        QTest::newRow("96 dpi") << 96 << QSize(665, 517) << QPoint(68, 50)
                                << QRect(207, 417, 250, 40) << QRect(278, 270, 40, 40)
                                << QRect(QPoint(2, 2), QPoint(37, 37)) << QPoint(37, 320) << 228;
    }
}

void TestMainWindow::geometry() {
    QFETCH(int, dpi);
    QFETCH(QSize, window);
    QFETCH(QPoint, windowAt);
    QFETCH(QRect, button);
    QFETCH(QRect, circle);
    QFETCH(QRect, ring);
    QFETCH(QPoint, label7a);
    QFETCH(int, label4Width);

    // Checked first, because with another DPI or screen the numbers below would all be off and the
    // real cause hard to see.
    QCOMPARE(QApplication::desktop()->logicalDpiX(), dpi);
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
    // The capture starts before the window is built, since the lines checked at the end are logged
    // during that.
    LogCapture log;
    const auto w = programWindow(false);
    QCOMPARE(w->scale(), dpi / 96.0);
    QCOMPARE(w->size(), window);
    // Equal minimum and maximum mean that the user cannot resize the window, whose parts stand at
    // fixed places.
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QCOMPARE(w->geometry().topLeft(), windowAt);

    QVERIFY(w->installButton);
    QCOMPARE(w->installButton->geometry(), button);
    QCOMPARE(w->installButton->text(), QStringLiteral("5. Click here to start upgrade"));
    QCOMPARE(w->installButton->objectName(), QStringLiteral("GUI_8"));
    QVERIFY(!w->installButton->isFlat());
    QVERIFY(!w->installButton->isEnabled());
    QVERIFY(!w->downloadMode());

    QVERIFY(w->progressBar);
    // The progress bar lies exactly where the button is and starts hidden, so that it can take the
    // button's place.
    QCOMPARE(w->progressBar->geometry(), button);
    QVERIFY(w->progressBar->isHidden());

    const QList<Circle *> circles = w->findChildren<Circle *>();
    QCOMPARE(circles.size(), 1);
    QCOMPARE(circles.first()->geometry(), circle);
    QCOMPARE(circles.first()->ringRect(), ring);
    QVERIFY(circles.first()->isVisible());

    const GuiSettings settings(settingsPath);
    QLabel *step1 = labelWithText(*w, settings.labelText(QStringLiteral("7a")));
    QVERIFY(step1);
    QCOMPARE(step1->pos(), label7a);
    QLabel *revision =
        labelWithText(*w, settings.labelText(QStringLiteral("4")).arg(QStringLiteral("C5")));
    QVERIFY(revision);
    QCOMPARE(revision->width(), label4Width);

    QCOMPARE(w->styleSheet(),
             QStringLiteral("QMainWindow { border-image:url(\"://resources/background.jpg\") 0 0 "
                            "0 0 stretch stretch; }"));
    QVERIFY(w->isVisible());

    // The factory's own updateDownloadMode; the constructor's emission has no receiver yet.
    QCOMPARE(log.matching(QStringLiteral("ownload")),
             QStringList({QStringLiteral("MainWindow downloadMode: setEnabled false"),
                          QStringLiteral("Download  disabled")}));
}

void TestMainWindow::programLabels_data() {
    QTest::addColumn<bool>("simulator");
    QTest::addColumn<QStringList>("ids");
    const QStringList shown = {QStringLiteral("2"),  QStringLiteral("4"),  QStringLiteral("5"),
                               QStringLiteral("7a"), QStringLiteral("7b"), QStringLiteral("7c"),
                               QStringLiteral("9")};
    QTest::newRow("real device") << false << shown;
    // The simulator's window has the same labels and one more, which says that it is a simulation.
    QTest::newRow("simulator") << true << (QStringList(shown) << QStringLiteral("sim_mode"));
}

void TestMainWindow::programLabels() {
    QFETCH(bool, simulator);
    QFETCH(QStringList, ids);

    const GuiSettings settings(settingsPath);
    QStringList expected;
    // The texts "2" and "4" have a placeholder for the model name and the revision; the others are
    // compared as they stand.
    for (const QString &id : ids) {
        QString text = settings.labelText(id);
        if (id == QLatin1String("2"))
            text = text.arg(longModelName(3));
        else if (id == QLatin1String("4"))
            text = text.arg(QStringLiteral("C5"));
        expected << text;
    }
    const auto window = programWindow(simulator);
    QStringList texts;
    for (const QLabel *label : labelsOf(*window))
        texts << label->text();
    // Both lists are sorted because the order of the labels does not matter here. A missing, extra
    // or doubled label still makes them differ.
    expected.sort();
    texts.sort();
    QCOMPARE(texts, expected);

    QVERIFY(!longModelName(3).isEmpty());
    QVERIFY(texts.filter(longModelName(3)).size() == 1);

    // The status area stands where the settings place the status text, on the strip at the
    // foot of the picture; the headline is its first line. What it shows comes with the first
    // view.
    QVERIFY(window->statusArea);
    QCOMPARE(window->statusLabel.data(), window->statusArea->headline());
    // These pixel values, like the positions below, are for 96 DPI.
    QCOMPARE(window->statusArea->geometry(), QRect(37, 471, 603, 45));

    QLabel *title =
        labelWithText(*window, settings.labelText(QStringLiteral("2")).arg(longModelName(3)));
    QVERIFY(title);
    QCOMPARE(title->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(title->pos(), QPoint(37, 32));
    QCOMPARE(title->textFormat(), Qt::AutoText);

    QLabel *revision =
        labelWithText(*window, settings.labelText(QStringLiteral("4")).arg(QStringLiteral("C5")));
    QVERIFY(revision);
    QCOMPARE(revision->alignment(), Qt::AlignRight | Qt::AlignTop);

    QLabel *steps = labelWithText(*window, settings.labelText(QStringLiteral("5")));
    QVERIFY(steps);
    QCOMPARE(steps->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    const QFontMetrics metrics(steps->font());
    // The label is as wide as its text and two font heights high. With the vertical centring
    // checked above, the text stands in the middle of that.
    QCOMPARE(steps->size(), QSize(metrics.horizontalAdvance(steps->text()), 2 * metrics.height()));
    QCOMPARE(steps->styleSheet(),
             QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : "
                            "rgba(175,175,175,100%); }"));
    QVERIFY(labelWithText(*window, settings.labelText(QStringLiteral("7a"))));
    QCOMPARE(labelWithText(*window, settings.labelText(QStringLiteral("7a")))->pos(),
             QPoint(37, 320));
}

// Three labels come out of the settings below: "at top", "sized" and "rev C5". The empty text
// makes no label, and neither do the entries with "create" set to false, even with the simulator
// on.
void TestMainWindow::labelRules() {
    // No "status_noDev" widget, unplaced and empty labels, a family, a size, a black label.
    const GuiSettings settings = GuiSettings::fromText(QStringLiteral(
        "{\"labels\":["
        "{\"id\":\"status_noDev\",\"text\":\"no device\",\"create\":false},"
        "{\"id\":\"p\",\"text\":\"at top\",\"position\":{\"x\":0,\"y\":10}},"
        "{\"id\":\"e\",\"text\":\"\",\"position\":{\"x\":5,\"y\":5}},"
        "{\"id\":\"f\",\"text\":\"sized\",\"font\":\"DejaVu Serif\",\"size\":20,\"white\":false,"
        "\"position\":{\"x\":9,\"y\":9}},"
        "{\"id\":\"4\",\"text\":\"rev %1\"},"
        "{\"id\":\"debug_mode\",\"text\":\"Debug mode\",\"create\":false},"
        "{\"id\":\"sim_mode\",\"text\":\"\",\"create\":false}]}"));
    LogCapture log;
    const std::unique_ptr<MainWindow> window(
        createMainWindow(settings, longModelName(3), QStringLiteral("C5"), true));

    // Nothing dereferences a missing status label; its users check for null.
    QVERIFY(window->statusLabel.isNull());
    QVERIFY(window->installButton);
    // The settings have no text for the button. It is made all the same, with an empty one.
    QCOMPARE(window->installButton->text(), QString());
    QCOMPARE(labelsOf(*window).size(), 3);

    QLabel *top = labelWithText(*window, QStringLiteral("at top"));
    QVERIFY(top);
    // An x of 0 counts as not placed, so the y of 10 is not used either and the label stays in the
    // corner.
    QCOMPARE(top->pos(), QPoint(0, 0));

    QLabel *sized = labelWithText(*window, QStringLiteral("sized"));
    QVERIFY(sized);
    QCOMPARE(sized->font().family(), QStringLiteral("DejaVu Serif"));
    QVERIFY(fontScale() > 0);
    // The pixel size is the size in the settings times the font scale, cut to a whole number.
    QCOMPARE(sized->font().pixelSize(), int(20 * fontScale()));
    QCOMPARE(sized->styleSheet(),
             QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));
    QCOMPARE(sized->pos(), QPoint(9, 9));

    QLabel *revision = labelWithText(*window, QStringLiteral("rev C5"));
    QVERIFY(revision);
    // The label "4" gets a fixed width, 228 pixels at 96 DPI, however short its text is.
    QCOMPARE(revision->width(), 228);
    QCOMPARE(log.matching(QStringLiteral("Overriding")),
             QStringList(QStringLiteral("Overriding width to  228 for text: \"rev C5\"")));
}

// Q and Escape ask to finish, and Ctrl or Shift held with Q makes no difference. The other rows
// are keys that must not end the program.
void TestMainWindow::keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("finished");
    QTest::newRow("Q") << int(Qt::Key_Q) << int(Qt::NoModifier) << 1;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << 1;
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << int(Qt::ControlModifier) << 1;
    QTest::newRow("Shift+Q") << int(Qt::Key_Q) << int(Qt::ShiftModifier) << 1;
    QTest::newRow("W") << int(Qt::Key_W) << int(Qt::NoModifier) << 0;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << 0;
    QTest::newRow("F1") << int(Qt::Key_F1) << int(Qt::NoModifier) << 0;
}

void TestMainWindow::keys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, finished);
    const auto window = programWindow(false);
    QSignalSpy spy(window.get(), &MainWindow::finished);
    QSignalSpy modeSpy(window.get(), &MainWindow::downloadModeChanged);
    QTest::keyClick(window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(spy.count(), finished);
    QCOMPARE(modeSpy.count(), 0);
    // The window just emits finished() and stays visible, so closing it is up to whoever receives
    // the signal.
    QVERIFY(window->isVisible());
}

// The window starts with download off, so the first A turns it on and the second off. Each press
// changes the button and emits the signal once.
void TestMainWindow::keyAToggles() {
    const auto window = programWindow(false);
    QSignalSpy modeSpy(window.get(), &MainWindow::downloadModeChanged);
    LogCapture log;
    QTest::keyClick(window.get(), Qt::Key_A);
    QVERIFY(window->downloadMode());
    QVERIFY(window->installButton->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_A);
    QVERIFY(!window->downloadMode());
    QVERIFY(!window->installButton->isEnabled());
    QCOMPARE(modeSpy.count(), 2);
    // The order counts too: the button's line is logged before the line for the mode.
    QCOMPARE(log.lines(), QStringList({QStringLiteral("MainWindow downloadMode: setEnabled true"),
                                       QStringLiteral("Download  enabled"),
                                       QStringLiteral("MainWindow downloadMode: setEnabled false"),
                                       QStringLiteral("Download  disabled")}));
}

void TestMainWindow::f1OpensTheGuide() {
    const auto window = programWindow(false);
    window->activateWindow();
    // The keys are pressed as a user would, with the main window active. Activation comes from the
    // window system a little later, so the test waits for it.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QVERIFY(window->findChildren<HelpWindow *>().isEmpty());
    LogCapture log;
    QTest::keyClick(window.get(), Qt::Key_F1);
    const QList<HelpWindow *> opened = window->findChildren<HelpWindow *>();
    QCOMPARE(opened.size(), 1);
    HelpWindow *help = opened.first();
    // The guide is a window of its own and yet a child of the main window, which is how
    // findChildren() can find it.
    QVERIFY(help->isWindow());
    QVERIFY(help->isVisible());
    QCOMPARE(help->windowTitle(), QStringLiteral("Kelvane Firmware Upgrade Tool: user guide"));
    QCOMPARE(log.matching(QStringLiteral("Help")),
             QStringList(QStringLiteral("Help opened at the top")));

    // Once more from the main window: the same guide, not a second one.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_F1);
    // The lists hold pointers, so being equal means that it is the very same guide and not a new
    // one in its place.
    QCOMPARE(window->findChildren<HelpWindow *>(), opened);
    QVERIFY(help->isVisible());

    // Q closes the guide with the window.
    QTest::keyClick(window.get(), Qt::Key_Q);
    QVERIFY(!help->isVisible());
}

void TestMainWindow::downloadSlots_data() {
    QTest::addColumn<bool>("before");
    QTest::addColumn<QByteArray>("slot");
    QTest::addColumn<bool>("after");
    QTest::newRow("enable") << false << QByteArray("enableDownload") << true;
    // Enabling what is already enabled is not left out: it must log and emit like a real change.
    QTest::newRow("enable when enabled") << true << QByteArray("enableDownload") << true;
    QTest::newRow("disable") << true << QByteArray("disableDownload") << false;
    QTest::newRow("toggle on") << false << QByteArray("toggleDownload") << true;
    QTest::newRow("toggle off") << true << QByteArray("toggleDownload") << false;
}

void TestMainWindow::downloadSlots() {
    QFETCH(bool, before);
    QFETCH(QByteArray, slot);
    QFETCH(bool, after);
    const auto window = programWindow(false);
    if (before)
        window->enableDownload();
    // The spy and the capture start after the mode has been prepared, so that what
    // enableDownload() did above is not counted.
    QSignalSpy modeSpy(window.get(), &MainWindow::downloadModeChanged);
    LogCapture log;
    // Called by name through the meta-object, which fails if the method is no longer a slot or
    // otherwise invokable.
    QVERIFY(QMetaObject::invokeMethod(window.get(), slot.constData()));
    QCOMPARE(window->downloadMode(), after);
    QCOMPARE(window->installButton->isEnabled(), after);
    // One signal per call, even in the row where the mode stays the same.
    QCOMPARE(modeSpy.count(), 1);
    const QString word = after ? QStringLiteral("true") : QStringLiteral("false");
    QCOMPARE(log.lines(),
             QStringList({QStringLiteral("MainWindow downloadMode: setEnabled ") + word,
                          after ? QStringLiteral("Download  enabled")
                                : QStringLiteral("Download  disabled")}));
}

// A MainWindow made directly, without createMainWindow(), has no button. The line about setEnabled
// is then missing, and the mode must change without touching the null pointer.
void TestMainWindow::withoutButtonOnlyTheModeLine() {
    MainWindow window;
    QVERIFY(window.installButton.isNull());
    LogCapture log;
    window.enableDownload();
    QCOMPARE(log.lines(), QStringList(QStringLiteral("Download  enabled")));
}

void TestMainWindow::missingStatusTextIsFatal() {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--no-status-text")});
    // The abort would take the whole test run with it, so it happens in a child process, which has
    // to end as a crash.
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QByteArray err = child.readAllStandardError();
    QVERIFY2(err.contains("No message with id 'status_noDev' found, aborting"), err.constData());
    // The child logs "window built" once createMainWindow() has returned. If that line is there,
    // the missing text did not stop it.
    QVERIFY2(!err.contains("window built"), err.constData());
}

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], "--no-status-text") == 0) {
        const rlimit noCore = {0, 0};
        // No core file from an abort that is expected.
        setrlimit(RLIMIT_CORE, &noCore);
        QApplication app(argc, argv);
        // The id is there but its text is empty, which must be treated like a message that does
        // not exist.
        const GuiSettings settings = GuiSettings::fromText(
            QStringLiteral("{\"labels\":[{\"id\":\"status_noDev\",\"text\":\"\"}]}"));
        createMainWindow(settings, longModelName(3), QStringLiteral("C5"), false);
        qWarning("window built");
        return 0;
    }
    // The design values are stated for 96 DPI; ctest runs the geometry at 144 DPI too.
    if (!qEnvironmentVariableIsSet("QT_FONT_DPI"))
        qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
