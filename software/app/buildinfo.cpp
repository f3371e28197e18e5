#include "app/buildinfo.h"

#include <QtGlobal>

BuildPlatform buildPlatform() {
#if defined(Q_OS_WIN)
    return BuildPlatform::windows;
#elif defined(Q_OS_MACOS)
    return BuildPlatform::macOS;
#elif defined(Q_OS_LINUX)
    return BuildPlatform::Linux;
#else
    return BuildPlatform::unknown;
#endif
}

QString platformName(int platform) {
    switch (platform) {
    case int(BuildPlatform::Linux):
        return QStringLiteral("Linux");
    case int(BuildPlatform::macOS):
        return QStringLiteral("macOS");
    case int(BuildPlatform::windows):
        return QStringLiteral("windows");
    case int(BuildPlatform::unknown):
        return QStringLiteral("unknown");
    default:
        return QString();
    }
}

#ifdef KELVANE_DEBUG_BUILD
const bool debugBuild = true;
#else
const bool debugBuild = false;
#endif
