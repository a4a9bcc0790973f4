#include "update/ombrel/UpdateConfig.h"

#include "base/AppInfo.h"
#include "platform/UserDefaults.h"

namespace tovi::ombrel::UpdateConfig {

namespace {
std::optional<QString> settingOrDefault(const QString &key, AppInfo::Service service) {
    QString value = UserDefaults::shared().string(key).value_or(QString()).trimmed();
    if (value.isEmpty())
        value = AppInfo::buildDefault(service).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}
} // namespace

std::optional<QString> feedURL() { return settingOrDefault(feedURLKey, AppInfo::Service::updateFeed); }

std::optional<QString> publicKeyText() { return settingOrDefault(publicKeyKey, AppInfo::Service::updatePublicKey); }

bool hasUpdateService() { return feedURL().has_value() && publicKeyText().has_value(); }

std::optional<QByteArray> decodePublicKey(const QString &text) {
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace tovi::ombrel::UpdateConfig
