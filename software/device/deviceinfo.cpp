/*
 * Renders a device record as text and compares the product types of firmware and OTP record.
 */
#include "device/deviceinfo.h"

QString toString(const DeviceInfo &info) {
    QString text = QStringLiteral("DeviceInfo:\n");
    if (!info.valid)
        return text + QStringLiteral("Invalid");
    return text + QStringLiteral("\tDevice type:\t%1\n\tFW_revision:\t%2\n")
                      .arg(QString::number(info.deviceType), info.FW_revision);
}

// The valid flags are not consulted: two default records, both type 0, compare equal.
bool sameProductType(const FwInfo &fw, const OtpInfo &otp) {
    return fw.product.type == otp.product.type;
}
