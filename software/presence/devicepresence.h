#pragma once

#include <functional>

// One look at the bus for the boot-loader (USB 0483:df11).
struct PresenceLook {
    enum Answer {
        Unknown, // the bus could not be asked: list with dfu-util as ever
        None,    // no such device: a listing would show none
        Some,    // one or more: list with dfu-util
    };
    Answer answer = Unknown;
    // A device is there that this user may not open.
    bool accessDenied = false;
};

// Tells the worker whether a listing is worth its cost, and wakes it on arrivals and
// departures. It never talks to the device: dfu-util does.
class DevicePresence {
public:
    virtual ~DevicePresence() = default;
    virtual PresenceLook look() = 0;
    // True when arrivals and departures reach the change handler as they happen.
    virtual bool hotplug() const = 0;
    // Called on a thread of the presence object's own; set before the first event matters.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};
