#pragma once

#include "deviceinfo.h"

#include <QState>
#include <QStateMachine>
#include <QString>
#include <cstdint>

class SM_A;

// Turns the worker's signals into what the user is told, and hands the download and
// verification requests back to the worker.
class SM_B : public QStateMachine {
    Q_OBJECT

public:
    SM_B(SM_A *worker, uint8_t expectedDeviceType, const QString &desiredRevision);
    ~SM_B() override;

    void addDebugConnections();

    // Snapshot of the worker's device, taken when the machine leaves B1.
    DeviceInfo deviceInfo;

    QState *B1, *B2, *B3, *B4, *B6, *B7, *B8, *B9;

signals:
    void sig_UpgradeImpossible();
    void sig_UpgradePossible();
    void sig_DifferingRevision();
    void sig_DoDownload();
    void sig_UploadingVerifying();
    void sig_FwMatches();
    void sig_FwDiffers();
    void sig_DeviceConnected();
    void sig_InvalidProduct();

public slots:
    void do_download();

private:
    bool deviceHasValidType() const;

    SM_A *const worker;
    const uint8_t expectedDeviceType;
    const QString desiredRevision;

    // The worker's record as the guards of one sig_DevConn see it: copied once, by the
    // first guard, so that all four guards and the snapshot judge the same device.
    DeviceInfo candidate;
    quint64 candidateGeneration = 0;
    quint64 snapshotGeneration = 0;
    quint64 droppedGeneration = 0; // of the last request the worker dropped
};
