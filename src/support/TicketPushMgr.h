#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QUuid>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Ticket-reply notifications: notification authorisation, the push device
// token, the push fields of ticket bodies, and the click on a reply
// notification, which opens the ticket on the About page.
class TicketPushMgr : public QObject {
    Q_OBJECT
public:
    static inline const QString expectedApp = QStringLiteral("Tovi");

    enum class Presentation { none, bannerAndSound };

    static TicketPushMgr &shared();

    std::optional<QString> token() const { return m_token; }
    void setToken(std::optional<QString> token) { m_token = std::move(token); }
    bool authorized() const { return m_authorized; }

    // The ticket whose reply notification was clicked (lower case), until the
    // feedback list takes it.
    std::optional<QString> pendingTicketUUID() const { return m_pendingTicketUUID; }
    void setPendingTicketUUID(std::optional<QString> uuid);
    // Reads the pending ticket and clears it.
    std::optional<QString> takePendingTicketUUID();

    // Brings `authorized` and the registration up to date; never asks the user.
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
    // The lower-case ticket uuid of a reply notification from `expectedApp`.
    static std::optional<QString> validTicketUUID(const std::optional<QString> &app,
                                                  const std::optional<QString> &ticketUUID, const QString &expectedApp);

    // How a notification that arrives while the app is in front is shown.
    static Presentation willPresent(const QVariantMap &userInfo);
    // The user acted on a delivered notification; `dismissed` for the
    // dismiss action. Opens the ticket of a valid reply notification.
    void didReceive(const QVariantMap &userInfo, bool dismissed);

    // Set by the app: how to bring up the main window and its About page.
    std::function<void()> showMainWindow;
    std::function<void(const QUuid &requestID, int retries)> postShowAbout;

Q_SIGNALS:
    void pendingTicketUUIDChanged();

private:
    static std::optional<QString> replyTicket(const QVariantMap &userInfo);

    std::optional<QString> m_token;
    bool m_authorized = false;
    std::optional<QString> m_pendingTicketUUID;
};

} // namespace tovi
