#include "app/logsink.h"

#include "app/version.h"
#include "ui/logwindow.h"
#include "ui/runlog.h"

#include <QDebug>
#include <QSysInfo>
#include <atomic>
#include <cstdio>

namespace {

// The message handler is a plain function: its settings can only be reached globally.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<LogRoute> route{LogRoute::DefaultOutputOnly};
// The toolkit's default handler, as returned by the first installation.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<QtMessageHandler> defaultHandler{nullptr};

void runMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg) {
    if (RunLog *log = runLog())
        log->record(type, msg);
    const LogRoute now = route.load();
    // A crash's last word still reaches the terminal.
    if (now == LogRoute::RunLogOnly && type != QtFatalMsg && type != QtCriticalMsg)
        return;
    if (now == LogRoute::Window) {
        forwardToLogWindow(type, context, msg);
        return;
    }
    if (QtMessageHandler fallback = defaultHandler.load())
        fallback(type, context, msg);
    // A fatal message ends the process as the default handler returns.
    if (now == LogRoute::DefaultOutput && type != QtFatalMsg)
        forwardToLogWindow(type, context, msg);
}

} // namespace

void routeLogMessages(LogRoute newRoute) {
    route.store(newRoute);
    const QtMessageHandler previous = qInstallMessageHandler(runMessageHandler);
    if (previous != runMessageHandler && !defaultHandler.load())
        defaultHandler.store(previous);
}

void startRunLog() {
    auto *log = new RunLog; // lives as long as the process: every thread may log until the end
    QString error;
    const QString folder = RunLog::defaultFolder();
    if (!log->open(folder, &error)) {
        std::fprintf(stderr, "kelvane-upgrade: no log file for this run: %s\n",
                     error.toLocal8Bit().constData());
        std::fflush(stderr);
    }
    setRunLog(log);
    qInfo().noquote() << "Kelvane Firmware Upgrade Tool" << toolVersion() << "commit"
                      << toolCommit();
    qInfo().noquote() << "Qt" << qVersion() << "(built with" << QT_VERSION_STR ")";
    qInfo().noquote() << "Embedded dfu-util:" << embeddedDfuUtilVersionLine();
    qInfo().noquote() << "Operating system:" << QSysInfo::prettyProductName() << "kernel"
                      << QSysInfo::kernelType() << QSysInfo::kernelVersion()
                      << QSysInfo::currentCpuArchitecture();
    if (!log->filePath().isEmpty())
        qInfo().noquote() << "Log file:" << log->filePath();
}
