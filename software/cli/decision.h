#pragma once

#include "cli/exitstatus.h"
#include "control/moment.h"

// What the terminal face does at a moment: go on waiting, ask before the write, write, or
// end with a status. Pure, so the whole policy is one table of moments.
struct Decision {
    enum Step { Wait, Ask, Write, Exit };
    Step step = Wait;
    ExitStatus status = ExitStatus::Verified; // for Exit
    bool forced = false; // Ask or Write: the device already holds the tool's firmware

    friend bool operator==(const Decision &a, const Decision &b) {
        return a.step == b.step && a.forced == b.forced && (a.step != Exit || a.status == b.status);
    }
};

struct Policy {
    bool yes = false;
    bool force = false;
    bool check = false;
    bool forcedWriteBegun = false; // a forced write has been asked for in this run
};

Decision decide(const Moment &moment, const Policy &policy);

// The status for the end of the wait without a device, by the last reason for seeing none.
ExitStatus waitEndedStatus(ListingProblem problem);
