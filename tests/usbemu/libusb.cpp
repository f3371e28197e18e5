// The libusb functions dfu-util 0.9 and 0.11 call, served by the emulated boot-loaders of the
// state folder instead of real hardware. Only libusb's entry points leave this library.

#pragma GCC visibility push(default)
#include <libusb.h>
#pragma GCC visibility pop

#include "emudevice.h"
#include "emustate.h"
#include "hotplug.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

using namespace usbemu;

// Answers libusb calls from device records in a state folder. Listing the bus turns the visible
// records into reference-counted device objects, and opening one wraps it in a handle that holds a
// reference of its own. Calls through a handle go by way of withDevice, which locks the folder,
// checks that the same enumeration is still on the bus, runs the operation and saves a changed
// record; control transfers are passed on from there to handleControl. Hot-plug calls go to the
// context's hub, whose thread queues events until one of the event-handling functions delivers
// them on its caller's thread.
struct libusb_context {
    // Hot-plug registrations and events; the folder watcher starts with the first one.
    usbemu::HotplugHub hotplug{StateFolder::fromEnvironment()};
};

// One enumeration of a device: it is dead once the device has left the bus since.
struct libusb_device {
    // Starts at 1 for whoever creates the object; libusb_unref_device deletes it when the count
    // reaches 0.
    int refs = 1;
    std::string id; // the device's folder in the state folder
    // Copied from the record when the object is made and compared with it by withDevice: an object
    // made at generation 3 gets LIBUSB_ERROR_NO_DEVICE once the record says 4.
    long long generation = 0;
    // Port and address fit a byte, since ports end at 255 and addresses at 127. Both are copies,
    // so they can still be read after the device has gone.
    uint8_t port = 0;
    uint8_t address = 0;
};

struct libusb_device_handle {
    // A reference taken by libusb_open and given back by libusb_close, so the device outlives the
    // list it came from.
    libusb_device *dev = nullptr;
    // Needed for releasing the interface and for choosing an alternate setting; control transfers
    // do not look at it.
    bool claimed = false;
    // Starts at 0 with each open, so the count does not carry over to another handle.
    long long dataBlocks = 0; // moved through this handle, for error_at_block
};

namespace {

// DNLOAD taken but not yet carried out, per device enumeration.
PendingDownload &pendingDownload(const libusb_device *dev) {
    // The map lives in this process, not in the state folder, so another run does not see a
    // download still pending here. The key joins id and generation, such as "a:3": device objects
    // of one enumeration share an entry, while a new generation starts with a fresh one.
    // References into a std::map stay valid when other entries are added.
    static std::map<std::string, PendingDownload> map;
    return map[dev->id + ":" + std::to_string(dev->generation)];
}

// Runs `fn` on the device's record under the folder lock when that enumeration of the device
// is still on the bus; a changed record is written back.
template <typename Fn> int withDevice(const libusb_device *dev, Fn fn) {
    // Read anew on each call. With the variable unset there is no bus, so the device counts as
    // gone.
    const std::string root = StateFolder::fromEnvironment();
    if (root.empty())
        return LIBUSB_ERROR_NO_DEVICE;
    const StateFolder folder(root);
    // Held until this function returns, so load, check, change and save are one step to other
    // processes using the folder.
    const FolderLock lock(root);
    if (!lock.held())
        return LIBUSB_ERROR_IO;
    Record record;
    // The record must load before it can be judged. A device that has left and come back is
    // visible again, and only the generation shows that this object belongs to the earlier
    // enumeration.
    if (!record.load(folder.recordPath(dev->id)) || !StateFolder::visible(record) ||
        record.number("generation") != dev->generation)
        return LIBUSB_ERROR_NO_DEVICE;
    // Kept for two uses: to skip the write when nothing changed, and to let saveDevice tell
    // whether the presence file must be rewritten too.
    const Record before = record;
    const int result = fn(folder, record);
    // Changes are saved whatever `fn` returned, so a request that fails can still leave a new
    // device state behind. If saving fails, LIBUSB_ERROR_IO replaces the result of `fn`.
    if (record.values != before.values && !folder.saveDevice(dev->id, record, &before))
        return LIBUSB_ERROR_IO;
    return result;
}

// Writes one line per control transfer, with the value the caller gets back. The file is opened
// for appending and closed each time, so runs of several programs can add to one trace.
void trace(const libusb_device *dev, const ControlRequest &rq, int result) {
    const char *path = std::getenv("KELVANE_USBEMU_TRACE");
    if (!path || !*path)
        return;
    if (FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, "%s type=0x%02x req=%u value=%u index=%u length=%u -> %d\n",
                     dev->id.c_str(), rq.requestType, rq.request, rq.value, rq.index, rq.length,
                     result);
        std::fclose(f);
    }
}

// A trace line of what a program did with the bus: "PROGRAM WHAT at=SECONDS", e.g. "dfu-util
// init at=1797492550.356963" (seconds of the wall clock, to the microsecond).
void traceCall(const std::string &what) {
    const char *path = std::getenv("KELVANE_USBEMU_TRACE");
    if (!path || !*path)
        return;
    if (FILE *f = std::fopen(path, "a")) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Nanoseconds are cut to microseconds and padded to six digits: 5000 ns gives 5 and is
        // printed as ".000005".
        std::fprintf(f, "%s %s at=%lld.%06ld\n", program_invocation_short_name, what.c_str(),
                     static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
        std::fclose(f);
    }
}

} // namespace

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
    // Traced before the failure check, so an initialisation made to fail leaves its line too.
    traceCall("init");
    // KELVANE_USBEMU_INIT_FAILS=PROGRAM: libusb cannot be initialised in that program only.
    const char *failing = std::getenv("KELVANE_USBEMU_INIT_FAILS");
    if (failing && std::string(failing) == program_invocation_short_name)
        return LIBUSB_ERROR_OTHER;
    // With a null `ctx` nothing is created here; calls that pass a null context later share the
    // one in contextOf.
    if (ctx)
        *ctx = new libusb_context;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
    // Destroying the hub tells its watcher thread to quit and joins it. Deleting null does
    // nothing, so the default context lives on until the process ends.
    delete ctx;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option option, ...) {
    // UsbDk is a Windows backend, and this option has to be refused before the range check below
    // would accept it. Other known options succeed without effect, and their extra arguments are
    // not read.
    if (option == LIBUSB_OPTION_USE_USBDK)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    return option < LIBUSB_OPTION_MAX ? LIBUSB_SUCCESS : LIBUSB_ERROR_INVALID_PARAM;
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
    // Static because the caller receives a pointer that it does not free.
    static const libusb_version version = {1, 0, 26, 0, "", "emulated USB bus"};
    return &version;
}

const char *LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    default:
        return "**UNKNOWN**";
    }
}

// Each listing makes new objects, so the same device has a different pointer in two listings.
// Without a state folder the result is an empty but allocated list and a count of 0.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list) {
    std::vector<libusb_device *> found;
    const std::string root = StateFolder::fromEnvironment();
    if (!root.empty()) {
        const StateFolder folder(root);
        const FolderLock lock(root);
        for (const std::string &id : folder.ids()) {
            Record r;
            // Records that cannot be read and devices not in DFU mode on the bus right now are
            // left out.
            if (!r.load(folder.recordPath(id)) || !StateFolder::visible(r))
                continue;
            auto *dev = new libusb_device;
            dev->id = id;
            dev->generation = r.number("generation");
            dev->port = static_cast<uint8_t>(r.number("port"));
            dev->address = static_cast<uint8_t>(r.number("address"));
            found.push_back(dev);
        }
    }
    // One slot more than there are devices: two devices take three slots, and calloc leaves the
    // last one null. libusb_free_device_list stops at that null.
    auto **out = static_cast<libusb_device **>(std::calloc(found.size() + 1, sizeof(void *)));
    if (!out) {
        // Nobody else holds a reference yet, so the objects are deleted directly.
        for (libusb_device *d : found)
            delete d;
        return LIBUSB_ERROR_NO_MEM;
    }
    for (size_t i = 0; i < found.size(); ++i)
        out[i] = found[i];
    *list = out;
    traceCall("list " + std::to_string(found.size()));
    return static_cast<ssize_t>(found.size());
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
    // Null is accepted here, unlike in libusb_ref_device.
    if (dev && --dev->refs == 0)
        delete dev;
}

// With `unref_devices` zero only the array goes, and the caller keeps the references. For a device
// opened from the list the count runs 1, 2 at open, 1 here and 0 at close.
void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (!list)
        return;
    if (unref_devices) {
        for (libusb_device **d = list; *d; ++d)
            libusb_unref_device(*d);
    }
    // The array came from calloc, so it must go back through free, not delete.
    std::free(list);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *) {
    // The emulation has a single bus, the "1" of the "1-PORT" paths.
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) {
    return dev->address;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers,
                                        int port_numbers_len) {
    if (port_numbers_len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    // Without hubs the path to a device is one port long.
    port_numbers[0] = dev->port;
    return 1;
}

// All emulated devices share one descriptor, so the device argument is not used. The folder is not
// read, and the call also works for a device that has gone.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *,
                                             struct libusb_device_descriptor *desc) {
    const std::vector<uint8_t> d = deviceDescriptor();
    // USB sends 16-bit fields low byte first: bytes 0x34, 0x12 give 0x1234.
    const auto le16 = [&](int i) { return static_cast<uint16_t>(d[i] | d[i + 1] << 8); };
    desc->bLength = d[0];
    desc->bDescriptorType = d[1];
    desc->bcdUSB = le16(2);
    desc->bDeviceClass = d[4];
    desc->bDeviceSubClass = d[5];
    desc->bDeviceProtocol = d[6];
    desc->bMaxPacketSize0 = d[7];
    desc->idVendor = le16(8);
    desc->idProduct = le16(10);
    desc->bcdDevice = le16(12);
    desc->iManufacturer = d[14];
    desc->iProduct = d[15];
    desc->iSerialNumber = d[16];
    desc->bNumConfigurations = d[17];
    return LIBUSB_SUCCESS;
}

namespace {

// The parsed configuration in one block; `config` comes first so that the pointer handed
// out is the block's own.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor alts[altCount];
    // The copy in libusb_get_config_descriptor takes all that follows the last interface
    // descriptor, so configDescriptor must not put more than nine bytes there.
    unsigned char dfuExtra[9];
};

} // namespace

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *, uint8_t config_index,
                                             struct libusb_config_descriptor **config) {
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // Split as libusb does: bytes after an interface descriptor are that alternate
    // setting's extra bytes, so the functional descriptor lands on the last one.
    const std::vector<uint8_t> raw = configDescriptor();
    // The braces zero the block, so fields not set below, such as the endpoint pointers and the
    // extra bytes of the earlier settings, are null or 0.
    auto *block = new ConfigBlock{};
    libusb_config_descriptor &c = block->config;
    c.bLength = raw[0];
    c.bDescriptorType = raw[1];
    c.wTotalLength = static_cast<uint16_t>(raw[2] | raw[3] << 8);
    c.bNumInterfaces = raw[4];
    c.bConfigurationValue = raw[5];
    c.iConfiguration = raw[6];
    c.bmAttributes = raw[7];
    c.MaxPower = raw[8];
    // The pointers from here on lead into the same block, which must therefore be neither copied
    // nor freed in parts.
    c.interface = &block->interface;
    block->interface.altsetting = block->alts;
    block->interface.num_altsetting = altCount;
    for (int alt = 0; alt < altCount; ++alt) {
        // The configuration descriptor takes the first 9 bytes and each setting 9 more, so setting
        // 0 starts at byte 9 and setting 1 at byte 18.
        const uint8_t *p = &raw[9 + 9 * alt];
        libusb_interface_descriptor &a = block->alts[alt];
        a.bLength = p[0];
        a.bDescriptorType = p[1];
        a.bInterfaceNumber = p[2];
        a.bAlternateSetting = p[3];
        a.bNumEndpoints = p[4];
        a.bInterfaceClass = p[5];
        a.bInterfaceSubClass = p[6];
        a.bInterfaceProtocol = p[7];
        a.iInterface = p[8];
    }
    // The first byte after the last setting; with four settings it would be 9 + 36 = 45.
    const size_t extraAt = 9 + 9 * altCount;
    std::copy(raw.begin() + extraAt, raw.end(), block->dfuExtra);
    block->alts[altCount - 1].extra = block->dfuExtra;
    block->alts[altCount - 1].extra_length = static_cast<int>(raw.size() - extraAt);
    *config = &block->config;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
    // The cast holds because `config` is the block's first member. Only pointers from
    // libusb_get_config_descriptor, or null, may be passed.
    delete reinterpret_cast<ConfigBlock *>(config);
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
    // A device node this user may not open, as without the udev rule.
    const int r = withDevice(dev, [](const StateFolder &, Record &record) {
        return record.flag("open_denied") ? LIBUSB_ERROR_ACCESS : LIBUSB_SUCCESS;
    });
    if (r != LIBUSB_SUCCESS)
        return r;
    auto *h = new libusb_device_handle;
    h->dev = libusb_ref_device(dev);
    *dev_handle = h;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle) {
    if (!dev_handle)
        return;
    // The device pointer is read from the handle, so the handle has to be deleted last.
    libusb_unref_device(dev_handle->dev);
    delete dev_handle;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle) {
    // The pointer is borrowed: no reference is added, and a caller that keeps it past libusb_close
    // must take one.
    return dev_handle->dev;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *h, int interface_number) {
    // The empty operation is there for withDevice's checks alone. They come first, so a device
    // that has gone reports LIBUSB_ERROR_NO_DEVICE even for a wrong interface number.
    const int r = withDevice(h->dev, [](const StateFolder &, Record &) { return 0; });
    if (r != LIBUSB_SUCCESS)
        return r;
    if (interface_number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    h->claimed = true;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *h, int interface_number) {
    if (interface_number != 0 || !h->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    // Cleared before the bus is checked, so the handle is no longer claimed even when the device
    // has gone and the call returns an error.
    h->claimed = false;
    return withDevice(h->dev, [](const StateFolder &, Record &) { return 0; });
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *h, int interface_number,
                                                 int alternate_setting) {
    if (interface_number != 0 || !h->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    const int r = withDevice(h->dev, [](const StateFolder &, Record &) { return 0; });
    if (r != LIBUSB_SUCCESS)
        return r;
    // The boot-loader serves every memory whatever the setting; the setting only names it.
    return alternate_setting >= 0 && alternate_setting < altCount ? LIBUSB_SUCCESS
                                                                  : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *h) {
    // The pending download is dropped and the record restarted under one lock. Otherwise a block
    // taken before the reset could still be carried out by the restarted boot-loader.
    const int r = withDevice(h->dev, [&](const StateFolder &, Record &record) {
        pendingDownload(h->dev) = PendingDownload();
        StateFolder::restart(record);
        return LIBUSB_SUCCESS;
    });
    // libusb documents LIBUSB_ERROR_NOT_FOUND as the answer to a reset after which the device must
    // be looked for again.
    return r == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_ERROR_NOT_FOUND : r;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *h, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength, unsigned int) {
    // A null buffer is fine only for a request without a data stage. The timeout argument has no
    // name because it is not used.
    if (!h || (wLength && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    ControlRequest rq;
    rq.requestType = request_type;
    rq.request = bRequest;
    rq.value = wValue;
    rq.index = wIndex;
    rq.data = data;
    rq.length = wLength;
    // The pending download is looked up inside the operation, hence only for an enumeration that
    // is still on the bus.
    const int result = withDevice(h->dev, [&](const StateFolder &folder, Record &record) {
        return handleControl(folder, h->dev->id, record, pendingDownload(h->dev), h->dataBlocks,
                             rq);
    });
    // Runs after withDevice has released the folder lock, and also records transfers that failed.
    trace(h->dev, rq, result);
    return result;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t desc_index,
                                                   unsigned char *data, int length) {
    if (desc_index == 0 || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A descriptor gives its length in one byte, so 255 bytes hold the longest one.
    unsigned char buf[255];
    // String 0 is the table of languages, whose first entry is needed to ask for the text itself.
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    LIBUSB_DT_STRING << 8, 0, buf, sizeof buf, 1000);
    if (r < 0)
        return r;
    // Two header bytes and one language id make four; a shorter answer has no language to use. The
    // bytes 04 03 09 04 give id 0x0409.
    if (r < 4)
        return LIBUSB_ERROR_IO;
    const uint16_t langid = static_cast<uint16_t>(buf[2] | buf[3] << 8);
    r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | desc_index), langid,
                                buf, sizeof buf, 1000);
    if (r < 0)
        return r;
    // Rejects another descriptor type, and a descriptor that claims more bytes than arrived, which
    // would make the loop read leftovers of the first answer.
    if (r < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] > r)
        return LIBUSB_ERROR_IO;
    // UTF-16LE to ASCII; whatever is not ASCII becomes '?'.
    int out = 0;
    // Text starts after the two header bytes. For "AB" the length byte is 6, so i takes 2 and 4;
    // with `length` 2 only "A" fits beside the terminator. An odd last byte is ignored, and a
    // character outside the 16-bit range yields two '?', one for each half.
    for (int i = 2; i + 1 < buf[0] && out < length - 1; i += 2)
        data[out++] = (buf[i + 1] || (buf[i] & 0x80)) ? '?' : buf[i];
    // The loop stops at `length - 1`, so there is room for the terminator; it is not counted in
    // the result.
    data[out] = 0;
    return out;
}

// Hot-plug, as libusb offers it on Linux; KELVANE_USBEMU_HOTPLUG=0 takes the capability away.

namespace {

bool hotplugOffered() {
    const char *value = std::getenv("KELVANE_USBEMU_HOTPLUG");
    // Only the exact text "0" switches hot-plug off; an unset or empty variable leaves it on.
    return !(value && std::string(value) == "0");
}

libusb_context &contextOf(libusb_context *ctx) {
    // Created on the first call with a null context. Its hub keeps the state folder named by the
    // environment at that moment.
    static libusb_context defaultContext;
    return ctx ? *ctx : defaultContext;
}

// Milliseconds of a libusb time limit; none means libusb's own 60 s.
long long limitMs(const timeval *tv) {
    if (!tv)
        return 60000;
    // Cut to whole milliseconds: 1.5 s gives 1500, and 999 microseconds give 0, which does not
    // wait.
    return static_cast<long long>(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
}

} // namespace

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY:
        return 1;
    case LIBUSB_CAP_HAS_HOTPLUG:
        // The same test guards registration, so the two answers agree.
        return hotplugOffered() ? 1 : 0;
    default:
        return 0;
    }
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context *ctx, int events, int flags,
                                                 int vendor_id, int product_id, int dev_class,
                                                 libusb_hotplug_callback_fn cb_fn, void *user_data,
                                                 libusb_hotplug_callback_handle *callback_handle) {
    if (!hotplugOffered())
        return LIBUSB_ERROR_NOT_SUPPORTED;
    const int known = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // At least one known event must be asked for, and no unknown bit may be set.
    if (!cb_fn || !(events & known) || (events & ~known))
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<uint8_t> descriptor = deviceDescriptor();
    const int vendor = descriptor[8] | descriptor[9] << 8;
    const int product = descriptor[10] | descriptor[11] << 8;
    const int deviceClass = descriptor[4];
    const auto matches = [](int wanted, int value) {
        return wanted == LIBUSB_HOTPLUG_MATCH_ANY || wanted == value;
    };
    // The filter can be settled once, because all devices here share one descriptor. It must
    // happen before `deliver` is made, since the lambda copies `events`; with 0 there it turns
    // down both kinds of event, yet the caller still gets a handle to deregister.
    if (!matches(vendor_id, vendor) || !matches(product_id, product) ||
        !matches(dev_class, deviceClass)) {
        // Nothing on this bus will ever match; the registration stays silent.
        events = 0;
    }
    libusb_context *context = &contextOf(ctx);
    // Captures by value because the hub keeps it long after this function has returned. The
    // callback is given `ctx` as the caller passed it, null included.
    const auto deliver = [=](const BusEvent &event) {
        const int kind =
            event.arrived ? LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED : LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        if (!(events & kind))
            return false;
        traceCall(std::string("hotplug ") + (event.arrived ? "arrived " : "left ") + event.id);
        // The object lives for the callback only. A callback that wants to keep the device must
        // reference or open it, or the unref below deletes it.
        auto *dev = new libusb_device;
        dev->id = event.id;
        dev->generation = event.generation;
        dev->port = static_cast<uint8_t>(event.port);
        dev->address = static_cast<uint8_t>(event.address);
        const int done = cb_fn(ctx, dev, static_cast<libusb_hotplug_event>(kind), user_data);
        libusb_unref_device(dev);
        // A nonzero answer from the callback ends its registration: true tells whoever called
        // `deliver` to remove it.
        return done != 0;
    };
    const int handle = context->hotplug.add(deliver);
    // Stored before the devices already present are reported, so a callback run from here can
    // already find its handle.
    if (callback_handle)
        *callback_handle = handle;
    // These arrivals are delivered on the calling thread before the function returns, not through
    // the hub's queue. The hub thus does not see the answer, and a finished registration has to be
    // removed here.
    if (flags & LIBUSB_HOTPLUG_ENUMERATE) {
        for (const auto &present : devicesOnBus(StateFolder::fromEnvironment(), nullptr)) {
            if (deliver(present.second)) {
                context->hotplug.remove(handle);
                break;
            }
        }
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context *ctx,
                                                    libusb_hotplug_callback_handle handle) {
    // Also wakes a thread waiting in the event handling, which then returns to its caller. An
    // unknown handle removes nothing.
    contextOf(ctx).hotplug.remove(handle);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx) {
    // The request is remembered: if no thread is waiting, the next call that handles events
    // returns without waiting.
    contextOf(ctx).hotplug.interrupt();
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed) {
    // Looked at once, before the wait. A flag set later does not end the wait by itself; that
    // takes an event or an interrupt.
    if (completed && *completed)
        return LIBUSB_SUCCESS;
    // A zero time limit hands out what is queued and returns. Running out of time counts as
    // success as well.
    contextOf(ctx).hotplug.handleEvents(limitMs(tv));
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
    // The null time limit becomes 60 s in limitMs, so the call can return with nothing having
    // happened, and callers are expected to loop.
    return libusb_handle_events_timeout_completed(ctx, nullptr, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) {
    return libusb_handle_events_timeout_completed(ctx, nullptr, nullptr);
}
