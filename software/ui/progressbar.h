#pragma once

#include <QElapsedTimer>
#include <QProgressBar>

class QTimer;

// A progress bar that fills with time alone: started with a caption and an expected
// duration, it runs linearly from minimum to maximum and stops full. Besides, it can follow
// real progress that its owner hands it, and stand full between two runs.
class ProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit ProgressBar(QWidget *parent = nullptr);

    int duration() const { return durationMs; } // milliseconds
    int minimumInterval() const { return minIntervalMs; }

    // Real progress: the timed run stops for good until the next start, and from then on the
    // value only moves forward.
    void startRealProgress(const QString &format);
    void setRealProgress(int value, const QString &format);
    bool followsRealProgress() const { return real; }

    // Between two runs (the device restarts): full, with the caption, until the next start,
    // endRestarting(), or limitMs, after which the bar hides itself and says so.
    void showRestarting(const QString &format, int limitMs);
    void endRestarting();
    bool isRestarting() const { return restartTimerId != 0; }

signals:
    void finished();
    void restartingOver();

public slots:
    // duration in seconds; a negative one (or NaN) keeps the current duration.
    void startAutoProgress(const QString &format, double duration);
    void startAutoProgress(const QString &format);
    void startAutoProgress();
    void increase();
    // Stops a run where it stands, without finished().
    void stopAutoProgress();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void leaveModes();
    void showValue(int newValue);

    int span = 1;
    int minIntervalMs = 50;
    QTimer *timer;
    QElapsedTimer stopwatch;
    int durationMs = 10000;
    bool real = false;
    int restartTimerId = 0; // a plain timer, so the bar keeps a single QTimer child
};
