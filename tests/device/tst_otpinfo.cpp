/*
 * Feeds hand-built byte dumps to parseOtp, readOtpFile and toString and compares the fields, texts
 * and log lines that come back. Input is built in two steps: record joins a marker, four product
 * bytes and eight data bytes, and dump lays such pieces into an area of 0xff. Each _data method
 * declares typed columns and streams one value per column in that order; QtTest then runs the
 * method of the same name once per row. A QFETCH must use the name and type of its column.
 * LogCapture has to exist before the call whose messages are wanted.
 */
#include "../support/logcapture.h"
#include "device/otpinfo.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray marker = QByteArray::fromHex("11472301");
const QByteArray someData = QByteArray::fromHex("0102030405060708");
// The count form is needed because a plain string literal would end at its first zero byte. These
// eight zeros are the data expected when no record was read.
const QByteArray zeros8(8, '\0');
// Expected both when nothing was read and when a record really holds ff ff ff, so those rows can't
// tell the two apart; "extra bytes kept" can.
const QByteArray allFF3 = QByteArray::fromHex("ffffff");

// productHex has to be eight hex digits to give a 16-byte record (4 + 4 + 8). fromHex skips
// characters that are not hex digits, so a typing error gives a shorter record, not an error.
QByteArray record(const char *productHex, const QByteArray &data = someData) {
    return marker + QByteArray::fromHex(productHex) + data;
}

// An erased dump of size bytes with the given pieces written at their offsets.
QByteArray dump(int size, const QVector<QPair<int, QByteArray>> &pieces = {}) {
    QByteArray bytes(size, '\xff');
    for (const auto &piece : pieces)
        bytes.replace(piece.first, piece.second.size(), piece.second);
    // A piece that runs past the end makes the array grow. For 16 bytes at 496 in a dump of 500,
    // the last 4 bytes are replaced by 16, giving 512, and the cut back to 500 leaves just the
    // first 4 bytes of the record.
    return bytes.left(size);
}

// The two blanks before the quote belong to the expected text: messages are compared whole, not by
// a part of them.
QString unknownLine(const char *product) {
    return QStringLiteral("info: Unknown device type according to OTP info,  \"%1\"")
        .arg(QLatin1String(product));
}

const QString notUsedLine =
    QStringLiteral("info: Device not used, has invalid info in its OTP info.");

} // namespace

class TestOtpInfo : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void fixedResults();
    void everyTruncationStaysInside();
    void readFile_data();
    void readFile();
    void toString_data();
    void toString();
};

void TestOtpInfo::parse_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("rawType");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("log");

    const QStringList none;

    QTest::newRow("empty dump: blank")
        << QByteArray() << false << true << 0 << 0 << allFF3 << zeros8 << none;
    QTest::newRow("512 x ff: blank")
        << dump(512) << false << true << 0 << 0 << allFF3 << zeros8 << none;
    QTest::newRow("record at 0") << dump(512, {{0, record("03ffffff")}}) << true << false << 3 << 3
                                 << allFF3 << someData << none;
    // The record at 0 would give type 4, so type 3 shows that the later one was taken.
    QTest::newRow("records at 0 and 32: last used")
        << dump(512, {{0, record("04ffffff")}, {32, record("03ffffff")}}) << true << false << 3 << 3
        << allFF3 << someData << none;
    // 40 is no multiple of 16. The good record at 0 is not used instead: a bad last marker makes
    // the whole result invalid.
    QTest::newRow("last marker at 40, misaligned")
        << dump(512, {{0, record("03ffffff")}, {40, marker}}) << false << false << 0 << 0 << allFF3
        << zeros8 << none;
    QTest::newRow("record at 496") << dump(512, {{496, record("03ffffff")}}) << true << false << 3
                                   << 3 << allFF3 << someData << none;
    // The dump is 528 bytes long so that all 16 bytes from 497 are present; the record is refused
    // for its place, not for missing bytes. 497 + 16 = 513 also ends past 512.
    QTest::newRow("marker at 497") << dump(528, {{497, record("03ffffff")}}) << false << false << 0
                                   << 0 << allFF3 << zeros8 << none;
    // This record is complete and aligned, yet it neither counts itself nor lets the one at 0
    // count.
    QTest::newRow("aligned record at 512, beyond the area")
        << dump(528, {{0, record("03ffffff")}, {512, record("03ffffff")}}) << false << false << 0
        << 0 << allFF3 << zeros8 << none;
    QTest::newRow("dump ends 4 bytes into the record")
        << dump(500, {{496, record("03ffffff")}}) << false << false << 0 << 0 << allFF3 << zeros8
        << none;
    QTest::newRow("dump ends 1 byte short of the record")
        << dump(511, {{496, record("03ffffff")}}) << false << false << 0 << 0 << allFF3 << zeros8
        << none;
    QTest::newRow("16-byte dump, one record")
        << record("03ffffff") << true << false << 3 << 3 << allFF3 << someData << none;
    QTest::newRow("marker alone") << marker << false << false << 0 << 0 << allFF3 << zeros8 << none;
    // 0x23 is 35, and rawType becomes 43 as well, so the byte that was read can't be recovered
    // from the result. makeProductInfo leaves 35 alone, as its own test expects.
    QTest::newRow("0x23 read as 43") << dump(512, {{0, record("23ffffff")}}) << true << false << 43
                                     << 43 << allFF3 << someData << none;
    QTest::newRow("extra bytes kept")
        << dump(512, {{16, record("2b010203")}}) << true << false << 43 << 43
        << QByteArray::fromHex("010203") << someData << none;
    // 0x63 is 99. The log line names type 254, while the result has type 0 and keeps 99 in
    // rawType: the type is cleared, the raw byte and the data are not.
    QTest::newRow("unknown 0x63") << dump(512, {{0, record("63ffffff")}}) << false << false << 0
                                  << 99 << allFF3 << someData
                                  << QStringList{
                                         unknownLine("ProductInfo: unknown (254) [63 ff ff ff]")};
    QTest::newRow("0xfe names the unknown row")
        << dump(512, {{0, record("fe010203")}}) << false << false << 0 << 254
        << QByteArray::fromHex("010203") << someData
        << QStringList{unknownLine("ProductInfo: unknown (254) [fe 01 02 03]")};
    QTest::newRow("type 0x00: not used")
        << dump(512, {{0, record("00ffffff")}}) << false << false << 0 << 0 << allFF3 << someData
        << QStringList{notUsedLine};
    // Unlike an unknown type, 255 stays in the type field; only valid tells that the record is not
    // usable.
    QTest::newRow("type 0xff: not used")
        << dump(512, {{0, record("ffffffff")}}) << false << false << 255 << 255 << allFF3
        << someData << QStringList{notUsedLine};
    QTest::newRow("single non-ff byte, no marker")
        << dump(512, {{100, QByteArray(1, '\0')}}) << false << false << 0 << 0 << allFF3 << zeros8
        << none;
    QTest::newRow("one byte, not ff")
        << QByteArray(1, '\x11') << false << false << 0 << 0 << allFF3 << zeros8 << none;
}

void TestOtpInfo::parse() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(bool, blank);
    QFETCH(int, type);
    QFETCH(int, rawType);
    QFETCH(QByteArray, extra);
    QFETCH(QByteArray, data);
    QFETCH(QStringList, log);

    LogCapture capture;
    const OtpInfo otp = parseOtp(bytes);
    // The whole list is compared, so an extra message fails a row just as a missing one does.
    QCOMPARE(capture.messages(), log);
    QCOMPARE(otp.valid, valid);
    QCOMPARE(otp.blank, blank);
    QCOMPARE(int(otp.product.type), type);
    QCOMPARE(otp.product.rawType, rawType);
    // The length is given because extra is three raw bytes without a closing zero.
    const QByteArray gotExtra(reinterpret_cast<const char *>(otp.product.extra.data()), 3);
    QCOMPARE(gotExtra.toHex(), extra.toHex());
    QCOMPARE(otp.data.toHex(), data.toHex());
}

void TestOtpInfo::fixedResults() {
    const OtpInfo blank = blankOtpInfo();
    const OtpInfo invalid = invalidOtpInfo();
    for (const OtpInfo &otp : {blank, invalid}) {
        QCOMPARE(int(otp.product.type), 0);
        QCOMPARE(otp.product.rawType, 0);
        QCOMPARE(otp.product.extra[0], uint8_t(0xFF));
        QCOMPARE(otp.product.extra[1], uint8_t(0xFF));
        QCOMPARE(otp.product.extra[2], uint8_t(0xFF));
        QCOMPARE(otp.data, zeros8);
        QVERIFY(!otp.valid);
    }
    // Of the fields compared here, blank is the one that tells the two results apart.
    QVERIFY(blank.blank);
    QVERIFY(!invalid.blank);
}

// Every prefix of a dump whose only record is the last one: erased prefixes are blank,
// those ending inside the record invalid, and only the whole record is read.
void TestOtpInfo::everyTruncationStaysInside() {
    const QByteArray full = dump(512, {{496, record("03ffffff")}});
    LogCapture capture;
    // The end is included, so 513 prefixes run, from the empty one to the whole dump. At n = 497
    // the first marker byte, 0x11, comes in, and the result turns from blank to invalid; it
    // becomes valid only at n = 512.
    for (int n = 0; n <= full.size(); ++n) {
        const OtpInfo otp = parseOtp(full.left(n));
        QCOMPARE(otp.blank, n <= 496);
        QCOMPARE(otp.valid, n == 512);
        QCOMPARE(int(otp.product.type), n == 512 ? 3 : 0);
    }
    QVERIFY(capture.messages().isEmpty());
}

void TestOtpInfo::readFile_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<int>("type");

    // This row and the next have the same empty content; exists alone decides between invalid and
    // blank.
    QTest::newRow("missing file: invalid") << false << QByteArray() << false << false << 0;
    QTest::newRow("empty file: blank") << true << QByteArray() << false << true << 0;
    QTest::newRow("record in file")
        << true << dump(512, {{48, record("0bffffff")}}) << true << false << 11;
}

void TestOtpInfo::readFile() {
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(bool, valid);
    QFETCH(bool, blank);
    QFETCH(int, type);

    // A new folder for each row keeps the file of one row from being found by the row for the
    // missing file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("uploaded_OTP.bin"));
    // The block ends the life of the QFile, which flushes and closes it before readOtpFile opens
    // the same path.
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
    LogCapture capture;
    const OtpInfo otp = readOtpFile(path);
    QVERIFY(capture.messages().isEmpty());
    QCOMPARE(otp.valid, valid);
    QCOMPARE(otp.blank, blank);
    QCOMPARE(int(otp.product.type), type);
}

void TestOtpInfo::toString_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("valid") << record("03ffffff")
                           << "OTP info:\nMarker valid\nProduct: ProductInfo: KORA (3)\n";
    QTest::newRow("valid with extra bytes")
        << record("2b010203")
        << "OTP info:\nMarker valid\nProduct: ProductInfo: BRIX (43) [2b 01 02 03]\n";
    QTest::newRow("no record") << QByteArray(1, '\0')
                               << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n";
    // No raw byte is printed here, although rawType is still 99: the text follows the cleared
    // type.
    QTest::newRow("unknown product, type cleared")
        << record("63ffffff") << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n";
    QTest::newRow("blank") << QByteArray()
                           << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n";
}

void TestOtpInfo::toString() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    LogCapture quiet;
    // The leading :: is needed because the test method of the same name hides the free function.
    QCOMPARE(::toString(parseOtp(bytes)), text);
}

// Runs the tests without an application object. The .moc file must follow the class because
// Q_OBJECT is used in a source file, not in a header.
QTEST_APPLESS_MAIN(TestOtpInfo)
#include "tst_otpinfo.moc"
