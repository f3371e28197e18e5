#pragma once

#include <QString>
#include <functional>

class MainWindow;

// Exit status of a start refused because the tool already runs for this user.
constexpr int alreadyRunningExitStatus = 2;

// Takes the per-user instance lock (in the user's runtime folder; the lock of a process that
// died is taken over). False when another instance holds it: the reason is then on standard
// error and in a message box, and the caller ends with alreadyRunningExitStatus.
bool claimSingleInstance();
// The lock alone, for both faces: 0 when this process holds it now (or no lock can be had
// at all), else the process number of the instance that holds it (-1 when unknown).
qint64 takeInstanceLock();

// How the user, or the system, asked the program to end.
enum class QuitCause { Window, Signal };

// Ends the program as closing the window does: the machines stop, the message handler is
// reset, the event loop ends whether or not the log window is shown, and shut-down waits for
// a running write. A signal is never asked back; the user is, while a write runs.
void quitAsAsked(QuitCause cause);

// Routes Q, Escape and the window's close button through the question asked during a write,
// and makes every accepted close end the event loop.
void watchWaysOut(MainWindow *window, std::function<bool()> writeRunning);

// The settings text of id, or fallback when the settings file has none (an older file).
QString settingsText(const QString &id, const QString &fallback);

// Says in a message box, without blocking, why no device work is done.
void showWorkingFolderProblem(const QString &problem);
