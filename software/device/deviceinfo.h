#pragma once

#include "device/fwinfo.h"
#include "device/otpinfo.h"

#include <QMetaType>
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

Q_DECLARE_METATYPE(DeviceInfo)

QString toString(const DeviceInfo &info);

// Whether the device's firmware was built for the product its OTP record names.
bool sameProductType(const FwInfo &fw, const OtpInfo &otp);
