#pragma once

#include "base/Error.h"
#include "storage/Keychain.h"

#include <QString>
#include <optional>

namespace tovi {

// The hosted WireGuard device key: one X25519 private key per paired vault,
// kept only in the keychain secrets blob as the 44-character standard Base64
// text of its 32 bytes.
inline const QString hostedDeviceKeyPrefix = QStringLiteral("hosted_wg_private_key_v2.");
// The older key that belonged to no vault; its value is never used.
inline const QString legacyHostedDeviceKey = QStringLiteral("hosted_wg_private_key_v1");

// Errors of the hosted device key and of the hosted configurations rendered
// with it.
inline const QString hostedWGErrorDomain = QStringLiteral("app.tovi.hostedwg");
namespace hostedwg {
enum Code : qint64 {
    keyGenerationFailed = 2,
    requiresLogin = 3, // also "Hosted node id invalid"
    saveFailed = 4,    // also "Hosted WireGuard secrets unavailable"
    configInvalid = 5,
    keyInUse = 6, // raised by the peer registration
    keyNotRegistered = 7,
};
} // namespace hostedwg
Error hostedWGError(qint64 code, const QString &description);

// Raised inside a rotation. `saveFailed` leaves the rotation as the domain
// error of code 4; `invalidKey` passes through.
class HostedDeviceKeyError : public Error {
public:
    enum class Kind { invalidKey = 1, saveFailed = 2 };
    explicit HostedDeviceKeyError(Kind kind);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Every operation below may be called from any thread. All but the first two
// are serialised by one process-wide lock, taken before the keychain's own.

// The signed-in vault id as stored; throws code 3 without one.
QString hostedKeyVeskId();
// A fresh clamped X25519 private key as Base64; throws code 2.
QString generateHostedDeviceKey();
// The vault's private key, created and stored when there is no usable one.
// Throws code 3, 2 or 4. Also deletes the legacy key.
QString ensureHostedDeviceKey();
// The Base64 public key of the vault's key; nothing without a usable one.
// Never creates a key, never throws.
std::optional<QString> hostedDevicePublicKey();
// The stored private key text; throws code 3, or 7 without a usable key.
QString hostedDevicePrivateKey();
// Replaces the vault's key when it is the one whose public key `replacing`
// the node service refused (or when there is no usable key). True when a new
// key was stored, false when the stored key is already another one. Throws
// code 3, 2, 4 or HostedDeviceKeyError::Kind::invalidKey.
bool rotateHostedDeviceKey(const QString &replacing);
// True only when the blob was read and holds no key for the signed-in vault.
bool isHostedDeviceKeyMissing();

// Deletes the device key of `veskId` (exactly as given) and the legacy key.
// Removed only when both are gone; deferred while the blob is unreadable.
SecretEntryRemoval removeHostedDeviceKey(const QString &veskId);

} // namespace tovi
