#include "device/otpinfo.h"

#include <QDebug>
#include <QFile>

namespace {

constexpr char otpMarker[] = "\x11\x47\x23\x01"; // no NUL inside, so usable as a C string
constexpr int recordSize = 16;
constexpr int lastRecordOffset = 497;
// A type byte of 0x23 in the OTP record stands for type 43.
constexpr char aliasedType = 0x23;
constexpr char realType = 0x2B;

bool allErased(const QByteArray &dump) {
    for (char byte : dump) {
        if (static_cast<uint8_t>(byte) != 0xFF)
            return false;
    }
    return true;
}

} // namespace

OtpInfo blankOtpInfo() {
    OtpInfo otp;
    otp.blank = true;
    return otp;
}

OtpInfo invalidOtpInfo() {
    return OtpInfo();
}

OtpInfo parseOtp(const QByteArray &dump) {
    if (dump.isEmpty() || allErased(dump))
        return blankOtpInfo();

    const int at = dump.lastIndexOf(otpMarker);
    if (at < 0 || at % recordSize != 0 || at > lastRecordOffset)
        return invalidOtpInfo();
    // A short dump may end inside the record: those bytes are unknown, so the record is too.
    if (dump.size() - at < recordSize)
        return invalidOtpInfo();

    QByteArray record = dump.mid(at, recordSize);
    if (record.at(4) == aliasedType)
        record[4] = realType;

    OtpInfo otp;
    otp.product = makeProductInfo(record.mid(4, 4));
    otp.data = record.mid(8, 8);
    otp.blank = false;
    if (isValidProductType(otp.product.type)) {
        otp.valid = true;
        if (!isKnownProductType(otp.product.type)) {
            qInfo() << "Unknown device type according to OTP info, " << toString(otp.product);
            otp.product.type = 0;
            otp.valid = false;
        }
    } else {
        otp.valid = false;
        qInfo() << "Device not used, has invalid info in its OTP info.";
    }
    return otp;
}

OtpInfo readOtpFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return invalidOtpInfo();
    return parseOtp(file.readAll());
}

QString toString(const OtpInfo &otp) {
    return QStringLiteral("OTP info:\nMarker %1\nProduct: %2\n")
        .arg(otp.valid ? QStringLiteral("valid") : QStringLiteral("invalid"),
             toString(otp.product));
}
