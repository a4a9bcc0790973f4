#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Ticket-reply pushes: notification authorisation and the push device token.
class TicketPushMgr : public QObject {
    Q_OBJECT
public:
    static TicketPushMgr &shared();

    std::optional<QString> token() const { return m_token; }
    void setToken(std::optional<QString> token) { m_token = std::move(token); }
    bool authorized() const { return m_authorized; }

    // Desktop notifications need no permission here, so the app is always
    // authorised and goes on to register for remote notifications.
    QCoro::Task<void> refreshAuthorization();
    void didRegister(const QByteArray &deviceToken);

    // The push fields of a ticket body: all four ("push_token",
    // "push_platform", "push_environment", "push_app_id") or none, when the
    // token is not 2..4096 hex digits of even length, the app id is empty or
    // the environment is not "sandbox" or "production".
    static QMap<QString, QString> pushFields(const std::optional<QString> &token, const std::optional<QString> &appId,
                                             const std::optional<QString> &environment);
    // The push environment of this build: none, since Linux has no remote push.
    static std::optional<QString> pushEnvironment() { return std::nullopt; }

private:
    std::optional<QString> m_token;
    bool m_authorized = false;
};

} // namespace tovi
