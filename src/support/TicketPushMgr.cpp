/*
 * Tracks the push registration and turns a click on a reply notification into a pending ticket for
 * the feedback list. Incoming payloads, shown or clicked, pass through replyTicket() and
 * validTicketUUID(), so both paths accept the same notifications. A valid click stores the uuid,
 * announces it by signal and then brings up the window and the About page. The authorization and
 * token are separate state, refreshed from the platform.
 */
#include "support/TicketPushMgr.h"

#include "base/Shared.h"
#include "platform/NotificationAuthorization.h"
#include "platform/RemoteNotifications.h"
#include "storage/AppLogger.h"

#include <QMetaObject>
#include <cctype>

namespace tovi {

TicketPushMgr &TicketPushMgr::shared() {
    return SharedInstances::get<TicketPushMgr>([] { return std::make_unique<TicketPushMgr>(); });
}

void TicketPushMgr::setPendingTicketUUID(std::optional<QString> uuid) {
    // Setting the same value again emits no signal, so a second click on the same pending ticket
    // is not announced.
    if (m_pendingTicketUUID == uuid)
        return;
    m_pendingTicketUUID = std::move(uuid);
    Q_EMIT pendingTicketUUIDChanged();
}

std::optional<QString> TicketPushMgr::takePendingTicketUUID() {
    // Copied before clearing, since the setter overwrites the member; slots run by its signal
    // already find no pending ticket.
    std::optional<QString> taken = m_pendingTicketUUID;
    setPendingTicketUUID(std::nullopt);
    return taken;
}

QCoro::Task<void> TicketPushMgr::refreshAuthorization() {
    const NotificationAuthorizationStatus status = co_await NotificationAuthorization::shared().status();
    // Provisional permission counts as authorized too.
    m_authorized = status == NotificationAuthorizationStatus::authorized
        || status == NotificationAuthorizationStatus::provisional;
    // Registration needs both permission and an environment. pushEnvironment() is empty here, so a
    // refresh takes the else branch and drops any token held.
    if (m_authorized && pushEnvironment())
        RemoteNotifications::shared().registerForRemoteNotifications();
    else
        m_token.reset();
}

void TicketPushMgr::didRegister(const QByteArray &deviceToken) {
    // Two hex digits per byte, so bytes 0A FF become "0aff", which has the even length that
    // pushFields() demands.
    m_token = QString::fromLatin1(deviceToken.toHex());
    AppLogger::info(QStringLiteral("[Push] Device registration completed"));
}

QMap<QString, QString> TicketPushMgr::pushFields(const std::optional<QString> &token, const std::optional<QString> &appId,
                                                 const std::optional<QString> &environment) {
    if (!token || token->isEmpty())
        return {};
    const QByteArray utf8 = token->toUtf8();
    if (utf8.size() > 4096 || utf8.size() % 2 != 0)
        return {};
    for (const char c : utf8) {
        // The cast matters: isxdigit() is undefined for negative values, which a plain char from
        // non-ASCII text can have.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    }
    if (!appId || appId->isEmpty())
        return {};
    if (!environment || (*environment != QLatin1String("sandbox") && *environment != QLatin1String("production")))
        return {};
    return {{QStringLiteral("push_token"), *token},
            {QStringLiteral("push_platform"), QStringLiteral("linux")},
            {QStringLiteral("push_environment"), *environment},
            {QStringLiteral("push_app_id"), *appId}};
}

std::optional<QString> TicketPushMgr::validTicketUUID(const std::optional<QString> &app,
                                                      const std::optional<QString> &ticketUUID,
                                                      const QString &expectedApp) {
    if (!app || *app != expectedApp || !ticketUUID)
        return std::nullopt;
    // QUuid also parses a form in braces, which is 38 characters long; the length check keeps it
    // out.
    if (ticketUUID->size() != 36)
        return std::nullopt;
    const QUuid parsed = QUuid::fromString(*ticketUUID);
    // A null QUuid means either text that did not parse or the all-zero uuid. Comparing the text
    // tells them apart, so the all-zero one is accepted.
    if (parsed.isNull() && ticketUUID->compare(QLatin1String("00000000-0000-0000-0000-000000000000")) != 0)
        return std::nullopt;
    const QString lower = ticketUUID->toLower();
    // Writing the parsed value back must give the same text apart from case, so lenient parsing
    // cannot let an odd spelling through.
    if (parsed.toString(QUuid::WithoutBraces).toLower() != lower)
        return std::nullopt;
    return lower;
}

std::optional<QString> TicketPushMgr::replyTicket(const QVariantMap &userInfo) {
    const auto text = [&userInfo](const char *key) -> std::optional<QString> {
        const QVariant v = userInfo.value(QLatin1String(key));
        // Only real strings count; a number or a missing key gives nullopt rather than converted
        // text.
        if (v.typeId() != QMetaType::QString)
            return std::nullopt;
        return v.toString();
    };
    if (text("action") != QStringLiteral("ticket_replied"))
        return std::nullopt;
    return validTicketUUID(text("app"), text("ticket_uuid"), expectedApp);
}

TicketPushMgr::Presentation TicketPushMgr::willPresent(const QVariantMap &userInfo) {
    return replyTicket(userInfo) ? Presentation::bannerAndSound : Presentation::none;
}

void TicketPushMgr::didReceive(const QVariantMap &userInfo, bool dismissed) {
    if (dismissed)
        return;
    const std::optional<QString> uuid = replyTicket(userInfo);
    if (!uuid)
        return;
    // Queued, so the work runs from the event loop after this handler has returned, and is dropped
    // if the manager is destroyed first. The uuid is captured by value for that reason.
    QMetaObject::invokeMethod(
        this,
        [this, uuid] {
            // Stored before any window is shown, so a page that opens can already take it. It
            // stays pending even when the handlers below are not set.
            setPendingTicketUUID(uuid);
            if (showMainWindow)
                showMainWindow();
            if (postShowAbout)
                postShowAbout(QUuid::createUuid(), 2);
        },
        Qt::QueuedConnection);
}

} // namespace tovi
