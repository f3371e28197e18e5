#include "dfu/dfucommand.h"

#include "dfu/cappedoutput.h"
#include "dfu/childprocess.h"
#include "dfu/repeatedline.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <vector>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace {

// A listing that fails the same way on every poll is logged once, then counted.
RepeatedLine &listingFailures() {
    static RepeatedLine lines;
    return lines;
}

// The failure line of a run; a listing's goes through listingFailures().
void logFailure(DfuCommand command, const QString &text) {
    if (command == DfuCommand::list)
        listingFailures().log(QtInfoMsg, text);
    else
        qInfo().noquote() << text;
}

// The Windows launcher completes "dfu-util" to the extracted "dfu-util.exe"; elsewhere
// the runner does the same for a program given with its directory.
QString completeProgram(const QString &program) {
#ifdef Q_OS_WIN
    return program;
#else
    if (!program.contains(QLatin1Char('/')) || QFileInfo::exists(program))
        return program;
    const QString exe = program + QStringLiteral(".exe");
    return QFileInfo::exists(exe) ? exe : program;
#endif
}

// The output as text up to its first NUL (a QByteArray's data always ends in one).
QString decodeOutput(const QByteArray &bytes) {
    return QString::fromUtf8(bytes.constData());
}

// Standard output, then standard error from a line of its own: an output that ends within a
// progress bar must not swallow the error line that follows it.
QString joined(const QString &output, const QString &errors) {
    if (output.isEmpty() || errors.isEmpty() || output.endsWith(QLatin1Char('\n')))
        return output + errors;
    return output + QLatin1Char('\n') + errors;
}

// How often a wait looks at the cancel flag.
constexpr int sliceMs = 20;

// Both output streams of a run as they arrive, each within its bound; standard output also
// goes through the progress parser.
class Collector {
public:
    explicit Collector(const DfuProgressCallback &onProgress)
        : onProgress(onProgress) {}

    // Takes each piece as the process object reads it, even inside a wait for the other
    // stream: a stream that floods while the other is awaited never piles up there.
    void follow(QProcess &process) {
        followed = {QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                                     [this, &process] { drain(process); }),
                    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                                     [this, &process] { drain(process); })};
    }
    // The process object may read once more as it ends, after this collector.
    ~Collector() {
        for (const QMetaObject::Connection &connection : followed)
            QObject::disconnect(connection);
    }
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;

    // Takes what the process object holds.
    void drain(QProcess &process) {
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        output.append(out);
        errors.append(err);
        if (onProgress && !out.isEmpty()) {
            for (const DfuProgress &report : parser.feed(out))
                onProgress(report);
        }
        if (!out.isEmpty() || !err.isEmpty())
            errorsLast = out.isEmpty();
    }

    // Whether standard error alone spoke last.
    bool errorsSpokeLast() const { return errorsLast; }

    QString outputText() const { return decodeOutput(output.bytes()); }
    QString errorText() const { return decodeOutput(errors.bytes()); }

private:
    const DfuProgressCallback &onProgress;
    DfuProgressParser parser;
    CappedOutput output;
    CappedOutput errors;
    bool errorsLast = false;
    std::vector<QMetaObject::Connection> followed;
};

enum class WaitEnd { Ended, OutOfTime, Cancelled };

// Waits up to ms (-1: without limit) for the process to end, collecting its output as it
// comes. With cancel, a raised flag ends the wait.
WaitEnd waitCollecting(QProcess &process, int ms, Collector &collector, const CancelFlag *cancel) {
    const QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                         : QDeadlineTimer(ms));
    for (;;) {
        collector.drain(process);
        if (process.state() == QProcess::NotRunning)
            return WaitEnd::Ended;
        if (cancel && cancel->raised())
            return WaitEnd::Cancelled;
        if (deadline.hasExpired())
            return WaitEnd::OutOfTime;
        const int slice =
            deadline.isForever() ? sliceMs : int(qMin<qint64>(sliceMs, deadline.remainingTime()));
        // Woken by the stream that spoke last.
        process.setReadChannel(collector.errorsSpokeLast() ? QProcess::StandardError
                                                           : QProcess::StandardOutput);
        QElapsedTimer waited;
        waited.start();
        if (!process.waitForReadyRead(slice) && process.state() != QProcess::NotRunning &&
            waited.elapsed() < slice / 2)
            // That stream is closed while the process runs on: wait for its end instead.
            process.waitForFinished(slice);
    }
}

// Ends a run that is cut short, with whatever it started: the simulator's shell has
// children of its own. The child leads a session of its own (DeviceToolProcess).
void endRun(QProcess &process) {
#ifdef Q_OS_UNIX
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
#endif
    process.kill();
    process.waitForFinished(-1);
}

// The table's arguments, with "-S serial" beside the device selection "-d ...".
QStringList argumentsFor(const DfuCommandLine &line, const QString &serial) {
    QStringList arguments = line.arguments;
    if (serial.isEmpty())
        return arguments;
    const int d = arguments.indexOf(QStringLiteral("-d"));
    const int at = d >= 0 && d + 1 < arguments.size() ? d + 2 : arguments.size();
    arguments.insert(at, QStringLiteral("-S"));
    arguments.insert(at + 1, serial);
    return arguments;
}

} // namespace

int dfuTimeLimitMs(const DeviceAccess &access, DfuCommand command) {
    // A write cut short can leave the device without working firmware: never ended.
    if (command == DfuCommand::download_FW)
        return 0;
    if (access.timeLimitOverrideMs > 0)
        return access.timeLimitOverrideMs;
    // Far above the slowest device seen: a listing takes well under a second, the identity
    // reads under a minute even when every status request asks for 7 s of patience.
    switch (command) {
    case DfuCommand::upload_OTP:
    case DfuCommand::upload_FW_info:
        return 180000;
    case DfuCommand::upload_FW:
        return 600000;
    default:
        return 90000;
    }
}

DfuResult runDfuUtil(const DeviceAccess &access, DfuCommand command,
                     const QStringList &extraArguments, const DfuProgressCallback &onProgress,
                     const QString &serial) {
    DeviceToolProcess process;
    const DfuCommandLine line = access.dfuCommands.value(command);
    QString program = line.program;
    if (!access.dfuUtilDirectory.isEmpty())
        program = access.dfuUtilDirectory + QLatin1Char('/') + program;
    const QStringList arguments = argumentsFor(line, serial) + extraArguments;
    // A write cut short can leave the device without working firmware: never cancelled.
    const CancelFlag *cancel = command == DfuCommand::download_FW ? nullptr : &access.cancel;

    if (cancel && cancel->raised()) {
        DfuResult stopped{dfuCancelled, DfuFailure::Cancelled, QString(), QString()};
        logFailure(command, debugText("Not started, the program stops:", program, arguments));
        return stopped;
    }

    // The worker lists devices twice a second; announcing each listing would drown the log.
    if (command != DfuCommand::list)
        qInfo() << "Start " << program << arguments;

    process.start(completeProgram(program), arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        DfuResult failed{dfuNotStarted, DfuFailure::NotStarted, process.errorString(), QString()};
        logFailure(command, debugText("Exit with", failed.exitCode, "from", program, arguments,
                                      "returned:", failed.output));
        return failed;
    }

    const int limitMs = dfuTimeLimitMs(access, command);
    const int firstWait = limitMs > 0 ? qMin(access.firstWaitMs, limitMs) : access.firstWaitMs;
    Collector collector(onProgress);
    collector.follow(process);
    WaitEnd end = waitCollecting(process, firstWait, collector, cancel);
    if (end == WaitEnd::OutOfTime) {
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                << process.exitStatus() << "and output:" << collector.outputText();
        if (limitMs <= 0) {
            qInfo() << "will wait again, forever";
            end = waitCollecting(process, -1, collector, cancel);
        } else {
            if (limitMs > firstWait)
                qInfo() << "will wait again, up to the time limit of" << limitMs / 1000 << "s";
            end = waitCollecting(process, limitMs - firstWait, collector, cancel);
        }
    }
    if (end != WaitEnd::Ended) {
        // A hung listing or read must not hold the worker, nor the quit.
        endRun(process);
        collector.drain(process);
        DfuResult ended;
        ended.errorOutput = collector.errorText();
        ended.output = joined(collector.outputText(), ended.errorOutput);
        if (end == WaitEnd::OutOfTime) {
            ended.exitCode = dfuTimedOut;
            ended.failure = DfuFailure::TimedOut;
            logFailure(command, debugText("Ended after the time limit of", limitMs / 1000,
                                          "s:", program, arguments, "output:", ended.output));
        } else {
            ended.exitCode = dfuCancelled;
            ended.failure = DfuFailure::Cancelled;
            logFailure(command, debugText("Ended, the program stops:", program, arguments,
                                          "output:", ended.output));
        }
        return ended;
    }
    collector.drain(process);

    DfuResult result;
    result.output = collector.outputText();
    const bool crashed = process.exitStatus() != QProcess::NormalExit;
    result.exitCode = crashed ? -1 : process.exitCode();
    if (crashed)
        result.failure = DfuFailure::Crashed;
    else if (result.exitCode != 0)
        result.failure = DfuFailure::ExitCode;
    // dfu-util says why it failed on standard error only; a failure's text must carry it.
    result.errorOutput = collector.errorText();
    if (result.failure != DfuFailure::None) {
        result.output = joined(result.output, result.errorOutput);
        logFailure(command, debugText("Exit with", result.exitCode, "from", program, arguments,
                                      "returned:", result.output));
    } else if (command == DfuCommand::list) {
        listingFailures().clear();
    }
    return result;
}

FwInfo readFwInfoFromDevice(const DeviceAccess &access, const QString &serial) {
    const QString &path = access.fwInfoDumpPath;
    removeFileIfExists(path);
    if (runDfuUtil(access, DfuCommand::upload_FW_info, {path}, {}, serial).exitCode != 0)
        return FwInfo();
    return readFwInfoFile(path);
}

void removeFileIfExists(const QString &path) {
    const QFileInfo info(path);
    if (info.exists() && info.isFile())
        QFile::remove(path);
}
