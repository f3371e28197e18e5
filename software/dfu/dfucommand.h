#pragma once

#include "device/fwinfo.h"
#include "dfu/deviceaccess.h"
#include "dfu/dfuprogress.h"

#include <QMap>
#include <QString>
#include <QStringList>

struct DfuResult {
    int exitCode = 0;    // the exit code; -1 after a crash; dfuNotStarted when it never ran
    QString output;      // standard output; after a failure followed by standard error
    QString errorOutput; // standard error alone, also after a success
};

// Exit code of a run whose program could not be started (missing, not executable).
// Distinct from every code a process can exit with and from a crash's -1.
constexpr int dfuNotStarted = -2;
// Exit code of a run that was ended because it outlasted its time limit.
constexpr int dfuTimedOut = -3;

// Runs one table entry with extra arguments appended; blocks until the process has ended.
// With onProgress, the output is read as it arrives and each progress report passed on.
DfuResult runDfuUtil(const DeviceAccess &access, DfuCommand command,
                     const QStringList &extraArguments = {},
                     const DfuProgressCallback &onProgress = {});

// How long a run of the command may take before it is ended and counts as failed; 0 for the
// write, which is never ended.
int dfuTimeLimitMs(const DeviceAccess &access, DfuCommand command);

// The information block in the first 2048 bytes of the device's flash, read into
// access.fwInfoDumpPath.
FwInfo readFwInfoFromDevice(const DeviceAccess &access);
// Writes the image to flash at 0x08000000 and makes the device leave DFU mode.
int downloadFirmware(const DeviceAccess &access, const QString &imagePath,
                     const DfuProgressCallback &onProgress = {});
// Reads byteCount bytes of flash from 0x08000000 into path.
int uploadFirmware(const DeviceAccess &access, const QString &path, qint64 byteCount,
                   const DfuProgressCallback &onProgress = {});

// Deletes a regular file at path, so that a failed run cannot leave an older result behind;
// a directory or nothing is left alone.
void removeFileIfExists(const QString &path);
