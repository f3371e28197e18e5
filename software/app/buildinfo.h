#pragma once

#include <QString>

enum class BuildPlatform { Linux = 0, macOS = 1, windows = 2, unknown = 3 };

// The platform the program was compiled for.
BuildPlatform buildPlatform();
// "Linux", "macOS", "windows", "unknown" for the values of BuildPlatform; empty for any other.
QString platformName(int platform);

// True only in a debug build.
extern const bool debugBuild;
