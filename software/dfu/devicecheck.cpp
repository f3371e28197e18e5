#include "dfu/devicecheck.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

const QString expectedDfuUtilVersion =
    QStringLiteral("dfu-util 0.9\n"
                   "\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                   "\n");

bool testDfuUtil(const DeviceAccess &access) {
    const DfuResult run = runDfuUtil(access, DfuCommand::version);
    QString output = run.output;
#ifdef Q_OS_WIN
    output = removeCharacter(output, QChar(13));
#endif
    const bool bannerMatches = output == expectedDfuUtilVersion;
    qInfo() << "Result of execution test: status was" << (run.exitCode == 0 ? "ok" : "bad")
            << "and output:" << (bannerMatches ? QStringLiteral("as expected") : output);
    return run.exitCode == 0 && bannerMatches;
}

namespace {

// Reads one memory area of the device into path, afresh. dfu-util may succeed and still leave
// nothing: that is no read, with the failure EmptyDump; area names it in the output.
DfuResult uploadDump(const DeviceAccess &access, DfuCommand command, const QString &path,
                     const QString &serial, const QString &area) {
    removeFileIfExists(path);
    DfuResult r = runDfuUtil(access, command, {path}, {}, serial);
    if (r.exitCode == 0 && fileSize(path) <= 0) {
        r.exitCode = emptyDumpExitCode;
        r.failure = DfuFailure::EmptyDump;
        r.output +=
            QStringLiteral("The %1 was read, but the dump %2 is empty or missing.").arg(area, path);
    }
    return r;
}

} // namespace

DfuResult readFwInfo(const DeviceAccess &access, const QString &serial, FwInfo &fw) {
    const QString &path = access.fwInfoDumpPath;
    DfuResult r =
        uploadDump(access, DfuCommand::upload_FW_info, path, serial, QStringLiteral("flash"));
    if (r.exitCode == 0)
        fw = readFwInfoFile(path);
    return r;
}

DfuResult readDeviceInfo(const DeviceAccess &access, const QString &serial, DeviceInfo &info) {
    const QString &otpPath = access.otpDumpPath;
    DfuResult r =
        uploadDump(access, DfuCommand::upload_OTP, otpPath, serial, QStringLiteral("OTP area"));
    // An empty dump is no identity record, it is no read.
    if (r.failure == DfuFailure::EmptyDump)
        qInfo().noquote() << r.output;
    if (r.exitCode != 0)
        return r;
    // Filled in a copy: a read that fails half-way leaves info as it was.
    DeviceInfo read = info;
    read.otp = readOtpFile(otpPath);
    if (read.otp.blank)
        qInfo().noquote() << r.output << "OTP is blank.\n";
    read.valid = true;
    read.deviceType = read.otp.product.type;
    qInfo() << toString(read.otp);

    // A flash that could not be read says nothing about the firmware: not "unknown firmware".
    read.fw = FwInfo();
    DfuResult fwRun = readFwInfo(access, serial, read.fw);
    if (fwRun.exitCode != 0) {
        qInfo().noquote() << "The firmware information could not be read:" << dfuFailureText(fwRun);
        return fwRun;
    }
    if (sameProductType(read.fw, read.otp)) {
        read.FW_revision = read.fw.revision;
        qInfo().noquote() << toString(read);
        qInfo().noquote() << toString(read.fw);
    } else {
        // Not a failed run: the mismatch travels in fw.valid and the unset revision.
        r.output += QStringLiteral("FW assumed invalid because of product type mismatch.") +
                    QStringLiteral("\nOTP contains") + toString(read.otp.product) +
                    QStringLiteral("\nwhereas FW contains\n") + toString(read.fw);
        qInfo().noquote() << r.output;
        read.fw.valid = false;
    }
    info = read;
    return r;
}

qint64 fileSize(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.size();
}

bool noDeviceFound(const DfuResult &run) {
    return run.failure == DfuFailure::ExitCode &&
           run.output.contains(QLatin1String("No DFU capable USB device available"));
}

namespace {

// "No space left on device" from dfu-util (or from what stands in for it), else too little
// room left in the folder for what is missing of the file.
bool diskFull(const DfuResult &run, const QString &path, qint64 wanted) {
    static const QLatin1String noSpace("No space left on device");
    if (run.output.contains(noSpace) || run.errorOutput.contains(noSpace))
        return true;
    const qint64 got = qMax<qint64>(0, QFileInfo(path).size());
    if (got >= wanted)
        return false;
    QStorageInfo storage(QFileInfo(path).absolutePath());
    return storage.isValid() && storage.bytesAvailable() >= 0 &&
           storage.bytesAvailable() < wanted - got;
}

QString diskFullReason(const QString &path, qint64 wanted) {
    return QStringLiteral("the disk is full: no space left in %1 for the %2 bytes read back")
        .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()))
        .arg(wanted);
}

} // namespace

ReadBack checkFirmware(const DeviceAccess &access, const QString &serial,
                       const QString &referencePath, const QString &readBackPath,
                       const DfuProgressCallback &onProgress) {
    auto failed = [](const QString &reason) { return ReadBack{ReadBack::Failed, reason}; };
    const qint64 n = fileSize(referencePath);
    if (n <= 0)
        return failed(QStringLiteral("the image %1 cannot be read").arg(referencePath));
    removeFileIfExists(readBackPath);
    const DfuResult run = runDfuUtil(access, DfuCommand::upload_FW,
                                     {QStringLiteral("-s"), QStringLiteral("0x08000000:%1").arg(n),
                                      QStringLiteral("-U"), readBackPath},
                                     withTotal(onProgress, n), serial);
    if (!serial.isEmpty() && noDeviceFound(run))
        return ReadBack{ReadBack::NotFound,
                        QStringLiteral("no device with serial %1 is connected: %2")
                            .arg(serial, dfuErrorText(run.output))};
    if (run.failure != DfuFailure::None && diskFull(run, readBackPath, n))
        return failed(diskFullReason(readBackPath, n));
    if (run.failure != DfuFailure::None)
        return failed(dfuFailureText(run));
    const qint64 got = fileSize(readBackPath);
    if (got != n && diskFull(run, readBackPath, n))
        return failed(diskFullReason(readBackPath, n));
    if (got < 0)
        return failed(QStringLiteral("the read-back file %1 cannot be opened").arg(readBackPath));
    if (got != n)
        return failed(QStringLiteral("the read-back file %1 holds %2 of %3 bytes")
                          .arg(readBackPath)
                          .arg(got)
                          .arg(n));
    QFile reference(referencePath);
    QFile readBack(readBackPath);
    if (!reference.open(QIODevice::ReadOnly) || !readBack.open(QIODevice::ReadOnly))
        return failed(QStringLiteral("the image or the read-back file cannot be opened"));
    const QByteArray expected = reference.readAll();
    const QByteArray actual = readBack.readAll();
    if (expected.size() != n || actual.size() != n)
        return failed(QStringLiteral("the image or the read-back file could not be read whole"));
    return ReadBack{expected == actual ? ReadBack::Matches : ReadBack::Differs, QString()};
}

DfuResult writeFirmware(const DeviceAccess &access, const QString &serial, const QString &imagePath,
                        const DfuProgressCallback &onProgress) {
    return runDfuUtil(access, DfuCommand::download_FW, {imagePath}, onProgress, serial);
}

namespace {

// What dfu-util prints on the way that says nothing about a failure: its banner, and the
// progress bars that a carriage return redraws in place.
bool routineLine(const QString &line) {
    static const QRegularExpression bar(QStringLiteral("^\\S+\\s*\\[[= ]*\\]\\s*\\d+%"));
    static const QStringList banner = [] {
        QStringList lines;
        for (const QString &l : expectedDfuUtilVersion.split(QLatin1Char('\n')))
            if (!l.trimmed().isEmpty())
                lines << l.trimmed();
        return lines;
    }();
    return banner.contains(line) || bar.match(line).hasMatch();
}

// The non-empty lines of a run's output, each trimmed; a carriage return ends a line too.
QStringList outputLines(const QString &output) {
    static const QRegularExpression lineEnd(QStringLiteral("[\r\n]"));
    QStringList lines;
    for (const QString &line : output.split(lineEnd)) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return lines;
}

// dfu-util's own error lines ("dfu-util: ..."), without their prefix.
QStringList dfuErrorLines(const QStringList &lines) {
    // dfu-util names itself as started: "dfu-util" or the extracted "dfu-util.exe".
    static const QRegularExpression own(QStringLiteral("^dfu-util(\\.exe)?: "));
    QStringList errors;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = own.match(line);
        // A raw image always draws the warnings about its missing DFU suffix; they say
        // nothing about a failure.
        if (match.hasMatch() && !line.contains(QLatin1String("DFU suffix")))
            errors << line.mid(match.capturedLength());
    }
    return errors;
}

} // namespace

QString dfuFailureText(const DfuResult &run) {
    const QString text = dfuErrorText(run.output);
    const QString because = text.isEmpty() ? QString() : QStringLiteral(": ") + text;
    switch (run.failure) {
    case DfuFailure::None:
        break;
    case DfuFailure::NotStarted:
        return QStringLiteral("dfu-util could not be started") + because;
    case DfuFailure::TimedOut: {
        // A run that hangs says nothing itself; its last line is only where it stopped.
        const QStringList errors = dfuErrorLines(outputLines(run.output));
        return QStringLiteral("dfu-util did not end within its time limit") +
               (errors.isEmpty() ? QString()
                                 : QStringLiteral(": ") + errors.join(QStringLiteral("; ")));
    }
    case DfuFailure::Cancelled:
        return QStringLiteral("dfu-util was ended as the program stops");
    case DfuFailure::Crashed:
    case DfuFailure::ExitCode:
    case DfuFailure::EmptyDump:
        return QStringLiteral("dfu-util exited with %1").arg(run.exitCode) + because;
    }
    return QString();
}

QString dfuErrorText(const QString &output) {
    const QStringList lines = outputLines(output);
    const QStringList errors = dfuErrorLines(lines);
    if (!errors.isEmpty())
        return errors.join(QStringLiteral("; "));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        if (!routineLine(*line))
            return *line;
    }
    return QString();
}

QString removeCharacter(const QString &text, QChar character) {
    QString result = text;
    result.remove(character);
    return result;
}
