#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Built once, on first use.
const QRegularExpression &foundDfuPattern(); // ^Found DFU: \[0483:df11\] ver=2200
const QRegularExpression &serialPattern();   // serial="([0-9a-fA-F]+)"

enum DfuListStatus {
    no_dfu_device = 0,
    one_dfu_device = 1,
    invalid_dfu_device = 2,
    multiple_dfu_devices = 3,
};

struct DfuListResult {
    DfuListStatus status = no_dfu_device;
    QStringList serials;
    int count = 0;
    QString lineWithoutSerial; // the device line that stopped the parse, if any
};

// Result of one poll; status 0 when exactly one usable device is connected, else 1.
struct DeviceScan {
    int status = 1;
    QStringList serials;
};

DfuListResult parseDfuList(const QString &text);
// Lists devices; a device line without a usable serial is logged once while it repeats.
DeviceScan scanForDevice();
