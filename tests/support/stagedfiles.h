#pragma once

// The files the build stages for the program (software/resources), as CTest names them to
// every test in its environment (kelvane_test_environment in tests/CMakeLists.txt).

#include <QString>
#include <QtGlobal>

// The compiled-in firmware image on disk; empty outside CTest, so a test that needs it
// checks that the file is there.
inline QString stagedFirmwarePath() {
    return qEnvironmentVariable("KELVANE_FIRMWARE");
}
