#include "app/statuspresentation.h"

#include "app/progresspresenter.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "device/product.h"
#include "dfu/devicescan.h"
#include "ui/accessibility.h"
#include "ui/mainwindow.h"

#include <QDebug>
#include <QTextDocumentFragment>

namespace {
const QString noBarText = QStringLiteral("This text should not be visible!");
} // namespace

StatusPresentation::StatusPresentation(SM_B *machine, MainWindow *window,
                                       const GuiSettings &settings, QObject *parent)
    : QObject(parent)
    , machine(machine)
    , window(window)
    , settings(settings)
    , progressPresenter(new ProgressPresenter(
          window ? window->progressBar.data() : nullptr, settings, [this] { logWhatIsShown(); },
          this)) {}

void StatusPresentation::connectProgress(SM_A *worker) {
    connect(worker, &SM_A::sig_progress, progressPresenter, &ProgressPresenter::showProgress);
    connect(worker, &SM_A::sig_FwDownloaded, progressPresenter, &ProgressPresenter::writeEnded);
    connect(machine.data(), &SM_B::sig_InvalidProduct, this, [this] {
        if (progressPresenter->endRestarting())
            logWhatIsShown();
    });
}

void StatusPresentation::connectMachine() {
    SM_B *m = machine.data();
    MainWindow *w = window.data();
    connect(m, &SM_B::sig_UpgradeImpossible, w, &MainWindow::disableDownload);
    connect(m, &SM_B::sig_UpgradePossible, w, &MainWindow::enableDownload);
    connect(m, &SM_B::sig_DeviceConnected, this, &StatusPresentation::showDeviceConnected);
    connect(m, &SM_B::sig_DifferingRevision, this, &StatusPresentation::showRevision);
    connect(m, &SM_B::sig_UpgradeImpossible, this, &StatusPresentation::showNoDevice);
    // The bar starts when the machine takes the click up, never for a click it ignores.
    connect(m, &SM_B::sig_Upgrading, this, &StatusPresentation::showUpgrading);
    connect(m, &SM_B::sig_UploadingVerifying, this, &StatusPresentation::showVerifying);
    connect(m, &SM_B::sig_FwMatches, this, &StatusPresentation::showFwMatches);
    connect(m, &SM_B::sig_FwDiffers, this, &StatusPresentation::showFwDiffers);
    connect(m, &SM_B::sig_Restarting, this, &StatusPresentation::showRestarting);
    connect(m, &SM_B::sig_WaitingForWrittenDevice, this,
            &StatusPresentation::showWaitingForWrittenDevice);
    connect(m, &SM_B::sig_WrittenDeviceMissing, this,
            &StatusPresentation::showWrittenDeviceMissing);
    connect(m, &SM_B::sig_DeviceReplaced, this, &StatusPresentation::showDeviceReplaced);
    connect(m, &SM_B::sig_ReadBackFailed, this, &StatusPresentation::showReadBackFailed);
    connect(m, &SM_B::sig_WriteFailed, this, &StatusPresentation::showWriteFailed);
    connect(m, &SM_B::sig_DeviceUnreadable, this, &StatusPresentation::showDeviceUnreadable);
    connect(m, &SM_B::sig_ListingProblem, this, &StatusPresentation::showListingProblem);
}

// Every text filled into a rich-text template is escaped: the device's texts are plain text.
QString StatusPresentation::connectedModel() const {
    return machine ? shortModelName(machine->deviceInfo.otp.product.type).toHtmlEscaped()
                   : QString();
}

QString StatusPresentation::optionalText(const QString &id) const {
    for (const LabelSettings &label : settings.labels) {
        if (label.id == id)
            return label.text;
    }
    return QString();
}

QString StatusPresentation::revisionStatusText() const {
    const QString revision = machine ? machine->deviceInfo.FW_revision : QString();
    if (!revision.isEmpty())
        // One pass, so that a "%2" in one text cannot pull in the other.
        return settings.labelText(QStringLiteral("status_devRev"))
            .arg(connectedModel(), revision.toHtmlEscaped());
    return settings.labelText(QStringLiteral("status_devRevUnknown")).arg(connectedModel());
}

// Settings may create no status label; then there is nothing to write into.
void StatusPresentation::setStatus(const QString &text) {
    if (window && window->statusLabel)
        window->statusLabel->setText(text);
}

ProgressBar *StatusPresentation::bar() const {
    return window ? window->progressBar.data() : nullptr;
}

void StatusPresentation::hideBar(const QString &format) {
    if (ProgressBar *b = bar()) {
        b->stopAutoProgress();
        b->setValue(b->minimum());
        b->setFormat(format);
        b->hide();
    }
}

// The upgrade goes on: the bar keeps covering the button, whatever it shows.
void StatusPresentation::keepBarShown() {
    if (ProgressBar *b = bar())
        b->show();
}

void StatusPresentation::showStop(const QString &text) {
    if (window)
        window->disableDownload();
    setStatus(text);
    if (ProgressBar *b = bar()) {
        b->setFormat(noBarText);
        b->hide();
    }
    logWhatIsShown();
}

void StatusPresentation::showStopText(const QString &id,
                                      const std::function<QString(const QString &)> &fill) {
    const QString text = optionalText(id);
    if (text.isNull())
        showNoDevice();
    else
        showStop(fill ? fill(text) : text);
}

// One line after every change, so a log (or a support request) tells what the user saw.
void StatusPresentation::logWhatIsShown() {
    if (!window)
        return;
    announceWhatIsShown(window);
    const QString status =
        window->statusLabel
            ? QTextDocumentFragment::fromHtml(window->statusLabel->text()).toPlainText().trimmed()
            : QString();
    const bool enabled = window->installButton && window->installButton->isEnabled();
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

void StatusPresentation::showDeviceConnected() {
    setStatus(settings.labelText(QStringLiteral("status_devConn")).arg(connectedModel()));
    logWhatIsShown();
}

void StatusPresentation::showRevision() {
    progressPresenter->endRestarting();
    setStatus(revisionStatusText());
    logWhatIsShown();
}

void StatusPresentation::showNoDevice() {
    setStatus(settings.labelText(QStringLiteral("status_noDev")));
    // While the device restarts after the write, the full bar stays.
    if (ProgressBar *b = progressPresenter->restarting() ? nullptr : bar()) {
        b->setFormat(noBarText);
        b->hide();
    }
    logWhatIsShown();
}

void StatusPresentation::showUpgrading() {
    progressPresenter->startUpgrading();
    logWhatIsShown();
}

void StatusPresentation::showVerifying() {
    progressPresenter->startVerifying();
    logWhatIsShown();
}

void StatusPresentation::showFwMatches() {
    progressPresenter->finish();
    if (ProgressBar *b = bar()) {
        b->stopAutoProgress();
        b->setValue(b->maximum());
        b->setFormat(QStringLiteral("Done. Disconnect USB cable."));
    }
    setStatus(revisionStatusText());
    logWhatIsShown();
}

void StatusPresentation::showFwDiffers() {
    const QString checkFailed = optionalText(QStringLiteral("status_checkFailed"));
    setStatus(checkFailed.isNull() ? revisionStatusText() : checkFailed);
    hideBar(QStringLiteral("FW differs"));
    logWhatIsShown();
}

void StatusPresentation::showRestarting() {
    const QString text = optionalText(QStringLiteral("status_restarting"));
    if (text.isNull()) {
        showNoDevice();
        return;
    }
    if (window)
        window->disableDownload();
    setStatus(text.arg(connectedModel()));
    keepBarShown();
    logWhatIsShown();
}

void StatusPresentation::showWaitingForWrittenDevice() {
    const QString text = optionalText(QStringLiteral("status_waitWritten"));
    if (text.isNull())
        return; // an older file keeps what it shows
    setStatus(text.arg(machine ? machine->writtenSerial().toHtmlEscaped() : QString(),
                       machine ? machine->otherSerial().toHtmlEscaped() : QString()));
    keepBarShown();
    logWhatIsShown();
}

void StatusPresentation::showWrittenDeviceMissing() {
    showStopText(QStringLiteral("status_writtenLost"), [this](const QString &text) {
        return text.arg(machine ? machine->writtenSerial().toHtmlEscaped() : QString());
    });
}

void StatusPresentation::showDeviceReplaced() {
    showStopText(QStringLiteral("status_replaced"), [this](const QString &text) {
        return text.arg(machine ? machine->writtenSerial().toHtmlEscaped() : QString(),
                        machine ? machine->otherSerial().toHtmlEscaped() : QString());
    });
}

void StatusPresentation::showReadBackFailed() {
    const QString text = optionalText(QStringLiteral("status_readBackFailed"));
    setStatus(text.isNull() ? revisionStatusText() : text);
    hideBar(QStringLiteral("FW differs"));
    logWhatIsShown();
}

void StatusPresentation::showWriteFailed() {
    const QString text = optionalText(QStringLiteral("status_writeFailed"));
    setStatus(text.isNull() ? revisionStatusText() : text);
    hideBar(noBarText);
    logWhatIsShown();
}

void StatusPresentation::showDeviceUnreadable() {
    showStopText(QStringLiteral("status_devUnreadable"));
}

void StatusPresentation::showListingProblem() {
    const auto problem = ListingProblem(machine ? machine->listingProblem() : 0);
    QString id;
    switch (problem) {
    case ListingProblem::none:
        break;
    case ListingProblem::severalDevices:
        id = QStringLiteral("status_twoDevices");
        break;
    case ListingProblem::cannotOpen:
        id = QStringLiteral("status_noPermission");
        break;
    case ListingProblem::helperCannotRun:
        showHelperCannotRun(machine ? machine->listingText() : QString());
        return;
    }
    if (id.isEmpty())
        showNoDevice();
    else
        showStopText(id);
}

void StatusPresentation::showHelperCannotRun(const QString &detail) {
    qWarning() << "The device helper cannot run:" << detail;
    showStopText(QStringLiteral("status_helperFailed"));
}
