#pragma once

#include "app/logsink.h"
#include "device/fwinfo.h"
#include "dfu/deviceaccess.h"

#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QStringList>
#include <functional>
#include <vector>

class QCoreApplication;
class PixmapPreload;
class QThread;
class MainWindow;
class SM_A;
class SM_B;

// Process-wide objects of start-up. The window and the log object are never deleted;
// the state machines are deleted by shutdown.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern bool useLogWindow;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern QPointer<MainWindow> mainWindow;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern SM_A *sm_A;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern SM_B *sm_B;

void parseCommandLine(QCoreApplication &application);
// Whether the arguments ask for the simulator, as parseCommandLine will decide; false in
// *parsed when they would not parse (parseCommandLine then reports it).
bool simulatorRequested(const QStringList &arguments, bool *parsed);

// The device work of the window's start-up (prepareDeviceWork and the first read of the
// desired firmware), begun on a thread of its own while the window is built. The window and
// the machines need only the desired firmware and the device access, known as soon as the
// working folder holds its files; dfu-util's self-test waits until the window has been
// painted, and the worker until the test has run. The log keeps the order of the steps: the
// work's lines are held, and so are the GUI thread's from holdGuiLines until complete.
class DevicePreparation {
public:
    DevicePreparation() = default;
    DevicePreparation(const DevicePreparation &) = delete;
    DevicePreparation &operator=(const DevicePreparation &) = delete;
    // Waits for the work, leaving out a test not yet allowed; lines still held are dropped.
    ~DevicePreparation();

    // Begins the work; only with the choice that parseCommandLine will make from the same
    // arguments (see simulatorRequested).
    void begin(bool useSimulator);
    // The desired firmware, unlogged, and the device access: waited for when begun (not the
    // test), otherwise the whole work is done here, its lines written at once.
    FwInfo desiredFirmware(bool useSimulator, DeviceAccess *access);
    // From here until complete, the calling (GUI) thread's lines are held as well.
    void holdGuiLines();
    // Lets the self-test run: at once, or at the latest after ms (a window that is never
    // painted does not hold the device work back for good).
    void allowTest();
    void allowTestWithin(int ms);
    // On the GUI thread, once the work has ended (called by itself then; calling it earlier
    // allows the test and waits): writes the work's lines, the desired firmware's, then the
    // GUI thread's held ones, ends that hold, and calls what whenCompleted was given, unless
    // the run is ending (then nothing given is ever called). Only the first call acts.
    enum class Then { CallWaiting, RunIsEnding };
    void complete(Then then = Then::CallWaiting);
    // Calls call once complete has acted: at once if it has.
    void whenCompleted(const std::function<void()> &call);

private:
    QThread *thread = nullptr;
    // Receives the work's end on the GUI thread.
    QObject receiver;
    bool begunWithSimulator = false;
    bool doneInPlace = false;
    bool testAllowed = false;
    bool guiHeld = false;
    bool completed = false;
    bool ending = false;
    // Set before the test is let go: the work then leaves it out.
    bool abandoned = false;
    // Released once the desired firmware has been read, and when the test may run.
    QSemaphore desiredRead;
    QSemaphore testMayRun;
    DeviceAccess access;
    QVector<HeldMessage> held;
    // The read's own lines: written after the test's, as the steps come.
    QVector<HeldMessage> heldDesired;
    QVector<HeldMessage> heldGui;
    std::vector<std::function<void()>> waiting;
};

// False when the start was refused (the tool already runs for this user): main then ends
// at once with alreadyRunningExitStatus, without the event loop. background, when there is
// one, is the window's picture being decoded.
bool setup(DevicePreparation &preparation, PixmapPreload *background);
int shutdown(int exitCode);

// From the write request until the written device's verdict.
bool writeUnderway();

// Reactions connected during start-up.
void startWorker();
void resetMessageHandler();
void stopWorker();
// Stops both machines, unless a write is under way: then they run on to its verdict, which
// shutdown waits for.
void stopMachines();
void toggleLogWindow();
