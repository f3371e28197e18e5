/*
 * Checks what keeps a user to one running instance: the choice of a folder, the lock in it, and
 * the socket through which a second start asks the first to show its window. folder gives
 * instanceFolder made-up base paths, lock and heldByAnother work on InstanceLock, and the last two
 * tests call a ShowRequests from a second thread. That thread blocks until it is answered from the
 * main thread's event loop, so the main thread must keep the loop turning while it waits. Each
 * test makes its own temporary folders, so no files pass from one to the next.
 */
#include "app/instance.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const uint me = ::geteuid();

// A failed QVERIFY in here leaves only this helper: the failure is recorded, but the caller goes
// on. The file is closed on return, so its bytes can be read at once.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

sockaddr_un addressOf(const QString &path) {
    // Zeroed first, so the name copied in without its terminator is still followed by a NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    return address;
}

// Leaves a socket at path that nobody listens on, as a run that ended abruptly does.
bool leaveSocketAt(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    // Binding creates the name in the file system and closing the descriptor does not remove it. A
    // later connect finds the name but is refused, and a later bind to it fails until the name is
    // removed.
    const bool bound =
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Sends text to the socket at path and returns what comes back until the other side closes.
QByteArray exchange(const QString &path, const QByteArray &text) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(path);
    // Stays empty when connecting or sending fails as well as when the other side closes without a
    // word, so an empty result alone does not prove that a request was refused. MSG_NOSIGNAL turns
    // a send to a closed peer into an error instead of a SIGPIPE that would end the test.
    QByteArray got;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) == text.size()) {
        char buffer[64];
        ssize_t n = 0;
        // Ends on 0, when the other side has closed, or on an error; an answer longer than the
        // buffer is gathered piece by piece.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, int(n));
    }
    ::close(fd);
    return got;
}

} // namespace

class TestInstance : public QObject {
    Q_OBJECT

private slots:
    void folder_data();
    void folder();
    void lock_data();
    void lock();
    void heldByAnother();
    void secondStartAsksToShow_data();
    void secondStartAsksToShow();
    void otherTextsAreNotAnswered();
};

void TestInstance::folder_data() {
    QTest::addColumn<QString>("runtime"); // what stands at <runtimeBase>/<uid>
    QTest::addColumn<QString>("temp");    // what stands at <systemTemp>/kelvane-upgrade-<uid>
    QTest::addColumn<QString>("chosen");  // "runtime", "temp" or "" (none serves)
    QTest::newRow("the user's runtime folder") << "own"
                                               << "missing"
                                               << "runtime";
    QTest::newRow("no runtime folder: a private one is made") << "missing"
                                                              << "missing"
                                                              << "temp";
    QTest::newRow("the private one is there") << "missing"
                                              << "own"
                                              << "temp";
    QTest::newRow("runtime folder open to others") << "0777"
                                                   << "missing"
                                                   << "temp";
    QTest::newRow("runtime folder is a link") << "link"
                                              << "missing"
                                              << "temp";
    QTest::newRow("runtime folder of another user") << "foreign"
                                                    << "missing"
                                                    << "temp";
    // From here on the private folder is there but unfit. It must be neither used nor replaced, so
    // no folder is chosen.
    QTest::newRow("private one is a link") << "missing"
                                           << "link"
                                           << "";
    QTest::newRow("private one readable by others") << "missing"
                                                    << "0755"
                                                    << "";
    QTest::newRow("private one of another user") << "missing"
                                                 << "foreign"
                                                 << "";
}

void TestInstance::folder() {
    QFETCH(QString, runtime);
    QFETCH(QString, temp);
    QFETCH(QString, chosen);
    // Only root can give a folder away with chown, so these rows are skipped for other users.
    if ((runtime == QLatin1String("foreign") || temp == QLatin1String("foreign")) && me != 0)
        QSKIP("a folder of another user needs root to make");
    QTemporaryDir base;
    QTemporaryDir elsewhere;
    const QString runtimeBase = base.filePath(QStringLiteral("run-user"));
    const QString systemTemp = base.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(runtimeBase));
    QVERIFY(QDir().mkpath(systemTemp));
    // For user id 1000 the two candidates end in run-user/1000 and tmp/kelvane-upgrade-1000.
    const QString runtimePath = QStringLiteral("%1/%2").arg(runtimeBase).arg(me);
    const QString tempPath = QStringLiteral("%1/kelvane-upgrade-%2").arg(systemTemp).arg(me);
    for (const auto &[what, path] :
         {std::make_pair(runtime, runtimePath), std::make_pair(temp, tempPath)}) {
        const QByteArray encoded = QFile::encodeName(path);
        if (what == QLatin1String("missing"))
            continue;
        if (what == QLatin1String("link")) {
            // The link leads to a real folder of this same user, so being a link is the only thing
            // wrong with it.
            QVERIFY(QFile::link(elsewhere.path(), path));
            continue;
        }
        QCOMPARE(::mkdir(encoded.constData(), 0700), 0);
        // The octal text is the mode: "0777" becomes 0777. It is set by chmod because mkdir's mode
        // is cut by the umask. For "own" the folder keeps 0700.
        if (what.startsWith(QLatin1Char('0')))
            QCOMPARE(::chmod(encoded.constData(), mode_t(what.toUInt(nullptr, 8))), 0);
        if (what == QLatin1String("foreign"))
            QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0);
    }
    const InstanceFolder found = instanceFolder(me, runtimeBase, systemTemp);
    const QString expected = chosen == QLatin1String("runtime") ? runtimePath
                             : chosen == QLatin1String("temp")  ? tempPath
                                                                : QString();
    QCOMPARE(found.path, expected);
    // Exactly one of the two is filled: a path, or a problem that says why there is none.
    QCOMPARE(found.problem.isEmpty(), !expected.isEmpty());
    if (chosen == QLatin1String("temp")) {
        // lstat does not follow links, so this looks at the folder itself. Its mode must be 0700
        // whether it was there before or has just been made.
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(tempPath).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
    }
}

void TestInstance::lock_data() {
    QTest::addColumn<QString>("leftover"); // what an earlier run left at the lock's name
    QTest::addColumn<bool>("taken");
    QTest::newRow("nothing") << "none" << true;
    QTest::newRow("an empty file") << "empty" << true;
    // A process id in the file does not count as a lock; only a lock that is really held does.
    QTest::newRow("another process's id, no lock held") << "pid" << true;
    QTest::newRow("an unreadable file") << "unreadable" << true;
    QTest::newRow("a link to a file elsewhere") << "link" << true;
    QTest::newRow("a folder") << "folder" << false;
}

void TestInstance::lock() {
    QFETCH(QString, leftover);
    QFETCH(bool, taken);
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString path = InstanceLock::fileIn(folder.path());
    const QString theirs = elsewhere.filePath(QStringLiteral("theirs"));
    // A file outside the lock's folder with known content. The last lines of the test read it
    // again to show that take did not write through the link.
    writeFile(theirs, "theirs");
    if (leftover == QLatin1String("empty"))
        writeFile(path, QByteArray());
    else if (leftover == QLatin1String("pid"))
        writeFile(path, "1\n");
    else if (leftover == QLatin1String("unreadable")) {
        writeFile(path, "1\n");
        // An empty set clears every permission bit, so a user other than root can no longer open
        // the file.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
    } else if (leftover == QLatin1String("link"))
        QVERIFY(QFile::link(theirs, path));
    else if (leftover == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));

    InstanceLock lock;
    const InstanceLock::Result result = lock.take(folder.path());
    QCOMPARE(result, taken ? InstanceLock::Result::Taken : InstanceLock::Result::Failed);
    if (taken) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file holds this process's id in decimal and a line feed, with nothing left of
        // earlier content. In the link row, this together with the untouched target shows that the
        // link itself was replaced.
        QCOMPARE(file.readAll(), QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    } else {
        // The message has to name the path that stands in the way.
        QVERIFY2(lock.problem().contains(path), qPrintable(lock.problem()));
    }
    QFile their(theirs);
    QVERIFY(their.open(QIODevice::ReadOnly));
    QCOMPARE(their.readAll(), QByteArray("theirs"));
}

void TestInstance::heldByAnother() {
    QTemporaryDir folder;
    InstanceLock first;
    QCOMPARE(first.take(folder.path()), InstanceLock::Result::Taken);
    // flock locks belong to the open file: a second one in this process is another holder.
    InstanceLock second;
    QCOMPARE(second.take(folder.path()), InstanceLock::Result::HeldElsewhere);
    // Both locks live in this process, so the holder's id read by the second is the test's own.
    QCOMPARE(second.holder(), QCoreApplication::applicationPid());
    first.release();
    // The same object may try again after a refusal, and gets the lock once the first has let go.
    QCOMPARE(second.take(folder.path()), InstanceLock::Result::Taken);
}

void TestInstance::secondStartAsksToShow_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("windowThere");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<bool>("leftover"); // an earlier run's socket is in the folder
    QTest::newRow("a window to show") << true << true << true << false;
    // The request counts as answered even though there is no window yet and the callback returns
    // false.
    QTest::newRow("still starting") << true << false << true << false;
    QTest::newRow("an earlier run's socket replaced") << true << true << true << true;
    QTest::newRow("nobody listens") << false << false << false << false;
    QTest::newRow("only an earlier run's socket") << false << false << false << true;
}

void TestInstance::secondStartAsksToShow() {
    QFETCH(bool, listening);
    QFETCH(bool, windowThere);
    QFETCH(bool, answered);
    QFETCH(bool, leftover);
    QTemporaryDir folder;
    // Put there before listen, which has to get past the old name; with no listener, the caller
    // has to notice that nobody answers.
    if (leftover)
        QVERIFY(leaveSocketAt(ShowRequests::socketIn(folder.path())));
    int shown = 0;
    ShowRequests requests([&shown, windowThere] {
        ++shown;
        return windowThere;
    });
    if (listening) {
        QString problem;
        QVERIFY2(requests.listen(folder.path(), &problem), qPrintable(problem));
    }
    // The second start waits on its socket; this thread answers in its event loop.
    bool result = !answered;
    // result starts as the opposite of the expected answer, so a thread that never sets it cannot
    // pass. The folder's path is copied into the lambda, so the thread does not touch the
    // QTemporaryDir.
    std::unique_ptr<QThread> second(QThread::create(
        [&result, path = folder.path()] { result = askRunningInstanceToShow(path, 5000); }));
    second->start();
    // The macro runs the event loop between its checks. A plain wait() on the thread would block
    // this one, and the request could not be answered.
    QTRY_VERIFY_WITH_TIMEOUT(second->isFinished(), 10000);
    // Read only after the thread has finished, so result needs no lock.
    QCOMPARE(result, answered);
    // The callback runs once per answered request, with or without a window, and not at all when
    // nobody listens.
    QCOMPARE(shown, listening ? 1 : 0);
}

// Anything but the one request is closed unanswered; the next caller is answered.
void TestInstance::otherTextsAreNotAnswered() {
    QTemporaryDir folder;
    int shown = 0;
    ShowRequests requests([&shown] {
        ++shown;
        return true;
    });
    QString problem;
    QVERIFY2(requests.listen(folder.path(), &problem), qPrintable(problem));
    const QString path = ShowRequests::socketIn(folder.path());
    // Neither the group nor others may read the socket's file.
    QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    QByteArray toOther;
    QByteArray toLong;
    QByteArray toShow;
    // The three exchanges run one after the other, since each returns only when its connection is
    // closed. The last one shows that the two refusals left the listener working. The lambda
    // refers to locals of this test, so the thread has to end before they do.
    std::unique_ptr<QThread> caller(QThread::create([&] {
        toOther = exchange(path, "hide\n");
        // A hundred bytes with no line feed: the listener must give up on a text that is too long
        // and never ends its line.
        toLong = exchange(path, QByteArray(100, 's'));
        toShow = exchange(path, "show\n");
    }));
    caller->start();
    QTRY_VERIFY_WITH_TIMEOUT(caller->isFinished(), 10000);
    QCOMPARE(toOther, QByteArray());
    QCOMPARE(toLong, QByteArray());
    QCOMPARE(toShow, QByteArray("shown\n"));
    // Only the proper request reached the callback.
    QCOMPARE(shown, 1);
}

QTEST_GUILESS_MAIN(TestInstance)
#include "tst_instance.moc"
