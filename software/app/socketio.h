#pragma once

// Blocking talk on a Unix-domain stream socket, each step bounded by one deadline: the
// session-bus probe and a second start's request to the running instance.

#include <QByteArray>
#include <QElapsedTimer>

#ifdef Q_OS_UNIX
class Deadline {
public:
    explicit Deadline(int ms)
        : limit(ms) {
        clock.start();
    }
    int left() const { return int(qMax<qint64>(0, limit - clock.elapsed())); }

private:
    const int limit;
    QElapsedTimer clock;
};

// Waits until fd is ready for events (poll's); false at the deadline.
bool waitFor(int fd, short events, const Deadline &deadline);
bool sendAll(int fd, const QByteArray &bytes, const Deadline &deadline);
// Reads until what came holds end (with an empty end: until any byte came); empty at the
// deadline or when the peer closed first.
QByteArray receiveUntil(int fd, const QByteArray &end, const Deadline &deadline);
#endif
