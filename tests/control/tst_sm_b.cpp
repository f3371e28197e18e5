/*
 * Plays scripted worker signals into the presentation state machine and checks the state it rests
 * in, the signals and moments it emits, the lines it logs and the request it leaves with the
 * worker. A PuppetWorker stands where the real worker thread would be, so no device or tool is
 * needed. init() gives each run a fresh worker and machine, drive() turns step strings such as
 * "dev:3:C5" into signals, and state() reads the resulting state's short name. In the table-driven
 * tests a row is one scenario: its steps build on each other, so their order matters. Log and
 * trace texts are compared in full, so a change of wording in the machine has to be made here too.
 */
#include "../support/logcapture.h"
#include "../support/puppetworker.h"
#include "../support/streamcapture.h"
#include "control/sm_a.h"
#include "control/sm_b.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Builds the stdout line expected from one run of the machine's type check. The 3 in the text is
// the device type that init() gives the machine, so the two must change together. A row repeats
// the line as often as the check is expected to run.
QString traceLine(int valid, int type) {
    return QStringLiteral("device_has_valid_type(3): valid %1, device_type: %2\n")
        .arg(valid)
        .arg(type);
}

// How many of the spied moments say the write runs: each one starts the window's bar.
int writingMoments(const QSignalSpy &moments) {
    int n = 0;
    // sig_Moment carries the Moment as its first argument, which the spy stores as a QVariant.
    // Moments of other states are passed over, so a machine that only redraws its current state
    // counts as 0.
    for (const QList<QVariant> &arguments : moments)
        if (arguments.first().value<Moment>().state == Moment::Writing)
            ++n;
    return n;
}

} // namespace

// Qt Test calls init() before and cleanup() after each data row, not just each test function, so
// no row sees the state, the pending request or the remembered write of the row before it.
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
    void forcedWriteFromB6();
    void enteredLines();
    void outcomes_data();
    void outcomes();
    void waitingForWrittenDevice();
    void lateReturnIsTheWrittenOne_data();
    void lateReturnIsTheWrittenOne();
    void writeRememberedUntilVerified_data();
    void writeRememberedUntilVerified();
    void listingProblemShownInB1();
    void lookingTimeCounted_data();
    void lookingTimeCounted();

private:
    // Drives the machine along the steps of drivePuppet, and two of its own: "dev2:<type>:<rev>"
    // (a device with the serial "S2") and "gone:<others>" (no device with the served serial at
    // the read-back; others in its place).
    void drive(const QStringList &steps);
    QString state() const;

    // Both are made in init() and have no parent, so cleanup() must delete them. The machine is
    // built on the worker's pointer, which therefore has to stay valid for as long as the machine
    // exists.
    PuppetWorker *worker = nullptr;
    SM_B *machine = nullptr;
};

// The machine is built for device type 3 and revision C5. The step strings rely on this:
// "dev:3:C5" is a device that is already current, "dev:3:C4" one to upgrade and "dev:4:C5" another
// product.
void TestSmB::init() {
    worker = new PuppetWorker;
    machine = new SM_B(worker, 3, QStringLiteral("C5"));
    machine->start();
    // QStateMachine::start() only schedules the start; the initial state is entered once events
    // are processed. Waiting here lets that happen, so the first step of a test finds B1 active
    // and spies made later do not record the start itself.
    QTRY_VERIFY(machine->isRunning());
}

// The machine goes first because it was built on the worker's pointer.
void TestSmB::cleanup() {
    delete machine;
    delete worker;
}

// Takes the part of the active state's object name before the first colon: "B7: FW in dev.
// differs" gives "B7". It reads one element of the configuration, so it relies on a single state
// being active at a time. A machine that is not running has no active state and gives an empty
// string.
QString TestSmB::state() const {
    const auto states = machine->configuration();
    return states.isEmpty() ? QString()
                            : (*states.begin())->objectName().section(QLatin1Char(':'), 0, 0);
}

// Handles the two steps of its own and hands the others to drivePuppet one by one, so they can be
// mixed freely in one list. "dev2:3:C5" splits into type 3 and revision C5. The type must be
// present, while value() turns a missing revision into an empty string.
void TestSmB::drive(const QStringList &steps) {
    for (const QString &step : steps) {
        const QStringList p = step.split(QLatin1Char(':'));
        if (p[0] == QLatin1String("dev2")) {
            DeviceInfo info = puppetDevice(p[1].toInt(), p.value(2));
            // The outcome texts name the ordinary puppet device S1. A different serial is what
            // makes this one another device to a machine that remembers a write to S1.
            info.serial = QStringLiteral("S2");
            worker->announce(info);
        } else if (p[0] == QLatin1String("gone")) {
            // The more specific signal comes first, so the machine knows that S1 has gone, and
            // what is there instead, before it hears of the failed read. "gone:" passes an empty
            // string for no other device, "gone:S2" passes S2.
            emit worker->sig_ReadBackDeviceGone(QStringLiteral("S1"), p.value(1));
            emit worker->sig_FwReadBackFailed(QStringLiteral("the device is no longer connected"));
        } else {
            drivePuppet(worker, machine, {step});
            // Skips the event handling below, which serves the two steps emitted in this function.
            continue;
        }
        // Lets the machine work off what the step queued before the next step is sent. The second
        // pass takes up anything the first one has left in the queue, so that the caller's checks
        // see the machine at rest.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
}

void TestSmB::startEmitsUpgradeImpossibleOnce() {
    // A second machine is needed because init() has already started the member one: the spies must
    // be attached before start() to see what entering B1 for the first time emits.
    SM_B fresh(worker, 3, QStringLiteral("C5"));
    QSignalSpy impossible(&fresh, &SM_B::sig_UpgradeImpossible);
    QSignalSpy started(&fresh, &QStateMachine::started);
    fresh.start();
    QTRY_COMPARE(started.count(), 1);
    QCOMPARE(impossible.count(), 1);
    QVERIFY(fresh.configuration().contains(fresh.B1));
}

// The trace column counts the runs of the type check as well as its results: none for a blank
// device, one for B8, two for B2 and three for B4. Reordering the guards, or asking the type once
// more or less, therefore fails a row even if the target state stays right.
void TestSmB::guards_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("trace");
    QTest::addColumn<QStringList>("signalsAfterConnect");

    // The empty trace shows that blankness is decided before the type is looked at; otherwise a
    // type line would be printed here.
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
    // The revision field is empty. An unknown revision is not the desired one, so the device is
    // treated just like one holding C4 and offered for writing.
    QTest::newRow("unknown revision")
        << QStringList{QStringLiteral("dev:3:")} << QStringLiteral("B2")
        << traceLine(1, 3) + traceLine(1, 3)
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UpgradePossible"),
                       QStringLiteral("DifferingRevision")};
    QTest::newRow("desired revision")
        << QStringList{QStringLiteral("dev:3:C5")} << QStringLiteral("B4")
        << traceLine(1, 3) + traceLine(1, 3) + traceLine(1, 3)
        << QStringList{QStringLiteral("DeviceConnected"), QStringLiteral("UploadingVerifying")};
    // The device was read but its data is not valid. The type check runs twice and reports valid
    // 0, no guard lets the device through, and no signal goes out, not even DeviceConnected.
    QTest::newRow("read but not valid stays in B1")
        << QStringList{QStringLiteral("invalid")} << QStringLiteral("B1")
        << traceLine(0, 3) + traceLine(0, 3) << QStringList();
}

void TestSmB::guards() {
    QFETCH(QStringList, steps);
    QFETCH(QString, target);
    QFETCH(QString, trace);
    QFETCH(QStringList, signalsAfterConnect);

    // One shared list records the signals by name as they arrive. Separate spies would give the
    // counts but not the order between different signals, which the rows also fix.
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
    // The captures and connections are set up after init() has brought the machine to B1, so the
    // output and the UpgradeImpossible of the start are not part of the expected values.
    LogCapture log;
    StdoutCapture out;
    QSignalSpy announced(worker, &SM_A::sig_DevConn);
    drive(steps);
    QCOMPARE(state(), target);
    QCOMPARE(out.text(), trace);
    QCOMPARE(emitted, signalsAfterConnect);
    // A device that is taken up is logged once; one that leaves the machine in B1 is not logged at
    // all.
    QCOMPARE(log.matching(QStringLiteral("Device connected with:")).size(),
             target == QStringLiteral("B1") ? 0 : 1);
    // Of the states reached here, B4 is the one that asks something of the worker on its own,
    // namely the read-back. The others must leave the request at None, because a write may start
    // only on a download step.
    QCOMPARE(
        int(worker->request()),
        int(target == QStringLiteral("B4") ? WorkerRequest::UploadVerify : WorkerRequest::None));
    // The machine must hold the revision that was announced. The check is left out for B1, where
    // the announced device was not taken up.
    if (target != QStringLiteral("B1"))
        QCOMPARE(machine->deviceInfo.FW_revision,
                 announced.last().first().value<DeviceInfo>().FW_revision);
}

// The request column is what the worker still holds at the end. Nothing in these steps takes a
// request back, so a row that ends in B1 can still expect Download or UploadVerify from a state it
// passed through.
void TestSmB::transitions_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("request");
    QTest::newRow("5: B2 download -> B3")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download")}
        << QStringLiteral("B3") << int(WorkerRequest::Download);
    QTest::newRow("6: B2 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("nodev")} << QStringLiteral("B1")
        << int(WorkerRequest::None);
    // Leaving B3 does not withdraw the write request, hence Download with B1 as the target.
    QTest::newRow("7: B3 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download"),
                       QStringLiteral("nodev")}
        << QStringLiteral("B1") << int(WorkerRequest::Download);
    QTest::newRow("8: B4 match -> B6")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match")} << QStringLiteral("B6")
        << int(WorkerRequest::UploadVerify);
    QTest::newRow("9: B4 differ -> B7")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ")} << QStringLiteral("B7")
        << int(WorkerRequest::UploadVerify);
    QTest::newRow("10: B6 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match"), QStringLiteral("nodev")}
        << QStringLiteral("B1") << int(WorkerRequest::UploadVerify);
    // There is one request at a time: the UploadVerify made in B4 is replaced by Download when B7
    // gives way to B3.
    QTest::newRow("11: B7 download -> B3")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ"),
                       QStringLiteral("download")}
        << QStringLiteral("B3") << int(WorkerRequest::Download);
    QTest::newRow("12: B7 nodev -> B1")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ"),
                       QStringLiteral("nodev")}
        << QStringLiteral("B1") << int(WorkerRequest::UploadVerify);
    QTest::newRow("13: B8 nodev -> B1")
        << QStringList{QStringLiteral("dev:4:C5"), QStringLiteral("nodev")} << QStringLiteral("B1")
        << int(WorkerRequest::None);
    // A blank device can be written too, so B9 accepts a download just as B2 and B7 do.
    QTest::newRow("14: B9 download -> B3")
        << QStringList{QStringLiteral("blank"), QStringLiteral("download")} << QStringLiteral("B3")
        << int(WorkerRequest::Download);
    QTest::newRow("15: B9 nodev -> B1")
        << QStringList{QStringLiteral("blank"), QStringLiteral("nodev")} << QStringLiteral("B1")
        << int(WorkerRequest::None);
    // From B1 a type 4 device would lead to B8. Here B2 is already serving a device, and a further
    // announcement must not swap it for another without a disconnect between them.
    QTest::newRow("devconn outside B1 changes nothing")
        << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("dev:4:C5")}
        << QStringLiteral("B2") << int(WorkerRequest::None);
    // With the disconnect in between, the second device is judged from the start: B8 for type 4,
    // back to B1, then B2 for revision C4.
    QTest::newRow("next device after nodev")
        << QStringList{QStringLiteral("dev:4:C5"), QStringLiteral("nodev"),
                       QStringLiteral("dev:3:C4")}
        << QStringLiteral("B2") << int(WorkerRequest::None);
}

void TestSmB::transitions() {
    QFETCH(QStringList, steps);
    QFETCH(QString, target);
    QFETCH(int, request);
    StdoutCapture quiet;
    drive(steps);
    QCOMPARE(state(), target);
    QCOMPARE(int(worker->request()), request);
    if (target == QStringLiteral("B1"))
        QCOMPARE(machine->deviceInfo.FW_revision, QString()); // reset on entering B1
}

// While the read-back runs, reports of no device must not end B4: the verdict does. Had the
// machine fallen back to B1 on the first report, the "differ" that follows would find no B4 to
// leave and B7 would never be reached.
void TestSmB::noDevConnIgnoredInB4() {
    StdoutCapture quiet;
    drive({QStringLiteral("dev:3:C5"), QStringLiteral("nodev"), QStringLiteral("nodev")});
    QCOMPARE(state(), QStringLiteral("B4"));
    drive({QStringLiteral("differ")});
    QCOMPARE(state(), QStringLiteral("B7"));
}

// B2, B7 and B9 have no row because a download does lead to B3 from them; transitions() covers
// those.
void TestSmB::doDownloadWithoutTransition_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("stays");
    QTest::newRow("B1") << QStringList() << "B1";
    QTest::newRow("B3") << QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download")}
                        << QStringLiteral("B3");
    QTest::newRow("B4") << QStringList{QStringLiteral("dev:3:C5")} << QStringLiteral("B4");
    QTest::newRow("B6") << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match")}
                        << QStringLiteral("B6");
    // This device has both the wrong type and another revision. The type decides, so it rests in
    // B8, where no write can be started.
    QTest::newRow("B8") << QStringList{QStringLiteral("dev:4:C4")} << QStringLiteral("B8");
}

void TestSmB::doDownloadWithoutTransition() {
    QFETCH(QStringList, steps);
    QFETCH(QString, stays);
    StdoutCapture quiet;
    drive(steps);
    // The rows for B3, B4 and B6 have left a request behind. Clearing it makes the final check for
    // None prove that the extra download step asked for nothing.
    worker->setRequest(WorkerRequest::None);
    QSignalSpy doDownload(machine, &SM_B::sig_DoDownload);
    QSignalSpy moments(machine, &SM_B::sig_Moment);
    drive({QStringLiteral("download")});
    // The signal goes out even where no write follows, so it cannot be taken as a sign that one
    // has begun; a Writing moment can.
    QCOMPARE(doDownload.count(), 1);
    QCOMPARE(writingMoments(moments), 0); // so the window starts no bar
    QCOMPARE(state(), stays);
    QCOMPARE(int(worker->request()), int(WorkerRequest::None));
}

// Only a forced write (the terminal's --force) leaves a verified device for B3.
void TestSmB::forcedWriteFromB6() {
    StdoutCapture quiet;
    drive({QStringLiteral("dev:3:C5"), QStringLiteral("match")});
    QCOMPARE(state(), QStringLiteral("B6"));
    // Removes the UploadVerify left over from B4, so that the Download checked at the end must
    // come from the forced step.
    worker->setRequest(WorkerRequest::None);
    // Set when the machine is already in B6, so the permission has to be looked at when the
    // download arrives, not when the state is entered. Without it B6 stays put, as the B6 row of
    // doDownloadWithoutTransition() shows.
    machine->forceAllowed = true;
    QSignalSpy moments(machine, &SM_B::sig_Moment);
    drive({QStringLiteral("download")});
    QCOMPARE(writingMoments(moments), 1);
    QCOMPARE(state(), QStringLiteral("B3"));
    QCOMPARE(int(worker->request()), int(WorkerRequest::Download));
}

void TestSmB::enteredLines() {
    StdoutCapture quiet;
    LogCapture log;
    // Connected after the start, so the first entry into B1 leaves no line and the expected list
    // begins with B2.
    machine->addDebugConnections();
    drive({QStringLiteral("dev:3:C4"), QStringLiteral("download"), QStringLiteral("nodev"),
           QStringLiteral("dev:3:C5"), QStringLiteral("differ"), QStringLiteral("nodev"),
           QStringLiteral("blank"), QStringLiteral("nodev"), QStringLiteral("dev:4:C5")});
    const QStringList entered = log.matching(QStringLiteral("SM_B: entered"));
    // Two B1 lines follow each other because the visit to B9 between them writes no "entered"
    // line. The inner quote marks belong to the text, since qDebug prints a QString in quotes.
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
    // indexOf() compares whole lines and gives -1 when none is equal, so the result is checked
    // before the neighbouring lines are read. Together the checks fix the order UpgradePossible,
    // FwDiffers, entered B7.
    const int differs = all.indexOf(QStringLiteral("\"SM_B: /sig_FwDiffers\""));
    QVERIFY(differs >= 0);
    QCOMPARE(all.at(differs + 1), QStringLiteral("\"SM_B: entered B7: FW in dev. differs\""));
    QCOMPARE(all.at(differs - 1), QStringLiteral("\"SM_B: /sig_UpgradePossible\""));
}

void TestSmB::outcomes_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("outcome"); // the one "Outcome: " line; empty: none

    // Brings an S1 device of revision C4 through B2 into B3, with the write under way. A "written"
    // step then ends the write with dfu-util's exit code, 0 for success.
    const QStringList upgrade = {QStringLiteral("dev:3:C4"), QStringLiteral("download")};
    // The full path of a good upgrade: B2, B3, B10 once the write has ended, still B10 while the
    // device is away, then the read-back of the returned device and B6 on a match.
    QTest::newRow("written and verified")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C5"), QStringLiteral("match")}
        << QStringLiteral("B6")
        << QStringLiteral(
               "Outcome: verified: firmware written to the device with serial S1 and read back "
               "equal to the image");
    // It ends in B6 like the row above, but no download step came first, so the text must say that
    // nothing was written.
    QTest::newRow("already current: verified without a write")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("match")} << QStringLiteral("B6")
        << QStringLiteral(
               "Outcome: verified: the device with serial S1 already held this firmware (nothing "
               "written); read back equal to the image");
    // A failing exit code does not decide the outcome by itself. The equal read-back does, and the
    // code 74 with its message is carried along in the text.
    QTest::newRow("dropped on leave (exit 74), flash whole")
        << upgrade + QStringList{QStringLiteral("written:74"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C5"), QStringLiteral("match")}
        << QStringLiteral("B6")
        << QStringLiteral(
               "Outcome: verified: firmware written to the device with serial S1 and read back "
               "equal to the image, although dfu-util's write exited with 74: Error during "
               "download");
    // Whatever the returned device reports itself to be, its read-back judges the write.
    QTest::newRow("blank identity back, read back equal")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("blank"), QStringLiteral("match")}
        << QStringLiteral("B6")
        << QStringLiteral(
               "Outcome: verified: firmware written to the device with serial S1 and read back "
               "equal to the image");
    // A C4 device found in B1 would go to B2 and wait for the user. Coming back after a write it
    // is read back at once, and the difference leads to B7.
    QTest::newRow("other revision back after a good write, read back differs")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C4"), QStringLiteral("differ")}
        << QStringLiteral("B7")
        << QStringLiteral(
               "Outcome: check failed: the firmware read back from the device with serial S1 "
               "differs from the image");
    QTest::newRow("check failed")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C5"), QStringLiteral("differ")}
        << QStringLiteral("B7")
        << QStringLiteral(
               "Outcome: check failed: the firmware read back from the device with serial S1 "
               "differs from the image");
    QTest::newRow("check of a current device failed")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("differ")} << QStringLiteral("B7")
        << QStringLiteral(
               "Outcome: check failed: the firmware read back from the device with serial S1 "
               "differs from the image");
    // These are the steps of "check failed" with exit code 74 in place of 0. The same difference
    // now counts as a failed write, B13 and not B7, because the write itself had already reported
    // an error.
    QTest::newRow("write cut short: new revision, read back differs")
        << upgrade + QStringList{QStringLiteral("written:74"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C5"), QStringLiteral("differ")}
        << QStringLiteral("B13")
        << QStringLiteral(
               "Outcome: write failed: dfu-util's write exited with 74: Error during download; the "
               "device with serial S1 came back without the image (read back differs from the "
               "image)");
    // The words in brackets follow the revision the returned device reports: C5, the desired one,
    // gives "read back differs from the image", C4 gives "firmware version C4", and an empty one
    // gives "unknown firmware version".
    QTest::newRow("write failed: old revision back")
        << upgrade + QStringList{QStringLiteral("written:74"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C4"), QStringLiteral("differ")}
        << QStringLiteral("B13")
        << QStringLiteral(
               "Outcome: write failed: dfu-util's write exited with 74: Error during download; the "
               "device with serial S1 came back without the image (firmware version C4)");
    QTest::newRow("write failed: unknown revision back")
        << upgrade + QStringList{QStringLiteral("written:74"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:"), QStringLiteral("differ")}
        << QStringLiteral("B13")
        << QStringLiteral(
               "Outcome: write failed: dfu-util's write exited with 74: Error during download; the "
               "device with serial S1 came back without the image (unknown firmware version)");
    // The read itself failed, so nothing is known of what the flash holds. B12 is kept apart from
    // B7 and B13, which both rest on a completed comparison.
    QTest::newRow("read-back failed")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("dev:3:C5"), QStringLiteral("readfail")}
        << QStringLiteral("B12")
        << QStringLiteral(
               "Outcome: read-back failed: the device with serial S1 could not be read back: "
               "dfu-util exited with 74: gone");
    // "lost:" without a serial means the wait ended with no device there; with one, as in the next
    // row, it names the device found instead. Both end in B11 and differ in the text.
    QTest::newRow("written device did not return")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("lost:")}
        << QStringLiteral("B11")
        << QStringLiteral(
               "Outcome: not verified: the written device with serial S1 did not come back within "
               "30 s");
    QTest::newRow("another device in place of the written one")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("other:S2"), QStringLiteral("lost:S2")}
        << QStringLiteral("B11")
        << QStringLiteral(
               "Outcome: not verified: another device (serial S2) appeared in place of the written "
               "one (serial S1)");
    QTest::newRow("written device unreadable")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                                 QStringLiteral("deverror")}
        << QStringLiteral("B14")
        << QStringLiteral("Outcome: not verified: the written device with serial S1 came back but "
                          "could not be "
                          "read: dfu-util: read failed");
    // The worker took up the read-back request only after the device had changed.
    const QStringList back =
        upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("nodev"),
                              QStringLiteral("dev:3:C5")};
    // Unlike "lost:S2", this comes after S1 had returned and its read-back had been asked for. The
    // outcome text is the same, but the machine rests in B12, not B11.
    QTest::newRow("written device swapped before its read-back")
        << back + QStringList{QStringLiteral("dropped:S2")} << QStringLiteral("B12")
        << QStringLiteral(
               "Outcome: not verified: another device (serial S2) appeared in place of the written "
               "one (serial S1)");
    QTest::newRow("written device gone before its read-back")
        << back + QStringList{QStringLiteral("dropped:")} << QStringLiteral("B12")
        << QStringLiteral("Outcome: not verified: the device with serial S1 was disconnected "
                          "before its check ended");
    // No write came before this check, so there is no result to keep on show: the machine goes
    // back to B1, ready to judge whatever is connected now.
    QTest::newRow("current device's check dropped: read anew")
        << QStringList{QStringLiteral("dev:3:C5"), QStringLiteral("dropped:S2")}
        << QStringLiteral("B1")
        << QStringLiteral("Outcome: not verified: the device with serial S1 was disconnected "
                          "before its check ended");
    // The disconnect comes before any "written" step, so the write cannot have run. After
    // "written" the same disconnect is the expected restart and leaves the machine waiting in B10.
    QTest::newRow("gone before the write")
        << upgrade + QStringList{QStringLiteral("nodev")} << QStringLiteral("B1")
        << QStringLiteral("Outcome: not written: the device with serial S1 "
                          "was disconnected before the write began");
    // Neither a write nor a check was begun, so there is nothing to report and no outcome line may
    // appear.
    QTest::newRow("unreadable device, no attempt")
        << QStringList{QStringLiteral("deverror")} << QStringLiteral("B14") << QStringLiteral("");
    // The outcome stays on show in B11: an announcement alone does not leave it. Once the worker
    // reports that it is reading a device, the same announcement leads on to B4, as
    // waitingForWrittenDevice() checks.
    QTest::newRow("another device after the outcome is read anew")
        << upgrade + QStringList{QStringLiteral("written:0"), QStringLiteral("lost:"),
                                 QStringLiteral("dev:3:C5")}
        << QStringLiteral("B11")
        << QStringLiteral(
               "Outcome: not verified: the written device with serial S1 did not come back within "
               "30 s");
}

void TestSmB::outcomes() {
    QFETCH(QStringList, steps);
    QFETCH(QString, target);
    QFETCH(QString, outcome);
    StdoutCapture quiet;
    LogCapture log;
    drive(steps);
    QCOMPARE(state(), target);
    const QStringList lines = log.matching(QStringLiteral("Outcome: "));
    // Compares the whole list, so a second outcome line for the same attempt fails the row just as
    // a wrong text does.
    QCOMPARE(lines, outcome.isEmpty() ? QStringList() : QStringList{outcome});
    // Unplugging afterwards ends no second attempt.
    drive({QStringLiteral("nodev")});
    // Compared with the lines from before the disconnect: an attempt that has been reported must
    // not be reported again as broken off.
    QCOMPARE(log.matching(QStringLiteral("Outcome: ")), lines);
}

// The away column holds what happens between the end of the write and the device's late return.
// The first row gives up while waiting in B10; the second sees S1 return but loses its read-back
// request to S2, and then S1 is unplugged.
void TestSmB::lateReturnIsTheWrittenOne_data() {
    QTest::addColumn<QStringList>("away");
    QTest::newRow("after the wait was given up") << QStringList{QStringLiteral("lost:")};
    QTest::newRow("after another device took its place before the read-back")
        << QStringList{QStringLiteral("nodev"), QStringLiteral("dev:3:C5"),
                       QStringLiteral("dropped:S2"), QStringLiteral("nodev")};
}

// The written device back after its check was given up: its check is that write's, never a
// "nothing written"; another device then is checked as itself.
void TestSmB::lateReturnIsTheWrittenOne() {
    QFETCH(QStringList, away);
    StdoutCapture quiet;
    LogCapture log;
    // For the first row the joined list is dev:3:C4, download, written:0, lost:, reading,
    // dev:3:C5, match. The "reading" step is needed to leave the state that shows the earlier
    // outcome.
    drive(QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download"),
                      QStringLiteral("written:0")} +
          away +
          QStringList{QStringLiteral("reading"), QStringLiteral("dev:3:C5"),
                      QStringLiteral("match")});
    QCOMPARE(state(), QStringLiteral("B6"));
    // last() is used because giving up the first check has already logged a line of its own. The
    // words "in this session" mark a write whose check came late, as against the plain "firmware
    // written to the device".
    QCOMPARE(log.matching(QStringLiteral("Outcome: ")).last(),
             QStringLiteral("Outcome: verified: firmware written in this session to the device "
                            "with serial S1 and read back equal to the image"));
    // The same device is announced and matched once more. The verdict above has used up the memory
    // of the write, so this is an ordinary check of a device that is already current.
    drive({QStringLiteral("nodev"), QStringLiteral("reading"), QStringLiteral("dev:3:C5"),
           QStringLiteral("match")});
    QVERIFY(log.matching(QStringLiteral("Outcome: "))
                .last()
                .contains(QStringLiteral("already held this firmware")));
}

void TestSmB::writeRememberedUntilVerified_data() {
    QTest::addColumn<QStringList>("away"); // after the write, until the device is unplugged
    QTest::addColumn<QString>("back");     // how the written device announces itself again
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("outcome");

    const QString verified =
        QStringLiteral("Outcome: verified: firmware written in this session to the device with "
                       "serial S1 and read back equal to the image");
    const QString differs =
        QStringLiteral("Outcome: check failed: the firmware read back from the device with "
                       "serial S1 differs from the image");
    const QString c5 = QStringLiteral("dev:3:C5");
    const QStringList readBack = {QStringLiteral("nodev"), c5};
    // Fills in what the rows share. It adds the final disconnect, so that each row reaches B1 as
    // the test demands, and derives the target state from the outcome: B6 for the verified text,
    // B7 for the other.
    auto row = [&](const char *name, const QStringList &away, const QString &back,
                   const char *verdict, const QString &outcome) {
        QTest::newRow(name) << away + QStringList{QStringLiteral("nodev")} << back
                            << QString::fromLatin1(verdict)
                            << QString::fromLatin1(outcome == verified ? "B6" : "B7") << outcome;
    };
    row("unreadable on its return", {QStringLiteral("nodev"), QStringLiteral("deverror")}, c5,
        "match", verified);
    // The memory must outlast more than one failed return. The "reading" step between the two lets
    // the machine leave the state that shows the first unreadable device.
    row("unreadable on its return, and on the next",
        {QStringLiteral("nodev"), QStringLiteral("deverror"), QStringLiteral("nodev"),
         QStringLiteral("reading"), QStringLiteral("deverror")},
        c5, "match", verified);
    row("gone during its read-back", readBack + QStringList{QStringLiteral("gone:")}, c5, "match",
        verified);
    row("replaced during its read-back", readBack + QStringList{QStringLiteral("gone:S2")}, c5,
        "match", verified);
    row("its read-back request dropped", readBack + QStringList{QStringLiteral("dropped:")}, c5,
        "match", verified);
    row("its read-back failed", readBack + QStringList{QStringLiteral("readfail")}, c5, "match",
        verified);
    // The memory promises no success: a late check that finds a difference must be reported as a
    // failed check, and it ends the memory just as a match does.
    row("its read-back failed, back with a difference",
        readBack + QStringList{QStringLiteral("readfail")}, c5, "differ", differs);
    // Whatever it reports itself to be, the read-back judges the write, as on its first return.
    row("its read-back failed, back with its old revision",
        readBack + QStringList{QStringLiteral("readfail")}, QStringLiteral("dev:3:C4"), "match",
        verified);
    row("its read-back failed, back with a blank identity record",
        readBack + QStringList{QStringLiteral("readfail")}, QStringLiteral("blank"), "match",
        verified);
}

// Whatever happened after a write, the written device's next check is that write's: never a
// "nothing written". A check of another device between is its own, and the memory ends with
// the written device's verdict.
void TestSmB::writeRememberedUntilVerified() {
    QFETCH(QStringList, away);
    QFETCH(QString, back);
    QFETCH(QString, verdict);
    QFETCH(QString, target);
    QFETCH(QString, outcome);
    StdoutCapture quiet;
    LogCapture log;
    QSignalSpy moments(machine, &SM_B::sig_Moment);
    drive(QStringList{QStringLiteral("dev:3:C4"), QStringLiteral("download"),
                      QStringLiteral("written:0")} +
          away);
    // From B1 the next device is judged from the start, so what is known of the write can come
    // from the machine's memory alone and not from a state still showing it.
    QCOMPARE(state(), QStringLiteral("B1"));
    // How many lines the first part logs depends on the row, so the later check counts from here.
    const int afterWrite = log.matching(QStringLiteral("Outcome: ")).size();
    QVERIFY(afterWrite >= 1);

    // S2 is checked while the write to S1 is still unjudged. It must neither be credited with that
    // write nor wipe it from memory.
    drive({QStringLiteral("reading"), QStringLiteral("dev2:3:C5"), QStringLiteral("match"),
           QStringLiteral("nodev")});
    QCOMPARE(log.matching(QStringLiteral("Outcome: ")).last(),
             QStringLiteral("Outcome: verified: the device with serial S2 already held this "
                            "firmware (nothing written); read back equal to the image"));

    drive({QStringLiteral("reading"), back, verdict});
    QCOMPARE(state(), target);
    const QStringList lines = log.matching(QStringLiteral("Outcome: "));
    // One line for S2 and one for S1 have been added since afterWrite was taken. A larger number
    // would mean that a check was reported twice.
    QCOMPARE(lines.size(), afterWrite + 2);
    QCOMPARE(lines.last(), outcome);
    // The view is the write's: upgraded from the revision it had before.
    const auto moment = moments.last().first().value<Moment>();
    QVERIFY(moment.wrote);
    // C4 was read before the write. It must survive the check of S2 between, and must not be
    // replaced by the revision the device reports on its return.
    QCOMPARE(moment.fromRevision, QStringLiteral("C4"));
    QCOMPARE(moment.writtenSerial, QStringLiteral("S1"));

    // Judged now: its next check is a fresh one.
    drive({QStringLiteral("nodev"), QStringLiteral("reading"), QStringLiteral("dev:3:C5"),
           QStringLiteral("match")});
    QCOMPARE(log.matching(QStringLiteral("Outcome: ")).last(),
             QStringLiteral("Outcome: verified: the device with serial S1 already held this "
                            "firmware (nothing written); read back equal to the image"));
}

void TestSmB::waitingForWrittenDevice() {
    StdoutCapture quiet;
    QSignalSpy restarting(machine, &SM_B::sig_Restarting);
    QSignalSpy impossible(machine, &SM_B::sig_UpgradeImpossible);
    QSignalSpy waiting(machine, &SM_B::sig_WaitingForWrittenDevice);
    QSignalSpy replaced(machine, &SM_B::sig_DeviceReplaced);
    QSignalSpy moments(machine, &SM_B::sig_Moment);
    drive({QStringLiteral("dev:3:C4"), QStringLiteral("download"), QStringLiteral("written:0")});
    QCOMPARE(state(), QStringLiteral("B10"));
    QCOMPARE(restarting.count(), 1);
    // The device is away while it restarts: no "no device" picture.
    drive({QStringLiteral("nodev"), QStringLiteral("nodev")});
    QCOMPARE(state(), QStringLiteral("B10"));
    // The spy was made after the start, so 0 means that neither disconnect emitted the signal that
    // shows no device.
    QCOMPARE(impossible.count(), 0);
    // Another device turning up does not end the wait, since S1 may still return. The moment stays
    // Restarting and carries both serials, so that a view can name the device awaited and the one
    // found.
    drive({QStringLiteral("other:S2")});
    QCOMPARE(waiting.count(), 1);
    const auto moment = moments.last().first().value<Moment>();
    QCOMPARE(int(moment.state), int(Moment::Restarting));
    QCOMPARE(moment.writtenSerial, QStringLiteral("S1"));
    QCOMPARE(moment.otherSerial, QStringLiteral("S2"));
    // The wait is over with S2 still in place of S1, which is signalled as a replacement.
    drive({QStringLiteral("lost:S2")});
    QCOMPARE(replaced.count(), 1);
    // The next device the worker reads is announced as usual.
    emit worker->sig_readingInfo();
    drive({QStringLiteral("dev:3:C5")});
    QCOMPARE(state(), QStringLiteral("B4"));
}

void TestSmB::listingProblemShownInB1() {
    StdoutCapture quiet;
    QSignalSpy moments(machine, &SM_B::sig_Moment);
    // Reads the newest moment afresh at each call. It needs at least one recorded moment, which
    // the count check after the first step makes sure of.
    auto last = [&moments] { return moments.last().first().value<Moment>(); };
    drive({QStringLiteral("problem:1")});
    // A problem reported in B1 brings exactly one new Looking moment, which carries the problem.
    QCOMPARE(moments.count(), 1);
    QCOMPARE(int(last().state), int(Moment::Looking));
    QCOMPARE(int(last().problem), int(ListingProblem::severalDevices));
    // Clears the first problem before the device is served, so that the one shown at the end can
    // only be the one reported in between.
    drive({QStringLiteral("problem:0"), QStringLiteral("dev:3:C4")});
    const int whileServed = moments.count();
    // Reported while B2 serves a device: it is kept but not shown, since it would replace the view
    // of that device. The return to B1 below brings it out.
    drive({QStringLiteral("problem:2")});
    QCOMPARE(moments.count(), whileServed); // not while a device is served
    QCOMPARE(int(last().state), int(Moment::Upgradable));
    // Back in B1 the problem is shown again.
    drive({QStringLiteral("nodev")});
    QCOMPARE(int(last().state), int(Moment::Looking));
    QCOMPARE(int(last().problem), int(ListingProblem::cannotOpen));
}

void TestSmB::lookingTimeCounted_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("shownAgain"); // each minute brings a new Looking moment
    QTest::newRow("nothing found") << QStringList() << true;
    QTest::newRow("back in B1 after a device")
        << QStringList({QStringLiteral("dev:3:C4"), QStringLiteral("nodev")}) << true;
    QTest::newRow("two devices") << QStringList({QStringLiteral("problem:1")}) << true;
    // The read's own view stays until the read ends.
    QTest::newRow("a device being read") << QStringList({QStringLiteral("reading")}) << false;
}

// The minutes in B1 reach the view through the Looking moment; leaving B1 starts them again.
void TestSmB::lookingTimeCounted() {
    QFETCH(QStringList, steps);
    QFETCH(bool, shownAgain);
    StdoutCapture quiet;
    // The timer is found by its object name among the machine's children, so renaming it there
    // breaks this test. findChild() gives null when nothing matches, hence the check.
    auto *minute = machine->findChild<QTimer *>(QStringLiteral("lookingMinute"));
    QVERIFY(minute);
    drive(steps);
    QSignalSpy moments(machine, &SM_B::sig_Moment);
    QSignalSpy ticks(minute, &QTimer::timeout);
    // Shortens the timer's interval to 1 ms so the test need not wait for real minutes. The
    // machine still adds 60 seconds a tick: three ticks show 60, 120 and 180.
    machine->setLookingMinute(std::chrono::milliseconds(1));
    // At least three, not exactly three: more ticks may pass before the condition is looked at
    // again.
    QTRY_VERIFY(ticks.count() >= 3);
    if (!shownAgain) {
        // The ticks go on during the read, as the wait above has proved, but none of them may put
        // a Looking moment over the read's own view.
        QCOMPARE(moments.count(), 0);
    } else {
        // One moment for each tick. No events are handled between reading the two counts, so they
        // cannot drift apart here.
        QCOMPARE(moments.count(), ticks.count());
        for (int i = 0; i < moments.count(); ++i) {
            const Moment moment = moments.at(i).first().value<Moment>();
            QCOMPARE(int(moment.state), int(Moment::Looking));
            QCOMPARE(moment.lookingSeconds, 60 * (i + 1));
        }
    }

    // Clears the problem that one of the rows has set and lets a device be served. Leaving B1 must
    // stop the timer and drop the time counted so far.
    drive({QStringLiteral("problem:0"), QStringLiteral("dev:3:C4")});
    QCOMPARE(state(), QStringLiteral("B2"));
    QVERIFY(!minute->isActive());
    QCOMPARE(moments.last().first().value<Moment>().lookingSeconds, 0);
    // Empties the spy, so that the first moment recorded next belongs to the return to B1.
    moments.clear();
    drive({QStringLiteral("nodev")});
    QVERIFY(!moments.isEmpty());
    // The first moment is checked, not the last: the interval is still 1 ms, so a tick may already
    // have added 60 seconds by the time of the check.
    const Moment back = moments.first().first().value<Moment>();
    QCOMPARE(int(back.state), int(Moment::Looking));
    QCOMPARE(back.lookingSeconds, 0);
    QVERIFY(minute->isActive());
}

// Runs the tests under a QCoreApplication, whose event handling the state machine and its timer
// need, without opening a display. The .moc include that follows is required because the Q_OBJECT
// class is defined in a source file.
QTEST_GUILESS_MAIN(TestSmB)
#include "tst_sm_b.moc"
