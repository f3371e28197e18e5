#pragma once

// A worker that never runs: a test announces devices by emitting the worker's signals
// itself, and drives an SM_B along named steps.

#include "control/sm_a.h"
#include "control/sm_b.h"

#include <QCoreApplication>
#include <QStringList>

class PuppetWorker : public SM_A {
public:
    PuppetWorker()
        : SM_A(DeviceAccess(), QString(), QString()) {}
    void announce(const DeviceInfo &info) { emit sig_DevConn(info, 0); }
};

// A device record of product type, holding revision, with the serial "S1".
inline DeviceInfo puppetDevice(int type, const QString &revision, bool blank = false,
                               bool valid = true) {
    DeviceInfo info;
    info.valid = valid;
    info.deviceType = uint8_t(type);
    info.otp.product.type = uint8_t(type);
    info.otp.blank = blank;
    info.FW_revision = revision;
    info.serial = QStringLiteral("S1");
    return info;
}

// Steps: "dev:<type>:<rev>", "blank", "invalid", "download", "nodev", "match", "differ",
// "reading" (a new device is being read), "written:<exit code>" (the write's result, then
// sig_FwDownloaded), "other:<serial>", "lost:<other serial>", "readfail", "deverror",
// "problem:<code>", "dropped:<serial served now>" (the pending request was dropped).
inline void drivePuppet(PuppetWorker *worker, SM_B *machine, const QStringList &steps) {
    for (const QString &step : steps) {
        const QStringList p = step.split(QLatin1Char(':'));
        if (p[0] == QLatin1String("dev"))
            worker->announce(puppetDevice(p[1].toInt(), p.value(2)));
        else if (p[0] == QLatin1String("blank"))
            worker->announce(puppetDevice(4, QString(), true));
        else if (p[0] == QLatin1String("invalid"))
            worker->announce(puppetDevice(3, QStringLiteral("C4"), false, false));
        else if (p[0] == QLatin1String("reading")) {
            emit worker->sig_readingInfo();
            emit worker->sig_NoDevConn();
        } else if (p[0] == QLatin1String("download"))
            machine->do_download();
        else if (p[0] == QLatin1String("nodev"))
            emit worker->sig_NoDevConn();
        else if (p[0] == QLatin1String("match"))
            emit worker->sig_FwUploadedMatches(QStringLiteral("S1"));
        else if (p[0] == QLatin1String("differ"))
            emit worker->sig_FwUploadedDiffers(QStringLiteral("S1"));
        else if (p[0] == QLatin1String("written")) {
            const int code = p[1].toInt();
            // "written:74:whole": dfu-util failed only after its last byte.
            emit worker->sig_FwWritten(QStringLiteral("S1"), code,
                                       code ? QStringLiteral("Error during download") : QString(),
                                       code == 0 || p.value(2) == QLatin1String("whole"));
            emit worker->sig_FwDownloaded();
        } else if (p[0] == QLatin1String("other"))
            emit worker->sig_OtherDevice(p[1]);
        else if (p[0] == QLatin1String("lost"))
            emit worker->sig_WrittenDeviceLost(QStringLiteral("S1"), p.value(1), 30);
        else if (p[0] == QLatin1String("readfail"))
            emit worker->sig_FwReadBackFailed(QStringLiteral("dfu-util exited with 74: gone"));
        else if (p[0] == QLatin1String("deverror"))
            emit worker->sig_DeviceError(QStringLiteral("dfu-util: read failed"));
        else if (p[0] == QLatin1String("problem"))
            emit worker->sig_ListingProblem(p[1].toInt(), QStringLiteral("execvp: denied"));
        else if (p[0] == QLatin1String("dropped"))
            emit worker->sig_RequestDropped(0, p.value(1));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
}
