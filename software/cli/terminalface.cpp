/*
 * Drives a whole run from the terminal: moments from the state machine come in through show(),
 * which announces the device, prints the changed view and then lets act() carry out what decide()
 * says. A question, its answer, the wait timer and a stop signal all lead either to write() or to
 * finish(), and finish() takes effect once, guarded by done. The write itself runs in the worker,
 * whose progress is printed between the views. runTerminalFace() wires this up, runs the event
 * loop, and waits for the worker before it returns the exit status.
 */
#include "cli/terminalface.h"

#include "cli/terminaltexts.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/product.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonValue>
#include <QSocketNotifier>
#include <QStringList>
#include <csignal>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

// Gives a script an explicit null for a missing value, so it need not tell an empty string from a
// real one.
QJsonValue orNull(const QString &text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// These words are part of the JSON output that scripts match on, so changing one breaks them. The
// switch has no default, which lets a compiler warn when a new state lacks a name.
QString stateName(Moment::State state) {
    switch (state) {
    case Moment::Looking:
        return QStringLiteral("looking");
    case Moment::Reading:
        return QStringLiteral("reading");
    case Moment::Upgradable:
        return QStringLiteral("upgradable");
    case Moment::Writing:
        return QStringLiteral("writing");
    case Moment::Restarting:
        return QStringLiteral("restarting");
    case Moment::NotBack:
        return QStringLiteral("not-back");
    case Moment::Verifying:
        return QStringLiteral("verifying");
    case Moment::Verified:
        return QStringLiteral("verified");
    case Moment::CheckFailed:
        return QStringLiteral("check-failed");
    case Moment::ReadBackFailed:
        return QStringLiteral("read-back-failed");
    case Moment::WriteFailed:
        return QStringLiteral("write-failed");
    case Moment::OtherProduct:
        return QStringLiteral("other-product");
    case Moment::BlankIdentity:
        return QStringLiteral("blank-identity");
    case Moment::Unreadable:
        return QStringLiteral("unreadable");
    case Moment::HelperCannotRun:
        return QStringLiteral("helper-cannot-run");
    case Moment::EarlierWrite:
        return QStringLiteral("earlier-write");
    }
    return QString();
}

QString signalName(int number) {
    switch (number) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(number);
    }
}

// The model a device names, if it names one.
QString productOf(const DeviceInfo &device) {
    if (!device.valid || device.otp.blank)
        return QString();
    // The table's placeholders ("N/A", "?") name no product.
    const uint8_t type = device.otp.product.type;
    return isKnownProductType(type) ? shortModelName(type) : QString();
}

// A signal handler can reach nothing but globals; it writes the signal's number to this pair.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
int stopSignalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed. It
// therefore passes on a single byte, and the event loop does the real work at the other end of the
// pair.
void onStopSignal(int number) {
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(stopSignalPipe[1], &byte, 1);
}

} // namespace

// The parameter entries is moved from before texts is built, so texts must read this->entries.
// That works because the header declares the member entries ahead of texts, and members are
// initialised in declaration order.
TerminalFace::TerminalFace(const CliOptions &options, SM_A *worker, SM_B *machine,
                           QHash<QString, QString> entries, TerminalOutput output, QObject *parent)
    : QObject(parent)
    , options(options)
    , worker(worker)
    , machine(machine)
    , entries(std::move(entries))
    , texts(this->entries, options.check)
    , out(output) {
    // decide() gets the options through this policy; write() later adds that a forced write has
    // begun.
    policy.yes = options.yes;
    policy.force = options.force;
    policy.check = options.check;
    waitTimer.setSingleShot(true);
    // A coarse timer may end the wait up to 5 % early; the wait asked for is the least.
    waitTimer.setTimerType(Qt::PreciseTimer);
    connect(&waitTimer, &QTimer::timeout, this, &TerminalFace::waitOver);
    connect(machine, &SM_B::sig_Moment, this, &TerminalFace::show);
    // The line is kept in both modes, since finish() puts it into the JSON outcome; in text mode
    // it is also printed at once.
    connect(machine, &SM_B::sig_Outcome, this, [this](bool, const QString &line) {
        outcomeLine = line;
        if (!this->options.json)
            out.line(line);
    });
    connect(worker, &SM_A::sig_progress, this, &TerminalFace::progressReport);
    // The progress estimate takes its times from this clock, so it has to run before the first
    // moment arrives.
    clock.start();
}

void TerminalFace::begin() {
    waitTimer.start(options.waitSeconds * 1000);
}

// The order matters: the moment is stored first, then the device is announced ahead of the view
// that speaks of it, and act() comes last because it may ask, write or end the run.
void TerminalFace::show(const Moment &next) {
    if (done)
        return;
    // Must be worked out before moment is overwritten below.
    const bool stateChanged = !anyMoment || next.state != moment.state;
    moment = next;
    anyMoment = true;
    if (moment.state == Moment::Looking) {
        // Kept for waitOver(), which picks the exit status from the last problem seen while
        // looking.
        lastProblem = moment.problem;
    }
    announceDevice(moment);
    const StatusView view = texts.view(moment);
    if (moment.state == Moment::Looking)
        lastLookingHeadline = view.headline;
    printView(moment, view);
    // A repeated moment in the same state is printed if its view changed, but not acted on, so a
    // second Upgradable moment does not ask again. Looking is the exception, because its problem
    // can change while the state stays.
    if (stateChanged || moment.state == Moment::Looking)
        act(moment, view);
}

void TerminalFace::announceDevice(const Moment &m) {
    const QString &serial = m.device.serial;
    // One announcement per serial in a row: a device that restarts and comes back with the same
    // serial is not announced again. During Reading the serial is not recorded either, so the
    // announcement comes with a later moment.
    if (serial.isEmpty() || serial == announcedSerial || m.state == Moment::Reading)
        return;
    announcedSerial = serial;
    const QString product = productOf(m.device);
    if (options.json) {
        QJsonObject event{{QStringLiteral("event"), QStringLiteral("device")},
                          {QStringLiteral("serial"), serial},
                          {QStringLiteral("product"), orNull(product)},
                          {QStringLiteral("revision"), orNull(m.device.FW_revision)},
                          {QStringLiteral("desired"), m.desiredRevision},
                          {QStringLiteral("blank"), m.device.otp.blank}};
        out.json(event);
        return;
    }
    out.line(
        QStringLiteral("Device: serial %1, %2, firmware %3; the tool brings %4.")
            .arg(serial,
                 product.isEmpty() ? (m.device.otp.blank ? QStringLiteral("blank identity record")
                                                         : QStringLiteral("unknown product"))
                                   : product,
                 m.device.FW_revision.isEmpty() ? QStringLiteral("unknown") : m.device.FW_revision,
                 m.desiredRevision));
}

// Works in two steps: a change of bar restarts the progress estimate, then the view is printed if
// it differs from the last one. JSON gets the full view each time; text gets only the lines that
// changed.
void TerminalFace::printView(const Moment &m, const StatusView &view) {
    const bool stageBegins = !anyView || view.bar != shown.bar;
    if (stageBegins) {
        // With -1 no real percentage matches, so the new stage's first report is printed even if
        // it equals the last one of the stage before.
        shownPercent = -1;
        shownSeconds = -1;
        if (view.bar == StatusView::Bar::Writing)
            progress.start(UpgradeProgress::Stage::Upgrading, clock.elapsed());
        else if (view.bar == StatusView::Bar::Verifying)
            progress.start(UpgradeProgress::Stage::Verifying, clock.elapsed());
        else
            progress.start(UpgradeProgress::Stage::None, clock.elapsed());
        // Between writing and verifying the redrawn line may stay open; with another bar no report
        // follows that would redraw it, so it is closed here.
        if (view.bar != StatusView::Bar::Writing && view.bar != StatusView::Bar::Verifying)
            out.endProgress();
    }
    if (anyView && view == shown)
        return;
    // The old view is copied because shown is replaced before the comparisons below.
    const StatusView before = shown;
    const bool first = !anyView;
    shown = view;
    anyView = true;
    if (options.json) {
        out.json({{QStringLiteral("event"), QStringLiteral("view")},
                  {QStringLiteral("state"), stateName(m.state)},
                  {QStringLiteral("headline"), view.headline},
                  {QStringLiteral("detail"), orNull(view.detail)},
                  {QStringLiteral("next"), orNull(view.nextStep)},
                  {QStringLiteral("tone"), toneName(view.tone)}});
        return;
    }
    if (first || view.headline != before.headline)
        out.line(view.headline);
    // The detail and the next step as sentences on one line.
    QString detail = view.detail;
    // Joins the two as sentences: "Write cut off" and "Run it again." become "Write cut off. Run
    // it again." A detail that already ends in punctuation gets no second mark, and trimmed()
    // removes the blank left when one part is empty.
    if (!detail.isEmpty() && !view.nextStep.isEmpty() && detail.back().isLetterOrNumber())
        detail += QLatin1Char('.');
    detail = QStringList{detail, view.nextStep}.join(QLatin1Char(' ')).trimmed();
    const QString beforeDetail = before.fullDetail();
    if (!detail.isEmpty() &&
        (first || view.fullDetail() != beforeDetail || view.headline != before.headline))
        out.line(QStringLiteral("  ") + detail);
}

// Settles what the new moment changes before following the decision: an open question may be
// withdrawn, the wait started or stopped, and a pending stop signal honoured. Only then does it
// ask, write or finish.
void TerminalFace::act(const Moment &m, const StatusView &view) {
    const Decision decision = decide(m, policy);
    // A question stands only as long as the moment it was asked in.
    if (questionOpen && !(decision.step == Decision::Ask && m.device.serial == questionSerial)) {
        // Closing the question first means that a line typed from now on is dropped by
        // readAnswer(). If the new decision is again Ask, a fresh question follows below.
        questionOpen = false;
        if (input)
            input->setEnabled(false);
        // The prompt left the cursor on its own line; this ends that line before the notice.
        if (!options.json)
            out.line(QString());
        TerminalOutput::notice(QStringLiteral("The device changed; the question is withdrawn."));
    }
    // The wait is for a device that answers: it covers the identity read, whose dfu-util may
    // hang, and starts again whenever the device goes before anything was written.
    if (!writeAsked && (m.state == Moment::Looking || m.state == Moment::Reading)) {
        // A running timer is left alone, so repeated Looking moments do not stretch the wait. With
        // a wait of 30 s, a device that turns up after 20 s has the remaining 10 s to answer the
        // identity read.
        if (!waitTimer.isActive())
            waitTimer.start(options.waitSeconds * 1000);
    } else {
        waitTimer.stop();
    }
    // Once a device has been seen, an older listing problem must not decide the status of a later
    // wait.
    if (m.state != Moment::Looking)
        lastProblem = ListingProblem::none;
    // Asked to stop during the write: the attempt has its outcome, or went nowhere.
    if (stopSignal && decision.step != Decision::Exit && !writeUnderway()) {
        finish(ExitStatus::Stopped,
               QStringLiteral("Stopped by %1 after the write").arg(signalName(stopSignal)),
               stoppedBySignal(stopSignal));
        return;
    }
    switch (decision.step) {
    case Decision::Wait:
        return;
    case Decision::Ask:
        ask(m, decision.forced);
        return;
    case Decision::Write:
        write(decision.forced);
        return;
    case Decision::Exit:
        break;
    }
    // The headline serves as the result, except for --check on older firmware, where the sentence
    // names both revisions and says that nothing was written.
    QString result = view.headline;
    if (decision.status == ExitStatus::OlderFirmware)
        result = QStringLiteral("The %1 holds firmware %2; the tool brings %3. Nothing written "
                                "(--check).")
                     .arg(productOf(m.device),
                          m.device.FW_revision.isEmpty() ? QStringLiteral("of unknown version")
                                                         : m.device.FW_revision,
                          m.desiredRevision);
    finish(decision.status, result);
}

// Stores the serial and the forced flag with the question: act() compares the serial to withdraw
// it, and answered() hands the flag to write().
void TerminalFace::ask(const Moment &m, bool forced) {
    questionOpen = true;
    questionForced = forced;
    questionSerial = m.device.serial;
    const QString question =
        QStringLiteral("Write firmware %1 to the %2 with serial %3 (now %4)? [y/N]")
            .arg(m.desiredRevision, productOf(m.device), m.device.serial,
                 m.device.FW_revision.isEmpty() ? QStringLiteral("unknown firmware")
                                                : m.device.FW_revision);
    if (options.json)
        out.json({{QStringLiteral("event"), QStringLiteral("question")},
                  {QStringLiteral("text"), question}});
    else
        out.prompt(question);
    // After the end of standard input no answer can come, so a later question is declined at once.
    if (inputEnded) {
        answered(false);
        return;
    }
    // Standard input is not watched before the first question. The notifier is then kept and
    // switched on and off; this object owns it as its parent.
    if (!input) {
        input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(input, &QSocketNotifier::activated, this, &TerminalFace::readAnswer);
    }
    // Keys pressed before this question was shown answer nothing, whether or not an earlier
    // question was open: a "y" meant for another device must not write this one.
    typed.clear();
    // Clearing typed drops what was already read, and the flush drops what the terminal still
    // holds. A pipe is not flushed, so a "y" piped in beforehand still counts as the answer.
    if (::isatty(STDIN_FILENO) == 1)
        ::tcflush(STDIN_FILENO, TCIFLUSH);
    input->setEnabled(true);
}

// Called whenever input is ready, and collects bytes until a line is complete: "ye" followed by
// "s" and a line feed is taken as "yes". Anything other than y or yes, in either case, means no,
// and so does an empty line.
void TerminalFace::readAnswer() {
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        // End of input (or none to read): no answer will come, which is no.
        inputEnded = true;
        // At its end, input stays readable, so an enabled notifier would fire without pause.
        input->setEnabled(false);
        if (questionOpen)
            answered(false);
        return;
    }
    if (!questionOpen) {
        typed.clear(); // a line while no question is open answers nothing
        return;
    }
    typed.append(buffer, int(n));
    const int end = typed.indexOf('\n');
    if (end < 0)
        return;
    const QString answer = QString::fromLocal8Bit(typed.left(end)).trimmed().toLower();
    typed.clear();
    answered(answer == QLatin1String("y") || answer == QLatin1String("yes"));
}

void TerminalFace::answered(bool yes) {
    questionOpen = false;
    if (input)
        input->setEnabled(false);
    // A terminal echoes what was typed; an answer from elsewhere is shown as taken.
    if (!options.json && ::isatty(STDIN_FILENO) != 1)
        out.line(yes ? QStringLiteral("y") : QStringLiteral("n"));
    if (!yes) {
        finish(ExitStatus::Declined, QStringLiteral("Not confirmed: nothing written."));
        return;
    }
    write(questionForced);
}

// Both ways into a write pass here: a decision that needs no question, and a confirmed question.
void TerminalFace::write(bool forced) {
    // Set before the download starts, so that whatever moments follow, act() no longer runs the
    // wait for a device.
    writeAsked = true;
    waitTimer.stop();
    if (forced) {
        // Permission to force is given only for a write that was decided or confirmed as forced,
        // and before do_download() is called.
        machine->forceAllowed = true;
        policy.forcedWriteBegun = true;
    }
    qInfo() << "Terminal: writing" << (forced ? "(forced)" : "") << "confirmed";
    machine->do_download();
}

// The time ran out while looking or reading. Reading has its own result, since a device was there;
// otherwise the last listing problem selects the status.
void TerminalFace::waitOver() {
    if (done)
        return;
    if (moment.state == Moment::Reading) {
        // Ending the run stops the read's dfu-util; a device that never answered is one that
        // could not be read.
        qInfo() << "Terminal: the wait ended during the identity read";
        finish(ExitStatus::Unreadable, TerminalTexts::readNotAnswered(options.waitSeconds));
        return;
    }
    const ExitStatus status = waitEndedStatus(lastProblem);
    // With no device there is nothing to describe but the expected model and the wait; for the
    // other statuses the last Looking headline already names the problem.
    const QString result = status == ExitStatus::NoDevice
                               ? QStringLiteral("No %1 in boot-loader mode found within %2 s.")
                                     .arg(shortModelName(moment.expectedType))
                                     .arg(options.waitSeconds)
                               : lastLookingHeadline;
    finish(status, result);
}

// Either source is enough to hold back a stop, so a write known to only one of them still counts.
bool TerminalFace::writeUnderway() const {
    return worker->writing() || moment.writeUnderway();
}

void TerminalFace::stopRequested(int signalNumber) {
    if (done)
        return;
    qInfo().noquote() << "Terminal: asked to stop by" << signalName(signalNumber);
    if (!writeUnderway()) {
        finish(ExitStatus::Stopped,
               QStringLiteral("Stopped by %1 before the write: nothing written.")
                   .arg(signalName(signalNumber)),
               stoppedBySignal(signalNumber));
        return;
    }
    // The first signal wins: SIGINT followed by SIGTERM still counts as SIGINT, and the notice is
    // not repeated.
    if (stopSignal)
        return;
    // Only noted here; act() looks at it with later moments, once no write is under way.
    stopSignal = signalNumber;
    const QString note =
        QStringLiteral("The firmware write continues and is never cut short; the program ends "
                       "once it is written and checked. Do not disconnect the device.");
    qInfo().noquote() << "Terminal:" << note;
    // The notice goes to standard error, which may be the same screen, so the redrawn line is
    // closed first.
    out.endProgress();
    TerminalOutput::notice(note);
    if (options.json)
        out.json(
            {{QStringLiteral("event"), QStringLiteral("message")}, {QStringLiteral("text"), note}});
}

// Reports outside a writing or verifying stage are dropped. The rest are thinned out by kind of
// output: JSON on a new percentage, a terminal on a new percentage or time left, other output by
// tenths.
void TerminalFace::progressReport(int phase, qint64 doneBytes, qint64 total) {
    if (done || progress.stage() == UpgradeProgress::Stage::None)
        return;
    if (!progress.report(DfuPhase(phase), doneBytes, total, clock.elapsed()))
        return;
    const int percent = progress.percent();
    const int seconds = progress.secondsLeft();
    const QString stage = progress.stage() == UpgradeProgress::Stage::Upgrading
                              ? QStringLiteral("writing")
                              : QStringLiteral("verifying");
    if (options.json) {
        if (percent == shownPercent)
            return;
        shownPercent = percent;
        out.json({{QStringLiteral("event"), QStringLiteral("progress")},
                  {QStringLiteral("stage"), stage},
                  {QStringLiteral("percent"), percent},
                  {QStringLiteral("secondsLeft"),
                   seconds < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(seconds)}});
        return;
    }
    if (out.terminal()) {
        if (percent == shownPercent && seconds == shownSeconds)
            return;
    } else if (shownPercent >= 0 && percent / 10 == shownPercent / 10) {
        return; // elsewhere the stage's first report, then a line at each tenth
    }
    shownPercent = percent;
    shownSeconds = seconds;
    out.progress(progressCaption(entries, shown.barCaption, percent, seconds));
}

// Ends the run once; later calls return at the guard. The optional code replaces the status number
// where the two differ.
void TerminalFace::finish(ExitStatus status, const QString &result, int code) {
    if (done)
        return;
    done = true;
    waitTimer.stop();
    if (input)
        input->setEnabled(false);
    // Declined without a code gives 14; Stopped with the code for SIGTERM gives 143, though its
    // own value is 128.
    const int exitCode = code >= 0 ? code : int(status);
    qInfo().noquote() << "Terminal: result:" << result << "- exit status" << exitCode;
    if (options.json) {
        out.json({{QStringLiteral("event"), QStringLiteral("outcome")},
                  {QStringLiteral("status"), exitCode},
                  {QStringLiteral("result"), resultName(status)},
                  {QStringLiteral("text"), result},
                  {QStringLiteral("line"), orNull(outcomeLine)},
                  {QStringLiteral("serial"), orNull(announcedSerial)}});
    } else {
        out.line(QStringLiteral("Result: %1 (exit status %2)").arg(result).arg(exitCode));
    }
    emit finished(exitCode);
}

int runTerminalFace(const CliOptions &options, SM_A *worker, SM_B *machine,
                    const QHash<QString, QString> &entries) {
    // Comes first, so that output printed from here on by other parts stays out of what a script
    // reads.
    TerminalOutput output = TerminalOutput::claimStandardOutput(options.logToStderr);
    // A reader that went away must not end the program in the middle of a write.
    ::signal(SIGPIPE, SIG_IGN);
    TerminalFace face(options, worker, machine, entries, output);
    QObject::connect(&face, &TerminalFace::finished, qApp,
                     [](int status) { QCoreApplication::exit(status); });

    QSocketNotifier *signalWatch = nullptr;
    // The handler writes to one end and the notifier reads the other from the event loop, so
    // stopRequested() runs as ordinary code and may use Qt freely.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalPipe) == 0) {
        signalWatch = new QSocketNotifier(stopSignalPipe[0], QSocketNotifier::Read, &face);
        QObject::connect(signalWatch, &QSocketNotifier::activated, &face, [&face] {
            char byte = 0;
            if (::read(stopSignalPipe[0], &byte, 1) == 1)
                face.stopRequested(int(byte));
        });
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // Lets system calls that can be restarted go on after the handler instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGHUP, &action, nullptr);
    } else {
        qWarning() << "Cannot watch for SIGINT, SIGTERM and SIGHUP; they end the program at once";
    }

    // The wait begins before the machine, so the first moments find the timer already running.
    face.begin();
    machine->start();
    const int status = QCoreApplication::exec();

    // Never cut a write: the worker ends after its current dfu-util run.
    machine->stop();
    worker->requestStop();
    if (worker->writing())
        TerminalOutput::notice(QStringLiteral("Waiting for the firmware write to end..."));
    // Blocks until the worker has ended. The exit status was fixed when the event loop ended and
    // does not change here.
    worker->wait();
    qInfo() << "Terminal: the worker has ended; exit status" << status;
    return status;
}
