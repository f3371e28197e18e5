#pragma once

#include <QByteArray>
#include <QtGlobal>

// Standard error, written by a thread of its own through a bounded queue: a reader that does
// not read (a pipe nobody empties) never holds up the thread that logs. Lines that find the
// queue full are dropped and counted; once standard error takes lines again, one line says
// how many went. The run log keeps every line whatever happens here.
namespace standardError {

// The queue's bounds: lines, and bytes.
constexpr int maxQueuedLines = 2000;
constexpr qint64 maxQueuedBytes = qint64(512) * 1024;

// Queues bytes (one or more whole lines, each ending in a line feed); never blocks.
void write(const QByteArray &line);
// Writes at once on the calling thread, after what is queued if that goes out within
// limitMs: for a last word before the process ends (a fatal message).
void writeNow(const QByteArray &line, int limitMs = 1000);
// Waits up to limitMs until everything queued has been written. False when lines are left.
bool flush(int limitMs);
// Lines dropped so far because the queue was full (for tests).
qint64 droppedLines();

} // namespace standardError
