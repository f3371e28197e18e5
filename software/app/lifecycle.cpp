#include "app/lifecycle.h"

#include "app/instance.h"
#include "app/startup.h"
#include "control/sm_a.h"
#include "ui/guisettings.h"
#include "ui/logwindow.h"
#include "ui/mainwindow.h"
#include "ui/standarderror.h"
#include "ui/textfile.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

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
                                                "short: if you quit, the program ends once the "
                                                "write is done and the device is checked. Do "
                                                "not disconnect the device.")),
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

namespace {

// The lock and the socket live as long as the process.
InstanceLock &instanceLock() {
    static InstanceLock lock;
    return lock;
}

int &frontRequests() {
    static int count = 0;
    return count;
}

// Why this run holds no instance lock; empty while it holds it.
QString &lockProblem() {
    static QString problem;
    return problem;
}

// A second start's request: the window comes to the front, from a minimised state too.
bool showToSecondStart() {
    MainWindow *window = mainWindow.data();
    if (!window)
        return false;
    qInfo() << "A second start asked for the window: brought to the front";
    // X moves the focus only for a fresh time stamp, and the toolkit learns the server's time
    // from the events it gets: a property of the window's own, changed, brings one.
    window->setWindowRole(QStringLiteral("kelvane-upgrade-%1").arg(++frontRequests()));
    QTimer::singleShot(100, window, [window] {
        if (window->isMinimized())
            window->showNormal();
        else
            window->show();
        window->raise();
        window->activateWindow();
    });
    return true;
}

void sayOnStderr(const QString &text) {
    standardError::write(text.toLocal8Bit() + '\n');
}

} // namespace

namespace {

// The place of the lock: it follows from the user id alone.
InstanceFolder lockFolder() {
#ifdef Q_OS_UNIX
    return instanceFolder(::geteuid());
#else
    return {QDir::tempPath(), QString()};
#endif
}

} // namespace

InstanceClaim takeInstanceLock(qint64 *holder) {
    lockProblem().clear();
    const InstanceFolder folder = lockFolder();
    InstanceLock::Result result = InstanceLock::Result::Failed;
    if (!folder.path.isEmpty())
        result = instanceLock().take(folder.path);
    switch (result) {
    case InstanceLock::Result::Taken:
        return InstanceClaim::Sole;
    case InstanceLock::Result::HeldElsewhere:
        *holder = instanceLock().holder();
        return InstanceClaim::AnotherRuns;
    case InstanceLock::Result::Failed:
        break;
    }
    lockProblem() = folder.path.isEmpty() ? folder.problem : instanceLock().problem();
    return InstanceClaim::Unguarded;
}

InstanceClaim claimSingleInstance() {
    qint64 holder = 0;
    const InstanceClaim claim = takeInstanceLock(&holder);
    const QString folder = lockFolder().path;
    if (claim == InstanceClaim::Sole) {
        auto *requests = new ShowRequests(showToSecondStart, qApp);
        QString problem;
        // Without it a second start still refuses; it only cannot bring this window forward.
        if (!requests->listen(folder, &problem))
            qWarning().noquote() << "A second start cannot bring this window forward:" << problem;
        return claim;
    }
    if (claim == InstanceClaim::Unguarded) {
        sayOnStderr(QStringLiteral("kelvane-upgrade: no instance lock (%1); this run does nothing "
                                   "with the device")
                        .arg(lockProblem()));
        return claim;
    }
    const QString text = settingsText(QStringLiteral("already_running"),
                                      QStringLiteral("The Kelvane Firmware Upgrade Tool is already "
                                                     "running (process %1). Only one may run at a "
                                                     "time: use its window."))
                             .arg(holder);
    sayOnStderr(text);
    if (askRunningInstanceToShow(folder, secondStartAnswerLimitMs))
        return claim;
    // No window answered (one still starting, or a process that hangs): say it here, in a box
    // that goes by itself.
    QMessageBox box(QMessageBox::Warning, windowTitle, text, QMessageBox::Ok);
    QTimer::singleShot(unansweredBoxMs, &box, &QMessageBox::accept);
    box.exec();
    return claim;
}

QString instanceLockProblem() {
    return lockProblem();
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
    showDeviceWorkRefusal(settingsText(QStringLiteral("workdir_failed"),
                                       QStringLiteral("The program found no folder where it may "
                                                      "keep and run its files, so it does nothing "
                                                      "with the device.\n\n%1"))
                              .arg(problem));
}

void showInstanceLockProblem(const QString &problem) {
    showDeviceWorkRefusal(settingsText(QStringLiteral("instance_lock_failed"),
                                       QStringLiteral("The program could not make sure that it "
                                                      "runs only once for this user, so it does "
                                                      "nothing with the device.\n\n%1"))
                              .arg(problem));
}

void showDeviceWorkRefusal(const QString &text) {
    auto *box = new QMessageBox(QMessageBox::Critical, windowTitle, text, QMessageBox::Ok,
                                mainWindow.data());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

#include "lifecycle.moc"
