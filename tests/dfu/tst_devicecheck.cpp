/*
 * Tests the self-test, the reading of device information, the firmware comparison and the failure
 * texts without a device, by letting a bash script play dfu-util. A test first puts paths or key
 * words into FAKE_OTP, FAKE_FW and FAKE_LIMIT, then creates the tool, calls the function and
 * compares the result, the log and the argument lists of the runs. The environment outlives a
 * test, so each one has to set the variables its script run will use. The text tests at the end
 * start no process at all.
 */
#include "../support/logcapture.h"
#include "dfu/devicecheck.h"
#include "fakedfuutil.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Answers the OTP read from $FAKE_OTP and every flash read from $FAKE_FW; "fail" makes
// that read fail, "gone" finds no device (of the serial asked for), "full" finds no room
// for the file, "stall" is refused by the device after the first progress bar (as a
// read-protected one refuses), and "empty" succeeds without data, the way dfu-util 0.9 does.
const QString serial = QStringLiteral("3276387A3034");

// The last argument is taken as the output file; the blank in ${@: -1} is needed, since without it
// bash reads a default value. Blanks around $* let ' -a 2 ' match whole arguments only, and any
// other call counts as a flash read. "gone" is tested before the opening line is printed, so that
// its output holds nothing but the error. In the normal case head copies at most FAKE_LIMIT bytes,
// by default enough for the whole file; a limit of 0 still creates the file, but empty.
const QByteArray deviceBody =
    "out=\"${@: -1}\"\n"
    "case \" $* \" in *' -a 2 '*) src=\"$FAKE_OTP\" ;; *) src=\"$FAKE_FW\" ;; esac\n"
    "if [ \"$src\" = gone ]; then\n"
    "    echo 'dfu-util: No DFU capable USB device available' >&2; exit 74\n"
    "fi\n"
    "echo 'Opening DFU capable USB device...'\n"
    "if [ \"$src\" = fail ]; then echo 'Error during upload'; exit 74; fi\n"
    "if [ \"$src\" = stall ]; then\n"
    "    printf '\\rUpload\\t[                         ]   0%%            0 bytes'\n"
    "    echo 'dfu-util: dfuse_upload: libusb_control_msg returned -9' >&2; exit 74\n"
    "fi\n"
    "if [ \"$src\" = empty ]; then : > \"$out\"; exit 0; fi\n"
    "if [ \"$src\" = full ]; then\n"
    "    head -c 2048 /dev/zero > \"$out\"\n"
    "    echo 'dfu-util: Could not write 2048 bytes to file 3: No space left on device' >&2\n"
    "    exit 74\n"
    "fi\n"
    "head -c \"${FAKE_LIMIT:-100000000}\" \"$src\" > \"$out\"\n";

// With blank set, productByte is not used and all 512 bytes stay 0xff.
QByteArray otpDump(quint8 productByte, bool blank = false) {
    QByteArray dump(512, char(0xFF));
    if (!blank) {
        // Four marker bytes, the product byte with three ff bytes, then eight data bytes. The char
        // casts are needed because a braced list does not allow the narrowing.
        const char record[] = {0x11,       0x47,       0x23,       0x01, char(productByte),
                               char(0xFF), char(0xFF), char(0xFF), 1,    2,
                               3,          4,          5,          6,    7,
                               8};
        // The 16 is required, as the array has no closing zero to stop at.
        dump.replace(0, 16, QByteArray(record, 16));
    }
    return dump;
}

} // namespace

class TestDeviceCheck : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void selfTest_data();
    void selfTest();
    void selfTestWithTheRealTool();
    void readDeviceInfo_data();
    void readDeviceInfo();
    void failedOtpReadLeavesDeviceInfo();
    void failedInformationReadIsAFailedRead_data();
    void failedInformationReadIsAFailedRead();
    void emptyOtpDumpIsAReadFailure();
    void verify_data();
    void verify();
    void errorText_data();
    void errorText();
    void failureText_data();
    void failureText();

private:
    QString writeFile(const QString &name, const QByteArray &bytes);
    QString makeImage(const QString &name, const QString &product, const QString &revision);

    // Shared by all tests and rows, which write the same names again; opening with WriteOnly
    // empties the old file first. The folder is deleted with the test object.
    QTemporaryDir files;
};

void TestDeviceCheck::initTestCase() {
    QVERIFY(files.isValid());
}

// Returns the full path, or an empty string if the file can't be opened. The file is flushed and
// closed when f goes out of scope, before the caller can hand the path to the script.
QString TestDeviceCheck::writeFile(const QString &name, const QByteArray &bytes) {
    QFile f(files.filePath(name));
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(bytes);
    return f.fileName();
}

// Builds the image with the project's own generator. product is given as eight hex digits, such as
// 03ffffff. A generator that can't be started, crashes or ends with an error makes execute return
// a value other than 0, and the path is then empty.
QString TestDeviceCheck::makeImage(const QString &name, const QString &product,
                                   const QString &revision) {
    const QString out = files.filePath(name);
    const int rc = QProcess::execute(
        QStringLiteral(KELVANE_BIN_DIR "/kelvane-fwgen"),
        {QStringLiteral("--product"), product, QStringLiteral("--revision"), revision,
         QStringLiteral("--size"), QStringLiteral("4096"), QStringLiteral("--bin"), out});
    return rc == 0 ? out : QString();
}

// Passing takes both an exit code of 0 and the exact banner. The log line reports the two
// separately, so the row with exit 1 reads "bad" and "as expected" at once.
void TestDeviceCheck::selfTest_data() {
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QString>("logLine");
    const QByteArray banner = expectedDfuUtilVersion.toUtf8();
    QTest::newRow("0.9") << banner << 0 << true
                         << "Result of execution test: status was ok and output: \"as expected\"";
    QTest::newRow("0.9 but exit 1") << banner << 1 << false
                                    << "Result of execution test: status was bad and output: "
                                       "\"as expected\"";
    QTest::newRow("another version")
        << QByteArray("dfu-util 0.11\n") << 0 << false
        << "Result of execution test: status was ok and output: \"dfu-util 0.11\\n\"";
    // Carriage returns are removed only in a Windows build.
    QTest::newRow("CR LF banner on Linux")
        << QByteArray(banner).replace("\n", "\r\n") << 0 << false
        << "Result of execution test: status was ok and output: \"dfu-util 0.9\\r\\n\\r\\n";
}

void TestDeviceCheck::selfTest() {
    QFETCH(QByteArray, printed);
    QFETCH(int, code);
    QFETCH(bool, passes);
    QFETCH(QString, logLine);
    const QString bannerFile = writeFile(QStringLiteral("banner.txt"), printed);
    // The banner is printed from a file, which spares quoting its line ends and carriage returns
    // for the shell.
    FakeDfuUtil tool("cat '" + bannerFile.toUtf8() + "'\nexit " + QByteArray::number(code) + "\n");
    LogCapture log;
    QCOMPARE(testDfuUtil(tool.access), passes);
    const QStringList lines = log.matching(QStringLiteral("Result of execution test"));
    QCOMPARE(lines.size(), 1);
    // Compares the start only, because the CR LF row does not give the line in full.
    QVERIFY2(lines.first().startsWith(logLine), qPrintable(lines.first()));
    // Exactly one run with -V as its sole argument: the self-test must not touch a device.
    QCOMPARE(tool.calls(), QList<QStringList>{{QStringLiteral("-V")}});
}

void TestDeviceCheck::selfTestWithTheRealTool() {
    const QString real = QString::fromLocal8Bit(qgetenv("KELVANE_EMBEDDED_DFU_UTIL"));
    QTemporaryDir dir;
    // The copy fails if the variable is unset or names no file, and then the test fails. Only a
    // tool that was copied but does not pass as the expected version leads to the skip below.
    QVERIFY(QFile::copy(real, dir.filePath(QStringLiteral("dfu-util.exe"))));
    DeviceAccess access;
    access.dfuUtilDirectory = dir.path();
    LogCapture log;
    const bool passed = testDfuUtil(access);
    if (!passed)
        QSKIP("the compiled-in dfu-util is not 0.9 (tools/setup.sh could not fetch it)");
    QCOMPARE(log.matching(QStringLiteral("\"as expected\"")).size(), 1);
}

void TestDeviceCheck::readDeviceInfo_data() {
    QTest::addColumn<QByteArray>("otp");
    QTest::addColumn<QString>("fwProduct"); // empty: the flash read fails
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("deviceType");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<bool>("fwValid");
    QTest::addColumn<bool>("mismatch");
    QTest::addColumn<bool>("blankLogged");

    QTest::newRow("same product") << otpDump(3) << "03ffffff" << true << 3 << "C4" << true << false
                                  << false;
    // The OTP says 3 and the firmware 4. The device still counts as valid with type 3, but the
    // firmware does not, and the revision from before the call stays.
    QTest::newRow("firmware of another product")
        << otpDump(3) << "04ffffff" << true << 3 << "previous" << false << true << false;
    // A blank OTP gives type 0, which can't equal the firmware's 3, so this too ends as a
    // mismatch, with the blank record logged in addition.
    QTest::newRow("blank OTP, product-3 firmware")
        << otpDump(0, true) << "03ffffff" << true << 0 << "previous" << false << true << true;
    // 0x23 is 35 and is read as 43; 0x2b is 43. The types are compared after that change, so the
    // two agree.
    QTest::newRow("type 0x23 read as 43")
        << otpDump(0x23) << "2bffffff" << true << 43 << "C4" << true << false << false;
}

void TestDeviceCheck::readDeviceInfo() {
    QFETCH(QByteArray, otp);
    QFETCH(QString, fwProduct);
    QFETCH(bool, valid);
    QFETCH(int, deviceType);
    QFETCH(QString, revision);
    QFETCH(bool, fwValid);
    QFETCH(bool, mismatch);
    QFETCH(bool, blankLogged);

    // The script inherits the environment when it is started, so both variables must be set before
    // the call.
    qputenv("FAKE_OTP", writeFile(QStringLiteral("otp.bin"), otp).toUtf8());
    qputenv("FAKE_FW",
            fwProduct.isEmpty()
                ? QByteArray("fail")
                : makeImage(QStringLiteral("fw.bin"), fwProduct, QStringLiteral("C4")).toUtf8());
    FakeDfuUtil tool(deviceBody);
    DeviceInfo info;
    // A marker value: finding it again afterwards proves that the call did not write the revision.
    info.FW_revision = QStringLiteral("previous");
    LogCapture log;
    const DfuResult r = ::readDeviceInfo(tool.access, serial, info);

    // A product mismatch is a finding, not a failed read, so even those rows expect exit code 0
    // and no failure.
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.failure, DfuFailure::None);
    QCOMPARE(info.valid, valid);
    QCOMPARE(int(info.deviceType), deviceType);
    QCOMPARE(info.FW_revision, revision);
    QCOMPARE(info.fw.valid, fwValid);
    QCOMPARE(r.output.contains(QStringLiteral("FW assumed invalid because of product type mismatch."
                                              "\nOTP contains")),
             mismatch);
    QCOMPARE(log.matching(QStringLiteral("OTP is blank.\n")).size(), blankLogged ? 1 : 0);
    QCOMPARE(log.matching(QStringLiteral("\"OTP info:\\nMarker ")).size(), 1);
    // Just one opening line stands before the note, although two runs printed one each: the result
    // carries the output of a single run with the note added to it.
    if (mismatch)
        QVERIFY(
            r.output.startsWith(QStringLiteral("Opening DFU capable USB device...\nFW assumed")));
    // OTP first, then the information block, both of the device named.
    const QList<QStringList> calls = tool.calls();
    // Checked before the list is indexed; on another count the method returns here.
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls[0].last(), tool.path(QStringLiteral("uploaded_OTP.bin")));
    QCOMPARE(calls[1].last(), tool.path(QStringLiteral("uploaded_FW_info.bin")));
    // Both reads must carry the serial, or a second connected device could answer one of them. The
    // expected list stands in parentheses because the macro would otherwise split it at its
    // commas.
    for (const QStringList &call : calls)
        QCOMPARE(call.mid(0, 4), (QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                                              QStringLiteral("-S"), serial}));
}

void TestDeviceCheck::failedOtpReadLeavesDeviceInfo() {
    qputenv("FAKE_OTP", "fail");
    // The line put in front reports an output file that already exists when the tool starts. Its
    // text would break the exact comparison of the output below, which proves that the old dump
    // was removed before the run and not after it.
    FakeDfuUtil tool("[ -e \"${@: -1}\" ] && echo stale-file-still-there\n" + deviceBody);
    // A file from an earlier device must not be read as this one's.
    QFile stale(tool.access.otpDumpPath);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // The old dump holds a proper record of type 3, so reading it by mistake would make info valid
    // and be noticed.
    stale.write(otpDump(3));
    stale.close();
    DeviceInfo info;
    info.FW_revision = QStringLiteral("kept");
    const DfuResult r = ::readDeviceInfo(tool.access, serial, info);
    QCOMPARE(r.exitCode, 74);
    QCOMPARE(r.failure, DfuFailure::ExitCode);
    QCOMPARE(r.output, QStringLiteral("Opening DFU capable USB device...\nError during upload\n"));
    QVERIFY(!info.valid);
    QCOMPARE(info.FW_revision, QStringLiteral("kept"));
    // After a failed OTP read the flash is not read at all.
    QCOMPARE(tool.calls().size(), 1);
}

// A flash that could not be read is a failed read, never firmware of unknown version; only a
// read that succeeded can find no information block.
void TestDeviceCheck::failedInformationReadIsAFailedRead_data() {
    QTest::addColumn<QByteArray>("otp");
    QTest::addColumn<QByteArray>("fw"); // what the flash read meets
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the read fails")
        << otpDump(3) << QByteArray("fail") << 74 << int(DfuFailure::ExitCode)
        << "dfu-util exited with 74: Error during upload";
    QTest::newRow("blank OTP, the read fails")
        << otpDump(0, true) << QByteArray("fail") << 74 << int(DfuFailure::ExitCode)
        << "dfu-util exited with 74: Error during upload";
    QTest::newRow("the device refuses the read (read-protected)")
        << otpDump(3) << QByteArray("stall") << 74 << int(DfuFailure::ExitCode)
        << "dfu-util exited with 74: dfuse_upload: libusb_control_msg returned -9";
    QTest::newRow("gone before the read")
        << otpDump(3) << QByteArray("gone") << 74 << int(DfuFailure::ExitCode)
        << "dfu-util exited with 74: No DFU capable USB device available";
    // FOLDER stands for the temporary folder, whose path is not known while the table is filled;
    // the test puts it in.
    QTest::newRow("read, but the dump is empty")
        << otpDump(3) << QByteArray("empty") << emptyDumpExitCode << int(DfuFailure::EmptyDump)
        << QStringLiteral("dfu-util exited with %1: The flash was read, but the dump FOLDER/"
                          "uploaded_FW_info.bin is empty or missing.")
               .arg(emptyDumpExitCode);
}

void TestDeviceCheck::failedInformationReadIsAFailedRead() {
    QFETCH(QByteArray, otp);
    QFETCH(QByteArray, fw);
    QFETCH(int, exitCode);
    QFETCH(int, failure);
    QFETCH(QString, reason);
    qputenv("FAKE_OTP", writeFile(QStringLiteral("otp.bin"), otp).toUtf8());
    // Here the variable holds a key word of the script and not a path.
    qputenv("FAKE_FW", fw);
    FakeDfuUtil tool(deviceBody);
    // An earlier device's block must not be read as this one's.
    QFile stale(tool.access.fwInfoDumpPath);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    QFile image(
        makeImage(QStringLiteral("stale.bin"), QStringLiteral("03ffffff"), QStringLiteral("C5")));
    QVERIFY(image.open(QIODevice::ReadOnly));
    // The start of a real image with revision C5. If this old file were parsed, the revision would
    // change from "kept" and the block would count as valid.
    stale.write(image.read(2048));
    stale.close();
    DeviceInfo info;
    info.FW_revision = QStringLiteral("kept");
    LogCapture log;
    const DfuResult r = ::readDeviceInfo(tool.access, serial, info);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(int(r.failure), failure);
    // Must be done before the comparison; rows without FOLDER are left unchanged.
    reason.replace(QStringLiteral("FOLDER"), QFileInfo(tool.access.fwInfoDumpPath).path());
    QCOMPARE(dfuFailureText(r), reason);
    // Nothing of the half-done read is taken for the device.
    QVERIFY(!info.valid);
    QVERIFY(!info.fw.valid);
    QCOMPARE(info.FW_revision, QStringLiteral("kept"));
    // The OTP read succeeded and the flash read was tried once, without a retry.
    QCOMPARE(tool.calls().size(), 2);
    QCOMPARE(log.matching(QStringLiteral("The firmware information could not be read:")).size(), 1);
}

// runs is the number of times the tool may be started. Matches and Differs are for comparisons
// that took place; Failed and NotFound mean that none did, and these carry a reason.
void TestDeviceCheck::verify_data() {
    QTest::addColumn<QString>("reference"); // "missing", "empty" or "image"
    QTest::addColumn<QByteArray>(
        "readBack"); // what the device returns: "same", "short", "flip", "fail"
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("reason"); // the start of a failure's reason
    QTest::newRow("match") << "image" << QByteArray("same") << 1 << int(ReadBack::Matches) << "";
    // A missing or empty reference is found before the device is asked, so the tool is not
    // started.
    QTest::newRow("missing reference")
        << "missing" << QByteArray("same") << 0 << int(ReadBack::Failed) << "the image ";
    QTest::newRow("empty reference")
        << "empty" << QByteArray("same") << 0 << int(ReadBack::Failed) << "the image ";
    // One missing byte is a failed read-back, not a difference: too little data says nothing about
    // what the flash holds.
    QTest::newRow("read-back shorter")
        << "image" << QByteArray("short") << 1 << int(ReadBack::Failed) << "the read-back file ";
    QTest::newRow("read-back file empty")
        << "image" << QByteArray("nothing") << 1 << int(ReadBack::Failed) << "the read-back file ";
    // A missing device has a verdict of its own, although dfu-util ends with the same 74 as in the
    // other failures.
    QTest::newRow("no device with that serial")
        << "image" << QByteArray("gone") << 1 << int(ReadBack::NotFound)
        << QStringLiteral("no device with serial %1 is connected: No DFU capable USB device "
                          "available")
               .arg(serial);
    QTest::newRow("disk full") << "image" << QByteArray("full") << 1 << int(ReadBack::Failed)
                               << "the disk is full: no space left in FOLDER for the ";
    QTest::newRow("one byte differs")
        << "image" << QByteArray("flip") << 1 << int(ReadBack::Differs) << "";
    QTest::newRow("read-back fails") << "image" << QByteArray("fail") << 1 << int(ReadBack::Failed)
                                     << "dfu-util exited with 74: Error during upload";
    // The error line on standard error follows a progress bar without a line end.
    QTest::newRow("read-back refused after a progress bar")
        << "image" << QByteArray("stall") << 1 << int(ReadBack::Failed)
        << "dfu-util exited with 74: dfuse_upload: libusb_control_msg returned -9";
}

void TestDeviceCheck::verify() {
    QFETCH(QString, reference);
    QFETCH(QByteArray, readBack);
    QFETCH(int, runs);
    QFETCH(int, verdict);
    QFETCH(QString, reason);

    const QString image =
        makeImage(QStringLiteral("ref.bin"), QStringLiteral("03ffffff"), QStringLiteral("C5"));
    QFile imageFile(image);
    QVERIFY(imageFile.open(QIODevice::ReadOnly));
    const QByteArray bytes = imageFile.readAll();
    QString refPath = image;
    if (reference == QLatin1String("missing"))
        refPath = files.filePath(QStringLiteral("nothing-here.bin"));
    else if (reference == QLatin1String("empty"))
        refPath = writeFile(QStringLiteral("empty.bin"), QByteArray());

    QByteArray device = bytes;
    // One flipped bit at offset 1000 leaves the length equal, so only a comparison of the contents
    // can find it.
    if (readBack == "flip")
        device[1000] = char(device[1000] ^ 0x10);
    // The four key words go to the script as they are; for the other rows the prepared flash
    // contents are written to a file and its path is passed.
    qputenv("FAKE_FW",
            readBack == "fail" || readBack == "gone" || readBack == "full" || readBack == "stall"
                ? readBack
                : writeFile(QStringLiteral("flash.bin"), device).toUtf8());
    // Set anew in every row, because the value of the row before would otherwise still apply.
    // "short" delivers one byte less than the reference, "nothing" none.
    qputenv("FAKE_LIMIT", readBack == "short"     ? QByteArray::number(bytes.size() - 1)
                          : readBack == "nothing" ? QByteArray("0")
                                                  : QByteArray("100000000"));
    FakeDfuUtil tool(deviceBody);
    // All rows use the same path, so a file from an earlier row may still be there when
    // checkFirmware starts.
    const QString readBackPath = files.filePath(QStringLiteral("uploaded_FW.bin"));
    const ReadBack check = checkFirmware(tool.access, serial, refPath, readBackPath);
    QCOMPARE(int(check.verdict), verdict);
    reason.replace(QStringLiteral("FOLDER"), files.path());
    // Only the beginning is compared, since the rest of several reasons holds paths or sizes. An
    // empty expectation passes here and is settled by the emptiness check further down.
    QVERIFY2(reason.isEmpty() || check.reason.startsWith(reason), qPrintable(check.reason));
    // One line, of dfu-util's words: no progress bars, no line breaks.
    QVERIFY2(!check.reason.contains(QLatin1Char('\r')) &&
                 !check.reason.contains(QLatin1Char('\n')) &&
                 !check.reason.contains(QLatin1String("Upload\t")),
             qPrintable(check.reason));
    // A reason is empty exactly when the comparison took place, whatever its outcome was.
    QCOMPARE(check.reason.isEmpty(),
             verdict == int(ReadBack::Matches) || verdict == int(ReadBack::Differs));
    const QList<QStringList> calls = tool.calls().mid(0, runs);
    QCOMPARE(tool.calls().size(), runs);
    // With no runs the list is empty and first() must not be called. Otherwise the length after
    // the address has to be the size of the reference, so no more is read than can be compared.
    if (runs)
        QCOMPARE(calls.first(), (QStringList{QStringLiteral("-d"), QStringLiteral("0483"),
                                             QStringLiteral("-S"), serial, QStringLiteral("-a"),
                                             QStringLiteral("0"), QStringLiteral("-s"),
                                             QStringLiteral("0x08000000:%1").arg(bytes.size()),
                                             QStringLiteral("-U"), readBackPath}));
}

void TestDeviceCheck::emptyOtpDumpIsAReadFailure() {
    // The script copies the empty file and ends with 0, so nothing but the size of the dump shows
    // that the read brought no data.
    qputenv("FAKE_OTP", writeFile(QStringLiteral("otp.bin"), QByteArray()).toUtf8());
    FakeDfuUtil tool(deviceBody);
    DeviceInfo info;
    info.FW_revision = QStringLiteral("kept");
    const DfuResult r = ::readDeviceInfo(tool.access, serial, info);
    QCOMPARE(r.exitCode, emptyDumpExitCode);
    QCOMPARE(r.failure, DfuFailure::EmptyDump);
    // The two codes must differ, or a caller looking at the code alone would take an empty dump
    // for a time-out.
    QVERIFY(emptyDumpExitCode != dfuTimedOut);
    QVERIFY(r.output.contains(QStringLiteral("empty or missing")));
    // Not a blank identity record: nothing is known about the device.
    QVERIFY(!info.valid);
    // parseOtp calls an empty dump blank, so the emptiness has to be noticed before the dump is
    // parsed.
    QVERIFY(!info.otp.blank);
    QCOMPARE(info.FW_revision, QStringLiteral("kept"));
    QCOMPARE(tool.calls().size(), 1);
}

// Lines with the dfu-util prefix win and lose that prefix; the warnings about the DFU suffix are
// passed over. If none remain, the last line that is neither empty, nor a progress bar, nor part
// of the banner is used, and if there is no such line the text is empty.
void TestDeviceCheck::errorText_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("text");
    QTest::newRow("dfu-util's error lines, the suffix warnings left out")
        << "Opening DFU capable USB device...\ndfu-util: Invalid DFU suffix signature\n"
           "dfu-util: A valid DFU suffix will be required in a future dfu-util release!!!\n"
           "Download\t[====     ]  20%\ndfu-util: dfuse_download: libusb_control_transfer "
           "returned -4\n"
        << "dfuse_download: libusb_control_transfer returned -4";
    QTest::newRow("the extracted helper names itself dfu-util.exe")
        << "dfu-util.exe: Invalid DFU suffix signature\ndfu-util.exe: dfuse_download: "
           "libusb_control_transfer returned -4\n"
        << "dfuse_download: libusb_control_transfer returned -4";
    // Several error lines become one, joined by a semicolon in the order they were printed.
    QTest::newRow("two error lines")
        << "dfu-util: Error during download get_status\ndfu-util: Cannot claim interface\n"
        << "Error during download get_status; Cannot claim interface";
    QTest::newRow("no error line: the last line") << "Opening...\nexecvp: Permission denied\n\n"
                                                  << "execvp: Permission denied";
    // The bars are separated by carriage returns only, so together they form one line as far as
    // line feeds go.
    QTest::newRow("progress bars redrawn in place, then the error")
        << "Opening DFU capable USB device...\n\rUpload\t[=      ]   4%        16384 bytes"
           "\rUpload\t[==     ]   8%        32768 bytes\ndfu-util: Error during upload\n"
        << "Error during upload";
    // The bars come last in the output, yet the line before them is the one that explains the
    // failure.
    QTest::newRow("no error line: the last line before the progress bars")
        << "Opening DFU capable USB device...\nError during upload\n\rUpload\t[=      ]   4%"
           "        16384 bytes"
        << "Error during upload";
    QTest::newRow("the banner says nothing")
        << expectedDfuUtilVersion + QStringLiteral("Opening DFU capable USB device...\n") +
               expectedDfuUtilVersion
        << "Opening DFU capable USB device...";
    QTest::newRow("only the banner: nothing") << expectedDfuUtilVersion << "";
    QTest::newRow("nothing") << ""
                             << "";
}

void TestDeviceCheck::errorText() {
    QFETCH(QString, output);
    QFETCH(QString, text);
    QCOMPARE(dfuErrorText(output), text);
}

void TestDeviceCheck::failureText_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("text");
    // Ends in the middle of a line, as the output of a stopped process does. dfuErrorText alone
    // could offer one of these lines as the last one; the time-limit row expects that they are not
    // given as a reason.
    const QString hung =
        expectedDfuUtilVersion +
        QStringLiteral("Opening DFU capable USB device...\nDetermining device status: ");
    QTest::newRow("success") << int(DfuFailure::None) << 0 << "Upload done.\n"
                             << "";
    QTest::newRow("exit code, dfu-util's error line")
        << int(DfuFailure::ExitCode) << 74
        << expectedDfuUtilVersion + QStringLiteral("\rUpload\t[=    ]  4%   16384 bytes\n"
                                                   "dfu-util: Error during upload\n")
        << "dfu-util exited with 74: Error during upload";
    // With only the banner printed there is nothing to add, so the colon is left out too.
    QTest::newRow("exit code, nothing said")
        << int(DfuFailure::ExitCode) << 1 << expectedDfuUtilVersion << "dfu-util exited with 1";
    // A hung device: its banner or where it stopped is no reason.
    QTest::newRow("time limit, nothing said")
        << int(DfuFailure::TimedOut) << int(dfuTimedOut) << hung
        << "dfu-util did not end within its time limit";
    QTest::newRow("time limit after an error line")
        << int(DfuFailure::TimedOut) << int(dfuTimedOut)
        << hung + QStringLiteral("\ndfu-util: Cannot claim interface\n")
        << "dfu-util did not end within its time limit: Cannot claim interface";
    // This message has no dfu-util prefix and is used all the same, unlike unprefixed lines after
    // a time-out.
    QTest::newRow("not started") << int(DfuFailure::NotStarted) << int(dfuNotStarted)
                                 << "execve: No such file or directory"
                                 << "dfu-util could not be started: execve: No such file or "
                                    "directory";
}

void TestDeviceCheck::failureText() {
    QFETCH(int, failure);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, text);
    // Filled by hand, so that kinds of failure which are slow or hard to bring about can be tested
    // without a process.
    DfuResult run;
    run.failure = DfuFailure(failure);
    run.exitCode = exitCode;
    run.output = output;
    QCOMPARE(dfuFailureText(run), text);
}

// Creates a QCoreApplication, so the tests run without a display. The .moc file must follow the
// class definition.
QTEST_GUILESS_MAIN(TestDeviceCheck)
#include "tst_devicecheck.moc"
