#pragma once

#include "dfu/dfuprogress.h"

#include <QtGlobal>

// Turns dfu-util's progress reports into the fraction of one shown stage that is done, and
// the time left once a rate is known. "Upgrading firmware" is the erase and the write, each
// weighted by its typical duration (0.9 erases page by page inside the write, so there the
// write is all of it); "Uploading & verifying" is the read-back and the comparison. Within a
// stage the fraction never goes back. Times are milliseconds of any steady clock.
class UpgradeProgress {
public:
    enum class Stage { None, Upgrading, Verifying };

    // Share of "Upgrading firmware" taken by a separate erase (dfu-util 0.11's DfuSe): with
    // the real device's timing, dfu-util 0.11 erases the 403300-byte image's eight sectors of
    // the emulated boot-loader in 4.8 s and then writes for 22 to 28 s.
    static constexpr double eraseShare = 0.16;
    // Share of "Uploading & verifying" left to the comparison after the read-back.
    static constexpr double compareShare = 0.02;

    void start(Stage stage, qint64 nowMs);
    // One report; false when it does not belong to the stage shown or changes nothing.
    bool report(DfuPhase phase, qint64 done, qint64 total, qint64 nowMs);

    // Between two reports, once a rate is known, the fraction moves on at that rate, but
    // never more than this ahead of the last report: dfu-util 0.9 redraws its bar only every
    // 4 % (or second), so without it the bar would lag by up to that much.
    static constexpr double maxLead = 0.02;

    Stage stage() const { return current; }
    bool reporting() const { return reports > 0; } // a report of this stage has come
    double fraction() const { return done; }
    int percent() const;
    // The fraction and the percentage at nowMs, moved on between reports; never less than
    // what an earlier call gave within the stage.
    double fractionAt(qint64 nowMs);
    int percentAt(qint64 nowMs);
    // Whole seconds, rounded as a person would say them; -1 while no rate is known.
    int secondsLeft() const { return leftSeconds; }
    // The write has reported its last byte.
    bool writeComplete() const { return written; }

private:
    Stage current = Stage::None;
    int reports = 0;
    bool eraseSeen = false;
    bool written = false;
    double done = 0;
    double firstFraction = 0;
    qint64 firstMs = 0;
    qint64 lastMs = 0;
    double rate = 0;  // fraction per millisecond; 0 while not known
    double shown = 0; // the most fractionAt() has given
    int leftSeconds = -1;
};
