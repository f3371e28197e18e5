#include "app/startup.h"

#include "app/corestart.h"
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
#include "ui/pixmappreload.h"
#include "ui/textfile.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QEvent>
#include <QEventLoop>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <functional>
#include <utility>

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

// The device work's self-test waits for the window's first picture, at most this long.
constexpr int firstPaintLimitMs = 500;

const char *boolText(bool value) {
    return value ? "true" : "false";
}

// Waits for the worker in a local event loop, so the windows keep painting; ms < 0 waits
// without limit. True once it has ended.
bool waitForWorker(int ms) {
    QEventLoop loop;
    // Undone before the loop goes: a worker that outlives the wait keeps no dead connection.
    const QMetaObject::Connection ended =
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
    QObject::disconnect(ended);
    // finished is sent just before the thread ends; wait for the end itself.
    return limit.isActive() || ms < 0 ? sm_A->wait() : sm_A->wait(0);
}

// Runs work once the window has been painted for the first time: what the first picture
// does not need waits until it is on screen.
class AfterFirstPaint : public QObject {
public:
    AfterFirstPaint(QWidget *window, std::function<void()> work)
        : QObject(window)
        , work(std::move(work)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // Queued: the paint, and its flush to the screen, come first.
            QTimer::singleShot(0, this, [this] {
                work();
                deleteLater();
            });
        }
        return false;
    }

private:
    std::function<void()> work;
};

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

namespace {

struct CommandLineOptions {
    QCommandLineOption useSimulator{
        QStringList{QStringLiteral("s"), QStringLiteral("use-simulator")},
        QStringLiteral("Use simulated device interaction.")};
    QCommandLineOption noUseSimulator{
        QStringList{QStringLiteral("S"), QStringLiteral("no-use-simulator")},
        QStringLiteral("Disable use of simulated device interaction.")};
    QCommandLineOption logWindow{QStringList{QStringLiteral("l"), QStringLiteral("use-log-window")},
                                 QStringLiteral("Enable use of log window (open it with Ctrl-l)")};
    // Only for the help: main hands --cli to the terminal face before this parse.
    QCommandLineOption terminalFace{
        QStringLiteral("cli"),
        QStringLiteral("Run in the terminal, without a window (see --cli --help).")};

    void addTo(QCommandLineParser &parser) const {
        parser.addOptions({useSimulator, noUseSimulator, logWindow, terminalFace});
        parser.addHelpOption();
        parser.addVersionOption();
    }
};

} // namespace

void parseCommandLine(QCoreApplication &application) {
    QCommandLineParser parser;
    const CommandLineOptions options;
    options.addTo(parser);
    // An unknown option ends the process here with status 1, before any window exists.
    parser.process(application);

    qDebug().nospace().noquote() << "Initial value of 'simulator::use'=" << boolText(simulator::use)
                                 << ", isSet('-s')=" << boolText(parser.isSet(options.useSimulator))
                                 << ", isSet('-S')="
                                 << boolText(parser.isSet(options.noUseSimulator));
    if (parser.isSet(options.useSimulator))
        simulator::use = true;
    if (parser.isSet(options.noUseSimulator))
        simulator::use = false;
    if (parser.isSet(options.logWindow))
        useLogWindow = true;
}

bool simulatorRequested(const QStringList &arguments, bool *parsed) {
    QCommandLineParser parser;
    const CommandLineOptions options;
    options.addTo(parser);
    *parsed = parser.parse(arguments);
    bool use = simulator::use;
    if (parser.isSet(options.useSimulator))
        use = true;
    if (parser.isSet(options.noUseSimulator))
        use = false;
    return use;
}

DevicePreparation::~DevicePreparation() {
    if (thread) {
        // A run that ends before the test (another one already runs) needs none.
        abandoned = !testAllowed;
        allowTest();
        thread->wait();
        delete thread;
    }
    // The hold points into this object.
    if (guiHeld && !completed)
        holdMessagesOfThisThread(nullptr);
}

void DevicePreparation::begin(bool useSimulator) {
    begunWithSimulator = useSimulator;
    thread = QThread::create([this, useSimulator] {
        holdMessagesOfThisThread(&held);
        prepareDeviceWork(useSimulator, [this](const DeviceAccess &ready) {
            holdMessagesOfThisThread(&heldDesired);
            // Its first call reads the extracted image; later calls return what it read.
            desiredFwInfo();
            holdMessagesOfThisThread(&held);
            access = ready;
            desiredRead.release();
            testMayRun.acquire();
            return !abandoned;
        });
        holdMessagesOfThisThread(nullptr);
    });
    // Queued to the GUI thread, where the lines are written.
    QObject::connect(thread, &QThread::finished, &receiver, [this] { complete(); });
    thread->start();
}

FwInfo DevicePreparation::desiredFirmware(bool useSimulator, DeviceAccess *accessOut) {
    if (thread) {
        // begin had the same arguments, parsed the same way.
        Q_ASSERT(begunWithSimulator == useSimulator);
        desiredRead.acquire();
        desiredRead.release();
    } else if (!doneInPlace) {
        access = prepareDeviceWork(useSimulator);
        doneInPlace = true;
    }
    *accessOut = access;
    return desiredFwInfo();
}

void DevicePreparation::holdGuiLines() {
    guiHeld = true;
    holdMessagesOfThisThread(&heldGui);
}

void DevicePreparation::allowTest() {
    if (testAllowed)
        return;
    testAllowed = true;
    if (thread)
        testMayRun.release();
    else
        complete(); // done in place already: nothing left to wait for
}

void DevicePreparation::allowTestWithin(int ms) {
    QTimer::singleShot(ms, &receiver, [this] { allowTest(); });
}

void DevicePreparation::complete(Then then) {
    if (completed)
        return;
    completed = true;
    allowTest();
    if (thread) {
        thread->wait();
        delete thread;
        thread = nullptr;
    }
    if (guiHeld)
        holdMessagesOfThisThread(nullptr);
    writeHeldMessages(held);
    writeHeldMessages(heldDesired);
    loggedDesiredFwInfo();
    writeHeldMessages(heldGui);
    held.clear();
    heldDesired.clear();
    heldGui.clear();
    ending = then == Then::RunIsEnding;
    const std::vector<std::function<void()>> calls = std::move(waiting);
    waiting.clear();
    if (!ending) {
        for (const auto &call : calls)
            call();
    }
}

void DevicePreparation::whenCompleted(const std::function<void()> &call) {
    if (!completed)
        waiting.push_back(call);
    else if (!ending)
        call();
}

bool setup(DevicePreparation &preparation, PixmapPreload *background) {
    parseCommandLine(*QCoreApplication::instance());
#ifdef Q_OS_UNIX
    // Watched from here on; acted upon once the event loop runs and the window exists.
    closeWindowOnQuitSignals();
#endif
    // Two instances would both offer to write the one device.
    if (claimSingleInstance() == InstanceClaim::AnotherRuns)
        return false;
    setupDefaultFont();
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

    // The window and the machines need the desired firmware and the device access, not
    // dfu-util's test, which runs once the window is painted. Until then this thread's lines
    // wait for the test's, so the log keeps the order of the steps.
    DeviceAccess access;
    const FwInfo desired = preparation.desiredFirmware(simulator::use, &access);
    preparation.holdGuiLines();
    try {
        guiSettings() = GuiSettings(QStringLiteral(":resources/settings_GUI.json"));
    } catch (const FileOpenError &error) {
        // Compiled in, so only a broken build gets here; the window factory then stops.
        qCritical() << error.message();
    }
    mainWindow = createMainWindow(guiSettings(), longModelName(desired.product.type),
                                  desired.revision, simulator::use, background);
    mainWindow->setWindowTitle(QStringLiteral("Kelvane Firmware Upgrade Tool"));
    makeAccessible(mainWindow);
    new AfterFirstPaint(mainWindow, [&preparation] {
        // The test runs on its own thread while the icons load here.
        preparation.allowTest();
        DesktopIntegration::setWindowIcon();
    });
    preparation.allowTestWithin(firstPaintLimitMs);

    const Machines machines = createMachines(access, desired.product.type, desired.revision);
    sm_A = machines.worker;
    sm_B = machines.machine;

    // Before connectSignals: the ways out must know the machines stopped before the
    // window's queued close arrives.
    watchWaysOut(mainWindow.data(), [] { return sm_A && sm_A->writing(); });
    connectSignals();
    connectDesktop(new DesktopIntegration(qApp));
    QObject::connect(sm_B, &QStateMachine::started,
                     [&preparation] { preparation.whenCompleted(startWorker); });
    sm_B->start();
    mainWindow->show();
    if (!workingFolderUsable())
        QTimer::singleShot(0, [] { showWorkingFolderProblem(workingFolderProblem()); });
    else if (!instanceLockProblem().isEmpty())
        QTimer::singleShot(0, [] { showInstanceLockProblem(instanceLockProblem()); });
    return true;
}

void startWorker() {
    startWorkerOrSayWhyNot(sm_A, sm_B);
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

namespace {

const QString noticeTitle = QStringLiteral("Kelvane Firmware Upgrade Tool");
// How long the quit notice shows the verdict before the program ends (Close ends it sooner).
constexpr int verdictShownMs = 6000;

const QString writingNotice =
    QStringLiteral("The firmware is still being written.\nDo not disconnect the device; the "
                   "program ends when the write is done.");

// Runs the events until done holds, looked at after each. Not a QEventLoop: each way out
// posts a quit of its own, and one still queued would end such a loop at once.
void runEventsUntil(const std::function<bool()> &done, QEventLoop::ProcessEventsFlags flags) {
    while (!done())
        QCoreApplication::processEvents(flags | QEventLoop::WaitForMoreEvents);
}

// The small window that stands in for the main one while shut-down waits for the device.
class QuitNotice {
public:
    QuitNotice() = default;
    QuitNotice(const QuitNotice &) = delete;
    QuitNotice &operator=(const QuitNotice &) = delete;
    ~QuitNotice() { delete dialog; }

    void show(const QString &text) {
        if (!dialog) {
            dialog = new QProgressDialog(text, QString(), 0, 0);
            dialog->setWindowTitle(noticeTitle);
            dialog->setAutoClose(false);
            dialog->setAutoReset(false);
            dialog->setMinimumDuration(0);
            dialog->show();
            qInfo() << "Device operation still running; the program ends when it is done";
            return;
        }
        if (dialog->labelText() != text)
            dialog->setLabelText(text);
        // Closed by the user meanwhile: it still has to say how the device ended.
        if (!dialog->isVisible())
            dialog->show();
    }

    // The verdict in words, on a full bar, until Close or for verdictShownMs.
    void showVerdict(const QString &text) {
        show(text);
        qInfo().noquote() << "Quit notice says:"
                          << QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
        dialog->setRange(0, 1);
        dialog->setValue(1);
        dialog->setCancelButtonText(QStringLiteral("Close"));
        bool seen = false;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&seen] { seen = true; });
        QObject::connect(dialog, &QProgressDialog::canceled, &limit, [&seen] { seen = true; });
        limit.start(verdictShownMs);
        runEventsUntil([&seen] { return seen; }, QEventLoop::AllEvents);
    }

private:
    QProgressDialog *dialog = nullptr;
};

// What the window says now, as the notice says it: the headline over the rest.
QString windowText() {
    const StatusPresentation *status = statusPresentation();
    if (!status)
        return QString();
    const StatusView &view = status->current();
    return view.fullDetail().isEmpty() ? view.headline
                                       : view.headline + QLatin1Char('\n') + view.fullDetail();
}

// A quit after the write began: the machines run on until the written device's verdict (its
// wait for the device's return keeps its limit), which the notice then says; the desktop
// notification goes out as at every outcome.
void awaitVerdict(QuitNotice &notice) {
    QString outcome;
    bool workerEnded = false;
    QObject receiver;
    const auto follow = [&notice] {
        if (writeUnderway())
            notice.show(sm_A->writing() ? writingNotice : windowText());
    };
    QObject::connect(sm_B, &SM_B::sig_Moment, &receiver, follow, Qt::QueuedConnection);
    QObject::connect(sm_B, &SM_B::sig_Outcome, &receiver,
                     [&outcome](bool, const QString &line) { outcome = line; });
    QObject::connect(sm_A, &QThread::finished, &receiver, [&workerEnded] { workerEnded = true; });
    qInfo() << "A write has begun: the program ends once the written device has its verdict";
    follow();
    // Every moment and the worker's end come as events: each is looked at as it comes.
    runEventsUntil([&workerEnded] { return !writeUnderway() || workerEnded || !sm_A->isRunning(); },
                   QEventLoop::ExcludeUserInputEvents);
    if (outcome.isEmpty()) {
        qWarning() << "The worker ended before the written device had its verdict";
        return;
    }
    // Without a device (none is looked for after a quit) the window's text says nothing of
    // the write: the outcome line does.
    const Moment::State state =
        statusPresentation() ? statusPresentation()->moment().state : Moment::Looking;
    const bool aboutTheDevice = state != Moment::Looking && state != Moment::Reading;
    notice.showVerdict(aboutTheDevice ? windowText()
                                      : outcome.mid(outcome.indexOf(QLatin1Char(' ')) + 1));
}

} // namespace

bool writeUnderway() {
    if (sm_A && sm_A->writing())
        return true;
    const StatusPresentation *status = statusPresentation();
    return status && status->moment().writeUnderway();
}

void stopMachines() {
    if (writeUnderway()) {
        // The program ends with the verdict; shut-down waits for it.
        qInfo() << "Trying to stop sm_A once the written device has its verdict; until then both "
                   "machines run on";
        return;
    }
    sm_B->stop();
    stopWorker();
}

int shutdown(int exitCode) {
    // Whatever way the loop ended: no message may reach the log window from here on, as it
    // goes with the application object (and the working directory's removal may still warn).
    // Standard error is still written by its own thread, so a reader that does not read
    // cannot hold up the notice below.
    routeLogMessages(LogRoute::DefaultOutputOnly);
    qInfo() << "app.exec() returns: " << exitCode;
    QuitNotice notice;
    if (writeUnderway() && sm_A->isRunning() && sm_B->isRunning())
        awaitVerdict(notice);
    sm_B->stop();
    sm_A->requestStop();
    // The line is kept as the log's readers know it; the wait itself is no longer fixed.
    qInfo() << "Waiting 2 s before deleting objects";

    // As long as the worker runs and no longer: its last dfu-util run is never cut. Idle, the
    // stop ends its pause at once.
    QEventLoop loop;
    const auto showNotice = [&notice] {
        notice.show(QStringLiteral("Finishing the current device operation..."));
    };
    QObject::connect(sm_A, &QThread::finished, &loop, [&loop] {
        sm_A->wait(); // finished comes just before the thread's end
        loop.quit();
    });
    // A listing or a read ends within moments; only a longer run gets the notice.
    QTimer::singleShot(2000, &loop, showNotice);
    if (sm_A->isRunning()) {
        if (sm_A->writing())
            notice.show(writingNotice);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }

    delete sm_A;
    sm_A = nullptr;
    delete sm_B;
    sm_B = nullptr;
    return exitCode;
}
