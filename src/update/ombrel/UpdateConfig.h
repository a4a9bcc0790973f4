#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tovi::ombrel {

// Where the update feed and the release key come from: a user setting when
// present and not empty, else the build-time default. Either one empty means
// this build has no update service.
namespace UpdateConfig {

inline const QString feedURLKey = QStringLiteral("tovi.updateFeedURL");
inline const QString publicKeyKey = QStringLiteral("tovi.updatePublicKey");
inline const QString skippedBuildKey = QStringLiteral("tovi.updateSkippedBuild");

// The feed address (the information-dictionary value), or none.
std::optional<QString> feedURL();
// The release key text as configured (base64), or none.
std::optional<QString> publicKeyText();
// Both configured.
bool hasUpdateService();

// The 32-byte Ed25519 key of `text`, or none when it is not exactly that in base64.
std::optional<QByteArray> decodePublicKey(const QString &text);

} // namespace UpdateConfig
} // namespace tovi::ombrel
