#pragma once

#include "control/outcome.h"
#include "device/deviceinfo.h"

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
    // Restarting after the write, written device lost, read-back failed, write failed,
    // device unreadable.
    QState *B10, *B11, *B12, *B13, *B14;

    // What the window names besides the snapshot.
    QString writtenSerial() const { return attempt.serial; }
    QString otherSerial() const { return other; }
    int listingProblem() const { return problem; } // a ListingProblem
    QString listingText() const { return problemText; }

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
    // Entering B3: the write has been asked for.
    void sig_Upgrading();
    void sig_Restarting();
    void sig_WaitingForWrittenDevice();
    void sig_WrittenDeviceMissing();
    void sig_DeviceReplaced();
    void sig_ReadBackFailed();
    void sig_WriteFailed();
    void sig_DeviceUnreadable();
    // In B1: the reason for seeing no usable device changed (listingProblem()).
    void sig_ListingProblem();
    // Once per attempt, with its "Outcome: " line; verified only when the read-back matched.
    void sig_Outcome(bool verified, QString line);

public slots:
    void do_download();

private:
    bool deviceHasValidType() const;
    void takeSnapshot();
    void beginAttempt(UpgradeAttempt::Kind kind);
    // Writes the attempt's one "Outcome: " line; nothing when no attempt is open.
    void finishAttempt(Outcome outcome, const QString &detail = QString());

    SM_A *const worker;
    const uint8_t expectedDeviceType;
    const QString desiredRevision;

    // The worker's record as the guards of one sig_DevConn see it: copied once, by the
    // first guard, so that all four guards and the snapshot judge the same device.
    DeviceInfo candidate;
    quint64 candidateGeneration = 0;
    quint64 snapshotGeneration = 0;
    quint64 droppedGeneration = 0; // of the last request the worker dropped

    UpgradeAttempt attempt;
    QString other;          // the device seen in place of the written one
    QString readBackReason; // why the last read-back failed
    QString deviceError;    // output of the last failed device read
    int problem = 0;
    QString problemText;
};
