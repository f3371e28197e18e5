#pragma once

#include <QList>
#include <QString>

// The terminal face's exit status: one per outcome, so a script can trust it.
enum class ExitStatus : int {
    Verified = 0,         // the device holds the tool's firmware, read back equal
    AlreadyRunning = 2,   // another instance runs for this user (as the window)
    OlderFirmware = 3,    // --check: the device holds other firmware; nothing written
    CheckFailed = 4,      // read back whole, and different
    ReadBackFailed = 5,   // the read-back itself failed
    WriteFailed = 6,      // the write failed and the device came back without the image
    NotVerified = 7,      // written, but not checked: cut off, not back, replaced, unreadable
    NoDevice = 8,         // no device within the wait
    NotThisProduct = 9,   // another product, or a blank identity record
    SeveralDevices = 10,  // more than one device in boot-loader mode, to the end of the wait
    NoAccess = 11,        // this user may not open the device, to the end of the wait
    HelperCannotRun = 12, // the tool cannot run dfu-util, or has no working folder
    Unreadable = 13,      // the device could not be read, or not within the wait (nothing written)
    Declined = 14,        // the question was answered no, or standard input ended
    Usage = 64,           // a wrong command line
    Stopped = 128,        // plus the signal's number: stopped before the write
};

// The exit status of a stop by signalNumber (SIGINT: 130).
int stoppedBySignal(int signalNumber);

// Each status with what it means, for --help, in the order of the enum.
QList<QPair<int, QString>> exitStatusTable();

// A short name of the result for the JSON outcome ("verified", "check-failed", ...).
QString resultName(ExitStatus status);
