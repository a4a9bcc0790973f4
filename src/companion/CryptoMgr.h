#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <optional>
#include <utility>

namespace tovi {

// The companion crypto manager: device key pairs, the pairing identity and
// the account key. Main-actor object; the session generation is guarded by
// its own lock so other threads may read it.
class CryptoMgr : public QObject {
    Q_OBJECT
public:
    static CryptoMgr &shared();

    // Pairing identity, read by storage and the session hub.
    QString idType = QStringLiteral("tmp"); // "tmp" unpaired, "app" paired
    std::optional<QString> numericId;
    std::optional<QString> currVeskId; // vault id of the paired companion vault
    std::optional<QString> currAppId;
    std::optional<QString> currNickname;
    QSet<QString> appCapabilities; // e.g. "app_data", "ap"

    qint64 sessionGeneration() const;

    // Back to the temporary session: drops the account key, capabilities,
    // numeric id and pinned vault key; the vault, app id and nickname stay.
    void resetToTmpSession();
    // Forgets the local pairing (account key, pairing identifiers in the
    // plain store and memory); the device key pairs stay.
    void clearLocalSession();

    // (vault id, app id) of an app connection with both ids present.
    static std::optional<std::pair<QString, QString>> pairedAppIdentity(const std::optional<QString> &veskId,
                                                                        const std::optional<QString> &appId,
                                                                        bool isAppConnection);

    static inline const QString accountKeyEntry = QStringLiteral("qv.account_key");

protected:
    void dropAccountKey();

    mutable QMutex m_lock;
    qint64 _sessionGeneration = 0;
    QByteArray _accountKey;
    std::optional<QByteArray> _pinnedVaultPk;
};

} // namespace tovi
