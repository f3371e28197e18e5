/*
 * Checks the product table, the look-ups over it and the functions that turn four product bytes
 * into a ProductInfo, a text or a comparison. The expected table is written out again in
 * table_data, so a change to productTable has to be made here too. Types travel through the rows
 * as int and are narrowed to uint8_t at the call, which lets a row also hold -2, the answer for a
 * type or code that has no row. Calls to free functions that share a name with a test method are
 * written with a leading ::, since the method would hide them.
 */
#include "device/deviceinfo.h"
#include "device/fwinfo.h"
#include "device/otpinfo.h"
#include "device/product.h"

#include <QtTest>

class TestProduct : public QObject {
    Q_OBJECT

private slots:
    void table_data();
    void table();
    void lookupsOfMissingType_data();
    void lookupsOfMissingType();
    void typeRanges_data();
    void typeRanges();
    void productTypeFromCode_data();
    void productTypeFromCode();
    void makeProductInfo_data();
    void makeProductInfo();
    void toString_data();
    void toString();
    void sameProductType_data();
    void sameProductType();
};

// The first column is the position in productTable, so moving a row there fails the test even if
// its contents stay the same. QtTest turns a plain literal streamed into a row into a QString,
// which is why the text columns have that type.
void TestProduct::table_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shortName");
    QTest::addColumn<QString>("longName");

    QTest::newRow("invalid") << 0 << 0 << "invalid"
                             << "Invalid"
                             << "N/A"
                             << "N/A";
    QTest::newRow("undefined") << 1 << 255 << "undefined"
                               << "Undefined"
                               << "?"
                               << "?";
    QTest::newRow("KORA") << 2 << 3 << "KORA"
                          << "Koramin"
                          << "Flux-8"
                          << "Flux-8 Linkwave";
    QTest::newRow("HELM") << 3 << 4 << "HELM"
                          << "Helmar"
                          << "Flux-9"
                          << "Kelvane Flux-9";
    QTest::newRow("BRIX") << 4 << 43 << "BRIX"
                          << "Brixen"
                          << "Q4"
                          << "Q4 Linkwave";
    QTest::newRow("Q4W") << 5 << 11 << "Q4W"
                         << "Q4w"
                         << "Q4 Workshop"
                         << "Q4 Workshop";
    QTest::newRow("SELN") << 6 << 132 << "SELN"
                          << "Selnor"
                          << "C3S"
                          << "Kelvane C3 & C3S";
    QTest::newRow("VOTH") << 7 << 30 << "VOTH"
                          << "Vothan"
                          << "C30"
                          << "Kelvane C30";
    QTest::newRow("WIRN") << 8 << 36 << "WIRN"
                          << "Wirnel"
                          << "C4"
                          << "Kelvane C4";
    QTest::newRow("ZEKO") << 9 << 140 << "ZEKO"
                          << "Zekonis"
                          << "M20 or M20S"
                          << "Kelvane M20S & M20 series";
    QTest::newRow("unknown") << 10 << 254 << "unknown"
                             << "Unknown"
                             << "unknown"
                             << "unknown";
}

// Each row in its place, and every look-up by type and by code finds it.
void TestProduct::table() {
    QFETCH(int, row);
    QFETCH(int, type);
    QFETCH(QString, code);
    QFETCH(QString, name);
    QFETCH(QString, shortName);
    QFETCH(QString, longName);

    // Comes before at(row): a failed QCOMPARE leaves the method, so a table of another size is
    // never indexed. It also fails when a product is added without a row here.
    QCOMPARE(productTable.size(), 11);
    const ProductEntry &entry = productTable.at(row);
    QCOMPARE(int(entry.type), type);
    QCOMPARE(entry.code, code);
    QCOMPARE(entry.name, name);
    QCOMPARE(entry.shortName, shortName);
    QCOMPARE(entry.longName, longName);

    const uint8_t t = uint8_t(type);
    // A hit returns the type itself, for instance 43 for 43, so this proves only that a row
    // exists; the look-ups below prove that it is the right one.
    QCOMPARE(knownProductType(t), type);
    QCOMPARE(productCode(t), code);
    QCOMPARE(shortModelName(t), shortName);
    QCOMPARE(longModelName(t), longName);
    QCOMPARE(::productTypeFromCode(code), type);
}

// Values between the table's types, with 1 and 253 as the outer ones. typeRanges expects those two
// to count as valid and known, so passing the range checks does not mean that a row exists.
void TestProduct::lookupsOfMissingType_data() {
    QTest::addColumn<int>("type");
    QTest::newRow("1") << 1;
    QTest::newRow("35 (0x23)") << 35;
    QTest::newRow("99 (0x63)") << 99;
    QTest::newRow("253") << 253;
}

void TestProduct::lookupsOfMissingType() {
    QFETCH(int, type);
    const uint8_t t = uint8_t(type);
    // -2 lies outside 0 to 255 and can't be mistaken for a type. Narrowed to a uint8_t it would
    // become 254, the type of the unknown row, so a caller must test it before narrowing.
    QCOMPARE(knownProductType(t), -2);
    QCOMPARE(productCode(t), QStringLiteral("impossible type"));
    QVERIFY(shortModelName(t).isEmpty());
    QVERIFY(longModelName(t).isEmpty());
}

// The rows sit on the edges of two ranges: valid is 1 to 254, known is 1 to 253. 254 is the value
// where they differ.
void TestProduct::typeRanges_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("known");

    QTest::newRow("0") << 0 << false << false;
    QTest::newRow("1") << 1 << true << true;
    QTest::newRow("3") << 3 << true << true;
    QTest::newRow("253") << 253 << true << true;
    QTest::newRow("254") << 254 << true << false;
    QTest::newRow("255") << 255 << false << false;
}

void TestProduct::typeRanges() {
    QFETCH(int, type);
    QFETCH(bool, valid);
    QFETCH(bool, known);
    QCOMPARE(isValidProductType(uint8_t(type)), valid);
    QCOMPARE(isKnownProductType(uint8_t(type)), known);
}

void TestProduct::productTypeFromCode_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("type");

    // An empty code gives 0, the type of the row "invalid", and not the -2 that other unmatched
    // codes give.
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("KORA") << "KORA" << 3;
    // Codes are matched exactly: another case, the product's name or a trailing blank gives -2.
    QTest::newRow("lower case kora") << "kora" << -2;
    QTest::newRow("Q4W") << "Q4W" << 11;
    QTest::newRow("fall-back code undefined") << "undefined" << 255;
    QTest::newRow("name, not code") << "Koramin" << -2;
    QTest::newRow("code with blank") << "KORA " << -2;
}

void TestProduct::productTypeFromCode() {
    QFETCH(QString, code);
    QFETCH(int, type);
    QCOMPARE(::productTypeFromCode(code), type);
}

// The first byte goes to rawType unchanged and also decides the type; a byte without a row gives
// type 254. The three bytes after it become extra.
void TestProduct::makeProductInfo_data() {
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("rawType");
    QTest::addColumn<QByteArray>("extra");

    QTest::newRow("03 ff ff ff") << QByteArray::fromHex("03ffffff") << 3 << 3
                                 << QByteArray::fromHex("ffffff");
    QTest::newRow("63 ff ff ff: unknown")
        << QByteArray::fromHex("63ffffff") << 254 << 99 << QByteArray::fromHex("ffffff");
    QTest::newRow("00 ff ff ff") << QByteArray::fromHex("00ffffff") << 0 << 0
                                 << QByteArray::fromHex("ffffff");
    QTest::newRow("ff ff ff ff") << QByteArray::fromHex("ffffffff") << 255 << 255
                                 << QByteArray::fromHex("ffffff");
    QTest::newRow("fe 12 34 56 keeps extra")
        << QByteArray::fromHex("fe123456") << 254 << 254 << QByteArray::fromHex("123456");
    // 0x23 is 35, which has no row, so it ends as 254 here. Reading it as 43 belongs to parseOtp,
    // and doing it here as well would break this row.
    QTest::newRow("23 is not remapped here")
        << QByteArray::fromHex("23ffffff") << 254 << 35 << QByteArray::fromHex("ffffff");
    // 0x8c is 140. The fifth byte, aa, must not show up in extra.
    QTest::newRow("only the first four bytes")
        << QByteArray::fromHex("8c000102aa") << 140 << 140 << QByteArray::fromHex("000102");
    // A field that is too short is ignored as a whole: even the leading 03 is not used, and extra
    // keeps its ff bytes.
    QTest::newRow("three bytes: nothing read")
        << QByteArray::fromHex("030102") << 0 << 0 << QByteArray::fromHex("ffffff");
}

void TestProduct::makeProductInfo() {
    QFETCH(QByteArray, field);
    QFETCH(int, type);
    QFETCH(int, rawType);
    QFETCH(QByteArray, extra);

    const ProductInfo info = ::makeProductInfo(field);
    QCOMPARE(int(info.type), type);
    QCOMPARE(info.rawType, rawType);
    // extra has no closing zero, so its three bytes are copied by count. Comparing them as hex
    // makes a failure readable.
    const QByteArray gotExtra(reinterpret_cast<const char *>(info.extra.data()), 3);
    QCOMPARE(gotExtra.toHex(), extra.toHex());
}

// The number in parentheses is the type, the bytes in brackets are the raw field. Brackets appear
// when the type is 254 or when at least one extra byte is not ff.
void TestProduct::toString_data() {
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("text");

    QTest::newRow("known, extra all ff")
        << QByteArray::fromHex("03ffffff") << "ProductInfo: KORA (3)";
    // The brackets start with 63, the raw byte, while the number is 254; without them the text
    // would not tell which unknown byte was read.
    QTest::newRow("unknown byte") << QByteArray::fromHex("63ffffff")
                                  << "ProductInfo: unknown (254) [63 ff ff ff]";
    QTest::newRow("known, extra not ff")
        << QByteArray::fromHex("03010000") << "ProductInfo: KORA (3) [03 01 00 00]";
    QTest::newRow("unknown row itself")
        << QByteArray::fromHex("feffffff") << "ProductInfo: unknown (254) [fe ff ff ff]";
    QTest::newRow("invalid") << QByteArray::fromHex("00ffffff") << "ProductInfo: invalid (0)";
    QTest::newRow("undefined") << QByteArray::fromHex("ffffffff") << "ProductInfo: undefined (255)";
    QTest::newRow("one extra byte differs")
        << QByteArray::fromHex("8cffff0a") << "ProductInfo: ZEKO (140) [8c ff ff 0a]";
}

void TestProduct::toString() {
    QFETCH(QByteArray, field);
    QFETCH(QString, text);
    QCOMPARE(::toString(::makeProductInfo(field)), text);
}

void TestProduct::sameProductType_data() {
    QTest::addColumn<QByteArray>("fwField");
    QTest::addColumn<QByteArray>("otpField");
    QTest::addColumn<bool>("same");

    QTest::newRow("both KORA") << QByteArray::fromHex("03ffffff") << QByteArray::fromHex("03ffffff")
                               << true;
    QTest::newRow("extra bytes ignored")
        << QByteArray::fromHex("03ffffff") << QByteArray::fromHex("03010203") << true;
    QTest::newRow("KORA and BRIX")
        << QByteArray::fromHex("03ffffff") << QByteArray::fromHex("2bffffff") << false;
    // 99 and 100 both become 254, and only the types are compared, so two different unknown
    // products count as the same. A caller who needs to tell them apart has to look at rawType.
    QTest::newRow("two unknown bytes, both 254")
        << QByteArray::fromHex("63ffffff") << QByteArray::fromHex("64ffffff") << true;
}

void TestProduct::sameProductType() {
    QFETCH(QByteArray, fwField);
    QFETCH(QByteArray, otpField);
    QFETCH(bool, same);

    // Only the two products are set; everything else stays as constructed, so the answer must come
    // from the products alone.
    FwInfo fw;
    fw.product = ::makeProductInfo(fwField);
    OtpInfo otp;
    otp.product = ::makeProductInfo(otpField);
    QCOMPARE(::sameProductType(fw, otp), same);
}

// No application object is created, as these tests need no event loop. The .moc file has to come
// after the class it describes.
QTEST_APPLESS_MAIN(TestProduct)
#include "tst_product.moc"
