#pragma once

#include <QPointer>

class QCoreApplication;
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
// False when the start was refused (the tool already runs for this user): main then ends
// at once with alreadyRunningExitStatus, without the event loop.
bool setup();
int shutdown(int exitCode);

// Reactions connected during start-up.
void startWorker();
void resetMessageHandler();
void stopWorker();
void toggleLogWindow();
