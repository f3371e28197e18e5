#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <thread>

// Decodes a picture file on a thread of its own while the GUI thread does other work, then
// hands it to the toolkit's pixmap cache, where a later QPixmap(path) on the GUI thread (a
// style sheet's border-image) finds it instead of decoding the file there.
class PixmapPreload {
public:
    // Starts the decode. Needs the application object: a thread that uses the toolkit before
    // it exists would be taken for the main thread.
    explicit PixmapPreload(QString path);
    ~PixmapPreload();
    PixmapPreload(const PixmapPreload &) = delete;
    PixmapPreload &operator=(const PixmapPreload &) = delete;

    // GUI thread: waits for the decode and puts the picture into the pixmap cache (the first
    // call; later ones only say how it went). False when the file did not decode or the cache
    // refused it: a load of the path then decodes the file as it would without the preload.
    bool deliver();

    // The key under which QPixmap(path) looks for the file in the pixmap cache.
    static QString cacheKeyOf(const QString &path);

private:
    void join();

    const QString path;
    QImage image;
    std::thread thread;
    bool cached = false;
};

// Decodes picture files on a thread of its own and hands the pictures, in the order of the
// paths (a null image for a file that does not decode), to decoded() on the thread that made
// it, which it never holds up. Destroyed before that, it waits for the decode and says
// nothing.
class PictureDecode : public QObject {
    Q_OBJECT

public:
    PictureDecode(QStringList paths, QObject *parent);
    ~PictureDecode() override;
    PictureDecode(const PictureDecode &) = delete;
    PictureDecode &operator=(const PictureDecode &) = delete;

signals:
    void decoded(const QVector<QImage> &pictures);

private:
    std::thread thread;
};
