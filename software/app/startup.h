#pragma once

#include <QPointer>

class QCoreApplication;
class MainWindow;
class SM_A;
class SM_B;

// Process-wide objects of start-up. The window and the log object are never deleted;
// the state machines are deleted by shutdown.
extern bool useLogWindow;
extern QPointer<MainWindow> mainWindow;
extern SM_A *sm_A;
extern SM_B *sm_B;
// Non-zero when setup refused to start (the tool already runs for this user): main then
// returns it at once, without the event loop.
extern int refusedExitStatus;

void parseCommandLine(QCoreApplication &application);
void setup();
int shutdown(int exitCode);

// Reactions connected during start-up.
void startWorker();
void resetMessageHandler();
void stopWorker();
void toggleLogWindow();
