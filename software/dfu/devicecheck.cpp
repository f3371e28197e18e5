#include "devicecheck.h"

#include "buildinfo.h"
#include "fileutil.h"
#include "workdir.h"

#include <QDebug>
#include <QFile>

const QString expectedDfuUtilVersion =
    QStringLiteral("dfu-util 0.9\n"
                   "\n"
                   "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                   "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                   "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                   "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                   "\n");

bool testDfuUtil() {
    const DfuResult run = runDfuUtil(DfuCommand::version);
    QString output = run.output;
    if (buildPlatform() == windows)
        output = removeCharacter(output, QChar(13));
    const bool bannerMatches = output == expectedDfuUtilVersion;
    qInfo() << "Result of execution test: status was" << (run.exitCode == 0 ? "ok" : "bad")
            << "and output:" << (bannerMatches ? QStringLiteral("as expected") : output);
    return run.exitCode == 0 && bannerMatches;
}

DfuResult readDeviceInfo(DeviceInfo &info) {
    const QString otpPath = workingPath(UploadedOtp);
    removeFileIfExists(otpPath);
    DfuResult r = runDfuUtil(DfuCommand::upload_OTP, {otpPath});
    if (r.exitCode != 0)
        return r;

    info.otp = readOtpFile(otpPath);
    if (info.otp.blank)
        qInfo().noquote() << r.output << "OTP is blank.\n";
    info.valid = true;
    info.deviceType = info.otp.product.type;
    qInfo() << toString(info.otp);

    info.fw = readFwInfoFromDevice();
    if (sameProductType(info.fw, info.otp)) {
        info.FW_revision = info.fw.revision;
        qInfo().noquote() << toString(info);
        qInfo().noquote() << toString(info.fw);
    } else {
        // Not a failed run: the mismatch travels in fw.valid and the unset revision.
        r.output += QStringLiteral("FW assumed invalid because of product type mismatch.") +
                    QStringLiteral("\nOTP contains") + toString(info.otp.product) +
                    QStringLiteral("\nwhereas FW contains\n") + toString(info.fw);
        qInfo().noquote() << r.output;
        info.fw.valid = false;
    }
    return r;
}

qint64 fileSize(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.size();
}

bool filesEqual(const QString &a, const QString &b) {
    const qint64 sa = fileSize(a);
    if (sa <= 0 || fileSize(b) != sa)
        return false;
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    return fa.readAll() == fb.readAll();
}

bool verifyFirmware(const QString &referencePath, const QString &readBackPath,
                    const DfuProgressCallback &onProgress) {
    const qint64 n = fileSize(referencePath);
    if (n <= 0)
        return false;
    if (uploadFirmware(readBackPath, n, onProgress) != 0)
        return false;
    return filesEqual(referencePath, readBackPath);
}
