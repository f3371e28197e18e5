#include "ui/textfile.h"

#include <QFile>

QString readTextFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileOpenError(QStringLiteral("Couldn't open file: %1").arg(path));
    // A QByteArray's data ends in a NUL, so the text stops at the file's first NUL.
    return QString::fromUtf8(file.readAll().constData());
}
