#include "sm_b.h"

#include "guardedtransition.h"
#include "sm_a.h"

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
    setInitialState(B1);

    auto guarded = [this](std::function<bool()> guard, QState *target) {
        auto *t = new GuardedTransition(this->worker, &SM_A::sig_DevConn, std::move(guard));
        t->setTargetState(target);
        B1->addTransition(t);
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
    B4->addTransition(worker, &SM_A::sig_FwUploadedDiffers, B7);
    B6->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B7->addTransition(this, &SM_B::sig_DoDownload, B3);
    B7->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B8->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B9->addTransition(this, &SM_B::sig_DoDownload, B3);
    B9->addTransition(worker, &SM_A::sig_NoDevConn, B1);

    connect(B1, &QState::entered, this, [this] {
        emit sig_UpgradeImpossible();
        deviceInfo = DeviceInfo();
    });
    connect(B1, &QState::exited, this, [this] {
        deviceInfo = candidate;
        snapshotGeneration = candidateGeneration;
        qInfo().noquote() << QStringLiteral("Device connected with:\n") + toString(deviceInfo);
        emit sig_DeviceConnected();
    });
    connect(B2, &QState::entered, this, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    });
    // Requests carry the generation of the snapshot, so they reach only the device shown.
    connect(B3, &QState::entered, this,
            [this] { this->worker->setRequest(Download, snapshotGeneration); });
    connect(B4, &QState::entered, this, [this] {
        emit sig_UploadingVerifying();
        this->worker->setRequest(UploadVerify, snapshotGeneration);
    });
    connect(B6, &QState::entered, this, &SM_B::sig_FwMatches);
    connect(B7, &QState::entered, this, [this] {
        emit sig_UpgradePossible();
        emit sig_FwDiffers();
    });
    connect(B8, &QState::entered, this, &SM_B::sig_InvalidProduct);
    connect(B9, &QState::entered, this, [this] {
        emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
    });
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
    };
    for (const auto &entry : signalNames) {
        const char *name = entry.second;
        connect(this, entry.first, this,
                [name] { qDebug() << QStringLiteral("SM_B: /sig_%1").arg(QLatin1String(name)); });
    }
    for (QState *state : {B1, B2, B3, B4, B6, B7, B8}) {
        connect(state, &QState::entered, this, [state] {
            qDebug() << QStringLiteral("SM_B: entered %1").arg(state->objectName());
        });
    }
}
