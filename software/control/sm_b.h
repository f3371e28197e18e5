#pragma once

#include "control/moment.h"
#include "control/outcome.h"
#include "device/deviceinfo.h"

#include <QState>
#include <QStateMachine>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <cstdint>
#include <functional>

class QTimer;
class SM_A;

// Turns the worker's signals into what the user is told, and hands the download and
// verification requests back to the worker. It learns of the device only from what the
// worker's signals carry.
class SM_B : public QStateMachine {
    Q_OBJECT

public:
    SM_B(SM_A *worker, uint8_t expectedDeviceType, const QString &desiredRevision);
    ~SM_B() override;

    void addDebugConnections();

    // Snapshot of the announced device, taken when the machine leaves B1 (or B10).
    DeviceInfo deviceInfo;

    QState *B1, *B2, *B3, *B4, *B6, *B7, *B8, *B9;
    // Restarting after the write, written device lost, read-back failed, write failed,
    // device unreadable.
    QState *B10, *B11, *B12, *B13, *B14;

    // No device work can be done (no working folder, no helper): said instead of looking.
    void reportHelperCannotRun(const QString &why);

    // Lets do_download write a device that was just verified as holding the desired
    // firmware (B6 -> B3): a forced write, asked for on the terminal. Off by default, so
    // the window never writes such a device.
    bool forceAllowed = false;

    // A write of an earlier start still holds the device: said instead of looking, until
    // reportEarlierWriteEnded (the worker is started only then).
    void reportEarlierWrite();
    void reportEarlierWriteEnded();

    // How long one minute of looking without a device lasts; shorter in tests.
    void setLookingMinute(std::chrono::milliseconds minute);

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
    void sig_Restarting();
    void sig_WaitingForWrittenDevice();
    void sig_WrittenDeviceMissing();
    void sig_DeviceReplaced();
    void sig_ReadBackFailed();
    void sig_WriteFailed();
    void sig_DeviceUnreadable();
    // Once per attempt, with its "Outcome: " line; verified only when the read-back matched.
    void sig_Outcome(bool verified, QString line);
    // After every change of what the user should be told: the whole of it.
    void sig_Moment(Moment moment);

public slots:
    void do_download();

private:
    // The constructor's steps, in this order: the transitions by source state, then the
    // receivers of the worker's facts, then the entry reactions.
    void addAnnounced(QState *source, const std::function<bool(const DeviceInfo &)> &guard,
                      QState *target);
    void addB1Transitions();
    void addOfferTransitions(); // B2, B7, B9, B12, B13
    void addB3Transitions();
    void addB4Transitions();
    void addB6Transitions();
    void addReturnTransitions(); // B10, B11
    void addLeaveOnNoDevice();   // B8, B14
    void connectWorkerFacts();
    void connectEntryReactions();

    bool deviceHasValidType(const DeviceInfo &info) const;
    void takeSnapshot(const QVariantList &arguments);
    void beginAttempt(UpgradeAttempt::Kind kind);
    // Writes the attempt's one "Outcome: " line; nothing when no attempt is open.
    void finishAttempt(Outcome outcome, const QString &detail = QString());
    void publish(Moment::State state);
    // Keeps the open attempt's write, when it wrote, as unverified: the next check of its device
    // is that write's.
    void rememberUnverifiedWrite();
    // After a verdict on the attempt's device: its write, if remembered, is judged now.
    void forgetWriteOnVerdict();
    // Counts the minutes spent in B1, and shows the Looking view again at each: its detail
    // offers more help the longer nothing is found.
    void countLookingTime();

    SM_A *const worker;
    const uint8_t expectedDeviceType;
    const QString desiredRevision;

    quint64 snapshotGeneration = 0;

    UpgradeAttempt attempt;
    // A write of this session whose device has not been read back since (it came back too
    // late, unreadable, or its read-back failed or was cut): the next check of that serial
    // belongs to that write. Only a verdict on that device, or a new write, ends it.
    UpgradeAttempt unverifiedWrite;
    QString other;             // the device seen in place of the written one
    QString readBackReason;    // why the last read-back failed
    bool readBackGone = false; // ... because the device was not there; other: what was
    QString deviceError;       // output of the last failed device read
    int waitedSeconds = 0;     // how long the written device was awaited
    ListingProblem problem = ListingProblem::none;
    QString problemText;
    bool reading = false;          // a device is being read
    bool readingNoDevSeen = false; // the sig_NoDevConn that comes with each read
    QTimer *lookingMinute = nullptr;
    int lookingSeconds = 0;                // in B1, as counted by lookingMinute
    Moment::State shown = Moment::Looking; // the state of the last moment published
};
