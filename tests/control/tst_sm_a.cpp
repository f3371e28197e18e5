#include "../dfu/fakedfuutil.h"
#include "../support/logcapture.h"
#include "../support/stagedfiles.h"
#include "control/sm_a.h"
#include "dfu/devicescan.h"
#include "dfu/dfucommand.h"
#include "dfu/simulator.h"
#include "fakedevice.h"
#include "presence/devicepresence.h"

#include <QAtomicInt>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString image = stagedFirmwarePath();

// Every signal of the worker, by name, in emission order.
class Recorder {
public:
    // The lambdas are connected without a receiver object, so they run directly in the thread that
    // emits, normally the worker's. That keeps the order of emission and is why the lists are
    // locked. Build the Recorder before the worker starts, or the first names are lost, and delete
    // it only after the thread has ended.
    explicit Recorder(SM_A *worker) {
        const QList<QPair<void (SM_A::*)(), QString>> all = {
            {&SM_A::sig_NoDevConn, QStringLiteral("NoDevConn")},
            {&SM_A::sig_scanning, QStringLiteral("scanning")},
            {&SM_A::sig_readingInfo, QStringLiteral("readingInfo")},
            {&SM_A::sig_FwDownloading, QStringLiteral("FwDownloading")},
            {&SM_A::sig_FwDownloaded, QStringLiteral("FwDownloaded")},
            {&SM_A::sig_FwUploading, QStringLiteral("FwUploading")},
            {&SM_A::sig_A0_entered, QStringLiteral("A0")},
            {&SM_A::sig_A1_entered, QStringLiteral("A1")},
            {&SM_A::sig_A2_entered, QStringLiteral("A2")},
            {&SM_A::sig_A4_entered, QStringLiteral("A4")},
            {&SM_A::sig_A5_entered, QStringLiteral("A5")},
            {&SM_A::sig_A6_entered, QStringLiteral("A6")},
            {&SM_A::sig_A7_entered, QStringLiteral("A7")}};
        for (const auto &s : all) {
            // Copied so that the lambda owns its name; the list that s refers to ends with this
            // constructor.
            const QString name = s.second;
            QObject::connect(worker, s.first, [this, name] { add(name); });
        }
        // add() takes the same mutex by itself. It is not recursive, so holding it around the call
        // to add() would block the worker forever.
        QObject::connect(worker, &SM_A::sig_DevConn, [this](const DeviceInfo &info, quint64 gen) {
            add(QStringLiteral("DevConn"));
            QMutexLocker lock(&mutex);
            announced = info;
            announcedGeneration = gen;
        });
        QObject::connect(worker, &SM_A::sig_FwUploadedDiffers,
                         [this](const QString &) { add(QStringLiteral("FwUploadedDiffers")); });
        QObject::connect(worker, &SM_A::sig_FwUploadedMatches,
                         [this](const QString &) { add(QStringLiteral("FwUploadedMatches")); });
        // Signals with arguments, as "name:argument:...".
        QObject::connect(worker, &SM_A::sig_FwWritten,
                         [this](const QString &serial, int code, const QString &, bool) {
                             // The arguments become part of the name, so one count() checks
                             // signal, serial and code together: a successful write reads
                             // "FwWritten:3276386F3235:0".
                             add(QStringLiteral("FwWritten:%1:%2").arg(serial).arg(code));
                         });
        QObject::connect(worker, &SM_A::sig_OtherDevice, [this](const QString &serial) {
            add(QStringLiteral("OtherDevice:") + serial);
        });
        QObject::connect(worker, &SM_A::sig_WrittenDeviceLost,
                         [this](const QString &written, const QString &other, int) {
                             // With no other device the entry simply ends in the colon,
                             // "WrittenDeviceLost:3276386F3235:", and tests must ask for it in
                             // that form.
                             add(QStringLiteral("WrittenDeviceLost:") + written +
                                 QStringLiteral(":") + other);
                         });
        QObject::connect(worker, &SM_A::sig_FwReadBackFailed, [this](const QString &reason) {
            add(QStringLiteral("FwReadBackFailed"));
            QMutexLocker lock(&mutex);
            readBackReason = reason;
        });
        QObject::connect(worker, &SM_A::sig_ListingProblem, [this](int problem, const QString &) {
            add(QStringLiteral("ListingProblem:%1").arg(problem));
        });
        QObject::connect(worker, &SM_A::sig_DeviceError, [this](const QString &message) {
            add(QStringLiteral("DeviceError"));
            QMutexLocker lock(&mutex);
            errorText = message;
        });
    }
    // Returns a snapshot taken under the lock, so a test can search it while the worker goes on
    // adding names.
    QStringList names() const {
        QMutexLocker lock(&mutex);
        return seen;
    }
    // Counts entries equal to the whole name. "ListingProblem" alone finds nothing, since those
    // entries carry their number after a colon.
    int count(const QString &name) const { return names().count(name); }
    QString deviceError() const {
        QMutexLocker lock(&mutex);
        return errorText;
    }
    // The record and generation of the last sig_DevConn.
    DeviceInfo lastDevice(quint64 *generation = nullptr) const {
        // Record and generation are read under one lock, so both come from the same announcement.
        QMutexLocker lock(&mutex);
        if (generation)
            *generation = announcedGeneration;
        return announced;
    }
    QString lastReadBackReason() const {
        QMutexLocker lock(&mutex);
        return readBackReason;
    }
    // The part of the sequence from the n-th occurrence of name on (0-based).
    QStringList from(const QString &name, int n = 0) const {
        // Works on one snapshot, so the positions stay right while the worker adds more names.
        const QStringList all = names();
        int at = -1;
        // Each turn searches behind the last hit. For A0, DevConn, A4, DevConn and n = 1 it finds
        // position 1, then 3, and the result starts at the second DevConn. With too few
        // occurrences the result is empty, which lets a QTRY check on it simply keep polling.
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
    // Mutable because the const getters have to lock it as well.
    mutable QMutex mutex;
    QStringList seen;
    QString errorText;
    QString readBackReason;
    DeviceInfo announced;
    quint64 announcedGeneration = 0;
};

// The bus as the test says it is; arrivals and departures when the test announces them.
class FakePresence : public DevicePresence {
public:
    // Counts the call and gives the answer the test has set. Both values are atomic, since the
    // test reads and changes them while the worker's thread may be looking.
    PresenceLook look() override {
        looks.ref();
        PresenceLook seen;
        seen.answer = PresenceLook::Answer(answer.loadAcquire());
        return seen;
    }
    bool hotplug() const override { return true; }
    // Keeps the worker's handler so that a test can call changed() and play a hotplug event
    // whenever it wants one.
    void setChangeHandler(std::function<void()> handler) override { changed = std::move(handler); }

    // Holds a PresenceLook answer as an int, the form an atomic integer can store; look() turns it
    // back.
    QAtomicInt answer{PresenceLook::None};
    QAtomicInt looks{0};
    std::function<void()> changed;
};

} // namespace

// The worker, the Recorder and the state folder are made anew for each test row. The dump folder
// and the access settings last for the whole run, so a test that changes the access has to put it
// back.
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
    void twoDevicesAreNotServed_data();
    void twoDevicesAreNotServed();
    void failedReadWaitsInA7();
    void failedIdentityRead_data();
    void failedIdentityRead();
    void changedDeviceIsNeverWritten_data();
    void changedDeviceIsNeverWritten();
    void stopEndsTheWorker_data();
    void stopEndsTheWorker();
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
    void deviceWithoutSerialIsNotServed();
    void readBackReadsOnlyTheServedDevice();
    void presenceDecidesTheListing_data();
    void presenceDecidesTheListing();
    void arrivalAndDepartureEndThePause();
    void requestEndsThePause();
    void returnSeenWithoutWaitingOutThePause();

private:
    void sim(const QStringList &arguments);
    // A fast simulated world with one device, serial 3276386F3235, holding firmware;
    // settings go after "timing=fast".
    void simOneDevice(const QString &firmware, const QStringList &settings = {});
    // The defaults poll fast, so that several rounds fit into a short test. Tests about a pause
    // pass long intervals instead, to show that something other than the timeout ended it.
    void startWorker(unsigned idleMs = 50, unsigned connectedMs = 100, bool trace = false,
                     unsigned returnLimitMs = 30000,
                     const QString &readBackName = QStringLiteral("uploaded_FW.bin"),
                     std::unique_ptr<DevicePresence> presence = {});
    // The stand-in dfu-util with its Flux-8 (C5, the tool's own image) at port 1-1, address 5.
    void fakeDevice(FakeDfuUtil &tool);
    // The returned pointer does not own the object; ownership has gone to the worker, so use it
    // only until cleanup().
    FakePresence *startWorkerWithPresence(int answer, unsigned idleMs = 50,
                                          unsigned connectedMs = 100);

    QTemporaryDir *state = nullptr;
    QTemporaryDir files;
    // What startWorker() gives to the next worker. It normally leads to the simulator.
    DeviceAccess access;
    SM_A *worker = nullptr;
    Recorder *recorder = nullptr;
};

void TestSmA::initTestCase() {
    // A failure in initTestCase() stops the whole run, so a missing image is reported once and not
    // as a series of odd failures.
    QVERIFY(QFile::exists(image));
    // Reads and writes of the simulator take no time; listings stay real.
    access = withSimulator(DeviceAccess(), true);
    // The dumps go into the test's own temporary folder, away from the places a real run would
    // use.
    access.otpDumpPath = files.filePath(QStringLiteral("uploaded_OTP.bin"));
    access.fwInfoDumpPath = files.filePath(QStringLiteral("uploaded_FW_info.bin"));
}

// Runs before each test row. The environment has to be set before a worker or a script starts,
// because child processes inherit it at their start. The fresh folder keeps devices plugged in by
// one row out of the next.
void TestSmA::init() {
    state = new QTemporaryDir;
    qputenv("KELVANE_SIM_STATE", QFile::encodeName(state->path()));
    qputenv("KELVANE_SIM_FIRMWARE", QFile::encodeName(image));
}

// The order matters: first end the thread, then delete the Recorder its signals call into, then
// the worker, and last the folder that the simulator's processes use.
void TestSmA::cleanup() {
    // Null when the test ended before it started a worker. For a worker the test has already
    // stopped, the second stop changes nothing and wait() returns at once.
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

// Runs one simulator command and waits for it to finish, so the simulated bus has changed by the
// time a test goes on. When the script fails, its error output becomes the failure message.
void TestSmA::sim(const QStringList &arguments) {
    QProcess p;
    p.start(simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh")),
            QStringList{QStringLiteral("--dfu-util-command")} + arguments);
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

// Sets up an empty bus first and then plugs in the device, because the settings belong to the
// setup step and have to be in force before the device is there.
void TestSmA::simOneDevice(const QString &firmware, const QStringList &settings) {
    sim(QStringList{QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
                    QStringLiteral("timing=fast")} +
        settings);
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=3276386F3235"),
         QStringLiteral("firmware=") + firmware});
}

// Everything is set before start(), since the thread runs its first pass at once: a later
// interval, presence or connection would miss that pass.
void TestSmA::startWorker(unsigned idleMs, unsigned connectedMs, bool trace, unsigned returnLimitMs,
                          const QString &readBackName, std::unique_ptr<DevicePresence> presence) {
    worker = new SM_A(access, image, files.filePath(readBackName));
    worker->idlePollMs = idleMs;
    worker->connectedPollMs = connectedMs;
    worker->returnLimitMs = returnLimitMs;
    // Shortens the wait between failed identity reads, so that tests with refused reads reach
    // their end quickly.
    worker->readRetryMs = 50;
    if (trace)
        worker->addDebugConnections();
    if (presence)
        worker->usePresence(std::move(presence));
    // Has to come before start(), or the A0 and A1 that open the expected sequences could be
    // missed.
    recorder = new Recorder(worker);
    worker->start();
}

void TestSmA::noDevice() {
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    startWorker();
    // Two full rounds are ten names, and the third NoDevConn is the thirteenth, so once it is
    // there the ten compared below are complete.
    QTRY_VERIFY(recorder->count(QStringLiteral("NoDevConn")) >= 3);
    QCOMPARE(recorder->names().mid(0, 10),
             (QStringList{QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("NoDevConn"),
                          QStringLiteral("A2"), QStringLiteral("scanning"), QStringLiteral("A0"),
                          QStringLiteral("A1"), QStringLiteral("NoDevConn"), QStringLiteral("A2"),
                          QStringLiteral("scanning")}));
    // An empty bus must lead neither to an identity read nor to an announcement.
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 0);
    QCOMPARE(recorder->count(QStringLiteral("DevConn")), 0);
}

// With an idle pause of 4 s, a first listing within 3 s proves that the worker did not pause
// before it.
void TestSmA::firstPassListsAtOnce() {
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    startWorker(4000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("A2")), 1, 3000);
    // Every later arrival in A1 pauses the idle interval first.
    QTRY_COMPARE(recorder->count(QStringLiteral("A1")), 2);
    // The worker has just entered A1 for the second time. One second into its 4 s pause there must
    // still be no second listing.
    QTest::qWait(1000);
    QCOMPARE(recorder->count(QStringLiteral("A2")), 1);
}

// Shows that polling goes on while a device is connected, but that its identity is read and
// announced just once.
void TestSmA::deviceReadOnce() {
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=3276386F3235")});
    startWorker();
    // Four entries into A4 mean that at least three listings followed the announcement, enough for
    // a needless second read to show.
    QTRY_VERIFY(recorder->count(QStringLiteral("A4")) >= 4);
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 1);
    QCOMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    // The first three names are the read itself; after them each poll repeats A2, scanning and A4.
    QCOMPARE(recorder->from(QStringLiteral("readingInfo")).mid(0, 8),
             (QStringList{QStringLiteral("readingInfo"), QStringLiteral("NoDevConn"),
                          QStringLiteral("DevConn"), QStringLiteral("A4"), QStringLiteral("A2"),
                          QStringLiteral("scanning"), QStringLiteral("A4"), QStringLiteral("A2")}));
    const DeviceInfo info = recorder->lastDevice();
    QVERIFY(info.valid);
    QCOMPARE(int(info.deviceType), 3);
    QCOMPARE(info.FW_revision, QStringLiteral("C4"));
}

void TestSmA::replacedDeviceIsReadAgain() {
    simOneDevice(QStringLiteral("C4:03ffffff"));
    startWorker();
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    // Another device in its place between two polls: still one device, another serial.
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=1111AAAA2222"),
         QStringLiteral("firmware=C3:03ffffff")});
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 2);
    const QStringList afterFirst = recorder->from(QStringLiteral("DevConn"));
    // Looks at the names from the first announcement up to the second. Without an A0 among them,
    // the exchange was noticed by the serial alone and not by a round without a device.
    QVERIFY(!afterFirst.mid(0, afterFirst.lastIndexOf(QStringLiteral("DevConn")))
                 .contains(QStringLiteral("A0")));
    // The list starts at the first DevConn, so the readingInfo found here belongs to the second
    // device.
    QCOMPARE(afterFirst.mid(afterFirst.indexOf(QStringLiteral("readingInfo")), 3),
             (QStringList{QStringLiteral("readingInfo"), QStringLiteral("NoDevConn"),
                          QStringLiteral("DevConn")}));
    QCOMPARE(recorder->lastDevice().FW_revision, QStringLiteral("C3"));
}

void TestSmA::twoDevicesAreNotServed_data() {
    QTest::addColumn<bool>("oneSerial");
    QTest::newRow("two serials") << false;
    // Told apart by their ports and addresses.
    QTest::newRow("one serial") << true;
}

void TestSmA::twoDevicesAreNotServed() {
    QFETCH(bool, oneSerial);
    if (oneSerial) {
        // Both devices carry the same serial here, so counting different serials would see one
        // device and wrongly serve it.
        simOneDevice(QStringLiteral("C4:03ffffff"));
        sim({QStringLiteral("plug"), QStringLiteral("2"), QStringLiteral("serial=3276386F3235")});
    } else {
        sim({QStringLiteral("setup_prepared_config"), QStringLiteral("two_devices"),
             QStringLiteral("timing=fast")});
    }
    startWorker();
    // Waits for several rounds, so that the count of one below shows that the problem is reported
    // once and not after each listing.
    QTRY_VERIFY(recorder->count(QStringLiteral("A0")) >= 4);
    QCOMPARE(recorder->count(
                 QStringLiteral("ListingProblem:%1").arg(int(ListingProblem::severalDevices))),
             1);
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 0);
    QCOMPARE(recorder->count(QStringLiteral("DevConn")), 0);
}

void TestSmA::failedReadWaitsInA7() {
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("otp_read_fails"),
         QStringLiteral("timing=fast")});
    LogCapture log;
    startWorker();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("A7")), 1, 10000);
    QCOMPARE(recorder->from(QStringLiteral("readingInfo")),
             (QStringList{QStringLiteral("readingInfo"), QStringLiteral("NoDevConn"),
                          QStringLiteral("DeviceError"), QStringLiteral("A7"),
                          QStringLiteral("scanning")}));
    // dfu-util's reason, alone; read three times before the device is called unreadable.
    QCOMPARE(recorder->deviceError(),
             QStringLiteral("dfu-util exited with 74: dfuse_upload: libusb_control_msg "
                            "returned -9"));
    // Three attempts leave two of these lines: the first and second failure announce another try,
    // the third makes the device unreadable.
    QCOMPARE(log.matching(QStringLiteral("The identity read failed, reading again:")).size(), 2);
    // Silence while the unreadable device stays.
    QTest::qWait(600);
    QCOMPARE(recorder->from(QStringLiteral("A7")),
             (QStringList{QStringLiteral("A7"), QStringLiteral("scanning")}));
    sim({QStringLiteral("unplug"), QStringLiteral("all")});
    // Waits for five names from A7 on before comparing, because mid() just returns a shorter list
    // when names are still missing. The first two are from the time the device stayed; the next
    // three begin the round after it left.
    QTRY_VERIFY(recorder->from(QStringLiteral("A7")).size() >= 5);
    QCOMPARE(
        recorder->from(QStringLiteral("A7")).mid(2, 3),
        (QStringList{QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("NoDevConn")}));
    QCOMPARE(recorder->count(QStringLiteral("DevConn")), 0);
}

// The device's files have to be in place before the worker starts its first listing.
void TestSmA::fakeDevice(FakeDfuUtil &tool) {
    fakeFlux8(tool, image);
    const DeviceAccess simulated = access;
    access = tool.access;
    startWorker();
    access = simulated;
}

// A read that fails while the device stays listed is read again, and only a device that
// cannot be read three times over is unreadable; a device that went during its read is read
// again when it is back, never called unreadable.
void TestSmA::failedIdentityRead_data() {
    QTest::addColumn<int>("failOtp");
    QTest::addColumn<int>("failInfo");
    QTest::addColumn<bool>("drop");
    // How often the OTP area is read in all, which equals the number of attempts, since an attempt
    // begins with it. One refused information read therefore makes 2: the whole identity is read
    // again, not just the part that failed.
    QTest::addColumn<int>("otpReads");
    QTest::addColumn<QString>("error"); // empty: read and announced
    const QString refused =
        QStringLiteral("dfu-util exited with 74: dfuse_upload: libusb_control_msg returned -9");
    QTest::newRow("the information read fails once") << 0 << 1 << false << 2 << "";
    QTest::newRow("the OTP read fails twice") << 2 << 0 << false << 3 << "";
    // Nine refusals are more than the three attempts can use up, so the read never succeeds.
    QTest::newRow("the information read is always refused") << 0 << 9 << false << 3 << refused;
    QTest::newRow("the OTP read is always refused") << 9 << 0 << false << 3 << refused;
    QTest::newRow("gone during the read, back at a new address") << 0 << 0 << true << 2 << "";
}

void TestSmA::failedIdentityRead() {
    QFETCH(int, failOtp);
    QFETCH(int, failInfo);
    QFETCH(bool, drop);
    QFETCH(int, otpReads);
    QFETCH(QString, error);
    FakeDfuUtil tool(fakeDeviceBody);
    put(tool, QStringLiteral("fail_otp"), QByteArray::number(failOtp));
    put(tool, QStringLiteral("fail_info"), QByteArray::number(failInfo));
    if (drop)
        put(tool, QStringLiteral("drop"), QByteArray());
    fakeDevice(tool);
    if (error.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 1, 10000);
        QCOMPARE(recorder->lastDevice().FW_revision, QStringLiteral("C5"));
        QVERIFY(recorder->lastDevice().fw.valid);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("A7")), 1, 10000);
        QCOMPARE(recorder->deviceError(), error);
        QCOMPARE(recorder->from(QStringLiteral("readingInfo")).mid(0, 4),
                 (QStringList{QStringLiteral("readingInfo"), QStringLiteral("NoDevConn"),
                              QStringLiteral("DeviceError"), QStringLiteral("A7")}));
    }
    // Refused reads that are tried again must stay silent: an error is reported once when the
    // device is given up, and not at all when a later attempt works.
    QCOMPARE(recorder->count(QStringLiteral("DeviceError")), error.isEmpty() ? 0 : 1);
    // A drop starts over: the device is read as a new arrival.
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), drop ? 2 : 1);
    // Passing through A0 shows that the worker took the device as gone before the second read.
    if (drop)
        QVERIFY(recorder->from(QStringLiteral("readingInfo")).contains(QStringLiteral("A0")));
    int reads = 0;
    // Counts the calls by the range that only the OTP read asks for, 512 bytes at this address.
    for (const QStringList &call : tool.calls())
        reads += call.contains(QStringLiteral("0x1FFF7800:512")) ? 1 : 0;
    QCOMPARE(reads, otpReads);
}

// A device is the one read only while its serial, port and address stay: one that came again,
// even with the same serial, is never written on a request made for the one read.
void TestSmA::changedDeviceIsNeverWritten_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("devnum");
    QTest::addColumn<quint8>("product"); // of the device now there
    // The control row: with nothing changed the write has to happen. It shows that the others are
    // refused for what changed and not because requests fail here in general.
    QTest::newRow("nothing changed: written") << "1-1" << 5 << quint8(3);
    QTest::newRow("a new address, same serial and port") << "1-1" << 6 << quint8(3);
    QTest::newRow("another product at a new address, same serial") << "1-1" << 6 << quint8(4);
    QTest::newRow("another port, same serial and address") << "1-2" << 5 << quint8(3);
    QTest::newRow("the port no longer shown") << "" << 5 << quint8(3);
}

void TestSmA::changedDeviceIsNeverWritten() {
    QFETCH(QString, path);
    QFETCH(int, devnum);
    QFETCH(quint8, product);
    // True for the first row alone. The product is left out because the row with another product
    // also has a new address.
    const bool same = path == QLatin1String("1-1") && devnum == 5;
    FakeDfuUtil tool(fakeDeviceBody);
    fakeDevice(tool);
    worker->connectedPollMs = 120000;
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 1, 10000);
    // The device is announced and the worker has reached A4, where it pauses; what is swapped from
    // here on has not been listed yet.
    QTRY_VERIFY(recorder->from(QStringLiteral("DevConn")).contains(QStringLiteral("A4")));
    quint64 generation = 0;
    recorder->lastDevice(&generation);
    QAtomicInt dropped;
    // With a direct connection the lambda runs in the worker's thread at the moment of the signal,
    // so the counter is atomic.
    connect(
        worker, &SM_A::sig_RequestDropped, this,
        [&dropped, generation](quint64 madeFor, const QString &) {
            // Counts only the drop of this test's own request, known by the generation it was
            // stamped with.
            if (madeFor == generation)
                dropped.ref();
        },
        Qt::DirectConnection);
    // Swapped within the worker's pause: the request itself ends the pause, before any look.
    put(tool, QStringLiteral("otp.bin"), otpRecord(product));
    put(tool, QStringLiteral("listing"), fakeListing(path, devnum));
    // The generation ties the request to the device announced above. In the changed rows that
    // device is no longer the one listed, and the request has to be dropped.
    worker->setRequest(WorkerRequest::Download, generation);
    if (same) {
        QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("FwDownloaded")), 1, 10000);
        QCOMPARE(dropped.loadAcquire(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(dropped.loadAcquire(), 1, 10000);
    // The device now there is read anew, as a new device.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 2, 10000);
    QCOMPARE(int(recorder->lastDevice().deviceType), int(product));
    QCOMPARE(recorder->count(QStringLiteral("FwDownloading")), 0);
    for (const QStringList &call : tool.calls())
        QVERIFY2(!call.contains(QStringLiteral("-D")), qPrintable(call.join(QLatin1Char(' '))));
}

void TestSmA::stopEndsTheWorker_data() {
    QTest::addColumn<QString>("config");
    QTest::addColumn<unsigned>("idleMs");
    QTest::addColumn<unsigned>("connectedMs");
    QTest::addColumn<QString>("state"); // stop once the worker has entered it this often
    // The row with the long pause needs 2 entries into A1, because the worker passes through the
    // first one without pausing.
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("endsWithinMs");
    QTest::addColumn<bool>("slowReads"); // a byte a second: an identity read hangs
    QTest::newRow("in A7, the device could not be read")
        << "otp_read_fails" << 50u << 200u << "A7" << 1 << 5000 << false;
    // Two minutes of pause: only the stop ends it in time.
    QTest::newRow("during a long pause")
        << "no_device" << 120000u << 120000u << "A1" << 2 << 30000 << false;
    // Minutes of reading: only the stop's cancel ends it in time.
    QTest::newRow("during an identity read that hangs")
        << "blank_otp" << 50u << 200u << "readingInfo" << 1 << 30000 << true;
}

// Brings the worker to a chosen point, asks it to stop and checks that the thread ends within the
// row's limit.
void TestSmA::stopEndsTheWorker() {
    QFETCH(QString, config);
    QFETCH(unsigned, idleMs);
    QFETCH(unsigned, connectedMs);
    QFETCH(QString, state);
    QFETCH(int, entries);
    QFETCH(int, endsWithinMs);
    QFETCH(bool, slowReads);
    sim({QStringLiteral("setup_prepared_config"), config, QStringLiteral("timing=fast")});
    LogCapture log;
    if (slowReads) {
        // At one byte a second the 512 bytes of the OTP area alone would take over eight minutes,
        // so a read is surely still running when the stop comes.
        sim({QStringLiteral("set"), QStringLiteral("read_rate"), QStringLiteral("1")});
        // The program's own access: reads at the simulated device's pace.
        const DeviceAccess fast = access;
        // The shared access makes simulated reads take no time, which would undo the slow rate.
        // This one keeps the pace but still uses the dump paths in the temporary folder.
        access = withSimulator(DeviceAccess(), false);
        access.otpDumpPath = fast.otpDumpPath;
        access.fwInfoDumpPath = fast.fwInfoDumpPath;
        startWorker(idleMs, connectedMs);
        access = fast;
    } else {
        startWorker(idleMs, connectedMs);
    }
    QTRY_COMPARE(recorder->count(state), entries);
    if (slowReads) {
        // Its dfu-util started: the stop must end the run, not keep it from starting.
        QTRY_VERIFY(
            !log.matching(QStringLiteral("Start ")).filter(QStringLiteral("upload_OTP")).isEmpty());
    }
    worker->requestStop();
    // wait() gives false when the limit passes first, so this is the check that the stop cut the
    // pause or the read short.
    QVERIFY(worker->wait(static_cast<unsigned long>(endsWithinMs)));
    if (slowReads) {
        // Ended by the stop, not failed: the device is not reported as unreadable.
        QCOMPARE(recorder->count(QStringLiteral("DeviceError")), 0);
        // The run of dfu-util was ended exactly once and was not tried again, as a failed read
        // would be.
        QCOMPARE(log.matching(QStringLiteral("Ended, the program stops:")).size(), 1);
    }
}

// Follows a whole upgrade: the device is read, written, goes away for 200 ms and comes back with
// the new firmware.
void TestSmA::downloadThenNewRead() {
    simOneDevice(QStringLiteral("C4:03ffffff"), {QStringLiteral("leave_absent_ms=200")});
    startWorker();
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    worker->setRequest(WorkerRequest::Download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 2, 15000);
    const QStringList after = recorder->from(QStringLiteral("A5"));
    // The write is reported with exit code 0 before FwDownloaded. The worker then starts over at
    // A0, since a device that restarts has to be found and read again.
    QCOMPARE(after.mid(0, 6), (QStringList{QStringLiteral("A5"), QStringLiteral("FwDownloading"),
                                           QStringLiteral("FwWritten:3276386F3235:0"),
                                           QStringLiteral("FwDownloaded"), QStringLiteral("A0"),
                                           QStringLiteral("A1")}));
    // The same device (same serial) is read again after the write.
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 2);
    QCOMPARE(recorder->lastDevice().FW_revision, QStringLiteral("C5"));
    // The request is used up, so the device that came back is not written a second time.
    QCOMPARE(int(worker->request()), int(WorkerRequest::None));
}

void TestSmA::verification_data() {
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<QString>("result");
    QTest::newRow("flash holds the image") << "image"
                                           << "FwUploadedMatches";
    // An older image has to end in a difference and not in an error: the read-back itself worked.
    QTest::newRow("flash holds an older image") << "C4:03ffffff"
                                                << "FwUploadedDiffers";
}

void TestSmA::verification() {
    QFETCH(QString, firmware);
    QFETCH(QString, result);
    simOneDevice(firmware);
    startWorker();
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    worker->setRequest(WorkerRequest::UploadVerify);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(result), 1, 15000);
    // Waits for all six names, because mid() would return a shorter list without complaint while
    // the worker is still on its way.
    QTRY_VERIFY(recorder->from(QStringLiteral("A6")).size() >= 6);
    // Unlike a write, a read-back leaves the device served: the worker goes back to listing and A4
    // without passing A0.
    QCOMPARE(recorder->from(QStringLiteral("A6")).mid(0, 6),
             (QStringList{QStringLiteral("A6"), QStringLiteral("FwUploading"), result,
                          QStringLiteral("A2"), QStringLiteral("scanning"), QStringLiteral("A4")}));
    // Not read again, not announced again.
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 1);
    QCOMPARE(recorder->count(QStringLiteral("DevConn")), 1);
}

void TestSmA::requestForAnotherDeviceIsNeverCarriedOut_data() {
    QTest::addColumn<bool>("storedWhileAbsent");
    QTest::newRow("stamped for a device since replaced") << false;
    QTest::newRow("stored after the device was unplugged") << true;
}

// Two ways for a request to outlive its device: stored while nothing is connected, or stamped with
// the first device's generation and delivered when the second is already there. Neither may write
// the second device.
void TestSmA::requestForAnotherDeviceIsNeverCarriedOut() {
    QFETCH(bool, storedWhileAbsent);
    simOneDevice(QStringLiteral("C4:03ffffff"));
    startWorker(50, 100);
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    quint64 first = 0;
    recorder->lastDevice(&first);
    sim({QStringLiteral("unplug"), QStringLiteral("1")});
    // The A0 after the announcement shows that the worker has noticed the departure, so a request
    // stored now has no device.
    QTRY_VERIFY(recorder->from(QStringLiteral("DevConn")).contains(QStringLiteral("A0")));
    if (storedWhileAbsent)
        worker->setRequest(WorkerRequest::Download);
    sim({QStringLiteral("plug"), QStringLiteral("2"), QStringLiteral("serial=206A35764E31"),
         QStringLiteral("firmware=C3:03ffffff")});
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 2, 15000);
    // The click was for the first device: it reaches the worker only now.
    if (!storedWhileAbsent)
        worker->setRequest(WorkerRequest::Download, first);
    // Looks from the second announcement on. A second A4 means that a whole pause and listing have
    // passed since, so a request that was still alive would have been carried out by then.
    QTRY_VERIFY_WITH_TIMEOUT(
        recorder->from(QStringLiteral("DevConn"), 1).count(QStringLiteral("A4")) >= 2, 10000);
    QCOMPARE(recorder->count(QStringLiteral("FwDownloading")), 0);
    QCOMPARE(recorder->lastDevice().FW_revision, QStringLiteral("C3"));
}

// Polling repeats the same signals several times a second, so the trace is expected to log the
// start of such a run and not each signal in it.
void TestSmA::traceLogsFirstOfPollingRun() {
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    LogCapture log;
    startWorker(50, 100, true);
    QTRY_VERIFY(recorder->count(QStringLiteral("NoDevConn")) >= 4);
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=3276386F3235")});
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    QTRY_VERIFY(recorder->from(QStringLiteral("DevConn")).count(QStringLiteral("scanning")) >= 2);
    // At least four NoDevConn came before the plug, yet one is logged. The second appears because
    // readingInfo came in between and ended the run, and the later rounds of scanning again leave
    // one line.
    QCOMPARE(log.matching(QStringLiteral("SM_A: /sig_")),
             (QStringList{QStringLiteral("\"SM_A: /sig_NoDevConn\""),
                          QStringLiteral("\"SM_A: /sig_readingInfo\""),
                          QStringLiteral("\"SM_A: /sig_NoDevConn\""),
                          QStringLiteral("\"SM_A: /sig_DevConn\""),
                          QStringLiteral("\"SM_A: /sig_scanning\"")}));
}

FakePresence *TestSmA::startWorkerWithPresence(int answer, unsigned idleMs, unsigned connectedMs) {
    auto presence = std::make_unique<FakePresence>();
    // Set before the worker starts, so that its very first look gets this answer.
    presence->answer.storeRelease(answer);
    // Taken before the move below, which leaves the unique_ptr empty.
    FakePresence *fake = presence.get();
    startWorker(idleMs, connectedMs, false, 30000, QStringLiteral("uploaded_FW.bin"),
                std::move(presence));
    return fake;
}

void TestSmA::presenceDecidesTheListing_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("listed");
    QTest::newRow("none on the bus: no listing") << int(PresenceLook::None) << false;
    QTest::newRow("one on the bus: listed") << int(PresenceLook::Some) << true;
    // When the bus cannot be read, the worker must not conclude that it is empty, so it lists as
    // if something were there.
    QTest::newRow("bus not readable: listed") << int(PresenceLook::Unknown) << true;
}

// The simulator holds a device all the time, so whether it is announced depends only on whether
// the presence answer lets the worker list.
void TestSmA::presenceDecidesTheListing() {
    QFETCH(int, answer);
    QFETCH(bool, listed);
    // A device the simulator would list: only a listing can find it.
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=3276386F3235")});
    FakePresence *presence = startWorkerWithPresence(answer);
    if (listed) {
        QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
        return;
    }
    // Four looks with the answer None give the worker several chances to list, and the names below
    // show that it did not find the device.
    QTRY_VERIFY(presence->looks.loadAcquire() >= 4);
    // Exactly what an empty listing gives.
    QCOMPARE(recorder->names().mid(0, 10),
             (QStringList{QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("NoDevConn"),
                          QStringLiteral("A2"), QStringLiteral("scanning"), QStringLiteral("A0"),
                          QStringLiteral("A1"), QStringLiteral("NoDevConn"), QStringLiteral("A2"),
                          QStringLiteral("scanning")}));
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 0);
    // Seen on the bus: listed and read as ever.
    presence->answer.storeRelease(PresenceLook::Some);
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
}

void TestSmA::arrivalAndDepartureEndThePause() {
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=3276386F3235")});
    // Pauses far longer than the waits below: only a change can end them in time.
    FakePresence *presence = startWorkerWithPresence(PresenceLook::None, 120000, 120000);
    // The second A1 is the one with the pause; the worker passes through the first without
    // waiting.
    QTRY_COMPARE(recorder->count(QStringLiteral("A1")), 2);
    // The answer has to change before the event is sent. A worker woken too early would still see
    // an empty bus and begin another pause of two minutes.
    presence->answer.storeRelease(PresenceLook::Some);
    presence->changed();
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 1, 30000);
    // Waits until the worker is in A4, so that the departure below meets its pause there.
    QTRY_COMPARE(recorder->count(QStringLiteral("A4")), 1);
    sim({QStringLiteral("unplug"), QStringLiteral("all")});
    presence->answer.storeRelease(PresenceLook::None);
    presence->changed();
    // The departure has to lead through one listing to A0 and A1 long before the two-minute pause
    // would end. mid() limits the comparison to these six names.
    QTRY_COMPARE_WITH_TIMEOUT(
        recorder->from(QStringLiteral("DevConn")).mid(0, 6),
        (QStringList{QStringLiteral("DevConn"), QStringLiteral("A4"), QStringLiteral("A2"),
                     QStringLiteral("scanning"), QStringLiteral("A0"), QStringLiteral("A1")}),
        30000);
}

void TestSmA::onlyTheWrittenDeviceIsAwaited_data() {
    QTest::addColumn<QString>("inItsPlace"); // the firmware of another device; empty: none
    QTest::newRow("another, already current device in its place") << "image";
    QTest::newRow("nothing in its place") << "";
}

// After a write only the written device may be taken as the result. One that already holds the
// image must not pass for it, so the worker names it, keeps waiting and reports the written one as
// lost.
void TestSmA::onlyTheWrittenDeviceIsAwaited() {
    QFETCH(QString, inItsPlace);
    // After its leave the written device stays away.
    simOneDevice(QStringLiteral("C4:03ffffff"), {QStringLiteral("leave_absent_ms=600000")});
    // The device would stay away for 600 s while the worker waits 3 s for its return, so the loss
    // is certain and comes soon.
    startWorker(50, 100, false, 3000);
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    worker->setRequest(WorkerRequest::Download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("FwDownloaded")), 1, 15000);
    // Takes the written device off the bus for good, so that it cannot come back during the rest
    // of the test.
    sim({QStringLiteral("unplug"), QStringLiteral("1")});
    if (!inItsPlace.isEmpty())
        sim({QStringLiteral("plug"), QStringLiteral("2"), QStringLiteral("serial=206A35764E31"),
             QStringLiteral("firmware=") + inItsPlace});
    // Must match the Recorder's form: with nothing in its place the part after the last colon is
    // empty.
    const QString lost = QStringLiteral("WrittenDeviceLost:3276386F3235:") +
                         (inItsPlace.isEmpty() ? QString() : QStringLiteral("206A35764E31"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(lost), 1, 20000);
    // The other device is named once, however many listings show it during the wait.
    QCOMPARE(recorder->count(QStringLiteral("OtherDevice:206A35764E31")),
             inItsPlace.isEmpty() ? 0 : 1);
    // The device in its place was never read, and is not read afterwards either.
    QTest::qWait(800);
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 1);
    QCOMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    // With another device still connected the worker rests in A7 after the loss. It serves that
    // device only after an A0, which needs a listing without it.
    if (!inItsPlace.isEmpty()) {
        QCOMPARE(recorder->from(lost).mid(1, 2),
                 (QStringList{QStringLiteral("A7"), QStringLiteral("scanning")}));
        // Once it has gone and comes back, it is served like any device.
        sim({QStringLiteral("unplug"), QStringLiteral("2")});
        QTRY_VERIFY(recorder->from(lost).contains(QStringLiteral("A0")));
        sim({QStringLiteral("plug"), QStringLiteral("2")});
        QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 2, 15000);
    }
}

// The flash does hold the image, so a comparison would match. As the read-back could not be stored
// there is nothing to compare, and neither a match nor a difference may be claimed.
void TestSmA::readBackFailureIsNoDifference() {
    simOneDevice(QStringLiteral("image"));
    // The read-back file cannot be written: its folder does not exist.
    startWorker(50, 100, false, 30000, QStringLiteral("no-such-folder/uploaded_FW.bin"));
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    worker->setRequest(WorkerRequest::UploadVerify);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("FwReadBackFailed")), 1, 15000);
    QCOMPARE(recorder->from(QStringLiteral("A6")).mid(0, 3),
             (QStringList{QStringLiteral("A6"), QStringLiteral("FwUploading"),
                          QStringLiteral("FwReadBackFailed")}));
    QCOMPARE(recorder->count(QStringLiteral("FwUploadedDiffers")), 0);
    QCOMPARE(recorder->count(QStringLiteral("FwUploadedMatches")), 0);
}

void TestSmA::writtenDeviceBesideAnotherWaits() {
    // One second of absence leaves time to plug in the second device before the written one
    // returns.
    simOneDevice(QStringLiteral("C4:03ffffff"), {QStringLiteral("leave_absent_ms=1000")});
    startWorker();
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    worker->setRequest(WorkerRequest::Download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("FwDownloaded")), 1, 15000);
    sim({QStringLiteral("plug"), QStringLiteral("2"), QStringLiteral("serial=206A35764E31"),
         QStringLiteral("firmware=image")});
    // Both listed once the written one is back: the other is named, neither is served.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("OtherDevice:206A35764E31")), 1,
                              15000);
    // Longer than the absence of one second, so for part of this time both devices are listed and
    // a wrong read would show.
    QTest::qWait(1500);
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 1);
    sim({QStringLiteral("unplug"), QStringLiteral("2")});
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 2, 15000);
    QCOMPARE(recorder->lastDevice().serial, QStringLiteral("3276386F3235"));
    // The written device came back within the limit of 30 s, so it was never lost, even though
    // another one was seen first.
    QCOMPARE(recorder->count(QStringLiteral("WrittenDeviceLost:3276386F3235:206A35764E31")), 0);
}

// A quit while the worker pauses in A4 with a write pending: the worker ends, unwritten.
void TestSmA::stopDuringThePauseWritesNothing() {
    simOneDevice(QStringLiteral("C4:03ffffff"));
    // A pause of 1.5 s in A4 gives the stop and the request time to arrive while the worker is
    // still waiting.
    startWorker(50, 1500);
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    QTRY_VERIFY(recorder->from(QStringLiteral("DevConn")).contains(QStringLiteral("A4")));
    // A stop that comes first wins over a request that follows: nothing is written.
    worker->requestStop();
    worker->setRequest(WorkerRequest::Download);
    // The thread has ended, so the counts below are final and no later write can follow.
    QVERIFY(worker->wait(10000));
    QCOMPARE(recorder->count(QStringLiteral("FwDownloading")), 0);
    QCOMPARE(recorder->count(QStringLiteral("A5")), 0);
}

// Pauses far longer than the test may wait: only the request itself can end them in time.
void TestSmA::requestEndsThePause() {
    simOneDevice(QStringLiteral("C5:03ffffff"));
    // The long idle pause does not delay the first announcement, because the first pass lists
    // without waiting.
    startWorker(120000, 120000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 1, 30000);
    QTRY_VERIFY(recorder->from(QStringLiteral("DevConn")).contains(QStringLiteral("A4")));
    worker->setRequest(WorkerRequest::UploadVerify);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("FwUploading")), 1, 20000);
}

// After the write, short looks at the bus find the written device back although the bus
// reports no change and the idle pause is far longer than the test may wait.
void TestSmA::returnSeenWithoutWaitingOutThePause() {
    simOneDevice(QStringLiteral("C4:03ffffff"));
    // The answer stays Some and changed() is never called, so neither a new answer nor an event
    // can tell the worker of the return.
    startWorkerWithPresence(PresenceLook::Some, 120000, 120000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 1, 30000);
    QTRY_VERIFY(recorder->from(QStringLiteral("DevConn")).contains(QStringLiteral("A4")));
    worker->setRequest(WorkerRequest::Download);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("FwDownloaded")), 1, 30000);
    // The second announcement has to come within 30 s, a quarter of the configured pause.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("DevConn")), 2, 30000);
}

// A device whose serial dfu-util cannot select it by is never read; the listing says why.
void TestSmA::deviceWithoutSerialIsNotServed() {
    sim({QStringLiteral("setup_prepared_config"), QStringLiteral("no_device"),
         QStringLiteral("timing=fast")});
    sim({QStringLiteral("plug"), QStringLiteral("1"), QStringLiteral("serial=none")});
    startWorker();
    // Reported once, although the device stays listed over the following rounds.
    QTRY_COMPARE(recorder->count(
                     QStringLiteral("ListingProblem:%1").arg(int(ListingProblem::serialUnusable))),
                 1);
    // Four rounds have gone by, so the missing readingInfo means that the device is refused and
    // not just late.
    QTRY_VERIFY(recorder->count(QStringLiteral("A0")) >= 4);
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 0);
}

// The served device swapped for one that already holds the image, after it was read and
// before its read-back: the read-back reads only the served serial, so nothing is verified,
// the reason names both devices, and the other one is not served while it stays.
void TestSmA::readBackReadsOnlyTheServedDevice() {
    // The served device holds older firmware and its replacement the image, so a read-back from
    // the wrong one would show up as a false match.
    simOneDevice(QStringLiteral("C4:03ffffff"));
    // A long pause in A4: the request is taken up before the next listing.
    startWorker(50, 5000);
    QTRY_COMPARE(recorder->count(QStringLiteral("DevConn")), 1);
    sim({QStringLiteral("unplug"), QStringLiteral("1")});
    sim({QStringLiteral("plug"), QStringLiteral("2"), QStringLiteral("serial=206A35764E31"),
         QStringLiteral("firmware=image")});
    // Stored within the 5 s pause, so the worker acts on it still believing that the first device
    // is connected.
    worker->setRequest(WorkerRequest::UploadVerify);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(QStringLiteral("FwReadBackFailed")), 1, 20000);
    // Neither result is allowed: the served device could not be read, so nothing is known about
    // its flash.
    QCOMPARE(recorder->count(QStringLiteral("FwUploadedMatches")), 0);
    QCOMPARE(recorder->count(QStringLiteral("FwUploadedDiffers")), 0);
    // The reason is meant for a reader, so the check looks for its two parts, the missing serial
    // and the one found, and leaves the rest of the wording free.
    const QString reason = recorder->lastReadBackReason();
    QVERIFY2(reason.contains(QStringLiteral("serial 3276386F3235 is no longer connected")),
             qPrintable(reason));
    QVERIFY2(reason.contains(QStringLiteral("another device (serial 206A35764E31)")),
             qPrintable(reason));
    // The device in its place is not read until it has gone.
    QTRY_COMPARE(recorder->from(QStringLiteral("FwReadBackFailed")).mid(0, 2),
                 (QStringList{QStringLiteral("FwReadBackFailed"), QStringLiteral("A7")}));
    QTest::qWait(800);
    QCOMPARE(recorder->count(QStringLiteral("readingInfo")), 1);
    sim({QStringLiteral("unplug"), QStringLiteral("2")});
    // A0 shows that the worker has left A7, which it does only once the second device is gone.
    QTRY_VERIFY(recorder->from(QStringLiteral("A7")).contains(QStringLiteral("A0")));
}

// A QCoreApplication is enough for the processes, threads and timed waits used here, so the test
// runs without a display.
QTEST_GUILESS_MAIN(TestSmA)
#include "tst_sm_a.moc"
