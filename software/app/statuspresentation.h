#pragma once

#include "control/moment.h"
#include "present/viewtexts.h"
#include "view/statusview.h"

#include <QObject>
#include <QPointer>
#include <QString>

class GuiSettings;
class MainWindow;
class ProgressPresenter;
class SM_A;
class SM_B;

// Shows each moment that SM_B announces in the window: the view computed from it is applied
// whole, and a "Window shows:" line tells the log what the user saw.
class StatusPresentation : public QObject {
    Q_OBJECT

public:
    StatusPresentation(MainWindow *window, const GuiSettings &settings, QObject *parent = nullptr);

    // SM_B's moments reach show().
    void connectMachine(SM_B *machine);
    // The worker's progress reports drive the bar while it writes or reads back.
    void connectProgress(SM_A *worker);
    ProgressPresenter *progress() const { return progressPresenter; }

    const StatusView &current() const { return shown; }
    // The last moment shown.
    const Moment &moment() const { return last; }

public slots:
    void show(const Moment &moment);

private:
    void logWhatIsShown();

    QPointer<MainWindow> window;
    const ViewTexts texts;
    ProgressPresenter *progressPresenter; // a child of this
    StatusView shown;
    Moment last;
    bool anyShown = false;
};

// The view texts of the settings' entries.
ViewTexts viewTexts(const GuiSettings &settings);
