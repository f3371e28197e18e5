#include "app/desktop.h"

#include "app/startup.h"
#include "app/status.h"
#include "app/statuspresentation.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDebug>
#include <QFileInfo>
#include <QIcon>
#include <QMutexLocker>
#include <QVariantMap>
#include <QWidget>

namespace {

const QString appTitle = QStringLiteral("Kelvane Firmware Upgrade Tool");
// A D-Bus call that does not answer in this time is given up; the write must not wait long.
constexpr int callTimeoutMs = 3000;

} // namespace

bool WriteInhibitor::acquire() {
    QMutexLocker guard(&mutex);
    if (lock.isValid())
        return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qInfo() << "No lock against sleep and shutdown during the write: no system bus";
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:shutdown:handle-lid-switch") << appTitle
         << QStringLiteral("Firmware is being written") << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid() || !reply.value().isValid()) {
        qInfo().noquote() << "No lock against sleep and shutdown during the write (logind):"
                          << reply.error().message();
        return false;
    }
    lock = reply.value();
    qInfo() << "Holding a lock against sleep and shutdown while the firmware is written";
    return true;
}

void WriteInhibitor::release() {
    QMutexLocker guard(&mutex);
    if (!lock.isValid())
        return;
    // The lock lives as long as any copy of the descriptor; this is the only one.
    lock = QDBusUnixFileDescriptor();
    qInfo() << "Released the lock against sleep and shutdown";
}

bool WriteInhibitor::held() const {
    QMutexLocker guard(&mutex);
    return lock.isValid();
}

bool haveSessionBus() {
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
    QIcon icon;
    for (int size : {48, 64, 256})
        icon.addFile(QStringLiteral(":/resources/icons/%1/kelvane-upgrade.png").arg(size),
                     QSize(size, size));
    QApplication::setWindowIcon(icon);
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
