#include "ui/progressbar.h"

#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <limits>

ProgressBar::ProgressBar(QWidget *parent)
    : QProgressBar(parent)
    , timer(new QTimer(this)) {
    setRange(0, 100);
    setStyleSheet(QStringLiteral("\n"
                                 "QProgressBar {\n"
                                 "    border: 2px solid grey;\n"
                                 "    border-radius: 5px;\n"
                                 "    text-align: center;\n"
                                 "}\n"
                                 "\n"
                                 "QProgressBar::chunk {\n"
                                 "    background-color: rgba(160,240,140,100%);\n"
                                 "    width: 5px;\n"
                                 "}\n"));
    connect(timer, &QTimer::timeout, this, &ProgressBar::increase);
}

void ProgressBar::startAutoProgress(const QString &format, double duration) {
    timer->stop();
    setValue(minimum());
    setFormat(format);
    if (duration >= 0) {
        const double ms = duration * 1000;
        const int maxMs = std::numeric_limits<int>::max();
        const int truncated = ms >= maxMs ? maxMs : static_cast<int>(ms);
        durationMs = truncated > 0 ? truncated : 1;
    }
    startAutoProgress();
}

void ProgressBar::startAutoProgress(const QString &format) {
    startAutoProgress(format, -1.0);
}

void ProgressBar::startAutoProgress() {
    leaveModes();
    span = maximum() - minimum();
    if (span <= 0)
        span = 1;
    setValue(minimum());
    timer->start(std::max(durationMs / span, minIntervalMs));
    stopwatch.start();
    show();
}

void ProgressBar::increase() {
    if (!stopwatch.isValid())
        return; // never started: no time has run
    const double elapsed = static_cast<double>(stopwatch.elapsed());
    // Out-of-range values are ignored by the base class, so no clamping here.
    const double value = elapsed / durationMs * span;
    showValue(value < std::numeric_limits<int>::max() ? static_cast<int>(value)
                                                      : std::numeric_limits<int>::max());
    if (stopwatch.elapsed() > durationMs) {
        timer->stop();
        setValue(maximum());
        emit finished();
    }
}

void ProgressBar::stopAutoProgress() {
    timer->stop();
}

void ProgressBar::leaveModes() {
    real = false;
    if (restartTimerId != 0) {
        killTimer(restartTimerId);
        restartTimerId = 0;
    }
}

void ProgressBar::startRealProgress(const QString &format) {
    timer->stop();
    leaveModes();
    real = true;
    setValue(minimum());
    setFormat(format);
    show();
}

void ProgressBar::setRealProgress(int newValue, const QString &format) {
    timer->stop();
    real = true;
    // Caption first: a receiver of valueChanged sees the bar as it is now.
    setFormat(format);
    showValue(std::max(value(), std::clamp(newValue, minimum(), maximum())));
}

// QProgressBar repaints at once, and puts the window on screen, for every new value: a burst
// of values (a fast read-back reports many within milliseconds) would do that each time. The
// value changes now; its picture comes with the next paint, one for the whole burst.
void ProgressBar::showValue(int newValue) {
    if (newValue == value())
        return;
    setUpdatesEnabled(false);
    setValue(newValue);
    setUpdatesEnabled(true); // schedules the paint
}

void ProgressBar::showRestarting(const QString &format, int limitMs) {
    timer->stop();
    leaveModes();
    setValue(maximum());
    setFormat(format);
    show();
    restartTimerId = startTimer(std::max(limitMs, 1));
}

void ProgressBar::endRestarting() {
    leaveModes();
}

void ProgressBar::timerEvent(QTimerEvent *event) {
    if (event->timerId() != restartTimerId || restartTimerId == 0) {
        QProgressBar::timerEvent(event);
        return;
    }
    leaveModes();
    hide();
    emit restartingOver();
}
