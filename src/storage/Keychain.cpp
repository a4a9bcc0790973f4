/*
 * Keeps secrets as base64 text in one JSON blob held by a secret backend, with a decoded copy in
 * m_cache. Public operations run inside locked(), which takes the mutex, and most start with
 * loadBlob(): it serves the cache, or reads and decodes the blob, merges older one-item-per-key
 * entries and retries queued removals. Changes are made on a copy of the map and passed to
 * writeChanged(), which replaces the cache once the backend has accepted the write. An unreadable
 * or corrupt blob yields no map, and writers then refuse, so stored data is not overwritten by a
 * partial view.
 */
#include "storage/Keychain.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/AppLogger.h"
#include "storage/PlainStore.h"
#include "storage/VPNProfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <algorithm>

namespace tovi {

namespace {

// The text after either prefix is parsed as a profile UUID by isProfileEntry(). The legacy move
// also uses both prefixes to keep such keys out of the plain store.
const QString kProfileSecretPrefix = QStringLiteral("profile_secret_v1_");
const QString kPinPrefix = QStringLiteral("vpn_pin_");

// Decoding is all or nothing: one malformed entry rejects the whole blob, so a caller can't
// mistake a damaged blob for a smaller valid one and write that back. An empty "entries" object is
// valid and gives an empty map.
std::optional<SecretEntries> decodeBlob(const QByteArray &bytes) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue version = root.value(QStringLiteral("version"));
    // The two fallbacks differ on purpose of the test: a number that is not an integer, such as
    // 1.5, yields 0 and 1 and is rejected, while 2 yields 2 both times and passes. This checks
    // that the version is integral, not which version it is.
    if (!version.isDouble() || version.toInteger(0) != version.toInteger(1))
        return std::nullopt;
    const QJsonValue entries = root.value(QStringLiteral("entries"));
    if (!entries.isObject())
        return std::nullopt;
    SecretEntries out;
    const QJsonObject obj = entries.toObject();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        // Characters outside Latin-1 turn into '?', which is not in the base64 alphabet, so the
        // strict decode below rejects them.
        const QByteArray text = it.value().toString().toLatin1();
        // Requires padded base64: "YWI=" has 4 characters and goes on, "YWI" has 3 and is refused.
        if (text.size() % 4 != 0)
            return std::nullopt;
        auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        out.insert(it.key(), *decoded);
    }
    return out;
}

// Must stay the inverse of decodeBlob(): same member names, a numeric version and padded base64,
// which is what toBase64() produces by default. Equal maps encode to equal bytes because the
// members are sorted.
QByteArray encodeBlob(const SecretEntries &entries) {
    QJsonObject obj;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        obj.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
    return sortedJSONData(QJsonObject{{QStringLiteral("entries"), obj}, {QStringLiteral("version"), 1}});
}

} // namespace

QByteArray sortedJSONData(const QJsonValue &value) {
    // QJsonObject keeps its members ordered by key, so compact output is sorted.
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A bare scalar: wrap and unwrap to reuse the encoder's escaping.
    QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the array brackets, one byte at each end: ["a"] becomes "a" with its quotes, and
    // [null] becomes null.
    return wrapped.mid(1, wrapped.size() - 2);
}

SecretEntryRemoval combined(const QList<SecretEntryRemoval> &outcomes) {
    if (outcomes.contains(SecretEntryRemoval::failed))
        return SecretEntryRemoval::failed;
    if (outcomes.contains(SecretEntryRemoval::deferred))
        return SecretEntryRemoval::deferred;
    // An empty list also ends here, so having nothing to remove counts as removed.
    return SecretEntryRemoval::removed;
}

// planLegacyMigration() checks this set before plainKeys, so a key listed in both would be treated
// as secret.
const QSet<QString> Keychain::secretKeys = {QStringLiteral("qv.enc_sk"), QStringLiteral("qv.sign_sk"),
                                            QStringLiteral("qv.account_key"),
                                            QStringLiteral("hosted_wg_private_key_v1"),
                                            QStringLiteral("tovi.api_token")};
const QSet<QString> Keychain::plainKeys = {QStringLiteral("qv.vesk_id"), QStringLiteral("qv.app_id"),
                                           QStringLiteral("qv.nickname"), QStringLiteral("qv.app_name"),
                                           QStringLiteral("qv.vesk_enc_pk")};

// Result of reading one backend item. The data is present only with status success, and callers
// still check it, because a successful read may carry none.
struct Keychain::ItemRead {
    SecretStatus status = SecretStatus::failed;
    std::optional<QByteArray> data;
};

Keychain::Keychain(SecretBackend *backend) : m_backend(backend) {}

Keychain &Keychain::shared() {
    return SharedInstances::get<Keychain>([] { return std::make_unique<Keychain>(); });
}

SecretBackend &Keychain::backend() {
    // Looked up at each use and not in the constructor, since shared() may build this object while
    // the instance registry is locked.
    return m_backend ? *m_backend : SecretBackend::shared();
}

// Runs one whole operation under the lock. The announce flag is taken and cleared while still
// locked, but the signal goes out after unlocking: a directly connected slot may call the
// Keychain, and with a non-recursive mutex still held that would deadlock. The slot therefore runs
// before the caller receives its result.
template <class F>
auto Keychain::locked(F &&f) {
    bool announce = false;
    auto finish = [&] {
        announce = m_announceReadable;
        m_announceReadable = false;
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        {
            QMutexLocker lock(&m_lock);
            f();
            finish();
        }
        if (announce)
            Q_EMIT storageBecameReadable();
    } else {
        // The optional lets the result outlive the lock's scope without requiring its type to be
        // default constructible.
        std::optional<std::invoke_result_t<F>> result;
        {
            QMutexLocker lock(&m_lock);
            result.emplace(f());
            finish();
        }
        if (announce)
            Q_EMIT storageBecameReadable();
        return std::move(*result);
    }
}

// ---- internal steps (lock held) ----

Keychain::ItemRead Keychain::readItem(const QString &acct) {
    // Takes the full account name, prefix included, whereas upsertItem() and deleteItem() take the
    // short key and add the prefix themselves.
    const SecretRead r = backend().read(keychainService, acct);
    return {r.status, r.status == SecretStatus::success ? r.data : std::nullopt};
}

// Reads and classifies the blob without touching the cache or any flag, so storageState() and
// resetCorruptStorage() can use it to look at the storage as it is now.
Keychain::ReadOutcome Keychain::readState() {
    const ItemRead r = readItem(account(secretsKey));
    if (r.status == SecretStatus::notFound)
        return {ReadKind::missing, {}};
    // Any status other than success and notFound counts as transient: the blob may still be
    // intact, so it must not be treated as absent or corrupt.
    if (r.status != SecretStatus::success) {
        AppLogger::error(QStringLiteral("[Keychain] Secrets blob temporarily unreadable: ") + QString::number(int(r.status)));
        return {ReadKind::transient, {}};
    }
    // A successful read that carries no data takes the same path as a failed decode and is
    // reported as corrupt.
    const auto decoded = r.data ? decodeBlob(*r.data) : std::nullopt;
    if (!decoded) {
        AppLogger::error(QStringLiteral("[Keychain] Secrets blob is corrupt (read succeeded, decode failed); explicit reset required"));
        return {ReadKind::corrupt, {}};
    }
    return {ReadKind::entries, *decoded};
}

// Gives the current entries, or no map plus the reason. Callers must test the map before writing.
// It can itself write to the storage, through the legacy move and the queued removals.
Keychain::Loaded Keychain::loadBlob() {
    if (m_cache) {
        applyPendingRemovals();
        return {m_cache, ReadKind::entries};
    }
    const ReadOutcome r = readState();
    Loaded out{std::nullopt, r.kind};
    switch (r.kind) {
    case ReadKind::missing:
        // A missing blob is a readable, empty storage: the map is set, so a first write can create
        // the item.
        out.map = migrateLegacyIfNeeded({});
        break;
    case ReadKind::entries:
        out.map = migrateLegacyIfNeeded(r.entries);
        break;
    case ReadKind::transient:
    case ReadKind::corrupt:
        // Once set, this flag survives later successful loads; resetCorruptStorage() clears it
        // after a confirmed deletion.
        m_identityStorageUncertain = true;
        noteUnreadable();
        break;
    }
    // After a failed read this leaves the cache unset, so the next access reads the backend again
    // and can recover.
    m_cache = out.map;
    if (m_cache) {
        if (m_sawUnreadable) {
            m_sawUnreadable = false;
            // Only recorded here, because the lock is held; locked() emits the signal when the
            // operation ends.
            m_announceReadable = true;
        }
        applyPendingRemovals();
        // Copied again because the removals just applied may have changed the cache.
        out.map = m_cache;
    }
    return out;
}

// Removals that could not be done earlier are retried at every access that
// has a readable blob; they stay pending while a write fails.
void Keychain::applyPendingRemovals() {
    // Until a queued removal succeeds, the entry stays in the cache and reads still return it.
    if (m_pendingRemovals.isEmpty() || !m_cache)
        return;
    // After a failed retry, reads served from the cache do not hammer a
    // storage that refuses writes; a successful write or some time lifts it.
    const double now = Clock::shared().monotonicSeconds();
    // With the interval of 30 seconds, a retry that failed at 100 is skipped at 129 and made again
    // at 130.
    if (m_lastFailedRetry && now - *m_lastFailedRetry < pendingRetryInterval)
        return;
    SecretEntries next = *m_cache;
    for (const QString &key : std::as_const(m_pendingRemovals))
        next.remove(key);
    // All queued keys go in a single write, so they succeed or stay queued together. If none of
    // them is in the cache there is nothing to write, and the queue is simply emptied.
    if (next == *m_cache || writeBlob(next)) {
        m_cache = next;
        m_pendingRemovals.clear();
        m_lastFailedRetry.reset();
    } else {
        m_lastFailedRetry = now;
    }
}

// Tries the update first and adds only when the item does not exist. Any other update error stops
// here, as the item may be present and an add would not be the right answer to that error.
bool Keychain::upsertItem(const QString &key, const QByteArray &data) {
    SecretStatus st = backend().update(keychainService, account(key), data);
    if (st == SecretStatus::success)
        return true;
    if (st != SecretStatus::notFound) {
        AppLogger::error(QStringLiteral("[Keychain] SecItemUpdate failed: %1 key=%2").arg(int(st)).arg(key));
        return false;
    }
    st = backend().add(keychainService, account(key), data);
    if (st == SecretStatus::success)
        return true;
    AppLogger::error(QStringLiteral("[Keychain] SecItemAdd failed: %1 key=%2").arg(int(st)).arg(key));
    return false;
}

bool Keychain::deleteItem(const QString &key) {
    const SecretStatus st = backend().remove(keychainService, account(key));
    // An item that was already absent counts as deleted, so repeating a deletion is harmless.
    if (st == SecretStatus::success || st == SecretStatus::notFound)
        return true;
    AppLogger::error(QStringLiteral("[Keychain] SecItemDelete failed: %1 key=%2").arg(int(st)).arg(key));
    return false;
}

bool Keychain::writeBlob(const SecretEntries &entries) {
    // An empty map is stored as no item at all. loadBlob() turns the missing item back into an
    // empty map, so the round trip holds.
    if (entries.isEmpty())
        return deleteItem(secretsKey);
    return upsertItem(secretsKey, encodeBlob(entries));
}

// Storage first, cache second: if the write fails, the cache still matches what was last stored.
// Success also lifts the wait on queued removals, since the storage evidently accepts writes
// again.
bool Keychain::writeChanged(const SecretEntries &next) {
    if (!writeBlob(next))
        return false;
    m_cache = next;
    m_lastFailedRetry.reset();
    return true;
}

// ---- legacy move ----

LegacyMigrationPlan planLegacyMigration(const std::optional<SecretEntries> &scanned, bool complete,
                                        const SecretEntries &current, const QSet<QString> &secretKeys,
                                        const QSet<QString> &plainKeys,
                                        const std::function<std::optional<QByteArray>(const QString &)> &plainValue) {
    LegacyMigrationPlan plan;
    // No listing at all, or items that were listed but none readable, means nothing can be decided
    // yet. Treating that as "nothing" would mark the move as done and strand the old items.
    if (!scanned || (scanned->isEmpty() && !complete)) {
        plan.kind = LegacyMigrationPlan::Kind::deferred;
        return plan;
    }
    if (scanned->isEmpty()) {
        plan.kind = LegacyMigrationPlan::Kind::nothing;
        return plan;
    }
    static const QStringList secretPrefixes = {kPinPrefix, kProfileSecretPrefix, QStringLiteral("hosted_wg_private_key_")};
    plan.kind = LegacyMigrationPlan::Kind::plan;
    // Starting from the current entries makes them win over legacy ones. Example: current holds
    // qv.enc_sk=A, and the scan finds qv.enc_sk=B, qv.nickname=N and vpn_pin_x=P. The blob keeps A
    // and gains P, N goes to the plain store if that has no nickname yet, and all three old items
    // are listed for deletion.
    plan.entries = current;
    plan.complete = complete;
    for (auto it = scanned->begin(); it != scanned->end(); ++it) {
        const QString &key = it.key();
        const bool secretPrefixed = std::any_of(secretPrefixes.begin(), secretPrefixes.end(),
                                                [&](const QString &p) { return key.startsWith(p); });
        // Only a listed plain key that matches no secret rule leaves the secret storage; an
        // unknown key falls into the other branch and is kept as a secret.
        if (plainKeys.contains(key) && !secretKeys.contains(key) && !secretPrefixed) {
            if (!plainValue(key))
                plan.plainItems.insert(key, it.value());
        } else if (!plan.entries.contains(key)) {
            plan.entries.insert(key, it.value());
        }
        // Covers items whose value was passed over too, since a newer value already exists for
        // them. Items that could not be read are not in the scan and so are never listed here.
        plan.deleteKeys << key;
    }
    std::sort(plan.deleteKeys.begin(), plan.deleteKeys.end());
    return plan;
}

// Returns the readable legacy items and whether every one could be read; no value means that the
// listing itself failed.
std::optional<std::pair<SecretEntries, bool>> Keychain::scanLegacyItems() {
    const SecretAccountList list = backend().accounts(keychainService);
    if (list.status == SecretStatus::notFound)
        return std::make_pair(SecretEntries{}, true);
    if (list.status != SecretStatus::success) {
        AppLogger::error(QStringLiteral("[Keychain] Legacy query failed: ") + QString::number(int(list.status)));
        return std::nullopt;
    }
    const QString prefix = keychainPrefix + u'.';
    SecretEntries found;
    bool complete = true;
    for (const QString &acct : list.accounts) {
        if (!acct.startsWith(prefix))
            continue;
        // For example, account "app.tovi.qv.app_id" gives the short key "qv.app_id".
        const QString shortKey = acct.mid(prefix.size());
        // The blob shares the service and prefix with the legacy items. Without this skip it would
        // be inserted into itself as an entry and then deleted.
        if (shortKey == secretsKey)
            continue;
        const ItemRead r = readItem(acct);
        if (r.status == SecretStatus::success && r.data) {
            found.insert(shortKey, *r.data);
        } else {
            AppLogger::warning(QStringLiteral("[Keychain] Failed to read legacy item; skipping: ") + shortKey);
            complete = false;
        }
    }
    return std::make_pair(found, complete);
}

// Returns the map that loadBlob() will cache. On any failure that is the unchanged current map,
// with the uncertain flag set so callers can tell that old secrets may exist outside it.
SecretEntries Keychain::migrateLegacyIfNeeded(const SecretEntries &current) {
    UserDefaults &defaults = UserDefaults::shared();
    if (m_didAttemptLegacyMigration || defaults.boolValue(legacyMigrationDoneKey))
        return current;
    // Set before scanning, so a deferred or failed move is not repeated in this process; the
    // stored done flag is what stops later launches from trying.
    m_didAttemptLegacyMigration = true;

    const auto scan = scanLegacyItems();
    PlainStore &plain = PlainStore::shared();
    const LegacyMigrationPlan plan = planLegacyMigration(
        scan ? std::optional<SecretEntries>(scan->first) : std::nullopt, scan ? scan->second : false, current,
        secretKeys, plainKeys, [&](const QString &key) { return plain.data(key); });

    switch (plan.kind) {
    case LegacyMigrationPlan::Kind::deferred:
        m_identityStorageUncertain = true;
        AppLogger::warning(QStringLiteral("[Keychain] Legacy scan failed; migration deferred to the next launch"));
        return current;
    case LegacyMigrationPlan::Kind::nothing:
        defaults.setValue(legacyMigrationDoneKey, true);
        return current;
    case LegacyMigrationPlan::Kind::plan:
        break;
    }
    // The order matters: the blob is written before any old item is deleted. If the process stops
    // in between, the next run finds the old items again and merges them without loss, as entries
    // already in the blob win.
    if (plan.entries != current && !writeBlob(plan.entries)) {
        m_identityStorageUncertain = true;
        AppLogger::error(QStringLiteral("[Keychain] Failed to write legacy secrets into new blob; preserving legacy data"));
        return current;
    }
    for (auto it = plan.plainItems.begin(); it != plan.plainItems.end(); ++it)
        plain.set(it.value(), it.key());
    for (const QString &key : plan.deleteKeys)
        deleteItem(key);
    if (plan.complete) {
        defaults.setValue(legacyMigrationDoneKey, true);
        AppLogger::info(QStringLiteral("[Keychain] Legacy migration completed: items=") + QString::number(plan.deleteKeys.size()));
    } else {
        // The done flag stays unset, so the next launch scans again and picks up the items left
        // unread.
        m_identityStorageUncertain = true;
        AppLogger::warning(QStringLiteral("[Keychain] Legacy migration partially completed; unread items will retry on next launch"));
    }
    return plan.entries;
}

// ---- public operations ----

std::optional<QByteArray> Keychain::data(const QString &key) {
    return locked([&]() -> std::optional<QByteArray> {
        // Both an absent key and unreadable storage give no value; isMissing() tells them apart.
        const Loaded l = loadBlob();
        if (!l.map || !l.map->contains(key))
            return std::nullopt;
        return l.map->value(key);
    });
}

bool Keychain::set(const QByteArray &value, const QString &key) {
    return locked([&] {
        // Must come before loadBlob(), which applies queued removals. Left in the queue, the key
        // could also be deleted by a later retry, after the new value was stored.
        m_pendingRemovals.remove(key);
        const Loaded l = loadBlob();
        if (!l.map) {
            AppLogger::error(QStringLiteral("[Keychain] Secrets storage unreadable; refusing write"));
            return false;
        }
        // An identical value needs no backend write and reports success.
        if (const auto it = l.map->constFind(key); it != l.map->constEnd() && *it == value)
            return true;
        SecretEntries next = *l.map;
        next.insert(key, value);
        return writeChanged(next);
    });
}

// A failure is reported and not queued; removeEventually() is the variant that retries.
bool Keychain::remove(const QString &key) {
    return locked([&] {
        const Loaded l = loadBlob();
        if (!l.map) {
            AppLogger::error(QStringLiteral("[Keychain] Secrets storage unreadable; refusing write"));
            return false;
        }
        if (!l.map->contains(key))
            return true;
        SecretEntries next = *l.map;
        next.remove(key);
        return writeChanged(next);
    });
}

bool Keychain::removeEventually(const QString &key) {
    return locked([&] {
        const Loaded l = loadBlob();
        bool gone = false;
        if (!l.map) {
            AppLogger::error(QStringLiteral("[Keychain] Secrets storage unreadable; refusing write"));
        } else if (!l.map->contains(key)) {
            gone = true;
        } else {
            SecretEntries next = *l.map;
            next.remove(key);
            gone = writeChanged(next);
        }
        // The queue lives in memory, so it does not outlast this object. A failure here does not
        // start the retry wait, which begins when applyPendingRemovals() itself fails.
        if (gone)
            m_pendingRemovals.remove(key);
        else
            m_pendingRemovals.insert(key);
        return gone;
    });
}

QSet<QString> Keychain::pendingRemovals() {
    // Takes the bare lock, so asking for the queue neither loads the blob nor triggers a retry.
    QMutexLocker lock(&m_lock);
    return m_pendingRemovals;
}

bool Keychain::isMissing(const QString &key) {
    return locked([&] {
        const Loaded l = loadBlob();
        // True needs a readable storage that lacks the key. Unreadable storage gives false, so a
        // caller doesn't take a failed read as leave to create a new secret.
        return l.map && !l.map->contains(key);
    });
}

bool Keychain::saveIdentityKeys(const QByteArray &encSk, const QByteArray &signSk) {
    if (encSk.size() != 32 || signSk.size() != 32)
        return false;
    return locked([&] {
        m_pendingRemovals.remove(QStringLiteral("qv.enc_sk"));
        m_pendingRemovals.remove(QStringLiteral("qv.sign_sk"));
        const Loaded l = loadBlob();
        if (!l.map) {
            AppLogger::error(QStringLiteral("[Keychain] Secrets storage unreadable; refusing write"));
            return false;
        }
        // Both keys go into one write, so a failure can't leave a new key stored beside the old
        // half of the pair.
        SecretEntries next = *l.map;
        next.insert(QStringLiteral("qv.enc_sk"), encSk);
        next.insert(QStringLiteral("qv.sign_sk"), signSk);
        return writeChanged(next);
    });
}

SecretEntryRemoval Keychain::removeEntry(const QString &key) {
    const SecretEntryRemoval outcome = locked([&] {
        const Loaded l = loadBlob();
        // Deferred means a later call may work, while corrupt storage needs a reset first and
        // counts as failed. Nothing is queued here: the caller has to try again.
        if (!l.map)
            return l.how == ReadKind::transient ? SecretEntryRemoval::deferred : SecretEntryRemoval::failed;
        if (!l.map->contains(key))
            return SecretEntryRemoval::removed;
        SecretEntries next = *l.map;
        next.remove(key);
        return writeChanged(next) ? SecretEntryRemoval::removed : SecretEntryRemoval::failed;
    });
    if (outcome == SecretEntryRemoval::deferred)
        AppLogger::warning(QStringLiteral("[Keychain] Entry removal deferred: secrets storage temporarily unreadable"));
    else if (outcome == SecretEntryRemoval::failed)
        AppLogger::error(QStringLiteral("[Keychain] Entry removal failed"));
    return outcome;
}

bool Keychain::isProfileEntry(const QString &key, const QSet<QUuid> &profileIds) {
    QString rest;
    if (key.startsWith(kProfileSecretPrefix))
        rest = key.mid(kProfileSecretPrefix.size());
    else if (key.startsWith(kPinPrefix))
        rest = key.mid(kPinPrefix.size());
    else
        return false;
    // The whole rest of the key must parse as a UUID that is in the set; a prefixed key with any
    // other ending is not a profile entry.
    const auto id = parseUUID(rest);
    return id && profileIds.contains(*id);
}

SecretEntries Keychain::profileSecretEntries(const QSet<QUuid> &profileIds) {
    return locked([&] {
        SecretEntries out;
        const Loaded l = loadBlob();
        // Unreadable storage gives the same empty map as a storage without matching entries.
        if (!l.map)
            return out;
        for (auto it = l.map->begin(); it != l.map->end(); ++it)
            if (isProfileEntry(it.key(), profileIds))
                out.insert(it.key(), it.value());
        return out;
    });
}

// Rebuilds the profile part of the blob in one write. Example: with entries for profiles A and B
// stored, keepIds {A}, remote entries for B and C, and remoteIds {C}, the result holds A and C: B
// is not kept, and its remote entry is filtered out.
bool Keychain::replaceProfileSecrets(const SecretEntries &remote, const QSet<QUuid> &keepIds,
                                     const QSet<QUuid> &remoteIds) {
    return locked([&] {
        const Loaded l = loadBlob();
        if (!l.map) {
            AppLogger::error(QStringLiteral("[Keychain] Secrets storage unreadable; refusing write"));
            return false;
        }
        SecretEntries next;
        for (auto it = l.map->begin(); it != l.map->end(); ++it) {
            const QString &key = it.key();
            const bool profilePrefixed = key.startsWith(kProfileSecretPrefix) || key.startsWith(kPinPrefix);
            // Entries without a profile prefix are carried over untouched. A prefixed key whose
            // ending is not a UUID belongs to no kept profile and is dropped.
            if (!profilePrefixed || isProfileEntry(key, keepIds))
                next.insert(key, it.value());
        }
        for (auto it = remote.begin(); it != remote.end(); ++it) {
            if (isProfileEntry(it.key(), remoteIds)) {
                // Inserted after the kept entries, so for the same key the remote value replaces
                // the stored one.
                next.insert(it.key(), it.value());
                m_pendingRemovals.remove(it.key());
            }
        }
        if (next == *l.map)
            return true;
        return writeChanged(next);
    });
}

SecretStorageState Keychain::storageState() {
    return locked([&] {
        // A filled cache answers without asking the backend. Otherwise the blob is read just to
        // classify it, without caching, the legacy move or any flag change.
        if (m_cache)
            return SecretStorageState::readable;
        switch (readState().kind) {
        case ReadKind::missing:
        case ReadKind::entries:
            return SecretStorageState::readable;
        case ReadKind::transient:
            return SecretStorageState::transient;
        case ReadKind::corrupt:
            return SecretStorageState::corrupt;
        }
        return SecretStorageState::transient;
    });
}

void Keychain::warmUp() {
    locked([&] { loadBlob(); });
}

bool Keychain::identityStorageUncertain() {
    return locked([&] {
        // Loading first matters: before any load the flag is merely at its initial false and says
        // nothing about the storage.
        loadBlob();
        return m_identityStorageUncertain;
    });
}

CorruptResetResult Keychain::resetCorruptStorage() {
    return locked([&] {
        // Reads the storage afresh, and the deletion runs only if the blob is corrupt at this
        // moment; a transient failure or a readable blob is refused and left in place.
        if (readState().kind != ReadKind::corrupt || !deleteItem(secretsKey)) {
            AppLogger::error(QStringLiteral("[Keychain] Secure storage reset refused or failed"));
            return CorruptResetResult::refused;
        }
        m_cache.reset();
        // A second read confirms the deletion. Unless it reports the item as missing, the
        // uncertain flag stays set and the caller gets the unconfirmed result.
        if (readState().kind == ReadKind::missing) {
            m_identityStorageUncertain = false;
            AppLogger::warning(QStringLiteral("[Keychain] Corrupt secrets blob deleted after explicit user confirmation"));
            return CorruptResetResult::deleted;
        }
        AppLogger::error(QStringLiteral("[Keychain] Secrets blob deleted but its absence could not be confirmed"));
        return CorruptResetResult::deletedUnconfirmed;
    });
}

Keychain::ModifyResult Keychain::modifyEntry(const QString &key,
                                             const std::function<EntryChange(const std::optional<QByteArray> &)> &edit) {
    return locked([&] {
        const Loaded l = loadBlob();
        if (!l.map) {
            AppLogger::error(QStringLiteral("[Keychain] Secrets storage unreadable; refusing write"));
            return ModifyResult::unreadable;
        }
        const std::optional<QByteArray> current =
            l.map->contains(key) ? std::optional<QByteArray>(l.map->value(key)) : std::nullopt;
        // Runs with the lock held, so a slow edit holds up every other caller.
        const EntryChange change = edit(current);
        SecretEntries next = *l.map;
        switch (change.kind) {
        case EntryChange::Kind::keep:
            return ModifyResult::unchanged;
        case EntryChange::Kind::set:
            m_pendingRemovals.remove(key);
            // An absent entry differs from empty bytes, so setting empty data on a missing key
            // still writes it.
            if (current == change.data)
                return ModifyResult::unchanged;
            next.insert(key, change.data);
            break;
        case EntryChange::Kind::remove:
            if (!current)
                return ModifyResult::unchanged;
            next.remove(key);
            break;
        }
        return writeChanged(next) ? ModifyResult::written : ModifyResult::writeFailed;
    });
}

} // namespace tovi
