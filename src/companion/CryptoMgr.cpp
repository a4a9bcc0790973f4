#include "companion/CryptoMgr.h"

#include "base/Shared.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"

#include <QMutexLocker>

namespace tovi {

CryptoMgr &CryptoMgr::shared() {
    return SharedInstances::get<CryptoMgr>([] { return std::make_unique<CryptoMgr>(); });
}

qint64 CryptoMgr::sessionGeneration() const {
    QMutexLocker lock(&m_lock);
    return _sessionGeneration;
}

void CryptoMgr::dropAccountKey() {
    // Overwrite in place before letting the buffer go.
    if (!_accountKey.isEmpty()) {
        volatile char *p = _accountKey.data();
        for (qsizetype i = 0; i < _accountKey.size(); ++i)
            p[i] = 0;
    }
    _accountKey.clear();
}

void CryptoMgr::resetToTmpSession() {
    QMutexLocker lock(&m_lock);
    ++_sessionGeneration;
    dropAccountKey();
    appCapabilities.clear();
    idType = QStringLiteral("tmp");
    numericId.reset();
    _pinnedVaultPk.reset();
}

void CryptoMgr::clearLocalSession() {
    {
        QMutexLocker lock(&m_lock);
        ++_sessionGeneration;
        dropAccountKey();
    }
    Keychain &kc = Keychain::shared();
    const SecretEntryRemoval removal = kc.removeEntry(accountKeyEntry);
    if (removal != SecretEntryRemoval::removed || !kc.isMissing(accountKeyEntry))
        AppLogger::error(QStringLiteral("[CryptoMgr] Persisted account key removal not confirmed"));

    PlainStore &plain = PlainStore::shared();
    for (const char *key : {"qv.vesk_id", "qv.app_id", "qv.nickname", "qv.app_name", "qv.ap_id", "qv.ap_name",
                            "qv.vesk_enc_pk", "qv.capabilities"})
        plain.remove(QString::fromLatin1(key));
    {
        QMutexLocker lock(&m_lock);
        currVeskId.reset();
        currAppId.reset();
        currNickname.reset();
        appCapabilities.clear();
        _pinnedVaultPk.reset();
        numericId.reset();
        idType = QStringLiteral("tmp");
    }
    AppLogger::info(QStringLiteral("[CryptoMgr] Cleared local session; preserved complete pairing identity"));
}

std::optional<std::pair<QString, QString>> CryptoMgr::pairedAppIdentity(const std::optional<QString> &veskId,
                                                                         const std::optional<QString> &appId,
                                                                         bool isAppConnection) {
    if (!isAppConnection || !veskId || veskId->isEmpty() || !appId || appId->isEmpty())
        return std::nullopt;
    return std::make_pair(*veskId, *appId);
}

} // namespace tovi
