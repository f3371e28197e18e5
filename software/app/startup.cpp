#include "app/startup.h"

#include "app/buildinfo.h"
#include "app/desiredfirmware.h"
#include "app/desktop.h"
#include "app/lifecycle.h"
#include "app/logsink.h"
#include "app/status.h"
#include "app/statuspresentation.h"
#include "app/workdir.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/deviceinfo.h"
#include "device/product.h"
#include "dfu/deviceaccess.h"
#include "dfu/devicecheck.h"
#include "dfu/dfucommand.h"
#include "dfu/simulator.h"
#include "presence/usbpresence.h"
#include "ui/accessibility.h"
#include "ui/fonts.h"
#include "ui/guisettings.h"
#include "ui/logwindow.h"
#include "ui/mainwindow.h"
#include "ui/textfile.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

// The process-wide objects of start-up, written before the worker starts; the reactions
// wired at start-up and shut-down reach them.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
bool useLogWindow = false;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
QPointer<MainWindow> mainWindow;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
SM_A *sm_A = nullptr;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
SM_B *sm_B = nullptr;

namespace {

const char *boolText(bool value) {
    return value ? "true" : "false";
}

// Waits for the worker in a local event loop, so the windows keep painting; ms < 0 waits
// without limit. True once it has ended.
bool waitForWorker(int ms) {
    QEventLoop loop;
    QObject::connect(sm_A, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Connected first: a worker that ends from here on still quits the loop.
    if (sm_A->isRunning()) {
        if (ms >= 0)
            limit.start(ms);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // finished is sent just before the thread ends; wait for the end itself.
    return limit.isActive() || ms < 0 ? sm_A->wait() : sm_A->wait(0);
}

#ifdef Q_OS_UNIX
// A signal handler can reach nothing but globals; it only writes one byte to this pipe.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
int quitSignalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitSignalPipe[1], &byte, 1);
}

// SIGTERM (session end, kill), SIGHUP (terminal gone) and SIGINT end the program the way
// closing the window does: a running write is waited for and the working directory removed.
void closeWindowOnQuitSignals() {
    // A reader that went away (stderr piped into a pager that ended) must not kill the
    // program in the middle of a write; the failed write() is enough.
    ::signal(SIGPIPE, SIG_IGN);
    // Close-on-exec: no dfu-util child inherits the pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSignalPipe) != 0) {
        qWarning() << "Cannot watch for SIGTERM, SIGHUP and SIGINT; they will end the program "
                      "at once";
        return;
    }
    auto *notifier = new QSocketNotifier(quitSignalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(quitSignalPipe[0], &byte, 1);
        qInfo() << "Asked to quit by a signal";
        quitAsAsked(QuitCause::Signal);
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
#endif

} // namespace

void parseCommandLine(QCoreApplication &application) {
    QCommandLineParser parser;
    const QCommandLineOption useSimulator(
        QStringList{QStringLiteral("s"), QStringLiteral("use-simulator")},
        QStringLiteral("Use simulated device interaction."));
    const QCommandLineOption noUseSimulator(
        QStringList{QStringLiteral("S"), QStringLiteral("no-use-simulator")},
        QStringLiteral("Disable use of simulated device interaction."));
    const QCommandLineOption logWindowOption(
        QStringList{QStringLiteral("l"), QStringLiteral("use-log-window")},
        QStringLiteral("Enable use of log window (open it with Ctrl-l)"));
    parser.addOptions({useSimulator, noUseSimulator, logWindowOption});
    parser.addHelpOption();
    parser.addVersionOption();
    // An unknown option ends the process here with status 1, before any window exists.
    parser.process(application);

    qDebug().nospace().noquote() << "Initial value of 'simulator::use'=" << boolText(simulator::use)
                                 << ", isSet('-s')=" << boolText(parser.isSet(useSimulator))
                                 << ", isSet('-S')=" << boolText(parser.isSet(noUseSimulator));
    if (parser.isSet(useSimulator))
        simulator::use = true;
    if (parser.isSet(noUseSimulator))
        simulator::use = false;
    if (parser.isSet(logWindowOption))
        useLogWindow = true;
}

bool setup() {
    parseCommandLine(*QCoreApplication::instance());
#ifdef Q_OS_UNIX
    // Watched from here on; acted upon once the event loop runs and the window exists.
    closeWindowOnQuitSignals();
#endif
    // Two instances would both offer to write the one device.
    if (claimSingleInstance() == InstanceClaim::AnotherRuns)
        return false;
    setupDefaultFont();
    DesktopIntegration::setWindowIcon();
    logWindow = new LogWindow();
    // Every run keeps a log file; -l shows the lines in the log window and on standard
    // error as they come, without it the window gathers them for Ctrl+L.
    logWindow->dialog()->setEchoToStderr(useLogWindow);
    routeLogMessages(useLogWindow ? LogRoute::Window : LogRoute::DefaultOutput);
    startRunLog();
    noteSessionBusCheck();
    if (!instanceLockProblem().isEmpty())
        qWarning().noquote() << "No instance lock:" << instanceLockProblem()
                             << "; no device work in this run";

    if (simulator::use)
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
    else
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
    // How the worker reaches the device; fixed here, before the worker exists.
    DeviceAccess access = simulator::use ? withSimulator(DeviceAccess(), false) : DeviceAccess();

    qInfo() << "Compiled for platform (OS):" << qUtf8Printable(platformName(int(buildPlatform())))
            << "with 'DEBUG'" << (debugBuild ? "defined" : "not defined");
    removeAbandonedWorkingDirectories();
    // Without a working directory that holds the files and lets dfu-util run, no dfu-util
    // runs at all: never one found elsewhere, never with paths outside the directory.
    if (prepareWorkingDirectory({WorkFile::FirmwareDfu, WorkFile::FirmwareBin, WorkFile::DfuUtil},
                                !simulator::use)) {
        if (!simulator::use)
            access.dfuUtilDirectory = workingDirectoryPath();
        testDfuUtil(access);
    }
    // Where the directory ended up after any fallback.
    access.otpDumpPath = workingPath(WorkFile::UploadedOtp);
    access.fwInfoDumpPath = workingPath(WorkFile::UploadedFwInfo);

    const FwInfo desired = desiredFwInfo();
    qInfo().noquote() << "Desired (embedded)" << toString(desired);

    try {
        guiSettings() = GuiSettings(QStringLiteral(":resources/settings_GUI.json"));
    } catch (const FileOpenError &error) {
        // Compiled in, so only a broken build gets here; the window factory then stops.
        qCritical() << error.message();
    }
    const uint8_t desiredType = desired.product.type;
    const QString desiredRevision = desired.revision;

    mainWindow = createMainWindow(guiSettings(), longModelName(desiredType), desiredRevision,
                                  simulator::use);
    mainWindow->setWindowTitle(QStringLiteral("Kelvane Firmware Upgrade Tool"));
    makeAccessible(mainWindow);

    sm_A = new SM_A(access, workingPath(WorkFile::FirmwareBin), workingPath(WorkFile::UploadedFw));
    sm_A->idlePollMs = 500;
    sm_A->connectedPollMs = 1000;
    // The simulator has no bus to look at; it is polled as ever.
    if (!simulator::use)
        sm_A->usePresence(UsbPresence::create());
    sm_A->addDebugConnections();

    sm_B = new SM_B(sm_A, desiredType, desiredRevision);
    sm_B->addDebugConnections();

    // Before connectSignals: the ways out must know the machines stopped before the
    // window's queued close arrives.
    watchWaysOut(mainWindow.data(), [] { return sm_A && sm_A->writing(); });
    connectSignals();
    connectDesktop(new DesktopIntegration(qApp));
    QObject::connect(sm_B, &QStateMachine::started, startWorker);
    sm_B->start();
    mainWindow->show();
    if (!workingFolderUsable())
        QTimer::singleShot(0, [] { showWorkingFolderProblem(workingFolderProblem()); });
    else if (!instanceLockProblem().isEmpty())
        QTimer::singleShot(0, [] { showInstanceLockProblem(instanceLockProblem()); });
    return true;
}

void startWorker() {
    if (!workingFolderUsable()) {
        qWarning().noquote() << "Not starting sm_A: no device work without a working directory ("
                             << workingFolderProblem() << ")";
        // The window says so instead of asking for a device that nothing would look for.
        if (StatusPresentation *status = statusPresentation())
            status->showHelperCannotRun(workingFolderProblem());
        return;
    }
    if (!instanceLockProblem().isEmpty()) {
        // Unguarded, a second instance could write the same device at the same time.
        qWarning().noquote() << "Not starting sm_A: no device work without the instance lock ("
                             << instanceLockProblem() << ")";
        if (StatusPresentation *status = statusPresentation())
            status->showHelperCannotRun(instanceLockProblem());
        return;
    }
    qInfo() << "Starting sm_A";
    sm_A->start(QThread::InheritPriority);
}

void resetMessageHandler() {
    routeLogMessages(LogRoute::DefaultOutputOnly);
    qInfo() << "Msg-handler reset";
}

void stopWorker() {
    qInfo() << "Trying to stop sm_A";
    sm_A->requestStop();
    if (waitForWorker(1000))
        return;
    // The worker may be inside a firmware write: ending it now could leave the device
    // without working firmware. It stops after the current dfu-util run; shutdown waits.
    qWarning() << "Oops, SM_A not dead yet";
}

void toggleLogWindow() {
    if (logWindow)
        logWindow->toggle_visibility(mainWindow.data());
}

int shutdown(int exitCode) {
    // Whatever way the loop ended: no message may reach the log window from here on, as it
    // goes with the application object (and the working directory's removal may still warn).
    // Standard error is still written by its own thread, so a reader that does not read
    // cannot hold up the notice below.
    routeLogMessages(LogRoute::DefaultOutputOnly);
    qInfo() << "app.exec() returns: " << exitCode;
    sm_B->stop();
    sm_A->requestStop();
    qInfo() << "Waiting 2 s before deleting objects";

    // At least two seconds, and as long as the worker runs: its last dfu-util run, a write
    // above all, is never cut.
    QEventLoop loop;
    QProgressDialog *notice = nullptr;
    bool pauseOver = false;
    const auto showNotice = [&notice] {
        // The window is gone but dfu-util still works on the device: say so until it ends.
        notice = new QProgressDialog(
            sm_A->writing()
                ? QStringLiteral("The firmware is still being written.\nDo not disconnect "
                                 "the device; the program ends when the write is done.")
                : QStringLiteral("Finishing the current device operation..."),
            QString(), 0, 0);
        notice->setWindowTitle(QStringLiteral("Kelvane Firmware Upgrade Tool"));
        notice->setMinimumDuration(0);
        notice->show();
        qInfo() << "Device operation still running; the program ends when it is done";
    };
    const auto quitWhenDone = [&loop, &pauseOver] {
        if (pauseOver && sm_A->wait(0))
            loop.quit();
    };
    QObject::connect(sm_A, &QThread::finished, &loop, [quitWhenDone] {
        sm_A->wait(); // finished comes just before the thread's end
        quitWhenDone();
    });
    QTimer::singleShot(2000, &loop, [&] {
        pauseOver = true;
        if (sm_A->isRunning() && !notice)
            showNotice();
        quitWhenDone();
    });
    if (sm_A->isRunning() && sm_A->writing())
        showNotice();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    delete notice;

    delete sm_A;
    sm_A = nullptr;
    delete sm_B;
    sm_B = nullptr;
    return exitCode;
}
