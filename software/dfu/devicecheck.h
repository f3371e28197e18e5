#pragma once

#include "device/deviceinfo.h"
#include "dfu/dfucommand.h"

#include <QString>

// What dfu-util 0.9 prints for -V, all 261 characters.
extern const QString expectedDfuUtilVersion;

// Runs "-V" and compares the banner; logs the outcome.
bool testDfuUtil(const DeviceAccess &access);

// Reads the OTP record and the information block of the firmware of the device with that
// serial into info, through the dumps the access names. A non-zero exitCode is a failed read
// of either (info is left unchanged); a dump that is missing or empty counts as one, with the
// failure EmptyDump and exitCode emptyDumpExitCode. Only a read that succeeded can find no
// valid information block (info.fw.valid false).
DfuResult readDeviceInfo(const DeviceAccess &access, const QString &serial, DeviceInfo &info);

// Reads the information block in the first 2048 bytes of flash into fw, through
// access.fwInfoDumpPath; failures as for readDeviceInfo (fw is then left unchanged).
DfuResult readFwInfo(const DeviceAccess &access, const QString &serial, FwInfo &fw);

// exitCode of a read whose dfu-util run succeeded but left no data.
constexpr int emptyDumpExitCode = -4;

qint64 fileSize(const QString &path); // -1 when it cannot be opened for reading

// What a read-back found. Only a whole read-back can differ; anything less is a failure.
struct ReadBack {
    // NotFound: no device with the serial asked for is connected (dfu-util found none to read;
    // another device may be there), so nothing was read.
    enum Verdict { Matches, Differs, Failed, NotFound };
    Verdict verdict = Failed;
    // For Failed and NotFound: what went wrong, with dfu-util's exit code and error text; a
    // full disk says so and names the folder.
    QString reason;
};
// With onProgress, dfu-util's progress is reported while it reads.
ReadBack checkFirmware(const DeviceAccess &access, const QString &serial,
                       const QString &referencePath, const QString &readBackPath,
                       const DfuProgressCallback &onProgress = {});

// Writes the image to flash at 0x08000000 on the device with that serial and makes it leave
// DFU mode; keeps the whole result for the outcome.
DfuResult writeFirmware(const DeviceAccess &access, const QString &serial, const QString &imagePath,
                        const DfuProgressCallback &onProgress = {});

// dfu-util's answer when no device fits the selection ("-d", "-S"): with a serial, that device
// is not connected.
bool noDeviceFound(const DfuResult &run);

// What went wrong in a failed run, by its kind, with dfu-util's error text; empty after a
// success.
QString dfuFailureText(const DfuResult &run);

// dfu-util's own error lines ("dfu-util: ...") of a run's output, joined; else its last line
// that is neither the banner nor a progress bar; empty when there is none.
QString dfuErrorText(const QString &output);

// The text without any occurrence of character (the banner's carriage returns on Windows).
QString removeCharacter(const QString &text, QChar character);
