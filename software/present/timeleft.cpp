/*
 * Builds a progress caption, adding the percentage and the time left only when known.
 */
#include "present/timeleft.h"

QString timeLeftCaption(const TimeLeftTexts &texts, const QString &caption, int secondsLeft,
                        int percent) {
    QString shown = percent < 0 ? caption : QStringLiteral("%1 %2 %").arg(caption).arg(percent, 3);
    if (secondsLeft < 0)
        return shown;
    const bool minutes = secondsLeft >= minutesFromSeconds;
    const QString &format = minutes ? texts.minutes : texts.seconds;
    if (format.isEmpty())
        return shown;
    // Minutes round up: 100 seconds give (100 + 59) / 60 = 2.
    return format.arg(shown).arg(minutes ? (secondsLeft + 59) / 60 : secondsLeft);
}
