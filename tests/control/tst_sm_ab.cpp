#include "../support/stagedfiles.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/dfucommand.h"
#include "dfu/simulator.h"
#include "fakedevice.h"

#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>

// The real worker and the real presentation machine together, over the simulator.
class TestSmAB : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void droppedReadBackLeavesB4();
    void failedReadIsNeverUnknownFirmware_data();
    void failedReadIsNeverUnknownFirmware();

private:
    void sim(const QStringList &arguments);
};

void TestSmAB::initTestCase() {
    QVERIFY(QFile::exists(stagedFirmwarePath()));
}

void TestSmAB::sim(const QStringList &arguments) {
    QProcess p;
    p.start(simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh")),
            QStringList{QStringLiteral("--dfu-util-command")} + arguments);
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

// The race: the GUI thread handles a device's announcement late, after the worker has taken
// up requests for the last time before the device is replaced. The read-back request made
// in B4 is then for a device no longer served, and the worker drops it: B4 must still be left
// and the device now connected judged afresh.
void TestSmAB::droppedReadBackLeavesB4() {
    QTemporaryDir state;
    QTemporaryDir files;
    qputenv("KELVANE_SIM_STATE", QFile::encodeName(state.path()));
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=3276386F3235"),
         QStringLiteral("firmware=C5:03ffffff")});

    // Reads and writes of the simulator take no time; listings stay real.
    DeviceAccess access = withSimulator(DeviceAccess(), true);
    access.otpDumpPath = files.filePath(QStringLiteral("uploaded_OTP.bin"));
    access.fwInfoDumpPath = files.filePath(QStringLiteral("uploaded_FW_info.bin"));
    SM_A worker(access, stagedFirmwarePath(), files.filePath(QStringLiteral("uploaded_FW.bin")));
    worker.idlePollMs = 50;
    worker.connectedPollMs = 100;
    SM_B machine(&worker, 3, QStringLiteral("C5"));

    // On the worker thread: after the first announcement, hold the worker at its next
    // listing, that is after it has looked for a request.
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    QSemaphore release;
    connect(
        &worker, &SM_A::sig_DevConn, &worker,
        [&] {
            if (!held)
                armed = true;
        },
        Qt::DirectConnection);
    connect(
        &worker, &SM_A::sig_scanning, &worker,
        [&] {
            if (armed.exchange(false)) {
                held = true;
                release.acquire();
            }
        },
        Qt::DirectConnection);
    QStringList entered;
    for (QState *s : {machine.B1, machine.B4, machine.B6, machine.B7})
        connect(s, &QState::entered, this, [&entered, s] { entered << s->objectName().left(2); });
    std::atomic<int> dropped{0};
    connect(
        &worker, &SM_A::sig_RequestDropped, &worker, [&] { ++dropped; }, Qt::DirectConnection);

    connect(&machine, &QStateMachine::started, &worker, [&] { worker.start(); });
    machine.start();
    for (int i = 0; i < 1000 && !worker.isRunning(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    QVERIFY(worker.isRunning());
    // Late: the GUI thread handles nothing until the worker is held.
    for (int i = 0; i < 1500 && !held; ++i)
        QThread::msleep(10);
    QVERIFY(held);
    // Now the GUI thread handles the announcement: B4 asks for a read-back of device 1.
    QTRY_COMPARE(entered, (QStringList{QStringLiteral("B1"), QStringLiteral("B4")}));
    sim({QStringLiteral("unplug"), QStringLiteral("1")});
    sim({QStringLiteral("plug"), QStringLiteral("2"), QStringLiteral("serial=206A35764E31"),
         QStringLiteral("firmware=C5:03ffffff")});
    release.release();

    // The request is dropped; the machine goes back to B1 and serves device 2 anew.
    QTRY_VERIFY_WITH_TIMEOUT(entered.size() >= 5, 20000);
    QCOMPARE(dropped.load(), 1);
    QCOMPARE(entered.mid(0, 4), (QStringList{QStringLiteral("B1"), QStringLiteral("B4"),
                                             QStringLiteral("B1"), QStringLiteral("B4")}));
    QVERIFY2(entered.at(4) == QLatin1String("B6") || entered.at(4) == QLatin1String("B7"),
             qPrintable(entered.join(QLatin1Char(' '))));
    QCOMPARE(machine.deviceInfo.FW_revision, QStringLiteral("C5"));

    machine.stop();
    worker.requestStop();
    QVERIFY(worker.wait(20000));
}

// A device holding the tool's firmware whose flash could not be read is unreadable, or, read
// again, verified; never one of unknown firmware that may be written.
void TestSmAB::failedReadIsNeverUnknownFirmware_data() {
    QTest::addColumn<int>("failInfo");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<int>("last"); // the Moment::State the machine rests in
    QTest::addColumn<QString>("deviceError");
    QTest::newRow("the information read fails once")
        << 1 << false << int(Moment::Verified) << QString();
    QTest::newRow("gone during the read, then back")
        << 0 << true << int(Moment::Verified) << QString();
    QTest::newRow("the information read is always refused")
        << 9 << false << int(Moment::Unreadable)
        << "dfu-util exited with 74: dfuse_upload: libusb_control_msg returned -9";
}

void TestSmAB::failedReadIsNeverUnknownFirmware() {
    QFETCH(int, failInfo);
    QFETCH(bool, drop);
    QFETCH(int, last);
    QFETCH(QString, deviceError);
    QTemporaryDir files;
    FakeDfuUtil tool(fakeDeviceBody);
    fakeFlux8(tool, stagedFirmwarePath());
    put(tool, QStringLiteral("fail_info"), QByteArray::number(failInfo));
    if (drop)
        put(tool, QStringLiteral("drop"), QByteArray());
    SM_A worker(tool.access, stagedFirmwarePath(),
                files.filePath(QStringLiteral("uploaded_FW.bin")));
    worker.idlePollMs = 50;
    worker.connectedPollMs = 100;
    worker.readRetryMs = 50;
    SM_B machine(&worker, 3, QStringLiteral("C5"));
    QList<Moment> moments;
    connect(&machine, &SM_B::sig_Moment, this, [&moments](const Moment &m) { moments << m; });
    connect(&machine, &QStateMachine::started, &worker, [&] { worker.start(); });
    machine.start();
    QTRY_VERIFY_WITH_TIMEOUT(!moments.isEmpty() && moments.last().state == Moment::State(last),
                             20000);
    for (const Moment &m : qAsConst(moments))
        QVERIFY2(m.state != Moment::Upgradable, "offered for writing");
    QCOMPARE(moments.last().deviceError, deviceError);
    if (last == int(Moment::Verified))
        QVERIFY(!moments.last().wrote);
    machine.stop();
    worker.requestStop();
    QVERIFY(worker.wait(20000));
}

QTEST_GUILESS_MAIN(TestSmAB)
#include "tst_sm_ab.moc"
