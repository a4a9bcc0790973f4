#pragma once

#include <QByteArray>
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

private:
    std::optional<QString> m_token;
    bool m_authorized = false;
};

} // namespace tovi
