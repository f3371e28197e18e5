#include "ui/runlog.h"

#include "ui/standarderror.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    standardError::write("kelvane-upgrade: " + text.toLocal8Bit() + '\n');
}

// The names this program gives its files, and no others: rotation never touches the rest.
bool isRunFileName(const QString &name) {
    static const QRegularExpression pattern(
        QStringLiteral("^run-\\d{8}-\\d{6}-\\d{3}-\\d+\\.log$"));
    return pattern.match(name).hasMatch();
}

#ifdef Q_OS_UNIX
// Opens folder (made when missing, as a private folder) for the run's files. It must be the
// user's own real folder, one that nobody else may write in: else another user could make
// the program write, or delete, where they choose. -1 with the reason in error otherwise.
int openOwnFolder(const QString &folder, QString *error) {
    const QString parent = QFileInfo(folder).path();
    if (!QDir().mkpath(parent)) {
        *error = QStringLiteral("cannot create the folder %1").arg(folder);
        return -1;
    }
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error =
            QStringLiteral("cannot create the folder %1: %2").arg(folder, qt_error_string(errno));
        return -1;
    }
    // The folder itself, never what a link in its place points to.
    const int dirFd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        *error =
            errno == ELOOP || errno == ENOTDIR
                ? QStringLiteral("%1 is not a folder of its own (a link or a file)").arg(folder)
                : QStringLiteral("cannot open the folder %1: %2")
                      .arg(folder, qt_error_string(errno));
        return -1;
    }
    struct stat info {};
    QString refusal;
    if (::fstat(dirFd, &info) != 0)
        refusal =
            QStringLiteral("cannot examine the folder %1: %2").arg(folder, qt_error_string(errno));
    else if (info.st_uid != ::geteuid())
        refusal = QStringLiteral("the folder %1 belongs to another user").arg(folder);
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = QStringLiteral("others may write in the folder %1").arg(folder);
    if (!refusal.isEmpty()) {
        ::close(dirFd);
        *error = refusal;
        return -1;
    }
    return dirFd;
}

// Removes the oldest of the program's own run files beyond keep, by modification time (a
// clock set back must not make the new file look old), never the current one. Everything
// goes through the folder's descriptor: a folder swapped after the check is not touched.
void removeOldRuns(int dirFd, const QString &folder, const QString &current, int keep) {
    struct Run {
        qint64 modified;
        QByteArray name;
    };
    std::vector<Run> runs;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (name == current || !isRunFileName(name))
            continue;
        const QByteArray encoded = QFile::encodeName(name);
        struct stat info {};
        if (::fstatat(dirFd, encoded.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        runs.push_back({qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, encoded});
    }
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) {
        return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
    });
    // The current run's file is one of the kept.
    for (size_t i = size_t(qMax(0, keep - 1)); i < runs.size(); ++i)
        ::unlinkat(dirFd, runs.at(i).name.constData(), 0);
}
#endif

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
    // Names sort by start time; the process id keeps two runs of one millisecond apart.
    const QString name =
        QStringLiteral("run-%1-%2.log")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")))
            .arg(QCoreApplication::applicationPid());
    const QString filePath = QDir(folder).filePath(name);
#ifdef Q_OS_UNIX
    const int dirFd = openOwnFolder(QDir::cleanPath(folder), error);
    if (dirFd < 0)
        return false;
    // A new file of its own: never one that was there, nor what a link points to.
    const int fd = ::openat(dirFd, QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath, qt_error_string(errno));
        ::close(dirFd);
        return false;
    }
    if (!writeTo(fd, filePath, error)) {
        ::close(dirFd);
        return false;
    }
    removeOldRuns(dirFd, folder, name, keptRuns);
    ::close(dirFd);
    return true;
#else
    QMutexLocker lock(&mutex);
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    file.setFileName(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    beginFile(filePath);
    return true;
#endif
}

bool RunLog::writeTo(int fd, const QString &filePath, QString *error) {
    QMutexLocker lock(&mutex);
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath, file.errorString());
#ifdef Q_OS_UNIX
        ::close(fd);
#endif
        return false;
    }
    beginFile(filePath);
    return true;
}

void RunLog::beginFile(const QString &filePath) {
    written = 0;
    fileDone = false;
    path = filePath;
    // What was logged before the file existed goes in first.
    for (const QString &line : qAsConst(lines))
        writeLine(line);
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
    // Memory holds the newest lines only; the file has them all.
    while (lines.size() > keptLines) {
        lines.removeFirst();
        ++firstKeptLine;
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
    // A write cut short (the disk filled up within the line) says nothing about why; the
    // rest of the line, written again, fails with the reason.
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += n;
    }
    if (done != bytes.size()) {
        // A full disk is common and has a plain answer.
        if (file.error() == QFileDevice::ResourceError)
            warnOnStderr(QStringLiteral("the disk that holds %1 is full: the log file %2 ends "
                                        "here; the run goes on without it")
                             .arg(QFileInfo(path).absolutePath(), path));
        else
            warnOnStderr(QStringLiteral("the log file %1 could not be written (%2); the run "
                                        "goes on without it")
                             .arg(path, file.errorString()));
        file.close();
        fileDone = true;
        return;
    }
    written += bytes.size();
}

int RunLog::lineCount() const {
    QMutexLocker lock(&mutex);
    return firstKeptLine + lines.size();
}

QString RunLog::text(int from) const {
    QMutexLocker lock(&mutex);
    QString result;
    for (int i = qMax(0, from - firstKeptLine); i < lines.size(); ++i)
        result += lines.at(i) + QLatin1Char('\n');
    return result;
}

RunLog *runLog() {
    return processRunLog.load();
}

void setRunLog(RunLog *log) {
    processRunLog.store(log);
}
