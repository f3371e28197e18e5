#include "../support/logcapture.h"
#include "dfucommand.h"
#include "simulator.h"
#include "sm_a.h"

#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString image = QString::fromLocal8Bit(qgetenv("KELVANE_FIRMWARE"));

// Every signal of the worker, by name, in emission order.
class Recorder {
public:
    explicit Recorder(SM_A *worker) {
        const QList<QPair<void (SM_A::*)(), QString>> all = {
            {&SM_A::sig_NoDevConn, "NoDevConn"},
            {&SM_A::sig_DevConn, "DevConn"},
            {&SM_A::sig_scanning, "scanning"},
            {&SM_A::sig_readingInfo, "readingInfo"},
            {&SM_A::sig_FwDownloading, "FwDownloading"},
            {&SM_A::sig_FwDownloaded, "FwDownloaded"},
            {&SM_A::sig_FwUploading, "FwUploading"},
            {&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers"},
            {&SM_A::sig_FwUploadedMatches, "FwUploadedMatches"},
            {&SM_A::sig_A0_entered, "A0"},
            {&SM_A::sig_A1_entered, "A1"},
            {&SM_A::sig_A2_entered, "A2"},
            {&SM_A::sig_A4_entered, "A4"},
            {&SM_A::sig_A5_entered, "A5"},
            {&SM_A::sig_A6_entered, "A6"},
            {&SM_A::sig_A7_entered, "A7"}};
        for (const auto &s : all) {
            const QString name = s.second;
            QObject::connect(worker, s.first, [this, name] { add(name); });
        }
        // Signals with arguments, as "name:argument:...".
        QObject::connect(worker, &SM_A::sig_FwWritten,
                         [this](const QString &serial, int code, const QString &) {
                             add(QStringLiteral("FwWritten:%1:%2").arg(serial).arg(code));
                         });
        QObject::connect(worker, &SM_A::sig_OtherDevice,
                         [this](const QString &serial) { add("OtherDevice:" + serial); });
        QObject::connect(worker, &SM_A::sig_WrittenDeviceLost,
                         [this](const QString &written, const QString &other) {
                             add("WrittenDeviceLost:" + written + ":" + other);
                         });
        QObject::connect(worker, &SM_A::sig_FwReadBackFailed,
                         [this](const QString &) { add(QStringLiteral("FwReadBackFailed")); });
        QObject::connect(worker, &SM_A::sig_DeviceError, [this](const QString &message) {
            add(QStringLiteral("DeviceError"));
            QMutexLocker lock(&mutex);
            errorText = message;
        });
    }
    QStringList names() const {
        QMutexLocker lock(&mutex);
        return seen;
    }
    int count(const QString &name) const { return names().count(name); }
    QString deviceError() const {
        QMutexLocker lock(&mutex);
        return errorText;
    }
    // The part of the sequence from the n-th occurrence of name on (0-based).
    QStringList from(const QString &name, int n = 0) const {
        const QStringList all = names();
        int at = -1;
        for (int i = 0; i <= n; ++i) {
            at = all.indexOf(name, at + 1);
            if (at < 0)
                return {};
        }
        return all.mid(at);
    }

private:
    void add(const QString &name) {
        QMutexLocker lock(&mutex);
        seen.append(name);
    }
    mutable QMutex mutex;
    QStringList seen;
    QString errorText;
};

} // namespace

class TestSmA : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void noDevice();
    void firstPassListsAtOnce();
    void deviceReadOnce();
    void replacedDeviceIsReadAgain();
    void twoDevicesAreNotServed();
    void failedReadWaitsInA7();
    void stopWhileInA7();
    void downloadThenNewRead();
    void verification_data();
    void verification();
    void requestForAnotherDeviceIsNeverCarriedOut_data();
    void requestForAnotherDeviceIsNeverCarriedOut();
    void traceLogsFirstOfPollingRun();
    void onlyTheWrittenDeviceIsAwaited_data();
    void onlyTheWrittenDeviceIsAwaited();
    void readBackFailureIsNoDifference();
    void writtenDeviceBesideAnotherWaits();
    void stopDuringThePauseWritesNothing();

private:
    void sim(const QStringList &arguments);
    void startWorker(unsigned idleMs = 50, unsigned connectedMs = 100, bool trace = false,
                     unsigned returnLimitMs = 30000,
                     const QString &readBackName = QStringLiteral("uploaded_FW.bin"));

    QTemporaryDir *state = nullptr;
    QTemporaryDir files;
    SM_A *worker = nullptr;
    Recorder *recorder = nullptr;
};

void TestSmA::initTestCase() {
    QVERIFY(QFile::exists(image));
    // Reads and writes of the simulator take no time; listings stay real.
    configureSimulator(true);
}

void TestSmA::init() {
    state = new QTemporaryDir;
    qputenv("KELVANE_SIM_STATE", QFile::encodeName(state->path()));
    qputenv("KELVANE_SIM_FIRMWARE", QFile::encodeName(image));
}

void TestSmA::cleanup() {
    if (worker) {
        worker->requestStop();
        QVERIFY(worker->wait(10000));
    }
    delete recorder;
    recorder = nullptr;
    delete worker;
    worker = nullptr;
    delete state;
    state = nullptr;
}

void TestSmA::sim(const QStringList &arguments) {
    QProcess p;
    p.start(simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh")),
            QStringList{QStringLiteral("--dfu-util-command")} + arguments);
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

void TestSmA::startWorker(unsigned idleMs, unsigned connectedMs, bool trace, unsigned returnLimitMs,
                          const QString &readBackName) {
    worker = new SM_A(image, files.filePath(readBackName));
    worker->idlePollMs = idleMs;
    worker->connectedPollMs = connectedMs;
    worker->returnLimitMs = returnLimitMs;
    if (trace)
        worker->addDebugConnections();
    recorder = new Recorder(worker);
    worker->start();
}

void TestSmA::noDevice() {
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    startWorker();
    QTRY_VERIFY(recorder->count("NoDevConn") >= 3);
    QCOMPARE(recorder->names().mid(0, 10),
             (QStringList{"A0", "A1", "NoDevConn", "A2", "scanning", "A0", "A1", "NoDevConn", "A2",
                          "scanning"}));
    QCOMPARE(recorder->count("readingInfo"), 0);
    QCOMPARE(recorder->count("DevConn"), 0);
}

void TestSmA::firstPassListsAtOnce() {
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    startWorker(4000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("A2"), 1, 3000);
    // Every later arrival in A1 pauses the idle interval first.
    QTRY_COMPARE(recorder->count("A1"), 2);
    QTest::qWait(1000);
    QCOMPARE(recorder->count("A2"), 1);
}

void TestSmA::deviceReadOnce() {
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    sim({"plug", "1", "serial=3276386F3235"});
    startWorker();
    QTRY_VERIFY(recorder->count("A4") >= 4);
    QCOMPARE(recorder->count("readingInfo"), 1);
    QCOMPARE(recorder->count("DevConn"), 1);
    QCOMPARE(
        recorder->from("readingInfo").mid(0, 8),
        (QStringList{"readingInfo", "NoDevConn", "DevConn", "A4", "A2", "scanning", "A4", "A2"}));
    const DeviceInfo info = worker->deviceInfoCopy();
    QVERIFY(info.valid);
    QCOMPARE(int(info.deviceType), 3);
    QCOMPARE(info.FW_revision, QStringLiteral("C4"));
}

void TestSmA::replacedDeviceIsReadAgain() {
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=C4:03ffffff"});
    startWorker();
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    // Another device in its place between two polls: still one device, another serial.
    sim({"plug", "1", "serial=1111AAAA2222", "firmware=C3:03ffffff"});
    QTRY_COMPARE(recorder->count("DevConn"), 2);
    const QStringList afterFirst = recorder->from("DevConn");
    QVERIFY(!afterFirst.mid(0, afterFirst.lastIndexOf("DevConn")).contains("A0"));
    QCOMPARE(afterFirst.mid(afterFirst.indexOf("readingInfo"), 3),
             (QStringList{"readingInfo", "NoDevConn", "DevConn"}));
    QCOMPARE(worker->deviceInfoCopy().FW_revision, QStringLiteral("C3"));
}

void TestSmA::twoDevicesAreNotServed() {
    sim({"setup_prepared_config", "two_devices", "timing=fast"});
    startWorker();
    QTRY_VERIFY(recorder->count("A0") >= 4);
    QCOMPARE(recorder->count("readingInfo"), 0);
    QCOMPARE(recorder->count("DevConn"), 0);
}

void TestSmA::failedReadWaitsInA7() {
    sim({"setup_prepared_config", "otp_read_fails", "timing=fast"});
    startWorker();
    QTRY_COMPARE(recorder->count("A7"), 1);
    QCOMPARE(recorder->from("readingInfo"),
             (QStringList{"readingInfo", "NoDevConn", "DeviceError", "A7", "scanning"}));
    QVERIFY(recorder->deviceError().contains(QStringLiteral("dfu-util 0.9")));
    // Silence while the unreadable device stays.
    QTest::qWait(600);
    QCOMPARE(recorder->from("A7"), (QStringList{"A7", "scanning"}));
    sim({"unplug", "all"});
    QTRY_VERIFY(recorder->from("A7").size() >= 5);
    QCOMPARE(recorder->from("A7").mid(2, 3), (QStringList{"A0", "A1", "NoDevConn"}));
    QCOMPARE(recorder->count("DevConn"), 0);
}

void TestSmA::stopWhileInA7() {
    sim({"setup_prepared_config", "otp_read_fails", "timing=fast"});
    startWorker(50, 200);
    QTRY_COMPARE(recorder->count("A7"), 1);
    worker->requestStop();
    QVERIFY(worker->wait(5000));
}

void TestSmA::downloadThenNewRead() {
    sim({"setup_prepared_config", "no_device", "timing=fast", "leave_absent_ms=200"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=C4:03ffffff"});
    startWorker();
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    worker->setRequest(Download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("DevConn"), 2, 15000);
    const QStringList after = recorder->from("A5");
    QCOMPARE(after.mid(0, 6), (QStringList{"A5", "FwDownloading", "FwWritten:3276386F3235:0",
                                           "FwDownloaded", "A0", "A1"}));
    // The same device (same serial) is read again after the write.
    QCOMPARE(recorder->count("readingInfo"), 2);
    QCOMPARE(worker->deviceInfoCopy().FW_revision, QStringLiteral("C5"));
    QCOMPARE(worker->request(), int(None));
}

void TestSmA::verification_data() {
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("result");
    QTest::newRow("flash holds the image") << "image"
                                           << "FwUploadedMatches";
    QTest::newRow("flash holds an older image") << "C4:03ffffff"
                                                << "FwUploadedDiffers";
}

void TestSmA::verification() {
    QFETCH(QString, firmware);
    QFETCH(QString, result);
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=" + firmware});
    startWorker();
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    worker->setRequest(UploadVerify);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(result), 1, 15000);
    QTRY_VERIFY(recorder->from("A6").size() >= 6);
    QCOMPARE(recorder->from("A6").mid(0, 6),
             (QStringList{"A6", "FwUploading", result, "A2", "scanning", "A4"}));
    // Not read again, not announced again.
    QCOMPARE(recorder->count("readingInfo"), 1);
    QCOMPARE(recorder->count("DevConn"), 1);
}

void TestSmA::requestForAnotherDeviceIsNeverCarriedOut_data() {
    QTest::addColumn<bool>("storedWhileAbsent");
    QTest::newRow("stored, then the device swapped during the pause") << false;
    QTest::newRow("stored after the device was unplugged") << true;
}

void TestSmA::requestForAnotherDeviceIsNeverCarriedOut() {
    QFETCH(bool, storedWhileAbsent);
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=C4:03ffffff"});
    startWorker(50, storedWhileAbsent ? 100 : 1500);
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    if (storedWhileAbsent) {
        sim({"unplug", "1"});
        QTRY_VERIFY(recorder->from("DevConn").contains("A0"));
        worker->setRequest(Download);
    } else {
        worker->setRequest(Download);
        sim({"unplug", "1"});
    }
    sim({"plug", "2", "serial=206A35764E31", "firmware=C3:03ffffff"});
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("DevConn"), 2, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(recorder->from("DevConn", 1).count("A4") >= 2, 10000);
    QCOMPARE(recorder->count("FwDownloading"), 0);
    QCOMPARE(worker->deviceInfoCopy().FW_revision, QStringLiteral("C3"));
}

void TestSmA::traceLogsFirstOfPollingRun() {
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    LogCapture log;
    startWorker(50, 100, true);
    QTRY_VERIFY(recorder->count("NoDevConn") >= 4);
    sim({"plug", "1", "serial=3276386F3235"});
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    QTRY_VERIFY(recorder->from("DevConn").count("scanning") >= 2);
    QCOMPARE(log.matching(QStringLiteral("SM_A: /sig_")),
             (QStringList{"\"SM_A: /sig_NoDevConn\"", "\"SM_A: /sig_readingInfo\"",
                          "\"SM_A: /sig_NoDevConn\"", "\"SM_A: /sig_DevConn\"",
                          "\"SM_A: /sig_scanning\""}));
}

void TestSmA::onlyTheWrittenDeviceIsAwaited_data() {
    QTest::addColumn<QString>("inItsPlace"); // the firmware of another device; empty: none
    QTest::newRow("another, already current device in its place") << "image";
    QTest::newRow("nothing in its place") << "";
}

void TestSmA::onlyTheWrittenDeviceIsAwaited() {
    QFETCH(QString, inItsPlace);
    // After its leave the written device stays away.
    sim({"setup_prepared_config", "no_device", "timing=fast", "leave_absent_ms=600000"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=C4:03ffffff"});
    startWorker(50, 100, false, 3000);
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    worker->setRequest(Download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("FwDownloaded"), 1, 15000);
    sim({"unplug", "1"});
    if (!inItsPlace.isEmpty())
        sim({"plug", "2", "serial=206A35764E31", "firmware=" + inItsPlace});
    const QString lost = QStringLiteral("WrittenDeviceLost:3276386F3235:") +
                         (inItsPlace.isEmpty() ? QString() : QStringLiteral("206A35764E31"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(lost), 1, 20000);
    QCOMPARE(recorder->count("OtherDevice:206A35764E31"), inItsPlace.isEmpty() ? 0 : 1);
    // The device in its place was never read, and is not read afterwards either.
    QTest::qWait(800);
    QCOMPARE(recorder->count("readingInfo"), 1);
    QCOMPARE(recorder->count("DevConn"), 1);
    if (!inItsPlace.isEmpty()) {
        QCOMPARE(recorder->from(lost).mid(1, 2), (QStringList{"A7", "scanning"}));
        // Once it has gone and comes back, it is served like any device.
        sim({"unplug", "2"});
        QTRY_VERIFY(recorder->from(lost).contains("A0"));
        sim({"plug", "2"});
        QTRY_COMPARE_WITH_TIMEOUT(recorder->count("DevConn"), 2, 15000);
    }
}

void TestSmA::readBackFailureIsNoDifference() {
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=image"});
    // The read-back file cannot be written: its folder does not exist.
    startWorker(50, 100, false, 30000, QStringLiteral("no-such-folder/uploaded_FW.bin"));
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    worker->setRequest(UploadVerify);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("FwReadBackFailed"), 1, 15000);
    QCOMPARE(recorder->from("A6").mid(0, 3),
             (QStringList{"A6", "FwUploading", "FwReadBackFailed"}));
    QCOMPARE(recorder->count("FwUploadedDiffers"), 0);
    QCOMPARE(recorder->count("FwUploadedMatches"), 0);
}

void TestSmA::writtenDeviceBesideAnotherWaits() {
    sim({"setup_prepared_config", "no_device", "timing=fast", "leave_absent_ms=1000"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=C4:03ffffff"});
    startWorker();
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    worker->setRequest(Download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("FwDownloaded"), 1, 15000);
    sim({"plug", "2", "serial=206A35764E31", "firmware=image"});
    // Both listed once the written one is back: the other is named, neither is served.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("OtherDevice:206A35764E31"), 1, 15000);
    QTest::qWait(1500);
    QCOMPARE(recorder->count("readingInfo"), 1);
    sim({"unplug", "2"});
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count("DevConn"), 2, 15000);
    QCOMPARE(worker->deviceInfoCopy().serial, QStringLiteral("3276386F3235"));
    QCOMPARE(recorder->count("WrittenDeviceLost:3276386F3235:206A35764E31"), 0);
}

// A quit while the worker pauses in A4 with a write pending: the worker ends, unwritten.
void TestSmA::stopDuringThePauseWritesNothing() {
    sim({"setup_prepared_config", "no_device", "timing=fast"});
    sim({"plug", "1", "serial=3276386F3235", "firmware=C4:03ffffff"});
    startWorker(50, 1500);
    QTRY_COMPARE(recorder->count("DevConn"), 1);
    QTRY_VERIFY(recorder->from("DevConn").contains("A4"));
    worker->setRequest(Download);
    worker->requestStop();
    QVERIFY(worker->wait(10000));
    QCOMPARE(recorder->count("FwDownloading"), 0);
    QCOMPARE(recorder->count("A5"), 0);
}

QTEST_GUILESS_MAIN(TestSmA)
#include "tst_sm_a.moc"
