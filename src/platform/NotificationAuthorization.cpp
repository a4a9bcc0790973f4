/*
 * Reports whether desktop notifications can be shown by asking the bus daemon if the notification
 * service's name has an owner. status() suspends on the reply instead of blocking its thread, and
 * every outcome is either authorized or denied.
 */
#include "platform/NotificationAuthorization.h"

#include "base/Shared.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <qcoro/qcorodbuspendingcall.h>

namespace tovi {

NotificationAuthorization &NotificationAuthorization::shared() {
    return SharedInstances::get<NotificationAuthorization>(
        [] { return std::make_unique<SessionBusNotificationAuthorization>(); });
}

QCoro::Task<NotificationAuthorizationStatus> SessionBusNotificationAuthorization::status() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return NotificationAuthorizationStatus::denied;
    // NameHasOwner merely looks the name up; it does not start a server that could be activated on
    // demand.
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    QDBusMessage withArgs = call;
    withArgs << QStringLiteral("org.freedesktop.Notifications");
    // The reply gets 5000 ms. A time-out or bus error comes back as an invalid reply, which reads
    // as denied below.
    const QDBusPendingReply<bool> reply = co_await bus.asyncCall(withArgs, 5000);
    co_return reply.isValid() && reply.value() ? NotificationAuthorizationStatus::authorized
                                                : NotificationAuthorizationStatus::denied;
}

} // namespace tovi
