#pragma once

#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QObject>
#include <QString>

class QWidget;

// A logind inhibitor lock against sleep, shutdown and the lid switch while firmware is
// written. acquire() may run on any thread (the worker calls it just before the write);
// without logind it logs one line and the write goes on unprotected.
class WriteInhibitor {
public:
    // True when a lock is held afterwards.
    bool acquire();
    // Gives the lock back (closing the descriptor ends it); nothing when none is held.
    void release();
    bool held() const;

private:
    mutable QMutex mutex;
    QDBusUnixFileDescriptor lock;
};

// Whether a session bus is there to ask (without one nothing is sent, nothing started).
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

    // The package's icon as the application's window icon: the first size alone, or all of
    // them (each size costs start-up time when the window is first shown).
    static void setWindowIcon(bool firstSizeOnly = false);

    WriteInhibitor &inhibitor() { return writeLock; }

public slots:
    // On the worker thread, right before dfu-util starts writing.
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
