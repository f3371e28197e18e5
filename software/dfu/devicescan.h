#pragma once

#include "dfu/deviceaccess.h"
#include "dfu/dfucommand.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Built once, on first use.
const QRegularExpression &foundDfuPattern(); // ^Found DFU: \[0483:df11\] ver=2200
const QRegularExpression &serialPattern();   // serial="([0-9a-fA-F]+)" ending the line

// One device of a listing. A device keeps its path and bus address only while it stays on the
// bus: a re-enumeration (a new plug, a restart) gives it a new address. What the listing does
// not show is unknown: an empty path, devnum -1; unknown equals only unknown.
struct ListedDevice {
    QString serial;
    QString path;    // the USB port path, "1-3"
    int devnum = -1; // the address on its bus

    bool operator==(const ListedDevice &other) const {
        return serial == other.serial && path == other.path && devnum == other.devnum;
    }
    bool operator!=(const ListedDevice &other) const { return !(*this == other); }
};

enum DfuListStatus {
    no_dfu_device = 0,
    one_dfu_device = 1,
    invalid_dfu_device = 2,
    multiple_dfu_devices = 3,
};

struct DfuListResult {
    DfuListStatus status = no_dfu_device;
    QStringList serials; // one per device, in the order of devices
    QList<ListedDevice> devices;
    int count = 0;
    QString lineWithoutSerial; // the device line that stopped the parse, if any
};

// Why a listing shows no usable device although something is there.
enum class ListingProblem {
    none = 0,
    severalDevices = 1,  // more than one device in boot-loader mode
    cannotOpen = 2,      // dfu-util found one but may not open it (permissions)
    helperCannotRun = 3, // dfu-util itself cannot be started, or refuses to run
    serialUnusable = 4,  // a device without a serial number dfu-util could select it by
};

// What one poll found.
enum class ScanStatus {
    oneDevice,      // exactly one usable device, the only one in devices
    noUsableDevice, // none, several, one that is not usable, or the listing failed
};

// Result of one poll.
struct DeviceScan {
    ScanStatus status = ScanStatus::noUsableDevice;
    QStringList serials; // one per device listed
    QList<ListedDevice> devices;
    ListingProblem problem = ListingProblem::none;
    QString problemText; // why the helper cannot run, in its own words
};

DfuListResult parseDfuList(const QString &text);
// Pure: the problem a listing run shows, from the run and the parse of its output.
ListingProblem listingProblem(const DfuResult &run, const DfuListResult &parsed);
// Lists devices; a device line without a usable serial is logged once while it repeats.
DeviceScan scanForDevice(const DeviceAccess &access);
