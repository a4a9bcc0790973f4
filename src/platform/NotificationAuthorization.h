#pragma once

#include <qcoro/qcorotask.h>

namespace tovi {

enum class NotificationAuthorizationStatus { notDetermined, denied, authorized, provisional };

// Whether the desktop shows this app's notifications. Linux desktops ask no
// permission: notifications are authorised while a notification server owns
// org.freedesktop.Notifications on the session bus, else denied.
class NotificationAuthorization {
public:
    virtual ~NotificationAuthorization() = default;
    static NotificationAuthorization &shared();
    virtual QCoro::Task<NotificationAuthorizationStatus> status() = 0;
};

class SessionBusNotificationAuthorization : public NotificationAuthorization {
public:
    QCoro::Task<NotificationAuthorizationStatus> status() override;
};

class FakeNotificationAuthorization : public NotificationAuthorization {
public:
    QCoro::Task<NotificationAuthorizationStatus> status() override { co_return current; }
    NotificationAuthorizationStatus current = NotificationAuthorizationStatus::denied;
};

} // namespace tovi
