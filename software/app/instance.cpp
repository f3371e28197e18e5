#include "app/instance.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#ifdef Q_OS_UNIX
#include "app/socketio.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#else
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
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

QString ShowRequests::socketIn(const QString &folder) {
    return folder + QStringLiteral("/kelvane-upgrade.socket");
}

#ifdef Q_OS_UNIX
// Plain sockets here: the toolkit's local sockets would bring its network library and its
// Kerberos libraries into every start.

namespace {

// The socket's address; false when the path does not fit.
bool addressOf(const QByteArray &path, sockaddr_un *address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.isEmpty() || size_t(path.size()) >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    return true;
}

int streamSocket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// Only the user's own processes may ask (the folder is private as well).
bool peerIsThisUser(int fd) {
#ifdef SO_PEERCRED
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

// One connection: it reads one line, answers a request to show, and goes. One that asks
// nothing goes after requestLimitMs.
class Caller : public QObject {
public:
    Caller(int fd, const std::function<bool()> &show, QObject *parent)
        : QObject(parent)
        , fd(fd)
        , reader(fd, QSocketNotifier::Read, this)
        , show(show) {
        connect(&reader, &QSocketNotifier::activated, this, &Caller::read);
        QTimer::singleShot(requestLimitMs, this, &Caller::end);
    }
    ~Caller() override { ::close(fd); }
    Caller(const Caller &) = delete;
    Caller &operator=(const Caller &) = delete;

private:
    void read() {
        char buffer[64];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got <= 0) {
            end();
            return;
        }
        line.append(buffer, int(got));
        const int newline = line.indexOf('\n');
        if (newline < 0) {
            // No request is this long.
            if (line.size() > int(sizeof showRequest))
                end();
            return;
        }
        if (line.left(newline + 1) == showRequest) {
            const char *answer = show() ? shownAnswer : startingAnswer;
            // A few bytes into an empty socket: they fit.
            [[maybe_unused]] const ssize_t sent =
                ::send(fd, answer, std::strlen(answer), MSG_NOSIGNAL);
        }
        end();
    }

    void end() {
        reader.setEnabled(false);
        deleteLater();
    }

    const int fd;
    QSocketNotifier reader;
    const std::function<bool()> &show;
    QByteArray line;
};

} // namespace

ShowRequests::ShowRequests(std::function<bool()> show, QObject *parent)
    : QObject(parent)
    , show(std::move(show)) {}

ShowRequests::~ShowRequests() {
    if (listener < 0)
        return;
    ::close(listener);
    // The name goes with the listener, so a second start finds nobody rather than a dead end.
    ::unlink(boundPath.constData());
}

bool ShowRequests::listen(const QString &folder, QString *problem) {
    const QString name = socketIn(folder);
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address{};
    if (!addressOf(path, &address)) {
        *problem = QStringLiteral("cannot listen on %1: the path is too long").arg(name);
        return false;
    }
    const int fd = streamSocket();
    if (fd < 0) {
        *problem = QStringLiteral("cannot listen on %1: %2").arg(name, qt_error_string(errno));
        return false;
    }
    // Whoever holds the lock owns the name: a socket there is an earlier run's.
    ::unlink(path.constData());
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(path.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 8) != 0) {
        *problem = QStringLiteral("cannot listen on %1: %2").arg(name, qt_error_string(errno));
        ::close(fd);
        return false;
    }
    listener = fd;
    boundPath = path;
    auto *incoming = new QSocketNotifier(listener, QSocketNotifier::Read, this);
    connect(incoming, &QSocketNotifier::activated, this, &ShowRequests::accept);
    return true;
}

void ShowRequests::accept() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return; // none left (EAGAIN), or one that went before it was taken
        }
        if (!peerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        new Caller(fd, show, this);
    }
}

bool askRunningInstanceToShow(const QString &folder, int limitMs) {
    const Deadline deadline(limitMs);
    sockaddr_un address{};
    if (!addressOf(QFile::encodeName(ShowRequests::socketIn(folder)), &address))
        return false;
    const int fd = streamSocket();
    if (fd < 0)
        return false;
    bool connected = false;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            connected = true;
            break;
        }
        // A full queue of connections: the instance may be busy for a moment.
        if ((errno != EAGAIN && errno != EINTR) || deadline.left() == 0)
            break;
        ::poll(nullptr, 0, qMin(10, deadline.left()));
    }
    QByteArray reply;
    if (connected && sendAll(fd, showRequest, deadline))
        reply = receiveUntil(fd, "\n", deadline);
    ::close(fd);
    return reply == shownAnswer || reply == startingAnswer;
}

#else

ShowRequests::ShowRequests(std::function<bool()> show, QObject *parent)
    : QObject(parent)
    , server(new QLocalServer(this))
    , show(std::move(show)) {
    // Only the user may ask (the folder is private as well).
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &ShowRequests::answer);
}

ShowRequests::~ShowRequests() = default;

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

#endif
