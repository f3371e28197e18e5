#include "dfu/childprocess.h"

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif

// Runs in the child between fork and exec: async-signal-safe calls only.
void DeviceToolProcess::setupChildProcess() {
#ifdef Q_OS_UNIX
    ::setsid();
    ::signal(SIGPIPE, SIG_IGN);
#endif
}
