/*
 * Derives the companion link's version text and WebSocket address from the application's
 * configuration.
 */
#include "companion/API.h"

#include "base/AppInfo.h"
#include "base/Shared.h"

#include <QUrl>

namespace tovi {

API &API::shared() {
    return SharedInstances::get<API>([] { return std::make_unique<API>(); });
}

API::API()
    : ver(versionOrDefault(AppInfo::shortVersion())),
      wsBaseURL(wsBaseURLFor(AppInfo::configured(AppInfo::Service::companion))) {}

QString API::versionOrDefault(const QString &version) {
    return version.trimmed().isEmpty() ? QStringLiteral("0.0.0") : version;
}

QString API::wsBaseURLFor(const QString &companionBaseURL) {
    const QUrl base(companionBaseURL, QUrl::StrictMode);
    if (!base.isValid() || base.scheme() != QLatin1String("https") || base.host().isEmpty())
        return {};
    QUrl ws;
    ws.setScheme(QStringLiteral("wss"));
    ws.setHost(base.host());
    ws.setPort(base.port());
    ws.setPath(QStringLiteral("/v3/ws"));
    return ws.toString();
}

} // namespace tovi
