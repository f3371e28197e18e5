// parseOtp on any bytes: what dfu-util leaves in "uploaded_OTP.bin" after reading the OTP
// area of whatever answers as the device.
#include "device/otpinfo.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dropLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const OtpInfo otp = parseOtp(bytesOf(data, size));
    check(otp.data.size() == 8, "the record's data field is 8 bytes");
    check(!(otp.valid && otp.blank), "a record is never both valid and blank");
    if (otp.valid)
        check(isKnownProductType(otp.product.type), "a valid record names a known product");
    if (otp.blank)
        check(otp.product.type == 0, "a blank area names no product");
    check(!toString(otp).isEmpty(), "the record has a text form");
    return 0;
}
