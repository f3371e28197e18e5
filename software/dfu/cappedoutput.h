#pragma once

#include <QByteArray>
#include <QtGlobal>

// What a run printed, kept within a bound: a helper that prints without end must not fill
// the memory. The first headBytes and the last tailBytes are kept; the text says how much of
// the middle was left out.
class CappedOutput {
public:
    explicit CappedOutput(int headBytes = 64 * 1024, int tailBytes = 64 * 1024);

    void append(const QByteArray &chunk);
    // The head, a line naming the bytes left out (only when some were), then the tail.
    QByteArray bytes() const;
    qint64 droppedBytes() const;

private:
    int headLimit;
    int tailLimit;
    QByteArray head;
    QByteArray tail; // trimmed to tailLimit once it holds twice that
    qint64 dropped = 0;
};
