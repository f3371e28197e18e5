#include "ui/standarderror.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#else
#include <cstdio>
#endif

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable work;    // the writer waits for lines
    std::condition_variable drained; // flush waits for the writer
    std::deque<QByteArray> lines;
    qint64 bytes = 0;
    qint64 droppedSinceNote = 0; // not yet told
    qint64 droppedTotal = 0;
    bool writing = false; // the writer holds a line outside the queue
    bool started = false;
};

// Never destroyed: the writer may still run, or wait on a reader, while the process ends.
// Every thread that logs reaches it, and so does the writer.
Queue &queue() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static auto *const instance = new Queue;
    return *instance;
}

QByteArray dropNote(qint64 count) {
    QByteArray note("kelvane-upgrade: ");
    note += QByteArray::number(count);
    note += " lines for standard error were dropped while nobody read it; the log file has "
            "them all\n";
    return note;
}

// Writes all of data to standard error, blocking as long as the reader does. False when
// standard error is gone (a reader that ended, a closed descriptor).
bool writeAll(const QByteArray &data) {
#ifdef Q_OS_UNIX
    const char *next = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t done = ::write(STDERR_FILENO, next, size_t(left));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        next += done;
        left -= done;
    }
    return true;
#else
    const bool all =
        std::fwrite(data.constData(), 1, size_t(data.size()), stderr) == size_t(data.size());
    std::fflush(stderr);
    return all;
#endif
}

bool idle(const Queue &q) {
    return q.lines.empty() && !q.writing && q.droppedSinceNote == 0;
}

void writerLoop() {
    Queue &q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
        q.work.wait(lock, [&q] { return !q.lines.empty() || q.droppedSinceNote > 0; });
        QByteArray next;
        if (!q.lines.empty()) {
            next = std::move(q.lines.front());
            q.lines.pop_front();
            q.bytes -= next.size();
        } else {
            // The queue drained after lines were dropped: say so now.
            next = dropNote(q.droppedSinceNote);
            q.droppedSinceNote = 0;
        }
        q.writing = true;
        lock.unlock();
        writeAll(next);
        lock.lock();
        q.writing = false;
        if (idle(q))
            q.drained.notify_all();
    }
}

} // namespace

namespace standardError {

void write(const QByteArray &line) {
    Queue &q = queue();
    {
        const std::lock_guard<std::mutex> lock(q.mutex);
        if (int(q.lines.size()) >= maxQueuedLines || q.bytes + line.size() > maxQueuedBytes) {
            ++q.droppedSinceNote;
            ++q.droppedTotal;
            return;
        }
        if (q.droppedSinceNote > 0) {
            // Room again: the note goes where the lines went missing.
            q.lines.push_back(dropNote(q.droppedSinceNote));
            q.droppedSinceNote = 0;
        }
        q.lines.push_back(line);
        q.bytes += line.size();
        if (!q.started) {
            q.started = true;
            std::thread(writerLoop).detach();
        }
    }
    q.work.notify_one();
}

bool flush(int limitMs) {
    Queue &q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    return q.drained.wait_for(lock, std::chrono::milliseconds(qMax(0, limitMs)),
                              [&q] { return idle(q); });
}

void writeNow(const QByteArray &line, int limitMs) {
    flush(limitMs);
#ifdef Q_OS_UNIX
    // Only when standard error takes bytes now: a last word must not hang the process.
    pollfd target{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&target, 1, limitMs) == 1 && (target.revents & POLLOUT) != 0)
        writeAll(line);
#else
    writeAll(line);
#endif
}

qint64 droppedLines() {
    Queue &q = queue();
    const std::lock_guard<std::mutex> lock(q.mutex);
    return q.droppedTotal;
}

} // namespace standardError
