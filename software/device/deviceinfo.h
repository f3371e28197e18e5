#pragma once

#include "fwinfo.h"
#include "otpinfo.h"

#include <QString>
#include <cstdint>

// The device at hand.
struct DeviceInfo {
    bool valid = false;
    QString FW_revision;
    OtpInfo otp = invalidOtpInfo();
    FwInfo fw;
    uint8_t deviceType = 0;
    QString serial; // USB serial number of the device read; not part of the text form
};

QString toString(const DeviceInfo &info);

// The compiled-in image's information block, read from the working copy of firmware.bin.
FwInfo readDesiredFwInfo();
// Read once on first call, cached afterwards.
FwInfo desiredFwInfo();
