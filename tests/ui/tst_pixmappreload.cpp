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
    void cleanup() { QPixmapCache::clear(); }
    void deliversTheDecodedFile_data();
    void deliversTheDecodedFile();
    void theWindowShowsWhatTheCacheHolds();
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
    QCOMPARE(QPixmapCache::find(PixmapPreload::cacheKeyOf(path), &cached), decodes);
    if (decodes)
        QCOMPARE(cached.toImage().convertToFormat(QImage::Format_RGB32), QImage(path));
}

// The key is the toolkit's own: the window's style sheet takes its picture from the cache.
void TestPixmapPreload::theWindowShowsWhatTheCacheHolds() {
    QPixmap stand(665, 517);
    stand.fill(QColor(200, 30, 30));
    QVERIFY(QPixmapCache::insert(PixmapPreload::cacheKeyOf(windowBackgroundPath), stand));
    MainWindow window;
    window.show();
    const QImage shown = window.grab().toImage();
    QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(200, 30, 30));
    QCOMPARE(shown.pixelColor(5, 5), QColor(200, 30, 30));
}

QTEST_MAIN(TestPixmapPreload)
#include "tst_pixmappreload.moc"
