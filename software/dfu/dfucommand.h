#pragma once

#include "device/fwinfo.h"
#include "dfu/deviceaccess.h"
#include "dfu/dfuprogress.h"

#include <QMap>
#include <QString>
#include <QStringList>

// What a failed run came to; the exit code alone cannot tell these apart.
enum class DfuFailure {
    None,       // exit code 0
    NotStarted, // the program could not be started (missing, not executable)
    Crashed,    // it died from a signal
    TimedOut,   // it outlasted its time limit and was ended
    ExitCode,   // it exited with a code other than 0
    EmptyDump,  // it succeeded but left no data (told by the reads that look at their dump)
    Cancelled,  // the program stops: the run was ended, or never started
};

struct DfuResult {
    int exitCode = 0; // the exit code; a failure without one has the fixed code below
    DfuFailure failure = DfuFailure::None;
    QString output;      // standard output; after a failure, standard error on lines after it
    QString errorOutput; // standard error alone, also after a success
};

// Exit codes of the failures that have none of their own, distinct from every code a process
// can exit with: a crash has -1.
constexpr int dfuNotStarted = -2;
constexpr int dfuTimedOut = -3;
constexpr int dfuCancelled = -5;

// Runs one table entry with extra arguments appended; blocks until the process has ended.
// With onProgress, each progress report is passed on as the output arrives. With a serial,
// dfu-util is told to use only the device with that serial ("-S", beside the "-d" of the
// table's entry). Every run but the write ends at once when access.cancel is raised. What a
// run prints is kept up to a bound (CappedOutput).
DfuResult runDfuUtil(const DeviceAccess &access, DfuCommand command,
                     const QStringList &extraArguments = {},
                     const DfuProgressCallback &onProgress = {}, const QString &serial = {});

// How long a run of the command may take before it is ended and counts as failed; 0 for the
// write, which is never ended.
int dfuTimeLimitMs(const DeviceAccess &access, DfuCommand command);

// The device operations name their device by the serial its listing showed.

// The information block in the first 2048 bytes of the device's flash, read into
// access.fwInfoDumpPath.
FwInfo readFwInfoFromDevice(const DeviceAccess &access, const QString &serial);

// Deletes a regular file at path, so that a failed run cannot leave an older result behind;
// a directory or nothing is left alone.
void removeFileIfExists(const QString &path);
