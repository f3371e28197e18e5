#include "control/sm_b.h"

#include "control/guardedtransition.h"
#include "control/sm_a.h"

#include <QDebug>
#include <cstdio>

SM_B::SM_B(SM_A *worker, uint8_t expectedDeviceType, const QString &desiredRevision)
    : worker(worker)
    , expectedDeviceType(expectedDeviceType)
    , desiredRevision(desiredRevision) {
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

    // Every announced device that a state takes up is shown from its snapshot.
    auto announced = [this](QState *source, std::function<bool()> guard, QState *target) {
        auto *t = new GuardedTransition(this->worker, &SM_A::sig_DevConn, std::move(guard));
        t->setTargetState(target);
        source->addTransition(t);
        connect(t, &QAbstractTransition::triggered, this, &SM_B::takeSnapshot);
    };
    auto guarded = [announced, this](std::function<bool()> guard, QState *target) {
        announced(B1, std::move(guard), target);
    };
    guarded(
        [this] {
            candidate = this->worker->deviceInfoCopy(&candidateGeneration);
            return candidate.otp.blank;
        },
        B9);
    guarded([this] { return candidate.valid && !deviceHasValidType(); }, B8);
    guarded(
        [this] { return deviceHasValidType() && candidate.FW_revision != this->desiredRevision; },
        B2);
    guarded(
        [this] { return deviceHasValidType() && candidate.FW_revision == this->desiredRevision; },
        B4);

    B2->addTransition(this, &SM_B::sig_DoDownload, B3);
    B2->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B3->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B4->addTransition(worker, &SM_A::sig_FwUploadedMatches, B6);
    // A read-back that differs after a write that failed is the write's failure.
    auto *writeFailed = new GuardedTransition(worker, &SM_A::sig_FwUploadedDiffers, [this] {
        return attempt.wrote && attempt.writeExitCode != 0;
    });
    writeFailed->setTargetState(B13);
    B4->addTransition(writeFailed);
    B4->addTransition(worker, &SM_A::sig_FwUploadedDiffers, B7);
    // The read-back request was dropped (the device went, or was replaced before the worker
    // took the request up): no outcome will come. Back to B1, where the worker's new
    // announcement of the device is judged afresh.
    connect(worker, &SM_A::sig_RequestDropped, this,
            [this](quint64 generation) { droppedGeneration = generation; });
    {
        auto *dropped = new GuardedTransition(this->worker, &SM_A::sig_RequestDropped, [this] {
            return droppedGeneration == snapshotGeneration;
        });
        dropped->setTargetState(B1);
        B4->addTransition(dropped);
    }
    B6->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B7->addTransition(this, &SM_B::sig_DoDownload, B3);
    B7->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B8->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B9->addTransition(this, &SM_B::sig_DoDownload, B3);
    B9->addTransition(worker, &SM_A::sig_NoDevConn, B1);

    // After the write: the device restarts, and only the written one is checked.
    B3->addTransition(worker, &SM_A::sig_FwDownloaded, B10);
    announced(
        B10,
        [this] {
            candidate = this->worker->deviceInfoCopy(&candidateGeneration);
            return deviceHasValidType() && candidate.FW_revision == this->desiredRevision;
        },
        B4);
    announced(
        B10, [] { return true; }, B13);
    B10->addTransition(worker, &SM_A::sig_WrittenDeviceLost, B11);
    B10->addTransition(worker, &SM_A::sig_DeviceError, B14);
    B11->addTransition(worker, &SM_A::sig_readingInfo, B1);
    B4->addTransition(worker, &SM_A::sig_FwReadBackFailed, B12);
    B12->addTransition(this, &SM_B::sig_DoDownload, B3);
    B12->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B13->addTransition(this, &SM_B::sig_DoDownload, B3);
    B13->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B1->addTransition(worker, &SM_A::sig_DeviceError, B14);
    B14->addTransition(worker, &SM_A::sig_NoDevConn, B1);

    // The facts the outcome and the window name; stored before the transitions they
    // accompany are handled.
    connect(worker, &SM_A::sig_FwWritten, this,
            [this](const QString &serial, int exitCode, const QString &error) {
                attempt.wrote = true;
                attempt.serial = serial;
                attempt.writeExitCode = exitCode;
                attempt.writeError = error;
            });
    connect(worker, &SM_A::sig_OtherDevice, this, [this](const QString &serial) {
        other = serial;
        if (configuration().contains(B10))
            emit sig_WaitingForWrittenDevice();
    });
    connect(worker, &SM_A::sig_WrittenDeviceLost, this,
            [this](const QString &, const QString &otherSerial) { other = otherSerial; });
    connect(worker, &SM_A::sig_FwReadBackFailed, this,
            [this](const QString &reason) { readBackReason = reason; });
    connect(worker, &SM_A::sig_DeviceError, this,
            [this](const QString &message) { deviceError = message; });
    connect(worker, &SM_A::sig_ListingProblem, this, [this](int code, const QString &text) {
        problem = code;
        problemText = text;
        if (configuration().contains(B1))
            emit sig_ListingProblem();
    });

    connect(B1, &QState::entered, this, [this] {
        emit sig_UpgradeImpossible();
        deviceInfo = DeviceInfo();
        finishAttempt(attempt.kind == UpgradeAttempt::Upgrade && !attempt.wrote
                          ? Outcome::NotWritten
                          : Outcome::Disconnected);
        if (problem != 0)
            emit sig_ListingProblem();
    });
    connect(B2, &QState::entered, this, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    });
    // Requests carry the generation of the snapshot, so they reach only the device shown.
    connect(B3, &QState::entered, this, [this] {
        beginAttempt(UpgradeAttempt::Upgrade);
        emit sig_Upgrading();
        this->worker->setRequest(WorkerRequest::Download, snapshotGeneration);
    });
    connect(B4, &QState::entered, this, [this] {
        if (!attempt.active)
            beginAttempt(UpgradeAttempt::Check);
        emit sig_UploadingVerifying();
        this->worker->setRequest(WorkerRequest::UploadVerify, snapshotGeneration);
    });
    connect(B6, &QState::entered, this, [this] {
        finishAttempt(Outcome::Verified);
        emit sig_FwMatches();
    });
    connect(B7, &QState::entered, this, [this] {
        finishAttempt(Outcome::CheckFailed);
        emit sig_UpgradePossible();
        emit sig_FwDiffers();
    });
    connect(B8, &QState::entered, this, &SM_B::sig_InvalidProduct);
    connect(B9, &QState::entered, this, [this] {
        emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
    });
    connect(B10, &QState::entered, this, [this] {
        other.clear();
        emit sig_Restarting();
    });
    connect(B11, &QState::entered, this, [this] {
        if (other.isEmpty()) {
            finishAttempt(Outcome::NotReturned,
                          QString::number(this->worker->returnLimitMs / 1000));
            emit sig_WrittenDeviceMissing();
        } else {
            finishAttempt(Outcome::Replaced, other);
            emit sig_DeviceReplaced();
        }
    });
    connect(B12, &QState::entered, this, [this] {
        finishAttempt(Outcome::ReadBackFailed, readBackReason);
        emit sig_UpgradePossible();
        emit sig_ReadBackFailed();
    });
    connect(B13, &QState::entered, this, [this] {
        const QString found =
            deviceInfo.FW_revision == this->desiredRevision
                ? QStringLiteral("read back differs from the image")
            : deviceInfo.FW_revision.isEmpty()
                ? QStringLiteral("unknown firmware version")
                : QStringLiteral("firmware version %1").arg(deviceInfo.FW_revision);
        finishAttempt(Outcome::WriteFailed, found);
        emit sig_UpgradePossible();
        emit sig_WriteFailed();
    });
    connect(B14, &QState::entered, this, [this] {
        finishAttempt(Outcome::Unreadable, deviceError.trimmed());
        emit sig_DeviceUnreadable();
    });
}

void SM_B::takeSnapshot() {
    deviceInfo = candidate;
    snapshotGeneration = candidateGeneration;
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

void SM_B::finishAttempt(Outcome outcome, const QString &detail) {
    if (!attempt.active)
        return;
    attempt.active = false;
    const QString line = outcomeLine(outcome, attempt, detail);
    qInfo().noquote() << line;
    emit sig_Outcome(outcome == Outcome::Verified, line);
}

SM_B::~SM_B() = default;

bool SM_B::deviceHasValidType() const {
    std::printf("device_has_valid_type(%i): valid %i, device_type: %i\n", int(expectedDeviceType),
                int(candidate.valid), int(candidate.deviceType));
    std::fflush(stdout);
    return candidate.valid && candidate.deviceType == expectedDeviceType;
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
