#pragma once

#include "app/logsink.h"
#include "device/fwinfo.h"
#include "dfu/deviceaccess.h"

#include <QPointer>
#include <QSemaphore>
#include <QStringList>

class QCoreApplication;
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
// desired firmware), begun on a thread of its own while the window is built.
// Its log lines are held and written at its step, so the log reads as if it ran there. The
// desired firmware is read as soon as the working folder holds it, before dfu-util's test:
// the window needs nothing else.
class DevicePreparation {
public:
    DevicePreparation() = default;
    DevicePreparation(const DevicePreparation &) = delete;
    DevicePreparation &operator=(const DevicePreparation &) = delete;
    // Waits for work that was begun and not finished; its lines are dropped.
    ~DevicePreparation();

    // Begins the work; only with the choice that parseCommandLine will make from the same
    // arguments (see simulatorRequested).
    void begin(bool useSimulator);
    // The desired firmware, unlogged: waited for when begun (its read, not the whole work),
    // otherwise the whole work is done here, its lines written at once.
    FwInfo desiredFirmware(bool useSimulator);
    // The work's result: waited for when begun, otherwise done here unless desiredFirmware
    // did it. Writes its held lines, then the desired firmware's.
    DeviceAccess finish(bool useSimulator, FwInfo *desired);

private:
    QThread *thread = nullptr;
    bool begunWithSimulator = false;
    bool doneInPlace = false;
    // Released once the desired firmware has been read.
    QSemaphore desiredRead;
    DeviceAccess access;
    QVector<HeldMessage> held;
    // The read's own lines: written after the test's, as the steps come.
    QVector<HeldMessage> heldDesired;
};

// False when the start was refused (the tool already runs for this user): main then ends
// at once with alreadyRunningExitStatus, without the event loop.
bool setup(DevicePreparation &preparation);
int shutdown(int exitCode);

// Reactions connected during start-up.
void startWorker();
void resetMessageHandler();
void stopWorker();
void toggleLogWindow();
