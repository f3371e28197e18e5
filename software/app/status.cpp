#include "status.h"

#include "guisettings.h"
#include "logwindow.h"
#include "mainwindow.h"
#include "product.h"
#include "progresspresenter.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"

#include <QDebug>
#include <QShortcut>
#include <QTextDocumentFragment>

namespace {

QString connectedModel() {
    return shortModelName(sm_B->deviceInfo.otp.product.type);
}

// Settings may create no status label; then there is nothing to write into.
void setStatus(const QString &text) {
    if (mainWindow && mainWindow->statusLabel)
        mainWindow->statusLabel->setText(text);
}

ProgressBar *bar() {
    return mainWindow ? mainWindow->progressBar.data() : nullptr;
}

// Made by connectSignals; owned by the window.
QPointer<ProgressPresenter> progress;

// One line after every change, so a log (or a support request) tells what the user saw.
void logWhatIsShown() {
    if (!mainWindow)
        return;
    const QString status = mainWindow->statusLabel
                               ? QTextDocumentFragment::fromHtml(mainWindow->statusLabel->text())
                                     .toPlainText()
                                     .trimmed()
                               : QString();
    const bool enabled = mainWindow->installButton && mainWindow->installButton->isEnabled();
    ProgressBar *b = bar();
    QDebug line = qInfo().nospace();
    line << "Window shows: status " << status << ", install button "
         << (enabled ? "enabled" : "disabled");
    if (b) {
        line << ", progress bar " << (b->isVisible() ? "shown " : "hidden ") << b->format();
        if (b->isVisible())
            line << " at " << b->value() << "%";
    }
}

} // namespace

QString revisionStatusText() {
    const QString revision = sm_B->deviceInfo.FW_revision;
    if (!revision.isEmpty())
        return guiSettings()
            .labelText(QStringLiteral("status_devRev"))
            .arg(connectedModel())
            .arg(revision);
    return guiSettings().labelText(QStringLiteral("status_devRevUnknown")).arg(connectedModel());
}

void showDeviceConnected() {
    setStatus(guiSettings().labelText(QStringLiteral("status_devConn")).arg(connectedModel()));
    logWhatIsShown();
}

void showRevision() {
    if (progress)
        progress->endRestarting();
    setStatus(revisionStatusText());
    logWhatIsShown();
}

void showNoDevice() {
    setStatus(guiSettings().labelText(QStringLiteral("status_noDev")));
    // While the device restarts after the write, the full bar stays.
    ProgressBar *b = progress && progress->restarting() ? nullptr : bar();
    if (b) {
        b->setFormat(QStringLiteral("This text should not be visible!"));
        b->hide();
    }
    logWhatIsShown();
}

void showUpgrading() {
    if (progress)
        progress->startUpgrading();
    logWhatIsShown();
}

void showVerifying() {
    if (progress)
        progress->startVerifying();
    logWhatIsShown();
}

void showFwMatches() {
    if (progress)
        progress->finish();
    if (ProgressBar *b = bar()) {
        b->stopAutoProgress();
        b->setValue(b->maximum());
        b->setFormat(QStringLiteral("Done. Disconnect USB cable."));
    }
    setStatus(revisionStatusText());
    logWhatIsShown();
}

void showFwDiffers() {
    setStatus(revisionStatusText());
    if (ProgressBar *b = bar()) {
        b->stopAutoProgress();
        b->setValue(b->minimum());
        b->setFormat(QStringLiteral("FW differs"));
        b->hide();
    }
    logWhatIsShown();
}

void connectSignals() {
    MainWindow *window = mainWindow.data();
    QObject::connect(window, &MainWindow::finished, resetMessageHandler);
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, stopWorker);
    // Q and Escape end the program: once both machines are stopped the window closes, and
    // shut-down waits for a write that is still running, showing that it does.
    QObject::connect(window, &MainWindow::finished, window, &QWidget::close, Qt::QueuedConnection);

    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, showDeviceConnected);
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, showRevision);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, showNoDevice);
    if (window->installButton)
        QObject::connect(window->installButton, &QAbstractButton::clicked, sm_B,
                         &SM_B::do_download);
    QObject::connect(sm_B, &SM_B::sig_DoDownload, showUpgrading);
    QObject::connect(sm_B, &SM_B::sig_UploadingVerifying, showVerifying);
    QObject::connect(sm_B, &SM_B::sig_FwMatches, showFwMatches);
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, showFwDiffers);

    progress = new ProgressPresenter(window->progressBar, guiSettings(), logWhatIsShown, window);
    QObject::connect(sm_A, &SM_A::sig_progress, progress, &ProgressPresenter::showProgress);
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, progress, &ProgressPresenter::writeEnded);
    QObject::connect(sm_B, &SM_B::sig_InvalidProduct, progress, [] {
        if (progress->endRestarting())
            logWhatIsShown();
    });

    auto *mainShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), window);
    QObject::connect(mainShortcut, &QShortcut::activated, toggleLogWindow);
    if (logWindow) {
        auto *logShortcut =
            new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), logWindow->dialog());
        QObject::connect(logShortcut, &QShortcut::activated, toggleLogWindow);
    }
}
