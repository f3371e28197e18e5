#pragma once

#include "cli/clioptions.h"
#include "cli/decision.h"
#include "cli/terminaloutput.h"
#include "cli/terminaltexts.h"
#include "control/moment.h"
#include "control/upgradeprogress.h"
#include "view/statusview.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QSocketNotifier;
class SM_A;
class SM_B;

// The terminal's presenter and driver: shows each view of SM_B's moments as lines (or JSON
// objects), the worker's progress as one line, asks before the write, and ends the run with
// the status of its outcome. It learns everything from the two machines' signals.
class TerminalFace : public QObject {
    Q_OBJECT

public:
    TerminalFace(const CliOptions &options, SM_A *worker, SM_B *machine,
                 QHash<QString, QString> entries, TerminalOutput output, QObject *parent = nullptr);

    // Starts the wait for a device; the machines are started by the caller.
    void begin();
    // SIGINT, SIGTERM or SIGHUP: at once before the write, after the attempt once it began.
    void stopRequested(int signalNumber);

signals:
    // The run is over with this exit status; emitted once.
    void finished(int status);

private:
    void show(const Moment &moment);
    void announceDevice(const Moment &moment);
    void printView(const Moment &moment, const StatusView &view);
    void act(const Moment &moment, const StatusView &view);
    void ask(const Moment &moment, bool forced);
    void readAnswer();
    void answered(bool yes);
    void write(bool forced);
    void waitOver();
    void progressReport(int phase, qint64 done, qint64 total);
    void finish(ExitStatus status, const QString &result, int code = -1);
    bool writeUnderway() const;

    const CliOptions options;
    SM_A *const worker;
    SM_B *const machine;
    const QHash<QString, QString> entries;
    const TerminalTexts texts;
    TerminalOutput out;

    Policy policy;
    Moment moment; // the last one shown
    bool anyMoment = false;
    StatusView shown;
    bool anyView = false;
    QString announcedSerial;
    QString outcomeLine; // SM_B's last "Outcome: " line
    ListingProblem lastProblem = ListingProblem::none;
    QString lastLookingHeadline;

    QTimer waitTimer;
    UpgradeProgress progress;
    QElapsedTimer clock;
    int shownPercent = -1;
    int shownSeconds = -1;

    // The question before the write.
    QSocketNotifier *input = nullptr;
    QByteArray typed;
    bool inputEnded = false;
    bool questionOpen = false;
    bool questionForced = false;
    QString questionSerial;

    bool writeAsked = false; // from here on the wait no longer applies
    int stopSignal = 0;      // a signal came while the write was under way
    bool done = false;
};

// Runs the terminal face over the two machines (built, not started) until its outcome:
// starts SM_B, watches SIGINT, SIGTERM and SIGHUP, and after the event loop stops both
// machines and waits for the worker, so a write is never cut. Returns the exit status.
int runTerminalFace(const CliOptions &options, SM_A *worker, SM_B *machine,
                    const QHash<QString, QString> &entries);
