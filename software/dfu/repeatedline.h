#pragma once

#include <QDebug>
#include <QMutex>
#include <QString>

// Keeps a line that comes on every poll from filling the log: it is logged the first time;
// while the same line keeps coming it is only counted; when another line comes, or a poll
// has nothing to say, the count is logged ("The line before came N times in a row").
class RepeatedLine {
public:
    // Logs text (at debug or info level) unless it repeats the line logged last.
    void log(QtMsgType type, const QString &text);
    // A poll without the line: ends a run of repeats.
    void clear();

private:
    void reportRepeats(); // mutex held

    QMutex mutex;
    QString last;
    int count = 0;
};

// The text that qDebug() would log for these parts, quoting and blanks included.
template <typename... Parts> QString debugText(const Parts &...parts) {
    QString text;
    {
        QDebug stream(&text);
        (stream << ... << parts);
    }
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}
