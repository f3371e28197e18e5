#pragma once

#include "device/deviceinfo.h"
#include "dfu/deviceaccess.h"
#include "dfu/devicescan.h"
#include "dfu/dfuprogress.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <memory>
#include <optional>

class DevicePresence;

// What SM_B asks the worker to do next.
enum class WorkerRequest { None = 0, Download = 1, UploadVerify = 2 };

// The device worker: polls for a device with dfu-util, reads each new one, and writes or
// verifies the firmware on request. It reports only through signals.
class SM_A : public QThread {
    Q_OBJECT

public:
    // Every dfu-util run goes through access, which stays as given.
    SM_A(DeviceAccess access, const QString &imagePath, const QString &readBackPath);
    ~SM_A() override;

    unsigned idlePollMs = 200;      // pause before each listing while no device is served
    unsigned connectedPollMs = 200; // pause between listings while a device is served
    // After a write, how long only the written device is waited for before giving up.
    unsigned returnLimitMs = 30000;
    // Meanwhile, with a presence layer, the bus is looked at this often (a cheap look, no
    // dfu-util run), so the return is seen when it happens.
    unsigned returnPollMs = 100;
    // An identity read that fails while its device stays listed is tried this often in all,
    // readRetryMs apart, before the device is reported as unreadable.
    unsigned readAttempts = 3;
    unsigned readRetryMs = 500;

    void addDebugConnections();

    // Asked before each listing: when it sees no boot-loader, the listing is skipped as if
    // it had shown none; its arrivals and departures end the worker's pauses. Without one
    // (the default) every poll lists. Set before start().
    void usePresence(std::unique_ptr<DevicePresence> presence);

    // Stamps the request with the device it is meant for: the generation of the snapshot the
    // caller holds, or without one the device served now. A request for a device that is no
    // longer served is dropped, never carried out on another one. A request ends the worker's
    // pause, so it is taken up at once.
    void setRequest(WorkerRequest code, std::optional<quint64> forGeneration = std::nullopt);
    WorkerRequest request() const;
    // Also ends any dfu-util run but the write at once, and starts no other.
    void requestStop();
    bool stopRequested() const;
    // True while dfu-util writes the firmware; read from any thread.
    bool writing() const { return writeRunning.load(); }

signals:
    void sig_NoDevConn();
    // A newly listed device has been read: its record, and the generation that requests for
    // it are stamped with.
    void sig_DevConn(DeviceInfo info, quint64 generation);
    void sig_scanning();
    void sig_readingInfo();
    void sig_DeviceError(QString message);
    void sig_FwDownloading();
    void sig_FwDownloaded();
    void sig_FwUploading();
    // The read-back's verdict for the device with serial.
    void sig_FwUploadedDiffers(QString serial);
    void sig_FwUploadedMatches(QString serial);
    // dfu-util's own progress while it writes or reads back: phase is a DfuPhase.
    void sig_progress(int phase, qint64 done, qint64 total);
    // A pending request was dropped, never carried out: it was made for the device read as
    // generation, which is no longer the one served, or no longer listed at the serial, port
    // and address it was read with. The device is then read and announced again, so whoever
    // waits for that request's outcome can start over. servedSerial is the device served now,
    // empty when none.
    void sig_RequestDropped(quint64 generation, QString servedSerial);
    void sig_A0_entered();
    void sig_A1_entered();
    void sig_A2_entered();
    void sig_A3_entered();
    void sig_A4_entered();
    void sig_A5_entered();
    void sig_A6_entered();
    void sig_A7_entered();
    // The write's result, before sig_FwDownloaded: the device written, dfu-util's exit
    // code, its error text (empty on success), and whether dfu-util reported every byte
    // written (a failure after that is only the device's leave).
    void sig_FwWritten(QString serial, int exitCode, QString errorText, bool wroteAll);
    // While the written device is awaited: another single device is connected instead.
    void sig_OtherDevice(QString serial);
    // The written device did not come back within waitedSeconds; otherSerial is the device
    // seen in its place, or empty.
    void sig_WrittenDeviceLost(QString writtenSerial, QString otherSerial, int waitedSeconds);
    // In A6 instead of a comparison result: the flash could not be read back whole.
    void sig_FwReadBackFailed(QString reason);
    // In A6, before sig_FwReadBackFailed: no device with the served serial was there to read
    // back; otherSerials are the devices connected instead (empty when none).
    void sig_ReadBackDeviceGone(QString servedSerial, QString otherSerials);
    // The listing's problem (a ListingProblem) changed; text says more for some.
    void sig_ListingProblem(int problem, QString text);

protected:
    void run() override;

private:
    // The record of the device served; a dropped request names its serial.
    void storeDeviceInfo(const DeviceInfo &info);
    enum class Next { A0, A2, A4, A7, Stop };
    Next scanAndRead();
    Next serve();
    Next waitForRemoval();
    bool sameDeviceStillListed();
    void reportProgress(const DfuProgress &progress);
    WorkerRequest takeRequest(bool *dropped, quint64 *madeForGeneration);
    bool holdForWrittenDevice(const DeviceScan &scan, Next *next);
    void reportListing(const DeviceScan &scan);
    Next missingAtReadBack();
    bool presenceSeesNone();
    void pause(unsigned ms);
    void wake();

    const DeviceAccess access;
    CancelFlag cancelRuns; // access's: raised by requestStop()
    const QString imagePath;
    const QString readBackPath;
    ListedDevice served;             // the device read last, as the listing showed it
    bool firstPass = true;           // the first arrival in A1 lists at once
    bool lastWasPollingFlag = false; // trace logger; worker thread only
    QString writtenSerial;           // the device written last, until it is back or given up
    QString returningSerial;         // the written device, back in this scan and being read
    QString otherSerial;             // a device seen in its place meanwhile
    QElapsedTimer sinceWrite;
    int lastProblem = 0;
    // Its event thread calls wake(): the destructor ends it before the members go.
    std::unique_ptr<DevicePresence> presence;

    mutable QMutex mutex; // guards everything below
    DeviceInfo deviceInfo;
    quint64 generation = 0;
    WorkerRequest pendingRequest = WorkerRequest::None;
    quint64 requestGeneration = 0;
    std::atomic<bool> writeRunning{false};
    bool stopFlag = false;
    bool wakeRequested = false;
    QWaitCondition wakeCondition; // a stop request or an arrival or departure ends a pause
};
