#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

// Where messages go besides the run log, which receives every one of them.
enum class LogRoute {
    // -l: the log window, which also writes them to standard error in its fixed format.
    Window,
    // Without -l: the toolkit's default output; the log window gathers them silently, so
    // Ctrl+L shows the run so far.
    DefaultOutput,
    // After the message handler is reset: the default output only.
    DefaultOutputOnly,
    // The terminal face: the run log only (critical and fatal ones on standard error too),
    // so the terminal shows what the face prints.
    RunLogOnly,
};

// Installs the program's message handler with the given route (safe to call again).
void routeLogMessages(LogRoute route);

// Creates this run's log file in the user's state folder; on failure one warning on
// standard error, and the run goes on. Then logs the version lines.
void startRunLog();

// A message kept back to be written later, in its place among the others.
struct HeldMessage {
    QtMsgType type = QtDebugMsg;
    QString text;
};

// While into is set, the calling thread's messages are appended to it instead of being
// written; nullptr ends the hold. A fatal one ends the hold: what it held goes out first. Work done
// ahead of its turn holds its lines so that the log keeps the order of the steps.
void holdMessagesOfThisThread(QVector<HeldMessage> *into);
// Writes held messages as the handler would have, in their order, on the calling thread.
void writeHeldMessages(const QVector<HeldMessage> &messages);
