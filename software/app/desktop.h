#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QWidget;
class SM_A;
class SM_B;

// A logind inhibitor lock against sleep, shutdown and the lid switch while firmware is
// written. acquire() may run on any thread (the worker calls it just before the write) and
// returns at once: logind is asked on a thread of its own, with a limit of a few seconds, and
// the write never waits for it. Without logind, or with a system bus that does not answer,
// one line is logged and the write goes on unprotected.
class WriteInhibitor {
public:
    WriteInhibitor();

    void acquire();
    // Gives the lock back (closing the descriptor ends it), or, while logind is still being
    // asked, gives it back as soon as it comes.
    void release();
    bool held() const;
    // Waits up to limitMs until no request is under way; false when one still is.
    bool settle(int limitMs) const;

    struct State;

private:
    std::shared_ptr<State> state; // shared with the thread that asks
};

// The lock alone, for the terminal face, which has no window to notify for: taken at the
// start of each write (on the worker, before dfu-util runs), given back at the outcome.
void connectWriteInhibitor(WriteInhibitor *inhibitor, SM_A *worker, SM_B *machine);

// Before the application object exists: a session bus that does not answer within
// sessionBusLimitMs is not used in this run (the toolkit's accessibility bridge would
// otherwise wait on it with no window shown; no desktop notification either). The result is
// logged by noteSessionBusCheck once the run log exists.
constexpr int sessionBusLimitMs = 2000;
void keepSilentSessionBusAway();
void noteSessionBusCheck();

// Whether a session bus is there to ask (without one, or with one that did not answer at
// start, nothing is sent, nothing started).
bool haveSessionBus();
// Sends a freedesktop notification on the session bus; false without a session bus. The
// answer is logged when it comes: "Desktop notification:" and the summary, or why not.
bool sendDesktopNotification(const QString &summary, const QString &body);

// The desktop's side of the upgrade: the window icon, the lock during a write, and a
// notification when an upgrade ends while the window is not the active one.
class DesktopIntegration : public QObject {
    Q_OBJECT

public:
    explicit DesktopIntegration(QObject *parent = nullptr);

    // The package's icon, in each size it comes in, as the application's window icon. Called
    // after the window's first paint, which it would delay; the files are decoded on a thread
    // of their own, and the icon is set on this thread once they are.
    static void setWindowIcon();

    WriteInhibitor &inhibitor() { return writeLock; }

public slots:
    // On the worker thread, right before dfu-util starts writing; returns at once.
    void writeStarting();
    // An upgrade reached its outcome (outcome is the text the window shows, e.g. "Done.
    // Disconnect USB cable."): the lock goes, and the user hears of it when window is not
    // the active window.
    void outcomeReached(const QString &outcome, bool success, QWidget *window);

private:
    WriteInhibitor writeLock;
};

// Makes the connections: the lock from the start of each write (on the worker, before
// dfu-util runs) to the upgrade's outcome, and the notification at the outcome.
void connectDesktop(DesktopIntegration *desktop);
