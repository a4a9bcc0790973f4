#pragma once

#include "companion/MsgValue.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <optional>
#include <utility>

namespace QCoro {
template <typename T>
class Task;
}

namespace tovi {

// The account-key record kept in the keychain: version byte, key, and the
// "<vault id>\n<app id>" binding it belongs to.
struct AccountKeyRecord {
    static std::optional<QByteArray> binding(const std::optional<QString> &veskId, const std::optional<QString> &appId);
    static std::optional<QByteArray> seal(const QByteArray &key, const std::optional<QString> &veskId,
                                          const std::optional<QString> &appId);
    static std::optional<QByteArray> open(const QByteArray &record, const std::optional<QString> &veskId,
                                          const std::optional<QString> &appId);
};

enum class AccountKeyEnsureResult { present, stored, unchanged, unavailable, repairRequired };

// This device's identity towards the companion service: its two key pairs,
// the pairing identity ("tmp" while pairing, "app" once paired), the paired
// vault, the account key and the session generation.
//
// Threads: the identity fields below are written only on the main thread and
// always under `_akLock`; the main thread may read them directly. Any other
// thread reads them under the lock, through snapshot() or the locked
// accessors. The generation is atomic so that reading it never waits for a
// keychain write running under the lock. Lock order: `_akLock`, then the
// keychain's own lock.
class CryptoMgr : public QObject {
    Q_OBJECT
public:
    static inline const QString encSkEntry = QStringLiteral("qv.enc_sk");
    static inline const QString signSkEntry = QStringLiteral("qv.sign_sk");
    static inline const QString accountKeyEntry = QStringLiteral("qv.account_key");

    // The shared instance, started on first use.
    static CryptoMgr &shared();
    CryptoMgr();
    ~CryptoMgr() override;

    // Loads the stored identity, or makes a fresh one when nothing of an
    // earlier one is stored. Runs once. When the keychain was temporarily
    // unreadable, it runs again once the keychain becomes readable.
    void start();

    // ---- pairing identity (see the thread note above)
    QString idType = QStringLiteral("tmp");
    std::optional<QString> numericId;
    std::optional<QString> currVeskId;
    std::optional<QString> currAppId;
    std::optional<QString> currNickname;
    QSet<QString> appCapabilities; // "sso", "ap", "app_data"
    std::optional<QByteArray> veskEncPk;
    bool encKeyIsUserKey = false;
    bool signKeyIsUserKey = false;

    // "<idType>.<numericId>", absent without a numeric id.
    std::optional<QString> connId() const;
    qint64 sessionGeneration() const { return _sessionGeneration.load(); }

    // A consistent copy for work off the main thread.
    struct Snapshot {
        QString idType;
        std::optional<QString> numericId;
        std::optional<QString> currVeskId;
        std::optional<QString> currAppId;
        QSet<QString> appCapabilities;
        std::optional<QByteArray> veskEncPk;
        std::optional<QByteArray> encSk, encPk, signSk, signPk;
        qint64 sessionGeneration = 0;
        std::optional<QString> connId() const;
    };
    Snapshot snapshot() const;

    std::optional<QByteArray> encPk() const;
    std::optional<QByteArray> signPk() const;
    // The 32-byte Ed25519 seed, for request signing.
    std::optional<QByteArray> signSk() const;
    bool hasCompleteIdentity() const;

    bool loadSavedKeys();
    bool loadKeysFromKeychain();
    bool generatePairingIdentity();
    bool saveCurrentKeys();
    bool saveKeysAsPermanent();
    void upgradeToAppConnection();
    void saveAppPairing(const QString &appId, const QString &veskId, const QString &nickname, const QString &appName,
                        const QSet<QString> &capabilities);
    void saveVeskEncPk(const QByteArray &pk);
    void setTmpId(const QString &tmpId);
    void restoreAppIdentity();
    void resetToTmpSession();
    void clearLocalSession();
    void discardPairingIdentity();
    // A forced handshake: temporary kind, no number yet.
    void beginTmpIdentity();
    // The service no longer knows the temporary id ("tmpid_expired").
    void forgetNumericId();
    // The pairing flow's own session change.
    void advanceSessionGeneration();
    static std::optional<QByteArray> encSk2Pk(const QByteArray &encSk);

    // ---- account key
    QCoro::Task<AccountKeyEnsureResult> ensureAccountKey(bool force);
    bool adoptAccountKey(const QByteArray &key, qint64 generation);
    std::optional<QByteArray> openAccountKeyBox(const QByteArray &box, const QByteArray &senderPk) const;
    void restoreAccountKey();
    bool clearAccountKey();
    std::optional<QByteArray> decryptWithAccountKey(const QByteArray &data) const;
    bool hasAccountKey() const;

    // ---- envelopes
    // The sealed wire bytes of a message to the companion service from `id`
    // (an explicit id, else the caller passes connId()), or none on failure.
    std::optional<QByteArray> sealZmp(const QString &id, const QString &to, const MsgValue::Map &body,
                                      const std::optional<MsgValue::List> &raw = std::nullopt) const;
    // The pinned server keys: the setting, else the build default (Base64).
    static std::optional<QByteArray> serverSignPk();
    static std::optional<QByteArray> serverBoxPk();

    // ---- signing
    // 32-byte digest → 96-byte combined signature (signature, then digest).
    std::optional<QByteArray> signDigest(const QByteArray &digest) const;
    static bool verifySeal(const QByteArray &seal, const QByteArray &payload, const QByteArray &publicKey);

private:
    enum class StoreOutcome { stored, unchanged, unavailable };
    void runStartup();
    // Lock held.
    void wipeAccountKeyLocked();
    void setKeysLocked(const QByteArray &encSk, const QByteArray &encPk, const QByteArray &signSk,
                       const QByteArray &signPk);
    void wipeKeysLocked();
    StoreOutcome storeAccountKey(const QByteArray &key, qint64 generation);
    void startRepairWarning(qint64 generation);

    mutable QMutex _akLock;
    std::atomic<qint64> _sessionGeneration{0};
    std::optional<QByteArray> _accountKey;
    bool _ensureAkInFlight = false;
    std::optional<QByteArray> _encSk, _encPk, _signSk, _signPk;

    std::atomic<bool> m_started{false};
    bool m_awaitingReadable = false;
};

} // namespace tovi
