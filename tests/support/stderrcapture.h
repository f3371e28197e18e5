#pragma once

// Sends file descriptor 2 into a temporary file while it lives, so tests can check what a
// message handler wrote to standard error, byte for byte.

#include <QByteArray>
#include <QTemporaryFile>
#include <cstdio>
#include <unistd.h>

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        if (file.open()) {
            saved = ::dup(2);
            ::dup2(file.handle(), 2);
        }
    }
    ~StderrCapture() { restore(); }
    bool active() const { return saved >= 0; }
    // Everything written so far; ends the capture.
    QByteArray take() {
        restore();
        file.seek(0);
        return file.readAll();
    }

private:
    void restore() {
        if (saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }
    QTemporaryFile file;
    int saved = -1;
};
