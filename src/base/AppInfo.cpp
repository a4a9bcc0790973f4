#include "base/AppInfo.h"

#include "ToviBuildConfig.h"

namespace tovi::AppInfo {

QString shortVersion() { return QStringLiteral(TOVI_VERSION); }

QString buildVersion() { return QStringLiteral(TOVI_VERSION); }

QString buildDefault(Service service) {
    switch (service) {
    case Service::companion: return QStringLiteral(TOVI_DEFAULT_COMPANION_URL);
    case Service::companionSignKey: return QStringLiteral(TOVI_DEFAULT_COMPANION_SIGN_KEY);
    case Service::companionBoxKey: return QStringLiteral(TOVI_DEFAULT_COMPANION_BOX_KEY);
    case Service::nodeService: return QStringLiteral(TOVI_DEFAULT_NODE_SERVICE_URL);
    case Service::support: return QStringLiteral(TOVI_DEFAULT_SUPPORT_URL);
    case Service::updateFeed: return QStringLiteral(TOVI_DEFAULT_UPDATE_FEED_URL);
    case Service::updatePublicKey: return QStringLiteral(TOVI_DEFAULT_UPDATE_PUBLIC_KEY);
    case Service::publicIPEcho: return QStringLiteral(TOVI_DEFAULT_PUBLIC_IP_URL);
    }
    return {};
}

} // namespace tovi::AppInfo
