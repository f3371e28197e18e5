#include "status.h"

#include "guisettings.h"
#include "logwindow.h"
#include "mainwindow.h"
#include "product.h"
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
    if (b)
        line << ", progress bar " << (b->isVisible() ? "shown " : "hidden ") << b->format();
}

} // namespace

QString revisionStatusText() {
    const QString revision = sm_B->deviceInfo.FW_revision;
    // The device's texts are plain text inside a rich-text template: escaped, and filled in
    // one pass so that a "%2" in the model name cannot pull the revision in twice.
    if (!revision.isEmpty())
        return guiSettings()
            .labelText(QStringLiteral("status_devRev"))
            .arg(connectedModel().toHtmlEscaped(), revision.toHtmlEscaped());
    return guiSettings()
        .labelText(QStringLiteral("status_devRevUnknown"))
        .arg(connectedModel().toHtmlEscaped());
}

void showDeviceConnected() {
    setStatus(guiSettings()
                  .labelText(QStringLiteral("status_devConn"))
                  .arg(connectedModel().toHtmlEscaped()));
    logWhatIsShown();
}

void showRevision() {
    setStatus(revisionStatusText());
    logWhatIsShown();
}

void showNoDevice() {
    setStatus(guiSettings().labelText(QStringLiteral("status_noDev")));
    if (ProgressBar *b = bar()) {
        b->setFormat(QStringLiteral("This text should not be visible!"));
        b->hide();
    }
    logWhatIsShown();
}

void showUpgrading() {
    if (ProgressBar *b = bar())
        b->startAutoProgress(QStringLiteral("Upgrading firmware"), 60.0);
    logWhatIsShown();
}

void showVerifying() {
    if (ProgressBar *b = bar())
        b->startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
    logWhatIsShown();
}

void showFwMatches() {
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

    auto *mainShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), window);
    QObject::connect(mainShortcut, &QShortcut::activated, toggleLogWindow);
    if (logWindow) {
        auto *logShortcut =
            new QShortcut(QKeySequence(QStringLiteral("Ctrl+L")), logWindow->dialog());
        QObject::connect(logShortcut, &QShortcut::activated, toggleLogWindow);
    }
}
