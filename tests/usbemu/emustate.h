#pragma once

// The emulated bus lives in a state folder (environment variable KELVANE_USBEMU_STATE) so that
// a device keeps its memory and its DFU state from one dfu-util run to the next:
//   <state>/bus             bus-wide counters (next device address, next port)
//   <state>/.lock           taken by every reader and writer of the folder
//   <state>/<id>/device     the device's record: place on the bus, serial, DFU state, knobs
//   <state>/<id>/flash.bin  1 MiB of internal flash from 0x08000000
//   <state>/<id>/otp.bin    512 OTP bytes and 16 lock bytes from 0x1FFF7800
// A device is known by its id, the name of its folder; the serial number it reports is the
// record's "serial", the id when there is none. Two devices may thus report one serial.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace usbemu {

constexpr uint32_t flashBase = 0x08000000;
constexpr uint32_t flashSize = 1024 * 1024;
constexpr uint32_t otpBase = 0x1FFF7800;
constexpr uint32_t otpDataSize = 512;
constexpr uint32_t otpSize = otpDataSize + 16;
constexpr uint32_t otpBlockSize = 32;
constexpr uint32_t optionBase = 0x1FFFC000;
constexpr uint32_t optionSize = 16;
constexpr uint32_t featureBase = 0xFFFF0000;
constexpr uint32_t featureSize = 4;

// DFU states and statuses as GETSTATUS reports them.
enum DfuState : int {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10
};
enum DfuStatus : int {
    statusOK = 0,
    errTARGET = 1,
    errWRITE = 3,
    errERASE = 4,
    errVENDOR = 11,
    errUNKNOWN = 14,
    errSTALLEDPKT = 15
};

struct Sector {
    uint32_t start;
    uint32_t size;
};
// 4 x 16 KiB, 1 x 64 KiB, 7 x 128 KiB from flashBase.
const std::vector<Sector> &flashSectors();
// The sector holding the address, or nullptr outside the flash.
const Sector *sectorAt(uint32_t address);

// Milliseconds of the wall clock: shared by every process that looks at the bus.
int64_t nowMs();

// Knobs a test may set; everything else in a record is the emulator's own.
struct Knob {
    const char *name;
    const char *help;
};
const std::vector<Knob> &knobs();
bool isKnob(const std::string &name);

// key=value lines; numbers may be written in decimal or 0x-hexadecimal.
class Record {
public:
    bool load(const std::string &path);
    bool save(const std::string &path) const;
    bool has(const std::string &key) const { return values.count(key) != 0; }
    std::string text(const std::string &key, const std::string &fallback = {}) const;
    long long number(const std::string &key, long long fallback = 0) const;
    bool flag(const std::string &key) const { return number(key, 0) != 0; }
    void set(const std::string &key, const std::string &value) { values[key] = value; }
    void setNumber(const std::string &key, long long value) { values[key] = std::to_string(value); }
    void erase(const std::string &key) { values.erase(key); }

    std::map<std::string, std::string> values;
};

bool parseNumber(const std::string &text, long long &value);

// What the bus shows of a device: a transfer rewrites its record, but changes none of this.
std::string presenceOf(const Record &r);
// The serial number the device reports: its record's "serial", or else its id.
std::string reportedSerial(const std::string &id, const Record &r);
// dfu-util's path of a port on the emulated bus: "1-PORT" (bus 1, no hubs).
std::string portPath(long long port);
// The port of "PORT" or "1-PORT"; 0 when the text is neither.
int parsePort(const std::string &text);

// Exclusive lock over a whole state folder for as long as the object lives.
class FolderLock {
public:
    explicit FolderLock(const std::string &root);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

class StateFolder {
public:
    explicit StateFolder(std::string root)
        : root(std::move(root)) {}
    // The folder named by KELVANE_USBEMU_STATE; empty when the variable is unset.
    static std::string fromEnvironment();

    std::string deviceDir(const std::string &id) const { return root + "/" + id; }
    std::string recordPath(const std::string &id) const { return deviceDir(id) + "/device"; }
    std::string flashPath(const std::string &id) const { return deviceDir(id) + "/flash.bin"; }
    std::string otpPath(const std::string &id) const { return deviceDir(id) + "/otp.bin"; }
    // Rewritten only when what the bus shows of the device changes, in a folder of its own:
    // a hot-plug watcher waits there, not woken by the device's own traffic.
    std::string presenceDir() const { return root + "/.presence"; }
    std::string presencePath(const std::string &id) const { return presenceDir() + "/" + id; }
    // Writes a device's record, and its presence file when what the bus shows of it is not
    // what it was in before (null: not known).
    bool saveDevice(const std::string &id, const Record &record,
                    const Record *before = nullptr) const;

    // Ids of every device the folder knows, in port order. Caller holds the lock.
    std::vector<std::string> ids() const;
    bool exists(const std::string &id) const;
    // The device other than `except` that sits on the port and is plugged in; empty: none.
    // Caller holds the lock.
    std::string pluggedOnPort(int port, const std::string &except) const;
    // Next device address, 2..127. Caller holds the lock.
    int nextAddress() const;
    // The next port no device of the folder has, 1..maxPort; 0 when all are taken. Caller
    // holds the lock.
    int nextPort() const;

    // A fresh enumeration in DFU mode: new address, DFU state of a boot-loader just started.
    void enumerate(Record &device) const;
    // The boot-loader starts over (power-up or USB reset): DFU state and address pointer.
    static void restart(Record &device);
    // The device leaves the bus. It comes back in DFU mode after delayMs unless delayMs is
    // negative (stays unplugged) or inApplication is set (runs its application from now on).
    void detach(Record &device, long long delayMs, bool inApplication) const;
    // On the bus right now in DFU mode.
    static bool visible(const Record &device);

    std::string root;
    static constexpr int maxPort = 255;

private:
    int nextCounter(const std::string &key, int first, int last) const;
};

// Whole-file helpers for the memory images.
bool readFile(const std::string &path, std::vector<uint8_t> &bytes);
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes);

} // namespace usbemu
