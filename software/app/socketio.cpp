/*
 * Socket transfers that wait for readiness before each call and share the caller's deadline, so
 * partial transfers and retries use up one time limit instead of restarting it.
 */
#include "app/socketio.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

bool waitFor(int fd, short events, const Deadline &deadline) {
    for (;;) {
        pollfd one{fd, events, 0};
        // The time left is read anew each round, so interrupting signals cannot stretch the wait;
        // at 0 poll still checks once.
        const int ready = ::poll(&one, 1, deadline.left());
        if (ready < 0 && errno == EINTR)
            continue;
        return ready == 1;
    }
}

bool sendAll(int fd, const QByteArray &bytes, const Deadline &deadline) {
    qint64 sent = 0;
    while (sent < bytes.size()) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that could
        // end the process.
        const ssize_t done =
            ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (done < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (done <= 0)
            return false;
        sent += done;
    }
    return true;
}

QByteArray receiveUntil(int fd, const QByteArray &end, const Deadline &deadline) {
    QByteArray got;
    // The whole buffer is searched, since end may arrive split over two reads.
    while (end.isEmpty() ? got.isEmpty() : !got.contains(end)) {
        if (!waitFor(fd, POLLIN, deadline))
            return QByteArray();
        char buffer[256];
        const ssize_t done = ::recv(fd, buffer, sizeof buffer, 0);
        if (done < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (done <= 0)
            return QByteArray();
        got.append(buffer, int(done));
    }
    return got;
}
#endif
