/*
 * Answers USB control requests the way a DFU boot-loader with the DfuSe commands does.
 * handleControl() sends standard requests to the descriptors and class requests to the DFU state
 * machine, whose state lives in the Record. A DNLOAD merely checks and keeps its block in
 * PendingDownload; the next GETSTATUS carries it out and answers dfuDNBUSY, and a GETSTATUS after
 * the busy time gives the result. UPLOAD reads the memory at once. Further keys of the Record set
 * the timing and inject faults.
 */
#include "emudevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

namespace usbemu {

namespace {

enum DfuRequest : uint8_t {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6
};

enum DfuseCommand : uint8_t {
    cmdGetCommands = 0x00,
    cmdSetAddress = 0x21,
    cmdErase = 0x41,
    cmdReadUnprotect = 0x92
};

// Indexed by alternate setting. A DfuSe host reads the memory layout from these texts as a start
// address and groups of count*size, so the flash has 4 * 16 + 1 * 64 + 7 * 128 = 1024 KB.
constexpr const char *altNames[altCount] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};

void putLe16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xff));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Reads four bytes, so callers must have them: for the commands validCommand() has made sure of a
// length of 5.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The length byte counts itself, the type byte and two bytes for each character, so a text may
// have at most 126 characters: 2 + 2 * 126 = 254.
std::vector<uint8_t> utf16Descriptor(const std::string &text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
    for (const char c : text)
        putLe16(d, static_cast<uint8_t>(c));
    return d;
}

// A refused request: the device stalls it and, as DFU has it, enters dfuERROR.
int stall(Record &record, int status) {
    // Both values stay in the record, so the following GETSTATUS can tell the host the reason, and
    // downloads and uploads are refused until CLRSTATUS.
    record.setNumber("state", dfuERROR);
    record.setNumber("status", status);
    return LIBUSB_ERROR_PIPE;
}

// KELVANE_USBEMU_WRITES names a file that gets one line for each data block programmed:
// the time (microseconds of the wall clock), the address and the byte count. Tests and the
// benchmark hold a progress display against it.
void logWrite(uint32_t address, size_t size) {
    const char *path = std::getenv("KELVANE_USBEMU_WRITES");
    if (!path || !*path)
        return;
    // Opened for appending and closed again for each block, so that the line is in the file by the
    // time the block's status is reported. A file that cannot be opened is passed over, as the log
    // must not change what the device does.
    if (std::FILE *f = std::fopen(path, "a")) {
        using namespace std::chrono;
        const long long us =
            duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        std::fprintf(f, "%lld 0x%08x %zu\n", us, address, size);
        std::fclose(f);
    }
}

bool realTiming(const Record &record) {
    return record.text("timing") == "real";
}

// With timing=real, timing_percent scales the real boot-loader's times (300: three times
// slower).
long long scaled(const Record &record, long long ms) {
    // Without real timing each delay is 0. With it, 250 ms at 300 percent become 750, and a
    // negative percentage counts as 0.
    return realTiming(record) ? ms * std::max(record.number("timing_percent", 100), 0LL) / 100 : 0;
}

long long eraseMs(const Record &record, uint32_t sectorSize) {
    if (sectorSize <= 16 * 1024)
        return scaled(record, 250);
    if (sectorSize <= 64 * 1024)
        return scaled(record, 550);
    return scaled(record, 1000);
}

long long writeMs(const Record &record, size_t bytes) {
    // A full block takes 104 ms and a shorter one its share, rounded up so that even a single byte
    // costs something before scaling.
    return scaled(record, static_cast<long long>((bytes * 104 + transferSize - 1) / transferSize));
}

// The memories behind the address pointer. Flash and OTP live in files of the state folder;
// option bytes and the feature word are fixed by the record.
class Memory {
public:
    // An empty path marks an area without a file, whose content comes from fixedContent(); such
    // areas are not writable, so program() and erase() never see them.
    struct Area {
        uint32_t base;
        uint32_t size;
        bool writable;
        std::string path;
    };

    Memory(const StateFolder &folder, const std::string &id, const Record &record)
        : record(record) {
        // Flash has to stay first, since erase() takes areas[0] for it.
        areas = {{flashBase, flashSize, true, folder.flashPath(id)},
                 {otpBase, otpSize, true, folder.otpPath(id)},
                 {optionBase, optionSize, false, {}},
                 {featureBase, featureSize, false, {}}};
    }

    const Area *areaOf(uint32_t address) const {
        for (const Area &a : areas) {
            // The first comparison keeps the unsigned subtraction from wrapping. Comparing the
            // distance with the size also avoids base + size, which could overflow for an area
            // near the top of the address space.
            if (address >= a.base && address - a.base < a.size)
                return &a;
        }
        return nullptr;
    }

    // The range must lie within the area; callers check or shorten it beforehand. For areas kept
    // in a file a short read counts as a failure.
    bool read(const Area &area, uint32_t address, uint8_t *out, uint32_t length) const {
        const uint32_t offset = address - area.base;
        if (area.path.empty()) {
            const std::vector<uint8_t> fixed = fixedContent(area);
            std::memcpy(out, fixed.data() + offset, length);
            return true;
        }
        const int fd = ::open(area.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t n = ::pread(fd, out, length, offset);
        ::close(fd);
        return n == static_cast<ssize_t>(length);
    }

    // Programming only clears bits: new = old & data.
    int program(const Area &area, uint32_t address, std::vector<uint8_t> data) const {
        const uint32_t offset = address - area.base;
        if (area.base == otpBase && !otpBlocksOpen(area, offset, data.size()))
            return errWRITE;
        // flip_bit holds an address whose lowest bit is inverted when a block covering it is
        // programmed. With the address 5 bytes into the block, data[5] changes, so on erased
        // memory a read-back differs from what the host sent.
        const long long flip = record.number("flip_bit", 0);
        if (record.has("flip_bit") && flip >= address &&
            flip - address < static_cast<long long>(data.size()))
            data[static_cast<size_t>(flip - address)] ^= 0x01;
        std::vector<uint8_t> old(data.size());
        if (!read(area, address, old.data(), static_cast<uint32_t>(old.size())))
            return errWRITE;
        // 0x3c programmed over 0xf0 leaves 0x30, which is why flash must be erased to 0xff before
        // new data comes out as sent.
        for (size_t i = 0; i < data.size(); ++i)
            old[i] &= data[i];
        return store(area, offset, old) ? statusOK : errWRITE;
    }

    int erase(uint32_t start, uint32_t size) const {
        return store(areas[0], start - flashBase, std::vector<uint8_t>(size, 0xff)) ? statusOK
                                                                                    : errERASE;
    }

private:
    std::vector<uint8_t> fixedContent(const Area &area) const {
        if (area.base == featureBase)
            return std::vector<uint8_t>(featureSize, 0x00);
        // RDP byte 0xAA is level 0; any other value means readout protection.
        const uint8_t rdp = record.flag("read_protected") ? 0x55 : 0xaa;
        // The fourth byte is the complement of the RDP byte: 0xaa is followed by 0x55, and 0x55 by
        // 0xaa. The cast is needed because ~ works on an int.
        return {0xec, rdp,  0x13, static_cast<uint8_t>(~rdp),
                0xff, 0xff, 0xff, 0xff,
                0xff, 0x0f, 0x00, 0xf0,
                0xff, 0xff, 0xff, 0xff};
    }

    // A lock byte of 0x00 locks its 32-byte OTP block for good.
    bool otpBlocksOpen(const Area &area, uint32_t offset, size_t length) const {
        uint8_t locks[16];
        // Lock bytes that cannot be read count as locked, so the write is refused.
        if (!read(area, otpBase + otpDataSize, locks, sizeof locks))
            return false;
        // Each block the write touches must be open: 40 bytes from offset 24 reach into blocks 0
        // and 1. Offsets from otpDataSize on are the lock bytes themselves, which are not subject
        // to a lock.
        for (uint32_t o = offset; o < offset + length && o < otpDataSize; ++o) {
            if (locks[o / otpBlockSize] == 0x00)
                return false;
        }
        return true;
    }

    bool store(const Area &area, uint32_t offset, const std::vector<uint8_t> &bytes) const {
        const int fd = ::open(area.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        ::close(fd);
        return n == static_cast<ssize_t>(bytes.size());
    }

    // A reference, so the record must outlive this object, and changes made to it while a request
    // is handled are seen here at once.
    const Record &record;
    std::vector<Area> areas;
};

// What carrying out a block gave: the status to report once the busy time is over, and that time
// in milliseconds.
struct Outcome {
    int status = statusOK;
    long long busyMs = 0;
};

// Expects a pending block that download() has accepted, so the data is not empty and a command has
// its full length. The memory is changed right here; the busy time is merely reported.
Outcome execute(const Memory &memory, Record &record, const PendingDownload &pending) {
    const std::vector<uint8_t> &d = pending.data;
    const bool locked = record.flag("read_protected");
    if (pending.block == 0) {
        switch (d[0]) {
        case cmdSetAddress:
            // An address outside the known areas is refused, and the pointer keeps its former
            // value.
            if (!memory.areaOf(le32(&d[1])))
                return {errTARGET, 0};
            record.setNumber("pointer", le32(&d[1]));
            return {};
        case cmdErase:
            if (locked)
                return {errVENDOR, 0};
            // An erase command without an address means the whole flash.
            if (d.size() == 1)
                return {memory.erase(flashBase, flashSize), scaled(record, 8000)};
            if (const Sector *s = sectorAt(le32(&d[1])))
                return {memory.erase(s->start, s->size), eraseMs(record, s->size)};
            return {errTARGET, 0};
        default: // read unprotect: mass erase, then the device restarts
            record.erase("read_protected");
            return {memory.erase(flashBase, flashSize), 0};
        }
    }
    if (locked)
        return {errVENDOR, 0};
    // The failed block still costs its programming time, so the host learns of the error as late
    // as it would of success.
    if (pending.fails) // as a failed programming step: the block is not written
        return {errWRITE, writeMs(record, d.size())};
    // Data blocks are numbered from 2: block 2 goes to the pointer itself and block 5 lies 3 *
    // transferSize behind it. The pointer does not move.
    const uint32_t address = static_cast<uint32_t>(record.number("pointer")) +
                             (pending.block - 2u) * uint32_t(transferSize);
    const Memory::Area *area = memory.areaOf(address);
    // The whole block has to fit; one that runs over the end of its area is refused, not cut.
    if (!area || !area->writable || address - area->base + d.size() > area->size)
        return {errTARGET, 0};
    const int status = memory.program(*area, address, d);
    if (status == statusOK)
        logWrite(address, d.size());
    return {status, writeMs(record, d.size())};
}

// Counts data blocks for the vanishing knob; true when the device drops off the bus now.
bool vanishes(const StateFolder &folder, Record &record) {
    if (!record.has("vanish_after_blocks"))
        return false;
    // The value is the number of blocks that still get through: with 2, two blocks count it down
    // to 0 and the third makes the device vanish. Downloads and uploads share the count.
    const long long left = record.number("vanish_after_blocks");
    if (left > 0) {
        record.setNumber("vanish_after_blocks", left - 1);
        return false;
    }
    record.erase("vanish_after_blocks");
    // The time until the device is back is replug_ms, or else reenum_ms, or else 300.
    folder.detach(record, record.number("replug_ms", record.number("reenum_ms", 300)), false);
    return true;
}

// True when this data block (counted from 1 per open handle) is the one error_at_block or
// error_at_block_once names in this direction; the once knob goes as it fires.
bool failsHere(Record &record, long long block, bool download) {
    const std::string in = record.text("error_in");
    // Without error_in the fault applies to both directions.
    if (!in.empty() && in != (download ? "download" : "upload"))
        return false;
    if (record.has("error_at_block_once") && record.number("error_at_block_once") == block) {
        record.erase("error_at_block_once");
        return true;
    }
    return record.has("error_at_block") && record.number("error_at_block") == block;
}

// execute() relies on these lengths: an address command is the command byte and four address
// bytes. The list of commands can be uploaded but is no command to download, so it is refused
// here.
bool validCommand(const std::vector<uint8_t> &d) {
    switch (d[0]) {
    case cmdSetAddress:
        return d.size() == 5;
    case cmdErase:
        return d.size() == 1 || d.size() == 5;
    case cmdReadUnprotect:
        return d.size() == 1;
    default:
        return false;
    }
}

// USB lets the host ask for fewer bytes than there are, so the answer is cut to the requested
// length. The return value is the number of bytes transferred.
int reply(const ControlRequest &rq, const std::vector<uint8_t> &bytes) {
    const size_t n = std::min<size_t>(rq.length, bytes.size());
    if (n)
        std::memcpy(rq.data, bytes.data(), n);
    return static_cast<int>(n);
}

int statusReply(const ControlRequest &rq, const Record &record, int status, long long pollMs,
                int state) {
    // The poll time is a 24-bit field sent low byte first: 550 ms is 0x000226 and goes out as
    // 0x26, 0x02, 0x00. poll_ms lengthens what the host is told, not the time the device is busy.
    const long long poll = std::clamp(pollMs + record.number("poll_ms", 0), 0LL, 0xffffffLL);
    return reply(rq, {static_cast<uint8_t>(status), static_cast<uint8_t>(poll & 0xff),
                      static_cast<uint8_t>((poll >> 8) & 0xff),
                      static_cast<uint8_t>((poll >> 16) & 0xff), static_cast<uint8_t>(state), 0});
}

int getStatus(const StateFolder &folder, Record &record, PendingDownload &pending,
              const Memory &memory, const ControlRequest &rq) {
    const int state = static_cast<int>(record.number("state", dfuIDLE));
    const long long reenumMs = record.number("reenum_ms", 300);
    if (state == dfuDNLOAD_SYNC) {
        if (!pending.present) { // taken by a process that has gone: nothing left to do
            record.setNumber("state", dfuDNLOAD_IDLE);
            return statusReply(rq, record, statusOK, 0, dfuDNLOAD_IDLE);
        }
        // Has to be noted before the pending block is cleared below.
        const bool unprotect = pending.block == 0 && pending.data[0] == cmdReadUnprotect;
        const Outcome out = execute(memory, record, pending);
        pending = PendingDownload();
        record.setNumber("state", dfuDNBUSY);
        record.setNumber("busy_until", nowMs() + out.busyMs);
        record.setNumber("result", out.status);
        // This answer says statusOK even if the block has failed; the stored result follows with
        // the first GETSTATUS after the busy time.
        const int n = statusReply(rq, record, statusOK, out.busyMs, dfuDNBUSY);
        if (unprotect)
            folder.detach(record, reenumMs, false);
        return n;
    }
    if (state == dfuDNBUSY) {
        const long long left = record.number("busy_until") - nowMs();
        // A host that asks too early gets the remaining time and the same state again. With a busy
        // time of 0 the next request goes straight on to the result.
        if (left > 0)
            return statusReply(rq, record, statusOK, left, dfuDNBUSY);
        const int result = static_cast<int>(record.number("result", statusOK));
        record.setNumber("state", result == statusOK ? dfuDNLOAD_IDLE : dfuERROR);
        record.setNumber("status", result);
        record.erase("busy_until");
        record.erase("result");
        return statusReply(rq, record, result, 0, result == statusOK ? dfuDNLOAD_IDLE : dfuERROR);
    }
    if (state == dfuMANIFEST_SYNC) {
        // Not manifestation-tolerant: once it has said dfuMANIFEST it starts the application.
        const bool stays = record.flag("stay_in_app");
        // The device goes away before it answers, so the host sees a lost device in place of
        // dfuMANIFEST.
        if (record.flag("drop_on_leave")) {
            folder.detach(record, reenumMs, stays);
            return LIBUSB_ERROR_NO_DEVICE;
        }
        const int n = statusReply(rq, record, statusOK, 0, dfuMANIFEST);
        folder.detach(record, reenumMs, stays);
        return n;
    }
    return statusReply(rq, record, static_cast<int>(record.number("status", statusOK)), 0, state);
}

int download(const StateFolder &folder, Record &record, PendingDownload &pending,
             long long &dataBlocks, const ControlRequest &rq) {
    const int state = static_cast<int>(record.number("state", dfuIDLE));
    // After a block the state is dfuDNLOAD_SYNC, so a host that sends the next one without polling
    // GETSTATUS until dfuDNLOAD_IDLE is refused.
    if (state != dfuIDLE && state != dfuDNLOAD_IDLE)
        return stall(record, errSTALLEDPKT);
    if (rq.length == 0) { // leave: manifestation starts with the next GETSTATUS
        // Leaving needs a finished download step before it, such as a set-address command;
        // straight from dfuIDLE it is refused.
        if (state != dfuDNLOAD_IDLE)
            return stall(record, errSTALLEDPKT);
        record.setNumber("state", dfuMANIFEST_SYNC);
        return 0;
    }
    if (rq.length > transferSize || rq.value == 1)
        return stall(record, errSTALLEDPKT);
    std::vector<uint8_t> data(rq.data, rq.data + rq.length);
    if (rq.value == 0 && !validCommand(data))
        return stall(record, errSTALLEDPKT);
    // Comes before the block is kept, so a block that meets the vanishing device is lost and never
    // programmed.
    if (rq.value >= 2 && vanishes(folder, record))
        return LIBUSB_ERROR_NO_DEVICE;
    pending.present = true;
    pending.block = rq.value;
    pending.data = std::move(data);
    // The order of the conditions matters: commands stop at the first one and do not advance the
    // count of data blocks.
    pending.fails = rq.value >= 2 && failsHere(record, ++dataBlocks, true);
    record.setNumber("state", dfuDNLOAD_SYNC);
    return rq.length;
}

int upload(const StateFolder &folder, Record &record, const Memory &memory, long long &dataBlocks,
           const ControlRequest &rq) {
    const int state = static_cast<int>(record.number("state", dfuIDLE));
    if ((state != dfuIDLE && state != dfuUPLOAD_IDLE) || rq.value == 1 || rq.length > transferSize)
        return stall(record, errSTALLEDPKT);
    std::vector<uint8_t> bytes;
    if (rq.value == 0) {
        bytes = {cmdGetCommands, cmdSetAddress, cmdErase, cmdReadUnprotect};
    } else {
        if (vanishes(folder, record))
            return LIBUSB_ERROR_NO_DEVICE;
        // Counted ahead of the protection check, so a read that is refused for protection still
        // uses up a block number.
        const bool fails = failsHere(record, ++dataBlocks, false);
        // Readout protection refuses a read of every memory, OTP included.
        if (record.flag("read_protected"))
            return stall(record, errVENDOR);
        if (fails) // a block lost on the wire: the request stalls
            return stall(record, errUNKNOWN);
        const uint32_t address = static_cast<uint32_t>(record.number("pointer")) +
                                 (rq.value - 2u) * uint32_t(transferSize);
        const Memory::Area *area = memory.areaOf(address);
        if (!area || (area->base == otpBase && record.flag("otp_read_fails")))
            return stall(record, errTARGET);
        // A read that reaches the end of the area is shortened to what is left, which the state
        // below takes as the end of the upload.
        bytes.resize(std::min<uint32_t>(rq.length, area->base + area->size - address));
        if (!memory.read(*area, address, bytes.data(), static_cast<uint32_t>(bytes.size())))
            return stall(record, errUNKNOWN);
    }
    // The command list has 4 bytes: a request for 64 gets a short answer and returns to dfuIDLE, a
    // request for exactly 4 leaves dfuUPLOAD_IDLE.
    const int n = reply(rq, bytes);
    // A short block ends the upload.
    record.setNumber("state", n < rq.length ? dfuIDLE : dfuUPLOAD_IDLE);
    return n;
}

// Refusals here return the pipe error directly instead of calling stall(), so a bad descriptor
// request leaves the DFU state as it is.
int standardRequest(const std::string &id, const Record &record, const ControlRequest &rq) {
    if (rq.requestType != LIBUSB_ENDPOINT_IN)
        return LIBUSB_ERROR_PIPE;
    if (rq.request == LIBUSB_REQUEST_GET_STATUS)
        return reply(rq, {0, 0});
    if (rq.request != LIBUSB_REQUEST_GET_DESCRIPTOR)
        return LIBUSB_ERROR_PIPE;
    const int index = rq.value & 0xff;
    // The high byte of the value is the descriptor type, the low byte its index.
    switch (rq.value >> 8) {
    case LIBUSB_DT_DEVICE:
        return reply(rq, deviceDescriptor());
    case LIBUSB_DT_CONFIG:
        return index == 0 ? reply(rq, configDescriptor()) : LIBUSB_ERROR_PIPE;
    case LIBUSB_DT_STRING: {
        // A device without a readable serial number stalls its request; one with an empty
        // serial number sends an empty string.
        const std::string how = record.text("serial_string");
        if (index == serialIndex && how == "none")
            return LIBUSB_ERROR_PIPE;
        // An empty vector means that there is no such string. An empty serial number still yields
        // a descriptor of two bytes, so the two cases stay apart.
        const std::vector<uint8_t> s = stringDescriptor(
            index,
            index == serialIndex && how == "empty" ? std::string() : reportedSerial(id, record));
        return s.empty() ? LIBUSB_ERROR_PIPE : reply(rq, s);
    }
    case dfuFunctionalType:
        return reply(rq, dfuFunctionalDescriptor());
    default:
        return LIBUSB_ERROR_PIPE;
    }
}

} // namespace

// Gives null outside the range, which stringDescriptor() depends on, as it passes on whatever
// index the host asked for.
const char *altName(int alt) {
    return alt >= 0 && alt < altCount ? altNames[alt] : nullptr;
}

std::vector<uint8_t> deviceDescriptor() {
    std::vector<uint8_t> d = {18, LIBUSB_DT_DEVICE};
    putLe16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    putLe16(d, vendorId);
    putLe16(d, productId);
    putLe16(d, deviceRelease);
    // The 1, 2 and 3 are indices the host resolves through stringDescriptor(); the last 1 is the
    // number of configurations.
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

std::vector<uint8_t> dfuFunctionalDescriptor() {
    // will-detach, upload, download; not manifestation-tolerant.
    std::vector<uint8_t> d = {9, dfuFunctionalType, 0x0b};
    putLe16(d, 255);
    putLe16(d, transferSize);
    putLe16(d, 0x011a);
    return d;
}

std::vector<uint8_t> configDescriptor() {
    std::vector<uint8_t> d = {9, LIBUSB_DT_CONFIG};
    // The total covers the header, one interface descriptor for each alternate setting and the
    // functional descriptor. With four settings that is 9 + 36 + 9 = 54, and it must change with
    // anything added below.
    putLe16(d, 9 + altCount * 9 + 9);
    d.insert(d.end(), {1, 1, 0, 0xc0, 50});
    for (int alt = 0; alt < altCount; ++alt)
        d.insert(d.end(), {9, LIBUSB_DT_INTERFACE, 0, static_cast<uint8_t>(alt), 0, 0xfe, 0x01,
                           0x02, static_cast<uint8_t>(firstAltString + alt)});
    const std::vector<uint8_t> dfu = dfuFunctionalDescriptor();
    d.insert(d.end(), dfu.begin(), dfu.end());
    return d;
}

std::vector<uint8_t> stringDescriptor(int index, const std::string &serial) {
    switch (index) {
    case 0:
        return {4, LIBUSB_DT_STRING, 0x09, 0x04};
    case 1:
        return utf16Descriptor("STMicroelectronics");
    case 2:
        return utf16Descriptor("STM32  BOOTLOADER");
    case serialIndex:
        return utf16Descriptor(serial);
    default:
        if (const char *name = altName(index - firstAltString))
            return utf16Descriptor(name);
        return {};
    }
}

// Returns the number of bytes transferred or a libusb error code. The pending block and the block
// count come from the caller, apart from the record, so a block can be gone while the record still
// says dfuDNLOAD_SYNC; getStatus() allows for that.
int handleControl(const StateFolder &folder, const std::string &id, Record &record,
                  PendingDownload &pending, long long &dataBlocks, const ControlRequest &rq) {
    if ((rq.requestType & LIBUSB_REQUEST_TYPE_CLASS) == 0)
        return standardRequest(id, record, rq);
    const bool in = rq.requestType & LIBUSB_ENDPOINT_IN;
    // The mask drops the direction bit, which each request below checks for itself.
    if ((rq.requestType & 0x7f) != (LIBUSB_REQUEST_TYPE_CLASS | LIBUSB_RECIPIENT_INTERFACE) ||
        rq.index != 0)
        return stall(record, errSTALLEDPKT);
    const Memory memory(folder, id, record);
    const int state = static_cast<int>(record.number("state", dfuIDLE));
    switch (rq.request) {
    case DFU_GETSTATUS:
        return in ? getStatus(folder, record, pending, memory, rq) : stall(record, errSTALLEDPKT);
    case DFU_GETSTATE:
        return in ? reply(rq, {static_cast<uint8_t>(state)}) : stall(record, errSTALLEDPKT);
    case DFU_CLRSTATUS:
        // This is the one way out of dfuERROR by request, as ABORT is refused in that state.
        if (in || state != dfuERROR)
            return stall(record, errSTALLEDPKT);
        record.setNumber("state", dfuIDLE);
        record.setNumber("status", statusOK);
        return 0;
    case DFU_ABORT:
        if (in || state == dfuERROR || state == dfuDNBUSY || state == dfuMANIFEST)
            return stall(record, errSTALLEDPKT);
        // A block that was sent but not yet followed by GETSTATUS is dropped here and never
        // reaches the memory.
        pending = PendingDownload();
        record.setNumber("state", dfuIDLE);
        record.setNumber("status", statusOK);
        return 0;
    case DFU_DNLOAD:
        return in ? stall(record, errSTALLEDPKT)
                  : download(folder, record, pending, dataBlocks, rq);
    case DFU_UPLOAD:
        return in ? upload(folder, record, memory, dataBlocks, rq) : stall(record, errSTALLEDPKT);
    default: // DETACH is for run-time mode; the boot-loader has no use for it
        return stall(record, errSTALLEDPKT);
    }
}

} // namespace usbemu
