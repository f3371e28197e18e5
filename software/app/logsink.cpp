#include "app/logsink.h"

#include "app/version.h"
#include "device/visibletext.h"
#include "ui/logwindow.h"
#include "ui/runlog.h"
#include "ui/standarderror.h"

#include <QDebug>
#include <QSysInfo>
#include <atomic>
#include <utility>

namespace {

// The message handler is a plain function: its settings can only be reached globally.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<LogRoute> route{LogRoute::DefaultOutputOnly};
// The toolkit's default handler, as returned by the first installation.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<QtMessageHandler> defaultHandler{nullptr};
// The toolkit's own handler, which writes to standard error on the thread that logs.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<QtMessageHandler> toolkitHandler{nullptr};

// What the toolkit's handler writes, handed to standard error's own thread instead, so a
// reader that does not read holds up no thread that logs.
void writeAsToolkitDoes(QtMsgType type, const QMessageLogContext &context, const QString &msg) {
    const QString line = qFormatLogMessage(type, context, msg);
    if (line.isNull())
        return;
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    if (type == QtFatalMsg)
        standardError::writeNow(bytes);
    else
        standardError::write(bytes);
}

// The calling thread's hold, if it has one.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local QVector<HeldMessage> *heldHere = nullptr;

// The message to the run log and, by the route, to standard error and the log window.
void fanOut(QtMsgType type, const QMessageLogContext &context, const QString &msg) {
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
    if (QtMessageHandler fallback = defaultHandler.load()) {
        if (fallback == toolkitHandler.load())
            writeAsToolkitDoes(type, context, msg);
        else
            fallback(type, context, msg);
    }
    // A fatal message ends the process as the default handler returns.
    if (now == LogRoute::DefaultOutput && type != QtFatalMsg)
        forwardToLogWindow(type, context, msg);
}

void runMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (heldHere) {
        if (type != QtFatalMsg) {
            heldHere->append({type, text});
            return;
        }
        // A fatal message ends the process: it never waits for its turn, and what this
        // thread held goes out before it.
        const QVector<HeldMessage> held = *std::exchange(heldHere, nullptr);
        for (const HeldMessage &message : held)
            runMessageHandler(message.type, context, message.text);
    }
    // Messages carry device fields and dfu-util's output as they came: whatever a terminal or
    // the log window could take as a command is shown instead, once, before the message goes
    // anywhere. Line feeds stay: a message may span lines.
    fanOut(type, context, visibleText(text, LineEnds::Keep));
}

} // namespace

void routeLogMessages(LogRoute newRoute) {
    route.store(newRoute);
    const QtMessageHandler previous = qInstallMessageHandler(runMessageHandler);
    if (previous != runMessageHandler && !defaultHandler.load()) {
        // Installing none puts the toolkit's own handler back, and the next installation
        // returns it: the one way to learn where it is.
        qInstallMessageHandler(nullptr);
        toolkitHandler.store(qInstallMessageHandler(runMessageHandler));
        defaultHandler.store(previous);
    }
}

void holdMessagesOfThisThread(QVector<HeldMessage> *into) {
    heldHere = into;
}

void writeHeldMessages(const QVector<HeldMessage> &messages) {
    const QMessageLogContext context;
    for (const HeldMessage &message : messages)
        runMessageHandler(message.type, context, message.text);
}

void startRunLog() {
    auto *log = new RunLog; // lives as long as the process: every thread may log until the end
    QString error;
    const QString folder = RunLog::defaultFolder();
    if (!log->open(folder, &error)) {
        standardError::write("kelvane-upgrade: no log file for this run: " +
                             visibleText(error).toLocal8Bit() + '\n');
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
