#include "sm_a.h"

#include "devicecheck.h"
#include "devicescan.h"
#include "dfucommand.h"

#include <QDebug>
#include <QMutexLocker>

SM_A::SM_A(const QString &imagePath, const QString &readBackPath)
    : imagePath(imagePath)
    , readBackPath(readBackPath) {
    qDebug() << "SM_A created";
}

SM_A::~SM_A() {
    requestStop();
    qDebug() << "SM_A: Waiting in dtor";
    wait();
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

void SM_A::setRequest(int code) {
    QMutexLocker lock(&mutex);
    pendingRequest = code;
    requestGeneration = generation;
}

void SM_A::setRequest(int code, quint64 forGeneration) {
    QMutexLocker lock(&mutex);
    pendingRequest = code;
    requestGeneration = forGeneration;
}

int SM_A::request() const {
    QMutexLocker lock(&mutex);
    return pendingRequest;
}

void SM_A::requestStop() {
    QMutexLocker lock(&mutex);
    stopFlag = true;
}

bool SM_A::stopRequested() const {
    QMutexLocker lock(&mutex);
    return stopFlag;
}

DeviceInfo SM_A::deviceInfoCopy(quint64 *gen) const {
    QMutexLocker lock(&mutex);
    if (gen)
        *gen = generation;
    return deviceInfo;
}

void SM_A::storeDeviceInfo(const DeviceInfo &info) {
    QMutexLocker lock(&mutex);
    deviceInfo = info;
}

// Takes the pending request up; one meant for another device than the one served now is
// dropped.
int SM_A::takeRequest() {
    QMutexLocker lock(&mutex);
    const int code = pendingRequest;
    const bool forThisDevice = requestGeneration == generation;
    pendingRequest = None;
    if (code != None && !forThisDevice) {
        qInfo() << "Dropping a request made for a device that is no longer served";
        return None;
    }
    return code;
}

void SM_A::run() {
    Next next = Next::A0;
    while (next != Next::Stop) {
        switch (next) {
        case Next::A0:
            emit sig_A0_entered();
            lastSerial.clear();
            {
                // A request never outlives the device it was made for.
                QMutexLocker lock(&mutex);
                pendingRequest = None;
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
            else
                msleep(idlePollMs);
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
    const DeviceScan scan = scanForDevice();
    if (scan.status != 0 || scan.serials.size() != 1)
        return Next::A0;
    if (scan.serials.first() == lastSerial)
        return Next::A4;

    emit sig_readingInfo();
    emit sig_NoDevConn();
    lastSerial = scan.serials.first();
    // Start from a clean record, so a replaced device inherits nothing of the one before.
    DeviceInfo info;
    {
        QMutexLocker lock(&mutex);
        deviceInfo = info;
        ++generation;
    }
    const DfuResult result = readDeviceInfo(info);
    storeDeviceInfo(info);
    if (result.exitCode != 0) {
        emit sig_DeviceError(result.output);
        return Next::A7;
    }
    emit sig_DevConn();
    return Next::A4;
}

// A4 to A6: pause, then carry out a pending request.
SM_A::Next SM_A::serve() {
    emit sig_A4_entered();
    if (stopRequested())
        return Next::Stop;
    msleep(connectedPollMs);
    switch (takeRequest()) {
    case Download:
        // dfu-util writes whichever device it finds: make sure it is still the one the user
        // was shown, not one plugged in during the pause.
        if (!sameDeviceStillListed()) {
            qInfo() << "Not writing: the device has been removed or replaced";
            return Next::A0;
        }
        emit sig_A5_entered();
        emit sig_FwDownloading();
        // The outcome shows when the device is read again, not in dfu-util's exit code.
        downloadFirmware(imagePath, [this](const DfuProgress &p) { reportProgress(p); });
        emit sig_FwDownloaded();
        return Next::A0;
    case UploadVerify: {
        emit sig_A6_entered();
        emit sig_FwUploading();
        const bool matches = verifyFirmware(imagePath, readBackPath,
                                            [this](const DfuProgress &p) { reportProgress(p); });
        qDebug() << (matches ? "Uploaded FW matches" : "Uploaded FW does not match");
        if (matches)
            emit sig_FwUploadedMatches();
        else
            emit sig_FwUploadedDiffers();
        return Next::A2;
    }
    default:
        return Next::A2;
    }
}

void SM_A::reportProgress(const DfuProgress &progress) {
    emit sig_progress(static_cast<int>(progress.phase), progress.done, progress.total);
}

bool SM_A::sameDeviceStillListed() {
    const DeviceScan scan = scanForDevice();
    return scan.status == 0 && scan.serials.size() == 1 && scan.serials.first() == lastSerial;
}

// A7: a device whose information could not be read; wait until it is removed or replaced.
SM_A::Next SM_A::waitForRemoval() {
    emit sig_A7_entered();
    emit sig_scanning();
    for (;;) {
        if (stopRequested())
            return Next::Stop;
        msleep(connectedPollMs);
        if (!sameDeviceStillListed())
            return Next::A0;
    }
}
