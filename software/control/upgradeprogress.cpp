/*
 * Folds byte counts into a stage fraction that only grows, and derives from it an average rate and
 * the time left. start() wipes all state and picks the stage; report() then moves `done` and the
 * rate, and fractionAt() extends `done` by that rate between reports. Until a start() has picked a
 * stage, each report is refused. Every nowMs must come from the same clock, as only differences
 * count.
 */
#include "control/upgradeprogress.h"

#include <algorithm>
#include <cmath>

namespace {

// A rate measured over less than this is noise (a sector erase alone takes a second).
constexpr qint64 minRateSpanMs = 2000;
constexpr double minRateFraction = 0.02;

// Rounds up, more coarsely as the time grows: to 1 s up to 10, to 5 s up to 60, to whole minutes
// beyond. 12.3 s becomes 13 and then 15; 61 s becomes 120.
int spoken(double seconds) {
    const int s = static_cast<int>(std::ceil(seconds));
    if (s <= 10)
        return std::max(s, 1);
    if (s <= 60)
        return (s + 4) / 5 * 5;
    return (s + 59) / 60 * 60;
}

} // namespace

void UpgradeProgress::start(Stage stage, qint64 nowMs) {
    *this = UpgradeProgress();
    current = stage;
    firstMs = nowMs;
}

bool UpgradeProgress::report(DfuPhase phase, qint64 doneBytes, qint64 total, qint64 nowMs) {
    const double part =
        total > 0
            ? std::clamp(static_cast<double>(doneBytes) / static_cast<double>(total), 0.0, 1.0)
            : 0.0;
    double f = 0;
    switch (current) {
    case Stage::Upgrading:
        if (phase == DfuPhase::Erase) {
            eraseSeen = true;
            f = eraseShare * part;
        } else if (phase == DfuPhase::Write) {
            // With an erase seen, half the write is 0.16 + 0.84 * 0.5 = 0.58; without one it is
            // 0.5.
            const double before = eraseSeen ? eraseShare : 0.0;
            f = before + (1.0 - before) * part;
            written = written || (total > 0 && doneBytes >= total);
        } else {
            return false;
        }
        break;
    case Stage::Verifying:
        if (phase != DfuPhase::Read)
            return false;
        f = (1.0 - compareShare) * part;
        break;
    case Stage::None:
        return false;
    }

    const double before = done;
    const int leftBefore = leftSeconds;
    done = std::max(done, f);
    if (reports++ == 0) {
        // The rate is counted from the first report: the time before it is the tool starting.
        firstMs = nowMs;
        firstFraction = done;
    }
    lastMs = nowMs;
    const qint64 span = nowMs - firstMs;
    const double gained = done - firstFraction;
    // Below either limit the previous rate stays. A gain of 0.10 in 5000 ms gives 0.00002 per ms;
    // at 0.26 done, that leaves 37 s, told as 40.
    if (span >= minRateSpanMs && gained >= minRateFraction)
        rate = gained / static_cast<double>(span);
    if (done >= 1.0)
        leftSeconds = -1; // nothing left to tell
    else if (rate > 0)
        leftSeconds = spoken((1.0 - done) / rate / 1000.0);
    // The first report counts as a change even at 0, because reporting() turns true with it.
    return reports == 1 || done != before || leftSeconds != leftBefore;
}

double UpgradeProgress::fractionAt(qint64 nowMs) {
    if (rate > 0 && done < 1.0) {
        const double lead = std::min(maxLead, rate * static_cast<double>(nowMs - lastMs));
        // `shown` keeps its maximum, so a rate that drops later cannot pull the bar back.
        shown = std::max(shown, std::min(done + std::max(lead, 0.0), 1.0));
    }
    shown = std::max(shown, done);
    return shown;
}

int UpgradeProgress::percentAt(qint64 nowMs) {
    return static_cast<int>(std::floor(fractionAt(nowMs) * 100.0 + 1e-9));
}

int UpgradeProgress::percent() const {
    // Rounding noise must not cost a percent: 0.29 * 100 is 28.999...
    return static_cast<int>(std::floor(done * 100.0 + 1e-9));
}
