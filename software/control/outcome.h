#pragma once

#include <QString>

// One upgrade attempt: from the click (or the automatic check of a device that already holds
// the desired revision) to its outcome.
struct UpgradeAttempt {
    enum Kind { Check, Upgrade };
    bool active = false;
    Kind kind = Check;
    QString serial; // the device the attempt is for; after a write, the device written
    bool wrote = false;
    bool writtenEarlier = false; // written earlier in this session, checked only at a later return
    QString fromRevision;        // the firmware the device held before the write
    int writeExitCode = 0;
    bool wroteAll = false; // dfu-util reported every byte written
    QString writeError;    // dfu-util's error text when writeExitCode is not 0
};

enum class Outcome {
    Verified,       // read back equal to the image
    CheckFailed,    // read back whole, and different
    ReadBackFailed, // the read-back itself failed
    WriteFailed,    // the write failed and the device came back without the image
    NotReturned,    // the written device did not come back in time
    Replaced,       // another device came in place of the written one
    Unreadable,     // the written device came back but could not be read
    NotWritten,     // the device went before the write began
    Disconnected,   // the device went before its check ended
};

// The log line of an attempt's outcome, starting with "Outcome: ". detail carries what the
// outcome needs: the read-back's failure, the revision found, the other device's serial.
QString outcomeLine(Outcome outcome, const UpgradeAttempt &attempt, const QString &detail);
