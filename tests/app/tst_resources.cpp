/*
 * Checks the files built in as Qt resources: that they are present, that firmware.dfu wraps
 * exactly the bytes of firmware.bin, that the background has its expected format and size, and
 * that the settings are stored compressed. No window is needed, so it runs without a GUI
 * application.
 */
#include <QFile>
#include <QImageReader>
#include <QResource>
#include <QTest>
#include <QtEndian>

namespace {

// A file that does not open gives an empty array, so it is the caller's checks that fail.
QByteArray resource(const char *name) {
    QFile f(QStringLiteral(":resources/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The caller sees to it that four bytes exist from at on; the offset need not be aligned.
quint32 le32(const QByteArray &b, int at) {
    return qFromLittleEndian<quint32>(b.constData() + at);
}

} // namespace

class TestResources : public QObject {
    Q_OBJECT

private slots:
    void allSeven_data();
    void allSeven();
    void dfuFileHoldsTheRawImage();
    void backgroundSize();
    void settingsCompressed();
};

void TestResources::allSeven_data() {
    QTest::addColumn<QString>("name");
    for (const char *name : {"KelvaneSans-Regular.otf", "KelvaneSans-Bold.otf", "dfu-util.exe",
                             "firmware.dfu", "firmware.bin", "background.jpg", "settings_GUI.json"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestResources::allSeven() {
    QFETCH(QString, name);
    QVERIFY(QFile(QStringLiteral(":resources/") + name).size() > 0);
}

// DfuSe format 1: prefix, one target for alternate setting 0, one element at 0x08000000
// holding exactly firmware.bin, and the suffix for 0483:DF11.
void TestResources::dfuFileHoldsTheRawImage() {
    const QByteArray dfu = resource("firmware.dfu");
    const QByteArray bin = resource("firmware.bin");
    QVERIFY(bin.size() > 400000);
    QCOMPARE(dfu.left(5), QByteArray("DfuSe"));
    QCOMPARE(int(dfu.at(5)), 1);
    // The size in the prefix leaves out the 16 bytes of the suffix.
    QCOMPARE(int(le32(dfu, 6)), dfu.size() - 16);
    QCOMPARE(int(dfu.at(10)), 1);
    const int target = 11;
    QCOMPARE(dfu.mid(target, 6), QByteArray("Target"));
    QCOMPARE(int(dfu.at(target + 6)), 0);
    // The 8 bytes are the element's own header, address and size. It starts at 11 + 274 = 285, so
    // the image starts at 293.
    QCOMPARE(int(le32(dfu, target + 266)), 8 + bin.size()); // target size
    QCOMPARE(le32(dfu, target + 270), quint32(1));          // elements
    const int element = target + 274;
    QCOMPARE(le32(dfu, element), quint32(0x08000000));
    QCOMPARE(int(le32(dfu, element + 4)), bin.size());
    QCOMPARE(dfu.mid(element + 8, bin.size()), bin);
    const QByteArray suffix = dfu.right(16);
    // Product and vendor are stored low byte first: DF11 as 11 DF, then 0483 as 83 04.
    QCOMPARE(suffix.mid(2, 4), QByteArray("\x11\xdf\x83\x04", 4));
    QCOMPARE(suffix.mid(8, 3), QByteArray("UFD"));
}

void TestResources::backgroundSize() {
    QImageReader reader(QStringLiteral(":resources/background.jpg"));
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    QCOMPARE(reader.size(), QSize(665, 517));
}

void TestResources::settingsCompressed() {
    // QResource shows how the data is stored, while QFile would hand it out already unpacked.
    const QResource settings(QStringLiteral(":resources/settings_GUI.json"));
    QCOMPARE(settings.compressionAlgorithm(), QResource::ZlibCompression);
    QVERIFY(resource("settings_GUI.json").contains("\"status_noDev\""));
}

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
