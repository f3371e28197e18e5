#include "dfu/dfucommand.h"

#include "dfu/childprocess.h"
#include "dfu/repeatedline.h"
#include "workdir/workdir.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <atomic>

QMap<DfuCommand, DfuCommandLine> dfuCommands = {
    {DfuCommand::version, {QStringLiteral("dfu-util"), {QStringLiteral("-V")}}},
    {DfuCommand::list,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")}}},
    {DfuCommand::upload_OTP,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("2"),
       QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U")}}},
    {DfuCommand::upload_FW_info,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
       QStringLiteral("-s"), QStringLiteral("0x08000000:2048"), QStringLiteral("-U")}}},
    {DfuCommand::upload_FW,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0")}}},
    {DfuCommand::download_FW,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
       QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D")}}},
    {DfuCommand::setup_prepared_config, {QStringLiteral("dfu-util"), {}}},
};

QString dfuUtilDirectory;

namespace {

std::atomic<int> firstWaitMs{30000};
std::atomic<int> timeLimitOverrideMs{0};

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

// Waits up to ms (-1: without limit) for the process to end, collecting its output in bytes.
// With onProgress the output is read as it comes and parsed on the way. True once it ended.
bool waitCollecting(QProcess &process, int ms, QByteArray &bytes, DfuProgressParser &parser,
                    const DfuProgressCallback &onProgress) {
    if (!onProgress) {
        const bool ended = process.waitForFinished(ms);
        bytes += process.readAllStandardOutput();
        return ended;
    }
    const QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                         : QDeadlineTimer(ms));
    auto collect = [&] {
        const QByteArray chunk = process.readAllStandardOutput();
        bytes += chunk;
        for (const DfuProgress &report : parser.feed(chunk))
            onProgress(report);
    };
    auto remaining = [&deadline] {
        return deadline.isForever() ? -1 : int(deadline.remainingTime());
    };
    while (process.state() != QProcess::NotRunning && process.waitForReadyRead(remaining()))
        collect();
    // Ended, out of time, or its output closed: what is left is the wait for the end.
    const bool ended =
        process.waitForFinished(remaining()) || process.state() == QProcess::NotRunning;
    collect();
    return ended;
}

} // namespace

int dfuFirstWaitMs() {
    return firstWaitMs.load();
}

void setDfuFirstWaitMs(int ms) {
    firstWaitMs.store(ms);
}

int dfuTimeLimitMs(DfuCommand command) {
    // A write cut short can leave the device without working firmware: never ended.
    if (command == DfuCommand::download_FW)
        return 0;
    if (const int override = timeLimitOverrideMs.load())
        return override;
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

void setDfuTimeLimitMs(int ms) {
    timeLimitOverrideMs.store(ms);
}

DfuResult runDfuUtil(DfuCommand command, const QStringList &extraArguments,
                     const DfuProgressCallback &onProgress) {
    DeviceToolProcess process;
    const DfuCommandLine line = dfuCommands.value(command);
    QString program = line.program;
    if (!dfuUtilDirectory.isEmpty())
        program = dfuUtilDirectory + QLatin1Char('/') + program;
    const QStringList arguments = line.arguments + extraArguments;

    // The worker lists devices twice a second; announcing each listing would drown the log.
    if (command != DfuCommand::list)
        qInfo() << "Start " << program << arguments;

    process.start(completeProgram(program), arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        DfuResult failed{dfuNotStarted, process.errorString(), QString()};
        logFailure(command, debugText("Exit with", failed.exitCode, "from", program, arguments,
                                      "returned:", failed.output));
        return failed;
    }

    const int limitMs = dfuTimeLimitMs(command);
    const int firstWait = limitMs > 0 ? qMin(dfuFirstWaitMs(), limitMs) : dfuFirstWaitMs();
    QByteArray bytes;
    DfuProgressParser parser;
    bool timedOut = false;
    if (!waitCollecting(process, firstWait, bytes, parser, onProgress) &&
        process.state() != QProcess::NotRunning) {
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                << process.exitStatus() << "and output:" << decodeOutput(bytes);
        if (limitMs <= 0) {
            qInfo() << "will wait again, forever";
            waitCollecting(process, -1, bytes, parser, onProgress);
        } else {
            if (limitMs > firstWait)
                qInfo() << "will wait again, up to the time limit of" << limitMs / 1000 << "s";
            timedOut = !waitCollecting(process, limitMs - firstWait, bytes, parser, onProgress) &&
                       process.state() != QProcess::NotRunning;
        }
    }
    if (timedOut) {
        // A hung listing or read must not hold the worker, and shut-down, for ever.
        process.kill();
        process.waitForFinished(-1);
        bytes += process.readAllStandardOutput();
        DfuResult ended{dfuTimedOut, decodeOutput(bytes), QString()};
        logFailure(command, debugText("Ended after the time limit of", limitMs / 1000,
                                      "s:", program, arguments, "output:", ended.output));
        return ended;
    }
    bytes += process.readAllStandardOutput();

    DfuResult result;
    result.output = decodeOutput(bytes);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // dfu-util says why it failed on standard error only; a failure's text must carry it.
    result.errorOutput = decodeOutput(process.readAllStandardError());
    if (result.exitCode != 0)
        result.output += result.errorOutput;
    if (result.exitCode != 0)
        logFailure(command, debugText("Exit with", result.exitCode, "from", program, arguments,
                                      "returned:", result.output));
    else if (command == DfuCommand::list)
        listingFailures().clear();
    return result;
}

FwInfo readFwInfoFromDevice() {
    const QString path = workingPath(WorkFile::UploadedFwInfo);
    removeFileIfExists(path);
    if (runDfuUtil(DfuCommand::upload_FW_info, {path}).exitCode != 0)
        return FwInfo();
    return readFwInfoFile(path);
}

int downloadFirmware(const QString &imagePath, const DfuProgressCallback &onProgress) {
    return runDfuUtil(DfuCommand::download_FW, {imagePath}, onProgress).exitCode;
}

int uploadFirmware(const QString &path, qint64 byteCount, const DfuProgressCallback &onProgress) {
    removeFileIfExists(path);
    // The byte count asked for is the whole of the read.
    return runDfuUtil(DfuCommand::upload_FW,
                      {QStringLiteral("-s"), QStringLiteral("0x08000000:%1").arg(byteCount),
                       QStringLiteral("-U"), path},
                      withTotal(onProgress, byteCount))
        .exitCode;
}

void removeFileIfExists(const QString &path) {
    const QFileInfo info(path);
    if (info.exists() && info.isFile())
        QFile::remove(path);
}
