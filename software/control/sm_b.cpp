#include "control/sm_b.h"

#include "control/guardedtransition.h"
#include "control/sm_a.h"

#include <QDebug>
#include <QTimer>
#include <cstdio>

namespace {

DeviceInfo announcedDevice(const QVariantList &arguments) {
    return arguments.isEmpty() ? DeviceInfo() : arguments.first().value<DeviceInfo>();
}

} // namespace

SM_B::SM_B(SM_A *worker, uint8_t expectedDeviceType, const QString &desiredRevision)
    : worker(worker)
    , expectedDeviceType(expectedDeviceType)
    , desiredRevision(desiredRevision) {
    qRegisterMetaType<DeviceInfo>();
    qRegisterMetaType<Moment>();
    auto makeState = [this](const char *name) {
        auto *state = new QState(this);
        state->setObjectName(QLatin1String(name));
        return state;
    };
    B1 = makeState("B1: No (DFU-SE) dev. conn.");
    B2 = makeState("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    B3 = makeState("B3: Upgrading FW");
    B4 = makeState("B4: Uploading and verifying FW");
    B6 = makeState("B6: FW in dev. matches");
    B7 = makeState("B7: FW in dev. differs");
    B8 = makeState("B8: Invalid (DFU-SE) dev. conn.");
    B9 = makeState("B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    B10 = makeState("B10: Waiting for the written dev. to return");
    B11 = makeState("B11: Written dev. did not return");
    B12 = makeState("B12: FW read-back failed");
    B13 = makeState("B13: FW write failed");
    B14 = makeState("B14: Dev. could not be read");
    setInitialState(B1);

    // Transitions of one state are tried in the order they are added.
    addB1Transitions();
    addOfferTransitions();
    addB3Transitions();
    addB4Transitions();
    addB6Transitions();
    addReturnTransitions();
    addLeaveOnNoDevice();
    connectWorkerFacts();
    connectEntryReactions();
}

// Every announced device that a state takes up is shown from its snapshot. The guards judge the
// record the signal carries, nothing else.
void SM_B::addAnnounced(QState *source, const std::function<bool(const DeviceInfo &)> &guard,
                        QState *target) {
    auto *t = new GuardedTransition(
        worker, &SM_A::sig_DevConn,
        [guard](const QVariantList &arguments) { return guard(announcedDevice(arguments)); },
        [this](const QVariantList &arguments) { takeSnapshot(arguments); });
    t->setTargetState(target);
    source->addTransition(t);
}

// A record no guard takes (every read record is blank, of this product or of another one) is
// dropped: the machine stays in B1.
void SM_B::addB1Transitions() {
    // The device of a write not yet verified is checked whatever it reports itself to be, as
    // on its return right after the write: its check is that write's.
    addAnnounced(
        B1,
        [this](const DeviceInfo &info) {
            return !unverifiedWrite.serial.isEmpty() && info.serial == unverifiedWrite.serial;
        },
        B4);
    addAnnounced(
        B1, [](const DeviceInfo &info) { return info.otp.blank; }, B9);
    addAnnounced(
        B1, [this](const DeviceInfo &info) { return info.valid && !deviceHasValidType(info); }, B8);
    addAnnounced(
        B1,
        [this](const DeviceInfo &info) {
            return deviceHasValidType(info) && info.FW_revision != desiredRevision;
        },
        B2);
    addAnnounced(
        B1,
        [this](const DeviceInfo &info) {
            return deviceHasValidType(info) && info.FW_revision == desiredRevision;
        },
        B4);
    B1->addTransition(worker, &SM_A::sig_DeviceError, B14);
}

// The states that offer a write: the install button, or the device's going.
void SM_B::addOfferTransitions() {
    for (QState *state : {B2, B7, B9, B12, B13}) {
        state->addTransition(this, &SM_B::sig_DoDownload, B3);
        state->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    }
}

void SM_B::addB3Transitions() {
    B3->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // After the write: the device restarts, and only the written one is checked.
    B3->addTransition(worker, &SM_A::sig_FwDownloaded, B10);
}

void SM_B::addB4Transitions() {
    B4->addTransition(worker, &SM_A::sig_FwUploadedMatches, B6);
    // A read-back that differs after a write that failed is the write's failure.
    auto *writeFailed =
        new GuardedTransition(worker, &SM_A::sig_FwUploadedDiffers, [this](const QVariantList &) {
            return attempt.wrote && attempt.writeExitCode != 0;
        });
    writeFailed->setTargetState(B13);
    B4->addTransition(writeFailed);
    B4->addTransition(worker, &SM_A::sig_FwUploadedDiffers, B7);
    // The read-back request was dropped (the device went, or was replaced before the worker
    // took the request up): no outcome will come. After a write, that write stays unverified,
    // as when the device goes during the read-back (B12). Otherwise back to B1, where the
    // worker's new announcement of the device is judged afresh. Tried in this order.
    const auto forThisCheck = [this](const QVariantList &arguments) {
        return !arguments.isEmpty() && arguments.first().value<quint64>() == snapshotGeneration;
    };
    auto *writeUnchecked = new GuardedTransition(
        worker, &SM_A::sig_RequestDropped,
        [this, forThisCheck](const QVariantList &arguments) {
            return forThisCheck(arguments) && attempt.active && attempt.wrote;
        },
        [this](const QVariantList &arguments) {
            const QString served = arguments.value(1).toString();
            readBackGone = true;
            other = served == attempt.serial ? QString() : served;
        });
    writeUnchecked->setTargetState(B12);
    B4->addTransition(writeUnchecked);
    auto *dropped = new GuardedTransition(worker, &SM_A::sig_RequestDropped, forThisCheck);
    dropped->setTargetState(B1);
    B4->addTransition(dropped);
    B4->addTransition(worker, &SM_A::sig_FwReadBackFailed, B12);
}

void SM_B::addB6Transitions() {
    B6->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    auto *rewrite = new GuardedTransition(this, &SM_B::sig_DoDownload,
                                          [this](const QVariantList &) { return forceAllowed; });
    rewrite->setTargetState(B3);
    B6->addTransition(rewrite);
}

// Awaiting the written device: whatever it reports itself to be, the read-back judges what the
// write did.
void SM_B::addReturnTransitions() {
    addAnnounced(
        B10, [](const DeviceInfo &) { return true; }, B4);
    B10->addTransition(worker, &SM_A::sig_WrittenDeviceLost, B11);
    B10->addTransition(worker, &SM_A::sig_DeviceError, B14);
    B11->addTransition(worker, &SM_A::sig_readingInfo, B1);
}

void SM_B::addLeaveOnNoDevice() {
    B8->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B14->addTransition(worker, &SM_A::sig_NoDevConn, B1);
}

// The facts the outcome and the view name. These receivers run before the machine handles the
// same signal's transition.
void SM_B::connectWorkerFacts() {
    connect(worker, &SM_A::sig_FwWritten, this,
            [this](const QString &serial, int exitCode, const QString &error, bool wroteAll) {
                attempt.wrote = true;
                attempt.serial = serial;
                attempt.writeExitCode = exitCode;
                attempt.writeError = error;
                attempt.wroteAll = wroteAll;
                // A new write: whatever an earlier one left unverified is superseded.
                unverifiedWrite = UpgradeAttempt();
            });
    connect(worker, &SM_A::sig_OtherDevice, this, [this](const QString &serial) {
        other = serial;
        if (configuration().contains(B10)) {
            emit sig_WaitingForWrittenDevice();
            publish(Moment::Restarting);
        }
    });
    connect(worker, &SM_A::sig_WrittenDeviceLost, this,
            [this](const QString &, const QString &otherSerial, int seconds) {
                other = otherSerial;
                waitedSeconds = seconds;
            });
    connect(worker, &SM_A::sig_FwReadBackFailed, this,
            [this](const QString &reason) { readBackReason = reason; });
    connect(worker, &SM_A::sig_ReadBackDeviceGone, this,
            [this](const QString &, const QString &others) {
                readBackGone = true;
                other = others;
            });
    connect(worker, &SM_A::sig_DeviceError, this, [this](const QString &message) {
        deviceError = message;
        reading = false;
    });
    connect(worker, &SM_A::sig_DevConn, this, [this] { reading = false; });
    connect(worker, &SM_A::sig_readingInfo, this, [this] {
        reading = true;
        readingNoDevSeen = false;
        if (configuration().contains(B1))
            publish(Moment::Reading);
    });
    // Each read comes with one sig_NoDevConn; a later one means the device went meanwhile.
    connect(worker, &SM_A::sig_NoDevConn, this, [this] {
        if (!reading)
            return;
        if (!readingNoDevSeen) {
            readingNoDevSeen = true;
            return;
        }
        reading = false;
        if (configuration().contains(B1))
            publish(Moment::Looking);
    });
    connect(worker, &SM_A::sig_ListingProblem, this, [this](int code, const QString &text) {
        problem = ListingProblem(code);
        problemText = text;
        if (problem == ListingProblem::helperCannotRun)
            qWarning() << "The device helper cannot run:" << text;
        if (configuration().contains(B1) && !reading)
            publish(Moment::Looking);
    });
}

void SM_B::connectEntryReactions() {
    connect(B1, &QState::entered, this, [this] {
        emit sig_UpgradeImpossible();
        deviceInfo = DeviceInfo();
        rememberUnverifiedWrite();
        finishAttempt(attempt.kind == UpgradeAttempt::Upgrade && !attempt.wrote
                          ? Outcome::NotWritten
                          : Outcome::Disconnected);
        publish(reading ? Moment::Reading : Moment::Looking);
    });
    connect(B2, &QState::entered, this, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
        publish(Moment::Upgradable);
    });
    // Requests carry the generation of the snapshot, so they reach only the device shown.
    connect(B3, &QState::entered, this, [this] {
        beginAttempt(UpgradeAttempt::Upgrade);
        attempt.fromRevision = deviceInfo.FW_revision;
        worker->setRequest(WorkerRequest::Download, snapshotGeneration);
        publish(Moment::Writing);
    });
    connect(B4, &QState::entered, this, [this] {
        if (!attempt.active) {
            beginAttempt(UpgradeAttempt::Check);
            // A device written earlier and not verified since: its check is that write's.
            if (!unverifiedWrite.serial.isEmpty() && unverifiedWrite.serial == deviceInfo.serial) {
                attempt = unverifiedWrite;
                attempt.active = true;
                attempt.writtenEarlier = true;
            }
        }
        emit sig_UploadingVerifying();
        worker->setRequest(WorkerRequest::UploadVerify, snapshotGeneration);
        publish(Moment::Verifying);
    });
    connect(B6, &QState::entered, this, [this] {
        finishAttempt(Outcome::Verified);
        forgetWriteOnVerdict();
        emit sig_FwMatches();
        publish(Moment::Verified);
    });
    connect(B7, &QState::entered, this, [this] {
        finishAttempt(Outcome::CheckFailed);
        forgetWriteOnVerdict();
        emit sig_UpgradePossible();
        emit sig_FwDiffers();
        publish(Moment::CheckFailed);
    });
    connect(B8, &QState::entered, this, [this] {
        emit sig_InvalidProduct();
        publish(Moment::OtherProduct);
    });
    connect(B9, &QState::entered, this, [this] {
        emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
        publish(Moment::BlankIdentity);
    });
    connect(B10, &QState::entered, this, [this] {
        other.clear();
        emit sig_Restarting();
        publish(Moment::Restarting);
    });
    connect(B11, &QState::entered, this, [this] {
        rememberUnverifiedWrite();
        if (other.isEmpty()) {
            finishAttempt(Outcome::NotReturned, QString::number(waitedSeconds));
            emit sig_WrittenDeviceMissing();
        } else {
            finishAttempt(Outcome::Replaced, other);
            emit sig_DeviceReplaced();
        }
        publish(Moment::NotBack);
    });
    connect(B12, &QState::entered, this, [this] {
        // A device that was not there to read back verifies nothing, whatever stands in its
        // place; the outcome names both. Gone or not, a write stays unverified until its device
        // is read back.
        rememberUnverifiedWrite();
        if (readBackGone) {
            finishAttempt(other.isEmpty() ? Outcome::Disconnected : Outcome::Replaced, other);
        } else {
            finishAttempt(Outcome::ReadBackFailed, readBackReason);
        }
        emit sig_UpgradePossible();
        emit sig_ReadBackFailed();
        publish(Moment::ReadBackFailed);
        readBackGone = false;
    });
    connect(B13, &QState::entered, this, [this] {
        const QString found =
            deviceInfo.FW_revision == desiredRevision
                ? QStringLiteral("read back differs from the image")
            : deviceInfo.FW_revision.isEmpty()
                ? QStringLiteral("unknown firmware version")
                : QStringLiteral("firmware version %1").arg(deviceInfo.FW_revision);
        finishAttempt(Outcome::WriteFailed, found);
        forgetWriteOnVerdict();
        emit sig_UpgradePossible();
        emit sig_WriteFailed();
        publish(Moment::WriteFailed);
    });
    connect(B14, &QState::entered, this, [this] {
        rememberUnverifiedWrite();
        finishAttempt(Outcome::Unreadable, deviceError.trimmed());
        emit sig_DeviceUnreadable();
        publish(Moment::Unreadable);
    });

    countLookingTime();
}

void SM_B::countLookingTime() {
    lookingMinute = new QTimer(this);
    lookingMinute->setObjectName(QStringLiteral("lookingMinute"));
    lookingMinute->setInterval(std::chrono::minutes(1));
    connect(this, &SM_B::sig_Moment, this, [this](const Moment &moment) { shown = moment.state; });
    // B1's own entry has published its moment by now, with the count still at 0.
    connect(B1, &QState::entered, this, [this] {
        lookingSeconds = 0;
        lookingMinute->start();
    });
    connect(B1, &QState::exited, this, [this] {
        lookingMinute->stop();
        lookingSeconds = 0;
    });
    connect(lookingMinute, &QTimer::timeout, this, [this] {
        lookingSeconds += 60;
        // Only the plain Looking view changes; a read, a problem's view or another report
        // stays as it is.
        if (shown == Moment::Looking && configuration().contains(B1))
            publish(Moment::Looking);
    });
}

void SM_B::setLookingMinute(std::chrono::milliseconds minute) {
    lookingMinute->setInterval(minute);
}

void SM_B::takeSnapshot(const QVariantList &arguments) {
    deviceInfo = announcedDevice(arguments);
    snapshotGeneration = arguments.value(1).value<quint64>();
    qInfo().noquote() << QStringLiteral("Device connected with:\n") + toString(deviceInfo);
    qInfo() << "Device connected with serial" << deviceInfo.serial;
    emit sig_DeviceConnected();
}

void SM_B::beginAttempt(UpgradeAttempt::Kind kind) {
    attempt = UpgradeAttempt();
    attempt.active = true;
    attempt.kind = kind;
    attempt.serial = deviceInfo.serial;
}

void SM_B::rememberUnverifiedWrite() {
    if (!attempt.active || !attempt.wrote)
        return;
    unverifiedWrite = attempt;
    unverifiedWrite.active = false;
}

void SM_B::forgetWriteOnVerdict() {
    if (attempt.serial == unverifiedWrite.serial)
        unverifiedWrite = UpgradeAttempt();
}

void SM_B::finishAttempt(Outcome outcome, const QString &detail) {
    if (!attempt.active)
        return;
    attempt.active = false;
    const QString line = outcomeLine(outcome, attempt, detail);
    qInfo().noquote() << line;
    emit sig_Outcome(outcome == Outcome::Verified, line);
}

void SM_B::publish(Moment::State state) {
    Moment moment;
    moment.state = state;
    moment.device = deviceInfo;
    moment.expectedType = expectedDeviceType;
    moment.desiredRevision = desiredRevision;
    moment.problem = problem;
    moment.problemText = problemText;
    moment.wrote = attempt.wrote;
    moment.writeExitCode = attempt.writeExitCode;
    moment.writeError = attempt.writeError;
    moment.wroteAll = attempt.wroteAll;
    moment.fromRevision = attempt.fromRevision;
    moment.writtenEarlier = attempt.writtenEarlier;
    moment.writtenSerial = attempt.wrote ? attempt.serial : QString();
    moment.otherSerial = other;
    moment.readBackReason = readBackReason;
    moment.readBackDeviceGone = readBackGone;
    moment.deviceError = deviceError.trimmed();
    moment.lookingSeconds = lookingSeconds;
    emit sig_Moment(moment);
}

void SM_B::reportHelperCannotRun(const QString &why) {
    qWarning() << "The device helper cannot run:" << why;
    problemText = why;
    publish(Moment::HelperCannotRun);
}

SM_B::~SM_B() = default;

bool SM_B::deviceHasValidType(const DeviceInfo &info) const {
    std::printf("device_has_valid_type(%i): valid %i, device_type: %i\n", int(expectedDeviceType),
                int(info.valid), int(info.deviceType));
    std::fflush(stdout);
    return info.valid && info.deviceType == expectedDeviceType;
}

void SM_B::do_download() {
    emit sig_DoDownload();
}

void SM_B::addDebugConnections() {
    qInfo() << "SM_B: Add connections to show emitted signals";
    const QList<QPair<void (SM_B::*)(), const char *>> signalNames = {
        {&SM_B::sig_UpgradeImpossible, "UpgradeImpossible"},
        {&SM_B::sig_UpgradePossible, "UpgradePossible"},
        {&SM_B::sig_DifferingRevision, "DifferingRevision"},
        {&SM_B::sig_DoDownload, "DoDownload"},
        {&SM_B::sig_UploadingVerifying, "UploadingVerifying"},
        {&SM_B::sig_FwMatches, "FwMatches"},
        {&SM_B::sig_FwDiffers, "FwDiffers"},
        {&SM_B::sig_DeviceConnected, "DeviceConnected"},
        {&SM_B::sig_InvalidProduct, "InvalidProduct"},
        {&SM_B::sig_Restarting, "Restarting"},
        {&SM_B::sig_WaitingForWrittenDevice, "WaitingForWrittenDevice"},
        {&SM_B::sig_WrittenDeviceMissing, "WrittenDeviceMissing"},
        {&SM_B::sig_DeviceReplaced, "DeviceReplaced"},
        {&SM_B::sig_ReadBackFailed, "ReadBackFailed"},
        {&SM_B::sig_WriteFailed, "WriteFailed"},
        {&SM_B::sig_DeviceUnreadable, "DeviceUnreadable"},
    };
    for (const auto &entry : signalNames) {
        const char *name = entry.second;
        connect(this, entry.first, this,
                [name] { qDebug() << QStringLiteral("SM_B: /sig_%1").arg(QLatin1String(name)); });
    }
    for (QState *state : {B1, B2, B3, B4, B6, B7, B8, B10, B11, B12, B13, B14}) {
        connect(state, &QState::entered, this, [state] {
            qDebug() << QStringLiteral("SM_B: entered %1").arg(state->objectName());
        });
    }
}

void SM_B::reportEarlierWrite() {
    publish(Moment::EarlierWrite);
}

void SM_B::reportEarlierWriteEnded() {
    // Looked for as at the start; the worker's own signals take it from here.
    if (configuration().contains(B1))
        publish(reading ? Moment::Reading : Moment::Looking);
}
