/*
 * Keeps an emulated USB bus in a folder of small key=value text files, so separate processes that
 * use the same folder see the same devices. Record reads and writes one such file, and StateFolder
 * builds on it to list devices, hand out ports and addresses, and take a device through
 * enumeration and detach. The steps that change a device alter only the Record in memory, and it
 * takes saveDevice to put it on disk. No StateFolder method here takes FolderLock itself, so a
 * load, change and save sequence is exclusive only while the caller holds one.
 */
#include "emustate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbemu {

// The sectors lie back to back from flashBase: four of 16 KiB reach offset 0x10000, the 64 KiB one
// reaches 0x20000 and seven of 128 KiB end at 0x100000, 1 MiB in all. The list is built once and
// never changes, so pointers into it stay valid.
const std::vector<Sector> &flashSectors() {
    static const std::vector<Sector> sectors = [] {
        std::vector<Sector> list;
        uint32_t start = flashBase;
        const auto add = [&](int count, uint32_t size) {
            for (int i = 0; i < count; ++i) {
                list.push_back({start, size});
                start += size;
            }
        };
        add(4, 16 * 1024);
        add(1, 64 * 1024);
        add(7, 128 * 1024);
        return list;
    }();
    return sectors;
}

const Sector *sectorAt(uint32_t address) {
    for (const Sector &s : flashSectors()) {
        // The first test keeps the unsigned subtraction from wrapping. Offset 0x10000 is 0x4000
        // past the start of the fourth sector, which is not below its size, so it belongs to the
        // fifth.
        if (address >= s.start && address - s.start < s.size)
            return &s;
    }
    return nullptr;
}

// Wall-clock time rather than a steady clock, because the values are stored in records and
// compared later, possibly by another process.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const std::vector<Knob> &knobs() {
    static const std::vector<Knob> list = {
        {"otp_read_fails", "1: a read of the OTP area stalls and leaves dfuERROR/errTARGET"},
        {"vanish_after_blocks",
         "N: the device drops off the bus at data block N+1 of a download or upload (once)"},
        {"replug_ms", "ms until a vanished device is back (default: reenum_ms; -1: never)"},
        {"flip_bit", "address: bit 0 of the byte programmed there is inverted on every write"},
        {"drop_on_leave", "1: on leave the device drops off before answering GETSTATUS"},
        {"stay_in_app", "1: after leaving DFU mode the device stays in its application"},
        {"reenum_ms", "ms the device is off the bus after leave or reset (default 300)"},
        {"poll_ms", "ms added to every bwPollTimeout: a slow device, as dfu-util waits that long"},
        {"timing", "real: poll timeouts of the real boot-loader (blocks, sector erase)"},
        {"timing_percent", "with timing=real, its times scaled to this percentage (300: slower)"},
        {"start_error", "1: after each enumeration the device is found in dfuERROR"},
        {"read_protected", "1: readout protection; memory access fails with errVENDOR"},
        {"open_denied", "1: opening the device fails with LIBUSB_ERROR_ACCESS (no permission)"},
        {"serial_string", "none: the serial number string cannot be read; empty: it is empty"},
        {"serial", "the serial number the device reports (default: its id)"},
        {"error_at_block",
         "N: the N-th data block of each download or upload (per open) fails, every time"},
        {"error_at_block_once", "N: as error_at_block, but only the first time"},
        {"error_in", "download or upload: error_at_block* only there (default: both)"},
    };
    return list;
}

bool isKnob(const std::string &name) {
    const auto &list = knobs();
    return std::any_of(list.begin(), list.end(), [&](const Knob &k) { return name == k.name; });
}

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "0x10" gives 16. On
// failure value is left untouched, which callers use to keep a default.
bool parseNumber(const std::string &text, long long &value) {
    if (text.empty())
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number fail.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

// Replaces all earlier values, but leaves them alone when the file cannot be opened.
bool Record::load(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        return false;
    values.clear();
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first '=' lets a value contain more of them: "a=b=c" stores "b=c" under
        // "a". If a key is repeated, the last line wins.
        const auto eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#')
            continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

bool Record::save(const std::string &path) const {
    // Written aside and renamed, so a reader never sees half a record.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out)
            return false;
        for (const auto &kv : values)
            out << kv.first << '=' << kv.second << '\n';
        // Flushing first brings a write error to light while the old record is still in place.
        if (!out.flush())
            return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Two records with equal strings look the same on the bus. The DFU state, status and pointer are
// left out, so ordinary transfers do not count as a change of presence.
std::string presenceOf(const Record &r) {
    return r.text("plugged") + '|' + r.text("mode") + '|' + r.text("generation") + '|' +
           r.text("absent_until") + '|' + r.text("port") + '|' + r.text("address");
}

std::string reportedSerial(const std::string &id, const Record &r) {
    return r.text("serial", id);
}

std::string portPath(long long port) {
    return "1-" + std::to_string(port);
}

// Takes "1-3" as well as "3" and returns 0 for anything invalid. The digits check comes first
// because parseNumber alone would also accept a sign, leading blanks or hexadecimal.
int parsePort(const std::string &text) {
    const std::string digits = text.rfind("1-", 0) == 0 ? text.substr(2) : text;
    long long port = 0;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        !parseNumber(digits, port) || port < 1 || port > StateFolder::maxPort)
        return 0;
    return static_cast<int>(port);
}

std::string Record::text(const std::string &key, const std::string &fallback) const {
    const auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
}

long long Record::number(const std::string &key, long long fallback) const {
    long long v = fallback;
    const auto it = values.find(key);
    if (it == values.end() || !parseNumber(it->second, v))
        return fallback;
    return v;
}

FolderLock::FolderLock(const std::string &root) {
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise keep the
    // lock held after this object is gone.
    fd = ::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            fd = -1;
            return;
        }
    }
}

// Closing the descriptor releases the lock; the lock file itself stays in the folder.
FolderLock::~FolderLock() {
    if (fd >= 0)
        ::close(fd);
}

std::string StateFolder::fromEnvironment() {
    const char *value = std::getenv("KELVANE_USBEMU_STATE");
    return value ? std::string(value) : std::string();
}

std::vector<std::string> StateFolder::ids() const {
    std::vector<std::pair<long long, std::string>> found;
    if (DIR *dir = ::opendir(root.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            Record r;
            if (r.load(recordPath(name)))
                found.emplace_back(r.number("port", 0), name);
        }
        ::closedir(dir);
    }
    // Pairs sort by port and then by name, so the order does not depend on readdir. A record
    // without a port counts as 0 and comes first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> list;
    for (const auto &f : found)
        list.push_back(f.second);
    return list;
}

bool StateFolder::saveDevice(const std::string &id, const Record &record,
                             const Record *before) const {
    if (!record.save(recordPath(id)))
        return false;
    // Without an earlier record to compare, the marker is always written. It follows the record,
    // so whoever reacts to the marker finds the new state already stored.
    if (before && presenceOf(*before) == presenceOf(record))
        return true;
    if (::mkdir(presenceDir().c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    Record marker;
    marker.set("presence", presenceOf(record));
    return marker.save(presencePath(id));
}

bool StateFolder::exists(const std::string &id) const {
    struct stat st {};
    return ::stat(recordPath(id).c_str(), &st) == 0;
}

// Only the plugged flag counts, so a device running its application or still waiting to come back
// keeps its port occupied.
std::string StateFolder::pluggedOnPort(int port, const std::string &except) const {
    for (const std::string &id : ids()) {
        Record r;
        if (id != except && r.load(recordPath(id)) && r.number("port") == port && r.flag("plugged"))
            return id;
    }
    return {};
}

// Returns the stored value and saves its successor, wrapping at the end: with 2 to 127, a stored
// 127 is returned and 2 is saved. A missing or out-of-range value starts again at first.
int StateFolder::nextCounter(const std::string &key, int first, int last) const {
    Record bus;
    bus.load(root + "/bus");
    long long value = bus.number(key, first);
    if (value < first || value > last)
        value = first;
    bus.setNumber(key, value >= last ? first : value + 1);
    bus.save(root + "/bus");
    return static_cast<int>(value);
}

int StateFolder::nextAddress() const {
    return nextCounter("next_address", 2, 127);
}

int StateFolder::nextPort() const {
    // A device keeps its port while it is unplugged: it comes back where it was.
    std::vector<bool> taken(maxPort + 1, false);
    for (const std::string &id : ids()) {
        Record r;
        const long long port = r.load(recordPath(id)) ? r.number("port") : 0;
        if (port >= 1 && port <= maxPort)
            taken[static_cast<size_t>(port)] = true;
    }
    // maxPort steps of the wrapping counter visit each port once, so 0 means that all are taken.
    for (int tries = 0; tries < maxPort; ++tries) {
        const int port = nextCounter("next_port", 1, maxPort);
        if (!taken[static_cast<size_t>(port)])
            return port;
    }
    return 0;
}

void StateFolder::enumerate(Record &device) const {
    device.set("plugged", "1");
    device.set("mode", "dfu");
    device.setNumber("generation", device.number("generation", 0) + 1);
    device.setNumber("address", nextAddress());
    restart(device);
}

// Resets only the DFU side; address, generation and plugged state stay as they are.
void StateFolder::restart(Record &device) {
    device.setNumber("pointer", flashBase);
    if (device.flag("start_error")) {
        device.setNumber("state", dfuERROR);
        device.setNumber("status", errUNKNOWN);
    } else {
        device.setNumber("state", dfuIDLE);
        device.setNumber("status", statusOK);
    }
    device.erase("busy_until");
    device.erase("result");
}

void StateFolder::detach(Record &device, long long delayMs, bool inApplication) const {
    // The comeback is an enumeration of its own; the record only waits for its moment.
    enumerate(device);
    // The overrides must follow enumerate, which sets plugged and the mode "dfu". A delay of 300
    // at time 1000 gives 1300; a negative delay means the device stays unplugged.
    device.setNumber("absent_until", nowMs() + std::max(0LL, delayMs));
    if (delayMs < 0)
        device.set("plugged", "0");
    if (inApplication)
        device.set("mode", "app");
}

// A detached device reappears simply because time passes absent_until; no record is written at
// that moment.
bool StateFolder::visible(const Record &device) {
    return device.flag("plugged") && device.text("mode") == "dfu" &&
           nowMs() >= device.number("absent_until", 0);
}

bool readFile(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    const std::string s = all.str();
    bytes.assign(s.begin(), s.end());
    return true;
}

// Overwrites the file in place, without the temporary file and rename that Record::save uses.
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The flush makes a failed write show in the result instead of passing unnoticed in the
    // destructor.
    return static_cast<bool>(out.flush());
}

} // namespace usbemu
