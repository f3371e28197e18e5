#pragma once

// The STM32F4 system boot-loader in DFU mode, as seen through control transfers: its
// descriptors, the DFU class requests with the DfuSe commands in block 0, and its memories.

#include "emustate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace usbemu {

constexpr uint16_t vendorId = 0x0483;
constexpr uint16_t productId = 0xdf11;
constexpr uint16_t deviceRelease = 0x2200;
constexpr uint16_t transferSize = 2048;
constexpr int altCount = 4;
constexpr uint8_t dfuFunctionalType = 0x21;
constexpr uint8_t serialIndex = 3;
constexpr uint8_t firstAltString = 4;

const char *altName(int alt);
std::vector<uint8_t> deviceDescriptor();
// Configuration, its four alternate settings and, after the last one, the DFU functional
// descriptor: the order in which the boot-loader sends them.
std::vector<uint8_t> configDescriptor();
std::vector<uint8_t> dfuFunctionalDescriptor();
// A string descriptor as the device sends it (index 0: the LANGID list); empty when the
// device has no such string.
std::vector<uint8_t> stringDescriptor(int index, const std::string &serial);

// A DNLOAD the device has taken but not yet carried out: that happens on the next GETSTATUS.
struct PendingDownload {
    bool present = false;
    uint16_t block = 0;
    std::vector<uint8_t> data;
    bool fails = false; // the block error_at_block names: it is not programmed
};

struct ControlRequest {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    unsigned char *data = nullptr;
    uint16_t length = 0;
};

// One control transfer to device `id`, which is on the bus. Returns the bytes moved or a
// negative libusb error code; `record` takes the device's new state (the caller saves it).
// `dataBlocks` counts the data blocks moved through one open handle, for error_at_block.
int handleControl(const StateFolder &folder, const std::string &id, Record &record,
                  PendingDownload &pending, long long &dataBlocks, const ControlRequest &request);

} // namespace usbemu
