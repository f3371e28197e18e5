#pragma once

#include "control/upgradeprogress.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

class GuiSettings;
class ProgressBar;

// Drives the progress bar through an upgrade. Where dfu-util reports its progress the bar
// follows it, with the time left in the caption once a rate is known; where nothing reports,
// the timed run is the fallback. A write that reported its last byte leaves the bar full
// while the device restarts. Each time the shown value passes a multiple of 10 %, logShown
// is called, so the log tells what the user saw and when.
class ProgressPresenter : public QObject {
    Q_OBJECT

public:
    ProgressPresenter(ProgressBar *bar, const GuiSettings &settings, std::function<void()> logShown,
                      QObject *parent = nullptr);

    void startUpgrading();
    void startVerifying();
    // The worker's report (SM_A::sig_progress).
    void showProgress(int phase, qint64 done, qint64 total);
    // The stage has its outcome; what the bar shows now is set by the caller and logged.
    void finish();
    // The milliseconds of a steady clock the reports are timed by (a test's own clock).
    void useClock(std::function<qint64()> clockMs) { now = std::move(clockMs); }

private:
    void start(UpgradeProgress::Stage stage, const QString &format, double timedSeconds);
    QString caption() const;
    void valueChanged(int value);
    void showEstimate();

    QPointer<ProgressBar> bar;
    std::function<void()> logShown;
    const QString secondsLeftText;
    const QString minutesLeftText;
    UpgradeProgress progress;
    QString stageFormat;
    QElapsedTimer clock;
    std::function<qint64()> now;
    QTimer ticker;            // moves the bar on between dfu-util's reports
    bool toolReports = false; // dfu-util has reported progress in this run of the program
    int loggedTenth = 0;
};
