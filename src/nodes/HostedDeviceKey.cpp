#include "nodes/HostedDeviceKey.h"

#include "storage/AppLogger.h"

#include <QMutex>
#include <QMutexLocker>

namespace tovi {

namespace {
// Taken before the keychain's own lock, never the other way round.
QMutex &hostedKeyLock() {
    static QMutex lock;
    return lock;
}
} // namespace

SecretEntryRemoval removeHostedDeviceKey(const QString &veskId) {
    QMutexLocker l(&hostedKeyLock());
    Keychain &keychain = Keychain::shared();
    const QString key = hostedDeviceKeyPrefix + veskId;
    SecretEntryRemoval own = keychain.removeEntry(key);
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
