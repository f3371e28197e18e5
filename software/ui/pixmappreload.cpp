#include "ui/pixmappreload.h"

#include <QDateTime>
#include <QFileInfo>
#include <QImageReader>
#include <QMetaObject>
#include <QPixmap>
#include <QPixmapCache>
#include <utility>

namespace {

// The bytes of value in memory order, each as two hex digits, low nibble first: the form of
// the numbers in the toolkit's cache key for files.
template <typename T> QString nibbles(T value) {
    static const char digits[] = "0123456789abcdef";
    QString text;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) {
        text += QLatin1Char(digits[bytes[i] & 0xf]);
        text += QLatin1Char(digits[bytes[i] >> 4]);
    }
    return text;
}

} // namespace

PixmapPreload::PixmapPreload(QString path)
    : path(std::move(path)) {
    thread = std::thread([this] {
        QImageReader reader(this->path);
        image = reader.read();
    });
}

PixmapPreload::~PixmapPreload() {
    join();
}

void PixmapPreload::join() {
    if (thread.joinable())
        thread.join();
}

QString PixmapPreload::cacheKeyOf(const QString &path) {
    // As QPixmap::load builds it: the file's path, modification time and size, and the pixel
    // type of a pixmap made from a file. The toolkit does not publish this key; one that it
    // builds differently only misses, and the file is decoded on the GUI thread as before.
    const QFileInfo info(path);
    const uint pixmapType = 0;
    return QStringLiteral("qt_pixmap") + info.absoluteFilePath() +
           nibbles(static_cast<uint>(info.lastModified().toSecsSinceEpoch())) +
           nibbles(static_cast<quint64>(info.size())) + nibbles(pixmapType);
}

bool PixmapPreload::deliver() {
    join();
    if (!image.isNull()) {
        cached = QPixmapCache::insert(cacheKeyOf(path), QPixmap::fromImage(std::move(image)));
        image = QImage();
    }
    return cached;
}

PictureDecode::PictureDecode(QStringList paths, QObject *parent)
    : QObject(parent) {
    thread = std::thread([this, paths = std::move(paths)] {
        QVector<QImage> pictures;
        for (const QString &path : paths)
            pictures << QImageReader(path).read();
        // Queued to this object: dropped with it when it goes first, and it waits for this
        // thread before it goes.
        QMetaObject::invokeMethod(
            this, [this, pictures] { emit decoded(pictures); }, Qt::QueuedConnection);
    });
}

PictureDecode::~PictureDecode() {
    thread.join();
}
