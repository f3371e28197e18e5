/*
 * Keeps the words for the exit codes in one constant table that two lookups share. The --help list
 * walks the table from top to bottom and takes each row's long meaning, while the JSON outcome
 * searches it by status and takes the short name. A stop by signal has no row, because its code
 * depends on the signal, so both lookups treat it apart.
 */
#include "cli/exitstatus.h"

namespace {

struct Row {
    ExitStatus status;
    const char *name;
    const char *meaning;
};

// The order here is the order --help prints. A new ExitStatus needs a row, or resultName() reports
// it as "stopped".
const Row rows[] = {
    {ExitStatus::Verified, "verified",
     "verified: written and read back equal, or already up to date"},
    {ExitStatus::AlreadyRunning, "already-running", "another instance of the tool is running"},
    {ExitStatus::OlderFirmware, "older-firmware",
     "--check: the device holds other firmware; nothing written"},
    {ExitStatus::CheckFailed, "check-failed", "check failed: the firmware read back differs"},
    {ExitStatus::ReadBackFailed, "read-back-failed", "the firmware could not be read back"},
    {ExitStatus::WriteFailed, "write-failed", "writing the firmware failed"},
    {ExitStatus::NotVerified, "not-verified",
     "not verified: the write was cut off, the device did not come back, another device "
     "came back, or it could not be read"},
    {ExitStatus::NoDevice, "no-device", "no device found within the wait (--wait)"},
    {ExitStatus::NotThisProduct, "not-this-product",
     "a device of another product, or a blank identity record: nothing written"},
    {ExitStatus::SeveralDevices, "several-devices",
     "several devices in boot-loader mode until the wait ended"},
    {ExitStatus::NoAccess, "no-access", "this user may not open the device"},
    {ExitStatus::HelperCannotRun, "helper-cannot-run", "the tool cannot run its device helper"},
    {ExitStatus::Unreadable, "unreadable",
     "the device could not be read, or did not answer within the wait: nothing written"},
    {ExitStatus::Declined, "declined", "the write was not confirmed: nothing written"},
    {ExitStatus::Usage, "usage", "usage error: a wrong option or value"},
};

} // namespace

// Follows the shell's convention: SIGINT is 2, so 128 + 2 gives 130.
int stoppedBySignal(int signalNumber) {
    return int(ExitStatus::Stopped) + signalNumber;
}

QList<QPair<int, QString>> exitStatusTable() {
    QList<QPair<int, QString>> table;
    for (const Row &row : rows)
        table.append({int(row.status), QString::fromLatin1(row.meaning)});
    // Goes last, since 130 is above the other codes; Ctrl+C stands as the example.
    table.append({stoppedBySignal(2),
                  QStringLiteral("stopped before the write by Ctrl+C (128 + the signal's number: "
                                 "129 for SIGHUP, 143 for SIGTERM)")});
    return table;
}

QString resultName(ExitStatus status) {
    for (const Row &row : rows) {
        if (row.status == status)
            return QString::fromLatin1(row.name);
    }
    // Stopped is the one status without a row, so it ends up here.
    return QStringLiteral("stopped");
}
