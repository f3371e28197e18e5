#include "control/outcome.h"

namespace {

QString writeResult(const UpgradeAttempt &attempt) {
    return attempt.writeError.isEmpty()
               ? QStringLiteral("dfu-util's write exited with %1").arg(attempt.writeExitCode)
               : QStringLiteral("dfu-util's write exited with %1: %2")
                     .arg(attempt.writeExitCode)
                     .arg(attempt.writeError);
}

} // namespace

QString outcomeLine(Outcome outcome, const UpgradeAttempt &attempt, const QString &detail) {
    const QString &serial = attempt.serial;
    QString text;
    switch (outcome) {
    case Outcome::Verified:
        if (attempt.writtenEarlier)
            text = QStringLiteral("verified: firmware written in this session to the device "
                                  "with serial %1 and read back equal to the image")
                       .arg(serial);
        else if (!attempt.wrote)
            text = QStringLiteral("verified: the device with serial %1 already held this "
                                  "firmware (nothing written); read back equal to the image")
                       .arg(serial);
        else if (attempt.writeExitCode == 0)
            text = QStringLiteral("verified: firmware written to the device with serial %1 "
                                  "and read back equal to the image")
                       .arg(serial);
        else
            text = QStringLiteral("verified: firmware written to the device with serial %1 "
                                  "and read back equal to the image, although %2")
                       .arg(serial, writeResult(attempt));
        break;
    case Outcome::CheckFailed:
        text = QStringLiteral("check failed: the firmware read back from the device with serial "
                              "%1 differs from the image")
                   .arg(serial);
        break;
    case Outcome::ReadBackFailed:
        text = QStringLiteral("read-back failed: the device with serial %1 could not be read "
                              "back: %2")
                   .arg(serial, detail);
        break;
    case Outcome::WriteFailed:
        text = QStringLiteral("write failed: %1; the device with serial %2 came back without "
                              "the image (%3)")
                   .arg(writeResult(attempt), serial, detail);
        break;
    case Outcome::NotReturned:
        text = QStringLiteral("not verified: the written device with serial %1 did not come "
                              "back within %2 s")
                   .arg(serial, detail);
        break;
    case Outcome::Replaced:
        text = attempt.wrote ? QStringLiteral("not verified: another device (serial %1) appeared "
                                              "in place of the written one (serial %2)")
                                   .arg(detail, serial)
                             : QStringLiteral("not verified: another device (serial %1) came in "
                                              "place of the device with serial %2 before its "
                                              "check")
                                   .arg(detail, serial);
        break;
    case Outcome::Unreadable:
        text = QStringLiteral("not verified: the written device with serial %1 came back but "
                              "could not be read: %2")
                   .arg(serial, detail);
        break;
    case Outcome::NotWritten:
        text = QStringLiteral("not written: the device with serial %1 was disconnected before "
                              "the write began")
                   .arg(serial);
        break;
    case Outcome::Disconnected:
        text = QStringLiteral("not verified: the device with serial %1 was disconnected before "
                              "its check ended")
                   .arg(serial);
        break;
    }
    return QStringLiteral("Outcome: ") + text;
}
