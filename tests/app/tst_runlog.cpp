#include "app/version.h"
#include "ui/runlog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>
#include <unistd.h>

namespace {

const QDateTime when(QDate(2026, 12, 17), QTime(7, 5, 12, 345));

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

} // namespace

class TestRunLog : public QObject {
    Q_OBJECT

private slots:
    void folder_data();
    void folder();
    void lines_data();
    void lines();
    void format_data();
    void format();
    void fileHoldsWhatWasRecorded();
    void keepsTheNewestRuns();
    void cutAtTheLimit();
    void unwritableFolder();
    void fromManyThreads();
    void versionLines();
};

void TestRunLog::folder_data() {
    QTest::addColumn<QByteArray>("xdg");
    QTest::addColumn<QString>("folder");
    QTest::newRow("XDG_STATE_HOME") << QByteArray("/var/state") << "/var/state/kelvane-upgrade";
    QTest::newRow("unset") << QByteArray() << "/home/u/.local/state/kelvane-upgrade";
    QTest::newRow("relative, ignored")
        << QByteArray("state") << "/home/u/.local/state/kelvane-upgrade";
    QTest::newRow("trailing slash") << QByteArray("/s/") << "/s/kelvane-upgrade";
}

void TestRunLog::folder() {
    QFETCH(QByteArray, xdg);
    QFETCH(QString, folder);
    QCOMPARE(RunLog::folderFor(xdg, QStringLiteral("/home/u")), folder);
}

void TestRunLog::lines_data() {
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("plain") << QStringLiteral("Install clicked")
                           << QStringList{QStringLiteral("Install clicked")};
    QTest::newRow("quoted tool output")
        << QString::fromUtf8(
               R"(Exit with 74 from "dfu-util" ("-l") returned: "dfu-util 0.9\n\nNo DFU\n")")
        << QStringList{
               QString::fromUtf8(R"(Exit with 74 from "dfu-util" ("-l") returned: "dfu-util 0.9)"),
               QString(), QStringLiteral("No DFU"), QStringLiteral("\"")};
    QTest::newRow("CR LF") << QString::fromUtf8(R"(output: "a\r\nb")")
                           << QStringList{QString::fromUtf8(R"(output: "a)"),
                                          QString::fromUtf8(R"(b")")};
    QTest::newRow("real line feeds")
        << QStringLiteral("Device connected with:\nOTP")
        << QStringList{QStringLiteral("Device connected with:"), QStringLiteral("OTP")};
    QTest::newRow("outside quotes unchanged")
        << QString::fromUtf8(R"(a\nb)") << QStringList{QString::fromUtf8(R"(a\nb)")};
    QTest::newRow("escaped backslash and quote")
        << QString::fromUtf8(R"("C:\\new \"x\" \n")")
        << QStringList{QString::fromUtf8(R"("C:\\new \"x\" )"), QString::fromUtf8(R"(")")};
}

void TestRunLog::lines() {
    QFETCH(QString, msg);
    QFETCH(QStringList, lines);
    QCOMPARE(logLines(msg), lines);
}

void TestRunLog::format_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("info") << int(QtInfoMsg) << QStringLiteral("Install clicked")
                          << QStringList{QStringLiteral(
                                 "2026-12-17 07:05:12.345 info     Install clicked")};
    QTest::newRow("warning, two lines")
        << int(QtWarningMsg) << QStringLiteral("a\nb")
        << QStringList{QStringLiteral("2026-12-17 07:05:12.345 warning  a"),
                       QStringLiteral("2026-12-17 07:05:12.345 warning  b")};
    QTest::newRow("debug") << int(QtDebugMsg) << QStringLiteral("x")
                           << QStringList{QStringLiteral("2026-12-17 07:05:12.345 debug    x")};
    QTest::newRow("critical") << int(QtCriticalMsg) << QStringLiteral("x")
                              << QStringList{QStringLiteral("2026-12-17 07:05:12.345 critical x")};
    QTest::newRow("fatal") << int(QtFatalMsg) << QStringLiteral("x")
                           << QStringList{QStringLiteral("2026-12-17 07:05:12.345 fatal    x")};
}

void TestRunLog::format() {
    QFETCH(int, type);
    QFETCH(QString, msg);
    QFETCH(QStringList, lines);
    QCOMPARE(RunLog::format(QtMsgType(type), msg, when), lines);
}

void TestRunLog::fileHoldsWhatWasRecorded() {
    QTemporaryDir dir;
    RunLog log;
    log.record(QtInfoMsg, QStringLiteral("before the file"), when);
    QString error;
    QVERIFY2(log.open(dir.filePath(QStringLiteral("new/folder")), &error), qPrintable(error));
    QVERIFY(log.filePath().startsWith(dir.filePath(QStringLiteral("new/folder/run-"))));
    QVERIFY(log.filePath().endsWith(QStringLiteral(".log")));
    log.record(QtWarningMsg, QStringLiteral("after"), when);
    const QByteArray expected = "2026-12-17 07:05:12.345 info     before the file\n"
                                "2026-12-17 07:05:12.345 warning  after\n";
    QCOMPARE(readAll(log.filePath()), expected);
    QCOMPARE(log.text(), QString::fromUtf8(expected));
    QCOMPARE(log.lineCount(), 2);
    QCOMPARE(log.text(1), QStringLiteral("2026-12-17 07:05:12.345 warning  after\n"));
}

void TestRunLog::keepsTheNewestRuns() {
    QTemporaryDir dir;
    // 25 older runs, and a file that is not a run's.
    for (int i = 0; i < 25; ++i) {
        QFile old(dir.filePath(
            QStringLiteral("run-20250101-0000%1-000-1.log").arg(i, 2, 10, QLatin1Char('0'))));
        QVERIFY(old.open(QIODevice::WriteOnly));
    }
    QFile other(dir.filePath(QStringLiteral("notes.txt")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();

    RunLog log;
    QString error;
    QVERIFY(log.open(dir.path(), &error));
    const QStringList runs =
        QDir(dir.path()).entryList({QStringLiteral("run-*.log")}, QDir::Files, QDir::Name);
    QCOMPARE(runs.size(), RunLog::keptRuns);
    QCOMPARE(runs.first(), QStringLiteral("run-20250101-000006-000-1.log"));
    QVERIFY(runs.contains(QFileInfo(log.filePath()).fileName()));
    QVERIFY(other.exists());
}

void TestRunLog::cutAtTheLimit() {
    QTemporaryDir dir;
    RunLog log(200);
    QString error;
    QVERIFY(log.open(dir.path(), &error));
    for (int i = 0; i < 10; ++i)
        log.record(QtInfoMsg, QStringLiteral("line %1").arg(i), when);
    const QList<QByteArray> lines = readAll(log.filePath()).split('\n');
    // 200 bytes hold five lines of 40 bytes; the note follows, nothing after it.
    QCOMPARE(lines.size(), 5 + 1 + 1);
    QCOMPARE(lines.at(4), QByteArray("2026-12-17 07:05:12.345 info     line 4"));
    QVERIFY2(lines.at(5).startsWith("--- cut here: this file reached its limit of 200 bytes"),
             lines.at(5).constData());
    QCOMPARE(lines.at(6), QByteArray());
    // The run's lines stay whole in memory, for the log window.
    QCOMPARE(log.lineCount(), 10);
}

void TestRunLog::unwritableFolder() {
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    RunLog log;
    QString error;
    QVERIFY(!log.open(plain.fileName() + QStringLiteral("/state"), &error));
    QVERIFY2(error.contains(plain.fileName()), qPrintable(error));
    QCOMPARE(log.filePath(), QString());
    log.record(QtInfoMsg, QStringLiteral("still kept"), when);
    QCOMPARE(log.lineCount(), 1);
}

void TestRunLog::fromManyThreads() {
    QTemporaryDir dir;
    RunLog log;
    QString error;
    QVERIFY(log.open(dir.path(), &error));
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([&log, t] {
            for (int i = 0; i < 250; ++i)
                log.record(QtDebugMsg, QStringLiteral("thread %1 line %2").arg(t).arg(i));
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(30000));
    QCOMPARE(log.lineCount(), 1000);
    const QList<QByteArray> written = readAll(log.filePath()).split('\n');
    QCOMPARE(written.size(), 1001);
    for (int i = 0; i < 1000; ++i)
        QVERIFY2(written.at(i).contains(" debug    thread "), written.at(i).constData());
}

void TestRunLog::versionLines() {
    QCOMPARE(toolVersion(), QStringLiteral(KELVANE_EXPECTED_VERSION));
    QVERIFY(!toolCommit().isEmpty());
    QVERIFY2(embeddedDfuUtilVersionLine().startsWith(QStringLiteral("dfu-util ")),
             qPrintable(embeddedDfuUtilVersionLine()));
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "tst_runlog.moc"
