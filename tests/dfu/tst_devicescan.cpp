/*
 * Checks how a dfu-util listing turns into a device decision, at two levels: parseDfuList on plain
 * text, and scanForDevice on a fake helper whose shell body the test supplies. Small builders make
 * the listing line by line, so a row can change one detail such as serial, port, address or
 * release. Data rows pair that text or script with the expected outcome, and the matching test
 * function compares the result. Log output is captured as well, because the parser must stay
 * silent while a scan reports what went wrong.
 */
#include "../support/logcapture.h"
#include "dfu/devicescan.h"
#include "fakedfuutil.h"

#include <QTest>

namespace {

// One listing line as dfu-util 0.9 prints it.
QString found(int alt, const QString &serial,
              const QString &idAndRelease = QStringLiteral("0483:df11] ver=2200"),
              const QString &path = QStringLiteral("1-1.4"), int devnum = 7) {
    // Indexed by alt, so callers must pass 0 to 3.
    static const char *names[] = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
                                  "@Option Bytes  /0x1FFFC000/01*016 e",
                                  "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                                  "@Device Feature/0xFFFF0000/01*004 e"};
    // Markers are numbered in the order they are filled, not the order they appear, because arg()
    // replaces the lowest number left. So devnum is %5 and path %6 although both come before alt
    // in the line. The bracket that closes the id comes with idAndRelease.
    return QStringLiteral("Found DFU: [%1, devnum=%5, cfg=1, intf=0, path=\"%6\", alt=%2, "
                          "name=\"%3\", serial=\"%4\"\n")
        .arg(idAndRelease)
        .arg(alt)
        .arg(QLatin1String(names[alt]), serial)
        .arg(devnum)
        .arg(path);
}

// Builds the neighbouring lines of one device, from alt 3 downwards. The default of 4 gives alt 3,
// 2, 1 and 0, which is what the parser takes for one whole device.
QString device(const QString &serial, int lines = 4, const QString &path = QStringLiteral("1-1.4"),
               int devnum = 7) {
    QString text;
    // With lines = 3 the loop runs while alt > 0 and gives 3, 2, 1, so alt 0 is missing. Past four
    // lines alt would turn negative; qMax then repeats alt 0 instead of indexing before the names.
    for (int alt = 3; alt > 3 - lines; --alt)
        text += found(qMax(alt, 0), serial, QStringLiteral("0483:df11] ver=2200"), path, devnum);
    return text;
}

// A listing's devices, each as "serial path devnum".
QStringList described(const QList<ListedDevice> &devices) {
    QStringList text;
    // Serial and path go in with one call, so a percent sign in the serial cannot be taken for the
    // path's marker. An empty path leaves two spaces, as in "3276387A3034  5".
    for (const ListedDevice &d : devices)
        text << QStringLiteral("%1 %2 %3").arg(d.serial, d.path).arg(d.devnum);
    return text;
}

const QString banner = QStringLiteral("dfu-util 0.9\n\nCopyright ...\n\n");

} // namespace

class TestDeviceScan : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds a test's rows through the slot of the same name plus _data and runs the test
    // once per row, so both names must change together.
    void parse_data();
    void parse();
    void devicesOfAListing_data();
    void devicesOfAListing();
    void lineWithoutSerialIsLogged();
    void scan_data();
    void scan();
    void helperThatCannotRun();
};

void TestDeviceScan::parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("serials");
    // The count is kept apart from the serials because the two can differ: a parse that stops
    // early reports 0 but still hands over the serials read so far.
    QTest::addColumn<int>("count");
    const QString a = QStringLiteral("3276387A3034");
    const QString b = QStringLiteral("206A35764E31");

    QTest::newRow("empty") << QString() << int(no_dfu_device) << QStringList() << 0;
    QTest::newRow("banner only") << banner << int(no_dfu_device) << QStringList() << 0;
    QTest::newRow("one device") << banner + device(a) << int(one_dfu_device) << QStringList{a} << 1;
    // A device needs exactly four kept lines. Three or five make it invalid, yet its serial is
    // kept and it still counts as one.
    QTest::newRow("three lines") << device(a, 3) << int(invalid_dfu_device) << QStringList{a} << 1;
    QTest::newRow("five lines") << device(a) + found(0, a) << int(invalid_dfu_device)
                                << QStringList{a} << 1;
    QTest::newRow("A then B") << device(a) + device(b) << int(multiple_dfu_devices)
                              << QStringList{a, b} << 2;
    // Only neighbouring lines are joined: each change of serial starts a new entry. Interleaved
    // lines therefore give four entries with duplicates, not two devices.
    QTest::newRow("A,B,A,B") << found(3, a) + found(2, b) + found(1, a) + found(0, b)
                             << int(multiple_dfu_devices) << QStringList{a, b, a, b} << 4;
    // The four lines of b come first and must be skipped whole: they add no serial, and a still
    // has its exact four lines.
    QTest::newRow("other release ignored")
        << device(b).replace(QStringLiteral("ver=2200"), QStringLiteral("ver=2100")) + device(a)
        << int(one_dfu_device) << QStringList{a} << 1;
    QTest::newRow("other product ignored")
        << device(b).replace(QStringLiteral("0483:df11"), QStringLiteral("0483:5740")) + device(a)
        << int(one_dfu_device) << QStringList{a} << 1;
    QTest::newRow("upper-case id is another device")
        << device(a).replace(QStringLiteral("df11"), QStringLiteral("DF11")) << int(no_dfu_device)
        << QStringList() << 0;
    QTest::newRow("serials differ by case")
        << device(a) + device(a.toLower()) << int(multiple_dfu_devices)
        << QStringList{a, a.toLower()} << 2;
    // Two good lines of a are already recorded when UNKNOWN ends the parse, so the serial stays
    // while count drops to 0. The good line after it changes nothing.
    QTest::newRow("kept line without hex serial ends the parse")
        << found(3, a) + found(2, a) + found(1, QStringLiteral("UNKNOWN")) + found(0, a)
        << int(no_dfu_device) << QStringList{a} << 0;
    // Two devices may carry one serial: their ports or addresses tell them apart.
    QTest::newRow("one serial at two ports")
        << device(a, 4, QStringLiteral("1-1"), 5) + device(a, 4, QStringLiteral("1-2"), 6)
        << int(multiple_dfu_devices) << QStringList{a, a} << 2;
    QTest::newRow("one serial at one port, two addresses")
        << device(a, 4, QStringLiteral("1-1"), 5) + device(a, 4, QStringLiteral("1-1"), 6)
        << int(multiple_dfu_devices) << QStringList{a, a} << 2;
    // A name is the device's own text: a serial inside it is not the serial.
    const auto spoofed = [](const QString &serial) {
        // The quote and comma inside the name imitate the start of a serial field. Taking the
        // first match would yield 0BAD0BAD0BAD; the rows below need the last field of the line.
        QString text;
        for (int alt = 3; alt >= 0; --alt)
            text +=
                QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, "
                               "path=\"1-1.4\", alt=%1, name=\"@x\", serial=\"0BAD0BAD0BAD\"\", "
                               "serial=\"%2\"\n")
                    .arg(alt)
                    .arg(serial);
        return text;
    };
    QTest::newRow("serial inside the name")
        << spoofed(a) << int(one_dfu_device) << QStringList{a} << 1;
    // The one good line puts a into the serials first. If the text in the name stood in for
    // UNKNOWN, a second serial would show up and the parse would not stop.
    QTest::newRow("serial inside the name, none of its own")
        << device(a, 1) + spoofed(QStringLiteral("UNKNOWN")) << int(no_dfu_device) << QStringList{a}
        << 0;
    // The carriage return follows the closing quote of the serial, so a match tied to the end of
    // the line has to allow for it.
    QTest::newRow("CR LF line ends")
        << QString(banner + device(a)).replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
        << int(one_dfu_device) << QStringList{a} << 1;
}

void TestDeviceScan::parse() {
    QFETCH(QString, text);
    QFETCH(int, status);
    QFETCH(QStringList, serials);
    QFETCH(int, count);
    LogCapture log;
    const DfuListResult r = parseDfuList(text);
    QCOMPARE(int(r.status), status);
    QCOMPARE(r.serials, serials);
    QCOMPARE(r.count, count);
    // Only a kept line without a serial stops the parse; the parser itself logs nothing.
    const bool stopped = count == 0 && !serials.isEmpty();
    // A row that stops at its very first kept line would have no serials and look like an empty
    // listing here. Rows that stop the parse therefore need a good line first;
    // lineWithoutSerialIsLogged covers the other case.
    QCOMPARE(r.lineWithoutSerial.isEmpty(), !stopped);
    QVERIFY(log.lines().isEmpty());
}

void TestDeviceScan::devicesOfAListing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("devices");
    const QString a = QStringLiteral("3276387A3034");
    const QString b = QStringLiteral("206A35764E31");
    QTest::newRow("serial, port and address") << device(a, 4, QStringLiteral("3-1.2"), 12)
                                              << QStringList{a + QStringLiteral(" 3-1.2 12")};
    QTest::newRow("two devices with one serial")
        << device(a, 4, QStringLiteral("1-1"), 5) + device(a, 4, QStringLiteral("1-2"), 9)
        << QStringList{a + QStringLiteral(" 1-1 5"), a + QStringLiteral(" 1-2 9")};
    // Serial, port and address together identify a device, so a change in the serial alone is
    // enough to start a new one.
    QTest::newRow("another serial at the same port and address")
        << device(a, 4, QStringLiteral("1-1"), 5) + device(b, 4, QStringLiteral("1-1"), 5)
        << QStringList{a + QStringLiteral(" 1-1 5"), b + QStringLiteral(" 1-1 5")};
    // libusb without port numbers: dfu-util 0.9 prints an empty path.
    QTest::newRow("empty path is unknown")
        << device(a, 4, QString(), 5) << QStringList{a + QStringLiteral("  5")};
    // A missing path reads as empty and a missing address as -1, hence the two spaces before -1.
    QTest::newRow("no path, no address: unknown")
        << device(a).remove(QStringLiteral("devnum=7, ")).remove(QStringLiteral("path=\"1-1.4\", "))
        << QStringList{a + QStringLiteral("  -1")};
    // Unknown equals only unknown: a line without its address is another device.
    QTest::newRow("one line without its address")
        << device(a, 3) + found(0, a).remove(QStringLiteral("devnum=7, "))
        << QStringList{a + QStringLiteral(" 1-1.4 7"), a + QStringLiteral(" 1-1.4 -1")};
}

void TestDeviceScan::devicesOfAListing() {
    QFETCH(QString, text);
    QFETCH(QStringList, devices);
    const DfuListResult r = parseDfuList(text);
    QCOMPARE(described(r.devices), devices);
    // Both lists hold one entry per device. No row here stops the parse, so count agrees with them
    // too.
    QCOMPARE(r.serials.size(), r.devices.size());
    QCOMPARE(r.count, devices.size());
}

// The poll logs a line without a serial once while it repeats, then how often it came.
void TestDeviceScan::lineWithoutSerialIsLogged() {
    // The parser hands the line back without its line end, so the expected text is trimmed; the
    // script below adds the newline again.
    const QString line = found(0, QStringLiteral("not hex")).trimmed();
    QCOMPARE(parseDfuList(line).lineWithoutSerial, line);
    // The script prints the bad line until a file named good exists beside it, so one helper can
    // change its answer between polls. The texts sit in single quotes to keep their double quotes
    // from the shell, and so must not contain a single quote.
    FakeDfuUtil tool("f=\"$(dirname \"$0\")/good\"\n"
                     "if [ -e \"$f\" ]; then printf '%s' '" +
                     device(QStringLiteral("3276387A3034")).toUtf8() + "'; else printf '%s\\n' '" +
                     line.toUtf8() + "'; fi\n");
    LogCapture log;
    for (int poll = 0; poll < 3; ++poll)
        QCOMPARE(scanForDevice(tool.access).status, ScanStatus::noUsableDevice);
    // Opening for writing creates the file, and the temporary QFile closes it at once. The next
    // poll then lists a whole device, which ends the run of repeats.
    QFile(tool.path(QStringLiteral("good"))).open(QIODevice::WriteOnly);
    QCOMPARE(scanForDevice(tool.access).status, ScanStatus::oneDevice);
    // The log shows the line as QDebug prints a QString, in quotes with the inner quotes escaped.
    // Three bad polls must leave one copy of it and one count, 3.
    QString quoted = line;
    quoted.replace(QLatin1String("\""), QLatin1String("\\\""));
    QCOMPARE(log.lines(), (QStringList{QLatin1Char('"') + quoted + QLatin1Char('"'),
                                       QStringLiteral("The line before came 3 times in a row")}));
}

void TestDeviceScan::scan_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("oneDevice");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("problemText");
    const QString a = QStringLiteral("3276387A3034");
    const QString b = QStringLiteral("3276387A3035");
    const int none = int(ListingProblem::none);
    const int unusable = int(ListingProblem::serialUnusable);
    // Makes a shell body that prints the text through %s, so percent signs and backslashes in it
    // are not read as a format.
    auto prints = [](const QString &text) -> QByteArray {
        return "printf '%s' '" + text.toUtf8() + "'\n";
    };
    QTest::newRow("one device") << prints(device(a)) << true << QStringList{a} << none << "";
    // Too few lines make the device unusable but are not a problem of the listing, so problem
    // stays none.
    QTest::newRow("invalid device keeps its serial")
        << prints(device(a, 3)) << false << QStringList{a} << none << "";
    // The whole listing is printed before the script fails, yet none of it counts: the exit status
    // overrides the output.
    QTest::newRow("tool fails") << prints(device(a)) + "exit 74\n"
                                << false << QStringList() << none << "";
    QTest::newRow("two devices") << prints(device(a) + device(b)) << false << QStringList{a, b}
                                 << int(ListingProblem::severalDevices) << "";
    QTest::newRow("two devices with one serial")
        << prints(device(a, 4, QStringLiteral("1-1"), 5) + device(a, 4, QStringLiteral("1-2"), 6))
        << false << QStringList{a, a} << int(ListingProblem::severalDevices) << "";
    // dfu-util 0.9 warns on standard error and still exits with 0.
    QTest::newRow("a device this user may not open")
        << QByteArray("echo 'dfu-util: Cannot open DFU device 0483:df11' >&2\n") << false
        << QStringList() << int(ListingProblem::cannotOpen) << "";
    QTest::newRow("another product this user may not open")
        << QByteArray("echo 'dfu-util: Cannot open DFU device 1209:5af0' >&2\n") << false
        << QStringList() << none << "";
    // The warning becomes a problem only when no usable device is listed; here the whole device
    // wins.
    QTest::newRow("one device besides one that cannot be opened")
        << "echo 'dfu-util: Cannot open DFU device 0483:df11' >&2\n" + prints(device(a)) << true
        << QStringList{a} << none << "";
    // dfu-util 0.9 lists a serial it cannot read, or an empty one, as UNKNOWN; "-S UNKNOWN"
    // would take any such device.
    QTest::newRow("serial UNKNOWN")
        << prints(device(QStringLiteral("UNKNOWN"))) << false << QStringList() << unusable << "";
    QTest::newRow("empty serial") << prints(device(QString())) << false << QStringList() << unusable
                                  << "";
    // Cuts the field with its leading comma, so each line ends after the name.
    QTest::newRow("no serial at all")
        << prints(
               device(a).replace(QStringLiteral(", serial=\"") + a + QLatin1Char('"'), QString()))
        << false << QStringList() << unusable << "";
    // The first device is complete, but the later line without a serial still keeps it from being
    // chosen. Its serial stays in the result.
    QTest::newRow("a usable device, then one without serial")
        << prints(device(a) + device(QStringLiteral("UNKNOWN"))) << false << QStringList{a}
        << unusable << "";
    // The simulator refuses a state folder that others could tamper with: EX_NOPERM.
    QTest::newRow("a helper that refuses to run")
        << QByteArray("echo 'dfu-util 0.9'\n"
                      "echo 'dfu-util_simulator.sh: refusing the state folder /tmp/s: it is a "
                      "symbolic link' >&2\nexit 77\n")
        << false << QStringList() << int(ListingProblem::helperCannotRun)
        << "dfu-util_simulator.sh: refusing the state folder /tmp/s: it is a symbolic link";
}

void TestDeviceScan::scan() {
    QFETCH(QByteArray, body);
    QFETCH(bool, oneDevice);
    QFETCH(QStringList, serials);
    QFETCH(int, problem);
    QFETCH(QString, problemText);
    FakeDfuUtil tool(body);
    LogCapture log;
    const DeviceScan scan = scanForDevice(tool.access);
    QCOMPARE(scan.status, oneDevice ? ScanStatus::oneDevice : ScanStatus::noUsableDevice);
    QCOMPARE(scan.serials, serials);
    QCOMPARE(int(scan.problem), problem);
    QCOMPARE(scan.problemText, problemText);
    // One run per scan, even when the helper fails. Only the vendor id is passed, so telling
    // products apart is left to reading the output.
    QCOMPARE(tool.calls(), (QList<QStringList>{{QStringLiteral("-d"), QStringLiteral("0483"),
                                                QStringLiteral("-l")}}));
    // A failing exit must be logged exactly once, and a row without that exit must not log it.
    QCOMPARE(log.matching(QStringLiteral("Exit with 74")).size(), body.contains("exit 74") ? 1 : 0);
}

void TestDeviceScan::helperThatCannotRun() {
    FakeDfuUtil tool("exit 0\n");
    QFile helper(tool.path(QStringLiteral("dfu-util")));
    // The file exists but has no execute bit, so it never starts, unlike the row where the helper
    // runs and exits with 77. Both must end as helperCannotRun with the reason in problemText.
    QVERIFY(helper.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    LogCapture log;
    const DeviceScan scan = scanForDevice(tool.access);
    QCOMPARE(scan.status, ScanStatus::noUsableDevice);
    QCOMPARE(int(scan.problem), int(ListingProblem::helperCannotRun));
    QVERIFY2(scan.problemText.contains(QStringLiteral("Permission denied")),
             qPrintable(scan.problemText));
}

// Runs on a QCoreApplication, so no display is needed. The include below is required because the
// class with Q_OBJECT is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestDeviceScan)
#include "tst_devicescan.moc"
