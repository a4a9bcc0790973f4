#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tovi::ombrel {

// Where the update feed and the release key come from: the build alone
// (`TOVI_UPDATE_FEED_URL`, `TOVI_UPDATE_PUBLIC_KEY`), never a user setting,
// since whatever the user's account can write must not choose what root
// installs. Either one empty means this build has no update service.
namespace UpdateConfig {

inline const QString skippedBuildKey = QStringLiteral("tovi.updateSkippedBuild");

// The values in force: the build's. Tests change them here to point at
// their fakes; the process-wide instance is dropped between test cases.
struct Values {
    QString feedURL;
    QString publicKey;
};
Values &values();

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
