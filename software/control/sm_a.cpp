#include "control/sm_a.h"

#include "dfu/devicecheck.h"
#include "dfu/devicescan.h"
#include "dfu/dfucommand.h"
#include "presence/devicepresence.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <utility>

namespace {
// The worker's runs get a cancel flag of their own: its stop ends them, and nothing else's.
DeviceAccess withOwnCancel(DeviceAccess access) {
    access.cancel = CancelFlag();
    return access;
}
} // namespace

SM_A::SM_A(DeviceAccess access, const QString &imagePath, const QString &readBackPath)
    : access(withOwnCancel(std::move(access)))
    , cancelRuns(this->access.cancel)
    , imagePath(imagePath)
    , readBackPath(readBackPath) {
    qRegisterMetaType<DeviceInfo>();
    qDebug() << "SM_A created";
}

SM_A::~SM_A() {
    requestStop();
    qDebug() << "SM_A: Waiting in dtor";
    wait();
    presence.reset();
}

void SM_A::addDebugConnections() {
    qInfo() << "SM_A: Adding connections to show debug output (state transitions)";
    // Of a run of polling signals only the first is logged; the worker polls twice a second.
    auto trace = [this](auto signal, const char *name, bool polling) {
        connect(
            this, signal, this,
            [name, polling, lastWasPolling = &lastWasPollingFlag]() {
                if (!(*lastWasPolling && polling))
                    qDebug() << QStringLiteral("SM_A: /sig_%1").arg(QLatin1String(name));
                *lastWasPolling = polling;
            },
            Qt::DirectConnection);
    };
    trace(&SM_A::sig_NoDevConn, "NoDevConn", true);
    trace(&SM_A::sig_scanning, "scanning", true);
    trace(&SM_A::sig_readingInfo, "readingInfo", false);
    trace(&SM_A::sig_DevConn, "DevConn", false);
    trace(&SM_A::sig_FwDownloading, "FwDownloading", false);
    trace(&SM_A::sig_FwDownloaded, "FwDownloaded", false);
    trace(&SM_A::sig_FwUploading, "FwUploading", false);
    trace(&SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers", false);
    trace(&SM_A::sig_FwUploadedMatches, "FwUploadedMatches", false);
}

void SM_A::usePresence(std::unique_ptr<DevicePresence> newPresence) {
    presence = std::move(newPresence);
    if (presence)
        presence->setChangeHandler([this] { wake(); });
}

// True when the bus was asked and holds no boot-loader: a listing would show none.
bool SM_A::presenceSeesNone() {
    if (!presence)
        return false;
    const PresenceLook seen = presence->look();
    return seen.answer == PresenceLook::None;
}

// Sleeps up to ms; a stop request or a change on the bus, also one since the last pause,
// ends it at once.
void SM_A::pause(unsigned ms) {
    QElapsedTimer clock;
    clock.start();
    QMutexLocker lock(&mutex);
    while (!stopFlag && !wakeRequested) {
        const qint64 left = qint64(ms) - clock.elapsed();
        if (left <= 0)
            break;
        wakeCondition.wait(&mutex, static_cast<unsigned long>(left));
    }
    wakeRequested = false;
}

void SM_A::wake() {
    QMutexLocker lock(&mutex);
    wakeRequested = true;
    wakeCondition.wakeAll();
}

void SM_A::setRequest(WorkerRequest code, std::optional<quint64> forGeneration) {
    QMutexLocker lock(&mutex);
    pendingRequest = code;
    requestGeneration = forGeneration.value_or(generation);
    if (code != WorkerRequest::None) {
        wakeRequested = true;
        wakeCondition.wakeAll();
    }
}

WorkerRequest SM_A::request() const {
    QMutexLocker lock(&mutex);
    return pendingRequest;
}

void SM_A::requestStop() {
    // A listing or a read that hangs must not hold the quit up; the write is never cut.
    cancelRuns.raise();
    QMutexLocker lock(&mutex);
    stopFlag = true;
    wakeCondition.wakeAll();
}

bool SM_A::stopRequested() const {
    QMutexLocker lock(&mutex);
    return stopFlag;
}

void SM_A::storeDeviceInfo(const DeviceInfo &info) {
    QMutexLocker lock(&mutex);
    deviceInfo = info;
}

// Takes the pending request up; one meant for another device than the one served now is
// dropped.
WorkerRequest SM_A::takeRequest(bool *dropped, quint64 *madeForGeneration) {
    QMutexLocker lock(&mutex);
    const WorkerRequest code = pendingRequest;
    const quint64 madeFor = requestGeneration;
    *madeForGeneration = madeFor;
    const bool forThisDevice = requestGeneration == generation;
    pendingRequest = WorkerRequest::None;
    *dropped = code != WorkerRequest::None && !forThisDevice;
    if (!*dropped)
        return code;
    const QString served = deviceInfo.serial;
    lock.unlock();
    qInfo() << "Dropping a request made for a device that is no longer served";
    emit sig_RequestDropped(madeFor, served);
    return WorkerRequest::None;
}

void SM_A::run() {
    Next next = Next::A0;
    while (next != Next::Stop) {
        switch (next) {
        case Next::A0:
            emit sig_A0_entered();
            served = ListedDevice();
            {
                // A request never outlives the device it was made for.
                QMutexLocker lock(&mutex);
                const bool pending = pendingRequest != WorkerRequest::None;
                const quint64 madeFor = requestGeneration;
                pendingRequest = WorkerRequest::None;
                lock.unlock();
                if (pending)
                    emit sig_RequestDropped(madeFor, QString());
            }
            emit sig_A1_entered();
            if (stopRequested()) {
                next = Next::Stop;
                break;
            }
            storeDeviceInfo(DeviceInfo());
            emit sig_NoDevConn();
            if (firstPass)
                firstPass = false;
            else if (!writtenSerial.isEmpty() && presence)
                pause(qMin(returnPollMs, idlePollMs));
            else
                pause(idlePollMs);
            next = scanAndRead();
            break;
        case Next::A2:
            next = scanAndRead();
            break;
        case Next::A4:
            next = serve();
            break;
        case Next::A7:
            next = waitForRemoval();
            break;
        case Next::Stop:
            break;
        }
    }
}

// A2: list; read a device not seen before.
SM_A::Next SM_A::scanAndRead() {
    emit sig_A2_entered();
    emit sig_scanning();
    // No boot-loader on the bus: the result of an empty listing, without running one.
    const DeviceScan scan = presenceSeesNone() ? DeviceScan() : scanForDevice(access);
    reportListing(scan);
    Next held = Next::A0;
    if (holdForWrittenDevice(scan, &held))
        return held;
    if (scan.status != ScanStatus::oneDevice || scan.devices.size() != 1)
        return Next::A0;
    // The same device only while its serial, port and address are those it was read with: a
    // device that came again, or another one with its serial, is read anew, and a request
    // made for the one before is dropped.
    if (scan.devices.first() == served)
        return Next::A4;

    emit sig_readingInfo();
    emit sig_NoDevConn();
    served = scan.devices.first();
    qInfo() << "Reading device with serial" << served.serial << "at" << served.path << "address"
            << served.devnum;
    // Start from a clean record, so a replaced device inherits nothing of the one before.
    DeviceInfo info;
    info.serial = served.serial;
    {
        QMutexLocker lock(&mutex);
        deviceInfo = info;
        ++generation;
    }
    for (unsigned attempt = 1;; ++attempt) {
        const DfuResult result = readDeviceInfo(access, served.serial, info);
        // Ended by a quit: no fault of the device.
        if (result.failure == DfuFailure::Cancelled || stopRequested())
            return Next::Stop;
        if (result.exitCode == 0)
            break;
        const QString reason = dfuFailureText(result);
        // Gone during the read: not unreadable, it is read again when it is back.
        if (!sameDeviceStillListed()) {
            qInfo() << "The device went during its identity read:" << reason;
            if (!returningSerial.isEmpty() && returningSerial == served.serial) {
                // Still the written device that is awaited, with a fresh time limit.
                writtenSerial = returningSerial;
                sinceWrite.start();
            }
            return Next::A0;
        }
        if (attempt >= readAttempts) {
            qInfo() << "The device could not be read in" << attempt << "attempts:" << reason;
            storeDeviceInfo(info);
            emit sig_DeviceError(reason);
            return Next::A7;
        }
        qInfo() << "The identity read failed, reading again:" << reason;
        pause(readRetryMs);
        if (stopRequested())
            return Next::Stop;
    }
    storeDeviceInfo(info);
    quint64 announced = 0;
    {
        QMutexLocker lock(&mutex);
        announced = generation;
    }
    emit sig_DevConn(info, announced);
    return Next::A4;
}

// A4 to A6: pause, then carry out a pending request.
SM_A::Next SM_A::serve() {
    emit sig_A4_entered();
    if (stopRequested())
        return Next::Stop;
    pause(connectedPollMs);
    // A quit during the pause must not be followed by a write.
    if (stopRequested())
        return Next::Stop;
    bool dropped = false;
    quint64 madeFor = 0;
    const WorkerRequest request = takeRequest(&dropped, &madeFor);
    // Start over, so the device now served is read and announced again.
    if (dropped)
        return Next::A0;
    switch (request) {
    case WorkerRequest::Download:
        // dfu-util writes whichever device it finds: make sure it is still the one the user
        // was shown, not one plugged in, or come again, during the pause.
        if (!sameDeviceStillListed()) {
            qInfo() << "Not writing: the device has been removed or replaced";
            emit sig_RequestDropped(madeFor, QString());
            return Next::A0;
        }
        emit sig_A5_entered();
        emit sig_FwDownloading();
        {
            qInfo() << "Writing firmware to device with serial" << served.serial;
            // The outcome shows when the device is read back, not in dfu-util's exit code
            // alone; it is kept for the outcome's report.
            writeRunning = true;
            bool wroteAll = false;
            const DfuResult write = writeFirmware(
                access, served.serial, imagePath, [this, &wroteAll](const DfuProgress &p) {
                    if (p.phase == DfuPhase::Write && p.total > 0 && p.done >= p.total)
                        wroteAll = true;
                    reportProgress(p);
                });
            writeRunning = false;
            // Until it is back and checked, no other device takes its place.
            writtenSerial = served.serial;
            otherSerial.clear();
            sinceWrite.start();
            emit sig_FwWritten(writtenSerial, write.exitCode,
                               write.exitCode == 0 ? QString() : dfuErrorText(write.output),
                               wroteAll);
        }
        emit sig_FwDownloaded();
        return Next::A0;
    case WorkerRequest::UploadVerify: {
        emit sig_A6_entered();
        emit sig_FwUploading();
        qInfo() << "Checking firmware of device with serial" << served.serial;
        const ReadBack check = checkFirmware(access, served.serial, imagePath, readBackPath,
                                             [this](const DfuProgress &p) { reportProgress(p); });
        if (stopRequested())
            return Next::Stop;
        if (check.verdict == ReadBack::NotFound)
            return missingAtReadBack();
        if (check.verdict == ReadBack::Failed) {
            qInfo() << "Uploaded FW could not be read back:" << check.reason;
            emit sig_FwReadBackFailed(check.reason);
            return Next::A2;
        }
        const bool matches = check.verdict == ReadBack::Matches;
        qDebug() << (matches ? "Uploaded FW matches" : "Uploaded FW does not match");
        if (matches)
            emit sig_FwUploadedMatches(served.serial);
        else
            emit sig_FwUploadedDiffers(served.serial);
        return Next::A2;
    }
    default:
        return Next::A2;
    }
}

void SM_A::reportProgress(const DfuProgress &progress) {
    emit sig_progress(static_cast<int>(progress.phase), progress.done, progress.total);
}

// Also false when the device came again, or another took its serial: its address or port
// changed.
bool SM_A::sameDeviceStillListed() {
    const DeviceScan scan = presenceSeesNone() ? DeviceScan() : scanForDevice(access);
    return scan.status == ScanStatus::oneDevice && scan.devices.size() == 1 &&
           scan.devices.first() == served;
}

// The read-back found no device with the served serial: nothing is verified, and a single
// device in its place is not served until it has been removed, so that it does not answer
// for the one that went.
SM_A::Next SM_A::missingAtReadBack() {
    const DeviceScan scan = presenceSeesNone() ? DeviceScan() : scanForDevice(access);
    QStringList others = scan.serials;
    others.removeAll(served.serial);
    QString reason =
        QStringLiteral("the device with serial %1 is no longer connected").arg(served.serial);
    if (!others.isEmpty())
        reason += QStringLiteral("; another device (serial %1) is connected in its place")
                      .arg(others.join(QStringLiteral(", ")));
    qInfo() << "Not verified:" << reason;
    emit sig_ReadBackDeviceGone(served.serial, others.join(QStringLiteral(", ")));
    emit sig_FwReadBackFailed(reason);
    if (scan.status != ScanStatus::oneDevice || scan.devices.size() != 1 || others.isEmpty())
        return Next::A2;
    served = scan.devices.first();
    return Next::A7;
}

// A7: a device whose information could not be read; wait until it is removed or replaced.
SM_A::Next SM_A::waitForRemoval() {
    emit sig_A7_entered();
    emit sig_scanning();
    for (;;) {
        if (stopRequested())
            return Next::Stop;
        pause(connectedPollMs);
        if (!sameDeviceStillListed())
            return Next::A0;
    }
}

// After a write only the written device is served, until it is back or returnLimitMs has
// passed: a device in its place must not answer for it. True when this scan is held back.
bool SM_A::holdForWrittenDevice(const DeviceScan &scan, Next *next) {
    returningSerial.clear();
    if (writtenSerial.isEmpty())
        return false;
    const bool single = scan.status == ScanStatus::oneDevice && scan.devices.size() == 1;
    const QString serial = single ? scan.devices.first().serial : QString();
    // It comes back at a new address: the serial is what stays.
    if (single && serial == writtenSerial) {
        qInfo() << "The written device is back, serial" << serial;
        returningSerial = writtenSerial;
        writtenSerial.clear();
        otherSerial.clear();
        return false;
    }
    // Every other device listed, also beside the written one (which is then not served).
    QStringList others = scan.serials;
    others.removeAll(writtenSerial);
    const QString seen = others.join(QStringLiteral(", "));
    if (!seen.isEmpty() && seen != otherSerial) {
        otherSerial = seen;
        qInfo() << "Waiting for the written device with serial" << writtenSerial
                << "; another device is connected, serial" << seen;
        emit sig_OtherDevice(seen);
    }
    if (sinceWrite.elapsed() < qint64(returnLimitMs)) {
        *next = Next::A0;
        return true;
    }
    qInfo() << "The written device with serial" << writtenSerial << "did not come back within"
            << returnLimitMs / 1000 << "s";
    emit sig_WrittenDeviceLost(writtenSerial, otherSerial, int(returnLimitMs / 1000));
    writtenSerial.clear();
    otherSerial.clear();
    if (!single) {
        *next = Next::A0;
        return true;
    }
    // The device in its place is not served until it has been removed: the window keeps
    // saying that the written one is missing.
    served = scan.devices.first();
    *next = Next::A7;
    return true;
}

// Tells SM_B when the reason for seeing no usable device changes.
void SM_A::reportListing(const DeviceScan &scan) {
    const int problem = int(scan.problem);
    if (problem == lastProblem)
        return;
    lastProblem = problem;
    emit sig_ListingProblem(problem, scan.problemText);
}
