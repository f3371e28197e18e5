/*
 * Tests the run log from the text of one message to the file on disk: splitting and stamping
 * lines, choosing and judging the folder, removing old runs, and going on when the file is full or
 * cannot be written. Recorded lines are kept in memory with or without a file, and those recorded
 * earlier go into the file once there is one. The file comes either from open, which is given a
 * folder, or from writeTo, which is given a descriptor. Most tests pass a fixed time, so that
 * whole lines can be compared.
 */
#include "../support/streamcapture.h"
#include "app/version.h"
#include "ui/runlog.h"
#include "ui/standarderror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one-digit hour and minute show that the stamp is padded with zeros, as in 07:05:12.345.
const QDateTime when(QDate(2026, 12, 17), QTime(7, 5, 12, 345));

// A failed open gives a text of its own, so that it cannot pass for an empty file in a comparison.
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
    void keepsTheNewestRuns_data();
    void keepsTheNewestRuns();
    void safeFolder_data();
    void safeFolder();
    void keepsTheNewestLinesInMemory();
    void cutAtTheLimit();
    void unwritableFolder();
    void writeFails_data();
    void writeFails();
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
    // The variable's value and the home folder are passed in, so the rows need no change to the
    // environment.
    QCOMPARE(RunLog::folderFor(xdg, QStringLiteral("/home/u")), folder);
}

// The rows pin down one rule: between double quotes a written-out \n or \r\n breaks the line, as
// Qt escapes line ends in quoted strings, while outside quotes only a real line feed does.
void TestRunLog::lines_data() {
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("plain") << QStringLiteral("Install clicked")
                           << QStringList{QStringLiteral("Install clicked")};
    // The two \n in a row give an empty line, and the last one leaves the closing quote alone on
    // the fourth line.
    QTest::newRow("quoted tool output")
        << QString::fromUtf8(
               R"(Exit with 74 from "dfu-util" ("-l") returned: "dfu-util 0.9\n\nNo DFU\n")")
        << QStringList{
               QString::fromUtf8(R"(Exit with 74 from "dfu-util" ("-l") returned: "dfu-util 0.9)"),
               QString(), QStringLiteral("No DFU"), QStringLiteral("\"")};
    // The pair makes one break, not two, and neither half stays in the text.
    QTest::newRow("CR LF") << QString::fromUtf8(R"(output: "a\r\nb")")
                           << QStringList{QString::fromUtf8(R"(output: "a)"),
                                          QString::fromUtf8(R"(b")")};
    QTest::newRow("real line feeds")
        << QStringLiteral("Device connected with:\nOTP")
        << QStringList{QStringLiteral("Device connected with:"), QStringLiteral("OTP")};
    QTest::newRow("outside quotes unchanged")
        << QString::fromUtf8(R"(a\nb)") << QStringList{QString::fromUtf8(R"(a\nb)")};
    // The double backslash is read as a unit, so the n of "new" does not count as a line end. The
    // escaped quotes do not close the string, so the \n after them still breaks it. Other escapes
    // stay as written.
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
    // Each line of a message gets the stamp and the level, so any single line of the file can be
    // understood alone.
    QTest::newRow("warning, two lines")
        << int(QtWarningMsg) << QStringLiteral("a\nb")
        << QStringList{QStringLiteral("2026-12-17 07:05:12.345 warning  a"),
                       QStringLiteral("2026-12-17 07:05:12.345 warning  b")};
    QTest::newRow("debug") << int(QtDebugMsg) << QStringLiteral("x")
                           << QStringList{QStringLiteral("2026-12-17 07:05:12.345 debug    x")};
    // The longest level name, with eight letters; shorter ones are padded to its width so that the
    // texts line up.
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
    // Recorded while there is no file, so open has to write it out ahead of later lines.
    log.record(QtInfoMsg, QStringLiteral("before the file"), when);
    QString error;
    // Neither of the two folder levels exists yet; open has to make both.
    QVERIFY2(log.open(dir.filePath(QStringLiteral("new/folder")), &error), qPrintable(error));
    QVERIFY(log.filePath().startsWith(dir.filePath(QStringLiteral("new/folder/run-"))));
    QVERIFY(log.filePath().endsWith(QStringLiteral(".log")));
    log.record(QtWarningMsg, QStringLiteral("after"), when);
    const QByteArray expected = "2026-12-17 07:05:12.345 info     before the file\n"
                                "2026-12-17 07:05:12.345 warning  after\n";
    QCOMPARE(readAll(log.filePath()), expected);
    QCOMPARE(log.text(), QString::fromUtf8(expected));
    QCOMPARE(log.lineCount(), 2);
    // The argument is the index of the first line wanted, so 1 skips the line recorded before the
    // file.
    QCOMPARE(log.text(1), QStringLiteral("2026-12-17 07:05:12.345 warning  after\n"));
}

void TestRunLog::keepsTheNewestRuns_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("ageDays"); // per name; negative: in the future
    QTest::addColumn<QStringList>("removed");

    QStringList runs;
    QList<int> older;
    QList<int> newerFirst;
    // Negative ages lie in the future: 00 is 1095 days ahead and 24 is 1071, so 00 is the newest
    // here as well.
    QList<int> future;
    for (int i = 0; i < 25; ++i) {
        runs << QStringLiteral("run-20250101-0000%1-000-1.log").arg(i, 2, 10, QLatin1Char('0'));
        older << 25 - i;        // names and times agree: 00 is the oldest
        newerFirst << 1 + i;    // 00 is the newest by time, though its name sorts first
        future << -3 * 365 + i; // every run made three years "later": a clock set back
    }
    // Six of the 25 go and 19 stay, which makes 20 runs with the file just opened.
    const QStringList firstSix = runs.mid(0, 6);
    const QStringList lastSix = runs.mid(19, 6);
    QTest::newRow("the oldest by time go") << runs << older << firstSix;
    QTest::newRow("time decides, not the name") << runs << newerFirst << lastSix;
    // The new file is the oldest of all by time here, and still it must not be the one removed.
    QTest::newRow("a clock three years behind keeps the new file") << runs << future << lastSix;
    const QStringList others = {QStringLiteral("run-notes.log"), QStringLiteral("run-1.log"),
                                QStringLiteral("notes.txt"),
                                QStringLiteral("run-20250101-000000-000-1.log.bak")};
    // Far older than any run, these would be the first to go if they were taken for runs. That the
    // same six runs are removed shows that they are not counted either.
    QList<int> othersOld = older;
    for (int i = 0; i < others.size(); ++i)
        othersOld << 1000;
    QTest::newRow("other names stay, however old") << runs + others << othersOld << firstSix;
}

void TestRunLog::keepsTheNewestRuns() {
    QFETCH(QStringList, names);
    QFETCH(QList<int>, ageDays);
    QFETCH(QStringList, removed);
    QTemporaryDir dir;
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < names.size(); ++i) {
        QFile old(dir.filePath(names.at(i)));
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The time is set on the open file, as setFileTime requires. Subtracting a negative age
        // moves it into the future.
        QVERIFY(old.setFileTime(now.addDays(-ageDays.at(i)), QFileDevice::FileModificationTime));
    }
    // A link with a run's name, to a file elsewhere: neither is touched.
    QTemporaryDir elsewhere;
    QFile target(elsewhere.filePath(QStringLiteral("theirs.log")));
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.close();
    // Its name holds an earlier date than the runs above, and it matches the pattern of a run, so
    // only its being a link spares it.
    const QString link = dir.filePath(QStringLiteral("run-20200101-000000-000-1.log"));
    QVERIFY(QFile::link(target.fileName(), link));

    RunLog log;
    QString error;
    QVERIFY2(log.open(dir.path(), &error), qPrintable(error));
    QVERIFY(QFileInfo::exists(log.filePath()));
    for (const QString &name : names)
        QCOMPARE(QFileInfo::exists(dir.filePath(name)), !removed.contains(name));
    // Asks about the link itself; exists() would follow it to the target and miss a link that was
    // replaced by a file.
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(target.exists());
}

void TestRunLog::safeFolder_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal"); // empty: the folder serves
    QTest::newRow("missing: made private") << "missing" << QString();
    QTest::newRow("the user's own") << "own" << QString();
    QTest::newRow("a link to another folder") << "link"
                                              << "not a folder of its own";
    QTest::newRow("a file") << "file"
                            << "not a folder of its own";
    QTest::newRow("others may write") << "0777"
                                      << "others may write";
    QTest::newRow("the group may write") << "0770"
                                         << "others may write";
    QTest::newRow("another user's") << "foreign"
                                    << "belongs to another user";
}

void TestRunLog::safeFolder() {
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    QTemporaryDir parent;
    QTemporaryDir theirs; // what a link points to: nothing may appear there
    const QString folder = parent.filePath(QStringLiteral("kelvane-upgrade"));
    const QByteArray path = QFile::encodeName(folder);
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(theirs.path(), folder));
    } else if (kind == QLatin1String("file")) {
        QFile plain(folder);
        QVERIFY(plain.open(QIODevice::WriteOnly));
    } else if (kind != QLatin1String("missing")) {
        QVERIFY(QDir().mkdir(folder));
        // A kind that starts with 0 is the mode itself, read as octal. It is set by chmod after
        // mkdir because the umask would take bits away from a mode given at creation.
        if (kind.startsWith(QLatin1Char('0')))
            QCOMPARE(::chmod(path.constData(), mode_t(kind.toUInt(nullptr, 8))), 0);
        if (kind == QLatin1String("foreign")) {
            // Only root may give a folder away, so this row is skipped for other users.
            if (::geteuid() != 0)
                QSKIP("making a folder of another user needs root");
            QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        }
    }
    RunLog log;
    QString error;
    const bool opened = log.open(folder, &error);
    if (refusal.isEmpty()) {
        QVERIFY2(opened, qPrintable(error));
        QVERIFY(QFileInfo::exists(log.filePath()));
        // A folder the program makes is private.
        if (kind == QLatin1String("missing"))
            QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                     QFileDevice::Permissions());
    } else {
        QVERIFY(!opened);
        QVERIFY2(error.contains(refusal), qPrintable(error));
        // After a refusal the log has no file, as if open had never been called.
        QCOMPARE(log.filePath(), QString());
    }
    // Checked in every row, though only the link row could put something there.
    QCOMPARE(QDir(theirs.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestRunLog::keepsTheNewestLinesInMemory() {
    RunLog log;
    const int total = RunLog::keptLines + 100;
    for (int i = 0; i < total; ++i)
        log.record(QtInfoMsg, QStringLiteral("line %1").arg(i), when);
    // Counts every line recorded, including those dropped from memory.
    QCOMPARE(log.lineCount(), total);
    QCOMPARE(log.text().count(QLatin1Char('\n')), RunLog::keptLines);
    QVERIFY(log.text().startsWith(QStringLiteral("2026-12-17 07:05:12.345 info     line 100\n")));
    // The index counts from the first line of the run, not from the first one still kept, so total
    // - 1 is the newest line even after the dropping.
    QCOMPARE(log.text(total - 1),
             QStringLiteral("2026-12-17 07:05:12.345 info     line %1\n").arg(total - 1));
}

void TestRunLog::cutAtTheLimit() {
    QTemporaryDir dir;
    // A line here is 23 characters of time, 10 for the level and its spaces, 6 of text and a line
    // feed: 40 bytes. The fifth ends exactly at 200 and still fits; the sixth brings the note,
    // which itself goes past the limit.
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
    // A path below a plain file cannot be made by any user, so this fails for root too, which
    // permission bits would not ensure.
    QVERIFY(!log.open(plain.fileName() + QStringLiteral("/state"), &error));
    QVERIFY2(error.contains(plain.fileName()), qPrintable(error));
    QCOMPARE(log.filePath(), QString());
    log.record(QtInfoMsg, QStringLiteral("still kept"), when);
    QCOMPARE(log.lineCount(), 1);
}

void TestRunLog::writeFails_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("warning"); // %1: the file
    QTest::newRow("full disk: /dev/full fails every write with ENOSPC")
        << QStringLiteral("full")
        << QStringLiteral("kelvane-upgrade: the disk that holds /dev is full: the log file %1 "
                          "ends here; the run goes on without it\n");
    QTest::newRow("part of a line written, then the file may not grow")
        << QStringLiteral("limit")
        << QStringLiteral("kelvane-upgrade: the log file %1 could not be written (File too "
                          "large); the run goes on without it\n");
    QTest::newRow("not open for writing")
        << QStringLiteral("read-only")
        << QStringLiteral("kelvane-upgrade: the log file %1 could not be written (Bad file "
                          "descriptor); the run goes on without it\n");
}

// Hands writeTo a descriptor whose writes fail in a known way and checks the one warning on
// standard error. The first line is recorded beforehand, so the failure already happens while
// writeTo puts the kept lines into the file.
void TestRunLog::writeFails() {
    QFETCH(QString, fixture);
    QFETCH(QString, warning);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("run.log"));
    int flags = O_WRONLY | O_CREAT | O_EXCL;
    if (fixture == QLatin1String("full")) {
        path = QStringLiteral("/dev/full");
        flags = O_WRONLY;
    } else if (fixture == QLatin1String("read-only")) {
        path = QStringLiteral("/dev/null");
        // The descriptor is valid but open for reading only, so a write to it fails with EBADF,
        // the "Bad file descriptor" of the warning.
        flags = O_RDONLY;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0600);
    QVERIFY2(fd >= 0, qPrintable(path));
    RunLog log;
    // Longer than the limit below: the file takes a part of it, then refuses the rest.
    log.record(QtInfoMsg, QStringLiteral("before the file ") + QString(300, QLatin1Char('x')),
               when);
    // Empties the queue first, so that the capture holds nothing but this test's warning.
    QVERIFY(standardError::flush(10000));
    StderrCapture err;
    QString error;
    bool opened = false;
    if (fixture == QLatin1String("limit")) {
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Only the soft limit is lowered; with the hard one unchanged, any user may raise it again
        // afterwards.
        const rlimit small{200, saved.rlim_max};
        // By default this signal ends the process when a file would grow past the limit. Ignored,
        // it lets the write fail with EFBIG, which the log can report.
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the whole process, so it is in force only around writeTo.
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        opened = log.writeTo(fd, path, &error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QCOMPARE(QFileInfo(path).size(), qint64(200));
    } else {
        opened = log.writeTo(fd, path, &error);
    }
    // A failed write does not make writeTo fail: the run goes on, and error stays out of it.
    QVERIFY2(opened, qPrintable(error));
    // Two more records after the failure, to show that the warning is not repeated for each line.
    log.record(QtInfoMsg, QStringLiteral("after the failure"), when);
    log.record(QtInfoMsg, QStringLiteral("and after that"), when);
    QVERIFY(standardError::flush(10000));
    // Said once, in words; the run's lines stay in memory.
    QCOMPARE(QString::fromLocal8Bit(err.take()), warning.arg(path));
    QCOMPARE(log.lineCount(), 3);
    QVERIFY(log.text().endsWith(QStringLiteral(" info     and after that\n")));
}

void TestRunLog::fromManyThreads() {
    QTemporaryDir dir;
    RunLog log;
    QString error;
    QVERIFY(log.open(dir.path(), &error));
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value because the loop changes t while the thread runs.
        threads.emplace_back(QThread::create([&log, t] {
            for (int i = 0; i < 250; ++i)
                log.record(QtDebugMsg, QStringLiteral("thread %1 line %2").arg(t).arg(i));
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(30000));
    // Four threads with 250 lines each; a lost update of the count or a lost line would show here
    // or in the file.
    QCOMPARE(log.lineCount(), 1000);
    const QList<QByteArray> written = readAll(log.filePath()).split('\n');
    QCOMPARE(written.size(), 1001);
    // The order among threads is left open. What counts is that every line is whole, with no other
    // thread's text where its level and message belong.
    for (int i = 0; i < 1000; ++i)
        QVERIFY2(written.at(i).contains(" debug    thread "), written.at(i).constData());
}

void TestRunLog::versionLines() {
    QCOMPARE(toolVersion(), QStringLiteral(KELVANE_EXPECTED_VERSION));
    // The commit differs from build to build, so only its presence is checked.
    QVERIFY(!toolCommit().isEmpty());
    QVERIFY2(embeddedDfuUtilVersionLine().startsWith(QStringLiteral("dfu-util ")),
             qPrintable(embeddedDfuUtilVersionLine()));
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "tst_runlog.moc"
