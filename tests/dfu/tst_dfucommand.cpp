/*
 * Starts dfu-util through the runner and checks the arguments it gets, the result that comes back
 * and the lines that are logged. Most cases write a small shell script into a FakeDfuUtil, hand
 * its access to runDfuUtil or to a function built on it, and compare the DfuResult, the recorded
 * calls and the captured log with what is expected. A LogCapture has to exist before the run whose
 * lines it is asked for. Cases about waiting, time limits or cancelling change a copy of the
 * access, with limits short enough for a test. Several tables run the same rows with and without a
 * progress callback, since both ways of reading must give the same result.
 */
#include "../support/logcapture.h"
#include "../support/stagedfiles.h"
#include "device/fwinfo.h"
#include "dfu/cappedoutput.h"
#include "dfu/devicecheck.h"
#include "dfu/dfucommand.h"
#include "fakedfuutil.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

// Qt Test runs each private slot as a test of its own. A slot whose name ends in _data is run
// first and fills the table of rows for the slot it is named after, so the two must agree on
// column names and types.
class TestDfuCommand : public QObject {
    Q_OBJECT

private slots:
    void commandLines_data();
    void commandLines();
    void listIsNotAnnounced();
    void readBackDeletesTheOldFile();
    void readFwInfoFromDeviceFailureIsInvalid();
    void outputAcrossTheFirstWait_data();
    void outputAcrossTheFirstWait();
    void progressWhileRunning();
    void timeLimits_data();
    void timeLimits();
    void childInItsOwnSession();
    void repeatedListingFailureLoggedOnce();
    void exitCodes_data();
    void exitCodes();
    void programThatCannotStart_data();
    void programThatCannotStart();
    void bareProgramFromPath();
    void realToolListsNoDevice();
    void serialNamesTheDevice_data();
    void serialNamesTheDevice();
    void cancelEndsEveryRunButTheWrite_data();
    void cancelEndsEveryRunButTheWrite();
    void cappedOutput_data();
    void cappedOutput();
    void endlessOutputStaysBounded_data();
    void endlessOutputStaysBounded();
};

// In the read and write rows the last argument is the file, and commandLines() takes it from there
// to pass it in. The version and list rows end in an option, and the missing "-U" tells the test
// to pass no file for them.
void TestDfuCommand::commandLines_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("expected");
    const QString f = QStringLiteral("/some/where/file.bin");
    QTest::newRow("version") << int(DfuCommand::version) << QStringList{QStringLiteral("-V")};
    QTest::newRow("list") << int(DfuCommand::list)
                          << QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                                         QStringLiteral("-l")};
    QTest::newRow("upload_OTP") << int(DfuCommand::upload_OTP)
                                << QStringList{
                                       QStringLiteral("-d"), QStringLiteral("0483"),
                                       QStringLiteral("-a"), QStringLiteral("2"),
                                       QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"),
                                       QStringLiteral("-U"), f};
    QTest::newRow("upload_FW_info")
        << int(DfuCommand::upload_FW_info)
        << QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                       QStringLiteral("-a"), QStringLiteral("0"),
                       QStringLiteral("-s"), QStringLiteral("0x08000000:2048"),
                       QStringLiteral("-U"), f};
    // The length 403300 is not in the table of the program: it comes from the size of the image
    // that commandLines() writes, so the two numbers must be changed together.
    QTest::newRow("upload_FW via checkFirmware")
        << int(DfuCommand::upload_FW)
        << QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                       QStringLiteral("-a"), QStringLiteral("0"),
                       QStringLiteral("-s"), QStringLiteral("0x08000000:403300"),
                       QStringLiteral("-U"), f};
    QTest::newRow("download_FW via writeFirmware")
        << int(DfuCommand::download_FW)
        << QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                       QStringLiteral("-a"), QStringLiteral("0"),
                       QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
                       QStringLiteral("-D"), f};
}

// The read-back and the write go through checkFirmware() and writeFirmware(), because those add
// arguments of their own; the other commands go straight to runDfuUtil().
void TestDfuCommand::commandLines() {
    QFETCH(int, command);
    QFETCH(QStringList, expected);
    FakeDfuUtil tool("exit 0\n");
    const QString f = expected.last();
    const auto cmd = DfuCommand(command);
    if (cmd == DfuCommand::upload_FW) {
        // The read-back asks for as many bytes as the image has.
        QFile image(tool.path(QStringLiteral("image.bin")));
        QVERIFY(image.open(QIODevice::WriteOnly));
        QCOMPARE(image.write(QByteArray(403300, '\xff')), qint64(403300));
        image.close();
        // The verdict is not looked at. The fake exits with 0 but writes no file, so just the
        // arguments it was given matter here.
        checkFirmware(tool.access, QString(), image.fileName(), f);
    } else if (cmd == DfuCommand::download_FW)
        QCOMPARE(writeFirmware(tool.access, QString(), f).exitCode, 0);
    else
        QCOMPARE(
            runDfuUtil(tool.access, cmd,
                       expected.contains(QStringLiteral("-U")) ? QStringList{f} : QStringList{})
                .exitCode,
            0);
    // Comparing with a list of one call also shows that the tool was started exactly once.
    QCOMPARE(tool.calls(), QList<QStringList>{expected});
}

// A listing leaves no "Start" line in the log, while another command does. The second half also
// proves that the searched word is the right one, as a wrong word would let the first check pass
// for nothing.
void TestDfuCommand::listIsNotAnnounced() {
    FakeDfuUtil tool("exit 0\n");
    LogCapture log;
    runDfuUtil(tool.access, DfuCommand::list);
    QVERIFY(log.matching(QStringLiteral("Start")).isEmpty());
    runDfuUtil(tool.access, DfuCommand::version);
    QCOMPARE(
        log.matching(QStringLiteral("Start")),
        QStringList{
            QStringLiteral("Start  \"%1/dfu-util\" (\"-V\")").arg(tool.access.dfuUtilDirectory)});
}

// A file left by an earlier read-back must not pass for the new one. The fake gets the target as
// its last argument, which the shell writes as ${@: -1}, and exits with 3 without making the file,
// so the target must be gone afterwards.
void TestDfuCommand::readBackDeletesTheOldFile() {
    // The fake reports whether the target file still existed when it was started.
    FakeDfuUtil tool("[ -e \"${@: -1}\" ] && echo existed\n"
                     "exit 3\n");
    const QString target = tool.path(QStringLiteral("uploaded.bin"));
    QFile stale(target);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("old");
    stale.close();
    QFile image(tool.path(QStringLiteral("image.bin")));
    QVERIFY(image.open(QIODevice::WriteOnly));
    // The contents do not matter, but the size does: it becomes the length asked for in the check
    // of the arguments below.
    QCOMPARE(image.write(QByteArray(1024, '\xff')), qint64(1024));
    image.close();
    LogCapture log;
    const ReadBack check = checkFirmware(tool.access, QString(), image.fileName(), target);
    QCOMPARE(int(check.verdict), int(ReadBack::Failed));
    QVERIFY2(check.reason.startsWith(QStringLiteral("dfu-util exited with 3")),
             qPrintable(check.reason));
    QVERIFY(!QFile::exists(target));
    QVERIFY(log.matching(QStringLiteral("existed")).isEmpty());
    // The call is -d, 0483, -a, 0, -s, range, -U, file, so the two entries from index 4 are "-s"
    // and its range. The range ends in 1024, the size of the image written above.
    QCOMPARE(tool.calls().first().mid(4, 2),
             (QStringList{QStringLiteral("-s"), QStringLiteral("0x08000000:1024")}));
}

void TestDfuCommand::readFwInfoFromDeviceFailureIsInvalid() {
    // A failing tool that still leaves a perfectly good file behind: the exit code decides.
    const QString path = stagedFirmwarePath();
    QVERIFY2(QFile::exists(path), qPrintable(path));
    const QByteArray image = QFile::encodeName(path);
    // The fake copies the staged image to the file it was asked to write and then exits with 74,
    // so the data is complete and just the exit code speaks against it.
    FakeDfuUtil tool("cp '" + image + "' \"${@: -1}\"\nexit 74\n");
    const FwInfo fw = readFwInfoFromDevice(tool.access, QString());
    QVERIFY(!fw.valid);
    QVERIFY(fw.revision.isEmpty());
    // The information block is read into a file in the tool's own directory, under this fixed
    // name.
    QCOMPARE(tool.calls().first().last(), tool.path(QStringLiteral("uploaded_FW_info.bin")));

    // The counterpart: the same copy with exit code 0 gives the revision. Without it the test
    // would also pass if the staged image could not be parsed at all.
    FakeDfuUtil good("cp '" + image + "' \"${@: -1}\"\n");
    QCOMPARE(readFwInfoFromDevice(good.access, QString()).revision, QStringLiteral("C5"));
}

namespace {
// Read as it comes or all at the end: the runner returns and logs the same.
void addReadingColumn() {
    // Rows must give this value at the place where the column was added; in exitCodes_data() that
    // is before the last column, not at the end.
    QTest::addColumn<bool>("asItComes");
}
// An empty callback makes the runner collect the output at the end, and one that does nothing
// makes it read while the tool runs. The callback ignores its reports because these tests look at
// the result and the log.
DfuProgressCallback readingCallback(bool asItComes) {
    if (!asItComes)
        return {};
    return [](const DfuProgress &) {};
}
} // namespace

void TestDfuCommand::outputAcrossTheFirstWait_data() {
    addReadingColumn();
    QTest::newRow("read at the end") << false;
    QTest::newRow("read as it comes") << true;
}

// The first wait of 200 ms runs out while the tool sleeps for a second between its two lines. The
// text read up to then is logged, and the result must still hold both lines, with nothing lost or
// doubled at the seam.
void TestDfuCommand::outputAcrossTheFirstWait() {
    QFETCH(bool, asItComes);
    FakeDfuUtil tool("echo before\nsleep 1\necho after\n");
    DeviceAccess access = tool.access;
    access.firstWaitMs = 200;
    LogCapture log;
    // The write: the one run without a time limit.
    const DfuResult r = runDfuUtil(access, DfuCommand::download_FW, {QStringLiteral("image.bin")},
                                   readingCallback(asItComes));
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output, QStringLiteral("before\nafter\n"));
    const QStringList late = log.matching(QStringLiteral("did not finish in time"));
    QCOMPARE(late.size(), 1);
    // The log shows the output in escaped form, with a backslash and an n for the line feed. It
    // holds "before" alone, as "after" is printed about 800 ms later.
    QCOMPARE(late.first(),
             QStringLiteral("waitForFinished(): Process did not finish in time, exit status: "
                            "QProcess::NormalExit and output: \"before\\n\""));
    // Without a time limit the second wait has no end, and the log says so. Runs with a limit log
    // another text, which timeLimits() checks.
    QCOMPARE(log.matching(QStringLiteral("will wait again, forever")).size(), 1);
}

// The report comes while dfu-util still runs: the tool waits for the file that the callback
// makes, and fails if it never comes.
void TestDfuCommand::progressWhileRunning() {
    // The loop tries 200 times with 0.1 s between, so a callback that is not called in time costs
    // about 20 s and ends in exit code 3 instead of a hang. The first bar ends at "bytes" with no
    // line end after it, so it has to be reported without waiting for more output. The doubled
    // percent signs are for the shell's printf.
    FakeDfuUtil tool(
        "printf 'Downloading to address = 0x08000000, size = 400\\n'\n"
        "printf '\\rDownload\\t[=   ]  50%%   200 bytes'\n"
        "for i in $(seq 200); do [ -e \"$(dirname \"$0\")/seen\" ] && break; sleep 0.1; done\n"
        "printf '\\rDownload\\t[====] 100%%   400 bytes\\nDownload done.\\n'\n"
        "[ -e \"$(dirname \"$0\")/seen\" ] || exit 3\n");
    QStringList reports;
    const QString seen = tool.path(QStringLiteral("seen"));
    LogCapture log;
    const DfuResult r = runDfuUtil(
        tool.access, DfuCommand::download_FW, {QStringLiteral("image.bin")},
        [&](const DfuProgress &p) {
            // Phase 1 is the write. The total of 400 comes from the size line, and the two bars
            // give 200/400 and 400/400.
            reports << QStringLiteral("%1 %2/%3").arg(int(p.phase)).arg(p.done).arg(p.total);
            // Opening for writing creates the empty file the fake waits for, and the temporary
            // QFile closes it at the end of the statement. The second report opens it again, which
            // changes nothing for the fake.
            QFile(seen).open(QIODevice::WriteOnly);
        });
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(reports, QStringList({QStringLiteral("1 200/400"), QStringLiteral("1 400/400")}));
    // The returned text is the raw output, with its carriage returns and both bars: watching the
    // progress takes nothing out of it.
    QCOMPARE(r.output, QStringLiteral("Downloading to address = 0x08000000, size = 400\n"
                                      "\rDownload\t[=   ]  50%   200 bytes"
                                      "\rDownload\t[====] 100%   400 bytes\nDownload done.\n"));
    QVERIFY(log.matching(QStringLiteral("Exit with")).isEmpty());
}

// The column "ended" says whether the command has a time limit. Of the commands listed here just
// the write has none, as a write cut short would leave the device with half a firmware.
void TestDfuCommand::timeLimits_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("ended");
    addReadingColumn();
    QTest::newRow("listing") << int(DfuCommand::list) << true << false;
    QTest::newRow("OTP read") << int(DfuCommand::upload_OTP) << true << false;
    QTest::newRow("information block read") << int(DfuCommand::upload_FW_info) << true << false;
    QTest::newRow("read-back") << int(DfuCommand::upload_FW) << true << false;
    QTest::newRow("read-back, read as it comes") << int(DfuCommand::upload_FW) << true << true;
    QTest::newRow("write, never ended") << int(DfuCommand::download_FW) << false << false;
    QTest::newRow("write, read as it comes") << int(DfuCommand::download_FW) << false << true;
}

// Past its limit a run is ended and fails, with a log line; the write runs to its end.
void TestDfuCommand::timeLimits() {
    QFETCH(int, command);
    QFETCH(bool, ended);
    QFETCH(bool, asItComes);
    FakeDfuUtil tool("echo started\nsleep 3\necho finished\n");
    DeviceAccess access = tool.access;
    // The three times must keep their order: the first wait ends at 0.3 s, the limit comes at 1 s,
    // and the tool would finish at 3 s. A limit above 3 s would let the tool finish, and the rows
    // that expect an ended run would fail.
    access.firstWaitMs = 300;
    // This is set for the write rows too, where it must have no effect: they still expect
    // "finished" and exit code 0.
    access.timeLimitOverrideMs = 1000;
    LogCapture log;
    const DfuResult r = runDfuUtil(access, DfuCommand(command), {QStringLiteral("file.bin")},
                                   readingCallback(asItComes));
    QCOMPARE(r.exitCode, ended ? dfuTimedOut : 0);
    QCOMPARE(r.failure, ended ? DfuFailure::TimedOut : DfuFailure::None);
    // What was printed before the end is kept, so an ended run returns "started" without
    // "finished".
    QCOMPARE(r.output, ended ? QStringLiteral("started\n") : QStringLiteral("started\nfinished\n"));
    QCOMPARE(log.matching(QStringLiteral("Ended after the time limit of 1 s:")).size(),
             ended ? 1 : 0);
    // One of the two texts about waiting again appears in each row, the endless one for the write
    // and the one with the limit for the others. The 1000 ms are logged as 1 s.
    QCOMPARE(log.matching(QStringLiteral("will wait again, forever")).size(), ended ? 0 : 1);
    QCOMPARE(log.matching(QStringLiteral("will wait again, up to the time limit of 1 s")).size(),
             ended ? 1 : 0);
    // Here tool.access is used, not the changed copy, so this checks the limit the command has by
    // itself: above zero for the listing and the reads, not above zero for the write.
    QCOMPARE(dfuTimeLimitMs(tool.access, DfuCommand(command)) > 0, ended);
}

// dfu-util outlives the program's terminal and pipes: a session of its own, SIGPIPE ignored.
void TestDfuCommand::childInItsOwnSession() {
    // The script prints two lines about its own shell, whose process number is $$: first its
    // session, then the mask of ignored signals. An ignored signal stays ignored when a program is
    // started, so the mask shows what the runner had set up.
    FakeDfuUtil tool("ps -o sid= -p $$\ngrep '^SigIgn:' /proc/$$/status\n");
    const QStringList lines =
        runDfuUtil(tool.access, DfuCommand::version).output.split(QLatin1Char('\n'));
    QVERIFY(lines.size() >= 2);
    bool ok = false;
    const qint64 session = lines.at(0).trimmed().toLongLong(&ok);
    QVERIFY(ok);
    // getsid(0) is the session of this test program. The child would show the same number if it
    // had been started without a session of its own.
    QVERIFY(session != qint64(::getsid(0)));
    // The line is "SigIgn:", a tab and a hexadecimal mask, in which bit n - 1 stands for signal n.
    // SIGPIPE is 13 on Linux, so bit 12 is tested: a mask of 0000000000001000 would pass.
    const qulonglong ignored = lines.at(1).section(QLatin1Char('\t'), 1).toULongLong(&ok, 16);
    QVERIFY(ok);
    QVERIFY2(ignored & (1ull << (SIGPIPE - 1)), qPrintable(lines.at(1)));
}

// A listing is polled, so a device that stays away must not fill the log. The fake fails with 74
// until a file named "good" lies beside it.
void TestDfuCommand::repeatedListingFailureLoggedOnce() {
    FakeDfuUtil tool("[ -e \"$(dirname \"$0\")/good\" ] || { echo gone >&2; exit 74; }\n");
    LogCapture log;
    for (int poll = 0; poll < 4; ++poll)
        QCOMPARE(runDfuUtil(tool.access, DfuCommand::list).exitCode, 74);
    // Making the file turns the same fake from failing to succeeding, so the fifth run breaks the
    // row of equal failures.
    QFile(tool.path(QStringLiteral("good"))).open(QIODevice::WriteOnly);
    QCOMPARE(runDfuUtil(tool.access, DfuCommand::list).exitCode, 0);
    const QStringList lines = log.lines();
    // Five runs leave two lines: the first failure, and a count that includes it, hence 4 and not
    // 3.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("Exit with 74 from")), qPrintable(lines.at(0)));
    QCOMPARE(lines.at(1), QStringLiteral("The line before came 4 times in a row"));
}

// Each row is run twice, with and without the callback, which makes 14 rows out of 7. The values
// are streamed in the order of the columns, so the reading flag stands between the output and the
// failure.
void TestDfuCommand::exitCodes_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");
    addReadingColumn();
    QTest::addColumn<int>("failure");
    // The failure is kept as its enum here and turned into an int for the table, like the commands
    // in the other tables, so that the column needs no registered type.
    struct Row {
        const char *name;
        QByteArray body;
        int code;
        const char *output;
        DfuFailure failure;
    };
    // Standard error belongs to the returned text when the run fails and is left out when it
    // succeeds. A process ended by a signal has no exit code of its own, so -1 goes with Crashed.
    // In the NUL row the tool prints five bytes, and the text stops after the first two.
    const Row rows[] = {
        {"success", "echo fine\n", 0, "fine\n", DfuFailure::None},
        {"dfu-util I/O error", "echo 'No DFU capable USB device available'\nexit 74\n", 74,
         "No DFU capable USB device available\n", DfuFailure::ExitCode},
        {"failure text from standard error",
         "echo 'dfu-util 0.9'\necho 'More than one DFU capable USB device found!' >&2\n"
         "exit 74\n",
         74, "dfu-util 0.9\nMore than one DFU capable USB device found!\n", DfuFailure::ExitCode},
        {"success ignores standard error", "echo fine\necho noise >&2\n", 0, "fine\n",
         DfuFailure::None},
        {"crash", "echo dying\nkill -SEGV $$\n", -1, "dying\n", DfuFailure::Crashed},
        {"output ends at a NUL byte", "printf 'ab\\0cd'\n", 0, "ab", DfuFailure::None},
        // Closes its output and runs on: waited for, not spun on.
        {"output closed early", "echo early\nexec >&- 2>&-\nsleep 0.5\nexit 3\n", 3, "early\n",
         DfuFailure::ExitCode},
    };
    for (const bool asItComes : {false, true}) {
        for (const Row &r : rows) {
            const QByteArray name = QByteArray(r.name) + (asItComes ? ", read as it comes" : "");
            QTest::newRow(name.constData())
                << r.body << r.code << QString::fromLatin1(r.output) << asItComes << int(r.failure);
        }
    }
}

// The command is an OTP read because it takes a file, which lets the log check look for the end of
// the full command line. Any code other than 0, also the -1 of a crash, must leave exactly one
// "Exit with" line.
void TestDfuCommand::exitCodes() {
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, output);
    QFETCH(bool, asItComes);
    QFETCH(int, failure);
    FakeDfuUtil tool(body);
    LogCapture log;
    const DfuResult r = runDfuUtil(tool.access, DfuCommand::upload_OTP, {QStringLiteral("otp.bin")},
                                   readingCallback(asItComes));
    QCOMPARE(r.exitCode, code);
    QCOMPARE(int(r.failure), failure);
    QCOMPARE(r.output, output);
    const QStringList exitLines = log.matching(QStringLiteral("Exit with"));
    if (code == 0) {
        QVERIFY(exitLines.isEmpty());
    } else {
        QCOMPARE(exitLines.size(), 1);
        QVERIFY2(exitLines.first().startsWith(QStringLiteral("Exit with %1 from \"").arg(code)),
                 qPrintable(exitLines.first()));
        // The line quotes the arguments with the file last, so whoever reads the log can see which
        // command failed.
        QVERIFY(exitLines.first().contains(QStringLiteral("\"-U\", \"otp.bin\") returned:")));
    }
}

void TestDfuCommand::programThatCannotStart_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing") << false;
    QTest::newRow("not executable") << true;
}

// A program that cannot be started must give a result of its own kind, with a reason, and must not
// run into the waits meant for a tool that is slow.
void TestDfuCommand::programThatCannotStart() {
    QFETCH(bool, exists);
    QTemporaryDir dir;
    // A file made by QFile has no execute permission, so this script is found but cannot be
    // started. It is closed at the end of the block, before the run.
    if (exists) {
        QFile f(dir.filePath(QStringLiteral("dfu-util")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho hi\n");
    }
    DeviceAccess access;
    access.dfuUtilDirectory = dir.path();
    LogCapture log;
    const DfuResult r = runDfuUtil(access, DfuCommand::version);
    QCOMPARE(r.exitCode, dfuNotStarted);
    QCOMPARE(r.failure, DfuFailure::NotStarted);
    // 0 already means success and -1 a crash, so the code for a failed start must differ from
    // both.
    QVERIFY(r.exitCode != 0 && r.exitCode != -1);
    QVERIFY2(!r.output.isEmpty(), "the toolkit's error text says why");
    QVERIFY(log.matching(QStringLiteral("did not finish in time")).isEmpty());
    const QStringList exitLines = log.matching(QStringLiteral("Exit with"));
    QCOMPARE(exitLines.size(), 1);
    // The error text is returned as the output and also quoted in the log line, so both places
    // tell the same reason.
    QVERIFY(exitLines.first().contains(r.output));
}

void TestDfuCommand::bareProgramFromPath() {
    // With no directory the table's bare name is started, found through PATH; an extracted
    // "dfu-util.exe" is found from a directory too.
    FakeDfuUtil tool("echo from-path\n");
    const QByteArray oldPath = qgetenv("PATH");
    // The fake's directory goes in front, so that it wins over a dfu-util installed on the
    // machine. The rest of PATH stays, because the script may need other programs.
    qputenv("PATH", QFile::encodeName(tool.access.dfuUtilDirectory) + ':' + oldPath);
    const DfuResult r = runDfuUtil(DeviceAccess(), DfuCommand::version);
    // PATH belongs to the whole process and is put back before the check. A failing QCOMPARE
    // leaves the function at once, and later tests would then run with the changed PATH.
    qputenv("PATH", oldPath);
    QCOMPARE(r.output, QStringLiteral("from-path\n"));

    FakeDfuUtil exe("echo from-exe\n", QStringLiteral("dfu-util.exe"));
    QCOMPARE(runDfuUtil(exe.access, DfuCommand::version).output, QStringLiteral("from-exe\n"));
}

void TestDfuCommand::realToolListsNoDevice() {
    // The real dfu-util, started as the program starts it: extracted as "dfu-util.exe".
    const QString real = QString::fromLocal8Bit(qgetenv("KELVANE_EMBEDDED_DFU_UTIL"));
    QTemporaryDir dir;
    // The variable must name an existing file, otherwise the copy fails and the test ends here.
    // QFile::copy keeps the permissions, so the copy can be executed like its source.
    QVERIFY(QFile::copy(real, dir.filePath(QStringLiteral("dfu-util.exe"))));
    DeviceAccess access;
    access.dfuUtilDirectory = dir.path();
    const DfuResult r = runDfuUtil(access, DfuCommand::list);
    // With no device to list dfu-util still exits with 0, so the text decides. The last check
    // below needs a machine without a matching device in DFU mode.
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.output.startsWith(QStringLiteral("dfu-util ")));
    QVERIFY(!r.output.contains(QStringLiteral("Found DFU")));
}

// Each row ends in "file.bin", even the list and version rows, because the test passes it to every
// command. That shows where the caller's arguments land relative to "-S".
void TestDfuCommand::serialNamesTheDevice_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("expected");
    const QString s = QStringLiteral("3276387A3034");
    const QString f = QStringLiteral("file.bin");
    const QString d = QStringLiteral("-d");
    const QString vid = QStringLiteral("0483");
    const QString S = QStringLiteral("-S");
    const QString a = QStringLiteral("-a");
    QTest::newRow("list") << int(DfuCommand::list)
                          << QStringList{d, vid, S, s, QStringLiteral("-l"), f};
    QTest::newRow("upload_OTP") << int(DfuCommand::upload_OTP)
                                << QStringList{d,
                                               vid,
                                               S,
                                               s,
                                               a,
                                               QStringLiteral("2"),
                                               QStringLiteral("-s"),
                                               QStringLiteral("0x1FFF7800:512"),
                                               QStringLiteral("-U"),
                                               f};
    QTest::newRow("upload_FW_info") << int(DfuCommand::upload_FW_info)
                                    << QStringList{d,
                                                   vid,
                                                   S,
                                                   s,
                                                   a,
                                                   QStringLiteral("0"),
                                                   QStringLiteral("-s"),
                                                   QStringLiteral("0x08000000:2048"),
                                                   QStringLiteral("-U"),
                                                   f};
    // This row has no "-s" and no "-U": the table holds just the device and the setting of "-a"
    // for the read-back, and checkFirmware() adds the range, whose length depends on the image,
    // and the file.
    QTest::newRow("upload_FW") << int(DfuCommand::upload_FW)
                               << QStringList{d, vid, S, s, a, QStringLiteral("0"), f};
    QTest::newRow("download_FW") << int(DfuCommand::download_FW)
                                 << QStringList{d,
                                                vid,
                                                S,
                                                s,
                                                a,
                                                QStringLiteral("0"),
                                                QStringLiteral("-s"),
                                                QStringLiteral("0x08000000:leave"),
                                                QStringLiteral("-D"),
                                                f};
    // A command line without a device selection takes it after its own arguments.
    QTest::newRow("version") << int(DfuCommand::version)
                             << QStringList{QStringLiteral("-V"), S, s, f};
}

// "-S" goes beside the table's "-d", before anything the caller appends.
void TestDfuCommand::serialNamesTheDevice() {
    QFETCH(int, command);
    QFETCH(QStringList, expected);
    FakeDfuUtil tool("exit 0\n");
    // The empty braces are the progress callback, left out here to reach the serial number after
    // it.
    QCOMPARE(runDfuUtil(tool.access, DfuCommand(command), {QStringLiteral("file.bin")}, {},
                        QStringLiteral("3276387A3034"))
                 .exitCode,
             0);
    QCOMPARE(tool.calls(), QList<QStringList>{expected});
}

// Six commands, each with the flag raised before the start and during the run, give twelve rows.
// The two added at the end repeat the read-back and the write with a callback.
void TestDfuCommand::cancelEndsEveryRunButTheWrite_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("raisedBefore"); // else while it runs
    addReadingColumn();
    struct Row {
        const char *name;
        DfuCommand command;
    };
    const Row rows[] = {{"listing", DfuCommand::list},
                        {"OTP read", DfuCommand::upload_OTP},
                        {"information block read", DfuCommand::upload_FW_info},
                        {"read-back", DfuCommand::upload_FW},
                        {"version", DfuCommand::version},
                        {"write", DfuCommand::download_FW}};
    for (const Row &r : rows) {
        for (const bool before : {false, true}) {
            QTest::addRow("%s, %s", r.name, before ? "raised before" : "raised while it runs")
                << int(r.command) << before << false;
        }
    }
    QTest::newRow("read-back, read as it comes") << int(DfuCommand::upload_FW) << false << true;
    QTest::newRow("write, read as it comes") << int(DfuCommand::download_FW) << false << true;
}

// A quit ends a hung listing or read, and what it started, at once; the write runs to its end.
void TestDfuCommand::cancelEndsEveryRunButTheWrite() {
    QFETCH(int, command);
    QFETCH(bool, raisedBefore);
    QFETCH(bool, asItComes);
    // This picks both the script and the expectations. For the write the script sleeps one second
    // and then kills its background child, which would otherwise hold the output pipe open for 600
    // s; in the other rows both sleeps would last ten minutes, so just the cancel can end them in
    // time.
    const bool write = DfuCommand(command) == DfuCommand::download_FW;
    // A child of its own, as the simulator's shell has; the write ends by itself.
    FakeDfuUtil tool("sleep 600 &\necho $! > \"$(dirname \"$0\")/child\"\n"
                     "echo started\n" +
                     QByteArray(write ? "sleep 1\nkill $!\n" : "sleep 600\n") + "echo finished\n");
    DeviceAccess access = tool.access;
    LogCapture log;
    if (raisedBefore)
        access.cancel.raise();
    std::thread raiser;
    if (!raisedBefore) {
        // Raised from another thread, as the worker's requestStop() does.
        const QString childFile = tool.path(QStringLiteral("child"));
        // The thread raises its own copy of the cancel object, so the test rests on copies sharing
        // one flag with access.cancel.
        raiser = std::thread([childFile, cancel = access.cancel]() mutable {
            // The child file shows that the tool is running and has started its child. The wait
            // ends after 1000 steps of 10 ms, about 10 s, and the flag is raised even then, so a
            // tool that does not start cannot leave the thread waiting.
            for (int i = 0; i < 1000 && !QFile::exists(childFile); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancel.raise();
        });
    }
    const DfuResult r = runDfuUtil(access, DfuCommand(command), {QStringLiteral("file.bin")},
                                   readingCallback(asItComes));
    // The thread is joined before the first check. A failing check returns from the function, and
    // destroying a std::thread that is still joinable ends the whole program.
    if (raiser.joinable())
        raiser.join();

    // A write ignores the flag in both cases, also when it was raised before the start: it is
    // started, runs to its end and succeeds.
    if (write) {
        QCOMPARE(r.failure, DfuFailure::None);
        QCOMPARE(r.output, QStringLiteral("started\nfinished\n"));
        return;
    }
    QCOMPARE(r.failure, DfuFailure::Cancelled);
    QCOMPARE(r.exitCode, dfuCancelled);
    // The three codes must differ, so that a cancelled run can be told from one that took too long
    // or did not start.
    QVERIFY(r.exitCode != dfuTimedOut && r.exitCode != dfuNotStarted);
    // With the flag already up the tool is not started at all: the fake has recorded no call, and
    // the log gives the reason.
    if (raisedBefore) {
        QVERIFY(tool.calls().isEmpty());
        QCOMPARE(log.matching(QStringLiteral("Not started, the program stops:")).size(), 1);
        return;
    }
    QCOMPARE(r.output, QStringLiteral("started\n"));
    QCOMPARE(log.matching(QStringLiteral("Ended, the program stops:")).size(), 1);
    // What it started went with it.
    QFile childFile(tool.path(QStringLiteral("child")));
    QVERIFY(childFile.open(QIODevice::ReadOnly));
    const QByteArray child = childFile.readAll().trimmed();
    QVERIFY(!child.isEmpty());
    // The state letter in /proc/<pid>/stat comes right after the name in parentheses, so ") Z "
    // marks a process that has ended but was not yet collected by its parent. That counts as
    // ended, as does a missing file.
    auto running = [&child] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(child)));
        return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
    };
    // The kernel ends and collects a killed process a little later than the signal is sent, so
    // this polls for up to 10 s instead of looking once.
    QTRY_VERIFY_WITH_TIMEOUT(!running(), 10000);
}

// The rows are made for a head of 4 bytes and a tail of 4, as set in cappedOutput(). Eight bytes
// therefore fit without a note, and from the ninth on the middle is replaced by a line with the
// number of bytes left out.
void TestDfuCommand::cappedOutput_data() {
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<qint64>("dropped");
    QTest::newRow("nothing") << QByteArrayList() << QByteArray() << qint64(0);
    QTest::newRow("within the head") << QByteArrayList{"abc"} << QByteArray("abc") << qint64(0);
    QTest::newRow("head and tail, nothing left out")
        << QByteArrayList{"abcd", "efgh"} << QByteArray("abcdefgh") << qint64(0);
    // One chunk of 13 bytes fills the head with "abcd", leaves "efgh" as the tail, and so 13 - 8 =
    // 5 bytes are left out.
    QTest::newRow("one chunk across all three")
        << QByteArrayList{"abcdXXXXXefgh"}
        << QByteArray("abcd\n[... 5 bytes of output left out ...]\nefgh") << qint64(5);
    // The same text in small pieces: 14 bytes minus 8 gives 6. The digits enter the tail first and
    // are pushed out by the letters that follow.
    QTest::newRow("many small chunks")
        << QByteArrayList{"ab", "cd", "1", "2", "3", "4", "5", "6", "e", "f", "g", "h"}
        << QByteArray("abcd\n[... 6 bytes of output left out ...]\nefgh") << qint64(6);
}

void TestDfuCommand::cappedOutput() {
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArray, kept);
    QFETCH(qint64, dropped);
    CappedOutput output(4, 4);
    for (const QByteArray &chunk : chunks)
        output.append(chunk);
    QCOMPARE(output.bytes(), kept);
    // The count must agree with the number in the note, which is part of the kept bytes.
    QCOMPARE(output.droppedBytes(), dropped);
}

namespace {
// The highest resident memory of this process so far, in kB.
qint64 peakResidentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line looks like "VmHWM:", blanks and "51200 kB". Six characters are cut off and the
        // first word of the rest is the number, here 51200. A missing file or line gives -1, which
        // the caller treats as a failure.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}
} // namespace

// The rows flood standard output, standard error or both. In "both" one writer runs in the
// background, so ending the run has to reach it as well. The last row removes the line feeds,
// which would make a reader that waits for a whole line collect without end.
void TestDfuCommand::endlessOutputStaysBounded_data() {
    QTest::addColumn<QByteArray>("body");
    addReadingColumn();
    const QByteArray out = "yes 'Upload [====] 12% 2048 bytes'\n";
    const QByteArray err = "yes 'dfu-util: error' >&2\n";
    QTest::newRow("standard output") << out << false;
    QTest::newRow("standard output, read as it comes") << out << true;
    QTest::newRow("standard error") << err << false;
    QTest::newRow("both") << QByteArray("yes 'dfu-util: error' >&2 &\n" + out) << false;
    QTest::newRow("one line without end") << QByteArray("yes | tr -d '\\n'\n") << true;
}

// A helper that prints without end: its output is kept within a bound, the head and the tail
// with a note of what was left out, until the time limit ends it.
void TestDfuCommand::endlessOutputStaysBounded() {
    QFETCH(QByteArray, body);
    QFETCH(bool, asItComes);
    FakeDfuUtil tool("echo first\n" + body);
    DeviceAccess access = tool.access;
    access.firstWaitMs = 300;
    // The listing is used because it has a time limit; the write would run on for ever with these
    // scripts.
    access.timeLimitOverrideMs = 1500;
    LogCapture log;
    const DfuResult r = runDfuUtil(access, DfuCommand::list, {}, readingCallback(asItComes));
    QCOMPARE(r.failure, DfuFailure::TimedOut);
    QVERIFY(r.output.startsWith(QStringLiteral("first\n")));
    // Both texts together must stay below 1048576 characters, however much the tool printed in its
    // 1.5 s.
    QVERIFY2(r.output.size() + r.errorOutput.size() < 1024 * 1024,
             qPrintable(QString::number(r.output.size() + r.errorOutput.size())));
    // Which of the two texts is cut depends on the row, so the note may stand in either one.
    QVERIFY(r.output.contains(QStringLiteral(" bytes of output left out ...]\n")) ||
            r.errorOutput.contains(QStringLiteral(" bytes of output left out ...]\n")));
    // This peak belongs to the process and does not fall, so it also covers the tests that ran
    // before. It is therefore compared with a fixed bound and not with a value taken earlier.
    const qint64 peak = peakResidentKb();
    // Kilobytes. A sanitized build keeps freed memory in quarantine (256 MB by default), so
    // its bound is looser; what matters is that the run does not grow without end.
#if defined(__SANITIZE_ADDRESS__)
    constexpr qint64 bound = 1024 * 1024;
#else
    constexpr qint64 bound = 100 * 1024;
#endif
    QVERIFY2(peak > 0 && peak < bound, qPrintable(QString::number(peak)));
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDfuCommand)
#include "tst_dfucommand.moc"
