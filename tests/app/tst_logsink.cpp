/*
 * Checks which sinks a log message reaches under each route: the log window, the default output,
 * standard error and the run log. One window and one LogCapture serve all tests, and takeRoute
 * empties them before a route is tried. A test then logs, takes standard error after a flush, and
 * detaches its run log before comparing. Other tests start the run log in a temporary state
 * folder, with and without a usable file, or hold a thread's messages and write them later.
 */
#include "../support/logcapture.h"
#include "../support/streamcapture.h"
#include "app/logsink.h"
#include "ui/logwindow.h"
#include "ui/runlog.h"
#include "ui/standarderror.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QThread>
#include <QtTest>
#include <memory>

// Standard error's own thread writes out what was queued before the capture begins, and
// before it is read.
struct QueueWrittenOut {
    QueueWrittenOut() { standardError::flush(10000); }
};
// Bases are constructed in the order they are listed, so the flush in QueueWrittenOut is over
// before StderrCapture begins. Swapping the two would let earlier queued lines into the capture.
class QueuedStderrCapture : QueueWrittenOut, public StderrCapture {};

// Tests take their capture through this function, since a plain take() could miss lines that are
// still queued.
static QByteArray takeStderr(QueuedStderrCapture &capture) {
    standardError::flush(10000);
    return capture.take();
}

// Characters a terminal or a text view could obey, besides line feeds.
static int controlsBesidesLineFeeds(const QString &text) {
    int found = 0;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Counts the control codes below space except the line feed, then DEL and the range up to
        // U+009F. Surrogates count one by one, so a character outside the basic plane adds two.
        // For example, "a\r\n" gives 1 and U+009B gives 1.
        if ((u < 0x20 && u != '\n') || (u >= 0x7F && u <= 0x9F) || c.isSurrogate())
            ++found;
    }
    return found;
}

class TestLogSink : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void routes_data();
    void routes();
    void runLogFirstLines();
    void runLogWithoutFile();
    void heldLinesKeepTheirStep();
    void outsideTextShownEverywhere_data();
    void outsideTextShownEverywhere();

private:
    // Every sink empty, log the run log, and messages routed as route says.
    void takeRoute(LogRoute route, RunLog *log) {
        // The echo to standard error is on for the Window route alone. The route is set last, when
        // the sinks are already empty.
        setRunLog(log);
        window->dialog()->setEchoToStderr(route == LogRoute::Window);
        window->dialog()->textBrowser()->clear();
        defaultOutput->clear();
        routeLogMessages(route);
    }

    // Stands for the toolkit's default output: the handler that was there before.
    std::unique_ptr<LogCapture> defaultOutput;
    std::unique_ptr<LogWindow> window;
};

void TestLogSink::initTestCase() {
    // Made before the first call of routeLogMessages, because it has to be the handler found in
    // place then.
    defaultOutput = std::make_unique<LogCapture>();
    window = std::make_unique<LogWindow>();
    logWindow = window.get();
}

void TestLogSink::cleanupTestCase() {
    // Null brings back Qt's own handler, so messages logged after this no longer depend on objects
    // of this class.
    qInstallMessageHandler(nullptr);
    logWindow = nullptr;
    // A failed check in a test that calls startRunLog returns before that test's own delete, so a
    // log may still be set here.
    delete runLog();
    setRunLog(nullptr);
}

void TestLogSink::routes_data() {
    QTest::addColumn<int>("route");
    QTest::addColumn<bool>("inWindow");
    QTest::addColumn<bool>("toDefault");
    QTest::addColumn<QByteArray>("stderrForm");
    // This form carries no source position: file and function read (null) and the line is 0.
    QTest::newRow("-l: window and its standard-error form")
        << int(LogRoute::Window) << true << false << QByteArray("Info: hello ((null):0, (null))\n");
    QTest::newRow("without -l: default output, window gathers")
        << int(LogRoute::DefaultOutput) << true << true << QByteArray();
    QTest::newRow("after the reset: default output only")
        << int(LogRoute::DefaultOutputOnly) << false << true << QByteArray();
    QTest::newRow("the terminal face: the run log only")
        << int(LogRoute::RunLogOnly) << false << false << QByteArray();
}

void TestLogSink::routes() {
    // The route travels as an int, which QFETCH can read without a metatype for the enum.
    QFETCH(int, route);
    QFETCH(bool, inWindow);
    QFETCH(bool, toDefault);
    QFETCH(QByteArray, stderrForm);

    RunLog log;
    takeRoute(LogRoute(route), &log);
    QueuedStderrCapture err;
    qInfo() << "hello";
    const QByteArray written = takeStderr(err);
    // Detached before the checks: a failing QCOMPARE returns at once, and the global pointer would
    // then outlive the local log.
    routeLogMessages(LogRoute::DefaultOutputOnly);
    setRunLog(nullptr);

    QCOMPARE(written, stderrForm);
    QCOMPARE(window->dialog()->textBrowser()->toPlainText(),
             inWindow ? QStringLiteral("hello") : QString());
    QCOMPARE(defaultOutput->messages(),
             toDefault ? QStringList{QStringLiteral("info: hello")} : QStringList());
    // The run log has every message, whatever the route.
    QCOMPARE(log.lineCount(), 1);
    // Only the end is compared, because the line starts with the current time.
    QVERIFY2(log.text().endsWith(QStringLiteral(" info     hello\n")), qPrintable(log.text()));
}

void TestLogSink::runLogFirstLines() {
    QTemporaryDir state;
    // Has to be set before startRunLog, so that the run's file lands in the temporary folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    routeLogMessages(LogRoute::DefaultOutputOnly);
    startRunLog();
    qInfo() << "later";
    RunLog *log = runLog();
    QVERIFY(log);
    const QStringList files = QDir(state.filePath(QStringLiteral("kelvane-upgrade")))
                                  .entryList({QStringLiteral("run-*.log")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    // Read while the log is still open, so each line must have been written out by now and not
    // only at closing.
    QFile file(state.filePath(QStringLiteral("kelvane-upgrade/") + files.first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    const QRegularExpression first[] = {
        QRegularExpression(
            QStringLiteral(" info     Kelvane Firmware Upgrade Tool \\d+\\.\\d+\\.\\d+ "
                           "commit \\S+$")),
        QRegularExpression(QStringLiteral(" info     Qt 5\\.\\d+\\.\\d+ \\(built with 5\\.")),
        QRegularExpression(QStringLiteral(" info     Embedded dfu-util: dfu-util ")),
        QRegularExpression(QStringLiteral(" info     Operating system: \\S")),
    };
    for (int i = 0; i < 4; ++i)
        QVERIFY2(first[i].match(QString::fromUtf8(lines.at(i))).hasMatch(),
                 lines.at(i).constData());
    // The file ends in a line feed, so split leaves an empty last element and the newest line is
    // the one before it.
    QVERIFY(lines.at(lines.size() - 2).endsWith(" info     later"));
    delete log;
    setRunLog(nullptr);
    qunsetenv("XDG_STATE_HOME");
}

void TestLogSink::runLogWithoutFile() {
    QTemporaryDir state;
    QFile blocker(state.filePath(QStringLiteral("kelvane-upgrade")));
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    routeLogMessages(LogRoute::DefaultOutputOnly);
    QueuedStderrCapture err;
    startRunLog();
    qInfo() << "goes on";
    const QByteArray written = takeStderr(err);
    qunsetenv("XDG_STATE_HOME");
    QCOMPARE(written.count("kelvane-upgrade: no log file for this run"), 1);
    // One line feed in all: the warning is a single line, and "goes on" did not reach standard
    // error under this route.
    QCOMPARE(written.count('\n'), 1);
    RunLog *log = runLog();
    QVERIFY(log);
    // An empty path tells that the run has no file; the log object exists all the same and keeps
    // its lines in memory.
    QCOMPARE(log->filePath(), QString());
    QVERIFY(log->text().endsWith(QStringLiteral(" info     goes on\n")));
    delete log;
    setRunLog(nullptr);
}

void TestLogSink::heldLinesKeepTheirStep() {
    RunLog log;
    setRunLog(&log);
    defaultOutput->clear();
    routeLogMessages(LogRoute::DefaultOutput);

    // Work done ahead on a thread: its lines wait while the main thread logs its own.
    QVector<HeldMessage> held;
    // Holding applies to the calling thread alone, so it is switched on and off inside the
    // thread's own function. Ending it there also means that nothing adds to held once the thread
    // is done.
    std::unique_ptr<QThread> ahead(QThread::create([&held] {
        holdMessagesOfThisThread(&held);
        qDebug() << "ahead 1";
        qWarning() << "ahead 2";
        holdMessagesOfThisThread(nullptr);
    }));
    ahead->start();
    // The thread may have logged its lines already at this point, yet this one has to come first
    // in every sink.
    qInfo() << "before";
    // The wait must be over before held is read: the vector has no lock, and the end of the thread
    // is what makes its contents visible here.
    QVERIFY(ahead->wait(10000));
    QCOMPARE(held.size(), 2);
    writeHeldMessages(held);
    qInfo() << "after";
    routeLogMessages(LogRoute::DefaultOutputOnly);
    setRunLog(nullptr);

    const QStringList expected{QStringLiteral("info: before"), QStringLiteral("debug: ahead 1"),
                               QStringLiteral("warning: ahead 2"), QStringLiteral("info: after")};
    QCOMPARE(defaultOutput->messages(), expected);
    // Held lines reach the run log too, in the same order.
    QCOMPARE(log.lineCount(), 4);
    QVERIFY2(log.text().indexOf(QStringLiteral("ahead 2")) <
                 log.text().indexOf(QStringLiteral("after")),
             qPrintable(log.text()));
}

void TestLogSink::outsideTextShownEverywhere_data() {
    QTest::addColumn<int>("route");
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("inWindow");
    QTest::addColumn<bool>("toDefault");
    QTest::addColumn<bool>("toStderr");
    QTest::newRow("-l") << int(LogRoute::Window) << false << true << false << true;
    QTest::newRow("without -l") << int(LogRoute::DefaultOutput) << false << true << true << false;
    QTest::newRow("without -l, held first")
        << int(LogRoute::DefaultOutput) << true << true << true << false;
    QTest::newRow("after the reset")
        << int(LogRoute::DefaultOutputOnly) << false << false << true << false;
    QTest::newRow("the terminal face")
        << int(LogRoute::RunLogOnly) << false << false << false << false;
}

void TestLogSink::outsideTextShownEverywhere() {
    QFETCH(int, route);
    QFETCH(bool, held);
    QFETCH(bool, inWindow);
    QFETCH(bool, toDefault);
    QFETCH(bool, toStderr);

    RunLog log;
    takeRoute(LogRoute(route), &log);
    QueuedStderrCapture err;
    // A revision as a device may hold it, logged unquoted as the device checks do.
    const QString message = QStringLiteral("  Rev.: C4\x1b[30;40m\x1b]0;t\x07") + QChar(0x9B) +
                            QStringLiteral("2J\r\n  Details:");
    QVector<HeldMessage> kept;
    if (held)
        holdMessagesOfThisThread(&kept);
    qInfo().noquote() << message;
    holdMessagesOfThisThread(nullptr);
    // In the rows that do not hold, kept is empty and the message went out when it was logged.
    writeHeldMessages(kept);
    const QString written = QString::fromUtf8(takeStderr(err));
    routeLogMessages(LogRoute::DefaultOutputOnly);
    setRunLog(nullptr);

    const QString shown = QStringLiteral("  Rev.: C4\\x1B[30;40m\\x1B]0;t\\x07\\u009B2J\\r");
    const QString inLog = log.text();
    const QString inView = window->dialog()->textBrowser()->toPlainText();
    const QString inDefault = defaultOutput->messages().join(QLatin1Char('\n'));
    QVERIFY2(inLog.contains(QStringLiteral(" info     ") + shown + QLatin1Char('\n')),
             qPrintable(inLog));
    // The line feed still ends a line in the run log.
    QVERIFY2(inLog.contains(QStringLiteral(" info       Details:\n")), qPrintable(inLog));
    // Compared with the flag rather than verified, so a row also fails when the text turns up in a
    // sink its route leaves out.
    QCOMPARE(inView.contains(shown), inWindow);
    QCOMPARE(inDefault.contains(shown), toDefault);
    QCOMPARE(written.contains(shown), toStderr);
    for (const QString &sink : {inLog, inView, inDefault, written})
        QVERIFY2(controlsBesidesLineFeeds(sink) == 0, qPrintable(sink));
}

QTEST_MAIN(TestLogSink)
#include "tst_logsink.moc"
