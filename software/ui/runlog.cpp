#include "ui/runlog.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutexLocker>
#include <atomic>
#include <cstdio>

namespace {

// The message handler is a plain function: what it writes to can only be reached globally.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<RunLog *> processRunLog{nullptr};

const char *levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "unknown";
}

void warnOnStderr(const QString &text) {
    std::fprintf(stderr, "kelvane-upgrade: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

const QString filePattern = QStringLiteral("run-*.log");

} // namespace

QStringList logLines(const QString &msg) {
    QStringList result;
    QString current;
    bool quoted = false;
    for (int i = 0; i < msg.size(); ++i) {
        const QChar c = msg.at(i);
        if (c == QLatin1Char('\n')) {
            result << current;
            current.clear();
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (quoted && c == QLatin1Char('\\') && i + 1 < msg.size()) {
            const QChar next = msg.at(i + 1);
            if (next == QLatin1Char('n')) {
                result << current;
                current.clear();
                ++i;
                continue;
            }
            if (next == QLatin1Char('r') && msg.mid(i + 2, 2) == QLatin1String("\\n")) {
                ++i; // the \n that follows breaks the line
                continue;
            }
            // Any other escape (\\, \", \t, ...) stays as written, and does not end the quote.
            current += c;
            current += next;
            ++i;
            continue;
        }
        current += c;
    }
    result << current;
    return result;
}

RunLog::RunLog(qint64 maxFileBytes)
    : maxFileBytes(maxFileBytes) {}

QString RunLog::folderFor(const QByteArray &xdgStateHome, const QString &home) {
    const QString state = QFile::decodeName(xdgStateHome);
    // A relative XDG_STATE_HOME is not used, as freedesktop.org has it.
    const QString base = !state.isEmpty() && QDir::isAbsolutePath(state)
                             ? state
                             : home + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/kelvane-upgrade"));
}

QString RunLog::defaultFolder() {
    return folderFor(qgetenv("XDG_STATE_HOME"), QDir::homePath());
}

bool RunLog::open(const QString &folder, QString *error) {
    QMutexLocker lock(&mutex);
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    // Names sort by start time; the process id keeps two runs of one millisecond apart.
    const QString name =
        QStringLiteral("run-%1-%2.log")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")))
            .arg(QCoreApplication::applicationPid());
    file.setFileName(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    written = file.size();
    fileDone = false;
    path = file.fileName();
    const QStringList runs = dir.entryList({filePattern}, QDir::Files, QDir::Name | QDir::Reversed);
    for (int i = keptRuns; i < runs.size(); ++i)
        dir.remove(runs.at(i));
    // What was logged before the file existed goes in first.
    for (const QString &line : qAsConst(lines))
        writeLine(line);
    return true;
}

QString RunLog::filePath() const {
    QMutexLocker lock(&mutex);
    return path;
}

QStringList RunLog::format(QtMsgType type, const QString &msg, const QDateTime &when) {
    const QString prefix = QStringLiteral("%1 %2 ")
                               .arg(when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                               .arg(QLatin1String(levelName(type)), -8);
    QStringList result;
    for (const QString &line : logLines(msg))
        result << prefix + line;
    return result;
}

void RunLog::record(QtMsgType type, const QString &msg, const QDateTime &when) {
    const QStringList formatted = format(type, msg, when);
    QMutexLocker lock(&mutex);
    for (const QString &line : formatted) {
        lines << line;
        writeLine(line);
    }
}

void RunLog::writeLine(const QString &line) {
    if (fileDone)
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    if (written + bytes.size() > maxFileBytes) {
        const QByteArray note = QStringLiteral("--- cut here: this file reached its limit of %1 "
                                               "bytes; the log window holds the rest of the run\n")
                                    .arg(maxFileBytes)
                                    .toUtf8();
        file.write(note);
        file.close();
        fileDone = true;
        return;
    }
    if (file.write(bytes) != bytes.size()) {
        warnOnStderr(QStringLiteral("the log file %1 could not be written (%2); the run goes "
                                    "on without it")
                         .arg(file.fileName(), file.errorString()));
        file.close();
        fileDone = true;
        return;
    }
    written += bytes.size();
}

int RunLog::lineCount() const {
    QMutexLocker lock(&mutex);
    return lines.size();
}

QString RunLog::text(int from) const {
    QMutexLocker lock(&mutex);
    QString result;
    for (int i = qMax(0, from); i < lines.size(); ++i)
        result += lines.at(i) + QLatin1Char('\n');
    return result;
}

RunLog *runLog() {
    return processRunLog.load();
}

void setRunLog(RunLog *log) {
    processRunLog.store(log);
}
