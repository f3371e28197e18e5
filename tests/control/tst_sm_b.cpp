#include "../support/logcapture.h"
#include "../support/stdoutcapture.h"
#include "sm_a.h"
#include "sm_b.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// A worker that never runs: the test announces devices by storing a record and emitting
// the worker's signals itself.
class PuppetWorker : public SM_A {
public:
    PuppetWorker()
        : SM_A(QString(), QString()) {}
    void announce(const DeviceInfo &info) {
        storeDeviceInfo(info);
        emit sig_DevConn();
    }
};

DeviceInfo device(int type, const QString &revision, bool blank = false, bool valid = true) {
    DeviceInfo info;
    info.valid = valid;
    info.deviceType = uint8_t(type);
    info.otp.product.type = uint8_t(type);
    info.otp.blank = blank;
    info.FW_revision = revision;
    return info;
}

QString traceLine(int valid, int type) {
    return QStringLiteral("device_has_valid_type(3): valid %1, device_type: %2\n")
        .arg(valid)
        .arg(type);
}

} // namespace

class TestSmB : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startEmitsUpgradeImpossibleOnce();
    void guards_data();
    void guards();
    void transitions_data();
    void transitions();
    void noDevConnIgnoredInB4();
    void doDownloadWithoutTransition_data();
    void doDownloadWithoutTransition();
    void enteredLines();

private:
    // Drives the machine along steps: "dev:<type>:<rev>", "blank", "invalid", "download",
    // "nodev", "match", "differ".
    void drive(const QStringList &steps);
    QString state() const;

    PuppetWorker *worker = nullptr;
    SM_B *machine = nullptr;
};

void TestSmB::init() {
    worker = new PuppetWorker;
    machine = new SM_B(worker, 3, QStringLiteral("C5"));
    machine->start();
    QTRY_VERIFY(machine->isRunning());
}

void TestSmB::cleanup() {
    delete machine;
    delete worker;
}

QString TestSmB::state() const {
    const auto states = machine->configuration();
    return states.isEmpty() ? QString() : (*states.begin())->objectName().left(2);
}

void TestSmB::drive(const QStringList &steps) {
    for (const QString &step : steps) {
        const QStringList p = step.split(QLatin1Char(':'));
        if (p[0] == QLatin1String("dev"))
            worker->announce(device(p[1].toInt(), p.value(2)));
        else if (p[0] == QLatin1String("blank"))
            worker->announce(device(4, QString(), true));
        else if (p[0] == QLatin1String("invalid"))
            worker->announce(device(3, QStringLiteral("C4"), false, false));
        else if (p[0] == QLatin1String("download"))
            machine->do_download();
        else if (p[0] == QLatin1String("nodev"))
            emit worker->sig_NoDevConn();
        else if (p[0] == QLatin1String("match"))
            emit worker->sig_FwUploadedMatches();
        else if (p[0] == QLatin1String("differ"))
            emit worker->sig_FwUploadedDiffers();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
}

void TestSmB::startEmitsUpgradeImpossibleOnce() {
    SM_B fresh(worker, 3, QStringLiteral("C5"));
    QSignalSpy impossible(&fresh, &SM_B::sig_UpgradeImpossible);
    QSignalSpy started(&fresh, &QStateMachine::started);
    fresh.start();
    QTRY_COMPARE(started.count(), 1);
    QCOMPARE(impossible.count(), 1);
    QVERIFY(fresh.configuration().contains(fresh.B1));
}

void TestSmB::guards_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("signalsAfterConnect");

    QTest::newRow("blank OTP wins over another type")
        << QStringList{QStringLiteral("blank")} << QStringLiteral("B9") << QStringLiteral("")
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UpgradeImpossible"),
                       QStringLiteral("DifferingRevision")};
    QTest::newRow("another product")
        << QStringList{QStringLiteral("dev:4:C5")} << QStringLiteral("B8") << traceLine(1, 4)
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("InvalidProduct")};
    QTest::newRow("other revision")
        << QStringList{QStringLiteral("dev:3:C4")} << QStringLiteral("B2")
        << traceLine(1, 3) + traceLine(1, 3)
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UpgradePossible"),
                       QStringLiteral("DifferingRevision")};
    QTest::newRow("unknown revision")
        << QStringList{QStringLiteral("dev:3:")} << QStringLiteral("B2")
        << traceLine(1, 3) + traceLine(1, 3)
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UpgradePossible"),
                       QStringLiteral("DifferingRevision")};
    QTest::newRow("desired revision")
        << QStringList{QStringLiteral("dev:3:C5")} << QStringLiteral("B4")
        << traceLine(1, 3) + traceLine(1, 3) + traceLine(1, 3)
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UploadingVerifying")};
    QTest::newRow("read but not valid stays in B1")
        << QStringList{QStringLiteral("invalid")} << QStringLiteral("B1")
        << traceLine(0, 3) + traceLine(0, 3) << QStringList();
}

void TestSmB::guards() {
    QFETCH(QStringList, steps);
    QFETCH(QString, target);
    QFETCH(QString, trace);
    QFETCH(QStringList, signalsAfterConnect);

    QStringList emitted;
    const QList<QPair<void (SM_B::*)(), QString>> watched = {
        {&SM_B::sig_UpgradeImpossible, QStringLiteral("UpgradeImpossible")},
        {&SM_B::sig_UpgradePossible, QStringLiteral("UpgradePossible")},
        {&SM_B::sig_DifferingRevision, QStringLiteral("DifferingRevision")},
        {&SM_B::sig_UploadingVerifying, QStringLiteral("UploadingVerifying")},
        {&SM_B::sig_DeviceConnected, QStringLiteral("DeviceConnected")},
        {&SM_B::sig_InvalidProduct, QStringLiteral("InvalidProduct")}};
    for (const auto &w : watched) {
        const QString name = w.second;
        connect(machine, w.first, this, [&emitted, name] { emitted << name; });
    }
    LogCapture log;
    StdoutCapture out;
    drive(steps);
    QCOMPARE(state(), target);
    QCOMPARE(out.text(), trace);
    QCOMPARE(emitted, signalsAfterConnect);
    QCOMPARE(log.matching(QStringLiteral("Device connected with:")).size(),
             target == QStringLiteral("B1") ? 0 : 1);
    QCOMPARE(worker->request(), int(target == QStringLiteral("B4") ? UploadVerify : None));
    if (target != QStringLiteral("B1"))
        QCOMPARE(machine->deviceInfo.FW_revision, worker->deviceInfoCopy().FW_revision);
}

void TestSmB::transitions_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("request");
    QTest::newRow("5: B2 download -> B3")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download")}
        << QStringLiteral("B3") << int(Download);
    QTest::newRow("6: B2 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("nodev")} << QStringLiteral("B1")
        << int(None);
    QTest::newRow("7: B3 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download"),
                       QStringLiteral("nodev")}
        << QStringLiteral("B1") << int(Download);
    QTest::newRow("8: B4 match -> B6")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match")} << QStringLiteral("B6")
        << int(UploadVerify);
    QTest::newRow("9: B4 differ -> B7")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ")} << QStringLiteral("B7")
        << int(UploadVerify);
    QTest::newRow("10: B6 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match"), QStringLiteral("nodev")}
        << QStringLiteral("B1") << int(UploadVerify);
    QTest::newRow("11: B7 download -> B3")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ"),
                       QStringLiteral("download")}
        << QStringLiteral("B3") << int(Download);
    QTest::newRow("12: B7 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ"),
                       QStringLiteral("nodev")}
        << QStringLiteral("B1") << int(UploadVerify);
    QTest::newRow("13: B8 nodev -> B1")
        << QStringList{QStringLiteral("dev:4:C5"), QStringLiteral("nodev")} << QStringLiteral("B1")
        << int(None);
    QTest::newRow("14: B9 download -> B3")
        << QStringList{QStringLiteral("blank"), QStringLiteral("download")} << QStringLiteral("B3")
        << int(Download);
    QTest::newRow("15: B9 nodev -> B1")
        << QStringList{QStringLiteral("blank"), QStringLiteral("nodev")} << QStringLiteral("B1")
        << int(None);
    QTest::newRow("devconn outside B1 changes nothing")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("dev:4:C5")}
        << QStringLiteral("B2") << int(None);
    QTest::newRow("next device after nodev")
        << QStringList{QStringLiteral("dev:4:C5"), QStringLiteral("nodev"),
                       QStringLiteral("dev:3:C4")}
        << QStringLiteral("B2") << int(None);
}

void TestSmB::transitions() {
    QFETCH(QStringList, steps);
    QFETCH(QString, target);
    QFETCH(int, request);
    StdoutCapture quiet;
    drive(steps);
    QCOMPARE(state(), target);
    QCOMPARE(worker->request(), request);
    if (target == QStringLiteral("B1"))
        QCOMPARE(machine->deviceInfo.FW_revision, QString()); // reset on entering B1
}

void TestSmB::noDevConnIgnoredInB4() {
    StdoutCapture quiet;
    drive({QStringLiteral("dev:3:C5"), QStringLiteral("nodev"), QStringLiteral("nodev")});
    QCOMPARE(state(), QStringLiteral("B4"));
    drive({QStringLiteral("differ")});
    QCOMPARE(state(), QStringLiteral("B7"));
}

void TestSmB::doDownloadWithoutTransition_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("stays");
    QTest::newRow("B1") << QStringList() << "B1";
    QTest::newRow("B3") << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download")}
                        << QStringLiteral("B3");
    QTest::newRow("B4") << QStringList{QStringLiteral("dev:3:C5")} << QStringLiteral("B4");
    QTest::newRow("B6") << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match")}
                        << QStringLiteral("B6");
    QTest::newRow("B8") << QStringList{QStringLiteral("dev:4:C4")} << QStringLiteral("B8");
}

void TestSmB::doDownloadWithoutTransition() {
    QFETCH(QStringList, steps);
    QFETCH(QString, stays);
    StdoutCapture quiet;
    drive(steps);
    worker->setRequest(None);
    QSignalSpy doDownload(machine, &SM_B::sig_DoDownload);
    drive({QStringLiteral("download")});
    QCOMPARE(doDownload.count(), 1);
    QCOMPARE(state(), stays);
    QCOMPARE(worker->request(), int(None));
}

void TestSmB::enteredLines() {
    StdoutCapture quiet;
    LogCapture log;
    machine->addDebugConnections();
    drive({QStringLiteral("dev:3:C4"), QStringLiteral("download"), QStringLiteral("nodev"),
           QStringLiteral("dev:3:C5"), QStringLiteral("differ"), QStringLiteral("nodev"),
           QStringLiteral("blank"), QStringLiteral("nodev"), QStringLiteral("dev:4:C5")});
    const QStringList entered = log.matching(QStringLiteral("SM_B: entered"));
    QCOMPARE(entered,
             (QStringList{
                 QStringLiteral("\"SM_B: entered B2: Conn. to (DFU-SE) dev. with diff. FW rev.\""),
                 QStringLiteral("\"SM_B: entered B3: Upgrading FW\""),
                 QStringLiteral("\"SM_B: entered B1: No (DFU-SE) dev. conn.\""),
                 QStringLiteral("\"SM_B: entered B4: Uploading and verifying FW\""),
                 QStringLiteral("\"SM_B: entered B7: FW in dev. differs\""),
                 QStringLiteral("\"SM_B: entered B1: No (DFU-SE) dev. conn.\""),
                 QStringLiteral("\"SM_B: entered B1: No (DFU-SE) dev. conn.\""),
                 QStringLiteral("\"SM_B: entered B8: Invalid (DFU-SE) dev. conn.\"")}));
    // A state's line follows the lines of the signals its entry emits.
    const QStringList all = log.lines();
    const int differs = all.indexOf(QStringLiteral("\"SM_B: /sig_FwDiffers\""));
    QVERIFY(differs >= 0);
    QCOMPARE(all.at(differs + 1), QStringLiteral("\"SM_B: entered B7: FW in dev. differs\""));
    QCOMPARE(all.at(differs - 1), QStringLiteral("\"SM_B: /sig_UpgradePossible\""));
}

QTEST_GUILESS_MAIN(TestSmB)
#include "tst_sm_b.moc"
