/*
 * Keeps a WireGuard private key per vesk id in the keychain, as Base64 text.
 * ensureHostedDeviceKey() returns the stored key or creates one, rotateHostedDeviceKey() replaces
 * it if it is still the one the caller names, and other functions read, test or remove it. Those
 * that touch the keychain hold hostedKeyLock() for their whole run; the helpers take no lock and
 * so can be called under it. The public key is worked out from the private one when asked for.
 */
#include "nodes/HostedDeviceKey.h"

#include "companion/CryptoMgr.h"
#include "storage/AppLogger.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringDecoder>
#include <sodium.h>

namespace tovi {

namespace {
// Taken before the keychain's own lock, never the other way round.
QMutex &hostedKeyLock() {
    // Made on first use, so start order does not matter. The mutex is not recursive: a function
    // that holds it must not call another that takes it, or the thread waits for itself.
    static QMutex lock;
    return lock;
}

constexpr int keyBytes = 32;

QString entryKey(const QString &veskId) { return hostedDeviceKeyPrefix + veskId; }

bool isValidUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end an error instead of input to be continued.
    // decode() works lazily, so without the conversion to QString hasError() would have nothing to
    // report.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString ignored = decoder.decode(bytes);
    return !decoder.hasError();
}

// The 32 key bytes of a stored value: strict standard Base64 (padded, no
// blanks or line breaks). A non-canonical text is accepted as stored.
std::optional<QByteArray> usableKeyBytes(const std::optional<QByteArray> &stored) {
    // Qt's decoder accepts text without padding, so the length is tested here: 32 bytes are 44
    // characters with one equals sign. An empty value passes this test and fails the size check
    // below.
    if (!stored || stored->size() % 4 != 0)
        return std::nullopt;
    for (const char c : *stored) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
                              || c == '/' || c == '=';
        if (!alphabet)
            return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(*stored, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != keyBytes)
        return std::nullopt;
    return std::move(decoded.decoded);
}

std::optional<QString> publicKeyOf(QByteArray secret) {
    // sodium_init() returns 1 when it has run before, so only a negative value is a failure.
    if (sodium_init() < 0)
        return std::nullopt;
    unsigned char pk[crypto_scalarmult_BYTES];
    const int rc = crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char *>(secret.constData()));
    sodium_memzero(secret.data(), size_t(secret.size()));
    if (rc != 0)
        return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toBase64());
}

Error saveFailedError() { return hostedWGError(hostedwg::saveFailed, QStringLiteral("Hosted WireGuard key could not be saved")); }
} // namespace

Error hostedWGError(qint64 code, const QString &description) { return Error(hostedWGErrorDomain, code, description); }

HostedDeviceKeyError::HostedDeviceKeyError(Kind kind)
    : Error(QStringLiteral("HostedDeviceKeyError"), qint64(kind),
            kind == Kind::invalidKey ? QStringLiteral("invalidKey") : QStringLiteral("saveFailed"),
            QStringLiteral("HostedDeviceKeyError")),
      m_kind(kind) {}

// An unset id and an empty one both count as signed out, so no new key is stored under the bare
// prefix.
QString hostedKeyVeskId() {
    const std::optional<QString> vesk = CryptoMgr::shared().currVeskId;
    if (!vesk || vesk->isEmpty())
        throw hostedWGError(hostedwg::requiresLogin, QStringLiteral("Hosted WireGuard key requires login"));
    return *vesk;
}

QString generateHostedDeviceKey() {
    if (sodium_init() < 0)
        throw hostedWGError(hostedwg::keyGenerationFailed, QStringLiteral("Hosted WireGuard key generation failed"));
    QByteArray key(keyBytes, Qt::Uninitialized);
    randombytes_buf(key.data(), size_t(key.size()));
    // X25519 clamping: the low three bits are cleared, the top bit is cleared and the next one
    // set. A first byte of 0xFF becomes 0xF8, a last byte of 0xFF becomes 0x7F and one of 0x00
    // becomes 0x40.
    key[0] = char(quint8(key[0]) & 0xF8);
    key[31] = char((quint8(key[31]) & 0x3F) | 0x40);
    const QString text = QString::fromLatin1(key.toBase64());
    sodium_memzero(key.data(), size_t(key.size()));
    return text;
}

QString ensureHostedDeviceKey() {
    QMutexLocker l(&hostedKeyLock());
    Keychain &keychain = Keychain::shared();
    // The legacy key is dropped, never carried over, also while signed out.
    if (const auto legacy = keychain.data(legacyHostedDeviceKey); legacy && isValidUtf8(*legacy)) {
        if (!keychain.remove(legacyHostedDeviceKey))
            AppLogger::error(QStringLiteral("[HostedWG] Failed to remove legacy unscoped device key"));
    }
    const QString key = entryKey(hostedKeyVeskId());
    // One read-modify-write: a blob that cannot be read is never written, so
    // a key that is there but unreadable right now survives.
    std::optional<QString> result;
    // An exception is carried out of the callback by hand and thrown again afterwards, so it does
    // not unwind through the keychain code.
    std::exception_ptr failure;
    const Keychain::ModifyResult outcome =
        keychain.modifyEntry(key, [&](const std::optional<QByteArray> &current) -> Keychain::EntryChange {
            // A usable key is returned exactly as stored; a missing or malformed value is replaced
            // by a new one.
            if (usableKeyBytes(current)) {
                result = QString::fromLatin1(*current);
                return Keychain::EntryChange::keep();
            }
            try {
                result = generateHostedDeviceKey();
            } catch (...) {
                failure = std::current_exception();
                return Keychain::EntryChange::keep();
            }
            return Keychain::EntryChange::set(result->toLatin1());
        });
    if (failure)
        std::rethrow_exception(failure);
    // result can be set although the write failed, so the outcome is tested too and an unsaved key
    // is not handed out.
    if (outcome == Keychain::ModifyResult::unreadable || outcome == Keychain::ModifyResult::writeFailed || !result)
        throw saveFailedError();
    return *result;
}

// Being signed out gives no value here instead of an error, and no key is created.
std::optional<QString> hostedDevicePublicKey() {
    QMutexLocker l(&hostedKeyLock());
    QString vesk;
    try {
        vesk = hostedKeyVeskId();
    } catch (const Error &) {
        return std::nullopt;
    }
    const auto bytes = usableKeyBytes(Keychain::shared().data(entryKey(vesk)));
    return bytes ? publicKeyOf(*bytes) : std::nullopt;
}

QString hostedDevicePrivateKey() {
    QMutexLocker l(&hostedKeyLock());
    const QString key = entryKey(hostedKeyVeskId());
    const auto stored = Keychain::shared().data(key);
    if (!usableKeyBytes(stored))
        throw hostedWGError(hostedwg::keyNotRegistered, QStringLiteral("Hosted WireGuard key not registered"));
    return QString::fromLatin1(*stored);
}

// replacing is the public key, in Base64, that the caller wants gone. If two callers both name key
// A, the first stores B; the second finds B, leaves it and gets false. A missing or malformed
// value has nothing to compare and is replaced outright.
bool rotateHostedDeviceKey(const QString &replacing) {
    QMutexLocker l(&hostedKeyLock());
    const QString key = entryKey(hostedKeyVeskId());
    bool differs = false;
    std::exception_ptr failure;
    const Keychain::ModifyResult outcome =
        Keychain::shared().modifyEntry(key, [&](const std::optional<QByteArray> &current) -> Keychain::EntryChange {
            try {
                if (const auto bytes = usableKeyBytes(current)) {
                    const auto pk = publicKeyOf(*bytes);
                    if (!pk)
                        throw HostedDeviceKeyError(HostedDeviceKeyError::Kind::invalidKey);
                    if (*pk != replacing) {
                        differs = true;
                        return Keychain::EntryChange::keep();
                    }
                }
                return Keychain::EntryChange::set(generateHostedDeviceKey().toLatin1());
            } catch (...) {
                failure = std::current_exception();
                return Keychain::EntryChange::keep();
            }
        });
    // failure and differs are tested before the outcome, because both keep the entry and would
    // otherwise look like a failed write.
    if (failure)
        std::rethrow_exception(failure);
    if (differs)
        return false;
    // HostedDeviceKeyError::Kind::saveFailed leaves as the domain's code 4.
    if (outcome != Keychain::ModifyResult::written)
        throw saveFailedError();
    AppLogger::info(QStringLiteral("[HostedWG] Rotated hosted device key after the server reported it in use"));
    return true;
}

// Signed out, the answer is false, since there is no entry to look for.
bool isHostedDeviceKeyMissing() {
    QMutexLocker l(&hostedKeyLock());
    QString vesk;
    try {
        vesk = hostedKeyVeskId();
    } catch (const Error &) {
        return false;
    }
    return Keychain::shared().isMissing(entryKey(vesk));
}

SecretEntryRemoval removeHostedDeviceKey(const QString &veskId) {
    QMutexLocker l(&hostedKeyLock());
    Keychain &keychain = Keychain::shared();
    const QString key = entryKey(veskId);
    SecretEntryRemoval own = keychain.removeEntry(key);
    // A removal is checked by looking again: an entry not reported missing afterwards counts as
    // failed. The legacy entry is removed whatever came of the first, and both results are
    // combined.
    if (own == SecretEntryRemoval::removed && !keychain.isMissing(key))
        own = SecretEntryRemoval::failed;
    const SecretEntryRemoval legacy = keychain.removeEntry(legacyHostedDeviceKey);
    const SecretEntryRemoval outcome = combined({own, legacy});
    if (outcome == SecretEntryRemoval::deferred)
        AppLogger::warning(
            QStringLiteral("[HostedWG] Hosted device key removal deferred: secure storage temporarily unreadable"));
    else if (outcome == SecretEntryRemoval::failed)
        AppLogger::error(QStringLiteral("[HostedWG] Failed to remove hosted device key"));
    return outcome;
}

} // namespace tovi
