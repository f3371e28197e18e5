#pragma once

// Sends standard output or standard error into a temporary file while it lives, so tests can
// read what was printed there (printf, a message handler), byte for byte.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryFile>
#include <cstdio>
#include <unistd.h>

class StreamCapture {
public:
    StreamCapture(std::FILE *stream, int fd)
        : stream(stream)
        , fd(fd) {
        std::fflush(stream);
        if (file.open()) {
            saved = ::dup(fd);
            ::dup2(file.handle(), fd);
        }
    }
    ~StreamCapture() { restore(); }
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    bool active() const { return saved >= 0; }
    // Everything written so far; the capture goes on.
    QByteArray bytes() {
        std::fflush(stream);
        QFile reader(file.fileName());
        return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray();
    }
    QString text() { return QString::fromLocal8Bit(bytes()); }
    // Everything written so far; ends the capture.
    QByteArray take() {
        restore();
        return bytes();
    }

private:
    void restore() {
        if (saved < 0)
            return;
        std::fflush(stream);
        ::dup2(saved, fd);
        ::close(saved);
        saved = -1;
    }

    std::FILE *const stream;
    const int fd;
    QTemporaryFile file;
    int saved = -1;
};

class StdoutCapture : public StreamCapture {
public:
    StdoutCapture()
        : StreamCapture(stdout, STDOUT_FILENO) {}
};

class StderrCapture : public StreamCapture {
public:
    StderrCapture()
        : StreamCapture(stderr, STDERR_FILENO) {}
};
