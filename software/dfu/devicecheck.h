#pragma once

#include "device/deviceinfo.h"
#include "dfu/dfucommand.h"

#include <QString>

// What dfu-util 0.9 prints for -V, all 261 characters.
extern const QString expectedDfuUtilVersion;

// Runs "-V" and compares the banner; logs the outcome.
bool testDfuUtil();

// Reads the device's OTP record and the information block of its firmware into info.
// A non-zero exitCode is a failed OTP read (info is left unchanged); an OTP dump that is
// missing or empty counts as one, with exitCode emptyDumpExitCode.
DfuResult readDeviceInfo(DeviceInfo &info);

// exitCode of a read whose dfu-util run succeeded but left no data.
constexpr int emptyDumpExitCode = -3;

qint64 fileSize(const QString &path); // -1 when it cannot be opened for reading
bool filesEqual(const QString &a, const QString &b);

// Reads back as many bytes as the reference has and compares them byte for byte.
bool verifyFirmware(const QString &referencePath, const QString &readBackPath,
                    const DfuProgressCallback &onProgress = {});

// What a read-back found. Only a whole read-back can differ; anything less is a failure.
struct ReadBack {
    enum Verdict { Matches, Differs, Failed };
    Verdict verdict = Failed;
    QString reason; // for Failed: what went wrong, with dfu-util's exit code and error text
};
// With onProgress, dfu-util's progress is reported while it reads.
ReadBack checkFirmware(const QString &referencePath, const QString &readBackPath,
                       const DfuProgressCallback &onProgress = {});

// Writes the image (as downloadFirmware does) and keeps the whole result for the outcome.
DfuResult writeFirmware(const QString &imagePath, const DfuProgressCallback &onProgress = {});

// dfu-util's own error lines ("dfu-util: ...") of a run's output, joined; else its last line.
QString dfuErrorText(const QString &output);

// The text without any occurrence of character (the banner's carriage returns on Windows).
QString removeCharacter(const QString &text, QChar character);
