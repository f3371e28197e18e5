#pragma once

#include "presence/devicepresence.h"

#include <QVector>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

struct libusb_context;

// The presence of the boot-loader as libusb sees it, with hot-plug events where libusb
// offers them.
class UsbPresence : public DevicePresence {
public:
    // Null when libusb cannot be initialised; the reason is logged.
    static std::unique_ptr<UsbPresence> create();
    ~UsbPresence() override;
    UsbPresence(const UsbPresence &) = delete;
    UsbPresence &operator=(const UsbPresence &) = delete;

    PresenceLook look() override;
    bool hotplug() const override { return hotplugRegistered; }
    void setChangeHandler(std::function<void()> handler) override;

    // libusb's event thread: a boot-loader arrived or left.
    void changed();

private:
    explicit UsbPresence(libusb_context *context);
    void startHotplug();
    void handleEvents();

    libusb_context *const context;
    bool hotplugRegistered = false;
    int hotplugHandle = 0;
    std::atomic<bool> quit{false};
    std::thread eventThread;
    std::mutex handlerMutex;
    std::function<void()> changeHandler;
    // The worker's thread only: where the devices of the last look were, and whether one of
    // them refused to be opened.
    QVector<int> lastPlaces;
    bool denied = false;
};
