#pragma once

#include "device/deviceinfo.h"
#include "dfu/devicescan.h"

#include <QMetaType>
#include <QString>
#include <cstdint>

// Where an attempt stands, with every record needed to tell the user about it: what SM_B
// hands to whoever shows it. It is complete on its own, so a view of it needs nothing else.
struct Moment {
    enum State {
        Looking,         // no usable device; problem says why when something is there
        Reading,         // a device is being read
        Upgradable,      // a Flux-8 with other firmware; the user may start the write
        Writing,         // the write runs
        Restarting,      // the write is over; waiting for the written device
        NotBack,         // the written device did not come back in time
        Verifying,       // the firmware is read back and compared
        Verified,        // read back equal to the image
        CheckFailed,     // read back whole, and different
        ReadBackFailed,  // the read-back itself failed
        WriteFailed,     // the write failed and the device came back without the image
        OtherProduct,    // a device of another product
        BlankIdentity,   // a device whose identity record was never written
        Unreadable,      // the device could not be read
        HelperCannotRun, // no device work is possible at all
        EarlierWrite,    // a write of an earlier start still runs; the device is left to it
    };

    State state = Looking;
    DeviceInfo device; // the device as last announced; the default record when none
    uint8_t expectedType = 0;
    QString desiredRevision;

    ListingProblem problem = ListingProblem::none;
    QString problemText; // the failure text behind problem, or why no helper can run

    // The write of this attempt, when there was one.
    bool wrote = false;
    int writeExitCode = 0;
    bool wroteAll = false; // dfu-util reported every byte written
    QString writeError;
    QString fromRevision;        // the firmware the device held before the write
    bool writtenEarlier = false; // written earlier in this session, checked only at a later return
    QString writtenSerial;
    QString otherSerial; // a device seen in place of the written one
    QString readBackReason;
    bool readBackDeviceGone = false; // no device with the served serial was there to read
    QString deviceError;             // why the device could not be read
    // Looking: how long the tool has looked without a device, in steps of a minute; the
    // view offers the causes of finding nothing as it grows.
    int lookingSeconds = 0;

    // A write that failed before its last byte: it was cut off (a failure after it is only
    // the device's leave, which the read-back judges).
    bool writeCut() const { return wrote && writeExitCode != 0 && !wroteAll; }

    // From the write request until the written device's verdict: a quit waits for that verdict.
    bool writeUnderway() const {
        return state == Writing || state == Restarting || (state == Verifying && wrote);
    }
};

Q_DECLARE_METATYPE(Moment)
