#pragma once

#include "device/fwinfo.h"

// The compiled-in image's information block, read from the working copy of firmware.bin.
FwInfo readDesiredFwInfo();
// Read once on first call, cached afterwards.
FwInfo desiredFwInfo();
