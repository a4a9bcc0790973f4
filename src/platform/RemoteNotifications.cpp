/*
 * Answers a push registration with an "unavailable" error, delivered through the application's
 * event loop after the call has returned.
 */
#include "platform/RemoteNotifications.h"

#include "base/Shared.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tovi {

RemoteNotifications &RemoteNotifications::shared() {
    return SharedInstances::get<RemoteNotifications>([] { return std::make_unique<UnavailableRemoteNotifications>(); });
}

void UnavailableRemoteNotifications::registerForRemoteNotifications() {
    if (m_reported)
        return;
    // Set even when no callback is present, so setCallbacks() has to come before the first
    // registration for the error to be delivered.
    m_reported = true;
    // The lambda holds its own copy and not this object, so a later setCallbacks() does not alter
    // an answer already queued.
    auto onFailed = m_onFailed;
    if (!onFailed)
        return;
    // Answer later, as a real registration would.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [onFailed] { onFailed(Error(QStringLiteral("app.tovi.push"), 1, QStringLiteral("unavailable"))); },
        Qt::QueuedConnection);
}

} // namespace tovi
