#pragma once

#include "device/product.h"

#include <QByteArray>
#include <QString>

// The product record of a device's 512-byte OTP area.
struct OtpInfo {
    ProductInfo product;
    QByteArray data = QByteArray(8, '\0'); // record bytes 8..15, not interpreted
    bool valid = false;
    bool blank = false;
};

OtpInfo blankOtpInfo();
OtpInfo invalidOtpInfo();

OtpInfo parseOtp(const QByteArray &dump);
OtpInfo readOtpFile(const QString &path);

QString toString(const OtpInfo &otp);
