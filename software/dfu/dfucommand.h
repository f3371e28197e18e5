#pragma once

#include "device/fwinfo.h"
#include "dfu/dfuprogress.h"

#include <QMap>
#include <QString>
#include <QStringList>

// The seven dfu-util command lines the program runs; the numbers are the table keys.
enum class DfuCommand {
    version = 0,
    list = 1,
    upload_OTP = 2,
    upload_FW_info = 3,
    upload_FW = 4,
    download_FW = 5,
    setup_prepared_config = 6,
};

struct DfuCommandLine {
    QString program;
    QStringList arguments;
};

// Filled before main; rewritten once by the simulator set-up, read-only afterwards.
extern QMap<DfuCommand, DfuCommandLine> dfuCommands;

// When not empty, the runner starts dfuUtilDirectory + "/" + program.
extern QString dfuUtilDirectory;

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
DfuResult runDfuUtil(DfuCommand command, const QStringList &extraArguments = {},
                     const DfuProgressCallback &onProgress = {});

// The first wait before the "did not finish in time" lines; 30 000 ms. Tests shorten it.
int dfuFirstWaitMs();
void setDfuFirstWaitMs(int ms);

// How long a run of the command may take before it is ended and counts as failed; 0 for the
// write, which is never ended. Tests set one limit for every limited command (0: defaults).
int dfuTimeLimitMs(DfuCommand command);
void setDfuTimeLimitMs(int ms);

// The information block in the first 2048 bytes of the device's flash.
FwInfo readFwInfoFromDevice();
// Writes the image to flash at 0x08000000 and makes the device leave DFU mode.
int downloadFirmware(const QString &imagePath, const DfuProgressCallback &onProgress = {});
// Reads byteCount bytes of flash from 0x08000000 into path.
int uploadFirmware(const QString &path, qint64 byteCount,
                   const DfuProgressCallback &onProgress = {});

// Deletes a regular file at path, so that a failed run cannot leave an older result behind;
// a directory or nothing is left alone.
void removeFileIfExists(const QString &path);
