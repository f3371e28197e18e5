/*
 * Checks two ways of decoding pictures ahead of use: PixmapPreload, whose result must land in
 * QPixmapCache under the key the main window's style sheet looks up, and PictureDecode, whose
 * images arrive together in one signal through the event loop. The decode tests write their own
 * pictures to a temporary folder, while the window test plants a pixmap in the cache and looks at
 * what gets painted.
 */
#include "ui/mainwindow.h"
#include "ui/pixmappreload.h"

#include <QApplication>
#include <QFile>
#include <QPixmapCache>
#include <QTemporaryDir>
#include <QtTest>

class TestPixmapPreload : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this after every test function and every data row. The cache belongs to the
    // whole process, so without it a pixmap from one row could answer the lookup of the next.
    void cleanup() { QPixmapCache::clear(); }
    void deliversTheDecodedFile_data();
    void deliversTheDecodedFile();
    void theWindowShowsWhatTheCacheHolds();
    void decodesOffThisThreadInOrder();
    void goneBeforeTheDecodeSaysNothing();
};

void TestPixmapPreload::deliversTheDecodedFile_data() {
    QTest::addColumn<QByteArray>("format"); // empty: the file's bytes are not a picture
    QTest::addColumn<bool>("exists");
    QTest::newRow("a picture") << QByteArray("PNG") << true;
    QTest::newRow("a JPEG picture") << QByteArray("JPG") << true;
    QTest::newRow("not a picture") << QByteArray() << true;
    QTest::newRow("no file") << QByteArray() << false;
}

void TestPixmapPreload::deliversTheDecodedFile() {
    QFETCH(QByteArray, format);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The name has no suffix, so the image format has to be named when saving and recognised from
    // the content when loading.
    const QString path = dir.filePath(QStringLiteral("picture"));
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(QColor(10, 120, 240));
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (format.isEmpty())
            file.write("no picture in here");
        else
            QVERIFY(picture.save(&file, format.constData()));
    }

    PixmapPreload preload(path);
    const bool decodes = !format.isEmpty();
    QCOMPARE(preload.deliver(), decodes);
    QCOMPARE(preload.deliver(), decodes); // a second call only reports
    QPixmap cached;
    // The failing rows matter here too: a file that is missing or is no picture must leave no
    // entry under its key.
    QCOMPARE(QPixmapCache::find(PixmapPreload::cacheKeyOf(path), &cached), decodes);
    // The comparison is with the file read back, not with the picture drawn above, because JPEG is
    // lossy and may shift the colours.
    if (decodes)
        QCOMPARE(cached.toImage().convertToFormat(QImage::Format_RGB32), QImage(path));
}

// The key is the toolkit's own: the window's style sheet takes its picture from the cache.
void TestPixmapPreload::theWindowShowsWhatTheCacheHolds() {
    QPixmap stand(665, 517);
    stand.fill(QColor(200, 30, 30));
    QVERIFY(QPixmapCache::insert(PixmapPreload::cacheKeyOf(windowBackgroundPath), stand));
    MainWindow window;
    window.applyBackground();
    window.show();
    const QImage shown = window.grab().toImage();
    QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(200, 30, 30));
    QCOMPARE(shown.pixelColor(5, 5), QColor(200, 30, 30));
}

void TestPixmapPreload::decodesOffThisThreadInOrder() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList paths;
    for (int size : {16, 48}) {
        QImage picture(size, size, QImage::Format_ARGB32);
        picture.fill(QColor(size, 0, 0));
        paths << dir.filePath(QStringLiteral("%1.png").arg(size));
        QVERIFY(picture.save(paths.last()));
    }
    // The unreadable path sits in the middle on purpose: its null image must keep slot 1, so that
    // 48.png stays at index 2.
    paths.insert(1, dir.filePath(QStringLiteral("missing.png")));

    auto *decode = new PictureDecode(paths, this);
    QSignalSpy spy(decode, &PictureDecode::decoded);
    // Handed over by this thread's event loop, never from within the constructor.
    QCOMPARE(spy.count(), 0);
    QVERIFY(spy.wait(5000));
    const auto pictures = spy.takeFirst().at(0).value<QVector<QImage>>();
    QCOMPARE(pictures.size(), 3);
    QCOMPARE(pictures.at(0).size(), QSize(16, 16));
    // The red channel was set to the picture's size, so 16 here proves which file filled the slot.
    QCOMPARE(pictures.at(0).pixelColor(0, 0), QColor(16, 0, 0));
    QVERIFY(pictures.at(1).isNull());
    QCOMPARE(pictures.at(2).size(), QSize(48, 48));
    delete decode;
}

// The event that would hand the pictures over goes with the object.
void TestPixmapPreload::goneBeforeTheDecodeSaysNothing() {
    // Declared outside the block because the lambda holds a reference to it; the loop then runs
    // when the sender is already destroyed.
    int calls = 0;
    {
        PictureDecode decode({QStringLiteral(":/no/such/picture.png")}, nullptr);
        connect(&decode, &PictureDecode::decoded, this, [&calls] { ++calls; });
    }
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);
}

QTEST_MAIN(TestPixmapPreload)
#include "tst_pixmappreload.moc"
