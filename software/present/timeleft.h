#pragma once

#include <QString>

// The two texts the time left is said with, each with %1 for the caption before it and %2
// for the figure: "%1 · about %2 s left" and "%1 · about %2 min left".
struct TimeLeftTexts {
    QString seconds;
    QString minutes;
};

// From this many seconds left on, the time left is said in whole minutes.
constexpr int minutesFromSeconds = 100;

// The progress caption with the time left, as both faces show it: the caption, its
// percentage where the face shows one (percent < 0: none), then the time left.
// secondsLeft < 0 (no rate known yet) or a missing text: the caption alone.
QString timeLeftCaption(const TimeLeftTexts &texts, const QString &caption, int secondsLeft,
                        int percent = -1);
