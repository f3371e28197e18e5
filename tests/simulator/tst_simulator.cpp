#include "../support/logcapture.h"
#include "../support/stagedfiles.h"
#include "dfu/devicecheck.h"
#include "dfu/devicescan.h"
#include "dfu/dfucommand.h"
#include "dfu/simulator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <pwd.h>
#include <unistd.h>

// The simulator script as the program sees it: through the rewritten command table and
// runDfuUtil. Every test has a state folder of its own.
class TestSimulator : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void configureRewritesTheTable_data();
    void configureRewritesTheTable();
    void secondConfigureStacks();
    void unknownConfigIsLogged();

    void bannerPassesTheSelfTest();
    void defaultDeviceAppearsAfterTheFirstListing();
    void downloadIsReadBack_data();
    void downloadIsReadBack();
    void deviceLeavesAfterTheWrite();
    void preparedDevices_data();
    void preparedDevices();
    void upToDateDeviceVerifies();
    void corruptWriteFailsVerification();
    void twoDevicesAreNotUsable();
    void noDeviceUntilPlugged();
    void refusals_data();
    void refusals();
    void unsafeStateFolders_data();
    void unsafeStateFolders();
    void serialSelects_data();
    void serialSelects();
    void fullDiskFailsAsDfuUtilDoes();
    void eachDeviceOnItsPort_data();
    void eachDeviceOnItsPort();
    void pathSelects_data();
    void pathSelects();
    void errorAtBlock_data();
    void errorAtBlock();
    void readdressKeepsThePath();

private:
    // Runs the script directly, for the simulator's own commands.
    int sim(const QStringList &arguments, QByteArray *standardError = nullptr,
            QByteArray *standardOutput = nullptr);
    // A dfu-util command of the script, run directly: with -p, which the program's table
    // does not give.
    int dfu(const QString &command, const QStringList &arguments, QByteArray *standardOutput,
            QByteArray *standardError = nullptr) {
        return sim(QStringList{QStringLiteral("--dfu-util-command"), command, QStringLiteral("-d"),
                               QStringLiteral("0483")} +
                       arguments,
                   standardError, standardOutput);
    }
    // The "Found DFU" lines of a listing with these arguments.
    QList<QByteArray> found(const QStringList &arguments = {});
    // Plugs in devices, one a slot from 1, each with its keys.
    bool plug(const QStringList &devices);
    // Loads a configuration through the table with the given knobs.
    void setup(const QString &config, const QStringList &knobs);
    QString makeImage(const QString &revision);
    // The access the program would use in simulator mode, with its dumps in results.
    DeviceAccess simulated(bool fastProgress) const;
    QString readBackPath() const { return results.filePath(QStringLiteral("uploaded_FW.bin")); }

    // The compiled-in image on disk.
    const QString firmware = stagedFirmwarePath();

    QTemporaryDir results;
    DeviceAccess access;
    QScopedPointer<QTemporaryDir> state;
    // The serial of the default configuration's device.
    const QString defaultSerial = QStringLiteral("3276386F3235");
    const QStringList fast{QStringLiteral("timing=fast"), QStringLiteral("appear_delay_ms=0"),
                           QStringLiteral("leave_absent_ms=0")};
};

void TestSimulator::initTestCase() {
    QVERIFY2(QFile::exists(firmware), qPrintable(firmware));
}

void TestSimulator::init() {
    QVERIFY(results.isValid());
    state.reset(new QTemporaryDir);
    QVERIFY(state->isValid());
    qputenv("KELVANE_SIM_STATE", state->path().toLocal8Bit());
    qunsetenv("KELVANE_SIM_FIRMWARE");
}

void TestSimulator::cleanup() {
    access = DeviceAccess();
    qunsetenv("KELVANE_SIM_STATE");
    qunsetenv("KELVANE_SIM_FIRMWARE");
    state.reset();
}

int TestSimulator::sim(const QStringList &arguments, QByteArray *standardError,
                       QByteArray *standardOutput) {
    QProcess p;
    p.start(simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh")), arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    if (standardError)
        *standardError = p.readAllStandardError();
    if (standardOutput)
        *standardOutput = p.readAllStandardOutput();
    return p.exitCode();
}

QList<QByteArray> TestSimulator::found(const QStringList &arguments) {
    QByteArray out;
    QList<QByteArray> lines;
    if (dfu(QStringLiteral("list"), arguments + QStringList{QStringLiteral("-l")}, &out) != 0)
        return lines;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("Found DFU:"))
            lines << line;
    }
    return lines;
}

bool TestSimulator::plug(const QStringList &devices) {
    if (sim(QStringList{QStringLiteral("--dfu-util-command"),
                        QStringLiteral("setup_prepared_config"), QStringLiteral("no_device")} +
            fast) != 0)
        return false;
    for (int slot = 1; slot <= devices.size(); ++slot) {
        if (sim(QStringList{QStringLiteral("--dfu-util-command"), QStringLiteral("plug"),
                            QString::number(slot)} +
                devices.at(slot - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts)) != 0)
            return false;
    }
    return true;
}

void TestSimulator::setup(const QString &config, const QStringList &knobs) {
    const DfuResult r =
        runDfuUtil(access, DfuCommand::setup_prepared_config, QStringList{config} + knobs);
    QCOMPARE(r.exitCode, 0);
}

DeviceAccess TestSimulator::simulated(bool fastProgress) const {
    DeviceAccess plain;
    plain.otpDumpPath = results.filePath(QStringLiteral("uploaded_OTP.bin"));
    plain.fwInfoDumpPath = results.filePath(QStringLiteral("uploaded_FW_info.bin"));
    return withSimulator(plain, fastProgress);
}

QString TestSimulator::makeImage(const QString &revision) {
    const QString path = state->filePath(revision + QStringLiteral(".bin"));
    const int code =
        QProcess::execute(QStringLiteral(KELVANE_BIN_DIR "/kelvane-fwgen"),
                          {QStringLiteral("--revision"), revision, QStringLiteral("--bin"), path});
    return code == 0 ? path : QString();
}

void TestSimulator::configureRewritesTheTable_data() {
    QTest::addColumn<bool>("fastProgress");
    QTest::addColumn<int>("command");
    QTest::addColumn<QStringList>("arguments");
    const QStringList flash{QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                            QStringLiteral("0")};
    const struct {
        DfuCommand command;
        const char *name;
        QStringList arguments;
    } table[] = {
        {DfuCommand::version, "version", {QStringLiteral("version"), QStringLiteral("-V")}},
        {DfuCommand::list,
         "list",
         {QStringLiteral("list"), QStringLiteral("-d"), QStringLiteral("0483"),
          QStringLiteral("-l")}},
        {DfuCommand::upload_OTP,
         "upload_OTP",
         {QStringLiteral("upload_OTP"), QStringLiteral("-d"), QStringLiteral("0483"),
          QStringLiteral("-a"), QStringLiteral("2"), QStringLiteral("-s"),
          QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U")}},
        {DfuCommand::upload_FW_info, "upload_FW_info",
         QStringList{QStringLiteral("upload_FW")} + flash +
             QStringList{QStringLiteral("-s"), QStringLiteral("0x08000000:2048"),
                         QStringLiteral("-U")}},
        {DfuCommand::upload_FW, "upload_FW", QStringList{QStringLiteral("upload_FW")} + flash},
        {DfuCommand::download_FW, "download_FW",
         QStringList{QStringLiteral("download_FW")} + flash +
             QStringList{QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
                         QStringLiteral("-D")}},
        {DfuCommand::setup_prepared_config,
         "setup_prepared_config",
         {QStringLiteral("setup_prepared_config")}},
    };
    for (const bool fastProgress : {false, true}) {
        for (const auto &row : table) {
            QStringList arguments =
                QStringList{QStringLiteral("--dfu-util-command")} + row.arguments;
            if (fastProgress)
                arguments.insert(2, QStringLiteral("--fast-progress"));
            QTest::addRow("%s%s", row.name, fastProgress ? " fast" : "")
                << fastProgress << int(row.command) << arguments;
        }
    }
}

void TestSimulator::configureRewritesTheTable() {
    QFETCH(bool, fastProgress);
    QFETCH(int, command);
    QFETCH(QStringList, arguments);
    access = simulated(fastProgress);
    QCOMPARE(access.dfuCommands.size(), 7);
    const DfuCommandLine line = access.dfuCommands.value(DfuCommand(command));
    QCOMPARE(line.program, simulatorDirectory() + QStringLiteral("/dfu-util_simulator.sh"));
    QCOMPARE(line.arguments, arguments);
    // The build fixed the path of the real script.
    QVERIFY(QFileInfo(line.program).isExecutable());
    // A changed copy: the built-in table and the rest of the value stay as they were.
    QCOMPARE(dfuCommands().value(DfuCommand(command)).program, QStringLiteral("dfu-util"));
    QCOMPARE(access.otpDumpPath, results.filePath(QStringLiteral("uploaded_OTP.bin")));
}

void TestSimulator::secondConfigureStacks() {
    access = withSimulator(simulated(false), false);
    QCOMPARE(access.dfuCommands.value(DfuCommand::upload_FW_info).arguments,
             (QStringList{QStringLiteral("--dfu-util-command"), QStringLiteral("upload_FW"),
                          QStringLiteral("--dfu-util-command"), QStringLiteral("upload_FW"),
                          QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                          QStringLiteral("0"), QStringLiteral("-s"),
                          QStringLiteral("0x08000000:2048"), QStringLiteral("-U")}));
    QCOMPARE(access.dfuCommands.value(DfuCommand::version).arguments,
             (QStringList{QStringLiteral("--dfu-util-command"), QStringLiteral("version"),
                          QStringLiteral("--dfu-util-command"), QStringLiteral("version"),
                          QStringLiteral("-V")}));
}

void TestSimulator::unknownConfigIsLogged() {
    access = simulated(false);
    LogCapture log;
    QCOMPARE(setupPreparedConfig(access, QStringLiteral("default")), 0);
    QVERIFY(log.matching(QStringLiteral("Failed to setup")).isEmpty());

    const int code = setupPreparedConfig(access, QStringLiteral("no_such_config"));
    QVERIFY(code != 0);
    QVERIFY(log.lines().contains(
        QStringLiteral("Failed to setup simulation config  \"no_such_config\" with code %1")
            .arg(code)));
}

void TestSimulator::bannerPassesTheSelfTest() {
    access = simulated(false);
    const DfuResult r = runDfuUtil(access, DfuCommand::version);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output, expectedDfuUtilVersion);
    QVERIFY(testDfuUtil(access));
}

void TestSimulator::defaultDeviceAppearsAfterTheFirstListing() {
    access = simulated(false);
    setup(QStringLiteral("default"),
          {QStringLiteral("timing=fast"), QStringLiteral("appear_delay_ms=500")});
    QCOMPARE(parseDfuList(runDfuUtil(access, DfuCommand::list).output).status, no_dfu_device);

    QTRY_COMPARE_WITH_TIMEOUT(scanForDevice(access).status, ScanStatus::oneDevice, 20000);
    const DfuResult r = runDfuUtil(access, DfuCommand::list);
    const DfuListResult parsed = parseDfuList(r.output);
    QCOMPARE(parsed.status, one_dfu_device);
    QCOMPARE(parsed.serials, QStringList{QStringLiteral("3276386F3235")});
    // The listing names the boot-loader's four alternate settings, alt 3 down to 0.
    const QStringList found =
        r.output.split(QLatin1Char('\n')).filter(QStringLiteral("Found DFU:"));
    QCOMPARE(found.size(), 4);
    QCOMPARE(found.at(3),
             QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, "
                            "path=\"1-1\", alt=0, name=\"@Internal Flash  "
                            "/0x08000000/04*016Kg,01*064Kg,07*128Kg\", serial=\"3276386F3235\""));
    QVERIFY(found.at(0).contains(QStringLiteral("alt=3, name=\"@Device Feature/")));
    QVERIFY(found.at(2).contains(QStringLiteral("alt=1, name=\"@Option Bytes  /0x1FFFC000/")));
    QVERIFY(found.at(1).contains(
        QStringLiteral("alt=2, name=\"@OTP Memory /0x1FFF7800/01*512 e,01*016 e\"")));
}

void TestSimulator::downloadIsReadBack_data() {
    QTest::addColumn<bool>("fastProgress");
    QTest::addColumn<QStringList>("knobs");
    QTest::newRow("fast timing") << false << fast;
    // Realistic write speed, but the flag skips it.
    QTest::newRow("--fast-progress")
        << true
        << QStringList{QStringLiteral("appear_delay_ms=0"), QStringLiteral("leave_absent_ms=0")};
}

void TestSimulator::downloadIsReadBack() {
    QFETCH(bool, fastProgress);
    QFETCH(QStringList, knobs);
    access = simulated(fastProgress);
    setup(QStringLiteral("default"), knobs);
    const QString image = makeImage(QStringLiteral("C6"));
    QVERIFY(!image.isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(scanForDevice(access).status, ScanStatus::oneDevice, 20000);
    QCOMPARE(readFwInfoFromDevice(access, defaultSerial).revision, QStringLiteral("C4"));
    // As writeFirmware runs it, with the progress read as it comes: dfu-util 0.9's bar.
    QVector<DfuProgress> reports;
    const DfuResult write = runDfuUtil(access, DfuCommand::download_FW, {image},
                                       [&reports](const DfuProgress &p) { reports << p; });
    QCOMPARE(write.exitCode, 0);
    QVERIFY(
        write.output.contains(QStringLiteral("Download done.\nFile downloaded successfully\n")));
    const qint64 size = QFileInfo(image).size();
    QVERIFY(reports.size() > 2);
    for (int i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports[i].phase, DfuPhase::Write);
        QCOMPARE(reports[i].total, size);
        QVERIFY(i == 0 || reports[i].done >= reports[i - 1].done);
    }
    QCOMPARE(reports.last().done, size);

    // Back with the same serial, enumerated anew.
    QTRY_COMPARE_WITH_TIMEOUT(scanForDevice(access).status, ScanStatus::oneDevice, 20000);
    const QString listing = runDfuUtil(access, DfuCommand::list).output;
    QCOMPARE(parseDfuList(listing).serials, QStringList{QStringLiteral("3276386F3235")});
    QVERIFY(listing.contains(QStringLiteral("devnum=6,")));

    const FwInfo fw = readFwInfoFromDevice(access, defaultSerial);
    QVERIFY(fw.valid);
    QCOMPARE(fw.revision, QStringLiteral("C6"));
    QCOMPARE(int(fw.product.type), 3);
    reports.clear();
    QCOMPARE(int(checkFirmware(access, defaultSerial, image, readBackPath(),
                               [&reports](const DfuProgress &p) { reports << p; })
                     .verdict),
             int(ReadBack::Matches));
    QVERIFY(!reports.isEmpty());
    QCOMPARE(reports.last(), (DfuProgress{DfuPhase::Read, size, size}));
    QCOMPARE(QFileInfo(readBackPath()).size(), QFileInfo(image).size());
}

void TestSimulator::deviceLeavesAfterTheWrite() {
    access = simulated(false);
    setup(QStringLiteral("default"),
          {QStringLiteral("timing=fast"), QStringLiteral("appear_delay_ms=0"),
           QStringLiteral("leave_absent_ms=600000")});
    QCOMPARE(scanForDevice(access).status, ScanStatus::oneDevice);
    QCOMPARE(writeFirmware(access, defaultSerial, firmware).exitCode, 0);
    const DeviceScan gone = scanForDevice(access);
    QCOMPARE(gone.status, ScanStatus::noUsableDevice);
    QVERIFY(gone.serials.isEmpty());
    // Plugged in again by hand: the same device, with the new image.
    QCOMPARE(
        sim({QStringLiteral("--dfu-util-command"), QStringLiteral("plug"), QStringLiteral("1")}),
        0);
    QCOMPARE(scanForDevice(access).serials, QStringList{QStringLiteral("3276386F3235")});
    QCOMPARE(readFwInfoFromDevice(access, defaultSerial).revision, QStringLiteral("C5"));
}

void TestSimulator::preparedDevices_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("deviceType");
    QTest::addColumn<bool>("otpValid");
    QTest::addColumn<bool>("otpBlank");
    QTest::addColumn<bool>("fwValid");
    QTest::addColumn<int>("fwType");
    QTest::addColumn<QString>("revision");
    QTest::newRow("default") << "default" << 0 << 3 << true << false << true << 3 << "C4";
    QTest::newRow("up_to_date") << "up_to_date" << 0 << 3 << true << false << true << 3 << "C5";
    QTest::newRow("blank_otp") << "blank_otp" << 0 << 0 << false << true << false << 3 << "";
    QTest::newRow("other_product")
        << "other_product" << 0 << 4 << true << false << true << 4 << "H2";
    QTest::newRow("foreign_firmware")
        << "foreign_firmware" << 0 << 3 << true << false << false << 4 << "";
    QTest::newRow("otp_read_fails")
        << "otp_read_fails" << 74 << 0 << false << false << false << 0 << "";
    QTest::newRow("corrupt_write")
        << "corrupt_write" << 0 << 3 << true << false << true << 3 << "C4";
}

void TestSimulator::preparedDevices() {
    QFETCH(QString, config);
    QFETCH(int, exitCode);
    QFETCH(int, deviceType);
    QFETCH(bool, otpValid);
    QFETCH(bool, otpBlank);
    QFETCH(bool, fwValid);
    QFETCH(int, fwType);
    QFETCH(QString, revision);
    qputenv("KELVANE_SIM_FIRMWARE", QFile::encodeName(firmware));
    access = simulated(false);
    setup(config, fast);

    QCOMPARE(scanForDevice(access).status, ScanStatus::oneDevice);
    DeviceInfo info;
    const DfuResult r = readDeviceInfo(access, scanForDevice(access).serials.value(0), info);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(info.valid, exitCode == 0);
    QCOMPARE(int(info.deviceType), deviceType);
    QCOMPARE(info.otp.valid, otpValid);
    QCOMPARE(info.otp.blank, otpBlank);
    QCOMPARE(info.fw.valid, fwValid);
    QCOMPARE(int(info.fw.product.type), fwType);
    QCOMPARE(info.FW_revision, revision);
    if (exitCode == 0)
        QCOMPARE(QFileInfo(access.otpDumpPath).size(), qint64(512));
}

void TestSimulator::upToDateDeviceVerifies() {
    qputenv("KELVANE_SIM_FIRMWARE", QFile::encodeName(firmware));
    access = simulated(false);
    setup(QStringLiteral("up_to_date"), fast);
    const QString serial = QStringLiteral("3276386F3236");
    QCOMPARE(int(checkFirmware(access, serial, firmware, readBackPath()).verdict),
             int(ReadBack::Matches));

    // Without an image to hold, the configuration is refused and the old state stays.
    qputenv("KELVANE_SIM_FIRMWARE", state->filePath(QStringLiteral("missing.bin")).toLocal8Bit());
    QVERIFY(setupPreparedConfig(access, QStringLiteral("up_to_date")) != 0);
    QCOMPARE(int(checkFirmware(access, serial, firmware, readBackPath()).verdict),
             int(ReadBack::Matches));
}

void TestSimulator::corruptWriteFailsVerification() {
    access = simulated(false);
    setup(QStringLiteral("corrupt_write"), fast);
    const QString serial = QStringLiteral("3276386F323A");
    QCOMPARE(writeFirmware(access, serial, firmware).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(scanForDevice(access).status, ScanStatus::oneDevice, 20000);
    // The information block came through; the image as a whole did not.
    QCOMPARE(readFwInfoFromDevice(access, serial).revision, QStringLiteral("C5"));
    QCOMPARE(checkFirmware(access, serial, firmware, readBackPath()).verdict, ReadBack::Differs);
    QCOMPARE(fileSize(readBackPath()), fileSize(firmware));
}

void TestSimulator::twoDevicesAreNotUsable() {
    access = simulated(false);
    setup(QStringLiteral("two_devices"), fast);
    const DfuListResult parsed = parseDfuList(runDfuUtil(access, DfuCommand::list).output);
    QCOMPARE(parsed.status, multiple_dfu_devices);
    QCOMPARE(parsed.serials.size(), 2);
    QVERIFY(parsed.serials.at(0) != parsed.serials.at(1));
    QCOMPARE(scanForDevice(access).status, ScanStatus::noUsableDevice);
    // Named by its serial, each of the two can be read.
    for (const QString &serial : parsed.serials) {
        DeviceInfo info;
        QCOMPARE(readDeviceInfo(access, serial, info).exitCode, 0);
        QCOMPARE(info.FW_revision, QStringLiteral("C4"));
    }
}

void TestSimulator::noDeviceUntilPlugged() {
    access = simulated(false);
    setup(QStringLiteral("no_device"), fast);
    const DfuResult list = runDfuUtil(access, DfuCommand::list);
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.output, expectedDfuUtilVersion);
    DeviceInfo info;
    QCOMPARE(readDeviceInfo(access, defaultSerial, info).exitCode, 74);
    QVERIFY(!info.valid);

    QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("plug")}), 0);
    const DeviceScan scan = scanForDevice(access);
    QCOMPARE(scan.status, ScanStatus::oneDevice);
    QCOMPARE(readDeviceInfo(access, scan.serials.value(0), info).exitCode, 0);
    QCOMPARE(info.FW_revision, QStringLiteral("C4"));

    QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("unplug")}), 0);
    QCOMPARE(scanForDevice(access).status, ScanStatus::noUsableDevice);
    QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("plug")}), 0);
    QCOMPARE(scanForDevice(access).serials, scan.serials);
}

void TestSimulator::refusals_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    const QString cmd = QStringLiteral("--dfu-util-command");
    QTest::newRow("no arguments") << QStringList{} << 64 << "usage:";
    QTest::newRow("unknown command")
        << QStringList{cmd, QStringLiteral("erase")} << 64 << QStringLiteral("usage:");
    QTest::newRow("unknown option")
        << QStringList{cmd, QStringLiteral("list"), QStringLiteral("-d"), QStringLiteral("0483"),
                       QStringLiteral("-x")}
        << 64 << QStringLiteral("unrecognized option");
    QTest::newRow("missing value")
        << QStringList{cmd, QStringLiteral("upload_FW"), QStringLiteral("-a"), QStringLiteral("0"),
                       QStringLiteral("-U")}
        << 64 << QStringLiteral("usage:");
    QTest::newRow("command and arguments disagree")
        << QStringList{cmd, QStringLiteral("upload_FW"), QStringLiteral("-d"),
                       QStringLiteral("0483"), QStringLiteral("-l")}
        << 64 << QStringLiteral("usage:");
    QTest::newRow("upload into an existing file") << QStringList{cmd,
                                                                 QStringLiteral("upload_FW"),
                                                                 QStringLiteral("-a"),
                                                                 QStringLiteral("0"),
                                                                 QStringLiteral("-s"),
                                                                 QStringLiteral("0x08000000:2048"),
                                                                 QStringLiteral("-U"),
                                                                 QStringLiteral("EXISTING")}
                                                  << 74 << "File exists";
    QTest::newRow("missing image") << QStringList{cmd,
                                                  QStringLiteral("download_FW"),
                                                  QStringLiteral("-a"),
                                                  QStringLiteral("0"),
                                                  QStringLiteral("-s"),
                                                  QStringLiteral("0x08000000:leave"),
                                                  QStringLiteral("-D"),
                                                  QStringLiteral("MISSING")}
                                   << 74 << "Could not open file";
    QTest::newRow("unknown configuration")
        << QStringList{cmd, QStringLiteral("setup_prepared_config"),
                       QStringLiteral("nothing_like_it")}
        << 2 << "unknown configuration 'nothing_like_it'";
    QTest::newRow("unknown knob") << QStringList{cmd, QStringLiteral("set"),
                                                 QStringLiteral("speed"), QStringLiteral("1")}
                                  << 64 << QStringLiteral("unknown knob");
    QTest::newRow("a path another device has")
        << QStringList{cmd, QStringLiteral("plug"), QStringLiteral("2"), QStringLiteral("path=1-1")}
        << 64 << QStringLiteral("path 1-1 is taken by device 1");
    QTest::newRow("a path that is none")
        << QStringList{cmd, QStringLiteral("plug"), QStringLiteral("2"),
                       QStringLiteral("path=usb2")}
        << 64 << QStringLiteral("path is BUS-PORT");
    QTest::newRow("error at block 0")
        << QStringList{cmd, QStringLiteral("plug"), QStringLiteral("1"),
                       QStringLiteral("error_at_block=0")}
        << 64 << QStringLiteral("error_at_block is a block number");
    QTest::newRow("readdress of an empty slot")
        << QStringList{cmd, QStringLiteral("readdress"), QStringLiteral("5")} << 1
        << QStringLiteral("no device in slot '5'");
}

void TestSimulator::refusals() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("setup_prepared_config"),
                  QStringLiteral("blank_otp")}),
             0);
    QFile existing(state->filePath(QStringLiteral("existing.bin")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();
    arguments.replaceInStrings(QStringLiteral("EXISTING"), existing.fileName());
    arguments.replaceInStrings(QStringLiteral("MISSING"),
                               state->filePath(QStringLiteral("missing.bin")));

    QByteArray standardError;
    QCOMPARE(sim(arguments, &standardError), exitCode);
    QVERIFY2(standardError.contains(error.toUtf8()), standardError.constData());
    QCOMPARE(existing.size(), qint64(0));
}

void TestSimulator::unsafeStateFolders_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("symbolic link") << "link"
                                   << "it is a symbolic link";
    QTest::newRow("another user's, with a planted link") << "foreign"
                                                         << "it belongs to another user";
    QTest::newRow("writable by others") << "writable"
                                        << "others can write to it";
    QTest::newRow("planted lock link in our own") << "lock link"
                                                  << ".lock is a symbolic link";
}

// A state folder that someone else could have prepared is refused before any file in it is
// opened: the file a planted link points at stays as it was.
void TestSimulator::unsafeStateFolders() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QFile victim(state->filePath(QStringLiteral("victim")));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("precious");
    victim.close();
    const QString folder = state->filePath(QStringLiteral("kelvane-dfu-sim"));
    const QByteArray folderBytes = QFile::encodeName(folder);
    const QByteArray lockBytes = QFile::encodeName(folder + QStringLiteral("/.lock"));
    if (kind == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(state->filePath(QStringLiteral("real"))));
        QVERIFY(QFile::link(state->filePath(QStringLiteral("real")), folder));
    } else {
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(QFile::link(victim.fileName(), folder + QStringLiteral("/.lock")));
    }
    if (kind == QLatin1String("foreign")) {
        const passwd *nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("needs root and a user 'nobody' to give the folder away");
        QCOMPARE(::lchown(lockBytes.constData(), nobody->pw_uid, nobody->pw_gid), 0);
        QCOMPARE(::chown(folderBytes.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    if (kind == QLatin1String("writable"))
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
    qputenv("KELVANE_SIM_STATE", folderBytes);

    for (const QStringList &arguments :
         {QStringList{QStringLiteral("--dfu-util-command"), QStringLiteral("list"),
                      QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")},
          QStringList{QStringLiteral("--dfu-util-command"), QStringLiteral("setup_prepared_config"),
                      QStringLiteral("default")}}) {
        QByteArray standardError;
        QCOMPARE(sim(arguments, &standardError), 77);
        QVERIFY2(standardError.contains(error.toUtf8()), standardError.constData());
    }
    // The listing that the worker runs says why, instead of showing no device.
    access = simulated(false);
    const DeviceScan scan = scanForDevice(access);
    QCOMPARE(scan.problem, ListingProblem::helperCannotRun);
    QVERIFY2(scan.problemText.contains(error), qPrintable(scan.problemText));
    QVERIFY(scan.problemText.contains(folder));
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("precious"));
}

void TestSimulator::serialSelects_data() {
    QTest::addColumn<QStringList>("devices"); // each plugged into the next slot
    QTest::addColumn<QString>("named");
    QTest::addColumn<bool>("found");
    QTest::addColumn<int>("problem");
    const QString a = QStringLiteral("serial=3276386F32A1");
    const QString b = QStringLiteral("serial=3276386F32B2");
    const QString none = QStringLiteral("serial=none");
    const int fine = int(ListingProblem::none);
    QTest::newRow("the named one of two") << QStringList{a, b} << QStringLiteral("3276386F32A1")
                                          << true << int(ListingProblem::severalDevices);
    QTest::newRow("the other one of two") << QStringList{a, b} << QStringLiteral("3276386F32B2")
                                          << true << int(ListingProblem::severalDevices);
    QTest::newRow("no device with that serial")
        << QStringList{a} << QStringLiteral("3276386F32C3") << false << fine;
    QTest::newRow("the serial in other case") << QStringList{QStringLiteral("serial=3276386F32AB")}
                                              << QStringLiteral("3276386f32ab") << false << fine;
    QTest::newRow("a device without a serial")
        << QStringList{none} << QStringLiteral("3276386F32A1") << false
        << int(ListingProblem::serialUnusable);
    // As with dfu-util: what such a device is listed as selects it, and every other like it.
    QTest::newRow("UNKNOWN selects a device without a serial")
        << QStringList{none} << QStringLiteral("UNKNOWN") << true
        << int(ListingProblem::serialUnusable);
}

// "-S": the listing shows the named device only, the reads and the write reach only it, and
// a serial that no device has fails with dfu-util's own text and exit code.
void TestSimulator::serialSelects() {
    QFETCH(QStringList, devices);
    QFETCH(QString, named);
    QFETCH(bool, found);
    QFETCH(int, problem);
    access = simulated(false);
    setup(QStringLiteral("no_device"), fast);
    for (int slot = 1; slot <= devices.size(); ++slot)
        QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("plug"),
                      QString::number(slot), devices.at(slot - 1)}),
                 0);
    QCOMPARE(int(scanForDevice(access).problem), problem);

    const DfuResult list = runDfuUtil(access, DfuCommand::list, {}, {}, named);
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.output.count(QStringLiteral("Found DFU:")), found ? 4 : 0);
    QCOMPARE(list.output.count(QStringLiteral("serial=\"%1\"").arg(named)), found ? 4 : 0);

    DeviceInfo info;
    const DfuResult read = readDeviceInfo(access, named, info);
    const ReadBack check = checkFirmware(access, named, firmware, readBackPath());
    if (found) {
        QCOMPARE(read.exitCode, 0);
        QCOMPARE(info.FW_revision, QStringLiteral("C4"));
        QCOMPARE(check.verdict, ReadBack::Differs);
    } else {
        QCOMPARE(read.exitCode, 74);
        QCOMPARE(read.failure, DfuFailure::ExitCode);
        QCOMPARE(read.errorOutput,
                 QStringLiteral("dfu-util: No DFU capable USB device available\n"));
        QVERIFY(!info.valid);
        QCOMPARE(check.verdict, ReadBack::NotFound);
        QVERIFY2(check.reason.contains(named), qPrintable(check.reason));
        QCOMPARE(writeFirmware(access, named, firmware).exitCode, 74);
    }
}

// A read-back into a folder without room fails with dfu-util's text for it; the check names
// the full disk.
void TestSimulator::fullDiskFailsAsDfuUtilDoes() {
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("needs root and unshare to mount a small folder of its own");
    QCOMPARE(sim(QStringList{QStringLiteral("--dfu-util-command"),
                             QStringLiteral("setup_prepared_config"), QStringLiteral("blank_otp")} +
                 fast),
             0);
    const QString small = state->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkdir(small));
    QProcess p;
    p.start(QStringLiteral("unshare"),
            {QStringLiteral("-m"), QStringLiteral("bash"), QStringLiteral("-c"),
             QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 99; shift; \"$@\""),
             QStringLiteral("-"), small,
             simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh")),
             QStringLiteral("--dfu-util-command"), QStringLiteral("upload_FW"),
             QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
             QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:403300"),
             QStringLiteral("-U"), small + QStringLiteral("/uploaded_FW.bin")});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    if (p.exitCode() == 99)
        QSKIP("this system does not let the test mount a folder");
    QCOMPARE(p.exitCode(), 74);
    QVERIFY2(err.endsWith("dfu-util: Could not write 2048 bytes to file 3: No space left on "
                          "device\n"),
             err.constData());
}

void TestSimulator::eachDeviceOnItsPort_data() {
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<int>("serials"); // distinct serials listed
    const QString same = QStringLiteral("serial=3276386F3235");
    QTest::newRow("two devices with one serial") << QStringList{same, same} << 1;
    const auto plain = [](int count) {
        QStringList devices;
        for (int i = 0; i < count; ++i)
            devices << QString();
        return devices;
    };
    QTest::newRow("a device in each of the nine slots") << plain(9) << 9;
    QTest::newRow("a path of a hub's port")
        << QStringList{QString(), QStringLiteral("path=1-4.2")} << 2;
}

// Each device is listed with a path and an address of its own, as dfu-util 0.9 lists them.
void TestSimulator::eachDeviceOnItsPort() {
    QFETCH(QStringList, devices);
    QFETCH(int, serials);
    QVERIFY(plug(devices));
    const QList<QByteArray> lines = found();
    QCOMPARE(lines.size(), 4 * devices.size());
    static const QRegularExpression line(QString::fromLatin1(
        R"re(^Found DFU: \[0483:df11\] ver=2200, devnum=(\d+), cfg=1, intf=0, path="([-.0-9]+)", alt=\d, name="[^"]+", serial="(\w+)"$)re"));
    QSet<QString> paths, devnums, serialsSeen;
    for (const QByteArray &l : lines) {
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(l));
        QVERIFY2(m.hasMatch(), l.constData());
        devnums << m.captured(1);
        paths << m.captured(2);
        serialsSeen << m.captured(3);
    }
    QCOMPARE(paths.size(), devices.size());
    QCOMPARE(devnums.size(), devices.size());
    QCOMPARE(serialsSeen.size(), serials);
    for (int slot = 1; slot <= devices.size(); ++slot) {
        const QString path = devices.at(slot - 1).startsWith(QLatin1String("path="))
                                 ? devices.at(slot - 1).mid(5)
                                 : QStringLiteral("1-%1").arg(slot);
        QVERIFY2(paths.contains(path), qPrintable(path));
        QCOMPARE(found({QStringLiteral("-p"), path}).size(), 4);
    }
}

void TestSimulator::pathSelects_data() {
    QTest::addColumn<QStringList>("select");
    QTest::addColumn<int>("listed");  // devices listed
    QTest::addColumn<int>("reached"); // the slot read and written; 0: none
    QTest::addColumn<QString>("error");
    const QString serial = QStringLiteral("3276386F3235");
    const QString p = QStringLiteral("-p");
    QTest::newRow("path 1-1") << QStringList{p, QStringLiteral("1-1")} << 1 << 1 << QString();
    QTest::newRow("path 1-2") << QStringList{QStringLiteral("--path"), QStringLiteral("1-2")} << 1
                              << 2 << QString();
    QTest::newRow("path 1-2 and the serial")
        << QStringList{p, QStringLiteral("1-2"), QStringLiteral("-S"), serial} << 1 << 2
        << QString();
    QTest::newRow("the serial alone") << QStringList{QStringLiteral("-S"), serial} << 2 << 0
                                      << "More than one DFU capable USB device found!";
    QTest::newRow("a path without a device")
        << QStringList{p, QStringLiteral("1-3")} << 0 << 0 << "No DFU capable USB device available";
    QTest::newRow("a path whose device has another serial")
        << QStringList{p, QStringLiteral("1-1"), QStringLiteral("-S"),
                       QStringLiteral("3276386F3299")}
        << 0 << 0 << "No DFU capable USB device available";
}

// Two devices with one serial, products 3 and 4 in their OTP areas: "-p" picks one of them
// for the listing, a read and a write; "-S" cannot.
void TestSimulator::pathSelects() {
    QFETCH(QStringList, select);
    QFETCH(int, listed);
    QFETCH(int, reached);
    QFETCH(QString, error);
    QVERIFY(plug({QStringLiteral("serial=3276386F3235 otp=03"),
                  QStringLiteral("serial=3276386F3235 otp=04 firmware=H2:04ffffff")}));
    QCOMPARE(found(select).size(), 4 * listed);

    const QString otp = state->filePath(QStringLiteral("otp.bin"));
    QByteArray out, err;
    const int read =
        dfu(QStringLiteral("upload_OTP"),
            select + QStringList{QStringLiteral("-a"), QStringLiteral("2"), QStringLiteral("-s"),
                                 QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U"), otp},
            &out, &err);
    const int write = dfu(
        QStringLiteral("download_FW"),
        select + QStringList{QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
                             QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), firmware},
        &out);
    QByteArray shown;
    QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("show")}, nullptr, &shown),
             0);
    if (!reached) {
        QCOMPARE(read, 74);
        QVERIFY2(err.contains(error.toUtf8()), err.constData());
        QCOMPARE(write, 74);
        QCOMPARE(shown.count("flash: revision C5"), 0);
        return;
    }
    QCOMPARE(read, 0);
    QFile f(otp);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll().mid(4, 1).toHex(), reached == 1 ? QByteArray("03") : QByteArray("04"));
    QCOMPARE(write, 0);
    // Only the selected device holds the new image.
    const QRegularExpression revisions(
        QStringLiteral("device (\\d):[^\n]*\n  flash: revision (\\w+)"));
    QMap<QString, QString> held;
    auto it = revisions.globalMatch(QString::fromLatin1(shown));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        held.insert(m.captured(1), m.captured(2));
    }
    QCOMPARE(held.value(QString::number(reached)), QStringLiteral("C5"));
    QCOMPARE(held.value(QString::number(3 - reached)),
             reached == 1 ? QStringLiteral("H2") : QStringLiteral("C4"));
}

void TestSimulator::errorAtBlock_data() {
    QTest::addColumn<QString>("knobs");
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("failsAgain");
    QTest::newRow("write, every time") << "error_at_block=3" << true << true << true;
    QTest::newRow("write, once") << "error_at_block_once=3" << true << true << false;
    QTest::newRow("read, every time") << "error_at_block=3" << false << true << true;
    QTest::newRow("read, once") << "error_at_block_once=3" << false << true << false;
    QTest::newRow("a write, with errors in reads only")
        << "error_at_block=3 error_in=upload" << true << false << false;
    QTest::newRow("a read, with errors in writes only")
        << "error_at_block=3 error_in=download" << false << false << false;
    QTest::newRow("a block past the end of the read")
        << "error_at_block=500" << false << false << false;
}

// The third data block fails as dfu-util 0.9 reports it: a write stops with the device in
// dfuERROR/errWRITE and two blocks programmed, a read stalls with two blocks in its file. The
// next run finds the device in dfuERROR and clears it.
void TestSimulator::errorAtBlock() {
    QFETCH(QString, knobs);
    QFETCH(bool, download);
    QFETCH(bool, fails);
    QFETCH(bool, failsAgain);
    QVERIFY(plug({knobs}));
    const QString readBack = state->filePath(QStringLiteral("read.bin"));
    QByteArray out, err;
    const auto run = [&] {
        if (download)
            return dfu(QStringLiteral("download_FW"),
                       {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
                        QStringLiteral("0x08000000:leave"), QStringLiteral("-D"), firmware},
                       &out, &err);
        QFile::remove(readBack);
        return dfu(QStringLiteral("upload_FW"),
                   {QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
                    QStringLiteral("0x08000000:393216"), QStringLiteral("-U"), readBack},
                   &out, &err);
    };
    QCOMPARE(run(), fails ? 74 : 0);
    if (!fails)
        return;
    if (download) {
        QVERIFY2(out.contains(" failed!\nstate(10) = dfuERROR, status(3) = Device is "
                              "unable to write memory\n"),
                 out.constData());
        QVERIFY2(err.endsWith("dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"),
                 err.constData());
        QVERIFY(!out.contains("File downloaded successfully"));
    } else {
        QVERIFY2(err.endsWith("dfu-util: dfuse_upload: libusb_control_msg returned -9\n"),
                 err.constData());
        QCOMPARE(fileSize(readBack), qint64(2 * 2048));
    }
    QCOMPARE(run(), failsAgain ? 74 : 0);
    QVERIFY2(out.contains(download ? "state = dfuERROR, status = 3\ndfuERROR, clearing status\n"
                                   : "state = dfuERROR, status = 14\ndfuERROR, clearing status\n"),
             out.constData());
    if (!failsAgain && download)
        QVERIFY(out.contains("File downloaded successfully"));
    if (!failsAgain && !download)
        QCOMPARE(fileSize(readBack), qint64(393216));
}

// As after a hub reset: a new address, never one another device has, on the same path.
void TestSimulator::readdressKeepsThePath() {
    QVERIFY(plug({QString(), QString()}));
    static const QRegularExpression where(QStringLiteral("devnum=(\\d+), .*path=\"([^\"]+)\""));
    const auto look = [&](const QString &path) {
        const QList<QByteArray> lines = found({QStringLiteral("-p"), path});
        return lines.size() == 4 ? where.match(QString::fromLatin1(lines.first()))
                                 : QRegularExpressionMatch();
    };
    const QRegularExpressionMatch one = look(QStringLiteral("1-1"));
    const QRegularExpressionMatch two = look(QStringLiteral("1-2"));
    QVERIFY(one.hasMatch() && two.hasMatch());
    QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("readdress"),
                  QStringLiteral("1")}),
             0);
    const QRegularExpressionMatch after = look(QStringLiteral("1-1"));
    QVERIFY(after.hasMatch());
    QVERIFY(after.captured(1) != one.captured(1));
    QVERIFY(after.captured(1) != two.captured(1));
    QCOMPARE(look(QStringLiteral("1-2")).captured(0), two.captured(0));
    // Plugged in again twice: still an address of its own.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("plug"),
                      QStringLiteral("1")}),
                 0);
    QVERIFY(look(QStringLiteral("1-1")).captured(1) != two.captured(1));
    // A device off the bus cannot be reset.
    QCOMPARE(
        sim({QStringLiteral("--dfu-util-command"), QStringLiteral("unplug"), QStringLiteral("2")}),
        0);
    QCOMPARE(sim({QStringLiteral("--dfu-util-command"), QStringLiteral("readdress"),
                  QStringLiteral("2")}),
             1);
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
