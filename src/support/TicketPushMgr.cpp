#include "support/TicketPushMgr.h"

#include "base/Shared.h"
#include "platform/RemoteNotifications.h"
#include "storage/AppLogger.h"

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

} // namespace tovi
