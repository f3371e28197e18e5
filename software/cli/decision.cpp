#include "cli/decision.h"

namespace {

Decision exitWith(ExitStatus status) {
    Decision d;
    d.step = Decision::Exit;
    d.status = status;
    return d;
}

Decision write(const Policy &policy, bool forced) {
    Decision d;
    d.step = policy.yes ? Decision::Write : Decision::Ask;
    d.forced = forced;
    return d;
}

} // namespace

Decision decide(const Moment &moment, const Policy &policy) {
    switch (moment.state) {
    case Moment::Looking:
        // Dfu-util that cannot run finds no device however long the wait.
        if (moment.problem == ListingProblem::helperCannotRun)
            return exitWith(ExitStatus::HelperCannotRun);
        return Decision();
    case Moment::Reading:
    case Moment::Writing:
    case Moment::Restarting:
    case Moment::Verifying:
        return Decision();
    case Moment::Upgradable:
        if (policy.check)
            return exitWith(ExitStatus::OlderFirmware);
        return write(policy, false);
    case Moment::Verified:
        // A check that found the tool's firmware: written again only when forced, once.
        if (!moment.wrote && policy.force && !policy.check && !policy.forcedWriteBegun)
            return write(policy, true);
        return exitWith(ExitStatus::Verified);
    case Moment::CheckFailed:
        return exitWith(ExitStatus::CheckFailed);
    case Moment::ReadBackFailed:
        // Another device, or none, where the served one was: nothing was verified.
        return exitWith(moment.readBackDeviceGone ? ExitStatus::NotVerified
                                                  : ExitStatus::ReadBackFailed);
    case Moment::WriteFailed:
        return exitWith(ExitStatus::WriteFailed);
    case Moment::NotBack:
        return exitWith(ExitStatus::NotVerified);
    case Moment::OtherProduct:
    case Moment::BlankIdentity:
        return exitWith(ExitStatus::NotThisProduct);
    case Moment::Unreadable:
        return exitWith(moment.wrote ? ExitStatus::NotVerified : ExitStatus::Unreadable);
    case Moment::HelperCannotRun:
        return exitWith(ExitStatus::HelperCannotRun);
    case Moment::EarlierWrite:
        // The device is left to the earlier write; it is looked for once that ends.
        return Decision();
    }
    return Decision();
}

ExitStatus waitEndedStatus(ListingProblem problem) {
    switch (problem) {
    case ListingProblem::severalDevices:
        return ExitStatus::SeveralDevices;
    case ListingProblem::cannotOpen:
        return ExitStatus::NoAccess;
    case ListingProblem::helperCannotRun:
        return ExitStatus::HelperCannotRun;
    case ListingProblem::serialUnusable:
        // dfu-util cannot address it: as good as unreadable.
        return ExitStatus::Unreadable;
    case ListingProblem::none:
        break;
    }
    return ExitStatus::NoDevice;
}
