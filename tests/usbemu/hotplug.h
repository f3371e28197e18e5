#pragma once

// Hot-plug events of the emulated bus: a thread watches the state folder (inotify, and the
// moment a re-enumerating device is due back) and queues every arrival and departure of a
// device in DFU mode; they are handed out from the libusb event handling of the context.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbemu {

// One enumeration of a device that came onto the bus or left it.
struct BusEvent {
    std::string id;
    long long generation = 0;
    int port = 0;
    int address = 0;
    bool arrived = true;
};

// The devices on the bus in DFU mode right now, by id; and in *dueMs the earliest
// moment at which a device now absent comes back (0: none).
std::map<std::string, BusEvent> devicesOnBus(const std::string &root, long long *dueMs);

class HotplugHub {
public:
    // Called for each event; true ends the registration.
    using Deliver = std::function<bool(const BusEvent &)>;

    explicit HotplugHub(std::string root);
    ~HotplugHub();
    HotplugHub(const HotplugHub &) = delete;
    HotplugHub &operator=(const HotplugHub &) = delete;

    int add(Deliver deliver);
    void remove(int handle);
    // Waits up to timeoutMs (negative: no limit) for events or an interrupt and delivers the
    // events on the calling thread.
    void handleEvents(long long timeoutMs);
    void interrupt();

private:
    // inotifyFd, known and due: the watches and the first look, taken by add.
    void watch(int inotifyFd, std::map<std::string, BusEvent> known, long long due);

    const std::string root;
    std::mutex mutex;
    std::condition_variable woken;
    std::map<int, Deliver> registrations;
    int nextHandle = 1;
    std::vector<BusEvent> pending;
    bool interrupted = false;
    bool quit = false;
    int wakeFd = -1;
    std::thread watcher;
};

} // namespace usbemu
