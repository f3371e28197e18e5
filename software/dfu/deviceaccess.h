#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

// The seven dfu-util command lines the program runs; the numbers are the table keys.
enum class DfuCommand {
    version = 0,
    list = 1,
    upload_OTP = 2,
    upload_FW_info = 3,
    upload_FW = 4,
    download_FW = 5,
    setup_prepared_config = 6,
};

struct DfuCommandLine {
    QString program;
    QStringList arguments;
};

// The built-in command table: dfu-util itself, for the real device.
const QMap<DfuCommand, DfuCommandLine> &dfuCommands();

// Raised when the program stops: every dfu-util run but the write is then ended at once, and
// none is started. Copies share one flag, so the worker's copy of an access is stopped through
// any other.
class CancelFlag {
public:
    void raise() { flag->store(true); }
    bool raised() const { return flag->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

// How the program reaches the device: fixed at start-up, then handed to the worker and only
// read. A test builds its own instead of rewriting what the program runs with.
struct DeviceAccess {
    QMap<DfuCommand, DfuCommandLine> dfuCommands = ::dfuCommands();
    // When not empty, the runner starts dfuUtilDirectory + "/" + program.
    QString dfuUtilDirectory;
    // Where the identity reads leave their dumps.
    QString otpDumpPath;
    QString fwInfoDumpPath;
    // The wait before the "did not finish in time" lines.
    int firstWaitMs = 30000;
    // One time limit for every limited command; 0: each command's own.
    int timeLimitOverrideMs = 0;
    CancelFlag cancel;
};
