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
        "The state folder is DIR or $KELVANE_USBEMU_STATE.\n"
        "  add SERIAL [--unplugged]         new device, flash and OTP erased, plugged in\n"
        "  remove SERIAL                    forget the device and its memory\n"
        "  plug SERIAL                      connect it in DFU mode (also ends its application)\n"
        "  unplug SERIAL                    disconnect it\n"
        "  replace OLD NEW                  unplug OLD, plug in NEW holding a copy of its memory\n"
        "  fill SERIAL flash|otp FILE [OFFSET]  write FILE into the memory, raw\n"
        "  dump SERIAL flash|otp FILE [LENGTH]  copy the memory into FILE\n"
        "  set SERIAL KNOB=VALUE...         set knobs (below)\n"
        "  unset SERIAL KNOB...             clear knobs\n"
        "  get SERIAL KEY                   print a value of the device's record; the key\n"
        "                                   where gives present|absent|unplugged|application\n"
        "  list                             one line per device: serial, where it is, address\n"
        "  wait SERIAL TIMEOUT_MS           wait until the device is on the bus in DFU mode\n"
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

bool validSerial(const std::string &s) {
    if (s.empty() || s.size() > 64)
        return false;
    for (const char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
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

    int add(const std::string &serial, bool plugged) {
        if (!validSerial(serial))
            return fail("a serial number is letters and digits: " + serial);
        if (folder.exists(serial))
            return fail("device exists: " + serial);
        if (::mkdir(folder.deviceDir(serial).c_str(), 0755) != 0)
            return fail("cannot create " + folder.deviceDir(serial));
        if (!writeFile(folder.flashPath(serial), std::vector<uint8_t>(flashSize, 0xff)) ||
            !writeFile(folder.otpPath(serial), std::vector<uint8_t>(otpSize, 0xff)))
            return fail("cannot create the memory of " + serial);
        Record r;
        r.setNumber("port", folder.nextPort());
        folder.enumerate(r);
        if (!plugged)
            r.set("plugged", "0");
        return save(serial, r);
    }

    int remove(const std::string &serial) {
        Record r;
        if (!load(serial, r))
            return fail("no device " + serial);
        for (const std::string &p : {folder.flashPath(serial), folder.otpPath(serial),
                                     folder.recordPath(serial), folder.presencePath(serial)})
            std::remove(p.c_str());
        return ::rmdir(folder.deviceDir(serial).c_str()) == 0 ? 0 : fail("cannot remove " + serial);
    }

    int plug(const std::string &serial, bool in) {
        Record r;
        if (!load(serial, r))
            return fail("no device " + serial);
        if (in)
            folder.enumerate(r);
        else
            r.set("plugged", "0");
        return save(serial, r);
    }

    int replace(const std::string &old, const std::string &serial) {
        std::vector<uint8_t> flash, otp;
        Record r;
        if (!load(old, r) || !readFile(folder.flashPath(old), flash) ||
            !readFile(folder.otpPath(old), otp))
            return fail("no device " + old);
        if (int rc = plug(old, false))
            return rc;
        if (int rc = add(serial, true))
            return rc;
        return writeFile(folder.flashPath(serial), flash) && writeFile(folder.otpPath(serial), otp)
                   ? 0
                   : fail("cannot copy the memory of " + old);
    }

    int transfer(const std::string &serial, const std::string &area, const std::string &file,
                 const std::string &number, bool into) {
        Record r;
        if (!load(serial, r))
            return fail("no device " + serial);
        if (area != "flash" && area != "otp")
            return fail("memory is flash or otp, not " + area);
        const std::string path =
            area == "flash" ? folder.flashPath(serial) : folder.otpPath(serial);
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

    int set(const std::string &serial, const std::vector<std::string> &items, bool assign) {
        Record r;
        if (!load(serial, r))
            return fail("no device " + serial);
        for (const std::string &item : items) {
            const auto eq = item.find('=');
            const std::string key = assign ? item.substr(0, eq) : item;
            if (!isKnob(key) || (assign && eq == std::string::npos))
                return fail("not a knob setting: " + item);
            if (assign)
                r.set(key, item.substr(eq + 1));
            else
                r.erase(key);
        }
        return save(serial, r);
    }

    int get(const std::string &serial, const std::string &key) {
        Record r;
        if (!load(serial, r))
            return fail("no device " + serial);
        if (key == "where") {
            std::printf("%s\n", where(r).c_str());
            return 0;
        }
        if (!r.has(key))
            return fail("no value " + key);
        std::printf("%s\n", r.text(key).c_str());
        return 0;
    }

    int list() {
        for (const std::string &serial : folder.serials()) {
            Record r;
            if (load(serial, r))
                std::printf("%s %s address=%lld\n", serial.c_str(), where(r).c_str(),
                            r.number("address"));
        }
        return 0;
    }

    bool present(const std::string &serial) {
        Record r;
        return load(serial, r) && StateFolder::visible(r);
    }

private:
    bool load(const std::string &serial, Record &r) {
        return validSerial(serial) && r.load(folder.recordPath(serial));
    }
    int save(const std::string &serial, const Record &r) {
        return folder.saveDevice(serial, r) ? 0 : fail("cannot write " + serial);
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
    if (cmd == "add" && (n == 2 || (n == 3 && a[2] == "--unplugged")))
        return bus.add(a[1], n == 2);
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
