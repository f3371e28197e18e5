/*
 * Builds the fixed-size main window from the parsed settings and keeps its button, progress bar
 * and status area in step with each StatusView. createMainWindow sets the order: window and button
 * first, then the labels, then the bar, and a second updateLayout once both have to be placed.
 * Settings coordinates are for 96 dots per inch and are multiplied by displayScale on their way to
 * pixels. The download flag is the shared state: whatever changes it emits downloadModeChanged,
 * and updateDownloadMode carries it to the button.
 */
#include "ui/mainwindow.h"

#include "ui/helpwindow.h"
#include "ui/pixmappreload.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPen>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <cmath>

namespace {

// Halves go up: 2.5 gives 3 and -2.5 gives -2.
int nearest(double value) {
    return static_cast<int>(std::floor(value + 0.5));
}
int truncated(double value) {
    return static_cast<int>(value);
}

// The "white" of a label is a light grey. Both styles have a fully transparent background, so the
// picture shows through.
const QString whiteLabelStyle =
    QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }");
const QString blackLabelStyle =
    QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }");

} // namespace

const QString windowBackgroundPath = QStringLiteral("://resources/background.jpg");

// Takes the centre in pixels already scaled. Centre (100, 50) with radius 10 gives a 20 by 20
// widget at (90, 40).
Circle::Circle(int x, int y, int radius, int penWidth, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , centreX(x)
    , centreY(y)
    , radius(radius)
    , penWidth(penWidth)
    , color(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(2 * radius, 2 * radius);
    move(x - radius, y - radius);
}

// A pen paints half its width on either side of the outline, so the outline is drawn in by that
// half or the widget's edge would clip it. Radius 10 with pen 4 gives corners (2, 2) and (17, 17).
QRect Circle::ringRect() const {
    const int h = penWidth / 2;
    return QRect(QPoint(h, h), QPoint(2 * radius - h - 1, 2 * radius - h - 1));
}

void Circle::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Width 0 still draws: Qt takes it as a line one pixel wide.
    painter.setPen(QPen(QBrush(color), static_cast<qreal>(penWidth), Qt::SolidLine, Qt::SquareCap,
                        Qt::BevelJoin));
    painter.drawEllipse(ringRect());
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent) {
    auto *central = new QWidget(this);
#ifdef Q_OS_MACOS
    // macOS reports 72 logical dots per inch, which would shrink the layout to three quarters.
    displayScale = 1.0;
#else
    displayScale = QApplication::desktop()->logicalDpiX() / 96.0;
#endif
    setCentralWidget(central);
    // Only sizes and places the window, as button and bar do not exist yet; createMainWindow calls
    // it again for them.
    updateLayout();
    download = false;
    emit downloadModeChanged();
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
    // A shortcut, so keyPressEvent keeps every other key as it is.
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { showHelp(); });
}

void MainWindow::updateLayout() {
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->geometry() : QRect();
    const double s = displayScale;
    setFixedSize(truncated(665 * s), truncated(517 * s));
    // The fixed size set above wins over this rounded one, which only serves the centring: at
    // scale 1.5 the width is 997, not 998.
    QRect placed = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignHCenter | Qt::AlignTop,
                                       QSize(nearest(665 * s), nearest(517 * s)), available);
    placed.translate(0, nearest(50 * s));
    setGeometry(placed);

    const QRect buttonRect(truncated(207 * s), truncated(417 * s), truncated(250 * s),
                           truncated(40 * s));
    if (installButton)
        installButton->setGeometry(buttonRect);
    // Every call hides the bar, even one that was showing.
    if (progressBar) {
        // The bar covers the button while it is shown.
        progressBar->setGeometry(buttonRect);
        progressBar->hide();
    }
}

void MainWindow::applyBackground() {
    // A border image is stretched to the window's size, so the picture fits at any scale.
    setStyleSheet(
        QStringLiteral("QMainWindow { border-image:url(\"%1\") 0 0 0 0 stretch stretch; }")
            .arg(windowBackgroundPath));
}

void MainWindow::enableDownload() {
    download = true;
    emit downloadModeChanged();
}

void MainWindow::disableDownload() {
    download = false;
    emit downloadModeChanged();
}

void MainWindow::toggleDownload() {
    download = !download;
    emit downloadModeChanged();
}

void MainWindow::updateDownloadMode() {
    if (installButton) {
        qInfo() << "MainWindow downloadMode: setEnabled" << download;
        installButton->setEnabled(download);
        // A disabled button is out of the tab order too: Enter and Space reach nothing.
        installButton->setFocusPolicy(download ? Qt::StrongFocus : Qt::NoFocus);
    }
    qInfo() << "Download " << (download ? "enabled" : "disabled");
}

void MainWindow::showHelp(const QString &section) {
    // Made on first use and kept: closing only hides it, so later calls reuse the same window. The
    // empty language picks the guide by the locale.
    if (!helpWindow) {
        helpWindow = new HelpWindow(QString(), this);
        // The guide goes with the window: Q, Escape or its close button.
        connect(this, &MainWindow::finished, helpWindow, &QWidget::close);
    }
    helpWindow->showSection(section);
    helpWindow->show();
    // The guide may be open already behind another window; show alone would leave it there.
    helpWindow->raise();
    helpWindow->activateWindow();
    qInfo().noquote() << "Help opened"
                      << (section.isEmpty() ? QStringLiteral("at the top") : section);
}

// The result tells only whether the status area changed; it is false without one, whatever happens
// to button and bar.
bool MainWindow::applyStatus(const StatusView &view) {
    const bool changed = statusArea ? statusArea->apply(view) : false;
    // Compared first, so a repeated status emits and logs nothing. A mode flipped with the A key
    // is set back here by the next status that disagrees.
    if (view.buttonEnabled != download) {
        if (view.buttonEnabled)
            enableDownload();
        else
            disableDownload();
    }
    if (!progressBar)
        return changed;
    switch (view.bar) {
    case StatusView::Bar::Hidden:
        progressBar->endRestarting();
        progressBar->stopAutoProgress();
        progressBar->setValue(progressBar->minimum());
        progressBar->setFormat(view.barCaption);
        progressBar->hide();
        break;
    case StatusView::Bar::Done:
        progressBar->endRestarting();
        progressBar->stopAutoProgress();
        progressBar->setValue(progressBar->maximum());
        progressBar->setFormat(view.barCaption);
        progressBar->show();
        break;
    case StatusView::Bar::Restarting:
        // Called on entry or for a new caption only, so a repeated status does not pass the time
        // limit again.
        if (!progressBar->isRestarting() || progressBar->format() != view.barCaption)
            progressBar->showRestarting(view.barCaption, restartingLimitMs);
        break;
    case StatusView::Bar::Writing:
    // Value and caption are left as they are; this only makes the bar visible.
    case StatusView::Bar::Verifying:
        progressBar->show();
        break;
    }
    return changed;
}

void MainWindow::keyPressEvent(QKeyEvent *event) {
    // Modifiers are not examined: Ctrl+Q and Shift+Q stop as Q does.
    switch (event->key()) {
    case Qt::Key_Q:
    case Qt::Key_Escape:
        emit finished();
        break;
    case Qt::Key_A:
        toggleDownload();
        break;
    default:
        break;
    }
    event->accept();
}

// Fonts follow the screen's physical density, while positions follow the logical one. At 165 dots
// per inch the factor is 1.5, so size 20 becomes 30 pixels (39 on Windows). Worked out once: a
// later change of screen has no effect.
double fontScale() {
    static const double value = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        double factor = screen ? screen->physicalDotsPerInch() / 110.0 : 1.0;
#ifdef Q_OS_WIN
        factor *= 1.3;
#endif
        return factor;
    }();
    return value;
}

// Needs installButton to be set already, or the button's text entry is passed over.
void applyLabels(const GuiSettings &settings, MainWindow *window, const QString &desiredModelName,
                 const QString &desiredRevision, bool simulatorFlag) {
    // Children made after their window is shown stay hidden until shown themselves, hence the show
    // calls below.
    window->show();
    const double s = window->scale();
    for (const LabelSettings &entry : settings.labels) {
        // Entries not to be created are templates, with two exceptions: "8b2" supplies the
        // button's text, and "sim_mode" becomes a label in simulator runs.
        if (!entry.create) {
            if (entry.id == QLatin1String("8b2") && window->installButton) {
                window->installButton->setText(entry.text);
                continue;
            }
            if (!(entry.id == QLatin1String("sim_mode") && simulatorFlag))
                continue;
        }
        if (entry.text.isEmpty())
            continue;

        if (entry.id == QLatin1String("status_noDev")) {
            // The status area: a headline and a wrapped detail across the light strip at
            // the foot of the picture.
            auto *area = new StatusArea(window);
            // Starts 12 units above the entry and reaches to x 640 and y 516: an entry at (40,
            // 460) gives 600 by 68 units from (40, 448).
            const int top = entry.y - 12;
            area->setGeometry(nearest(entry.x * s), nearest(top * s),
                              truncated((640 - entry.x) * s), truncated((516 - top) * s));
            window->statusArea = area;
            window->statusLabel = area->headline();
            area->show();
            continue;
        }

        auto *label = new QLabel(entry.text, window);
        if (entry.id == QLatin1String("2"))
            label->setText(entry.text.arg(desiredModelName));
        else if (entry.id == QLatin1String("4"))
            label->setText(entry.text.arg(desiredRevision));

        if (entry.id == QLatin1String("2") || entry.id == QLatin1String("3"))
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        else if (entry.id == QLatin1String("4") || entry.id == QLatin1String("4_hdr"))
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);

        if (!entry.font.isEmpty())
            label->setFont(QFont(entry.font, -1, -1, false));
        if (entry.size > 0) {
            QFont font = label->font();
            const int pixels = truncated(entry.size * fontScale());
            if (pixels > 0) // Qt refuses sizes below one pixel anyway
                font.setPixelSize(pixels);
            label->setFont(font);
        }

        // Measured as one line, markup included; the height counts the line feeds.
        const QFontMetrics metrics(label->font());
        int width = metrics.horizontalAdvance(label->text());
        const int height = (label->text().count(QLatin1Char('\n')) + 1) * metrics.height();
        if (entry.id == QLatin1String("4") || entry.id == QLatin1String("4_hdr")) {
            // A fixed width keeps the right edge of these right-aligned texts in place, however
            // long they are.
            width = truncated(s * 228);
            qInfo() << "Overriding width to " << width << "for text:" << label->text();
        }
        label->resize(width, height);
        label->setStyleSheet(entry.white ? whiteLabelStyle : blackLabelStyle);
        // Both coordinates must be positive; otherwise, as with the unset -1, the label stays in
        // the window's top-left corner.
        if (entry.x > 0 && entry.y > 0)
            label->move(nearest(entry.x * s), nearest(entry.y * s));
        label->show();
    }
}

MainWindow *createMainWindow(const GuiSettings &settings, const QString &desiredModelName,
                             const QString &desiredRevision, bool simulatorFlag,
                             PixmapPreload *background) {
    // applyLabels skips empty texts, so without this one there would be no status area. Checked
    // before anything is built, as qFatal ends the process.
    if (settings.labelText(QStringLiteral("status_noDev")).isEmpty())
        qFatal("No message with id '%s' found, aborting", "status_noDev");

    // It has no parent, so it belongs to the caller; the widgets made below go with it.
    auto *window = new MainWindow;
    // Without a preload the style sheet decodes the picture itself, here as ever; a preload
    // is taken last (below), once its decode has had the time the rest took.
    if (!background)
        window->applyBackground();
    auto *button = new InstallButton(window);
    button->setFlat(false);
    button->setEnabled(true);
    button->setMinimumHeight(30);
    button->setObjectName(QStringLiteral("GUI_8"));
    QObject::connect(
        button, &QPushButton::clicked, button, [] { qInfo() << "Install clicked"; },
        Qt::DirectConnection);
    window->installButton = button;

    applyLabels(settings, window, desiredModelName, desiredRevision, simulatorFlag);
    // The button was enabled above and has heard no signal yet; this brings it to the flag's
    // initial false.
    window->updateDownloadMode();
    // Later siblings lie on top, so the bar made here can cover the button.
    window->progressBar = new ProgressBar(window);
    window->updateLayout();

    const double s = window->scale();
    for (const CircleSettings &circle : settings.circles) {
        auto *marker =
            new Circle(nearest(circle.x * s), nearest(circle.y * s), truncated(circle.radius * s),
                       truncated(circle.pen_width * s), circle.color, window);
        marker->show();
    }
    if (background) {
        background->deliver();
        window->applyBackground();
    }
    return window;
}
