/*
 * Holds the build's feed address and key text in one shared, changeable instance and reads them
 * anew on each call, treating blank text as not configured.
 */
#include "update/ombrel/UpdateConfig.h"

#include "base/AppInfo.h"
#include "base/Shared.h"

namespace tovi::ombrel::UpdateConfig {

namespace {
std::optional<QString> nonEmpty(const QString &text) {
    const QString value = text.trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}
} // namespace

Values &values() {
    return SharedInstances::get<Values>([] {
        return std::make_unique<Values>(Values{AppInfo::buildDefault(AppInfo::Service::updateFeed),
                                               AppInfo::buildDefault(AppInfo::Service::updatePublicKey)});
    });
}

std::optional<QString> feedURL() { return nonEmpty(values().feedURL); }

std::optional<QString> publicKeyText() { return nonEmpty(values().publicKey); }

// Tests presence only; whether the key decodes is for decodePublicKey to tell.
bool hasUpdateService() { return feedURL().has_value() && publicKeyText().has_value(); }

std::optional<QByteArray> decodePublicKey(const QString &text) {
    // Aborting on errors rejects stray characters, which the default mode would skip; surrounding
    // whitespace must already be trimmed.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace tovi::ombrel::UpdateConfig
