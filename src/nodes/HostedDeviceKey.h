#pragma once

#include "storage/Keychain.h"

#include <QString>

namespace tovi {

// The hosted WireGuard device key: one X25519 private key per paired vault,
// kept only in the keychain secrets blob.
inline const QString hostedDeviceKeyPrefix = QStringLiteral("hosted_wg_private_key_v2.");
// The older key that belonged to no vault; its value is never used.
inline const QString legacyHostedDeviceKey = QStringLiteral("hosted_wg_private_key_v1");

// Deletes the device key of `veskId` (exactly as given) and the legacy key.
// Removed only when both are gone; deferred while the blob is unreadable.
// Any thread; serialised with the other device-key operations.
SecretEntryRemoval removeHostedDeviceKey(const QString &veskId);

} // namespace tovi
