#include "app/desktop.h"

#include "app/busprobe.h"
#include "app/startup.h"
#include "app/status.h"
#include "app/statuspresentation.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"
#include "ui/pixmappreload.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFileInfo>
#include <QIcon>
#include <QMutex>
#include <QMutexLocker>
#include <QPixmap>
#include <QStringList>
#include <QVariantMap>
#include <QWaitCondition>
#include <QWidget>
#include <thread>

namespace {

const QString appTitle = QStringLiteral("Kelvane Firmware Upgrade Tool");
// A D-Bus call that does not answer in this time is given up.
constexpr int callTimeoutMs = 3000;
// A system bus that does not answer its probe in this time is not used in this run.
constexpr int systemBusLimitMs = 2000;

// The session bus as found before the application object existed.
struct SessionBusCheck {
    bool done = false;
    bool usable = true;
    BusProbe probe;
};
SessionBusCheck &sessionBusCheck() {
    static SessionBusCheck check;
    return check;
}

// The system bus is probed once per run, by the first request that needs it.
BusProbe systemBusProbe() {
    static QMutex mutex;
    static bool probed = false;
    static BusProbe result;
    QMutexLocker guard(&mutex);
    if (!probed) {
        result = probeBus(systemBusAddress(), systemBusLimitMs);
        probed = true;
    }
    return result;
}

// On a thread of its own: everything here may wait, within its limits.
QDBusUnixFileDescriptor askLogind(QString *why) {
    const BusProbe probe = systemBusProbe();
    if (probe.answer == BusAnswer::Silent) {
        *why = QStringLiteral("the system bus did not answer within %1 s (%2)")
                   .arg(systemBusLimitMs / 1000)
                   .arg(probe.detail);
        return QDBusUnixFileDescriptor();
    }
    if (probe.answer == BusAnswer::Unreachable) {
        *why = QStringLiteral("no system bus");
        return QDBusUnixFileDescriptor();
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        *why = QStringLiteral("no system bus");
        return QDBusUnixFileDescriptor();
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:shutdown:handle-lid-switch") << appTitle
         << QStringLiteral("Firmware is being written") << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid() || !reply.value().isValid()) {
        *why = QStringLiteral("(logind): %1").arg(reply.error().message());
        return QDBusUnixFileDescriptor();
    }
    return reply.value();
}

} // namespace

struct WriteInhibitor::State {
    mutable QMutex mutex;
    mutable QWaitCondition settled;
    QDBusUnixFileDescriptor lock;
    bool wanted = false; // a write runs and wants the lock
    bool asking = false; // a thread asks logind
};

WriteInhibitor::WriteInhibitor()
    : state(std::make_shared<State>()) {}

void WriteInhibitor::acquire() {
    QMutexLocker guard(&state->mutex);
    state->wanted = true;
    if (state->lock.isValid() || state->asking)
        return;
    state->asking = true;
    // Detached, and sharing only the state: it may outlive the inhibitor, never the limits.
    std::thread([shared = state] {
        QString why;
        const QDBusUnixFileDescriptor answer = askLogind(&why);
        QMutexLocker later(&shared->mutex);
        shared->asking = false;
        if (!answer.isValid()) {
            const QString separator =
                why.startsWith(QLatin1Char('(')) ? QStringLiteral(" ") : QStringLiteral(": ");
            qInfo().noquote() << QStringLiteral("No lock against sleep and shutdown during the "
                                                "write%1%2")
                                     .arg(separator, why);
        } else if (shared->wanted) {
            shared->lock = answer;
            qInfo() << "Holding a lock against sleep and shutdown while the firmware is written";
        } else {
            // The write ended first; the descriptor goes with answer, and the lock with it.
            qInfo() << "The lock against sleep and shutdown came after the write; given back";
        }
        shared->settled.wakeAll();
    }).detach();
}

void WriteInhibitor::release() {
    QMutexLocker guard(&state->mutex);
    state->wanted = false;
    if (!state->lock.isValid())
        return;
    // The lock lives as long as any copy of the descriptor; this is the only one.
    state->lock = QDBusUnixFileDescriptor();
    qInfo() << "Released the lock against sleep and shutdown";
}

bool WriteInhibitor::held() const {
    QMutexLocker guard(&state->mutex);
    return state->lock.isValid();
}

bool WriteInhibitor::settle(int limitMs) const {
    QMutexLocker guard(&state->mutex);
    QDeadlineTimer deadline(limitMs);
    while (state->asking) {
        if (!state->settled.wait(&state->mutex, deadline))
            return !state->asking;
    }
    return true;
}

void connectWriteInhibitor(WriteInhibitor *inhibitor, SM_A *worker, SM_B *machine) {
    QObject::connect(
        worker, &SM_A::sig_FwDownloading, worker, [inhibitor] { inhibitor->acquire(); },
        Qt::DirectConnection);
    QObject::connect(machine, &SM_B::sig_Outcome, machine,
                     [inhibitor](bool, const QString &) { inhibitor->release(); });
}

void keepSilentSessionBusAway() {
    SessionBusCheck &check = sessionBusCheck();
    const QByteArray address = sessionBusAddress();
    check.done = !address.isEmpty();
    if (!check.done)
        return;
    check.probe = probeBus(address, sessionBusLimitMs);
    if (check.probe.answer != BusAnswer::Silent)
        return;
    check.usable = false;
    // An address that fails at once: the toolkit (its accessibility bridge above all) then
    // finds no session bus instead of waiting on this one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
}

void noteSessionBusCheck() {
    const SessionBusCheck &check = sessionBusCheck();
    if (check.done && !check.usable)
        qWarning().noquote() << QStringLiteral("The session bus did not answer within %1 s (%2): "
                                               "not used in this run, so no accessibility bridge "
                                               "and no desktop notifications")
                                    .arg(sessionBusLimitMs / 1000)
                                    .arg(check.probe.detail);
}

bool haveSessionBus() {
    if (!sessionBusCheck().usable)
        return false;
    // Asking for the session bus without one would make libdbus try to start one.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

bool sendDesktopNotification(const QString &summary, const QString &body) {
    if (!haveSessionBus())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("kelvane-upgrade"));
    call << appTitle << 0u << QStringLiteral("kelvane-upgrade") << summary << body << QStringList()
         << hints << -1;
    // Not waited for: the window stays responsive whatever the notification service does.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, callTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [summary](QDBusPendingCallWatcher *done) {
                         const QDBusPendingReply<uint> reply = *done;
                         if (reply.isError())
                             qInfo().noquote()
                                 << "No desktop notification:" << reply.error().message();
                         else
                             qInfo().noquote() << "Desktop notification:" << summary;
                         done->deleteLater();
                     });
    return true;
}

DesktopIntegration::DesktopIntegration(QObject *parent)
    : QObject(parent) {}

void DesktopIntegration::setWindowIcon() {
    QStringList paths;
    for (int size : {48, 64, 256})
        paths << QStringLiteral(":/resources/icons/%1/kelvane-upgrade.png").arg(size);
    // Decoded on a thread: on the window's thread the three files would keep it from
    // answering for several milliseconds right after its first paint.
    auto *decode = new PictureDecode(paths, qApp);
    QObject::connect(decode, &PictureDecode::decoded, decode,
                     [decode](const QVector<QImage> &pictures) {
                         // As pixmaps: a file name would first have the icon engine plugins
                         // looked up.
                         QIcon icon;
                         for (const QImage &picture : pictures)
                             icon.addPixmap(QPixmap::fromImage(picture));
                         QApplication::setWindowIcon(icon);
                         decode->deleteLater();
                     });
}

void DesktopIntegration::writeStarting() {
    writeLock.acquire();
}

void DesktopIntegration::outcomeReached(const QString &outcome, bool success, QWidget *window) {
    writeLock.release();
    if (window && window->isActiveWindow())
        return;
    const QString summary = success
                                ? guiSettings().textOr(QStringLiteral("notify_done"),
                                                       QStringLiteral("Firmware upgrade done"))
                                : guiSettings().textOr(QStringLiteral("notify_failed"),
                                                       QStringLiteral("Firmware upgrade failed"));
    sendDesktopNotification(summary, outcome);
}

void connectDesktop(DesktopIntegration *desktop) {
    QObject::connect(sm_A, &SM_A::sig_FwDownloading, desktop, &DesktopIntegration::writeStarting,
                     Qt::DirectConnection);
    // Every attempt's one outcome, failures included, ends the lock and may notify; queued,
    // so the window shows the outcome first.
    QObject::connect(
        sm_B, &SM_B::sig_Outcome, desktop,
        [desktop](bool verified, const QString &) {
            // What the window says of it, not the log's line.
            const StatusPresentation *status = statusPresentation();
            const QString text = status ? status->current().headline : QString();
            desktop->outcomeReached(text, verified, mainWindow);
        },
        Qt::QueuedConnection);
}
