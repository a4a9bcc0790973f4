/*
 * Resolves a service to a string by layering a user setting over a value compiled into the build.
 * configured() asks settingKey() for a key, reads it from the user defaults and falls back to
 * buildDefault(). Nothing is cached here, so a changed setting counts from the next call.
 */
#include "base/AppInfo.h"

#include "ToviBuildConfig.h"
#include "platform/UserDefaults.h"

namespace tovi::AppInfo {

QString shortVersion() { return QStringLiteral(TOVI_VERSION); }

QString buildVersion() { return QStringLiteral(TOVI_VERSION); }

// There is no default label, so a compiler that warns about unhandled enumerators can point at a
// Service added without a case.
QString buildDefault(Service service) {
    switch (service) {
    case Service::companion: return QStringLiteral(TOVI_DEFAULT_COMPANION_URL);
    case Service::companionSignKey: return QStringLiteral(TOVI_DEFAULT_COMPANION_SIGN_KEY);
    case Service::companionBoxKey: return QStringLiteral(TOVI_DEFAULT_COMPANION_BOX_KEY);
    case Service::companionWebsite: return QStringLiteral(TOVI_DEFAULT_COMPANION_WEBSITE_URL);
    case Service::nodeService: return QStringLiteral(TOVI_DEFAULT_NODE_SERVICE_URL);
    case Service::nodeServiceDev: return QStringLiteral(TOVI_DEFAULT_NODE_SERVICE_DEV_URL);
    case Service::support: return QStringLiteral(TOVI_DEFAULT_SUPPORT_URL);
    case Service::updateFeed: return QStringLiteral(TOVI_DEFAULT_UPDATE_FEED_URL);
    case Service::updatePublicKey: return QStringLiteral(TOVI_DEFAULT_UPDATE_PUBLIC_KEY);
    case Service::publicIPEcho: return QStringLiteral(TOVI_DEFAULT_PUBLIC_IP_URL);
    case Service::website: return QStringLiteral(TOVI_DEFAULT_WEBSITE_URL);
    case Service::privacyPolicy: return QStringLiteral(TOVI_DEFAULT_PRIVACY_URL);
    }
    return {};
}

QString settingKey(Service service) {
    switch (service) {
    case Service::companion: return QStringLiteral("tovi.companionURL");
    case Service::companionSignKey: return QStringLiteral("tovi.companionSignKey");
    case Service::companionBoxKey: return QStringLiteral("tovi.companionBoxKey");
    case Service::companionWebsite: return QStringLiteral("tovi.companionWebsiteURL");
    case Service::nodeService: return QStringLiteral("tovi.nodeServiceURL");
    case Service::nodeServiceDev: return QStringLiteral("tovi.nodeServiceDevURL");
    case Service::support: return QStringLiteral("tovi.supportURL");
    case Service::website: return QStringLiteral("tovi.websiteURL");
    case Service::publicIPEcho: return QStringLiteral("tovi.publicIPURL");
    // updateFeed, updatePublicKey and privacyPolicy end here, so configured() gives their build
    // value without reading a setting. A newly added service does the same until it gets a key
    // above.
    default: return {};
    }
}

QString configured(Service service) {
    const QString key = settingKey(service);
    if (!key.isEmpty()) {
        // Trimming comes before the emptiness test, so a setting of spaces alone counts as unset.
        const QString value = UserDefaults::shared().value(key).toString().trimmed();
        if (!value.isEmpty())
            return value;
    }
    return buildDefault(service);
}

} // namespace tovi::AppInfo
