#pragma once

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The lines of a message as a reader should see them: a line feed that the log stream
// wrote as the two characters \n inside a quoted text value (dfu-util's output, for one)
// becomes a line break; \r\n likewise. Nothing else changes.
QStringList logLines(const QString &msg);

// One run's log: every message with its local time stamp (to the millisecond) and level,
// written to a file of its own in a folder that keeps the newest runs, the newest lines kept
// in memory too. Thread-safe: messages arrive from every thread.
class RunLog {
public:
    static constexpr int keptRuns = 20;
    static constexpr qint64 defaultMaxBytes = qint64(4) * 1024 * 1024;
    // Lines kept in memory (for the log window's save and copy): the newest ones.
    static constexpr int keptLines = 5000;

    explicit RunLog(qint64 maxFileBytes = defaultMaxBytes);

    // "$XDG_STATE_HOME/kelvane-upgrade" when that is an absolute path, else
    // "<home>/.local/state/kelvane-upgrade".
    static QString folderFor(const QByteArray &xdgStateHome, const QString &home);
    static QString defaultFolder();

    // Creates a new file in folder (made private when missing) and removes the oldest run
    // files beyond keptRuns, by modification time, never the new one. The folder must be the
    // user's own, not a link, and not writable by others; the file is made new, never
    // through a link. False, with the reason in error, when it cannot; the run then goes on
    // with its lines in memory only.
    bool open(const QString &folder, QString *error);
    // Writes to fd, open for writing, as this run's file at filePath, and takes fd over;
    // open's last step. Tests hand it a file that fails as a full disk does (/dev/full).
    bool writeTo(int fd, const QString &filePath, QString *error);
    // The file's path once open succeeded, else empty.
    QString filePath() const;

    // "2026-12-17 07:05:12.345 info    text", one per line of logLines(msg).
    static QStringList format(QtMsgType type, const QString &msg, const QDateTime &when);

    // Stamps and keeps one message; writes it to the file until the file reaches its size
    // limit, where a note says the rest was cut. A write error ends the file's part (one
    // warning on standard error, which names a full disk as such).
    void record(QtMsgType type, const QString &msg,
                const QDateTime &when = QDateTime::currentDateTime());

    // Lines recorded in this run, those no longer kept in memory included.
    int lineCount() const;
    // The kept lines from line index from (counted as lineCount counts) on, each ending in
    // a line feed.
    QString text(int from = 0) const;

private:
    void beginFile(const QString &filePath);
    void writeLine(const QString &line);

    const qint64 maxFileBytes;
    mutable QMutex mutex;
    QFile file;
    QString path;
    qint64 written = 0;
    bool fileDone = true;
    QStringList lines;
    int firstKeptLine = 0; // the index in the run of lines.first()
};

// The process's run log, null until start-up sets it; read from every thread.
RunLog *runLog();
void setRunLog(RunLog *log);
