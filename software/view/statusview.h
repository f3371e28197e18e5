#pragma once

#include <QString>

// What the status area, the install button and the progress bar show at one moment, whole:
// applied at once, so nothing of an earlier moment stays. It knows nothing of devices.
struct StatusView {
    enum class Tone {
        Working,   // the tool is busy; wait
        Success,   // the job is done
        Failure,   // something went wrong
        NeedsUser, // the user has something to do
    };
    enum class Bar {
        Hidden,     // the button shows instead; barCaption is the hidden bar's format
        Writing,    // dfu-util writes; the bar follows it
        Verifying,  // dfu-util reads back; the bar follows it
        Restarting, // full, barCaption, while the written device restarts
        Done,       // full, barCaption
    };

    QString headline;
    QString detail;
    QString nextStep; // what the user does now; empty while there is nothing to do
    Tone tone = Tone::Working;
    Bar bar = Bar::Hidden;
    QString barCaption;
    bool buttonEnabled = false; // enabled and in the tab order

    // The detail and the next step as the window shows them, one after the other.
    QString fullDetail() const {
        if (nextStep.isEmpty() || detail.isEmpty())
            return detail + nextStep;
        // A detail that is a sentence without its full stop (a status template) gets one.
        const QChar last = detail.back();
        const bool ended = last == QLatin1Char('.') || last == QLatin1Char('!') ||
                           last == QLatin1Char('?') || last == QLatin1Char(':');
        return detail + (ended ? QLatin1String(" ") : QLatin1String(". ")) + nextStep;
    }

    friend bool operator==(const StatusView &a, const StatusView &b) {
        return a.headline == b.headline && a.detail == b.detail && a.nextStep == b.nextStep &&
               a.tone == b.tone && a.bar == b.bar && a.barCaption == b.barCaption &&
               a.buttonEnabled == b.buttonEnabled;
    }
    friend bool operator!=(const StatusView &a, const StatusView &b) { return !(a == b); }
};

// The tone's name for logs and the terminal: "working", "success", "failure", "needs you".
inline QString toneName(StatusView::Tone tone) {
    switch (tone) {
    case StatusView::Tone::Working:
        return QStringLiteral("working");
    case StatusView::Tone::Success:
        return QStringLiteral("success");
    case StatusView::Tone::Failure:
        return QStringLiteral("failure");
    case StatusView::Tone::NeedsUser:
        return QStringLiteral("needs you");
    }
    return QString();
}
