/*
 * Drives the state machine through a puppet worker with scripted device events and compares what
 * the main window then shows: headline, install button, progress bar and the last log line about
 * the view. A fresh worker, machine, window and presentation are wired together for each run, so
 * no row depends on another. The table pairs a list of steps with one expected view, and one test
 * function replays and checks it. The remaining tests cover what a row cannot express: a log
 * limited to part of a run, key and mouse input, a direct report to the machine, and the label's
 * text format.
 */
#include "../support/logcapture.h"
#include "../support/puppetworker.h"
#include "../support/streamcapture.h"
#include "app/statuspresentation.h"
#include "device/product.h"
#include "dfu/devicescan.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include <QtTest>
#include <memory>

namespace {

// The leading colon makes this a Qt resource path, so the settings must be built into the test and
// the current directory does not matter.
const QString settingsPath = QStringLiteral(":resources/settings_GUI.json");
const QString looking = QStringLiteral("Looking for a Flux-8 in boot-loader mode");
// bar() reports the format of a hidden bar too, so this text is compared in the rows without a
// bar. A text left over from an earlier moment would fail there.
const QString noBar = QStringLiteral("hidden This text should not be visible!");
const QString restartingBar = QStringLiteral("shown Device restarting \u00b7 do not disconnect");

} // namespace

// The window as the program wires it: a machine driven by a puppet worker, the presentation,
// the window. What the window shows after each run of steps is one whole view.
class TestStatus : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each test function and, in shows(), each
    // data row.
    void init();
    void cleanup();
    void shows_data();
    void shows();
    void nothingOfTheLastMomentStays();
    void clickWithoutWriteShowsNoBar();
    void helperCannotRun();
    void deviceTextsStayPlain();

private:
    QString bar() const; // "hidden <format>" or "shown <format>"

    // The worker and the machine are raw pointers that cleanup() deletes; the window has its own
    // smart pointer.
    PuppetWorker *worker = nullptr;
    SM_B *machine = nullptr;
    std::unique_ptr<MainWindow> window;
    StatusPresentation *presentation = nullptr;
};

void TestStatus::init() {
    const GuiSettings settings(settingsPath);
    worker = new PuppetWorker;
    // The rows rest on these values: with target 3 and C5, "dev:3:C4" offers a write, "dev:3:C5"
    // with "match" is up to date, and "dev:4:C5" is another product. The window is created with
    // the same pair, so change both together.
    machine = new SM_B(worker, 3, QStringLiteral("C5"));
    window.reset(createMainWindow(settings, longModelName(3), QStringLiteral("C5"), false));
    presentation = new StatusPresentation(window.get(), settings, window.get());
    // Connected before start(), so that nothing the machine signals while starting is missed. The
    // "no device" row has no steps and depends on that first view.
    presentation->connectMachine(machine);
    connect(window->installButton, &QAbstractButton::clicked, machine, &SM_B::do_download);
    machine->start();
    // QTRY_VERIFY processes events while it waits, so the machine gets the chance to start and the
    // steps of a test meet a running machine.
    QTRY_VERIFY(machine->isRunning());
}

// The window goes first, so that neither it nor the presentation is there to react while the
// machine is destroyed. The worker goes last because the machine was built on it.
void TestStatus::cleanup() {
    window.reset(); // the presentation with it
    delete machine;
    machine = nullptr;
    delete worker;
    worker = nullptr;
}

// Joins visibility and text so that one comparison covers both. isVisible() is true only if the
// parents are visible as well, so a "shown" result also needs the window itself to be on show.
QString TestStatus::bar() const {
    return (window->progressBar->isVisible() ? QStringLiteral("shown ")
                                             : QStringLiteral("hidden ")) +
           window->progressBar->format();
}

void TestStatus::shows_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<bool>("button");
    QTest::addColumn<QString>("bar");

    // The scripts build on each other: written expands to dev:3:C4, download, written:0, nodev,
    // which is a finished write followed by the device leaving the bus to restart. cut differs
    // only in the result, 74 instead of 0.
    const QStringList clicked = {QStringLiteral("dev:3:C4"), QStringLiteral("download")};
    const QStringList written =
        clicked + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev")};
    const QStringList cut =
        clicked + QStringList{QStringLiteral("written:74"), QStringLiteral("nodev")};
    const QString upgrading = QStringLiteral("shown Upgrading firmware");
    const QString differs = QStringLiteral("hidden FW differs");
    const QString done = QStringLiteral("shown Done. Disconnect USB cable.");
    // The return type is spelled out because a plain lambda would return by value, and QTestData
    // cannot be copied.
    auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };

    row("no device") << QStringList() << looking << false << noBar;
    row("a device is read") << QStringList{QStringLiteral("reading")}
                            << QStringLiteral("Reading the connected device") << false << noBar;
    row("another revision") << QStringList{QStringLiteral("dev:3:C4")}
                            << QStringLiteral("Connected to a Flux-8 with firmware version C4")
                            << true << noBar;
    // Nothing after the second colon means a device of model 3 whose revision is not known. It can
    // still be written, so the button stays enabled.
    row("unknown revision") << QStringList{QStringLiteral("dev:3:")}
                            << QStringLiteral(
                                   "Connected to a Flux-8 with unknown firmware version.")
                            << true << noBar;
    row("writing") << clicked << QStringLiteral("Writing firmware C5 to the Flux-8") << false
                   << upgrading;
    // After a finished write the missing device is expected back, so "nodev" leads here to the
    // warning not to disconnect, whereas after "deverror" further down it leads back to the search
    // text.
    row("restarting after the write")
        << written << "The Flux-8 restarts with the new firmware. Do not disconnect it." << false
        << restartingBar;
    row("another device while the written one restarts")
        << written + QStringList{QStringLiteral("other:S2")}
        << QStringLiteral("Waiting for the upgraded Flux-8") << false << restartingBar;
    // The revision alone does not count as success: the view stays at verifying until "match",
    // "differ" or "readfail" arrives.
    row("written device back, verifying") << written + QStringList{QStringLiteral("dev:3:C5")}
                                          << QStringLiteral("Connected to a Flux-8.") << false
                                          << QStringLiteral("shown Uploading & verifying");
    // C4 comes from the first "dev" step, before the write. The next row ends with the same two
    // steps but has no write before them, and so must say that nothing was written.
    row("upgraded") << written + QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match")}
                    << QStringLiteral("Upgraded from C4 to C5 and checked") << false << done;
    row("already up to date") << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match")}
                              << QStringLiteral("Already up to date (C5): nothing written") << false
                              << done;
    // After a write, a blank device that reads back equal counts as the upgraded one. Without a
    // write before it, "blank" gives the view about a missing identity record.
    row("returned device of no known product, read back equal")
        << written + QStringList{QStringLiteral("blank"), QStringLiteral("match")}
        << QStringLiteral("Upgraded from C4 to C5 and checked") << false << done;
    // The bar is hidden here but keeps its own text, so this row expects differs and not noBar.
    row("check failed") << written +
                               QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ")}
                        << QStringLiteral("Check failed: the firmware read back differs") << true
                        << differs;
    row("check failed, then a click")
        << written + QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ"),
                                 QStringLiteral("download")}
        << QStringLiteral("Writing firmware C5 to the Flux-8") << false << upgrading;
    row("read-back failed") << written + QStringList{QStringLiteral("dev:3:C5"),
                                                     QStringLiteral("readfail")}
                            << QStringLiteral("The firmware could not be read back") << true
                            << differs;
    // The button stays disabled while the device is away, since there is nothing to write to. The
    // row with the device back at C4 enables it again.
    row("write cut off") << cut << QStringLiteral("The write was cut off") << false << noBar;
    row("write cut off, device not back")
        << cut + QStringList{QStringLiteral("lost:")} << QStringLiteral("The write was cut off")
        << false << noBar;
    row("write failed, device back without the image")
        << cut + QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("differ")}
        << QStringLiteral("Writing the firmware failed") << true << noBar;
    row("written device did not return")
        << written + QStringList{QStringLiteral("lost:")}
        << QStringLiteral("The upgraded Flux-8 did not come back") << false << noBar;
    // Running past the limit is not final: a device that turns up later is still read, checked and
    // reported as upgraded from C4.
    row("written device back after the limit")
        << written + QStringList{QStringLiteral("lost:"), QStringLiteral("reading"),
                                 QStringLiteral("dev:3:C5"), QStringLiteral("match")}
        << QStringLiteral("Upgraded from C4 to C5 and checked") << false << done;
    // "lost:S2" names the device that came instead, which selects this headline; the bare "lost:"
    // above gives the one about a device that did not come back.
    row("another device in place of the written one")
        << written + QStringList{QStringLiteral("other:S2"), QStringLiteral("lost:S2")}
        << QStringLiteral("Another device came in place of the upgraded one") << false << noBar;
    row("another product") << QStringList{QStringLiteral("dev:4:C5")}
                           << QStringLiteral("Connected to a Flux-9.") << false << noBar;
    row("blank identity record") << QStringList{QStringLiteral("blank")}
                                 << QStringLiteral("This device has no identity record") << false
                                 << noBar;
    row("device could not be read")
        << QStringList{QStringLiteral("deverror")} << QStringLiteral("The device could not be read")
        << false << noBar;
    row("unreadable device removed")
        << QStringList{QStringLiteral("deverror"), QStringLiteral("nodev")} << looking << false
        << noBar;
    // The number selects the problem: 1 for two devices, 2 for missing permission, 3 for the
    // helper, and 0 clears it and returns to the search.
    row("two devices") << QStringList{QStringLiteral("problem:1")}
                       << QStringLiteral("Two devices are connected") << false << noBar;
    row("this user may not open the device")
        << QStringList{QStringLiteral("problem:2")}
        << QStringLiteral("This user may not open the device") << false << noBar;
    row("helper cannot run") << QStringList{QStringLiteral("problem:3")}
                             << QStringLiteral("The tool cannot run its device helper") << false
                             << noBar;
    row("problem gone") << QStringList{QStringLiteral("problem:1"), QStringLiteral("problem:0")}
                        << looking << false << noBar;
}

void TestStatus::shows() {
    QFETCH(QStringList, steps);
    QFETCH(QString, headline);
    QFETCH(bool, button);
    QFETCH(QString, bar);
    StdoutCapture quiet;
    LogCapture log;
    drivePuppet(worker, machine, steps);
    QCOMPARE(window->statusLabel->text(), headline);
    QCOMPARE(window->installButton->isEnabled(), button);
    // A button that cannot be pressed cannot be reached by the keyboard either.
    QCOMPARE(window->installButton->focusPolicy() != Qt::NoFocus, button);
    // The fetched column hides the member function of the same name, hence this->.
    QCOMPARE(this->bar(), bar);
    QVERIFY2(window->statusArea->textsFit(), qPrintable(window->statusArea->detail()->text()));
    // The log says what the window shows, last of all (the start was before the capture).
    const QStringList shown = log.matching(QStringLiteral("Window shows: "));
    if (steps.isEmpty())
        return;
    QVERIFY(!shown.isEmpty());
    QString quoted = headline;
    // The log quotes the headline and escapes quotes inside it, so the expected text is escaped
    // alike: a headline containing "A" is looked up as \"A\".
    quoted.replace(QLatin1String("\""), QLatin1String("\\\""));
    // Earlier steps log views of their own, so only the last line counts. It is matched by its
    // beginning, which leaves whatever follows the button state unchecked.
    QVERIFY2(
        shown.last().startsWith(QStringLiteral("Window shows: status \"") + quoted +
                                QStringLiteral("\", install button ") +
                                (button ? QStringLiteral("enabled") : QStringLiteral("disabled"))),
        qPrintable(shown.last()));
}

// The check-failed text belongs to its moment only: from the click on, nothing shows it.
void TestStatus::nothingOfTheLastMomentStays() {
    StdoutCapture quiet;
    drivePuppet(worker, machine, {QStringLiteral("dev:3:C5"), QStringLiteral("differ")});
    // Created only after the first run, because the check-failed view it produced is logged
    // rightly and would fail the check below.
    LogCapture log;
    drivePuppet(worker, machine, {QStringLiteral("download"), QStringLiteral("written:0")});
    // Without this, an empty log would pass the next check and prove nothing.
    QVERIFY(!log.matching(QStringLiteral("Window shows: ")).isEmpty());
    QVERIFY(log.matching(QStringLiteral("Check failed")).isEmpty());
    QVERIFY(!window->statusArea->detail()->text().contains(QStringLiteral("write it again")));
}

void TestStatus::clickWithoutWriteShowsNoBar() {
    StdoutCapture quiet;
    drivePuppet(worker, machine, {QStringLiteral("dev:4:C5")}); // another product: nothing to write
    window->toggleDownload();                                   // the A key
    // The view for another product disables the button, and the key enables it all the same. Were
    // it still disabled, the mouse click below would do nothing and the test would pass without
    // testing the click.
    QVERIFY(window->installButton->isEnabled());
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QCoreApplication::processEvents();
    QCOMPARE(bar(), noBar);
    QCOMPARE(window->statusLabel->text(), QStringLiteral("Connected to a Flux-9."));
}

void TestStatus::helperCannotRun() {
    // Reported straight to the machine, without the puppet. The headline matches the "problem:3"
    // row; the reason given here must open the detail text.
    machine->reportHelperCannotRun(QStringLiteral("cannot create the working folder"));
    QCOMPARE(window->statusLabel->text(), QStringLiteral("The tool cannot run its device helper"));
    QVERIFY(window->statusArea->detail()->text().startsWith(
        QStringLiteral("cannot create the working folder")));
    QVERIFY(!window->installButton->isEnabled());
}

// Texts from the device are shown as they are, never read as markup.
void TestStatus::deviceTextsStayPlain() {
    StdoutCapture quiet;
    // Each part catches a different mistake: the tags a rich-text label, the ampersand an escaping
    // step, and %1 %2 a chained arg() call that would fill in places inside the device's own text.
    drivePuppet(worker, machine, {QStringLiteral("dev:3:<b>C6</b> & %1 %2")});
    QCOMPARE(window->statusLabel->text(),
             QStringLiteral("Connected to a Flux-8 with firmware version <b>C6</b> & %1 %2"));
    // text() returns the same string whatever the format, so the comparison above cannot tell
    // whether the tags would be rendered.
    QCOMPARE(window->statusLabel->textFormat(), Qt::PlainText);
}

// Widgets need the QApplication that this macro creates.
QTEST_MAIN(TestStatus)
#include "tst_status.moc"
