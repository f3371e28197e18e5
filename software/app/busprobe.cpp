#include "app/busprobe.h"

#include "app/socketio.h"

#include <QDir>
#include <QFileInfo>
#include <QList>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
void appendUint32(QByteArray &bytes, quint32 value) {
    for (int shift = 0; shift < 32; shift += 8)
        bytes += char((value >> shift) & 0xff);
}

// The bus's Hello call, as the D-Bus wire format has it (little-endian, serial 1).
QByteArray helloMessage() {
    QByteArray fields; // the header fields array; it starts at offset 16 of the message
    const auto align = [&fields](int to) {
        while ((16 + fields.size()) % to != 0)
            fields += '\0';
    };
    const auto field = [&](char code, char signature, const QByteArray &value) {
        align(8);
        fields += code;
        fields += char(1);
        fields += signature;
        fields += '\0';
        align(4);
        appendUint32(fields, quint32(value.size()));
        fields += value;
        fields += '\0';
    };
    field(1, 'o', "/org/freedesktop/DBus"); // path
    field(6, 's', "org.freedesktop.DBus");  // destination
    field(2, 's', "org.freedesktop.DBus");  // interface
    field(3, 's', "Hello");                 // member
    QByteArray message("l\x01\x00\x01", 4); // little-endian, method call, no flags, version 1
    appendUint32(message, 0);               // no body
    appendUint32(message, 1);               // serial
    appendUint32(message, quint32(fields.size()));
    message += fields;
    while (message.size() % 8 != 0) // the body starts on an 8-byte boundary
        message += '\0';
    return message;
}

// D-Bus address values are %-escaped.
QByteArray unescape(const QByteArray &value) {
    return QByteArray::fromPercentEncoding(value);
}

// Talks to the bus on a connected socket: authentication, then Hello.
BusProbe converse(int fd, const Deadline &deadline) {
    const QByteArray uid = QByteArray::number(::geteuid()).toHex();
    if (!sendAll(fd, QByteArray("\0AUTH EXTERNAL ", 15) + uid + "\r\n", deadline))
        return {BusAnswer::Silent, QStringLiteral("it takes no authentication")};
    const QByteArray auth = receiveUntil(fd, "\r\n", deadline);
    if (auth.isEmpty())
        return {BusAnswer::Silent, QStringLiteral("no answer to the authentication")};
    if (!auth.startsWith("OK "))
        // It answers, if only to refuse: the D-Bus library then gives up at once as well.
        return {BusAnswer::Answers,
                QStringLiteral("refused: %1").arg(QString::fromLatin1(auth.trimmed().left(80)))};
    if (!sendAll(fd, QByteArray("BEGIN\r\n") + helloMessage(), deadline))
        return {BusAnswer::Silent, QStringLiteral("it takes no Hello")};
    if (receiveUntil(fd, QByteArray(), deadline).isEmpty())
        return {BusAnswer::Silent, QStringLiteral("no answer to Hello")};
    return {BusAnswer::Answers, QString()};
}

BusProbe probeUnix(const QByteArray &params, const Deadline &deadline) {
    QByteArray path;
    bool abstract = false;
    for (const QByteArray &pair : params.split(',')) {
        const int equals = pair.indexOf('=');
        const QByteArray key = pair.left(equals);
        if (key == "path" || key == "abstract") {
            path = unescape(pair.mid(equals + 1));
            abstract = key == "abstract";
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int offset = abstract ? 1 : 0; // an abstract name starts with a NUL byte
    if (path.isEmpty() || path.size() + offset >= int(sizeof address.sun_path))
        return {BusAnswer::Unknown, QStringLiteral("no socket path in the address")};
    std::memcpy(address.sun_path + offset, path.constData(), size_t(path.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(offset + path.size()) +
                                  (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {BusAnswer::Unreachable, qt_error_string(errno)};
    BusProbe result;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 ||
        errno == EINPROGRESS) {
        int error = 0;
        socklen_t size = sizeof error;
        if (!waitFor(fd, POLLOUT, deadline))
            result = {BusAnswer::Silent, QStringLiteral("the connection is not accepted")};
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            result = {BusAnswer::Unreachable, qt_error_string(error)};
        else
            result = converse(fd, deadline);
    } else if (errno == EAGAIN) {
        // Its queue of connections is full: nobody takes them.
        result = {BusAnswer::Silent, QStringLiteral("it takes no more connections")};
    } else {
        result = {BusAnswer::Unreachable,
                  QStringLiteral("%1: %2").arg(QFile::decodeName(path), qt_error_string(errno))};
    }
    ::close(fd);
    return result;
}
#endif

} // namespace

BusProbe probeBus(const QByteArray &address, int limitMs) {
#ifdef Q_OS_UNIX
    const Deadline deadline(limitMs);
    BusProbe last{BusAnswer::Unreachable, QStringLiteral("no address")};
    // Like the D-Bus library: the entries in order, the first that connects counts.
    for (const QByteArray &entry : address.split(';')) {
        const int colon = entry.indexOf(':');
        if (colon < 0)
            continue;
        if (entry.left(colon) != "unix") {
            last = {BusAnswer::Unknown,
                    QStringLiteral("a %1 address").arg(QString::fromLatin1(entry.left(colon)))};
            continue;
        }
        last = probeUnix(entry.mid(colon + 1), deadline);
        if (last.answer != BusAnswer::Unreachable)
            return last;
    }
    return last;
#else
    Q_UNUSED(address)
    Q_UNUSED(limitMs)
    return {BusAnswer::Unknown, QString()};
#endif
}

QByteArray sessionBusAddress() {
    QByteArray named = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!named.isEmpty())
        return named;
    // The D-Bus library's default: the user's bus in the runtime folder.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString socket = runtime + QStringLiteral("/bus");
    if (!runtime.isEmpty() && QFileInfo::exists(socket))
        return "unix:path=" + QFile::encodeName(socket).toPercentEncoding("/");
    return QByteArray();
}

QByteArray systemBusAddress() {
    const QByteArray named = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return named.isEmpty() ? QByteArray("unix:path=/var/run/dbus/system_bus_socket") : named;
}
