/*
 * Logs a line once and counts its direct repeats; log and clear take the mutex, and reportRepeats
 * relies on it.
 */
#include "dfu/repeatedline.h"

#include <QMutexLocker>

void RepeatedLine::log(QtMsgType type, const QString &text) {
    QMutexLocker lock(&mutex);
    if (count > 0 && text == last) {
        ++count;
        return;
    }
    reportRepeats();
    last = text;
    count = 1;
    if (type == QtDebugMsg)
        qDebug().noquote() << text;
    else
        qInfo().noquote() << text;
}

void RepeatedLine::clear() {
    QMutexLocker lock(&mutex);
    reportRepeats();
    last.clear();
    count = 0;
}

void RepeatedLine::reportRepeats() {
    // The count includes the line already logged, so three equal lines report 3.
    if (count > 1)
        qInfo() << "The line before came" << count << "times in a row";
}
