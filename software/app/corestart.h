#pragma once

#include "device/fwinfo.h"
#include "dfu/deviceaccess.h"

#include <QString>
#include <cstdint>
#include <functional>

class SM_A;
class SM_B;

// The start-up steps that do not concern the window, shared by both faces of the program
// (the window and the terminal), in the order both take them.

// Logs which device is used and for which platform the program was built, removes what
// killed runs left behind, prepares the working folder with the firmware and the embedded
// dfu-util, and runs dfu-util's self-test. Returns how the worker reaches the device. Reads
// no command-line state: the window's start runs it on a thread of its own. beforeTest, if
// given, is called with the access once the folder's files are in place (or never will be),
// before the self-test, which changes neither; false from it leaves the test out.
DeviceAccess
prepareDeviceWork(bool useSimulator,
                  const std::function<bool(const DeviceAccess &)> &beforeTest = nullptr);

// The desired (embedded) firmware, read once and logged.
FwInfo loggedDesiredFwInfo();

// The device worker and the state machine over it, with the program's poll settings and
// debug traces; neither is started. The caller owns both.
struct Machines {
    SM_A *worker = nullptr;
    SM_B *machine = nullptr;
};
Machines createMachines(const DeviceAccess &access, uint8_t desiredType,
                        const QString &desiredRevision);

// Starts the worker; without a working folder, where no dfu-util may run, the machine is
// told that the helper cannot run instead. While a process of an earlier start (a write that
// outlived its program) still holds its working folder, the machine is told so, and the
// worker starts only once that process has ended.
void startWorkerOrSayWhyNot(SM_A *worker, SM_B *machine);
