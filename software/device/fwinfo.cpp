#include "device/fwinfo.h"

#include <QDebug>
#include <QFile>

namespace {

// Neither marker holds a NUL byte, so both search as C strings.
constexpr char beginMarker[] = "\x12\x47\x23\x01";
constexpr char endMarker[] = "\x13\x47\x23\x01";
// The device read covers 2048 bytes; a block must fit in the first 1952.
constexpr int deviceReadSize = 2048;
constexpr int lastMarkerOffset = 1948;
constexpr int textFieldSize = 32;
constexpr int headerSize = 72; // marker, product field, name, revision
constexpr int pairSize = 2 * textFieldSize;
constexpr int detailsPadding = 31;

} // namespace

QString fixedString(const QByteArray &image, int offset) {
    if (offset < 0 || offset > image.size() - textFieldSize)
        return QString();
    const char *field = image.constData() + offset;
    for (int i = 0; i < textFieldSize; ++i) {
        if (field[i] == '\0')
            return QString::fromLatin1(field, i);
    }
    return QString(); // no terminator: not a text field
}

FwInfo parseFwInfo(const QByteArray &image) {
    const int b = image.indexOf(beginMarker);
    const int e = image.indexOf(endMarker);
    if (b < 0 || e < 0) {
        qDebug() << "index_beg = " << b << "index_end = " << e;
        return FwInfo();
    }
    if (b > lastMarkerOffset || e > lastMarkerOffset)
        return FwInfo();
    const int d = e - b - headerSize;
    if (d < 0 || d % pairSize != 0) {
        qDebug() << "index_beg = " << b << "index_end = " << e << "nr_of_pair_bytes =" << d;
        return FwInfo();
    }

    // Everything up to the end marker lies inside the image, since e >= b + 72.
    FwInfo fw;
    fw.product = makeProductInfo(image.mid(b + 4, 4));
    fw.name = fixedString(image, b + 8);
    fw.revision = fixedString(image, b + 40);
    for (int i = 0; i < d / pairSize; ++i) {
        const int at = b + headerSize + pairSize * i;
        const QString key = fixedString(image, at);
        const QString value = fixedString(image, at + textFieldSize);
        if (key.isEmpty() || value.isEmpty())
            break;
        fw.details.append(qMakePair(key, value));
    }
    fw.valid = true;
    return fw;
}

FwInfo readFwInfoFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FwInfo();
    // Both markers in the part the device read covers are the first ones of the whole file
    // and bound the block, so the rest of an image (the desired firmware's 400 KB, read on the
    // way to the window) is read only when one of them is not there.
    const QByteArray head = file.read(deviceReadSize);
    if (head.contains(beginMarker) && head.contains(endMarker))
        return parseFwInfo(head);
    return parseFwInfo(head + file.readAll());
}

QString toString(const FwInfo &fw) {
    QString text = QStringLiteral("FW info:\n");
    if (!fw.valid)
        return text + QStringLiteral("\tInvalid");
    text += QStringLiteral("  Type: %1\n").arg(toString(fw.product));
    text += QStringLiteral("  Name: ") + fw.name + QLatin1Char('\n');
    text += QStringLiteral("  Rev.: ") + fw.revision + QLatin1Char('\n');
    text += QStringLiteral("  Details:");
    for (const auto &pair : fw.details) {
        text += QStringLiteral("\n    ") + pair.first.leftJustified(detailsPadding) +
                QStringLiteral(": ") + pair.second.leftJustified(detailsPadding);
    }
    return text;
}
