#pragma once

#include "ui/guisettings.h"
#include "ui/progressbar.h"
#include "ui/statusarea.h"
#include "view/statusview.h"

#include <QColor>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <cstdint>

class HelpWindow;
class PixmapPreload;

class InstallButton : public QPushButton {
    Q_OBJECT

public:
    using QPushButton::QPushButton;
};

// A ring around a point of the background; the whole stroke lies inside the widget.
class Circle : public QWidget {
    Q_OBJECT

public:
    Circle(int x, int y, int radius, int penWidth, const QColor &color, QWidget *parent = nullptr);

    // Rectangle of the ellipse that paintEvent strokes, in widget coordinates.
    QRect ringRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int centreX;
    int centreY;
    int radius;
    int penWidth;
    QColor color;
};

// The window's background picture, as its style sheet names it.
extern const QString windowBackgroundPath; // "://resources/background.jpg"

// The fixed-size window over the background picture. Everything is placed at design
// coordinates of a 665 x 517 grid times scale().
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);

    double scale() const { return displayScale; }
    bool downloadMode() const { return download; }

    // Size, place on the primary screen, and give the button and the bar their rectangle.
    void updateLayout();

    // The style sheet that draws windowBackgroundPath behind everything. It loads the picture
    // at once (from the pixmap cache when it is there), so a window built before it waits
    // for no decode.
    void applyBackground();

    // Shows view whole: the status area, the button (enabled and in the tab order, or
    // neither) and the bar's visibility and fixed pictures; a running bar is driven by its
    // owner. Returns true when the headline changed.
    bool applyStatus(const StatusView &view);

    // Null when the settings create no such widget; check before use. statusLabel is the
    // status area's headline.
    QPointer<StatusArea> statusArea;
    // How long a full "restarting" bar waits at the most before it goes by itself.
    int restartingLimitMs = 60000;
    QPointer<QLabel> statusLabel;
    QPointer<InstallButton> installButton;
    QPointer<ProgressBar> progressBar;

signals:
    void finished();
    void downloadModeChanged();

public slots:
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    void updateDownloadMode();
    // F1: the user guide in a window of its own, at the section with that anchor (its top
    // when empty); one window, brought to the front when it is open already.
    void showHelp(const QString &section = QString());

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool download = false;
    double displayScale = 1.0;
    QPointer<HelpWindow> helpWindow;
};

// Font size factor of the labels: physical DPI / 110 (times 1.3 on Windows), computed once.
double fontScale();

// Creates the labels of settings on window (ids "8b2" and "sim_mode" are special), filling
// desiredModelName into "2" and desiredRevision into "4".
void applyLabels(const GuiSettings &settings, MainWindow *window, const QString &desiredModelName,
                 const QString &desiredRevision, bool simulatorFlag);

// The whole window. Ends the process (fatal message) when settings has no text for
// "status_noDev". A background preload of windowBackgroundPath is waited for only once
// everything else is built, just before the picture is needed; without one the picture is
// decoded first, on this thread.
MainWindow *createMainWindow(const GuiSettings &settings, const QString &desiredModelName,
                             const QString &desiredRevision, bool simulatorFlag,
                             PixmapPreload *background = nullptr);
