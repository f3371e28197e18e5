#pragma once

#include "deviceinfo.h"
#include "dfucommand.h"

#include <QString>

// What dfu-util 0.9 prints for -V, all 261 characters.
extern const QString expectedDfuUtilVersion;

// Runs "-V" and compares the banner; logs the outcome.
bool testDfuUtil();

// Reads the device's OTP record and the information block of its firmware into info.
// A non-zero exitCode is a failed OTP read (info is left unchanged).
DfuResult readDeviceInfo(DeviceInfo &info);

qint64 fileSize(const QString &path); // -1 when it cannot be opened for reading
bool filesEqual(const QString &a, const QString &b);

// Reads back as many bytes as the reference has and compares them byte for byte.
bool verifyFirmware(const QString &referencePath, const QString &readBackPath,
                    const DfuProgressCallback &onProgress = {});
