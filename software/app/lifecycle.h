#pragma once

#include <QString>
#include <functional>

class MainWindow;

// Exit status of a start refused because the tool already runs for this user.
constexpr int alreadyRunningExitStatus = 2;

// How long a second start waits for the running window to answer, and how long its box
// stays when none answers.
constexpr int secondStartAnswerLimitMs = 1500;
constexpr int unansweredBoxMs = 10000;

enum class InstanceClaim {
    Sole,        // this run holds the per-user lock
    AnotherRuns, // refused: end with alreadyRunningExitStatus
    Unguarded,   // no lock could be taken: the run goes on, but does no device work
};

// Takes the per-user instance lock (its place follows from the user id alone) and listens
// beside it for a second start. When another instance holds it: says so on standard error,
// asks that instance to bring its window to the front, and shows a box (which goes by itself)
// only when no window answers. When no lock can be taken: says why on standard error, and
// instanceLockProblem() keeps the reason.
InstanceClaim claimSingleInstance();
// Why this run holds no instance lock; empty when it holds it.
QString instanceLockProblem();
// The lock alone, for the terminal face: no socket, no box. AnotherRuns sets holder to the
// holder's process number (0 when unknown); Unguarded keeps its reason in
// instanceLockProblem().
InstanceClaim takeInstanceLock(qint64 *holder);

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

// Say in a message box, without blocking, why no device work is done.
void showWorkingFolderProblem(const QString &problem);
void showInstanceLockProblem(const QString &problem);
void showDeviceWorkRefusal(const QString &text);
