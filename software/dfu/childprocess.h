#pragma once

#include <QProcess>

// A dfu-util run that nothing but its own end can cut: it runs in a session of its own, so
// the terminal's SIGHUP or Ctrl+C never reaches it, and with SIGPIPE ignored, so an output
// pipe whose reader went away (the program killed) does not kill it in the middle of a write.
class DeviceToolProcess : public QProcess {
    Q_OBJECT

public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override;
};
