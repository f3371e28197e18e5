#include "app/lifecycle.h"

#include "app/startup.h"
#include "control/sm_a.h"
#include "ui/guisettings.h"
#include "ui/logwindow.h"
#include "ui/mainwindow.h"
#include "ui/textfile.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QKeyEvent>
#include <QLockFile>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>

namespace {

const QString windowTitle = QStringLiteral("Kelvane Firmware Upgrade Tool");

// The settings as compiled in, for texts needed before start-up has read them.
const GuiSettings &compiledInSettings() {
    static const GuiSettings settings = [] {
        try {
            return GuiSettings(QStringLiteral(":resources/settings_GUI.json"));
        } catch (const FileOpenError &) {
            return GuiSettings();
        }
    }();
    return settings;
}

// While a write runs, the user confirms; the default keeps the window open.
bool userAgreesToQuit(QWidget *parent, bool writeRunning) {
    if (!writeRunning)
        return true;
    QMessageBox box(QMessageBox::Warning, windowTitle,
                    settingsText(QStringLiteral("quit_during_write"),
                                 QStringLiteral("A firmware write is running. It is never cut "
                                                "short: if you quit, the program ends as soon "
                                                "as the write is done. Do not disconnect the "
                                                "device.")),
                    QMessageBox::NoButton, parent);
    QPushButton *quit = box.addButton(settingsText(QStringLiteral("quit_during_write_quit"),
                                                   QStringLiteral("Quit when the write is done")),
                                      QMessageBox::AcceptRole);
    QPushButton *keep = box.addButton(settingsText(QStringLiteral("quit_during_write_keep"),
                                                   QStringLiteral("Keep the window open")),
                                      QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    // Once the write is over the question is moot: it goes, and the window stays.
    if (sm_A)
        QObject::connect(sm_A, &SM_A::sig_FwDownloaded, &box, [&box] {
            qInfo() << "The firmware write ended while the quit question was open; it closes";
            box.reject();
        });
    box.exec();
    const bool agreed = box.clickedButton() == quit;
    qInfo() << "Asked to quit during the firmware write:"
            << (agreed ? "the program ends when the write is done" : "the window stays open");
    return agreed;
}

class WaysOut : public QObject {
    Q_OBJECT

public:
    WaysOut(MainWindow *window, std::function<bool()> writeRunning)
        : QObject(window)
        , window(window)
        , writeRunning(std::move(writeRunning)) {
        connect(window, &MainWindow::finished, this, [this] { machinesStopped = true; });
    }

    bool askedBySignal = false; // a signal is never asked back

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched != window)
            return false;
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if ((key == Qt::Key_Q || key == Qt::Key_Escape) && !machinesStopped &&
                !userAgreesToQuit(window, writeRunning()))
                return true;
            return false;
        }
        if (event->type() != QEvent::Close)
            return false;
        if (!machinesStopped && !askedBySignal && !userAgreesToQuit(window, writeRunning())) {
            event->ignore();
            return true;
        }
        // The close button takes the same road as Q: machines stopped, handler reset.
        if (!machinesStopped)
            emit window->finished();
        // A shown log window must not keep the event loop, and so the program, alive.
        if (logWindow && logWindow->dialog())
            logWindow->dialog()->hide();
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return false;
    }

private:
    MainWindow *window;
    const std::function<bool()> writeRunning;
    bool machinesStopped = false; // MainWindow::finished has been emitted
};

} // namespace

QString settingsText(const QString &id, const QString &fallback) {
    const GuiSettings &settings =
        guiSettings().labels.isEmpty() ? compiledInSettings() : guiSettings();
    for (const LabelSettings &label : settings.labels) {
        if (label.id == id)
            return label.text;
    }
    return fallback;
}

qint64 takeInstanceLock() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    static QLockFile lock(folder + QStringLiteral("/kelvane-upgrade.lock"));
    // Only the lock of a process that no longer runs is stale, however old.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0))
        return 0;
    if (lock.error() != QLockFile::LockFailedError) {
        qWarning() << "Cannot take the instance lock in" << folder << "; starting without it";
        return 0;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    lock.getLockInfo(&pid, &host, &application);
    // A holder whose number cannot be read still holds the lock.
    return pid > 0 ? pid : -1;
}

bool claimSingleInstance() {
    const qint64 pid = takeInstanceLock();
    if (pid == 0)
        return true;
    const QString text =
        settingsText(QStringLiteral("already_running"),
                     QStringLiteral("The Kelvane Firmware Upgrade Tool is already running "
                                    "(process %1). Only one may run at a time: use its window."))
            .arg(pid);
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Warning, windowTitle, text, QMessageBox::Ok);
    box.exec();
    return false;
}

void quitAsAsked(QuitCause cause) {
    MainWindow *window = mainWindow.data();
    if (window && cause == QuitCause::Signal) {
        if (auto *waysOut = window->findChild<WaysOut *>())
            waysOut->askedBySignal = true;
    }
    if (window && window->isVisible())
        window->close();
    else
        QCoreApplication::quit();
}

void watchWaysOut(MainWindow *window, std::function<bool()> writeRunning) {
    window->installEventFilter(new WaysOut(window, std::move(writeRunning)));
}

void showWorkingFolderProblem(const QString &problem) {
    auto *box = new QMessageBox(
        QMessageBox::Critical, windowTitle,
        settingsText(QStringLiteral("workdir_failed"),
                     QStringLiteral("The program found no folder where it may keep and run its "
                                    "files, so it does nothing with the device.\n\n%1"))
            .arg(problem),
        QMessageBox::Ok, mainWindow.data());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

#include "lifecycle.moc"
