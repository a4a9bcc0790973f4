#include "support/TicketPushMgr.h"

#include "base/Shared.h"
#include "platform/RemoteNotifications.h"
#include "storage/AppLogger.h"

#include <cctype>

namespace tovi {

TicketPushMgr &TicketPushMgr::shared() {
    return SharedInstances::get<TicketPushMgr>([] { return std::make_unique<TicketPushMgr>(); });
}

QCoro::Task<void> TicketPushMgr::refreshAuthorization() {
    m_authorized = true;
    RemoteNotifications::shared().registerForRemoteNotifications();
    co_return;
}

void TicketPushMgr::didRegister(const QByteArray &deviceToken) {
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

} // namespace tovi
