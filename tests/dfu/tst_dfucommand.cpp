#include "../support/logcapture.h"
#include "../support/stagedfiles.h"
#include "device/fwinfo.h"
#include "dfu/dfucommand.h"
#include "fakedfuutil.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <unistd.h>

class TestDfuCommand : public QObject {
    Q_OBJECT

private slots:
    void commandLines_data();
    void commandLines();
    void listIsNotAnnounced();
    void uploadFirmwareDeletesTheOldFile();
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
};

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
    QTest::newRow("upload_FW via uploadFirmware")
        << int(DfuCommand::upload_FW)
        << QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                       QStringLiteral("-a"), QStringLiteral("0"),
                       QStringLiteral("-s"), QStringLiteral("0x08000000:403300"),
                       QStringLiteral("-U"), f};
    QTest::newRow("download_FW via downloadFirmware")
        << int(DfuCommand::download_FW)
        << QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                       QStringLiteral("-a"), QStringLiteral("0"),
                       QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
                       QStringLiteral("-D"), f};
}

void TestDfuCommand::commandLines() {
    QFETCH(int, command);
    QFETCH(QStringList, expected);
    FakeDfuUtil tool("exit 0\n");
    const QString f = expected.last();
    const auto cmd = DfuCommand(command);
    if (cmd == DfuCommand::upload_FW)
        QCOMPARE(uploadFirmware(tool.access, f, 403300), 0);
    else if (cmd == DfuCommand::download_FW)
        QCOMPARE(downloadFirmware(tool.access, f), 0);
    else
        QCOMPARE(
            runDfuUtil(tool.access, cmd,
                       expected.contains(QStringLiteral("-U")) ? QStringList{f} : QStringList{})
                .exitCode,
            0);
    QCOMPARE(tool.calls(), QList<QStringList>{expected});
}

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

void TestDfuCommand::uploadFirmwareDeletesTheOldFile() {
    // The fake reports whether the target file still existed when it was started.
    FakeDfuUtil tool("[ -e \"${@: -1}\" ] && echo existed\n"
                     "exit 3\n");
    const QString target = tool.path(QStringLiteral("uploaded.bin"));
    QFile stale(target);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("old");
    stale.close();
    LogCapture log;
    QCOMPARE(uploadFirmware(tool.access, target, 1024), 3);
    QVERIFY(!QFile::exists(target));
    QVERIFY(log.matching(QStringLiteral("existed")).isEmpty());
    QCOMPARE(tool.calls().first().mid(4, 2),
             (QStringList{QStringLiteral("-s"), QStringLiteral("0x08000000:1024")}));
}

void TestDfuCommand::readFwInfoFromDeviceFailureIsInvalid() {
    // A failing tool that still leaves a perfectly good file behind: the exit code decides.
    const QString path = stagedFirmwarePath();
    QVERIFY2(QFile::exists(path), qPrintable(path));
    const QByteArray image = QFile::encodeName(path);
    FakeDfuUtil tool("cp '" + image + "' \"${@: -1}\"\nexit 74\n");
    const FwInfo fw = readFwInfoFromDevice(tool.access);
    QVERIFY(!fw.valid);
    QVERIFY(fw.revision.isEmpty());
    QCOMPARE(tool.calls().first().last(), tool.path(QStringLiteral("uploaded_FW_info.bin")));

    FakeDfuUtil good("cp '" + image + "' \"${@: -1}\"\n");
    QCOMPARE(readFwInfoFromDevice(good.access).revision, QStringLiteral("C5"));
}

namespace {
// Read as it comes or all at the end: the runner returns and logs the same.
void addReadingColumn() {
    QTest::addColumn<bool>("asItComes");
}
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
    QCOMPARE(late.first(),
             QStringLiteral("waitForFinished(): Process did not finish in time, exit status: "
                            "QProcess::NormalExit and output: \"before\\n\""));
    QCOMPARE(log.matching(QStringLiteral("will wait again, forever")).size(), 1);
}

// The report comes while dfu-util still runs: the tool waits for the file that the callback
// makes, and fails if it never comes.
void TestDfuCommand::progressWhileRunning() {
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
            reports << QStringLiteral("%1 %2/%3").arg(int(p.phase)).arg(p.done).arg(p.total);
            QFile(seen).open(QIODevice::WriteOnly);
        });
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(reports, QStringList({QStringLiteral("1 200/400"), QStringLiteral("1 400/400")}));
    QCOMPARE(r.output, QStringLiteral("Downloading to address = 0x08000000, size = 400\n"
                                      "\rDownload\t[=   ]  50%   200 bytes"
                                      "\rDownload\t[====] 100%   400 bytes\nDownload done.\n"));
    QVERIFY(log.matching(QStringLiteral("Exit with")).isEmpty());
}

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
    access.firstWaitMs = 300;
    access.timeLimitOverrideMs = 1000;
    LogCapture log;
    const DfuResult r = runDfuUtil(access, DfuCommand(command), {QStringLiteral("file.bin")},
                                   readingCallback(asItComes));
    QCOMPARE(r.exitCode, ended ? dfuTimedOut : 0);
    QCOMPARE(r.output, ended ? QStringLiteral("started\n") : QStringLiteral("started\nfinished\n"));
    QCOMPARE(log.matching(QStringLiteral("Ended after the time limit of 1 s:")).size(),
             ended ? 1 : 0);
    QCOMPARE(log.matching(QStringLiteral("will wait again, forever")).size(), ended ? 0 : 1);
    QCOMPARE(log.matching(QStringLiteral("will wait again, up to the time limit of 1 s")).size(),
             ended ? 1 : 0);
    QCOMPARE(dfuTimeLimitMs(tool.access, DfuCommand(command)) > 0, ended);
}

// dfu-util outlives the program's terminal and pipes: a session of its own, SIGPIPE ignored.
void TestDfuCommand::childInItsOwnSession() {
    FakeDfuUtil tool("ps -o sid= -p $$\ngrep '^SigIgn:' /proc/$$/status\n");
    const QStringList lines =
        runDfuUtil(tool.access, DfuCommand::version).output.split(QLatin1Char('\n'));
    QVERIFY(lines.size() >= 2);
    bool ok = false;
    const qint64 session = lines.at(0).trimmed().toLongLong(&ok);
    QVERIFY(ok);
    QVERIFY(session != qint64(::getsid(0)));
    const qulonglong ignored = lines.at(1).section(QLatin1Char('\t'), 1).toULongLong(&ok, 16);
    QVERIFY(ok);
    QVERIFY2(ignored & (1ull << (SIGPIPE - 1)), qPrintable(lines.at(1)));
}

void TestDfuCommand::repeatedListingFailureLoggedOnce() {
    FakeDfuUtil tool("[ -e \"$(dirname \"$0\")/good\" ] || { echo gone >&2; exit 74; }\n");
    LogCapture log;
    for (int poll = 0; poll < 4; ++poll)
        QCOMPARE(runDfuUtil(tool.access, DfuCommand::list).exitCode, 74);
    QFile(tool.path(QStringLiteral("good"))).open(QIODevice::WriteOnly);
    QCOMPARE(runDfuUtil(tool.access, DfuCommand::list).exitCode, 0);
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("Exit with 74 from")), qPrintable(lines.at(0)));
    QCOMPARE(lines.at(1), QStringLiteral("The line before came 4 times in a row"));
}

void TestDfuCommand::exitCodes_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");
    addReadingColumn();
    struct Row {
        const char *name;
        QByteArray body;
        int code;
        const char *output;
    };
    const Row rows[] = {
        {"success", "echo fine\n", 0, "fine\n"},
        {"dfu-util I/O error", "echo 'No DFU capable USB device available'\nexit 74\n", 74,
         "No DFU capable USB device available\n"},
        {"failure text from standard error",
         "echo 'dfu-util 0.9'\necho 'More than one DFU capable USB device found!' >&2\n"
         "exit 74\n",
         74, "dfu-util 0.9\nMore than one DFU capable USB device found!\n"},
        {"success ignores standard error", "echo fine\necho noise >&2\n", 0, "fine\n"},
        {"crash", "echo dying\nkill -SEGV $$\n", -1, "dying\n"},
        {"output ends at a NUL byte", "printf 'ab\\0cd'\n", 0, "ab"},
    };
    for (const bool asItComes : {false, true}) {
        for (const Row &r : rows) {
            const QByteArray name = QByteArray(r.name) + (asItComes ? ", read as it comes" : "");
            QTest::newRow(name.constData())
                << r.body << r.code << QString::fromLatin1(r.output) << asItComes;
        }
    }
}

void TestDfuCommand::exitCodes() {
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, output);
    QFETCH(bool, asItComes);
    FakeDfuUtil tool(body);
    LogCapture log;
    const DfuResult r = runDfuUtil(tool.access, DfuCommand::upload_OTP, {QStringLiteral("otp.bin")},
                                   readingCallback(asItComes));
    QCOMPARE(r.exitCode, code);
    QCOMPARE(r.output, output);
    const QStringList exitLines = log.matching(QStringLiteral("Exit with"));
    if (code == 0) {
        QVERIFY(exitLines.isEmpty());
    } else {
        QCOMPARE(exitLines.size(), 1);
        QVERIFY2(exitLines.first().startsWith(QStringLiteral("Exit with %1 from \"").arg(code)),
                 qPrintable(exitLines.first()));
        QVERIFY(exitLines.first().contains(QStringLiteral("\"-U\", \"otp.bin\") returned:")));
    }
}

void TestDfuCommand::programThatCannotStart_data() {
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing") << false;
    QTest::newRow("not executable") << true;
}

void TestDfuCommand::programThatCannotStart() {
    QFETCH(bool, exists);
    QTemporaryDir dir;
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
    QVERIFY(r.exitCode != 0 && r.exitCode != -1);
    QVERIFY2(!r.output.isEmpty(), "the toolkit's error text says why");
    QVERIFY(log.matching(QStringLiteral("did not finish in time")).isEmpty());
    const QStringList exitLines = log.matching(QStringLiteral("Exit with"));
    QCOMPARE(exitLines.size(), 1);
    QVERIFY(exitLines.first().contains(r.output));
}

void TestDfuCommand::bareProgramFromPath() {
    // With no directory the table's bare name is started, found through PATH; an extracted
    // "dfu-util.exe" is found from a directory too.
    FakeDfuUtil tool("echo from-path\n");
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tool.access.dfuUtilDirectory) + ':' + oldPath);
    const DfuResult r = runDfuUtil(DeviceAccess(), DfuCommand::version);
    qputenv("PATH", oldPath);
    QCOMPARE(r.output, QStringLiteral("from-path\n"));

    FakeDfuUtil exe("echo from-exe\n", QStringLiteral("dfu-util.exe"));
    QCOMPARE(runDfuUtil(exe.access, DfuCommand::version).output, QStringLiteral("from-exe\n"));
}

void TestDfuCommand::realToolListsNoDevice() {
    // The real dfu-util, started as the program starts it: extracted as "dfu-util.exe".
    const QString real = QString::fromLocal8Bit(qgetenv("KELVANE_EMBEDDED_DFU_UTIL"));
    QTemporaryDir dir;
    QVERIFY(QFile::copy(real, dir.filePath(QStringLiteral("dfu-util.exe"))));
    DeviceAccess access;
    access.dfuUtilDirectory = dir.path();
    const DfuResult r = runDfuUtil(access, DfuCommand::list);
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.output.startsWith(QStringLiteral("dfu-util ")));
    QVERIFY(!r.output.contains(QStringLiteral("Found DFU")));
}

QTEST_GUILESS_MAIN(TestDfuCommand)
#include "tst_dfucommand.moc"
