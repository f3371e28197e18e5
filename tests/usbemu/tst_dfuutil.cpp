// The real dfu-util (0.9 as embedded, 0.11 where installed) against the emulated boot-loader:
// the command lines the program runs, their exit codes, output and files, and the fault knobs.

#include "../support/stagedfiles.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The device id that most tests pass to the emulator's add command. Tests that give no --serial
// also use it as the serial dfu-util is asked for with -S.
const QString serial = QStringLiteral("3276385B3133");

// What one run of dfu-util left behind. The exit code stays -1 when the process did not start,
// crashed or ran out of time, so a comparison with 0 or 74 fails in those cases instead of passing
// by accident.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// A file that is missing or cannot be opened gives the same empty array as an empty file. A test
// that must tell these apart has to ask QFile::exists() as well.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening with WriteOnly truncates an existing file. The QFile closes on return, which flushes the
// bytes before the emulator tool is told to open the file.
bool writeAll(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The generator is static, so a second call goes on in the sequence and returns other bytes than
// the first. Which bytes a row gets depends on the calls before it, so a test has to compare
// against its own array and not against fixed values.
QByteArray randomBytes(int n) {
    static QRandomGenerator random(20240611); // the same bytes on every run
    QByteArray b(n, 0);
    for (char &c : b)
        c = char(random.bounded(256));
    return b;
}

// A row of a table whose first column is the dfu-util version.
QTestData &toolRow(const char *version, const char *name) {
    // Adds a row named like "0.9: one device" and has already streamed the version into it, so the
    // caller streams the remaining columns only. The table must have declared "version" as its
    // first column, of type QString.
    return QTest::newRow(qPrintable(
               QStringLiteral("%1: %2").arg(QLatin1String(version), QLatin1String(name))))
           << QString::fromLatin1(version);
}

} // namespace

// Each row of a test goes the same way: fetch the dfu-util of the row, set up devices with emu(),
// run the real tool with dfu(), then check its output and files, often against what emu() reports.
// The two programs meet in stateDir, which dfu() passes as an environment variable and emu() as an
// argument. init() and cleanup() renew both directories around each row, so no device or file
// carries over.
class TestDfuUtil : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test calls the slot named like a test plus _data first and then runs the test once for
    // each row it added. A test without further columns shares toolRows().
    void version_data() { toolRows(); }
    void version();
    void list_data();
    void list();
    void upload_data();
    void upload();
    void downloadAndLeave_data() { toolRows(); }
    void downloadAndLeave();
    void otpReadFails_data() { toolRows(); }
    void otpReadFails();
    void dropOnLeave_data() { toolRows(); }
    void dropOnLeave();
    void flippedBit_data() { toolRows(); }
    void flippedBit();
    void vanishDuringDownload_data() { toolRows(); }
    void vanishDuringDownload();
    void vanishDuringUpload_data() { toolRows(); }
    void vanishDuringUpload();
    void staysInApplication_data() { toolRows(); }
    void staysInApplication();
    void twoDevicesRefused_data() { toolRows(); }
    void twoDevicesRefused();
    void serialSelects_data();
    void serialSelects();
    void slowDevice_data() { toolRows(); }
    void slowDevice();
    void foundInError_data() { toolRows(); }
    void foundInError();
    void pathSelects_data();
    void pathSelects();
    void errorAtBlock_data();
    void errorAtBlock();
    void readProtected_data();
    void readProtected();
    void readdressKeepsThePath_data() { toolRows(); }
    void readdressKeepsThePath();

private:
    void toolRows();
    // The dfu-util of the current row; skips the row when it is not there.
    bool fetchTool();
    Run dfu(const QStringList &args, bool emulated = true);
    bool emu(const QStringList &args, QByteArray *out = nullptr);
    QByteArray flash(const QString &id = serial);
    // The "Found DFU" lines of a listing with these arguments added.
    QList<QByteArray> found(const QStringList &args = {});
    QString work(const QString &name) const { return workDir->filePath(name); }
    Run readBack(int length);
    // Writes the staged firmware to the start of flash and asks the device to leave DFU mode
    // afterwards. It selects by vendor id alone, without -S or -p, so it is refused as soon as two
    // devices are present; twoDevicesRefused() and pathSelects() rely on that.
    Run downloadFirmware() {
        return dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                    QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
                    QStringLiteral("-D"), firmwarePath});
    }

    QMap<QString, QString> tools; // version -> executable, only those that are what they say
    // Path and contents of the same image: the path goes to dfu-util and to the emulator's fill,
    // the bytes are what the tests expect to find again. Both are set once in initTestCase() and
    // must not change after that.
    QString firmwarePath;
    QByteArray firmware;
    // The executable dfu() starts. fetchTool() sets it for each row, and initTestCase() borrows it
    // while it tries the candidates.
    QString tool;
    // Null until init() has run and again after cleanup(). dfu() is called from initTestCase()
    // before either exists, so it tests workDir and needs stateDir only for an emulated run.
    std::unique_ptr<QTemporaryDir> stateDir, workDir;
};

// Loads the image and finds out which tools can be used. A failed check here keeps the tests from
// running at all.
void TestDfuUtil::initTestCase() {
    firmwarePath = stagedFirmwarePath();
    firmware = readAll(firmwarePath);
    // An image that could not be read has size 0 and stops here, with its path in the message,
    // instead of making later comparisons of empty arrays succeed.
    QVERIFY2(firmware.size() > 100000, qPrintable(firmwarePath));
    const QMap<QString, QString> wanted = {
        {QStringLiteral("0.9"), qEnvironmentVariable("KELVANE_DFU_UTIL_09")},
        {QStringLiteral("0.11"), qEnvironmentVariable("KELVANE_DFU_UTIL_011")}};
    // An unset variable leaves its version out of the map, and rows for that version are skipped
    // later. The runs here are not emulated, because there is no state directory yet.
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
        if (it.value().isEmpty())
            continue;
        tool = it.value();
        const Run r = dfu({QStringLiteral("-V")}, false);
        // The newline belongs to the comparison: without it, a tool that prints "dfu-util 0.9"
        // followed by a suffix would also be taken for 0.9. A tool that cannot be started prints
        // nothing and is left out.
        if (r.out.startsWith("dfu-util " + it.key().toLatin1() + "\n"))
            tools.insert(it.key(), it.value());
    }
    // A missing 0.9 fails the whole program, while a missing 0.11 only skips its rows.
    QVERIFY2(tools.contains(QStringLiteral("0.9")), "the embedded dfu-util is not dfu-util 0.9");
}

// Runs before each row, not just once per test function, so a device added in one row is unknown
// in the next and "add" can use the same id again.
void TestDfuUtil::init() {
    stateDir = std::make_unique<QTemporaryDir>();
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(stateDir->isValid() && workDir->isValid());
}

// Destroying a QTemporaryDir removes the directory with its contents. This also happens after a
// failed row, so its dumps are gone by the time the program ends.
void TestDfuUtil::cleanup() {
    stateDir.reset();
    workDir.reset();
}

// The table for tests that vary by tool version alone. Both rows are always added; whether a
// version is installed is decided when the row runs.
void TestDfuUtil::toolRows() {
    QTest::addColumn<QString>("version");
    QTest::newRow("0.9") << "0.9";
    QTest::newRow("0.11") << "0.11";
}

// value() gives an empty string for a version that initTestCase() did not accept, which makes this
// return false. It must run inside a test with a "version" column, since QFETCH reads the current
// row.
bool TestDfuUtil::fetchTool() {
    QFETCH(QString, version);
    tool = tools.value(version);
    return !tool.isEmpty();
}

// A macro and not a function, because QSKIP has to return from the test itself; inside a helper it
// would leave only the helper and the test would go on without a tool. The do-while makes it one
// statement that takes a semicolon.
#define FETCH_TOOL()                                                                               \
    do {                                                                                           \
        if (!fetchTool())                                                                          \
            QSKIP("this dfu-util is not installed");                                               \
    } while (false)

// Starts the current tool and waits for it. With emulated set, the dynamic loader finds the
// emulator's library directory first; without it, the tool runs with the plain system environment.
Run TestDfuUtil::dfu(const QStringList &args, bool emulated) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (emulated) {
        // The emulator's directory goes in front, since the loader takes the first match. An old
        // value is appended only if there is one: a trailing colon would add an empty entry, which
        // the loader reads as the current directory.
        const QString old = env.value(QStringLiteral("LD_LIBRARY_PATH"));
        const QString lib = qEnvironmentVariable("KELVANE_USBEMU_LIBRARY_DIR");
        env.insert(QStringLiteral("LD_LIBRARY_PATH"),
                   old.isEmpty() ? lib : lib + QLatin1Char(':') + old);
        // The same directory emu() passes with --state, so the tool sees the devices that were set
        // up there.
        env.insert(QStringLiteral("KELVANE_USBEMU_STATE"), stateDir->path());
    }
    p.setProcessEnvironment(env);
    if (workDir)
        p.setWorkingDirectory(workDir->path());
    p.start(tool, args);
    Run r;
    // waitForFinished() returns false after 30 seconds or when the program could not be started,
    // and the exit code then keeps its -1. A process still running is killed when p is destroyed.
    if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    // The two streams are kept apart because the tests check which one a message appears on. After
    // a timeout these hold whatever had been printed up to then.
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Runs one command of the emulator's own tool on this row's state. True means that it ended
// normally with exit code 0 within 10 seconds, which leaves room for the "wait ... 5000" commands
// of the tests.
bool TestDfuUtil::emu(const QStringList &args, QByteArray *out) {
    QProcess p;
    p.start(qEnvironmentVariable("KELVANE_USBEMU_TOOL"),
            QStringList{QStringLiteral("--state"), stateDir->path()} + args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit)
        return false;
    // Trimmed, so that a value such as an address can be compared without its line end. The output
    // is stored even when the exit code is not 0, but left untouched when the process timed out or
    // crashed.
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    return p.exitCode() == 0;
}

// Reads the flash through the emulator and not through dfu-util, so it also works where a USB read
// is refused, as in readProtected(). A failed dump gives an empty array; the old file is removed
// first so that an earlier dump cannot be taken for the new one.
QByteArray TestDfuUtil::flash(const QString &id) {
    const QString file = work(QStringLiteral("flash-dump.bin"));
    QFile::remove(file);
    return emu({QStringLiteral("dump"), id, QStringLiteral("flash"), file}) ? readAll(file)
                                                                            : QByteArray();
}

// A device contributes four lines, one for each alternate setting, so callers compare the count
// with 4 and not with 1. The extra arguments are usually a selection by -S or -p.
QList<QByteArray> TestDfuUtil::found(const QStringList &args) {
    const Run r = dfu(QStringList{QStringLiteral("-d"), QStringLiteral("0483")} + args +
                      QStringList{QStringLiteral("-l")});
    QList<QByteArray> lines;
    for (const QByteArray &l : r.out.split('\n')) {
        // A listing that failed counts as empty, whatever it printed. An empty result alone
        // therefore does not prove that the tool ran well.
        if (r.exitCode == 0 && l.startsWith("Found DFU"))
            lines << l;
    }
    return lines;
}

// Reads length bytes from the start of flash into readback.bin with dfu-util itself. The previous
// file is removed first, so a second read in the same test cannot be judged by the bytes of the
// first.
Run TestDfuUtil::readBack(int length) {
    QFile::remove(work(QStringLiteral("readback.bin")));
    return dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                QStringLiteral("0"), QStringLiteral("-s"),
                QStringLiteral("0x08000000:%1").arg(length), QStringLiteral("-U"),
                work(QStringLiteral("readback.bin"))});
}

void TestDfuUtil::version() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    // The same command without the emulator is the reference: putting the emulated library in
    // place must not change what the tool prints about itself, even with a device present.
    const Run plain = dfu({QStringLiteral("-V")}, false);
    const Run r = dfu({QStringLiteral("-V")});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out, plain.out);
    QVERIFY(r.out.endsWith("\n\n"));
}

// Each setup entry is one emulator command, which list() splits at single spaces, so no argument
// may contain one. The last column holds device ids, not serials, in the order in which dfu-util
// must print them.
void TestDfuUtil::list_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QStringList>("listed");
    for (const char *v : {"0.9", "0.11"}) {
        toolRow(v, "no device") << QStringList() << QStringList();
        toolRow(v, "one device") << QStringList{QStringLiteral("add A1B2C3D4E5F6")}
                                 << QStringList{QStringLiteral("A1B2C3D4E5F6")};
        // The later device is listed first.
        toolRow(v, "two devices") << QStringList{QStringLiteral("add A1B2C3D4E5F6"),
                                                 QStringLiteral("add 0123456789AB")}
                                  << QStringList{QStringLiteral("0123456789AB"),
                                                 QStringLiteral("A1B2C3D4E5F6")};
        // Boot-loaders of one batch: two devices, one serial, each on its own port.
        toolRow(v, "two devices with one serial")
            << QStringList{QStringLiteral("add A --serial 3276386F3235 --port 1-1"),
                           QStringLiteral("add B --serial 3276386F3235 --port 1-2")}
            << QStringList{QStringLiteral("B"), QStringLiteral("A")};
        // Devices are added as D1 to D8 and expected as D8 to D1, hence the append on one list and
        // the prepend on the other.
        QStringList eight, listed;
        for (int i = 1; i <= 8; ++i) {
            eight << QStringLiteral("add D%1").arg(i);
            listed.prepend(QStringLiteral("D%1").arg(i));
        }
        toolRow(v, "eight devices") << eight << listed;
        toolRow(v, "unplugged device") << QStringList{QStringLiteral("add A1B2C3D4E5F6"),
                                                      QStringLiteral("unplug A1B2C3D4E5F6")}
                                       << QStringList();
        toolRow(v, "device replaced")
            << QStringList{QStringLiteral("add A1B2C3D4E5F6"),
                           QStringLiteral("replace A1B2C3D4E5F6 0123456789AB")}
            << QStringList{QStringLiteral("0123456789AB")};
    }
}

// Compares the complete listing with the expected devices, line by line, and each device's
// address, path and serial with the emulator's own record.
void TestDfuUtil::list() {
    FETCH_TOOL();
    QFETCH(QStringList, setup);
    QFETCH(QStringList, listed);
    for (const QString &command : setup)
        QVERIFY(emu(command.split(QLatin1Char(' '))));
    const Run r = dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")});
    QCOMPARE(r.exitCode, 0);
    // The captures are 1 device number, 2 port, 3 alternate setting, 4 its name and 5 the serial.
    // The pattern is anchored at both ends, so any change in the line's format fails, and an empty
    // serial does not match.
    static const QRegularExpression line(QString::fromLatin1(
        R"re(^Found DFU: \[0483:df11\] ver=2200, devnum=(\d+), cfg=1, intf=0, path="1-(\d+)", alt=(\d), name="([^"]*)", serial="(\w+)"$)re"));
    // Indexed by the number of the alternate setting, so the order here matters: 0 is the flash
    // and 2 the OTP area, the same numbers that -a takes in the other tests.
    const QStringList names = {
        QStringLiteral("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"),
        QStringLiteral("@Option Bytes  /0x1FFFC000/01*016 e"),
        QStringLiteral("@OTP Memory /0x1FFF7800/01*512 e,01*016 e"),
        QStringLiteral("@Device Feature/0xFFFF0000/01*004 e")};
    QStringList found;
    for (const QByteArray &l : r.out.split('\n')) {
        if (l.startsWith("Found"))
            found << QString::fromLatin1(l);
    }
    // Checked before the loop, because the loop uses i / 4 as an index into listed; a surplus line
    // would reach past its end.
    QCOMPARE(found.size(), 4 * listed.size());
    QSet<QString> paths;
    QByteArray address, path, reported; // of the device whose lines come now
    for (int i = 0; i < found.size(); ++i) {
        const QRegularExpressionMatch m = line.match(found[i]);
        QVERIFY2(m.hasMatch(), qPrintable(found[i]));
        const QString id = listed[i / 4];
        const int alt = 3 - i % 4;
        QCOMPARE(m.captured(3).toInt(), alt);
        QCOMPARE(m.captured(4), names[alt]);
        // The record is fetched once per device, and the next three lines are held against the
        // same values. The serial is asked for and not taken from the id, since two ids can share
        // one serial.
        if (i % 4 == 0) { // a device's first line: what its record says the bus shows
            QVERIFY(emu({QStringLiteral("get"), id, QStringLiteral("serial")}, &reported));
            QVERIFY(emu({QStringLiteral("get"), id, QStringLiteral("address")}, &address));
            QVERIFY(emu({QStringLiteral("get"), id, QStringLiteral("path")}, &path));
        }
        QCOMPARE(m.captured(5).toLatin1(), reported);
        QCOMPARE(m.captured(1).toLatin1(), address);
        QCOMPARE("1-" + m.captured(2).toLatin1(), path);
        paths.insert(m.captured(2));
    }
    // Each device on a port of its own.
    QCOMPARE(paths.size(), listed.size());
}

// The 403300 bytes of the last range are no multiple of the 2048-byte blocks the fault tests count
// in: 196 blocks make 401408, which leaves a last piece of 1892 bytes.
void TestDfuUtil::upload_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("alt");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("expected"); // "otp" or "firmware", cut to the range's length
    for (const char *v : {"0.9", "0.11"}) {
        toolRow(v, "OTP area") << "2"
                               << "0x1FFF7800:512"
                               << "otp";
        toolRow(v, "firmware information block") << "0"
                                                 << "0x08000000:2048"
                                                 << "firmware";
        toolRow(v, "whole firmware") << "0"
                                     << "0x08000000:403300"
                                     << "firmware";
    }
}

// Fills both memories in every row, so that reading the wrong one gives wrong bytes and not merely
// erased ones.
void TestDfuUtil::upload() {
    FETCH_TOOL();
    QFETCH(QString, alt);
    QFETCH(QString, range);
    QFETCH(QString, expected);
    const QByteArray otp = randomBytes(512);
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(writeAll(work(QStringLiteral("otp.in")), otp));
    QVERIFY(emu(
        {QStringLiteral("fill"), serial, QStringLiteral("otp"), work(QStringLiteral("otp.in"))}));
    QVERIFY(emu({QStringLiteral("fill"), serial, QStringLiteral("flash"), firmwarePath}));
    // The part after the colon, so "0x1FFF7800:512" gives 512. The check below it keeps a staged
    // image shorter than the range from shortening the expected bytes too.
    const int length = range.section(QLatin1Char(':'), 1).toInt();
    QVERIFY(length <= firmware.size());

    const Run r =
        dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), alt,
             QStringLiteral("-s"), range, QStringLiteral("-U"), work(QStringLiteral("up.bin"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("Upload done."));
    QCOMPARE(readAll(work(QStringLiteral("up.bin"))),
             (expected == QStringLiteral("otp") ? otp : firmware).left(length));
}

// A full update: the tool's messages, the new enumeration, the image itself and the flash around
// it are checked in turn.
void TestDfuUtil::downloadAndLeave() {
    FETCH_TOOL();
    // An older image longer than the new one: what lies beyond the erased sectors stays.
    const QByteArray old = randomBytes(0x96000);
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("reenum_ms=100")}));
    QVERIFY(writeAll(work(QStringLiteral("old.bin")), old));
    QVERIFY(emu({QStringLiteral("fill"), serial, QStringLiteral("flash"),
                 work(QStringLiteral("old.bin"))}));
    QByteArray before, after;
    // Taken before the download, since a changed address is the evidence that the device left the
    // bus and came back.
    QVERIFY(emu({QStringLiteral("get"), serial, QStringLiteral("address")}, &before));

    const Run r = downloadFirmware();
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("File downloaded successfully"));
    QVERIFY(r.out.contains("Transitioning to dfuMANIFEST state"));
    // The tool has ended by now, but the device may still be on its way back. Without the wait,
    // the address and the read below could be taken too early.
    QVERIFY(emu({QStringLiteral("wait"), serial, QStringLiteral("5000")}));
    QVERIFY(emu({QStringLiteral("get"), serial, QStringLiteral("address")}, &after));
    QVERIFY(after != before); // enumerated anew

    QCOMPARE(readBack(firmware.size()).exitCode, 0);
    QCOMPARE(readAll(work(QStringLiteral("readback.bin"))), firmware);
    // The image ends in the 128K sector 0x08060000..0x0807FFFF.
    const QByteArray all = flash();
    // Sectors are erased as a whole, so the rest of the image's last sector, up to offset 0x80000,
    // must be 0xff and must not show the old image.
    QCOMPARE(all.mid(firmware.size(), 0x80000 - firmware.size()),
             QByteArray(0x80000 - firmware.size(), char(0xff)));
    // The old image is 0x96000 bytes long, so its last 0x16000 bytes lie beyond the erased sectors
    // and must still be there.
    QCOMPARE(all.mid(0x80000, old.size() - 0x80000), old.mid(0x80000));
}

// The emulator refuses the read of the OTP area. The tool must end with 74 and name the failed
// transfer; libusb's -9 is its pipe error, a stalled request.
void TestDfuUtil::otpReadFails() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("otp_read_fails=1")}));
    const Run r = dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                       QStringLiteral("2"), QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"),
                       QStringLiteral("-U"), work(QStringLiteral("otp.bin"))});
    QCOMPARE(r.exitCode, 74);
    // The text stops in the middle of the function's name, so what follows may differ between the
    // tool versions.
    QVERIFY(r.err.contains("dfuse_upload: libusb_control_"));
    QVERIFY(r.err.contains("returned -9"));
    QVERIFY(
        QFile::exists(work(QStringLiteral("otp.bin")))); // created before the transfer, left empty
    // QFileInfo also reports size 0 for a file that is not there, so this says something only
    // after the check that the file exists.
    QCOMPARE(QFileInfo(work(QStringLiteral("otp.bin"))).size(), 0);
}

// The device is gone before the tool can ask for its last status. The tool then ends with 74
// although the image is completely written, so this exit code alone does not mean that the flash
// is bad; the read at the end shows it.
void TestDfuUtil::dropOnLeave() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("drop_on_leave=1"),
                 QStringLiteral("reenum_ms=100")}));
    const Run r = downloadFirmware();
    QCOMPARE(r.exitCode, 74);
    QVERIFY(r.out.contains("File downloaded successfully"));
    QVERIFY(r.err.contains("Error during download get_status"));
    QVERIFY(emu({QStringLiteral("wait"), serial, QStringLiteral("5000")}));
    QCOMPARE(readBack(firmware.size()).exitCode, 0);
    QCOMPARE(readAll(work(QStringLiteral("readback.bin"))), firmware);
}

// A download that ends with exit code 0 and still leaves one wrong bit in flash. Only reading the
// image back reveals it.
void TestDfuUtil::flippedBit() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("flip_bit=0x08001000"),
                 QStringLiteral("reenum_ms=0")}));
    QCOMPARE(downloadFirmware().exitCode, 0);
    QVERIFY(emu({QStringLiteral("wait"), serial, QStringLiteral("5000")}));
    QCOMPARE(readBack(firmware.size()).exitCode, 0);
    const QByteArray back = readAll(work(QStringLiteral("readback.bin")));
    QCOMPARE(back.size(), firmware.size());
    QByteArray expected = firmware;
    // Address 0x08001000 is offset 0x1000 from the start of flash, and the lowest bit of that one
    // byte is flipped. The other bytes must equal the image, so the whole array is compared.
    expected[0x1000] = char(expected[0x1000] ^ 0x01);
    QCOMPARE(back, expected);
}

// The device leaves the bus in the middle of a write. libusb's -4 means that the device is no
// longer there, as opposed to the -9 of a refused transfer.
void TestDfuUtil::vanishDuringDownload() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("vanish_after_blocks=10"),
                 QStringLiteral("replug_ms=0")}));
    const Run r = downloadFirmware();
    QCOMPARE(r.exitCode, 74);
    QVERIFY(r.err.contains("returned -4"));
    // The device must be back before its flash is looked at as that of a returned one.
    QVERIFY(emu({QStringLiteral("wait"), serial, QStringLiteral("5000")}));
    // Back with a broken image: the ten blocks it took, and no more.
    const QByteArray all = flash();
    // Ten blocks of 2048 bytes are the first 20480 bytes of the image. The eleventh block is
    // compared as well, to prove that the write really stopped there.
    QCOMPARE(all.left(10 * 2048), firmware.left(10 * 2048));
    QVERIFY(all.mid(10 * 2048, 2048) != firmware.mid(10 * 2048, 2048));
}

// The same knob counts blocks in a read. The three blocks received before the loss, 6144 bytes,
// stay in the file, so a file that exists after a failed read may be a correct but short
// beginning.
void TestDfuUtil::vanishDuringUpload() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("fill"), serial, QStringLiteral("flash"), firmwarePath}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("vanish_after_blocks=3"),
                 QStringLiteral("replug_ms=0")}));
    const Run r = readBack(firmware.size());
    QCOMPARE(r.exitCode, 74);
    QCOMPARE(readAll(work(QStringLiteral("readback.bin"))), firmware.left(3 * 2048));
}

// The download succeeds, but the device then runs its application and no longer shows a
// boot-loader.
void TestDfuUtil::staysInApplication() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("stay_in_app=1"),
                 QStringLiteral("reenum_ms=0")}));
    QCOMPARE(downloadFirmware().exitCode, 0);
    QByteArray where;
    QVERIFY(emu({QStringLiteral("get"), serial, QStringLiteral("where")}, &where));
    QCOMPARE(where, QByteArray("application"));
    const Run r = dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")});
    // An empty listing is a success for the tool. Checking the code first makes sure that the
    // missing lines do not come from a run that failed.
    QCOMPARE(r.exitCode, 0);
    QVERIFY(!r.out.contains("Found DFU"));
}

// With two devices and no selection, the tool must stop before it writes.
void TestDfuUtil::twoDevicesRefused() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("add"), QStringLiteral("0123456789AB")}));
    const Run r = downloadFirmware();
    QCOMPARE(r.exitCode, 74);
    QVERIFY(r.err.contains("More than one DFU capable USB device found"));
    // A new device's flash reads as 0xff throughout. Its size follows from the sector list in the
    // listing: 4 x 16K + 1 x 64K + 7 x 128K = 1024K.
    QCOMPARE(flash(), QByteArray(1024 * 1024, char(0xff)));
}

// The named column is what -S gets, and reads is the id of the device that must answer. They
// differ where a device has no readable serial and is addressed as UNKNOWN.
void TestDfuUtil::serialSelects_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QString>("knob"); // set on the first device
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("reads"); // the device read; empty: none is
    const QString a = QStringLiteral("A1B2C3D4E5F6");
    const QString b = QStringLiteral("0123456789AB");
    for (const char *v : {"0.9", "0.11"}) {
        toolRow(v, "the named one of two") << QStringList{a, b} << QString() << a << a;
        toolRow(v, "the other one of two") << QStringList{a, b} << QString() << b << b;
        toolRow(v, "no device with that serial") << QStringList{a} << QString() << b << QString();
        // Serials are compared with regard to case: the lower-case form of an existing serial
        // finds nothing.
        toolRow(v, "the serial in other case")
            << QStringList{a} << QString() << a.toLower() << QString();
        toolRow(v, "a device whose serial cannot be read")
            << QStringList{a} << QStringLiteral("serial_string=none") << a << QString();
        // What such a device is listed as matches every device without a readable serial.
        toolRow(v, "UNKNOWN names a device without serial")
            << QStringList{a} << QStringLiteral("serial_string=none") << QStringLiteral("UNKNOWN")
            << a;
        toolRow(v, "UNKNOWN names a device with an empty serial")
            << QStringList{a} << QStringLiteral("serial_string=empty") << QStringLiteral("UNKNOWN")
            << a;
    }
}

// -S: the listing shows only the named device, a read reads only it, and a serial that no
// device has fails the way the simulator copies.
void TestDfuUtil::serialSelects() {
    FETCH_TOOL();
    QFETCH(QStringList, devices);
    QFETCH(QString, knob);
    QFETCH(QString, named);
    QFETCH(QString, reads);
    // The first characters of the ids serve as marks, "A" for one device and "0" for the other, so
    // the bytes read later tell which device answered.
    for (const QString &device : devices) {
        QVERIFY(emu({QStringLiteral("add"), device}));
        // Each device's OTP area holds its own first byte, repeated.
        const QString otp = work(device + QStringLiteral(".otp"));
        QVERIFY(writeAll(otp, QByteArray(512, device.at(0).toLatin1())));
        QVERIFY(emu({QStringLiteral("fill"), device, QStringLiteral("otp"), otp}));
    }
    if (!knob.isEmpty())
        QVERIFY(emu({QStringLiteral("set"), devices.first(), knob}));

    const Run list = dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-S"), named,
                          QStringLiteral("-l")});
    // A listing without a match still ends with 0, whereas the read below ends with 74 for the
    // same serial. A program that only lists has to count the lines.
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.out.count("Found DFU"), reads.isEmpty() ? 0 : 4);

    const Run r = dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-S"), named,
                       QStringLiteral("-a"), QStringLiteral("2"), QStringLiteral("-s"),
                       QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U"),
                       work(QStringLiteral("otp.bin"))});
    if (reads.isEmpty()) {
        QCOMPARE(r.exitCode, 74);
        QVERIFY2(r.err.contains("dfu-util: No DFU capable USB device available\n"),
                 r.err.constData());
        // The tool must give up before it opens a device, so a wrong serial does not touch the one
        // that is present.
        QVERIFY(!r.out.contains("Opening DFU capable USB device"));
    } else {
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(readAll(work(QStringLiteral("otp.bin"))), QByteArray(512, reads.at(0).toLatin1()));
    }
}

// Shows that the emulator's poll time reaches the tool and that a read still completes with it.
void TestDfuUtil::slowDevice() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("poll_ms=120")}));
    // dfu-util waits each bwPollTimeout out; with -v -v it also says how long.
    const Run r = dfu({QStringLiteral("-v"), QStringLiteral("-v"), QStringLiteral("-d"),
                       QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
                       QStringLiteral("-s"), QStringLiteral("0x08000000:2048"),
                       QStringLiteral("-U"), work(QStringLiteral("info.bin"))});
    QCOMPARE(r.exitCode, 0);
    // Both streams are joined because it does not matter here which one carries the message. The
    // explicit QByteArray is needed where + yields a string builder, which has no contains().
    QVERIFY(QByteArray(r.out + r.err).contains("Poll timeout 120 ms"));
    // Nothing was filled in, so the read must return erased flash.
    QCOMPARE(readAll(work(QStringLiteral("info.bin"))), QByteArray(2048, char(0xff)));
}

// A device that is already in dfuERROR when the tool finds it. The tool must report the state and
// then still read the correct bytes, without help from the caller.
void TestDfuUtil::foundInError() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("start_error=1")}));
    QVERIFY(emu({QStringLiteral("plug"), serial}));
    QVERIFY(emu({QStringLiteral("fill"), serial, QStringLiteral("flash"), firmwarePath}));
    const Run r = dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                       QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:2048"),
                       QStringLiteral("-U"), work(QStringLiteral("info.bin"))});
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("dfuERROR"));
    QCOMPARE(readAll(work(QStringLiteral("info.bin"))), firmware.left(2048));
}

// The ids A and B also serve as the contents of each device's OTP area, so reached names the
// device and the byte to expect at once.
void TestDfuUtil::pathSelects_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("withSerial"); // -S as well as -p
    QTest::addColumn<QString>("reached"); // the device read and written; empty: none
    for (const char *v : {"0.9", "0.11"}) {
        toolRow(v, "port 1-1") << "1-1" << false << "A";
        toolRow(v, "port 1-2") << "1-2" << false << "B";
        toolRow(v, "port 1-2 and the serial") << "1-2" << true << "B";
        toolRow(v, "a port without a device") << "1-3" << false << QString();
        toolRow(v, "a port without a device, and the serial") << "1-3" << true << QString();
    }
}

// Two devices with one serial: -S cannot tell them apart, -p can, for a read and for a write.
void TestDfuUtil::pathSelects() {
    FETCH_TOOL();
    QFETCH(QString, path);
    QFETCH(bool, withSerial);
    QFETCH(QString, reached);
    // Both devices get the same serial, so the port and the OTP contents are all that tells them
    // apart. A sits on 1-1 and B on 1-2, matching the rows of the table.
    for (const QString &id : {QStringLiteral("A"), QStringLiteral("B")}) {
        QVERIFY(emu({QStringLiteral("add"), id, QStringLiteral("--serial"), serial,
                     QStringLiteral("--port"),
                     id == QLatin1String("A") ? QStringLiteral("1-1") : QStringLiteral("1-2")}));
        QVERIFY(emu({QStringLiteral("set"), id, QStringLiteral("reenum_ms=0")}));
        const QString otp = work(id + QStringLiteral(".otp"));
        QVERIFY(writeAll(otp, QByteArray(512, id.at(0).toLatin1())));
        QVERIFY(emu({QStringLiteral("fill"), id, QStringLiteral("otp"), otp}));
    }
    const Run both = downloadFirmware(); // by serial alone: refused
    QCOMPARE(both.exitCode, 74);
    QVERIFY(both.err.contains("More than one DFU capable USB device found"));

    // The selection is built once and used for the listing, the read and the write, so all three
    // are tested with the same arguments.
    QStringList select{QStringLiteral("-p"), path};
    if (withSerial)
        select << QStringLiteral("-S") << serial;
    const QList<QByteArray> listed = found(select);
    QCOMPARE(listed.size(), reached.isEmpty() ? 0 : 4);
    for (const QByteArray &l : listed)
        QVERIFY2(l.contains("path=\"" + path.toLatin1() + "\""), l.constData());

    const Run read = dfu(QStringList{QStringLiteral("-d"), QStringLiteral("0483")} + select +
                         QStringList{QStringLiteral("-a"), QStringLiteral("2"),
                                     QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"),
                                     QStringLiteral("-U"), work(QStringLiteral("otp.bin"))});
    const Run write =
        dfu(QStringList{QStringLiteral("-d"), QStringLiteral("0483")} + select +
            QStringList{QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
                        QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), firmwarePath});
    const QByteArray erased(1024 * 1024, char(0xff));
    // A path without a device must fail both ways. Both flashes are checked, because a write that
    // went to some other device would be worse than the error.
    if (reached.isEmpty()) {
        QCOMPARE(read.exitCode, 74);
        QVERIFY2(read.err.contains("No DFU capable USB device available"), read.err.constData());
        QCOMPARE(write.exitCode, 74);
        QCOMPARE(flash(QStringLiteral("A")), erased);
        QCOMPARE(flash(QStringLiteral("B")), erased);
        return;
    }
    QCOMPARE(read.exitCode, 0);
    QCOMPARE(readAll(work(QStringLiteral("otp.bin"))), QByteArray(512, reached.at(0).toLatin1()));
    QCOMPARE(write.exitCode, 0);
    const QString other = reached == QLatin1String("A") ? QStringLiteral("B") : QStringLiteral("A");
    QCOMPARE(flash(reached).left(firmware.size()), firmware);
    // The other device must be untouched by this write and also by the refused one at the start.
    QCOMPARE(flash(other), erased);
    // Back from the write on the same port, so the same -p finds it again.
    QVERIFY(emu({QStringLiteral("wait"), reached, QStringLiteral("5000")}));
    QCOMPARE(found(select).size(), 4);
}

// A knob may hold two settings, separated by a space. With error_at_block the fault comes back in
// a second run; with error_at_block_once it is used up by the first, so the second succeeds.
void TestDfuUtil::errorAtBlock_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("knob");
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("failsAgain"); // a second run fails as well
    QTest::addColumn<bool>("fails");      // the first run fails
    for (const char *v : {"0.9", "0.11"}) {
        toolRow(v, "write, every time") << "error_at_block=3" << true << true << true;
        toolRow(v, "write, once") << "error_at_block_once=3" << true << false << true;
        toolRow(v, "read, every time") << "error_at_block=3" << false << true << true;
        toolRow(v, "read, once") << "error_at_block_once=3" << false << false << true;
        toolRow(v, "a write, with errors in reads only")
            << "error_at_block=3 error_in=upload" << true << false << false;
        toolRow(v, "a read, with errors in writes only")
            << "error_at_block=3 error_in=download" << false << false << false;
    }
}

// The third data block of a transfer fails: a write stops there with the first two blocks
// programmed, a read with the first two blocks in its file.
void TestDfuUtil::errorAtBlock() {
    FETCH_TOOL();
    QFETCH(QString, knob);
    QFETCH(bool, download);
    QFETCH(bool, failsAgain);
    QFETCH(bool, fails);
    QVERIFY(emu({QStringLiteral("add"), serial}));
    // Only a read needs contents to compare with. For a write the flash stays erased, so blocks
    // that were not programmed show up as 0xff.
    if (!download)
        QVERIFY(emu({QStringLiteral("fill"), serial, QStringLiteral("flash"), firmwarePath}));
    QVERIFY(emu(QStringList{QStringLiteral("set"), serial, QStringLiteral("reenum_ms=0")} +
                knob.split(QLatin1Char(' '))));
    // Both attempts use exactly the same command, so a different result comes from the device's
    // state and not from the arguments.
    const auto run = [&] {
        if (download)
            return downloadFirmware();
        return readBack(firmware.size());
    };
    const Run first = run();
    // These rows put the fault in the other direction, so the transfer must pass as if no fault
    // were set.
    if (!fails) {
        QCOMPARE(first.exitCode, 0);
        return;
    }
    QCOMPARE(first.exitCode, 74);
    if (download) {
        QVERIFY2(first.err.contains("Failed to write whole chunk"), first.err.constData());
        const QByteArray all = flash();
        // The first two blocks are bytes 0 to 4095. The third, bytes 4096 to 6143, must be erased:
        // the failed block left nothing behind.
        QCOMPARE(all.left(2 * 2048), firmware.left(2 * 2048));
        QCOMPARE(all.mid(2 * 2048, 2048), QByteArray(2048, char(0xff)));
    } else {
        QVERIFY2(first.err.contains("returned -9"), first.err.constData());
        QCOMPARE(readAll(work(QStringLiteral("readback.bin"))), firmware.left(2 * 2048));
    }
    // The failed run left the device in dfuERROR; the next run clears it and starts over.
    QCOMPARE(run().exitCode, failsAgain ? 74 : 0);
    // A repeated write that succeeds makes the device leave and return, so its flash is compared
    // after the wait. A repeated read is judged by its exit code alone.
    if (!failsAgain && download) {
        QVERIFY(emu({QStringLiteral("wait"), serial, QStringLiteral("5000")}));
        QCOMPARE(flash().left(firmware.size()), firmware);
    }
}

// One row per memory, since the protection must cover the OTP area as well as the flash.
void TestDfuUtil::readProtected_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("alt");
    QTest::addColumn<QString>("range");
    for (const char *v : {"0.9", "0.11"}) {
        toolRow(v, "OTP area") << "2"
                               << "0x1FFF7800:512";
        toolRow(v, "firmware information block") << "0"
                                                 << "0x08000000:2048";
    }
}

// Readout protection refuses a read of any memory: the address is set, the read stalls.
void TestDfuUtil::readProtected() {
    FETCH_TOOL();
    QFETCH(QString, alt);
    QFETCH(QString, range);
    QVERIFY(emu({QStringLiteral("add"), serial}));
    // Filled before the protection is switched on, so there are known contents that the refused
    // write at the end could damage.
    QVERIFY(emu({QStringLiteral("fill"), serial, QStringLiteral("flash"), firmwarePath}));
    QVERIFY(emu({QStringLiteral("set"), serial, QStringLiteral("read_protected=1")}));
    const Run r =
        dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), alt,
             QStringLiteral("-s"), range, QStringLiteral("-U"), work(QStringLiteral("up.bin"))});
    QCOMPARE(r.exitCode, 74);
    QVERIFY2(r.err.contains("dfuse_upload: libusb_control_"), r.err.constData());
    QVERIFY(r.err.contains("returned -9"));
    QCOMPARE(QFileInfo(work(QStringLiteral("up.bin"))).size(), 0);
    // A write is refused as well, at its first erase, and leaves the flash as it was.
    QCOMPARE(downloadFirmware().exitCode, 74);
    // Read through the emulator's dump, because a read by dfu-util is exactly what the device
    // refuses here.
    QCOMPARE(flash().left(firmware.size()), firmware);
}

// A hub reset: the device is enumerated anew, with a new address, on the same port.
void TestDfuUtil::readdressKeepsThePath() {
    FETCH_TOOL();
    QVERIFY(emu({QStringLiteral("add"), serial}));
    QVERIFY(emu({QStringLiteral("add"), QStringLiteral("0123456789AB")}));
    // Capture 1 is the device number and 2 the path. Capture 0 runs from one to the other and is
    // used below to compare both at once.
    static const QRegularExpression where(QStringLiteral("devnum=(\\d+),.* path=\"([^\"]+)\""));
    // Lists one device by serial and matches the first of its lines. Unless there are exactly four
    // lines, the result is an empty match, so hasMatch() also tells that the device was found
    // once.
    const auto look = [&](const QString &s) {
        const QList<QByteArray> lines = found({QStringLiteral("-S"), s});
        return lines.size() == 4 ? where.match(QString::fromLatin1(lines.first()))
                                 : QRegularExpressionMatch();
    };
    const QRegularExpressionMatch before = look(serial);
    const QRegularExpressionMatch other = look(QStringLiteral("0123456789AB"));
    QVERIFY(before.hasMatch() && other.hasMatch());
    QVERIFY(emu({QStringLiteral("readdress"), serial}));
    const QRegularExpressionMatch after = look(serial);
    QVERIFY(after.hasMatch());
    // The number must change and the path must not. A program that remembers a device over a reset
    // can therefore keep its path but not its number.
    QVERIFY(after.captured(1) != before.captured(1));
    QCOMPARE(after.captured(2), before.captured(2));
    QByteArray address;
    QVERIFY(emu({QStringLiteral("get"), serial, QStringLiteral("address")}, &address));
    // The emulator's record is a second witness: the number the tool prints is the new address and
    // not merely a different one.
    QCOMPARE(after.captured(1).toLatin1(), address);
    // The other device is untouched, and the readdressed one still serves a read.
    QCOMPARE(look(QStringLiteral("0123456789AB")).captured(0), other.captured(0));
    QCOMPARE(dfu({QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-S"), serial,
                  QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
                  QStringLiteral("0x08000000:2048"), QStringLiteral("-U"),
                  work(QStringLiteral("info.bin"))})
                 .exitCode,
             0);
}

// Makes a main() with a QCoreApplication, so the tests need no display. The moc file is included
// here because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestDfuUtil)
#include "tst_dfuutil.moc"
