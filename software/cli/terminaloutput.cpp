#include "cli/terminaloutput.h"

#include "device/visibletext.h"

#include <QJsonDocument>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes all of bytes to fd; false once the reader went away or the write fails.
bool writeAll(int fd, const QByteArray &bytes) {
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

// A printed text may carry a device's fields or a helper's words: their controls are shown,
// never obeyed by the terminal. A line or a notice may span lines; a progress line is
// redrawn in place and must stay one.
QByteArray shown(const QString &text, LineEnds lineEnds = LineEnds::Keep) {
    return visibleText(text, lineEnds).toLocal8Bit();
}

} // namespace

TerminalOutput TerminalOutput::claimStandardOutput(bool traceToStderr) {
    const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return TerminalOutput(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
    const int sink = traceToStderr ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
        ::dup2(sink, STDOUT_FILENO);
        if (sink != STDERR_FILENO)
            ::close(sink);
    }
    return TerminalOutput(own, ::isatty(own) == 1);
}

TerminalOutput::TerminalOutput(int fd, bool terminal)
    : fd(fd)
    , isTerminal(terminal) {}

void TerminalOutput::put(const QByteArray &bytes) {
    if (gone)
        return;
    if (!writeAll(fd, bytes))
        gone = true;
}

void TerminalOutput::line(const QString &text) {
    endProgress();
    put(shown(text) + '\n');
}

void TerminalOutput::progress(const QString &text) {
    if (!isTerminal) {
        put(shown(text, LineEnds::Show) + '\n');
        return;
    }
    // Back to the line's start, the text, and the rest of an older, longer text erased.
    put("\r" + shown(text, LineEnds::Show) + "\033[K");
    progressOpen = true;
}

void TerminalOutput::endProgress() {
    if (!progressOpen)
        return;
    progressOpen = false;
    put("\n");
}

void TerminalOutput::prompt(const QString &text) {
    endProgress();
    put(shown(text) + ' ');
}

void TerminalOutput::json(const QJsonObject &object) {
    put(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void TerminalOutput::notice(const QString &text) {
    writeAll(STDERR_FILENO, shown(text) + '\n');
}
