#include "dfu/devicescan.h"

#include "dfu/devicecheck.h"
#include "dfu/repeatedline.h"

#include <QDebug>

const QRegularExpression &foundDfuPattern() {
    static const QRegularExpression pattern(QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200"));
    return pattern;
}

const QRegularExpression &serialPattern() {
    static const QRegularExpression pattern(QStringLiteral("serial=\"([0-9a-fA-F]+)\"\\s*$"));
    return pattern;
}

namespace {
// dfu-util 0.9 prints an empty path when libusb cannot tell the ports.
const QRegularExpression &pathPattern() {
    static const QRegularExpression pattern(QStringLiteral("path=\"([^\"]*)\""));
    return pattern;
}

const QRegularExpression &devnumPattern() {
    static const QRegularExpression pattern(QStringLiteral("devnum=([0-9]{1,9})\\b"));
    return pattern;
}

// EX_NOPERM: what stands in for dfu-util refuses to run, with its reason on standard error
// (the simulator, given a state folder that others could tamper with).
constexpr int refusedToRunExitCode = 77;
} // namespace

DfuListResult parseDfuList(const QString &text) {
    DfuListResult result;
    QStringList kept;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (foundDfuPattern().match(line).hasMatch())
            kept.append(line);
    }
    if (kept.isEmpty())
        return result;

    int lines = 0;
    for (const QString &line : qAsConst(kept)) {
        const QRegularExpressionMatch match = serialPattern().match(line);
        if (!match.hasMatch()) {
            // Logged by the caller: a poll would repeat it twice a second.
            result.lineWithoutSerial = line;
            result.status = no_dfu_device;
            result.count = 0;
            return result;
        }
        ++lines;
        ListedDevice device;
        device.serial = match.captured(1);
        device.path = pathPattern().match(line).captured(1);
        const QRegularExpressionMatch devnum = devnumPattern().match(line);
        if (devnum.hasMatch())
            device.devnum = devnum.captured(1).toInt();
        // Each device prints one line per alternate setting; only a change counts. Two
        // devices may share a serial: their ports and addresses tell them apart.
        if (result.devices.isEmpty() || result.devices.last() != device) {
            result.devices.append(device);
            result.serials.append(device.serial);
        }
    }

    result.count = result.serials.size();
    if (result.count == 0)
        result.status = no_dfu_device;
    else if (result.count == 1)
        result.status = lines == 4 ? one_dfu_device : invalid_dfu_device;
    else
        result.status = multiple_dfu_devices;
    return result;
}

ListingProblem listingProblem(const DfuResult &run, const DfuListResult &parsed) {
    if (run.failure == DfuFailure::NotStarted || run.exitCode == refusedToRunExitCode)
        return ListingProblem::helperCannotRun;
    if (!parsed.lineWithoutSerial.isNull())
        return ListingProblem::serialUnusable;
    if (parsed.status == multiple_dfu_devices)
        return ListingProblem::severalDevices;
    if (parsed.status == one_dfu_device)
        return ListingProblem::none;
    // dfu-util 0.9 warns on standard error and carries on listing the rest.
    static const QRegularExpression cannotOpen(QStringLiteral("Cannot open DFU device 0483:df11"),
                                               QRegularExpression::CaseInsensitiveOption);
    if (cannotOpen.match(run.errorOutput).hasMatch() || cannotOpen.match(run.output).hasMatch())
        return ListingProblem::cannotOpen;
    return ListingProblem::none;
}

DeviceScan scanForDevice(const DeviceAccess &access) {
    const DfuResult run = runDfuUtil(access, DfuCommand::list);
    const DfuListResult parsed = run.exitCode == 0 ? parseDfuList(run.output) : DfuListResult();
    DeviceScan scan;
    scan.problem = listingProblem(run, parsed);
    if (scan.problem == ListingProblem::helperCannotRun)
        scan.problemText =
            run.failure == DfuFailure::NotStarted ? run.output : dfuErrorText(run.output);
    if (run.exitCode != 0)
        return scan;
    // Read on the worker thread only.
    static RepeatedLine linesWithoutSerial;
    if (parsed.lineWithoutSerial.isNull())
        linesWithoutSerial.clear();
    else
        linesWithoutSerial.log(QtDebugMsg, debugText(parsed.lineWithoutSerial));
    scan.status =
        parsed.status == one_dfu_device ? ScanStatus::oneDevice : ScanStatus::noUsableDevice;
    scan.serials = parsed.serials;
    scan.devices = parsed.devices;
    return scan;
}
