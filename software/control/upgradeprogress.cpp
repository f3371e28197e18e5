#include "upgradeprogress.h"

#include <algorithm>
#include <cmath>

namespace {

// A rate measured over less than this is noise (a sector erase alone takes a second).
constexpr qint64 minRateSpanMs = 2000;
constexpr double minRateFraction = 0.02;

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
    const qint64 span = nowMs - firstMs;
    const double gained = done - firstFraction;
    if (done >= 1.0)
        leftSeconds = -1; // nothing left to tell
    else if (span >= minRateSpanMs && gained >= minRateFraction)
        leftSeconds = spoken((1.0 - done) * static_cast<double>(span) / gained / 1000.0);
    return reports == 1 || done != before || leftSeconds != leftBefore;
}

int UpgradeProgress::percent() const {
    // Rounding noise must not cost a percent: 0.29 * 100 is 28.999...
    return static_cast<int>(std::floor(done * 100.0 + 1e-9));
}
