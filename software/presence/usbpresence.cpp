/*
 * Answers from libusb's device list whether a boot-loader is on the bus, and passes on arrivals
 * and departures as they happen. create sets up the context and, where hot-plug is supported, a
 * thread that waits for events; there libusb calls onHotplug, which reaches the handler through
 * changed. look works apart from this, with lastPlaces and denied as its memory between calls. The
 * handler is shared between threads and guarded by handlerMutex.
 */
#include "presence/usbpresence.h"

#include <QDebug>
#include <libusb.h>

namespace {

constexpr int bootloaderVendor = 0x0483;
constexpr int bootloaderProduct = 0xdf11;

int LIBUSB_CALL onHotplug(libusb_context *, libusb_device *, libusb_hotplug_event, void *self) {
    static_cast<UsbPresence *>(self)->changed();
    return 0; // stay registered
}

} // namespace

std::unique_ptr<UsbPresence> UsbPresence::create() {
    libusb_context *context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != LIBUSB_SUCCESS) {
        qInfo() << "libusb cannot be initialised:" << libusb_error_name(rc)
                << "- every poll lists with dfu-util";
        return nullptr;
    }
    std::unique_ptr<UsbPresence> presence(new UsbPresence(context));
    presence->startHotplug();
    qInfo() << "Looking for 0483:df11 with libusb before each listing; hot-plug events:"
            << (presence->hotplug() ? "yes" : "no");
    return presence;
}

UsbPresence::UsbPresence(libusb_context *context)
    : context(context) {}

UsbPresence::~UsbPresence() {
    if (hotplugRegistered)
        libusb_hotplug_deregister_callback(context, hotplugHandle);
    // Set before the interrupt, so that the woken thread sees it and leaves its loop. The join
    // must come before libusb_exit, as the thread still uses the context.
    quit = true;
    if (eventThread.joinable()) {
        libusb_interrupt_event_handler(context);
        eventThread.join();
    }
    libusb_exit(context);
}

void UsbPresence::startHotplug() {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return;
    // No enumerate flag is given, so devices already attached raise no event; look finds those.
    const int rc = libusb_hotplug_register_callback(
        context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), bootloaderVendor, bootloaderProduct,
        LIBUSB_HOTPLUG_MATCH_ANY, onHotplug, this, &hotplugHandle);
    if (rc != LIBUSB_SUCCESS) {
        qInfo() << "libusb hot-plug registration failed:" << libusb_error_name(rc);
        return;
    }
    hotplugRegistered = true;
    eventThread = std::thread([this] { handleEvents(); });
}

// Hot-plug callbacks run here, inside libusb's event handling.
void UsbPresence::handleEvents() {
    while (!quit) {
        timeval limit{60, 0};
        const int rc = libusb_handle_events_timeout_completed(context, &limit, nullptr);
        if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED) {
            // The idle polling goes on; only the early wake-up is lost.
            qWarning() << "libusb event handling failed:" << libusb_error_name(rc)
                       << "- no more hot-plug events";
            return;
        }
    }
}

void UsbPresence::setChangeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(handlerMutex);
    changeHandler = std::move(handler);
}

void UsbPresence::changed() {
    // The lock is held during the call, so a handler that calls setChangeHandler would deadlock.
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (changeHandler)
        changeHandler();
}

PresenceLook UsbPresence::look() {
    PresenceLook result;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    // The answer stays Unknown, and lastPlaces and denied keep their values for the next look.
    if (count < 0)
        return result;
    QVector<libusb_device *> found;
    QVector<int> places;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
            descriptor.idVendor == bootloaderVendor && descriptor.idProduct == bootloaderProduct) {
            found.append(list[i]);
            // Bus and address in one number: bus 1, address 5 gives 261.
            places.append(libusb_get_bus_number(list[i]) << 8 | libusb_get_device_address(list[i]));
        }
    }
    result.answer = found.isEmpty() ? PresenceLook::None : PresenceLook::Some;

    // Opened once per arrival, and again while refused: the system may grant access a moment
    // after the device appears.
    bool refused = false;
    // When the last device has left, the changed places still lead in here, and denied falls back
    // to false.
    if (places != lastPlaces || denied) {
        for (libusb_device *device : qAsConst(found)) {
            libusb_device_handle *handle = nullptr;
            const int rc = libusb_open(device, &handle);
            if (rc == LIBUSB_SUCCESS)
                libusb_close(handle);
            else if (rc == LIBUSB_ERROR_ACCESS)
                refused = true;
        }
        // Compared before the two fields are updated: a lasting refusal is logged once, and again
        // only after the places change or access was granted in between.
        if (refused && (!denied || places != lastPlaces))
            qWarning() << "A device 0483:df11 is on the bus, but this user may not open it:"
                       << libusb_error_name(LIBUSB_ERROR_ACCESS);
        denied = refused;
        lastPlaces = places;
    }
    // The 1 also drops the list's reference to each device, so the pointers in found must not be
    // used after this.
    libusb_free_device_list(list, 1);
    result.accessDenied = denied;
    return result;
}
