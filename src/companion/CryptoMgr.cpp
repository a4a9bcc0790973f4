/*
 * Holds the device's encryption and signing keys, the connection identity and the account key, and
 * uses them to open, seal, sign and verify companion data. Start-up runs once: it loads the keys
 * from the keychain and the session from the plain store, and makes a new identity only when no
 * trace of an earlier one is found. The mutex covers the key and identity fields. A session
 * generation, raised on pairing, reset and logout, lets a reply that was requested under an
 * earlier session be recognised and dropped.
 */
#include "companion/CryptoMgr.h"

#include "app/AppState.h"
#include "base/AppInfo.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/API.h"
#include "companion/Msgpck.h"
#include "companion/QVAPI.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QPointer>
#include <QStringList>
#include <algorithm>
#include <qcoro/qcorotask.h>
#include <sodium.h>

namespace tovi {

namespace {

// Ends with the optional empty, whether or not it held bytes. data() detaches a QByteArray that
// shares its buffer, so another holder's copy stays readable; loadKeysFromKeychain() relies on
// this when it assigns a member and then wipes its local.
void wipe(std::optional<QByteArray> &bytes) {
    if (bytes && !bytes->isEmpty())
        sodium_memzero(bytes->data(), size_t(bytes->size()));
    bytes.reset();
}

const unsigned char *u8(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }
unsigned char *u8(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }

// Gives "app.42" for "app" and "42", and nothing while the numeric part is unknown, so no
// half-formed id such as "app." gets out.
std::optional<QString> joinId(const QString &idType, const std::optional<QString> &numericId) {
    if (!numericId)
        return std::nullopt;
    return idType + u'.' + *numericId;
}

// A QSet has no fixed order, so the names are sorted to give the same text for the same set: {sso,
// ap} is stored as "ap,sso". loadSavedKeys() splits it at the commas again.
QString capabilitiesText(const QSet<QString> &caps) {
    QStringList sorted(caps.begin(), caps.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted.join(u',');
}

bool nonEmpty(const std::optional<QString> &s) { return s && !s->isEmpty(); }

} // namespace

// ------------------------------------------------------------ account-key record

std::optional<QByteArray> AccountKeyRecord::binding(const std::optional<QString> &veskId,
                                                    const std::optional<QString> &appId) {
    // The newline is the separator, so neither id may contain one. Otherwise "a\nb" with "c" and
    // "a" with "b\nc" would both bind as "a\nb\nc", and a record of one pairing would open under
    // the other.
    if (!nonEmpty(veskId) || !nonEmpty(appId) || veskId->contains(u'\n') || appId->contains(u'\n'))
        return std::nullopt;
    return veskId->toUtf8() + '\n' + appId->toUtf8();
}

std::optional<QByteArray> AccountKeyRecord::seal(const QByteArray &key, const std::optional<QString> &veskId,
                                                 const std::optional<QString> &appId) {
    const auto bind = binding(veskId, appId);
    if (key.size() != 32 || !bind)
        return std::nullopt;
    // The layout is one 0x01 byte, the 32 key bytes, then the binding. Ids "v1" and "a2" bind as 5
    // bytes, which makes a record of 38. open() has to follow the same layout.
    return QByteArray(1, '\x01') + key + *bind;
}

std::optional<QByteArray> AccountKeyRecord::open(const QByteArray &record, const std::optional<QString> &veskId,
                                                 const std::optional<QString> &appId) {
    const auto bind = binding(veskId, appId);
    // The length is compared before at(0) is read, so an empty or cut-off record is refused
    // without being indexed. With the exact length known, endsWith() also means that the binding
    // starts right after the key, at byte 33.
    if (!bind || record.size() != 33 + bind->size() || record.at(0) != '\x01' || !record.endsWith(*bind))
        return std::nullopt;
    return record.mid(1, 32);
}

// ------------------------------------------------------------ instance

CryptoMgr &CryptoMgr::shared() {
    CryptoMgr &c = SharedInstances::get<CryptoMgr>([] { return std::make_unique<CryptoMgr>(); });
    // Start-up runs after the registry has stored the instance. A lookup of this type made during
    // start-up therefore finds it, where the same call from the constructor would abort as
    // re-entrant.
    c.start();
    return c;
}

CryptoMgr::CryptoMgr() {
    // sodium_init() returns 1 when the library was already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
}

CryptoMgr::~CryptoMgr() {
    QMutexLocker lock(&_akLock);
    wipeAccountKeyLocked();
    wipeKeysLocked();
}

std::optional<QString> CryptoMgr::connId() const { return joinId(idType, numericId); }

std::optional<QString> CryptoMgr::Snapshot::connId() const { return joinId(idType, numericId); }

// Copies everything under one lock, so values that were written together are also read together.
// The generation is included so that a holder can tell later whether the session has moved on
// since.
CryptoMgr::Snapshot CryptoMgr::snapshot() const {
    QMutexLocker lock(&_akLock);
    Snapshot s;
    s.idType = idType;
    s.numericId = numericId;
    s.currVeskId = currVeskId;
    s.currAppId = currAppId;
    s.appCapabilities = appCapabilities;
    s.veskEncPk = veskEncPk;
    s.encSk = _encSk;
    s.encPk = _encPk;
    s.signSk = _signSk;
    s.signPk = _signPk;
    s.sessionGeneration = _sessionGeneration.load();
    return s;
}

std::optional<QByteArray> CryptoMgr::encPk() const {
    QMutexLocker lock(&_akLock);
    return _encPk;
}

std::optional<QByteArray> CryptoMgr::signPk() const {
    QMutexLocker lock(&_akLock);
    return _signPk;
}

std::optional<QByteArray> CryptoMgr::signSk() const {
    QMutexLocker lock(&_akLock);
    return _signSk;
}

bool CryptoMgr::hasCompleteIdentity() const {
    QMutexLocker lock(&_akLock);
    // loadKeysFromKeychain() can succeed for one pair and fail for the other, so all four parts
    // are checked.
    return _encSk && _encPk && _signSk && _signPk;
}

// The caller holds _akLock. Both pairs are replaced in one step, so the encryption and signing
// keys in memory belong to the same identity. signSk is the 32-byte seed and not libsodium's
// 64-byte secret key; signDigest() builds the long form when it needs it.
void CryptoMgr::setKeysLocked(const QByteArray &encSk, const QByteArray &encPk, const QByteArray &signSk,
                              const QByteArray &signPk) {
    wipeKeysLocked();
    _encSk = encSk;
    _encPk = encPk;
    _signSk = signSk;
    _signPk = signPk;
}

// The caller holds _akLock. Only the secret parts are overwritten; the public keys are merely
// dropped.
void CryptoMgr::wipeKeysLocked() {
    wipe(_encSk);
    wipe(_signSk);
    _encPk.reset();
    _signPk.reset();
}

void CryptoMgr::wipeAccountKeyLocked() { wipe(_accountKey); }

// ------------------------------------------------------------ start-up

void CryptoMgr::start() {
    // The exchange lets exactly one caller through. Another thread that arrives meanwhile returns
    // at once, even if loading is still under way.
    if (m_started.exchange(true))
        return;
    runStartup();
}

// Ends in one of three ways: saved keys are loaded, a new identity is made because nothing points
// to an earlier one, or the object stays without a complete identity. The last case keeps a stored
// identity that cannot be read just now from being overwritten by a new one.
void CryptoMgr::runStartup() {
    if (loadSavedKeys())
        return;
    Keychain &keychain = Keychain::shared();
    const SecretStorageState state = keychain.storageState();
    const bool readable = state == SecretStorageState::readable;
    // Storage that cannot be read counts as a trace, because an absent entry cannot be told from a
    // hidden one. App ids left in the plain store count as well: they show that this device was
    // paired, even when both keychain entries are gone.
    const bool traces = !readable || !keychain.isMissing(encSkEntry) || !keychain.isMissing(signSkEntry) ||
                        PlainStore::shared().data(QStringLiteral("qv.app_id")) ||
                        PlainStore::shared().data(QStringLiteral("qv.pending_sso_logout_app_id"));
    if (!traces) {
        generatePairingIdentity();
        return;
    }
    AppLogger::error(QStringLiteral("[CryptoMgr] Incomplete pairing identity; awaiting explicit recovery"));
    if (state == SecretStorageState::transient && !m_awaitingReadable) {
        // A login keyring that is still locked: look again once it opens.
        m_awaitingReadable = true;
        // Queued, so the retry runs from the event loop and not inside the keychain's emission.
        connect(&keychain, &Keychain::storageBecameReadable, this, [this] {
            // A complete identity may have been set up by another route while the storage was
            // locked; loading again would then replace it.
            if (!m_awaitingReadable || hasCompleteIdentity())
                return;
            // Cleared before the new attempt, so that runStartup() can begin waiting again if the
            // storage still reports a transient state.
            m_awaitingReadable = false;
            runStartup();
        }, Qt::QueuedConnection);
    }
}

// The result says whether both key pairs were loaded, not whether anyone is logged in: keys
// without a usable session also give true, and start-up ends there. On false, runStartup() decides
// whether a new identity may be made.
bool CryptoMgr::loadSavedKeys() {
    Keychain::shared().warmUp();
    const bool keysLoaded = loadKeysFromKeychain();
    PlainStore &plain = PlainStore::shared();
    const std::optional<QString> vesk = plain.string(QStringLiteral("qv.vesk_id"));
    const std::optional<QString> app = plain.string(QStringLiteral("qv.app_id"));
    const std::optional<QString> nick = plain.string(QStringLiteral("qv.nickname"));
    QSet<QString> caps;
    // A missing entry becomes an empty string, and skipping empty parts turns that into an empty
    // set instead of a set holding one empty name.
    for (const QString &piece : plain.string(QStringLiteral("qv.capabilities")).value_or(QString()).split(u',', Qt::SkipEmptyParts))
        caps.insert(piece);
    // Capabilities are kept only with both key pairs, both ids and "sso" present. An empty set
    // therefore stands for "no usable session", which is what the branch further down tests.
    if (!keysLoaded || !nonEmpty(vesk) || !nonEmpty(app) || !caps.contains(QStringLiteral("sso")))
        caps.clear();
    {
        QMutexLocker lock(&_akLock);
        currVeskId = vesk;
        currAppId = app;
        currNickname = nick;
        appCapabilities = caps;
    }
    if (app && !caps.isEmpty()) {
        const std::optional<QByteArray> pk = plain.data(QStringLiteral("qv.vesk_enc_pk"));
        {
            QMutexLocker lock(&_akLock);
            idType = QStringLiteral("app");
            numericId = app;
            // A stored key of another length is ignored, so veskEncPk is either unset or exactly
            // 32 bytes. Left unset, it makes restoreAccountKey() decline.
            if (pk && pk->size() == 32)
                veskEncPk = pk;
        }
        if (pk && pk->size() == 32)
            AppLogger::info(QStringLiteral("[CryptoMgr] Loaded Vesk encrypt pk"));
        // Must come after the ids, the capabilities and the pinned key are in place, because it
        // reads all three to decide whether the stored record may be used.
        restoreAccountKey();
        AppLogger::success(QStringLiteral("[CryptoMgr] Restored AP connection"));
        return true;
    }
    if (keysLoaded) {
        AppLogger::info(QStringLiteral("[CryptoMgr] Has keys but not logged in, ready for pairing"));
        return true;
    }
    AppLogger::info(QStringLiteral("[CryptoMgr] No saved keys found"));
    return false;
}

// The two pairs are loaded independently: a missing or wrongly sized entry for one does not stop
// the other from being set. The result is true only when both were loaded.
bool CryptoMgr::loadKeysFromKeychain() {
    Keychain &keychain = Keychain::shared();
    bool encOk = false;
    bool signOk = false;
    std::optional<QByteArray> encSk = keychain.data(encSkEntry);
    if (encSk && encSk->size() == 32) {
        // Only the secret half is read from the keychain. Deriving the public half from it means
        // the two cannot disagree.
        if (const auto pk = encSk2Pk(*encSk)) {
            {
                QMutexLocker lock(&_akLock);
                wipe(_encSk);
                _encSk = encSk;
                _encPk = pk;
                encKeyIsUserKey = true;
            }
            encOk = true;
            AppLogger::info(QStringLiteral("[CryptoMgr] Loaded encryption keys from keychain"));
        }
    }
    wipe(encSk);
    std::optional<QByteArray> seed = keychain.data(signSkEntry);
    if (seed && seed->size() == 32) {
        QByteArray pk(crypto_sign_PUBLICKEYBYTES, '\0');
        QByteArray sk(crypto_sign_SECRETKEYBYTES, '\0');
        // The keychain holds the 32-byte seed, and expanding it yields the public key. The 64-byte
        // secret key that comes with it is not kept, so it is zeroed below whether or not the call
        // succeeded.
        if (crypto_sign_seed_keypair(u8(pk), u8(sk), u8(*seed)) == 0) {
            {
                QMutexLocker lock(&_akLock);
                wipe(_signSk);
                _signSk = seed;
                _signPk = pk;
                signKeyIsUserKey = true;
            }
            signOk = true;
            AppLogger::info(QStringLiteral("[CryptoMgr] Loaded signing keys from keychain"));
        }
        sodium_memzero(sk.data(), size_t(sk.size()));
    }
    wipe(seed);
    return encOk && signOk;
}

// The new identity is saved before it is put in memory. If the save fails, the fields stay as they
// were, and no key is used that the next start could not load again.
bool CryptoMgr::generatePairingIdentity() {
    QByteArray encPk(crypto_box_PUBLICKEYBYTES, '\0'), encSk(crypto_box_SECRETKEYBYTES, '\0');
    QByteArray signPk(crypto_sign_PUBLICKEYBYTES, '\0'), signSk(crypto_sign_SECRETKEYBYTES, '\0');
    if (crypto_box_keypair(u8(encPk), u8(encSk)) != 0 || crypto_sign_keypair(u8(signPk), u8(signSk)) != 0) {
        AppLogger::error(QStringLiteral("[CryptoMgr] Failed to generate complete pairing identity"));
        return false;
    }
    // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the 32-byte public
    // key, so the first half is enough to restore it. left() makes its own copy here, which is why
    // signSk can be zeroed right after.
    const QByteArray seed = signSk.left(crypto_sign_SEEDBYTES);
    sodium_memzero(signSk.data(), size_t(signSk.size()));
    if (!Keychain::shared().saveIdentityKeys(encSk, seed)) {
        AppLogger::error(QStringLiteral("[CryptoMgr] Failed to save complete pairing identity"));
        return false;
    }
    {
        QMutexLocker lock(&_akLock);
        setKeysLocked(encSk, encPk, seed, signPk);
        encKeyIsUserKey = true;
        signKeyIsUserKey = true;
    }
    AppLogger::info(QStringLiteral("[CryptoMgr] Saved complete pairing identity"));
    return true;
}

bool CryptoMgr::saveCurrentKeys() {
    std::optional<QByteArray> encSk, seed;
    {
        // The keys are copied out so that the keychain write below runs without the mutex, and
        // other threads can go on reading the identity meanwhile.
        QMutexLocker lock(&_akLock);
        encSk = _encSk;
        seed = _signSk;
    }
    if (!encSk || !seed) {
        AppLogger::error(QStringLiteral("[CryptoMgr] No keys to save"));
        return false;
    }
    if (!Keychain::shared().saveIdentityKeys(*encSk, *seed)) {
        AppLogger::error(QStringLiteral("[CryptoMgr] Failed to persist complete pairing identity"));
        return false;
    }
    {
        // The flags mean that the keys are in the keychain. They are raised only after the write
        // succeeded, because upgradeToAppConnection() acts on them.
        QMutexLocker lock(&_akLock);
        encKeyIsUserKey = true;
        signKeyIsUserKey = true;
    }
    AppLogger::success(QStringLiteral("[CryptoMgr] Saved current keys to keychain"));
    return true;
}

// Saves first and upgrades second, so the connection does not move to the permanent id while its
// keys exist only in memory. A failed save leaves the identity unchanged.
bool CryptoMgr::saveKeysAsPermanent() {
    if (!saveCurrentKeys())
        return false;
    upgradeToAppConnection();
    AppLogger::success(QStringLiteral("[CryptoMgr] Keys saved as permanent, connId: ") +
                       connId().value_or(QStringLiteral("nil")));
    return true;
}

// With currAppId "42", a connection known as "tmp.7" becomes "app.42". Nothing happens without an
// app id, while either key is not yet saved, or when the connection is already an app one.
void CryptoMgr::upgradeToAppConnection() {
    if (!currAppId || !encKeyIsUserKey || !signKeyIsUserKey || idType == QLatin1String("app"))
        return;
    {
        QMutexLocker lock(&_akLock);
        idType = QStringLiteral("app");
        numericId = currAppId;
    }
    AppLogger::success(QStringLiteral("[CryptoMgr] Upgraded to App connection"));
}

void CryptoMgr::saveAppPairing(const QString &appId, const QString &veskId, const QString &nickname,
                               const QString &appName, const QSet<QString> &capabilities) {
    // Checked before anything is written, so a refused pairing leaves the previous one intact on
    // disk and in memory. loadSavedKeys() applies the same rule and would not restore a session
    // without "sso".
    if (!capabilities.contains(QStringLiteral("sso"))) {
        AppLogger::error(QStringLiteral("[CryptoMgr] App authorization missing required SSO capability"));
        return;
    }
    PlainStore &plain = PlainStore::shared();
    plain.set(appId, QStringLiteral("qv.app_id"));
    plain.set(veskId, QStringLiteral("qv.vesk_id"));
    plain.set(nickname, QStringLiteral("qv.nickname"));
    plain.set(appName, QStringLiteral("qv.app_name"));
    plain.set(capabilitiesText(capabilities), QStringLiteral("qv.capabilities"));
    {
        QMutexLocker lock(&_akLock);
        currAppId = appId;
        currVeskId = veskId;
        currNickname = nickname;
        appCapabilities = capabilities;
        idType = QStringLiteral("app");
        numericId = appId;
        // Raised under the same lock as the new ids, so an account key requested for the previous
        // pairing fails the generation check and is not bound to this one.
        ++_sessionGeneration;
    }
    AppLogger::info(QStringLiteral("[CryptoMgr] Saved App pairing information"));
}

// Sets the key that ensureAccountKey() later uses as the sender of account-key boxes. A wrong
// length is refused before the store is touched, so an earlier good key survives.
void CryptoMgr::saveVeskEncPk(const QByteArray &pk) {
    if (pk.size() != 32) {
        AppLogger::error(QStringLiteral("[CryptoMgr] Invalid Vesk encrypt pk length: ") + QString::number(pk.size()));
        return;
    }
    PlainStore::shared().set(pk, QStringLiteral("qv.vesk_enc_pk"));
    {
        QMutexLocker lock(&_akLock);
        veskEncPk = pk;
    }
    AppLogger::success(QStringLiteral("[CryptoMgr] Saved Vesk encrypt pk"));
}

void CryptoMgr::setTmpId(const QString &tmpId) {
    // A temporary id that arrives after the connection became an app one must not replace the app
    // id.
    if (idType != QLatin1String("tmp"))
        return;
    {
        QMutexLocker lock(&_akLock);
        numericId = tmpId;
    }
    AppLogger::info(QStringLiteral("[CryptoMgr] Set tmp ID"));
}

// Brings back the app identity after beginTmpIdentity(), which leaves currAppId and the
// capabilities alone. After resetToTmpSession() or clearLocalSession() the capabilities are empty,
// so this does nothing.
void CryptoMgr::restoreAppIdentity() {
    if (!appCapabilities.contains(QStringLiteral("sso")) || !nonEmpty(currAppId))
        return;
    QMutexLocker lock(&_akLock);
    idType = QStringLiteral("app");
    numericId = currAppId;
}

void CryptoMgr::beginTmpIdentity() {
    QMutexLocker lock(&_akLock);
    idType = QStringLiteral("tmp");
    // With the id cleared, connId() gives nothing until setTmpId() supplies a new one, so the app
    // id cannot appear under the "tmp" prefix.
    numericId.reset();
}

// Leaves idType as it is, so a temporary connection can still be given a fresh id through
// setTmpId().
void CryptoMgr::forgetNumericId() {
    {
        QMutexLocker lock(&_akLock);
        numericId.reset();
    }
    AppLogger::info(QStringLiteral("[CryptoMgr] Cleared tmp connection"));
}

// Makes account-key requests already under way count as stale, without changing keys or ids.
void CryptoMgr::advanceSessionGeneration() {
    QMutexLocker lock(&_akLock);
    ++_sessionGeneration;
}

// Drops to a temporary identity but keeps currVeskId, currAppId, the nickname and the entries in
// the plain store; clearLocalSession() is the one that removes those too.
void CryptoMgr::resetToTmpSession() {
    {
        QMutexLocker lock(&_akLock);
        // Raised before the account key is removed. A fetch that finishes in between then fails
        // its generation check and cannot write the key back after the removal.
        ++_sessionGeneration;
    }
    clearAccountKey();
    QMutexLocker lock(&_akLock);
    appCapabilities.clear();
    idType = QStringLiteral("tmp");
    numericId.reset();
    veskEncPk.reset();
}

void CryptoMgr::clearLocalSession() {
    {
        QMutexLocker lock(&_akLock);
        // Comes first for the same reason as in resetToTmpSession(): a late account key must be
        // refused by the time the stored one is removed.
        ++_sessionGeneration;
    }
    clearAccountKey();
    PlainStore &plain = PlainStore::shared();
    // The key pairs are not in this list: they stay in the keychain and in memory, so the next
    // pairing uses the same identity. What goes is the data that ties them to an account.
    for (const char *key : {"qv.vesk_id", "qv.app_id", "qv.nickname", "qv.app_name", "qv.ap_id", "qv.ap_name",
                            "qv.vesk_enc_pk", "qv.capabilities"})
        plain.remove(QString::fromLatin1(key));
    {
        QMutexLocker lock(&_akLock);
        currVeskId.reset();
        currAppId.reset();
        currNickname.reset();
        veskEncPk.reset();
        numericId.reset();
        appCapabilities.clear();
        idType = QStringLiteral("tmp");
    }
    AppLogger::info(QStringLiteral("[CryptoMgr] Cleared local session; preserved complete pairing identity"));
}

// Wipes the key pairs in memory and then clears the session. The flags fall with the keys, so
// upgradeToAppConnection() does nothing until a complete pair has been loaded or saved again.
void CryptoMgr::discardPairingIdentity() {
    {
        QMutexLocker lock(&_akLock);
        wipeKeysLocked();
        encKeyIsUserKey = false;
        signKeyIsUserKey = false;
    }
    clearLocalSession();
    AppLogger::warning(QStringLiteral("[CryptoMgr] Discarded in-memory pairing identity after secure storage reset"));
}

std::optional<QByteArray> CryptoMgr::encSk2Pk(const QByteArray &encSk) {
    // crypto_scalarmult_base() takes a bare pointer and reads 32 bytes from it, so a shorter array
    // must not reach it.
    if (encSk.size() != 32) {
        AppLogger::error(QStringLiteral("[CryptoMgr] encSk2Pk: Invalid length ") + QString::number(encSk.size()) +
                         QStringLiteral(", expected 32"));
        return std::nullopt;
    }
    QByteArray pk(crypto_scalarmult_BYTES, '\0');
    if (crypto_scalarmult_base(u8(pk), u8(encSk)) != 0) {
        AppLogger::error(QStringLiteral("[CryptoMgr] encSk2Pk: crypto_scalarmult_base failed"));
        return std::nullopt;
    }
    return pk;
}

// ------------------------------------------------------------ account key

bool CryptoMgr::hasAccountKey() const {
    QMutexLocker lock(&_akLock);
    return _accountKey.has_value();
}

// The caller passes the generation it saw when it asked for the key. The check, the keychain write
// and the assignment share one lock, under which the counter is also raised, so the session cannot
// change between them.
bool CryptoMgr::adoptAccountKey(const QByteArray &key, qint64 generation) {
    if (key.size() != 32) {
        AppLogger::error(QStringLiteral("[CryptoMgr] adoptAccountKey: Invalid length ") + QString::number(key.size()));
        return false;
    }
    QMutexLocker lock(&_akLock);
    if (_sessionGeneration.load() != generation) {
        AppLogger::warning(QStringLiteral("[CryptoMgr] adoptAccountKey: Session changed; discarding stale account key"));
        return false;
    }
    // Sealing fails when either id is missing or empty, so a key cannot be stored without a
    // pairing to bind it to. The keychain is written before memory changes; on failure the
    // previous key stays in use.
    const auto record = AccountKeyRecord::seal(key, currVeskId, currAppId);
    if (!record || !Keychain::shared().set(*record, accountKeyEntry)) {
        AppLogger::error(QStringLiteral("[CryptoMgr] adoptAccountKey: Failed to persist account key"));
        return false;
    }
    wipeAccountKeyLocked();
    _accountKey = key;
    return true;
}

// The box is a 24-byte nonce, then the ciphertext with its 16-byte authentication tag. A 32-byte
// account key thus arrives as 72 bytes. Opening also authenticates the sender, so it fails when
// the box was not sealed for this device with the key that belongs to senderPk.
std::optional<QByteArray> CryptoMgr::openAccountKeyBox(const QByteArray &box, const QByteArray &senderPk) const {
    std::optional<QByteArray> encSk;
    {
        QMutexLocker lock(&_akLock);
        encSk = _encSk;
    }
    if (!encSk) {
        AppLogger::error(QStringLiteral("[CryptoMgr] openAccountKeyBox: No encSk"));
        return std::nullopt;
    }
    if (box.size() <= int(crypto_box_NONCEBYTES)) {
        AppLogger::error(QStringLiteral("[CryptoMgr] openAccountKeyBox: Blob too short: ") + QString::number(box.size()));
        return std::nullopt;
    }
    const QByteArray nonce = box.left(crypto_box_NONCEBYTES);
    const QByteArray cipher = box.mid(crypto_box_NONCEBYTES);
    // A ciphertext shorter than the tag would make the plaintext size below negative, and
    // libsodium reads a full 32 bytes from the sender key.
    if (senderPk.size() != int(crypto_box_PUBLICKEYBYTES) || cipher.size() < int(crypto_box_MACBYTES)) {
        AppLogger::error(QStringLiteral("[CryptoMgr] openAccountKeyBox: box.open failed"));
        return std::nullopt;
    }
    QByteArray plain(cipher.size() - int(crypto_box_MACBYTES), '\0');
    if (crypto_box_open_easy(u8(plain), u8(cipher), quint64(cipher.size()), u8(nonce), u8(senderPk), u8(*encSk)) != 0) {
        AppLogger::error(QStringLiteral("[CryptoMgr] openAccountKeyBox: box.open failed"));
        return std::nullopt;
    }
    // The box was authentic but its content is not an account key. The bytes are still decrypted
    // data, so they are zeroed before being dropped.
    if (plain.size() != 32) {
        AppLogger::error(QStringLiteral("[CryptoMgr] openAccountKeyBox: Invalid decrypted length: ") +
                         QString::number(plain.size()));
        sodium_memzero(plain.data(), size_t(plain.size()));
        return std::nullopt;
    }
    return plain;
}

// Needs the pinned key and the "ap" capability, then takes the key from the stored record. A
// record that was sealed for other ids does not open and is passed over.
void CryptoMgr::restoreAccountKey() {
    if (!veskEncPk) {
        AppLogger::warning(QStringLiteral("[CryptoMgr] No pinned Vesk encrypt key; not restoring account key"));
        return;
    }
    if (!appCapabilities.contains(QStringLiteral("ap")))
        return;
    // Held from the read to the assignment, so the ids that the record is checked against are
    // still the current ones when the key is set.
    QMutexLocker lock(&_akLock);
    const std::optional<QByteArray> record = Keychain::shared().data(accountKeyEntry);
    if (!record)
        return;
    std::optional<QByteArray> key = AccountKeyRecord::open(*record, currVeskId, currAppId);
    if (!key)
        return;
    wipeAccountKeyLocked();
    _accountKey = std::move(key);
    lock.unlock();
    AppLogger::success(QStringLiteral("[CryptoMgr] Restored account key from persistent storage"));
}

// The copy in memory is wiped whatever the keychain does; the result speaks only for the stored
// record.
bool CryptoMgr::clearAccountKey() {
    QMutexLocker lock(&_akLock);
    wipeAccountKeyLocked();
    Keychain &keychain = Keychain::shared();
    // Success needs both a remove() that reports true and a second look that finds the entry gone.
    const bool removed = keychain.remove(accountKeyEntry) && keychain.isMissing(accountKeyEntry);
    if (!removed)
        AppLogger::error(QStringLiteral("[CryptoMgr] Persisted account key removal not confirmed"));
    return removed;
}

// Gives nothing on failure, which callers must tell apart from an empty array: that is a valid
// result for an empty message.
std::optional<QByteArray> CryptoMgr::decryptWithAccountKey(const QByteArray &data) const {
    std::optional<QByteArray> key;
    {
        QMutexLocker lock(&_akLock);
        // The account key alone is not enough. Without the pinned Vesk key the session needs
        // pairing again, as in ensureAccountKey(), and nothing is decrypted.
        if (!_accountKey || !veskEncPk)
            return std::nullopt;
        key = _accountKey;
    }
    // A 24-byte nonce and a 16-byte tag make 40 bytes the shortest valid input, and it decrypts to
    // zero bytes. Anything shorter would give a negative plaintext size.
    if (data.size() <= int(crypto_secretbox_NONCEBYTES) ||
        data.size() < int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return std::nullopt;
    const QByteArray nonce = data.left(crypto_secretbox_NONCEBYTES);
    const QByteArray cipher = data.mid(crypto_secretbox_NONCEBYTES);
    QByteArray plain(cipher.size() - int(crypto_secretbox_MACBYTES), '\0');
    if (crypto_secretbox_open_easy(u8(plain), u8(cipher), quint64(cipher.size()), u8(nonce), u8(*key)) != 0)
        return std::nullopt;
    return plain;
}

// The last step of ensureAccountKey(), run on a worker. The generation and the capability are
// checked here under the lock, because the session may have ended after the reply was accepted.
CryptoMgr::StoreOutcome CryptoMgr::storeAccountKey(const QByteArray &key, qint64 generation) {
    QMutexLocker lock(&_akLock);
    if (_sessionGeneration.load() != generation || !appCapabilities.contains(QStringLiteral("ap")))
        return StoreOutcome::unavailable;
    // An identical key skips the keychain write. The sizes are compared first because
    // sodium_memcmp() reads the same number of bytes from both sides; it takes constant time, as
    // suits secret data.
    if (_accountKey && _accountKey->size() == key.size() &&
        sodium_memcmp(_accountKey->constData(), key.constData(), size_t(key.size())) == 0)
        return StoreOutcome::unchanged;
    const auto record = AccountKeyRecord::seal(key, currVeskId, currAppId);
    if (!record || !Keychain::shared().set(*record, accountKeyEntry))
        return StoreOutcome::unavailable;
    wipeAccountKeyLocked();
    _accountKey = key;
    return StoreOutcome::stored;
}

// Fetches the account key, opens it with the pinned Vesk key and stores it. Only one fetch runs at
// a time: a second caller gets "unavailable" at once and does not wait for the first. With force
// set, the key is fetched even if one is already held.
QCoro::Task<AccountKeyEnsureResult> CryptoMgr::ensureAccountKey(bool force) {
    qint64 generation = 0;
    {
        QMutexLocker lock(&_akLock);
        generation = _sessionGeneration.load();
        if (_ensureAkInFlight || !appCapabilities.contains(QStringLiteral("ap")))
            co_return AccountKeyEnsureResult::unavailable;
        // Tested before the present key, so a session without a pinned key asks for pairing again
        // even when it holds an account key.
        if (!veskEncPk) {
            lock.unlock();
            startRepairWarning(generation);
            co_return AccountKeyEnsureResult::repairRequired;
        }
        if (!force && _accountKey)
            co_return AccountKeyEnsureResult::present;
        // Set under the same lock that tested it, so two callers cannot both pass. After the
        // reply, the branches set a result instead of returning, so that control reaches the end,
        // where the flag is cleared.
        _ensureAkInFlight = true;
    }
    QPointer<CryptoMgr> self(this);
    const std::optional<QVAPI::AccountKeyReply> reply = co_await QVAPI::shared().appReqAccountKey();
    // The object may have been destroyed while the request was out, so no member may be touched
    // before this check.
    if (!self)
        co_return AccountKeyEnsureResult::unavailable;

    AccountKeyEnsureResult result = AccountKeyEnsureResult::unavailable;
    std::optional<QByteArray> pinned;
    {
        QMutexLocker lock(&_akLock);
        // Read again after the wait, since the pinned key may have been replaced or dropped in the
        // meantime.
        pinned = veskEncPk;
    }
    // A reply that belongs to an earlier session is dropped before its box is opened, so it cannot
    // raise a pairing warning in the new one.
    if (!reply || sessionGeneration() != generation) {
        result = AccountKeyEnsureResult::unavailable;
    } else if (!pinned) {
        AppLogger::error(QStringLiteral("[CryptoMgr] ensureAccountKey: No pinned Vesk encrypt key; re-pairing required"));
        startRepairWarning(generation);
        result = AccountKeyEnsureResult::repairRequired;
    } else if (std::optional<QByteArray> key = openAccountKeyBox(reply->box, *pinned); !key) {
        AppLogger::error(QStringLiteral(
            "[CryptoMgr] ensureAccountKey: Pinned Vesk encrypt key cannot open account key box; re-pairing required"));
        startRepairWarning(generation);
        result = AccountKeyEnsureResult::repairRequired;
    } else {
        // The keychain write runs on a worker so the GUI never waits on it.
        const QByteArray fetched = *key;
        wipe(key);
        // Only trivially destructible captures: the worker's lambda is
        // destroyed inside the awaited coroutine's frame.
        const QByteArray *fetchedKey = &fetched;
        // fetched lives in this coroutine's frame, which stays in place while suspended, so the
        // pointer is valid for as long as the worker uses it.
        const StoreOutcome stored = co_await Keychain::onWorker(
            [this, fetchedKey, generation] { return storeAccountKey(*fetchedKey, generation); });
        if (!self)
            co_return AccountKeyEnsureResult::unavailable;
        result = stored == StoreOutcome::stored      ? AccountKeyEnsureResult::stored
                 : stored == StoreOutcome::unchanged ? AccountKeyEnsureResult::unchanged
                                                     : AccountKeyEnsureResult::unavailable;
    }
    QMutexLocker lock(&_akLock);
    _ensureAkInFlight = false;
    co_return result;
}

// Posts the warning to the thread this object lives in. The generation is compared on delivery, so
// a warning still queued when the user logs out does not show up in the next session.
void CryptoMgr::startRepairWarning(qint64 generation) {
    QPointer<CryptoMgr> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, generation] {
            if (!self || self->sessionGeneration() != generation)
                return;
            AppState::shared().setCloudSyncWarning(QCoreApplication::translate(
                "CryptoMgr", "Vesk identity does not match the paired device. Log out and scan again."));
        },
        Qt::QueuedConnection);
}

// ------------------------------------------------------------ envelopes

namespace {

std::optional<QByteArray> pinnedKey(AppInfo::Service service) {
    const QByteArray text = AppInfo::configured(service).toLatin1();
    // With this option a stray character makes decoding fail; by default it would be skipped, and
    // a mistyped key could pass as a different one. Only exactly 32 decoded bytes are accepted.
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

std::optional<QByteArray> CryptoMgr::serverSignPk() { return pinnedKey(AppInfo::Service::companionSignKey); }

std::optional<QByteArray> CryptoMgr::serverBoxPk() { return pinnedKey(AppInfo::Service::companionBoxKey); }

// Builds two layers. The header and body are packed and encrypted to the server's box key; the id,
// version, box, nonce and optional raw list then form the "zmp" map, whose hash is signed. raw
// therefore travels outside the encryption but is covered by the signature.
std::optional<QByteArray> CryptoMgr::sealZmp(const QString &id, const QString &to, const MsgValue::Map &body,
                                             const std::optional<MsgValue::List> &raw) const {
    const auto fail = [] {
        AppLogger::error(QStringLiteral("[MsgBanner] Request failed; see preceding ZMP diagnostic"));
        return std::nullopt;
    };
    MsgValue::Map header;
    header.insert(QStringLiteral("ts"), qint64(Clock::shared().now().toSecsSinceEpoch()));
    header.insert(QStringLiteral("to"), to);
    MsgValue::Map inner;
    inner.insert(QStringLiteral("header"), header);
    inner.insert(QStringLiteral("body"), body);
    std::optional<QByteArray> packed = Msgpck::pack(inner);
    if (!packed)
        return fail();
    const std::optional<QByteArray> serverPk = serverBoxPk();
    if (!serverPk)
        return fail();
    std::optional<QByteArray> encSk;
    {
        QMutexLocker lock(&_akLock);
        encSk = _encSk;
    }
    if (!encSk)
        return fail();
    QByteArray nonce(crypto_box_NONCEBYTES, '\0');
    // crypto_box must not see the same nonce twice for one pair of keys. 24 random bytes make a
    // repeat negligible, so no counter has to be kept. The receiver needs the nonce to open the
    // box, hence the "n" entry.
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    QByteArray box(packed->size() + int(crypto_box_MACBYTES), '\0');
    const int rc = crypto_box_easy(u8(box), u8(*packed), quint64(packed->size()), u8(nonce), u8(*serverPk), u8(*encSk));
    // The plaintext and the key copy are cleared before rc is looked at, so a failed encryption
    // leaves neither behind.
    sodium_memzero(packed->data(), size_t(packed->size()));
    wipe(encSk);
    if (rc != 0)
        return fail();

    MsgValue::Map zmp;
    zmp.insert(QStringLiteral("id"), id);
    zmp.insert(QStringLiteral("app_ver"), API::shared().ver);
    zmp.insert(QStringLiteral("box"), box);
    zmp.insert(QStringLiteral("n"), nonce);
    if (raw)
        zmp.insert(QStringLiteral("raw"), *raw);
    // The signature covers the packSorted() bytes, not the packed wire map, so whoever checks the
    // seal has to work from that same sorted form.
    const std::optional<QByteArray> canonical = Msgpck::packSorted(zmp);
    if (!canonical)
        return fail();
    QByteArray digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(u8(digest), u8(*canonical), quint64(canonical->size()));
    const std::optional<QByteArray> seal = signDigest(digest);
    if (!seal)
        return fail();
    MsgValue::Map wire;
    wire.insert(QStringLiteral("zmp"), zmp);
    wire.insert(QStringLiteral("seal"), *seal);
    const std::optional<QByteArray> bytes = Msgpck::pack(wire);
    if (!bytes)
        return fail();
    return bytes;
}

// ------------------------------------------------------------ signing

std::optional<QByteArray> CryptoMgr::signDigest(const QByteArray &digest) const {
    // Callers pass a SHA-256 hash, not the message itself; another length is refused.
    if (digest.size() != int(crypto_hash_sha256_BYTES))
        return std::nullopt;
    QByteArray secret(crypto_sign_SECRETKEYBYTES, '\0');
    {
        QMutexLocker lock(&_akLock);
        if (!_signSk || !_signPk) {
            lock.unlock();
            AppLogger::error(QStringLiteral("[CryptoMgr] Signing key not initialized"));
            return std::nullopt;
        }
        // Rebuilds the 64-byte secret key that libsodium expects: the seed in bytes 0 to 31 and
        // the public key in bytes 32 to 63. The two must belong together, which is why they are
        // copied under one lock.
        std::copy(_signSk->begin(), _signSk->end(), secret.begin());
        std::copy(_signPk->begin(), _signPk->end(), secret.begin() + crypto_sign_SEEDBYTES);
    }
    // crypto_sign() puts the 64-byte signature in front of the message, so a seal is 64 + 32 = 96
    // bytes, the length that verifySeal() insists on.
    QByteArray sealed(crypto_sign_BYTES + digest.size(), '\0');
    unsigned long long sealedLen = 0;
    const int rc = crypto_sign(u8(sealed), &sealedLen, u8(digest), quint64(digest.size()), u8(secret));
    sodium_memzero(secret.data(), size_t(secret.size()));
    if (rc != 0) {
        AppLogger::error(QStringLiteral("[CryptoMgr] Failed to sign message"));
        return std::nullopt;
    }
    sealed.resize(qsizetype(sealedLen));
    return sealed;
}

// Opens the seal to recover the digest that was signed and compares it with a digest of the
// payload computed here. A genuine signature over some other payload therefore still gives false.
bool CryptoMgr::verifySeal(const QByteArray &seal, const QByteArray &payload, const QByteArray &publicKey) {
    if (seal.size() != int(crypto_sign_BYTES + crypto_hash_sha256_BYTES)) {
        AppLogger::error(QStringLiteral("[verifySeal] Invalid sig length: ") + QString::number(seal.size()));
        return false;
    }
    // libsodium reads 32 bytes through the key pointer, so the length has to be settled first.
    if (publicKey.size() != int(crypto_sign_PUBLICKEYBYTES)) {
        AppLogger::error(QStringLiteral("[verifySeal] Invalid pk length: ") + QString::number(publicKey.size()));
        return false;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, u8(payload), quint64(payload.size()));
    unsigned char opened[crypto_hash_sha256_BYTES + crypto_sign_BYTES];
    unsigned long long openedLen = 0;
    if (crypto_sign_open(opened, &openedLen, u8(seal), quint64(seal.size()), u8(publicKey)) != 0)
        return false;
    return openedLen == crypto_hash_sha256_BYTES && sodium_memcmp(opened, digest, sizeof digest) == 0;
}

} // namespace tovi
