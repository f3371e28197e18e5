#include "hotplug.h"

#include "emustate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace usbemu {

std::map<std::string, BusEvent> devicesOnBus(const std::string &root, long long *dueMs) {
    std::map<std::string, BusEvent> on;
    long long due = 0;
    const StateFolder folder(root);
    const FolderLock lock(root);
    if (lock.held()) {
        const long long now = nowMs();
        for (const std::string &id : folder.ids()) {
            Record r;
            if (!r.load(folder.recordPath(id)))
                continue;
            if (StateFolder::visible(r)) {
                BusEvent &e = on[id];
                e.id = id;
                e.generation = r.number("generation");
                e.port = static_cast<int>(r.number("port"));
                e.address = static_cast<int>(r.number("address"));
            } else if (r.flag("plugged") && r.text("mode") == "dfu") {
                const long long back = r.number("absent_until", 0);
                if (back > now && (due == 0 || back < due))
                    due = back;
            }
        }
    }
    if (dueMs)
        *dueMs = due;
    return on;
}

namespace {

// Watches the state folder and, once it exists, its folder of presence files; presence (when
// given) is set to the latter's watch.
void watchFolders(int in, const StateFolder &folder, const std::string &root, int *presence) {
    if (in < 0)
        return;
    ::inotify_add_watch(in, root.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
    const int wd = ::inotify_add_watch(in, folder.presenceDir().c_str(), IN_MOVED_TO | IN_DELETE);
    if (wd >= 0 && presence)
        *presence = wd;
}

std::string presenceOf(const StateFolder &folder, const std::string &id) {
    Record r;
    return r.load(folder.recordPath(id)) ? presenceOf(r) : std::string("gone");
}

// The folder's changes since the last look, taken from the watch: true when the bus may look
// otherwise. As with a real bus, a device's own traffic (its record rewritten by a transfer,
// its memory written) is no bus event and wakes nobody; a plug, an unplug or a
// re-enumeration rewrites its presence file.
bool busMayHaveChanged(int in, const StateFolder &folder, int presenceWatch,
                       std::map<std::string, std::string> &presence) {
    bool changed = false;
    std::set<std::string> touched;
    alignas(inotify_event) char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->wd != presenceWatch || (event->mask & IN_Q_OVERFLOW) || event->len == 0)
                changed = true; // the state folder itself, or events lost
            else
                touched.insert(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    for (const std::string &id : touched) {
        if (presenceOf(folder, id) != presence[id])
            changed = true;
    }
    return changed;
}

} // namespace

HotplugHub::HotplugHub(std::string root)
    : root(std::move(root)) {}

HotplugHub::~HotplugHub() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    if (watcher.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
        watcher.join();
    }
    if (wakeFd >= 0)
        ::close(wakeFd);
}

int HotplugHub::add(Deliver deliver) {
    std::lock_guard<std::mutex> lock(mutex);
    const int handle = nextHandle++;
    registrations[handle] = std::move(deliver);
    if (!watcher.joinable() && !root.empty()) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd >= 0) {
            // The first look is taken before add returns: a device plugged right after
            // registering is an arrival, never part of the starting state.
            const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            watchFolders(in, StateFolder(root), root, nullptr);
            long long due = 0;
            std::map<std::string, BusEvent> known = devicesOnBus(root, &due);
            watcher = std::thread([this, in, known = std::move(known), due]() mutable {
                watch(in, std::move(known), due);
            });
        }
    }
    return handle;
}

void HotplugHub::remove(int handle) {
    std::lock_guard<std::mutex> lock(mutex);
    registrations.erase(handle);
    // As with libusb: the event handler returns, so that its caller sees the change.
    interrupted = true;
    woken.notify_all();
}

void HotplugHub::interrupt() {
    std::lock_guard<std::mutex> lock(mutex);
    interrupted = true;
    woken.notify_all();
}

void HotplugHub::handleEvents(long long timeoutMs) {
    std::vector<BusEvent> events;
    std::map<int, Deliver> targets;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto ready = [this] { return !pending.empty() || interrupted; };
        if (timeoutMs < 0)
            woken.wait(lock, ready);
        else
            woken.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        interrupted = false;
        events.swap(pending);
        targets = registrations;
    }
    for (const BusEvent &event : events) {
        for (const auto &target : targets) {
            if (target.second(event))
                remove(target.first);
        }
    }
}

// Every change of what the bus shows leads to a new look at it; a device due back after its
// re-enumeration sets the time limit of the wait.
void HotplugHub::watch(int in, std::map<std::string, BusEvent> known, long long due) {
    const StateFolder folder(root);
    int presenceWatch = -1;
    std::map<std::string, std::string> presence;
    const auto notePresence = [&] {
        watchFolders(in, folder, root, &presenceWatch);
        presence.clear();
        for (const std::string &id : folder.ids())
            presence[id] = presenceOf(folder, id);
    };
    notePresence();
    for (;;) {
        int timeout = -1;
        if (due)
            timeout =
                static_cast<int>(std::min<long long>(std::max(0LL, due - nowMs()) + 1, INT_MAX));
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {in, POLLIN, 0}};
        const int ready = ::poll(fds, in >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (quit)
                break;
        }
        // A wait that ran out is a device due back: always a new look.
        if (ready > 0 && in >= 0 && !busMayHaveChanged(in, folder, presenceWatch, presence))
            continue;
        notePresence();
        std::map<std::string, BusEvent> now = devicesOnBus(root, &due);
        std::vector<BusEvent> events;
        for (const auto &old : known) {
            const auto it = now.find(old.first);
            if (it == now.end() || it->second.generation != old.second.generation) {
                events.push_back(old.second);
                events.back().arrived = false;
            }
        }
        for (const auto &fresh : now) {
            const auto it = known.find(fresh.first);
            if (it == known.end() || it->second.generation != fresh.second.generation)
                events.push_back(fresh.second);
        }
        known.swap(now);
        if (!events.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            pending.insert(pending.end(), events.begin(), events.end());
            woken.notify_all();
        }
    }
    if (in >= 0)
        ::close(in);
}

} // namespace usbemu
