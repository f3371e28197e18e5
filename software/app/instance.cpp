#include "app/instance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr char showRequest[] = "show\n";
constexpr char shownAnswer[] = "shown\n";
constexpr char startingAnswer[] = "starting\n";
// A connection that asks nothing is closed after this long.
constexpr int requestLimitMs = 2000;

#ifdef Q_OS_UNIX
// Why path is not a folder of uid's that only uid may change (mayBeShared: group and others
// may read and enter it); empty when it is.
QString folderRefusal(const QString &path, uint uid, bool mayBeShared) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("%1: %2").arg(path, qt_error_string(errno));
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("%1 is a link").arg(path);
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("%1 is not a folder").arg(path);
    if (info.st_uid != uid)
        return QStringLiteral("%1 belongs to another user").arg(path);
    const mode_t forbidden = mayBeShared ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if ((info.st_mode & forbidden) != 0)
        return QStringLiteral("%1 is open to others (mode %2)")
            .arg(path)
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

qint64 readHolder(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    // The first line; an older version's lock file has the process id there too.
    return QByteArray(text, int(got)).split('\n').first().trimmed().toLongLong();
}

bool sameFile(int fd, const QByteArray &path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}
#endif

} // namespace

InstanceFolder instanceFolder(uint uid, const QString &runtimeBase, const QString &systemTemp) {
#ifdef Q_OS_UNIX
    const QString runtime = QStringLiteral("%1/%2").arg(runtimeBase).arg(uid);
    if (folderRefusal(runtime, uid, true).isEmpty())
        return {runtime, QString()};
    const QString own = QStringLiteral("%1/kelvane-upgrade-%2").arg(systemTemp).arg(uid);
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
        return {QString(), QStringLiteral("cannot create %1: %2").arg(own, qt_error_string(errno))};
    const QString refusal = folderRefusal(own, uid, false);
    if (!refusal.isEmpty())
        return {QString(), refusal};
    return {own, QString()};
#else
    Q_UNUSED(uid)
    Q_UNUSED(runtimeBase)
    return {systemTemp, QString()};
#endif
}

InstanceLock::~InstanceLock() {
    release();
}

QString InstanceLock::fileIn(const QString &folder) {
    return folder + QStringLiteral("/kelvane-upgrade.lock");
}

InstanceLock::Result InstanceLock::take(const QString &folder) {
    release();
    holderPid = 0;
    failure.clear();
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(fileIn(folder));
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Close-on-exec: a dfu-util that outlives the program does not hold the lock.
        const int opened =
            ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (opened < 0) {
            // Unreadable, or a link: a leftover that nobody can be holding through this name.
            if ((errno == EACCES || errno == ELOOP || errno == EPERM) &&
                ::unlink(path.constData()) == 0)
                continue;
            failure = QStringLiteral("cannot open the lock file %1: %2")
                          .arg(fileIn(folder), qt_error_string(errno));
            return Result::Failed;
        }
        struct stat info {};
        if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            ::close(opened);
            if (::unlink(path.constData()) == 0)
                continue;
            failure =
                QStringLiteral("the lock file %1 is not a file of this user's").arg(fileIn(folder));
            return Result::Failed;
        }
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                // The holder writes its process id right after taking the lock.
                for (int look = 0; look < 10 && holderPid == 0; ++look) {
                    holderPid = readHolder(opened);
                    if (holderPid == 0)
                        ::usleep(20000);
                }
                ::close(opened);
                return Result::HeldElsewhere;
            }
            ::close(opened);
            failure =
                QStringLiteral("cannot lock %1: %2").arg(fileIn(folder), qt_error_string(error));
            return Result::Failed;
        }
        // A file replaced between the open and the lock is not the one the others meet.
        if (!sameFile(opened, path)) {
            ::close(opened);
            continue;
        }
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
        if (::ftruncate(opened, 0) != 0 ||
            ::pwrite(opened, pid.constData(), size_t(pid.size()), 0) != pid.size()) {
            // Held all the same; a second start then names no process.
            failure =
                QStringLiteral("cannot write %1: %2").arg(fileIn(folder), qt_error_string(errno));
        }
        fd = opened;
        failure.clear();
        return Result::Taken;
    }
    failure = QStringLiteral("the lock file %1 keeps changing").arg(fileIn(folder));
    return Result::Failed;
#else
    Q_UNUSED(folder)
    return Result::Taken;
#endif
}

void InstanceLock::release() {
#ifdef Q_OS_UNIX
    if (fd >= 0)
        ::close(fd);
#endif
    fd = -1;
}

ShowRequests::ShowRequests(std::function<bool()> show, QObject *parent)
    : QObject(parent)
    , server(new QLocalServer(this))
    , show(std::move(show)) {
    // Only the user may ask (the folder is private as well).
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &ShowRequests::answer);
}

QString ShowRequests::socketIn(const QString &folder) {
    return folder + QStringLiteral("/kelvane-upgrade.socket");
}

bool ShowRequests::listen(const QString &folder, QString *problem) {
    const QString name = socketIn(folder);
    // Whoever holds the lock owns the name: a socket there is an earlier run's.
    QLocalServer::removeServer(name);
    if (server->listen(name))
        return true;
    *problem = QStringLiteral("cannot listen on %1: %2").arg(name, server->errorString());
    return false;
}

void ShowRequests::answer() {
    while (QLocalSocket *client = server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        QTimer::singleShot(requestLimitMs, client, &QLocalSocket::abort);
        connect(client, &QLocalSocket::readyRead, client, [this, client] {
            if (!client->canReadLine())
                return;
            if (client->readLine() == showRequest)
                client->write(show() ? shownAnswer : startingAnswer);
            client->disconnectFromServer();
        });
    }
}

bool askRunningInstanceToShow(const QString &folder, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    const auto left = [&clock, limitMs] { return int(qMax<qint64>(0, limitMs - clock.elapsed())); };
    QLocalSocket socket;
    socket.connectToServer(ShowRequests::socketIn(folder));
    if (!socket.waitForConnected(left()))
        return false;
    // Waiting for the answer sends what is not sent yet.
    socket.write(showRequest);
    socket.flush();
    while (!socket.canReadLine()) {
        if (left() == 0 || !socket.waitForReadyRead(left()))
            return false;
    }
    const QByteArray reply = socket.readLine();
    return reply == shownAnswer || reply == startingAnswer;
}
