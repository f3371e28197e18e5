/*
 * Turns stage starts and dfu-util's reports into what the bar shows and what is logged. A stage
 * start resets the estimate and picks the timed or the reported run. Each accepted report then
 * sets the bar and keeps a 200 ms ticker going, which redraws it from the same estimate until the
 * next report. The bar's valueChanged signal comes back here, so log lines follow the shown value
 * whichever run drives it.
 */
#include "app/progresspresenter.h"

#include "present/timeleft.h"
#include "ui/guisettings.h"
#include "ui/progressbar.h"

#include <QProgressBar>

ProgressPresenter::ProgressPresenter(ProgressBar *bar, const GuiSettings &settings,
                                     std::function<void()> logShown, QObject *parent)
    : QObject(parent)
    , bar(bar)
    , logShown(std::move(logShown))
    , secondsLeftText(settings.labelText(QStringLiteral("progress_secondsLeft")))
    , minutesLeftText(settings.labelText(QStringLiteral("progress_minutesLeft"))) {
    clock.start();
    now = [this] { return clock.elapsed(); };
    ticker.setInterval(200);
    connect(&ticker, &QTimer::timeout, this, [this] { showEstimate(); });
    if (bar) {
        connect(bar, &QProgressBar::valueChanged, this, [this](int value) { valueChanged(value); });
        connect(bar, &ProgressBar::restartingOver, this, [this] {
            // The bar has hidden itself: the picture of "no device", as before the change.
            if (this->bar)
                this->bar->setFormat(QStringLiteral("This text should not be visible!"));
            this->logShown();
        });
    }
}

void ProgressPresenter::startUpgrading() {
    start(UpgradeProgress::Stage::Upgrading, QStringLiteral("Upgrading firmware"), 60.0);
}

void ProgressPresenter::startVerifying() {
    start(UpgradeProgress::Stage::Verifying, QStringLiteral("Uploading & verifying"), 0.5);
}

void ProgressPresenter::start(UpgradeProgress::Stage stage, const QString &format,
                              double timedSeconds) {
    progress.start(stage, now());
    ticker.stop();
    stageFormat = format;
    if (bar) {
        // A tool that has not reported yet gets the timed run; one that has will report again.
        if (toolReports)
            bar->startRealProgress(format);
        else
            bar->startAutoProgress(format, timedSeconds);
    }
    // Reset last: values the bar emits while it restarts are still compared with the old tenth,
    // which after finish() is 10 and lets nothing below 110 through.
    loggedTenth = 0;
}

void ProgressPresenter::showProgress(int phase, qint64 done, qint64 total) {
    // A phase outside Erase to Read is dropped before the cast and does not count as a sign that
    // the tool reports.
    if (phase < int(DfuPhase::Erase) || phase > int(DfuPhase::Read))
        return;
    toolReports = true;
    if (!progress.report(static_cast<DfuPhase>(phase), done, total, now()) || !bar)
        return;
    if (!ticker.isActive())
        ticker.start();
    bar->setRealProgress(progress.percentAt(now()), caption());
}

void ProgressPresenter::showEstimate() {
    if (!bar || progress.stage() == UpgradeProgress::Stage::None || !bar->followsRealProgress()) {
        ticker.stop();
        return;
    }
    bar->setRealProgress(progress.percentAt(now()), caption());
}

QString ProgressPresenter::caption() const {
    return timeLeftCaption({secondsLeftText, minutesLeftText}, stageFormat, progress.secondsLeft());
}

void ProgressPresenter::finish() {
    ticker.stop();
    progress.start(UpgradeProgress::Stage::None, now());
    loggedTenth = 10;
}

// Value 37 after tenth 2 logs once and 38 does not; a jump from 37 to 62 gives one line, a fall
// none.
void ProgressPresenter::valueChanged(int value) {
    if (!bar || !bar->isVisible() || progress.stage() == UpgradeProgress::Stage::None ||
        value / 10 <= loggedTenth)
        return;
    loggedTenth = value / 10;
    logShown();
}
