#include "../support/logcapture.h"
#include "../support/puppetworker.h"
#include "../support/streamcapture.h"
#include "app/statuspresentation.h"
#include "device/product.h"
#include "dfu/devicescan.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include <QTextDocumentFragment>
#include <QtTest>
#include <memory>

namespace {

const QString settingsPath = QStringLiteral(":resources/settings_GUI.json");
const QString noDevice = QStringLiteral("The USB cable must have a 'Type B' plug and a 'Type A' "
                                        "plug.");
const QString noBar = QStringLiteral("This text should not be visible!");

// The program's settings without the entries whose ids start with prefix.
GuiSettings settingsWithout(const QString &prefix) {
    GuiSettings settings(settingsPath);
    const QStringList keep = {QStringLiteral("status_noDev"), QStringLiteral("status_devConn"),
                              QStringLiteral("status_devRev"),
                              QStringLiteral("status_devRevUnknown")};
    for (int i = settings.labels.size() - 1; i >= 0; --i) {
        const QString id = settings.labels.at(i).id;
        if (id.startsWith(prefix) && !keep.contains(id))
            settings.labels.removeAt(i);
    }
    return settings;
}

} // namespace

class TestStatus : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void shows_data();
    void shows();
    void olderSettingsFile_data();
    void olderSettingsFile();
    void clickWithoutWriteShowsNoBar();
    void helperCannotRun();
    void deviceTextsStayPlain();

private:
    void build(const GuiSettings &settings);
    QString status() const;
    QString bar() const; // "hidden <format>" or "shown <format>"

    PuppetWorker *worker = nullptr;
    SM_B *machine = nullptr;
    std::unique_ptr<MainWindow> window;
    StatusPresentation *presentation = nullptr;
};

void TestStatus::init() {
    build(GuiSettings(settingsPath));
}

void TestStatus::build(const GuiSettings &settings) {
    cleanup();
    worker = new PuppetWorker;
    machine = new SM_B(worker, 3, QStringLiteral("C5"));
    window.reset(createMainWindow(settings, longModelName(3), QStringLiteral("C5"), false));
    presentation = new StatusPresentation(machine, window.get(), settings, window.get());
    presentation->connectMachine();
    connect(window->installButton, &QAbstractButton::clicked, machine, &SM_B::do_download);
    machine->start();
    QTRY_VERIFY(machine->isRunning());
}

void TestStatus::cleanup() {
    window.reset(); // the presentation with it
    delete machine;
    machine = nullptr;
    delete worker;
    worker = nullptr;
}

QString TestStatus::status() const {
    return QTextDocumentFragment::fromHtml(window->statusLabel->text()).toPlainText().trimmed();
}

QString TestStatus::bar() const {
    return (window->progressBar->isVisible() ? QStringLiteral("shown ")
                                             : QStringLiteral("hidden ")) +
           window->progressBar->format();
}

void TestStatus::shows_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("button");
    QTest::addColumn<QString>("bar");

    const QStringList clicked = {QStringLiteral("dev:3:C4"), QStringLiteral("download")};
    const QStringList written =
        clicked + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev")};
    const QString upgrading = QStringLiteral("shown Upgrading firmware");
    QTest::newRow("no device") << QStringList() << noDevice << false
                               << QStringLiteral("hidden ") + noBar;
    QTest::newRow("a device with another revision")
        << QStringList{QStringLiteral("dev:3:C4")}
        << QStringLiteral("Connected to a Flux-8 with firmware version C4") << true
        << QStringLiteral("hidden ") + noBar;
    QTest::newRow("writing") << clicked << "Connected to a Flux-8 with firmware version C4" << true
                             << upgrading;
    QTest::newRow("restarting after the write")
        << written << "The Flux-8 restarts with the new firmware. Do not disconnect it." << false
        << upgrading;
    QTest::newRow("another device while the written one restarts")
        << written + QStringList{QStringLiteral("other:S2")}
        << "Waiting for the upgraded device S1: connect only that one, not device S2." << false
        << upgrading;
    QTest::newRow("written device back, verifying")
        << written + QStringList{QStringLiteral("dev:3:C5")}
        << QStringLiteral("Connected to a Flux-8.") << false
        << QStringLiteral("shown Uploading & verifying");
    QTest::newRow("verified") << written + QStringList{QStringLiteral("dev:3:C5"),
                                                       QStringLiteral("match")}
                              << "Connected to a Flux-8 with firmware version C5" << false
                              << "shown Done. Disconnect USB cable.";
    QTest::newRow("check failed")
        << written + QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ")}
        << "Check failed: the firmware read back differs. Click the button to write it again."
        << true << "hidden FW differs";
    QTest::newRow("read-back failed")
        << written + QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("readfail")}
        << "The firmware could not be read back to check it. Click the button to write it again."
        << true << "hidden FW differs";
    QTest::newRow("write failed")
        << clicked + QStringList{QStringLiteral("written:74"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C4")}
        << QStringLiteral("Writing the firmware failed. Click the button to try again.") << true
        << QStringLiteral("hidden ") + noBar;
    QTest::newRow("written device did not return")
        << written + QStringList{QStringLiteral("lost:")}
        << QStringLiteral(
               "The upgraded device S1 did not come back, so it is not checked. Connect it again.")
        << false << QStringLiteral("hidden ") + noBar;
    QTest::newRow("another device in place of the written one")
        << written + QStringList{QStringLiteral("other:S2"), QStringLiteral("lost:S2")}
        << QStringLiteral(
               "Not checked: device S2 came in place of the upgraded device S1. Connect only S1.")
        << false << QStringLiteral("hidden ") + noBar;
    QTest::newRow("device could not be read")
        << QStringList{QStringLiteral("deverror")}
        << "The device could not be read. Disconnect it and repeat steps 1 to 4." << false
        << QStringLiteral("hidden ") + noBar;
    QTest::newRow("unreadable device removed")
        << QStringList{QStringLiteral("deverror"), QStringLiteral("nodev")} << noDevice << false
        << QStringLiteral("hidden ") + noBar;
    QTest::newRow("two devices")
        << QStringList{QStringLiteral("problem:1")}
        << "Two devices are connected. Disconnect all but the one to upgrade." << false
        << QStringLiteral("hidden ") + noBar;
    QTest::newRow("this user may not open the device")
        << QStringList{QStringLiteral("problem:2")}
        << "A device was found, but this user may not open it. See \"Permissions\" in the README."
        << false << QStringLiteral("hidden ") + noBar;
    QTest::newRow("helper cannot run")
        << QStringList{QStringLiteral("problem:3")}
        << "The tool cannot run its device helper. Check the temporary folder, then restart it."
        << false << QStringLiteral("hidden ") + noBar;
    QTest::newRow("problem gone") << QStringList{QStringLiteral("problem:1"),
                                                 QStringLiteral("problem:0")}
                                  << noDevice << false << QStringLiteral("hidden ") + noBar;
}

void TestStatus::shows() {
    QFETCH(QStringList, steps);
    QFETCH(QString, status);
    QFETCH(bool, button);
    QFETCH(QString, bar);
    StdoutCapture quiet;
    LogCapture log;
    drivePuppet(worker, machine, steps);
    QCOMPARE(this->status(), status);
    QCOMPARE(window->installButton->isEnabled(), button);
    QCOMPARE(this->bar(), bar);
    // The log says what the window shows, last of all (the start was before the capture).
    const QStringList shown = log.matching(QStringLiteral("Window shows: "));
    QCOMPARE(shown.isEmpty(), steps.isEmpty());
    QString quoted = status;
    quoted.replace(QLatin1String("\""), QLatin1String("\\\""));
    if (!steps.isEmpty())
        QVERIFY2(shown.last().startsWith(
                     QStringLiteral("Window shows: status \"") + quoted +
                     QStringLiteral("\", install button ") +
                     (button ? QStringLiteral("enabled") : QStringLiteral("disabled")) +
                     QStringLiteral(", progress bar ") + bar.section(QLatin1Char(' '), 0, 0) +
                     QStringLiteral(" \"") + bar.section(QLatin1Char(' '), 1) +
                     QStringLiteral("\"")),
                 qPrintable(shown.last()));
}

void TestStatus::olderSettingsFile_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("bar");
    const QStringList written = {QStringLiteral("dev:3:C4"), QStringLiteral("download"),
                                 QStringLiteral("written:0"), QStringLiteral("nodev")};
    // Without the new entries the window shows what it showed before they existed.
    QTest::newRow("check failed: the revision")
        << written + QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ")}
        << "Connected to a Flux-8 with firmware version C5"
        << "hidden FW differs";
    QTest::newRow("restarting: no device")
        << written << noDevice << QStringLiteral("hidden ") + noBar;
    QTest::newRow("two devices: no device") << QStringList{QStringLiteral("problem:1")} << noDevice
                                            << QStringLiteral("hidden ") + noBar;
    QTest::newRow("unreadable: no device")
        << QStringList{QStringLiteral("deverror")} << noDevice << QStringLiteral("hidden ") + noBar;
}

void TestStatus::olderSettingsFile() {
    QFETCH(QStringList, steps);
    QFETCH(QString, status);
    QFETCH(QString, bar);
    StdoutCapture quiet;
    build(settingsWithout(QStringLiteral("status_")));
    drivePuppet(worker, machine, steps);
    QCOMPARE(this->status(), status);
    QCOMPARE(this->bar(), bar);
}

void TestStatus::clickWithoutWriteShowsNoBar() {
    StdoutCapture quiet;
    drivePuppet(worker, machine, {QStringLiteral("dev:4:C5")}); // another product: nothing to write
    window->toggleDownload();                                   // the A key
    QVERIFY(window->installButton->isEnabled());
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QCoreApplication::processEvents();
    QCOMPARE(bar(), QStringLiteral("hidden ") + noBar);
    QCOMPARE(status(), QStringLiteral("Connected to a Flux-9."));
}

void TestStatus::helperCannotRun() {
    LogCapture log;
    presentation->showHelperCannotRun(QStringLiteral("cannot create the working folder"));
    QCOMPARE(status(), QStringLiteral("The tool cannot run its device helper. Check the "
                                      "temporary folder, then restart it."));
    QVERIFY(!window->installButton->isEnabled());
    QCOMPARE(log.matching(QStringLiteral("cannot create the working folder")).size(), 1);
}

// Texts from the device are plain text inside the rich-text status templates.
void TestStatus::deviceTextsStayPlain() {
    machine->deviceInfo.otp.product.type = 3;
    const QString revision = QStringLiteral("<b>C6</b> & %1 %2");
    machine->deviceInfo.FW_revision = revision;
    presentation->showRevision();
    QCOMPARE(status(), QStringLiteral("Connected to a Flux-8 with firmware version ") + revision);
}

QTEST_MAIN(TestStatus)
#include "tst_status.moc"
