// kelvane-usbemu: sets up the emulated USB bus that the libusb stand-in serves to dfu-util.

#include "emustate.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace usbemu;

namespace {

constexpr int exitFailure = 1;
constexpr int exitUsage = 64;

int usage() {
    std::fputs(
        "usage: kelvane-usbemu [--state DIR] COMMAND [ARGS]\n"
        "The state folder is DIR or $KELVANE_USBEMU_STATE. A device is named by its ID, which\n"
        "is also the serial number it reports unless --serial (or the knob serial) says other.\n"
        "  add ID [--unplugged] [--serial S] [--port P]\n"
        "                                   new device, flash and OTP erased, plugged in on\n"
        "                                   port P (N or 1-N; default: the next free one)\n"
        "  remove ID                        forget the device and its memory\n"
        "  plug ID                          connect it in DFU mode (also ends its application)\n"
        "  unplug ID                        disconnect it\n"
        "  readdress ID                     a new bus address, same port, still in DFU mode\n"
        "                                   (as after a hub reset)\n"
        "  replace OLD NEW                  unplug OLD, plug in NEW holding a copy of its memory\n"
        "  fill ID flash|otp FILE [OFFSET]  write FILE into the memory, raw\n"
        "  dump ID flash|otp FILE [LENGTH]  copy the memory into FILE\n"
        "  set ID KNOB=VALUE...             set knobs (below)\n"
        "  unset ID KNOB...                 clear knobs\n"
        "  get ID KEY                       print a value of the device's record; the key\n"
        "                                   where gives present|absent|unplugged|application,\n"
        "                                   path its USB path (1-N), serial what it reports\n"
        "  list                             one line per device: id, where it is, address,\n"
        "                                   port, serial\n"
        "  wait ID TIMEOUT_MS               wait until the device is on the bus in DFU mode\n"
        "knobs:\n",
        stderr);
    for (const Knob &k : knobs())
        std::fprintf(stderr, "  %-20s %s\n", k.name, k.help);
    return exitUsage;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "kelvane-usbemu: %s\n", message.c_str());
    return exitFailure;
}

// An id names a folder: letters and digits only.
bool validId(const std::string &s) {
    if (s.empty() || s.size() > 64)
        return false;
    for (const char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// What a string descriptor can carry (126 UTF-16 units) and a record line can hold.
bool validSerial(const std::string &s) {
    return !s.empty() && s.size() <= 126 && s.find('\n') == std::string::npos;
}

std::string where(const Record &r) {
    if (StateFolder::visible(r))
        return "present";
    if (!r.flag("plugged"))
        return "unplugged";
    if (r.text("mode") == "app")
        return "application";
    return "absent";
}

// One command against the folder; runs with the folder lock held.
class Bus {
public:
    explicit Bus(const std::string &root)
        : folder(root) {}

    struct Placement {
        bool plugged = true;
        std::string serial; // empty: the id
        int port = 0;       // 0: the next free one
    };

    int add(const std::string &id, const Placement &at) {
        if (!validId(id))
            return fail("an id is letters and digits: " + id);
        if (!at.serial.empty() && !validSerial(at.serial))
            return fail("a serial number is 1 to 126 characters on one line");
        if (folder.exists(id))
            return fail("device exists: " + id);
        const int port = at.port ? at.port : folder.nextPort();
        if (port == 0)
            return fail("no free port left");
        const std::string holder = folder.pluggedOnPort(port, id);
        if (at.plugged && !holder.empty())
            return fail("port " + portPath(port) + " is taken by " + holder);
        if (::mkdir(folder.deviceDir(id).c_str(), 0755) != 0)
            return fail("cannot create " + folder.deviceDir(id));
        if (!writeFile(folder.flashPath(id), std::vector<uint8_t>(flashSize, 0xff)) ||
            !writeFile(folder.otpPath(id), std::vector<uint8_t>(otpSize, 0xff)))
            return fail("cannot create the memory of " + id);
        Record r;
        r.setNumber("port", port);
        if (!at.serial.empty())
            r.set("serial", at.serial);
        folder.enumerate(r);
        if (!at.plugged)
            r.set("plugged", "0");
        return save(id, r);
    }

    int remove(const std::string &id) {
        Record r;
        if (!load(id, r))
            return fail("no device " + id);
        for (const std::string &p : {folder.flashPath(id), folder.otpPath(id),
                                     folder.recordPath(id), folder.presencePath(id)})
            std::remove(p.c_str());
        return ::rmdir(folder.deviceDir(id).c_str()) == 0 ? 0 : fail("cannot remove " + id);
    }

    int plug(const std::string &id, bool in) {
        Record r;
        if (!load(id, r))
            return fail("no device " + id);
        if (in) {
            const std::string holder = folder.pluggedOnPort(static_cast<int>(r.number("port")), id);
            if (!holder.empty())
                return fail("port " + portPath(r.number("port")) + " is taken by " + holder);
            folder.enumerate(r);
        } else {
            r.set("plugged", "0");
        }
        return save(id, r);
    }

    // A hub resets its port: the device is enumerated anew, with a new address, on the same
    // port and in DFU mode; handles of the earlier enumeration are dead.
    int readdress(const std::string &id) {
        Record r;
        if (!load(id, r))
            return fail("no device " + id);
        if (!StateFolder::visible(r))
            return fail(id + " is not on the bus in DFU mode");
        const long long before = r.number("address");
        folder.enumerate(r);
        if (r.number("address") == before) // the counter came round: take the next one
            r.setNumber("address", folder.nextAddress());
        return save(id, r);
    }

    int replace(const std::string &old, const std::string &id) {
        std::vector<uint8_t> flash, otp;
        Record r;
        if (!load(old, r) || !readFile(folder.flashPath(old), flash) ||
            !readFile(folder.otpPath(old), otp))
            return fail("no device " + old);
        if (int rc = plug(old, false))
            return rc;
        if (int rc = add(id, Placement()))
            return rc;
        return writeFile(folder.flashPath(id), flash) && writeFile(folder.otpPath(id), otp)
                   ? 0
                   : fail("cannot copy the memory of " + old);
    }

    int transfer(const std::string &id, const std::string &area, const std::string &file,
                 const std::string &number, bool into) {
        Record r;
        if (!load(id, r))
            return fail("no device " + id);
        if (area != "flash" && area != "otp")
            return fail("memory is flash or otp, not " + area);
        const std::string path = area == "flash" ? folder.flashPath(id) : folder.otpPath(id);
        std::vector<uint8_t> memory, bytes;
        if (!readFile(path, memory))
            return fail("cannot read " + path);
        long long n = into ? 0 : static_cast<long long>(memory.size());
        if (!number.empty() && !parseNumber(number, n))
            return fail("not a number: " + number);
        if (!into) {
            if (n < 0 || n > static_cast<long long>(memory.size()))
                return fail("length out of range: " + number);
            memory.resize(static_cast<size_t>(n));
            return writeFile(file, memory) ? 0 : fail("cannot write " + file);
        }
        if (!readFile(file, bytes))
            return fail("cannot read " + file);
        if (n < 0 || n + bytes.size() > memory.size())
            return fail(file + " does not fit into " + area);
        std::copy(bytes.begin(), bytes.end(), memory.begin() + n);
        return writeFile(path, memory) ? 0 : fail("cannot write " + path);
    }

    int set(const std::string &id, const std::vector<std::string> &items, bool assign) {
        Record r;
        if (!load(id, r))
            return fail("no device " + id);
        for (const std::string &item : items) {
            const auto eq = item.find('=');
            const std::string key = assign ? item.substr(0, eq) : item;
            if (!isKnob(key) || (assign && eq == std::string::npos))
                return fail("not a knob setting: " + item);
            if (assign && key == "serial" && !validSerial(item.substr(eq + 1)))
                return fail("a serial number is 1 to 126 characters on one line");
            if (assign)
                r.set(key, item.substr(eq + 1));
            else
                r.erase(key);
        }
        return save(id, r);
    }

    int get(const std::string &id, const std::string &key) {
        Record r;
        if (!load(id, r))
            return fail("no device " + id);
        std::string value;
        if (key == "where")
            value = where(r);
        else if (key == "path")
            value = portPath(r.number("port"));
        else if (key == "serial")
            value = reportedSerial(id, r);
        else if (r.has(key))
            value = r.text(key);
        else
            return fail("no value " + key);
        std::printf("%s\n", value.c_str());
        return 0;
    }

    int list() {
        for (const std::string &id : folder.ids()) {
            Record r;
            if (load(id, r))
                std::printf("%s %s address=%lld port=%s serial=%s\n", id.c_str(), where(r).c_str(),
                            r.number("address"), portPath(r.number("port")).c_str(),
                            reportedSerial(id, r).c_str());
        }
        return 0;
    }

    bool present(const std::string &id) {
        Record r;
        return load(id, r) && StateFolder::visible(r);
    }

private:
    bool load(const std::string &id, Record &r) {
        return validId(id) && r.load(folder.recordPath(id));
    }
    int save(const std::string &id, const Record &r) {
        return folder.saveDevice(id, r) ? 0 : fail("cannot write " + id);
    }

    StateFolder folder;
};

int run(const std::string &root, const std::vector<std::string> &a) {
    const std::string &cmd = a[0];
    const size_t n = a.size();
    if (cmd == "wait" && n == 3) {
        long long timeout = 0;
        if (!parseNumber(a[2], timeout))
            return usage();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            {
                const FolderLock lock(root);
                if (Bus(root).present(a[1]))
                    return 0;
            }
            if (std::chrono::steady_clock::now() >= end)
                return fail(a[1] + " is not on the bus");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const FolderLock lock(root);
    if (!lock.held())
        return fail("cannot lock " + root);
    Bus bus(root);
    if (cmd == "add" && n >= 2) {
        Bus::Placement at;
        for (size_t i = 2; i < n; ++i) {
            if (a[i] == "--unplugged")
                at.plugged = false;
            else if (a[i] == "--serial" && i + 1 < n)
                at.serial = a[++i];
            else if (a[i] == "--port" && i + 1 < n) {
                at.port = parsePort(a[++i]);
                if (at.port == 0)
                    return fail("a port is N or 1-N, N from 1 to 255: " + a[i]);
            } else
                return usage();
        }
        return bus.add(a[1], at);
    }
    if (cmd == "readdress" && n == 2)
        return bus.readdress(a[1]);
    if (cmd == "remove" && n == 2)
        return bus.remove(a[1]);
    if ((cmd == "plug" || cmd == "unplug") && n == 2)
        return bus.plug(a[1], cmd == "plug");
    if (cmd == "replace" && n == 3)
        return bus.replace(a[1], a[2]);
    if ((cmd == "fill" || cmd == "dump") && (n == 4 || n == 5))
        return bus.transfer(a[1], a[2], a[3], n == 5 ? a[4] : std::string(), cmd == "fill");
    if ((cmd == "set" || cmd == "unset") && n >= 3)
        return bus.set(a[1], {a.begin() + 2, a.end()}, cmd == "set");
    if (cmd == "get" && n == 3)
        return bus.get(a[1], a[2]);
    if (cmd == "list" && n == 1)
        return bus.list();
    return usage();
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root = StateFolder::fromEnvironment();
    if (args.size() >= 2 && args[0] == "--state") {
        root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h")
        return usage();
    if (root.empty())
        return fail("no state folder: set KELVANE_USBEMU_STATE or give --state DIR");
    ::mkdir(root.c_str(), 0755);
    return run(root, args);
}
