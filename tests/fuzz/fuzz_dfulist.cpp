// parseDfuList on any output of "dfu-util -l", decoded as the runner decodes it.
#include "dfu/devicescan.h"
#include "fuzzsupport.h"

#include <QRegularExpression>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dropLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    const QString text = textOf(data, size);
    const DfuListResult r = parseDfuList(text);

    check(r.serials.size() == r.devices.size(), "a serial for each device");
    for (int i = 0; i < r.devices.size(); ++i) {
        check(r.serials.at(i) == r.devices.at(i).serial, "the serials are the devices'");
        check(hex.match(r.serials.at(i)).hasMatch(), "a serial is hexadecimal");
        check(text.contains(r.serials.at(i)), "a serial comes from the text");
        check(text.contains(r.devices.at(i).path), "a path comes from the text");
        check(i == 0 || r.devices.at(i) != r.devices.at(i - 1), "a device differs from the last");
    }
    check(r.count == 0 || r.count == r.serials.size(), "the count is that of the serials");
    switch (r.status) {
    case no_dfu_device:
        check(r.count == 0, "no device: count 0");
        break;
    case one_dfu_device:
    case invalid_dfu_device:
        check(r.count == 1, "one device: count 1");
        break;
    case multiple_dfu_devices:
        check(r.count >= 2, "several devices: count 2 or more");
        break;
    default:
        check(false, "the status is one of the four");
    }
    return 0;
}
