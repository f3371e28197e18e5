#pragma once

#include "dfu/deviceaccess.h"

#include <QString>

namespace simulator {
// Use the simulator script instead of dfu-util; set from the command line only, before the
// worker starts.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern bool use;
} // namespace simulator

// Absolute path of the simulator folder, fixed at build time.
QString simulatorDirectory();
QString simulatorScriptPath(const QString &fileName);

// The access with every command-table entry rewritten to start the simulator script.
DeviceAccess withSimulator(DeviceAccess access, bool fastProgress);

// Loads one of the simulator's prepared configurations; returns the script's exit code.
int setupPreparedConfig(const DeviceAccess &access, const QString &name);
