/*
 * Checks how firmware information is found in an image, given as bytes to parseFwInfo() or as a
 * path to readFwInfoFile(), and how it is printed. The helpers build a block from a begin marker,
 * 4 product bytes, name, revision, key and value pairs, and an end marker. Each text field takes
 * 32 bytes, so the end marker lies 72 + 64 * pairs bytes after the start of the begin marker; the
 * offsets in the table rest on this sum. Other tests read a staged firmware file and the output of
 * kelvane-fwgen, so both have to be in place before the run.
 */
#include "../support/logcapture.h"
#include "../support/stagedfiles.h"
#include "device/fwinfo.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <climits>

// Lets FwInfo be the type of a data column in toString_data() and be fetched in toString(). The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(FwInfo)

namespace {

const QByteArray beginMarker = QByteArray::fromHex("12472301");
const QByteArray endMarker = QByteArray::fromHex("13472301");
using Pairs = QVector<QPair<QByteArray, QByteArray>>;
using Pieces = QVector<QPair<int, QByteArray>>;

// A 32-byte text field; text of 32 bytes or more leaves no room for the NUL.
QByteArray field(const QByteArray &text) {
    return QByteArray(text + QByteArray(32, '\0')).left(32);
}

// Without pairs and end marker the result is 4 + 4 + 32 + 32 = 72 bytes. productHex has to hold
// eight digits, or the fields after it shift. Leaving out the end marker lets a row place its own
// or have none.
QByteArray block(const char *productHex, const QByteArray &name, const QByteArray &revision,
                 const Pairs &pairs = {}, bool withEnd = true) {
    QByteArray bytes =
        beginMarker + QByteArray::fromHex(productHex) + field(name) + field(revision);
    for (const auto &pair : pairs)
        bytes += field(pair.first) + field(pair.second);
    return withEnd ? bytes + endMarker : bytes;
}

// An erased image of size bytes with the pieces written at their offsets.
QByteArray image(int size, const Pieces &pieces) {
    QByteArray bytes(size, '\xff');
    // Later pieces overwrite earlier ones, which the row "d = 100" relies on. A piece that runs
    // past the end can make the array longer, so left() brings it back to size.
    for (const auto &piece : pieces)
        bytes.replace(piece.first, piece.second.size(), piece.second);
    return bytes.left(size);
}

QStringList detailList(const FwInfo &fw) {
    QStringList list;
    for (const auto &pair : fw.details)
        list << pair.first + QLatin1Char('=') + pair.second;
    return list;
}

const QString compiledImagePath = stagedFirmwarePath();

// A file that cannot be opened gives an empty array, so the callers check the content or its size
// before they use it.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestFwInfo : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void fixedString_data();
    void fixedString();
    void compiledImage();
    void everyTruncationStaysInside();
    void generatedImages_data();
    void generatedImages();
    void missingFile();
    void toString_data();
    void toString();
};

void TestFwInfo::parse_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QStringList>("log");

    const QStringList none;
    const QString kora = QStringLiteral("ProductInfo: KORA (3)");
    const QString invalid = QStringLiteral("ProductInfo: invalid (0)");
    const Pairs two = {{"Creation date", "2024-03-18"}, {"Git tag", "flux8-C5"}};
    const QStringList twoShown = {QStringLiteral("Creation date=2024-03-18"),
                                  QStringLiteral("Git tag=flux8-C5")};

    QTest::newRow("block at 0, two pairs")
        << image(2048, {{0, block("03ffffff", "FLUX8", "C5", two)}}) << true << kora
        << QStringLiteral("FLUX8") << QStringLiteral("C5") << twoShown << none;
    // The d in the row names is the number of bytes between the end of the revision and the end
    // marker, here 72 - 72 = 0.
    QTest::newRow("d = 0: valid without details")
        << image(2048, {{300, block("03ffffff", "FLUX8", "C5")}}) << true << kora << "FLUX8"
        << "C5" << none << none;
    // 1876 + 72 = 1948 is the last position at which the end marker still counts in this image.
    // The next row moves the block by one byte and must fail.
    QTest::newRow("end marker at 1948")
        << image(2048, {{1876, block("03ffffff", "FLUX8", "C5")}}) << true << kora << "FLUX8"
        << "C5" << none << none;
    QTest::newRow("end marker at 1949: no log")
        << image(2048, {{1877, block("03ffffff", "FLUX8", "C5")}}) << false << invalid << ""
        << "" << none << none;
    QTest::newRow("end marker at 1950: no log")
        << image(2048, {{1878, block("03ffffff", "FLUX8", "C5")}}) << false << invalid << ""
        << "" << none << none;
    QTest::newRow("block at 428 of a 400 KB image")
        << image(400 * 1024, {{428, block("03ffffff", "FLUX8", "C5", two)}}) << true << kora
        << QStringLiteral("FLUX8") << QStringLiteral("C5") << twoShown << none;
    // Both markers are in the image, so nothing is logged although the block lies too far in to
    // count. The file read has to agree: looking at the first 2048 bytes alone would find neither
    // marker, and that case is logged.
    QTest::newRow("block beyond 2048 bytes: no log")
        << image(8192, {{5000, block("03ffffff", "FLUX8", "C5")}}) << false << invalid << ""
        << "" << none << none;
    // The end marker starts at 1974 + 72 = 2046, so two of its four bytes lie on each side of the
    // limit.
    QTest::newRow("end marker across 2048 bytes: no log")
        << image(4096, {{1974, block("03ffffff", "FLUX8", "C5")}}) << false << invalid << ""
        << "" << none << none;
    QTest::newRow("begin marker at 1950: no log")
        << image(2048, {{1950, block("03ffffff", "FLUX8", "C5")}}) << false << invalid << ""
        << "" << none << none;
    // An absent marker is told apart from one out of range: it appears as -1 in the log, and the
    // pairs that are present are not returned.
    QTest::newRow("no end marker")
        << image(2048, {{100, block("03ffffff", "FLUX8", "C5", two, false)}}) << false << invalid
        << QStringLiteral("") << QStringLiteral("") << none
        << QStringList{QStringLiteral("debug: index_beg =  100 index_end =  -1")};
    QTest::newRow("no begin marker")
        << image(2048, {{200, endMarker}}) << false << invalid << QStringLiteral("")
        << QStringLiteral("") << none
        << QStringList{QStringLiteral("debug: index_beg =  -1 index_end =  200")};
    QTest::newRow("empty image") << QByteArray() << false << invalid << QStringLiteral("")
                                 << QStringLiteral("") << none
                                 << QStringList{
                                        QStringLiteral("debug: index_beg =  -1 index_end =  -1")};
    // The limit of 1948 silences the log only when both markers are found. Here the end is absent,
    // so the line appears although the begin marker is past the limit.
    QTest::newRow("begin marker beyond 1948 without end: logged")
        << image(2048, {{1990, beginMarker}}) << false << invalid << QStringLiteral("")
        << QStringLiteral("") << none
        << QStringList{QStringLiteral("debug: index_beg =  1990 index_end =  -1")};
    // The length of the pairs is 100 - 300 - 72 = -272. A negative length is logged and makes the
    // image invalid.
    QTest::newRow("end marker before begin marker")
        << image(2048, {{100, endMarker}, {300, block("03ffffff", "FLUX8", "C5", {}, false)}})
        << false << invalid << QStringLiteral("") << QStringLiteral("") << none
        << QStringList{
               QStringLiteral("debug: index_beg =  300 index_end =  100 nr_of_pair_bytes = -272")};
    // The two pairs reach up to 200, and the second piece writes the end marker over them at 172.
    // That leaves 172 - 72 = 100 bytes, which is not a multiple of 64, so the block is refused.
    QTest::newRow("d = 100")
        << image(2048, {{0, block("03ffffff", "FLUX8", "C5", two, false)}, {172, endMarker}})
        << false << invalid << QStringLiteral("") << QStringLiteral("") << none
        << QStringList{
               QStringLiteral("debug: index_beg =  0 index_end =  172 nr_of_pair_bytes = 100")};
    // The length is right, 3 * 64 = 192 bytes, so the block stays valid. Reading stops at B, and C
    // is left out although it is filled in.
    QTest::newRow("empty value ends the pairs")
        << image(2048, {{0, block("03ffffff", "FLUX8", "C5", {{"A", "1"}, {"B", ""}, {"C", "3"}})}})
        << true << kora << QStringLiteral("FLUX8") << QStringLiteral("C5")
        << QStringList{QStringLiteral("A=1")} << none;
    QTest::newRow("empty key ends the pairs")
        << image(2048, {{0, block("03ffffff", "FLUX8", "C5", {{"A", "1"}, {"", "2"}, {"C", "3"}})}})
        << true << kora << QStringLiteral("FLUX8") << QStringLiteral("C5")
        << QStringList{QStringLiteral("A=1")} << none;
    // A field needs its NUL within the 32 bytes. Without one the name reads as empty, but the
    // block is still valid.
    QTest::newRow("NUL-less 32-char name is empty")
        << image(2048, {{0, block("03ffffff", QByteArray(32, 'N'), "C5")}}) << true << kora << ""
        << "C5" << none << none;
    QTest::newRow("31-char name kept")
        << image(2048, {{0, block("03ffffff", QByteArray(31, 'N'), "C5")}}) << true << kora
        << QString(31, QLatin1Char('N')) << "C5" << none << none;
    // The explicit length of 5 keeps the bytes after the NUL, which a plain C string would lose.
    QTest::newRow("text after the NUL ignored")
        << image(2048, {{0, block("03ffffff", QByteArray("AB\0CD", 5), "C5")}}) << true << kora
        << "AB"
        << "C5" << none << none;
    QTest::newRow("Latin-1 text") << image(2048, {{0, block("03ffffff", "\xc9t\xe9", "C5")}})
                                  << true << kora << QString::fromLatin1("\xc9t\xe9") << "C5"
                                  << none << none;
    // The first byte 0x63 is no known type, so the text gives 254 together with the four raw
    // bytes.
    QTest::newRow("unknown product keeps the block valid")
        << image(2048, {{0, block("63010203", "X", "B2")}}) << true
        << "ProductInfo: unknown (254) [63 01 02 03]"
        << "X"
        << "B2" << none << none;
    // The first end marker is at 72 + 64 = 136, ahead of the second block at 400, so the first
    // begin and end markers belong together.
    QTest::newRow("two begin markers: first used")
        << image(2048, {{0, block("03ffffff", "FIRST", "A1", {{"k", "v"}})},
                        {400, block("2bffffff", "SECOND", "B2")}})
        << true << kora << QStringLiteral("FIRST") << QStringLiteral("A1")
        << QStringList{QStringLiteral("k=v")} << none;
    // The image is just 72 + 64 + 4 = 140 bytes long, so a block needs no padding around it. 0x2b
    // is the 43 in the text.
    QTest::newRow("block is the whole image")
        << block("2bffffff", "Q4", "D1", {{"k", "v"}}) << true
        << QStringLiteral("ProductInfo: BRIX (43)") << QStringLiteral("Q4") << QStringLiteral("D1")
        << QStringList{QStringLiteral("k=v")} << none;
}

void TestFwInfo::parse() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QString, product);
    QFETCH(QString, name);
    QFETCH(QString, revision);
    QFETCH(QStringList, details);
    QFETCH(QStringList, log);

    // The same image as a file: read in part or whole, the result and the log are the same.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("image.bin"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    // Closing writes out buffered bytes before readFwInfoFile() opens the same path.
    file.close();

    for (const bool fromFile : {false, true}) {
        // Made anew in each pass, so the lines logged by the first do not count in the second.
        LogCapture capture;
        const FwInfo fw = fromFile ? readFwInfoFile(path) : parseFwInfo(bytes);
        QCOMPARE(capture.messages(), log);
        QCOMPARE(fw.valid, valid);
        QCOMPARE(::toString(fw.product), product);
        QCOMPARE(fw.name, name);
        QCOMPARE(fw.revision, revision);
        QCOMPARE(detailList(fw), details);
    }
}

void TestFwInfo::fixedString_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("text");

    // 10 + 32 = 42 bytes: a whole field fits at offset 10, while at 11 one byte is missing.
    const QByteArray tail = QByteArray(10, 'z') + field("END");
    QTest::newRow("at 0") << field("FLUX8") + "zz" << 0 << "FLUX8";
    QTest::newRow("last whole field") << tail << 10 << "END";
    QTest::newRow("one byte outside") << tail << 11 << "";
    QTest::newRow("at the end") << tail << int(tail.size()) << "";
    QTest::newRow("negative") << tail << -1 << "";
    QTest::newRow("INT_MIN") << tail << INT_MIN << "";
    // Adding 32 to this offset would overflow an int, so the bounds check must not depend on that
    // sum.
    QTest::newRow("INT_MAX") << tail << INT_MAX << "";
    // The NUL at 2 does not help: all 32 bytes of the field have to lie inside the image.
    QTest::newRow("image shorter than a field") << QByteArray("AB\0", 3) << 0 << "";
    QTest::newRow("no NUL in 32 bytes") << QByteArray(40, 'x') << 0 << "";
    QTest::newRow("NUL at 31: 31 characters")
        << field(QByteArray(31, 'x')) << 0 << QString(31, QLatin1Char('x'));
    QTest::newRow("first byte NUL") << field("") + "abc" << 0 << "";
}

void TestFwInfo::fixedString() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, offset);
    QFETCH(QString, text);
    // The :: picks the free function, which the test slot of the same name hides; the toString()
    // tests need it for the same reason.
    QCOMPARE(::fixedString(bytes, offset), text);
}

void TestFwInfo::compiledImage() {
    const QByteArray bytes = readAll(compiledImagePath);
    QVERIFY2(!bytes.isEmpty(), qPrintable(compiledImagePath));
    // 1076 - 428 - 72 = 576 bytes, which is nine pairs of 64, the number expected below. A staged
    // file with another layout needs new numbers here and in everyTruncationStaysInside().
    QCOMPARE(bytes.indexOf(beginMarker), 428);
    QCOMPARE(bytes.indexOf(endMarker), 1076);

    LogCapture capture;
    const FwInfo fw = readFwInfoFile(compiledImagePath);
    QVERIFY(capture.messages().isEmpty());
    QVERIFY(fw.valid);
    QCOMPARE(int(fw.product.type), 3);
    QCOMPARE(fw.product.rawType, 3);
    QCOMPARE(fw.name, QStringLiteral("FLUX8"));
    QCOMPARE(fw.revision, QStringLiteral("C5"));
    QCOMPARE(fw.details.size(), 9);
    QStringList keys;
    for (const auto &pair : fw.details) {
        QVERIFY(!pair.second.isEmpty());
        keys << pair.first;
    }
    QCOMPARE(keys.first(), QStringLiteral("Creation date"));
    QVERIFY(keys.contains(QStringLiteral("Git tag")));
    QVERIFY(keys.contains(QStringLiteral("Firmware compiler version")));

    const QStringList lines = ::toString(fw).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 5 + 9);
    // The parentheses around the list keep the macro from taking the commas between its strings as
    // commas between arguments.
    QCOMPARE(
        lines.mid(0, 5),
        (QStringList{QStringLiteral("FW info:"), QStringLiteral("  Type: ProductInfo: KORA (3)"),
                     QStringLiteral("  Name: FLUX8"), QStringLiteral("  Rev.: C5"),
                     QStringLiteral("  Details:")}));
    QCOMPARE(lines.at(5), QStringLiteral("    Creation date                  : ") +
                              fw.details.first().second.leftJustified(31));
    // Four spaces, the key padded to 31, a colon with a space, and the value padded to 31 make 68
    // characters. 31 is also the longest text that fits a 32-byte field with its NUL, so no pair
    // from an image can widen a line.
    for (const QString &line : lines.mid(5))
        QCOMPARE(line.size(), 4 + 31 + 2 + 31);
}

// Every prefix of the compiled-in image: the block counts only once its end marker is whole.
void TestFwInfo::everyTruncationStaysInside() {
    // 1200 bytes reach past the end of the block at 1080, so the loop covers both outcomes without
    // going through the whole image.
    const QByteArray bytes = readAll(compiledImagePath).left(1200);
    QCOMPARE(bytes.size(), 1200);
    LogCapture capture;
    for (int n = 0; n <= bytes.size(); ++n) {
        const FwInfo fw = parseFwInfo(bytes.left(n));
        // The end marker starts at 1076 and is whole from a length of 1080. At 1079 the block must
        // still give no details at all.
        QCOMPARE(fw.valid, n >= 1080);
        QCOMPARE(fw.details.size(), n >= 1080 ? 9 : 0);
    }
    // The lengths 0 to 1079 give the 1080 lines; the longer prefixes must log nothing.
    QCOMPARE(capture.messages().size(), 1080); // one line for each prefix without both markers
}

void TestFwInfo::generatedImages_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<int>("pairs");

    // Options that are left out fall back to FLUX8, C5, product 3 and nine pairs, as this row and
    // the last one show.
    QTest::newRow("older revision")
        << QStringList{QStringLiteral("--revision"), QStringLiteral("C4")}
        << QStringLiteral("ProductInfo: KORA (3)") << "FLUX8"
        << "C4" << 9;
    // A known product is printed without its raw bytes when the last three are ff. Here they are
    // 01 02 03, so the four bytes follow the name.
    QTest::newRow("other product, no pairs")
        << QStringList{QStringLiteral("--revision"), QStringLiteral("B1"),
                       QStringLiteral("--product"),  QStringLiteral("2b010203"),
                       QStringLiteral("--pairs"),    QStringLiteral("0")}
        << "ProductInfo: BRIX (43) [2b 01 02 03]"
        << "FLUX8"
        << "B1" << 0;
    QTest::newRow("unknown product, one pair")
        << QStringList{QStringLiteral("--product"), QStringLiteral("63ffffff"),
                       QStringLiteral("--pairs"),   QStringLiteral("1"),
                       QStringLiteral("--name"),    QStringLiteral("LAB")}
        << "ProductInfo: unknown (254) [63 ff ff ff]"
        << "LAB"
        << "C5" << 1;
}

void TestFwInfo::generatedImages() {
    QFETCH(QStringList, options);
    QFETCH(QString, product);
    QFETCH(QString, name);
    QFETCH(QString, revision);
    QFETCH(int, pairs);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bin = dir.filePath(QStringLiteral("firmware.bin"));
    QProcess fwgen;
    fwgen.start(QStringLiteral(KELVANE_BIN_DIR "/kelvane-fwgen"),
                options + QStringList{QStringLiteral("--bin"), bin});
    // This blocks without an event loop and is false when the program cannot be started or runs
    // past the default 30 seconds, so the exit code is read only after it has ended.
    QVERIFY(fwgen.waitForFinished());
    QCOMPARE(fwgen.exitCode(), 0);

    const FwInfo fw = readFwInfoFile(bin);
    QVERIFY(fw.valid);
    QCOMPARE(::toString(fw.product), product);
    QCOMPARE(fw.name, name);
    QCOMPARE(fw.revision, revision);
    QCOMPARE(fw.details.size(), pairs);
}

void TestFwInfo::missingFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LogCapture capture;
    const FwInfo fw = readFwInfoFile(dir.filePath(QStringLiteral("absent.bin")));
    // A file that is not there gives a default record and no log line, unlike an empty file, for
    // which parse() expects both markers logged as -1.
    QVERIFY(capture.messages().isEmpty());
    QVERIFY(!fw.valid);
    QCOMPARE(int(fw.product.type), 0);
    QVERIFY(fw.revision.isEmpty());
}

void TestFwInfo::toString_data() {
    QTest::addColumn<FwInfo>("fw");
    QTest::addColumn<QString>("text");

    // There is no line break at the end, because each detail line brings its own in front. Without
    // details the text therefore ends at the colon.
    const QString header = QStringLiteral("FW info:\n  Type: ProductInfo: KORA (3)\n"
                                          "  Name: FLUX8\n  Rev.: C5\n  Details:");
    FwInfo plain;
    plain.product = makeProductInfo(QByteArray::fromHex("03ffffff"));
    plain.name = QStringLiteral("FLUX8");
    plain.revision = QStringLiteral("C5");
    plain.valid = true;

    FwInfo twoPairs = plain;
    twoPairs.details = {{QStringLiteral("Creation date"), QStringLiteral("2024-03-18 14:02:51")},
                        {QStringLiteral("Git tag"), QStringLiteral("flux8-C5")}};

    FwInfo fullWidth = plain;
    fullWidth.details = {{QString(31, QLatin1Char('k')), QString(31, QLatin1Char('v'))}};

    FwInfo bare;
    bare.product = makeProductInfo(QByteArray::fromHex("63ffffff"));
    bare.valid = true;

    // The values stay and only the flag changes, so the expected text is the same as for a default
    // record.
    FwInfo notValid = twoPairs;
    notValid.valid = false;

    QTest::newRow("invalid") << FwInfo() << "FW info:\n\tInvalid";
    QTest::newRow("not valid, values ignored") << notValid << "FW info:\n\tInvalid";
    QTest::newRow("valid, no details") << plain << header;
    QTest::newRow("valid, two pairs")
        << twoPairs
        << header + QStringLiteral(
                        "\n    Creation date                  : 2024-03-18 14:02:51            "
                        "\n    Git tag                        : flux8-C5                       ");
    QTest::newRow("31 characters: no padding")
        << fullWidth
        << header + QStringLiteral("\n    ") + QString(31, QLatin1Char('k')) +
               QStringLiteral(": ") + QString(31, QLatin1Char('v'));
    // Empty name and revision keep their lines, with the space after the colon left at the end.
    QTest::newRow("empty texts, unknown type")
        << bare
        << "FW info:\n  Type: ProductInfo: unknown (254) [63 ff ff ff]\n  Name: \n  Rev.: \n"
           "  Details:";
}

void TestFwInfo::toString() {
    QFETCH(FwInfo, fw);
    QFETCH(QString, text);
    QCOMPARE(::toString(fw), text);
}

QTEST_APPLESS_MAIN(TestFwInfo)
#include "tst_fwinfo.moc"
