// Benchmark helper: looks at the bus with libusb as the program does before each listing,
// every INTERVAL_MS for SECONDS, and prints its own CPU time in milliseconds.
//   usblook SECONDS INTERVAL_MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <libusb.h>
#include <sys/resource.h>
#include <thread>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: usblook SECONDS INTERVAL_MS\n", stderr);
        return 64;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    const auto interval = std::chrono::milliseconds(std::atoi(argv[2]));
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0) {
        std::fputs("usblook: libusb cannot be initialised\n", stderr);
        return 1;
    }
    long found = 0;
    while (std::chrono::steady_clock::now() < end) {
        libusb_device **list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x0483 &&
                d.idProduct == 0xdf11)
                ++found;
        }
        if (n >= 0)
            libusb_free_device_list(list, 1);
        std::this_thread::sleep_for(interval);
    }
    libusb_exit(context);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    std::printf("%ld %ld\n", ms, found);
    return 0;
}
