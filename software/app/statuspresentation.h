#pragma once

#include "ui/guisettings.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class MainWindow;
class ProgressBar;
class ProgressPresenter;
class SM_A;
class SM_B;

// Turns what SM_B decides into the window's status line, install button and progress bar.
// It reads only what it is given: the machine (its snapshot and the serials it names), the
// window and the settings' message templates.
class StatusPresentation : public QObject {
    Q_OBJECT

public:
    StatusPresentation(SM_B *machine, MainWindow *window, const GuiSettings &settings,
                       QObject *parent = nullptr);

    // "status_devRev" with model and revision, or "status_devRevUnknown".
    QString revisionStatusText() const;

    // Connects the machine's signals to the reactions below; the button's click is not
    // among them.
    void connectMachine();
    // The worker's progress reports and the end of its write drive the bar.
    void connectProgress(SM_A *worker);
    ProgressPresenter *progress() const { return progressPresenter; }

public slots:
    void showDeviceConnected();
    void showRevision();
    void showNoDevice();
    void showUpgrading();
    void showVerifying();
    void showFwMatches();
    void showFwDiffers(); // the check failed
    void showRestarting();
    void showWaitingForWrittenDevice();
    void showWrittenDeviceMissing();
    void showDeviceReplaced();
    void showReadBackFailed();
    void showWriteFailed();
    void showDeviceUnreadable();
    void showListingProblem();
    // The tool's own helper cannot run, or its working folder cannot be made.
    void showHelperCannotRun(const QString &detail);

private:
    QString connectedModel() const;
    // The template of id; a null text when the settings have no such entry (older file).
    QString optionalText(const QString &id) const;
    void setStatus(const QString &text);
    ProgressBar *bar() const;
    void hideBar(const QString &format);
    void keepBarShown();
    // A failure that leaves nothing to click: the text, button disabled, no bar.
    void showStop(const QString &text);
    // showStop with the template of id, filled by fill; a settings file without the entry
    // (an older one) shows the no-device text instead.
    void showStopText(const QString &id,
                      const std::function<QString(const QString &)> &fill = nullptr);
    void logWhatIsShown();

    QPointer<SM_B> machine;
    QPointer<MainWindow> window;
    const GuiSettings settings;
    ProgressPresenter *progressPresenter; // a child of this
};
