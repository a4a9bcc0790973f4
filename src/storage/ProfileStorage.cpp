/*
 * Keeps the profile list in memory and stores it in the user defaults as a JSON array, after
 * ProfileSecretStore has taken the secrets out of each configuration text. Loading decodes the
 * array, moves out secrets still found in it and saves again if that changed a profile. Edits work
 * on a copy of the list, publish it and then save. An owner map stored beside the list ties
 * profile ids to vaults and decides which profiles a cloud replacement may drop. load() also fills
 * the bookkeeping that save() uses to write back records it could not decode or migrate, so it has
 * to run before the first save; shared() sees to that.
 */
#include "storage/ProfileStorage.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "nodes/HostedNodeDefaults.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/ProfileSecretStore.h"

#include <QJsonArray>
#include <QJsonDocument>

// GCC 12 misreads copies of std::optional<QString> members as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tovi {

namespace {

// Falls back to what() when the exception is not an Error or its message is empty.
QString describe(const std::exception &e) {
    if (const auto *err = dynamic_cast<const Error *>(&e); err && !err->message().isEmpty())
        return err->message();
    return QString::fromUtf8(e.what());
}

} // namespace

ProfileStorage::DecodingError::DecodingError(Kind kind, const QString &detail)
    : Error(QStringLiteral("Tovi.ProfileStorage.DecodingError"), kind, detail,
            QStringLiteral("ProfileStorage.DecodingError")) {}

ProfileStorage::ProfileStorage() = default;

ProfileStorage &ProfileStorage::shared() {
    ProfileStorage &s = SharedInstances::get<ProfileStorage>([] { return std::make_unique<ProfileStorage>(); });
    // Loading reaches the keychain, which may wait for another thread that
    // needs the shared-instance registry: never do it while constructing.
    if (!s.m_started) {
        // Set before load(), so a nested call to shared() during loading returns this instance
        // instead of loading again.
        s.m_started = true;
        // Connected before load() so that a signal raised while loading is not missed. Queued, so
        // the slot runs later from the event loop and not inside the keychain call that emitted
        // the signal.
        connect(&Keychain::shared(), &Keychain::storageBecameReadable, &s, &ProfileStorage::onSecretStorageReadable,
                Qt::QueuedConnection);
        s.load();
    }
    return s;
}

void ProfileStorage::publish(const QList<VPNProfile> &list) {
    // The list is replaced before the signal, so slots already read the new one through
    // profiles(). Most callers save only afterwards, so a directly connected slot can still find
    // the old list in the user defaults.
    m_profiles = list;
    Q_EMIT profilesChanged();
}

void ProfileStorage::setErrorMsg(const std::optional<QString> &msg) {
    if (m_errorMsg == msg)
        return;
    m_errorMsg = msg;
    Q_EMIT errorMsgChanged();
}

void ProfileStorage::reportSecretsFailure(const std::exception &e) {
    setErrorMsg(describe(e));
    AppLogger::error(QStringLiteral("Failed to save profile secrets: ") + errDesc(e));
}

std::optional<VPNProfile> ProfileStorage::profile(const QUuid &id) const {
    for (const VPNProfile &p : m_profiles)
        if (p.id == id)
            return p;
    return std::nullopt;
}

// ---- owner map ----

QMap<QString, QString> ProfileStorage::readOwnerMap() const {
    const auto stored = UserDefaults::shared().map(cloudOwnersKey);
    if (!stored)
        return {};
    QMap<QString, QString> out;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        // A single value that is not a string makes the whole map read as empty, and every profile
        // then counts as unowned.
        if (it.value().typeId() != QMetaType::QString)
            return {};
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

void ProfileStorage::writeOwnerMap(const QMap<QString, QString> &map) {
    if (map == readOwnerMap())
        return;
    if (map.isEmpty()) {
        UserDefaults::shared().remove(cloudOwnersKey);
        return;
    }
    QVariantMap v;
    for (auto it = map.begin(); it != map.end(); ++it)
        v.insert(it.key(), it.value());
    UserDefaults::shared().setValue(cloudOwnersKey, v);
}

// Drops entries whose key is not a UUID or whose profile is not in keep. Keys are parsed and
// written again with uuidText, so another spelling of the same id ends up in the form that the
// lookups use.
QMap<QString, QString> ProfileStorage::prunedOwnerMap(const QMap<QString, QString> &map,
                                                      const QList<VPNProfile> &keep) const {
    QSet<QUuid> ids;
    for (const VPNProfile &p : keep)
        ids.insert(p.id);
    QMap<QString, QString> out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const auto id = parseUUID(it.key());
        if (id && ids.contains(*id))
            out.insert(uuidText(*id), it.value());
    }
    return out;
}

void ProfileStorage::removeOwnerEntry(const QUuid &id) {
    QMap<QString, QString> map = readOwnerMap();
    if (map.remove(uuidText(id)) > 0)
        writeOwnerMap(map);
}

void ProfileStorage::recordCloudOwner(const QUuid &profileId) {
    const auto &vault = CryptoMgr::shared().currVeskId;
    // Without a current vault the profile stays unowned until assignUnownedProfiles claims it.
    if (!vault || vault->isEmpty())
        return;
    QMap<QString, QString> map = readOwnerMap();
    const QString key = uuidText(profileId);
    // The first owner stays: editing a profile while another vault is current does not move it
    // there.
    if (map.contains(key))
        return;
    map.insert(key, *vault);
    writeOwnerMap(map);
}

// Gives veskId each listed profile that has no entry. Existing owners are kept, and entries of
// profiles no longer listed are dropped on the way.
void ProfileStorage::assignUnownedProfiles(const QString &veskId) {
    QMap<QString, QString> map = prunedOwnerMap(readOwnerMap(), m_profiles);
    for (const VPNProfile &p : std::as_const(m_profiles))
        if (!map.contains(uuidText(p.id)))
            map.insert(uuidText(p.id), veskId);
    writeOwnerMap(map);
}

QList<VPNProfile> ProfileStorage::profilesOwnedBy(const QString &veskId) const {
    const auto map = readOwnerMap();
    QList<VPNProfile> out;
    // value() returns a default string for a missing key, so the contains() test keeps an unowned
    // profile from matching an empty veskId.
    for (const VPNProfile &p : m_profiles)
        if (map.value(uuidText(p.id)) == veskId && map.contains(uuidText(p.id)))
            out << p;
    return out;
}

// The exact complement of profilesOwnedBy: unowned profiles are included here.
QList<VPNProfile> ProfileStorage::profilesNotOwnedBy(const QString &veskId) const {
    const auto map = readOwnerMap();
    QList<VPNProfile> out;
    for (const VPNProfile &p : m_profiles)
        if (!map.contains(uuidText(p.id)) || map.value(uuidText(p.id)) != veskId)
            out << p;
    return out;
}

// ---- load and save ----

void ProfileStorage::load() {
    publish({});
    m_storedListUnreadable = false;
    m_undecodable.clear();
    m_loadedIds.clear();
    m_heldRecords.clear();

    auto unreadable = [this](const DecodingError &e) {
        m_storedListUnreadable = true;
        AppLogger::error(QStringLiteral("Failed to load profiles: ") + errDesc(e));
    };
    UserDefaults &d = UserDefaults::shared();
    const auto data = d.data(storageKey);
    if (!data) {
        // A key that exists but holds no bytes is an unreadable list, to be backed up by the next
        // save. Only a key that is absent means a fresh start, where the owner map is cleared too.
        // The unreadable cases leave the owner map alone.
        if (d.contains(storageKey)) {
            unreadable(DecodingError(DecodingError::notData, QStringLiteral("The stored value is not data")));
            return;
        }
        writeOwnerMap({});
        AppLogger::info(QStringLiteral("No saved profiles"));
        return;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*data, &err);
    if (err.error != QJsonParseError::NoError) {
        unreadable(DecodingError(DecodingError::notJSON, err.errorString()));
        return;
    }
    if (!doc.isArray()) {
        unreadable(DecodingError(DecodingError::notAnArray, QStringLiteral("The stored value is not a list")));
        return;
    }

    // Record by record, so one bad record does not cost the others.
    const QJsonArray array = doc.array();
    // decoded and raws grow together, so the same index gives a profile and the stored record it
    // came from.
    QList<VPNProfile> decoded;
    QList<QJsonValue> raws;
    for (qsizetype i = 0; i < array.size(); ++i) {
        QString why;
        if (auto p = VPNProfile::fromJson(array.at(i), &why)) {
            decoded << *p;
            raws << array.at(i);
            m_loadedIds << p->id;
        } else {
            // Remembers the index of the last decoded record before this one. For stored records
            // A, bad, B the bad one gets 0, the index of A; a bad first record gets -1.
            m_undecodable << UndecodableRecord{m_loadedIds.size() - 1, array.at(i)};
            AppLogger::error(QStringLiteral("Failed to load profile record %1: %2").arg(i).arg(why));
        }
    }

    QList<VPNProfile> migrated;
    bool movedSecrets = false;
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        VPNProfile p = decoded.at(i);
        try {
            // Lenient, so a locked keyring does not stop loading: the text comes back with markers
            // and the secrets wait in memory.
            p.rawConfig = ProfileSecretStore::prepareForStorage(p, false);
        } catch (const std::exception &) {
            // On failure the profile is listed as decoded and counts as unchanged below.
            p = decoded.at(i);
        }
        if (p != decoded.at(i)) {
            // While the secrets are held only in memory, the stored record is their one lasting
            // copy, so it is kept for save() to write back unaltered.
            if (ProfileSecretStore::hasHeldSecrets(p.id))
                m_heldRecords.insert(p.id, HeldRecord{p, raws.at(i)});
            else
                movedSecrets = true;
        }
        migrated << p;
    }
    publish(migrated);
    writeOwnerMap(prunedOwnerMap(readOwnerMap(), migrated));
    AppLogger::info(QStringLiteral("Loaded ") + QString::number(migrated.size()) + QStringLiteral(" profiles"));
    // save() works from m_profiles, so this must come after publish().
    if (migrated != decoded) {
        save();
        if (movedSecrets)
            AppLogger::info(QStringLiteral("Removed plaintext profile secrets"));
    }
}

void ProfileStorage::save() {
    UserDefaults &d = UserDefaults::shared();
    if (m_storedListUnreadable) {
        // Once, before the list replaces it: nothing the user adds may
        // vanish, and neither may what was there.
        m_storedListUnreadable = false;
        if (d.contains(storageKey)) {
            const QString stamp = Clock::shared().now().toUTC().toString(QStringLiteral("yyyyMMddHHmmss"));
            QString key = unreadableBackupPrefix + stamp;
            // A second backup made within the same second gets the suffix -2, the next -3, so no
            // earlier backup is overwritten.
            for (int n = 2; d.contains(key); ++n)
                key = unreadableBackupPrefix + stamp + u'-' + QString::number(n);
            // Copies the value in whatever type it has, which also covers a stored value that is
            // not data.
            d.setValue(key, d.value(storageKey));
            AppLogger::warning(QStringLiteral("Kept the unreadable profile list under ") + key);
        }
    }

    // Undecodable records go back after the nearest decoded record that
    // preceded them and is still listed.
    QSet<QUuid> listed;
    for (const VPNProfile &p : std::as_const(m_profiles))
        listed.insert(p.id);
    QJsonArray array;
    QHash<QUuid, QList<QJsonValue>> following;
    for (const UndecodableRecord &r : std::as_const(m_undecodable)) {
        // Walks back to a loaded profile that is still listed. With A, B, bad the record starts at
        // index 1; if B was deleted it follows A, and if both were deleted j reaches -1 and it
        // goes to the front.
        qsizetype j = r.after;
        while (j >= 0 && !listed.contains(m_loadedIds.at(j)))
            --j;
        if (j < 0)
            array.append(r.raw);
        else
            following[m_loadedIds.at(j)].append(r.raw);
    }
    for (const VPNProfile &p : std::as_const(m_profiles)) {
        // The original record is written only while the profile is still exactly as migrated and
        // its secrets are still held. After an edit or a successful flush the profile's own JSON,
        // with markers, takes its place.
        const auto held = m_heldRecords.constFind(p.id);
        if (held != m_heldRecords.constEnd() && held->migrated == p && ProfileSecretStore::hasHeldSecrets(p.id))
            array.append(held->raw);
        else
            array.append(p.toJson());
        // take() removes the entry, so if two listed profiles share an id the records are written
        // once, after the first.
        for (const QJsonValue &raw : following.take(p.id))
            array.append(raw);
    }
    const QByteArray bytes = sortedJSONData(array);
    // Saving an unchanged list writes nothing.
    if (d.data(storageKey) == bytes)
        return;
    d.setValue(storageKey, bytes);
}

void ProfileStorage::onSecretStorageReadable() {
    const QSet<QUuid> written = ProfileSecretStore::flushHeldSecrets();
    bool changed = false;
    // Once the secrets are written, the original record is no longer needed, and the save below
    // replaces it with the marker version. Written ids without a held record cause no save.
    for (const QUuid &id : written)
        changed |= m_heldRecords.remove(id) > 0;
    if (changed)
        save();
}

// ---- changes ----

bool ProfileStorage::addOrUpdate(VPNProfile profile) {
    try {
        // Strict, and done before anything else: if the secrets cannot be written, the list and
        // the stored records stay as they were and only the error message changes.
        profile.rawConfig = ProfileSecretStore::prepareForStorage(profile, true);
    } catch (const std::exception &e) {
        reportSecretsFailure(e);
        return false;
    }
    m_heldRecords.remove(profile.id);
    QList<VPNProfile> list = m_profiles;
    QString message;
    auto it = std::find_if(list.begin(), list.end(), [&](const VPNProfile &p) { return p.id == profile.id; });
    if (it != list.end()) {
        *it = profile;
        message = QStringLiteral("Updated profile: ") + profile.name;
    } else {
        list << profile;
        message = QStringLiteral("Added profile: ") + profile.name;
    }
    // Directly connected slots run here, before the owner entry and the stored list are written.
    publish(list);
    AppLogger::info(message);
    recordCloudOwner(profile.id);
    save();
    setErrorMsg(std::nullopt);
    return true;
}

bool ProfileStorage::update(VPNProfile profile) {
    QList<VPNProfile> list = m_profiles;
    auto it = std::find_if(list.begin(), list.end(), [&](const VPNProfile &p) { return p.id == profile.id; });
    // Unlike addOrUpdate this never adds. The check comes before the secrets are prepared, so no
    // bundle is written for a profile that is not listed.
    if (it == list.end()) {
        AppLogger::warning(QStringLiteral("Update failed; profile not found: ") + uuidText(profile.id));
        return false;
    }
    try {
        profile.rawConfig = ProfileSecretStore::prepareForStorage(profile, true);
    } catch (const std::exception &e) {
        reportSecretsFailure(e);
        return false;
    }
    m_heldRecords.remove(profile.id);
    *it = profile;
    publish(list);
    recordCloudOwner(profile.id);
    AppLogger::info(QStringLiteral("Updated profile: ") + profile.name);
    save();
    setErrorMsg(std::nullopt);
    return true;
}

void ProfileStorage::deleteProfile(const VPNProfile &profile) {
    QList<VPNProfile> list = m_profiles;
    // Matches by id alone, so the caller's copy may be out of date. The cleanup below runs even if
    // the id was not listed.
    list.removeIf([&](const VPNProfile &p) { return p.id == profile.id; });
    publish(list);
    m_heldRecords.remove(profile.id);
    ProfileSecretStore::removeSecrets(profile.id);
    clearProfileDefaults(profile.id);
    removeOwnerEntry(profile.id);
    AppLogger::info(QStringLiteral("Deleted profile: ") + profile.name);
    save();
}

QSet<QUuid> ProfileStorage::removeLoginAuthorizedProfiles() {
    // Done even when no profile qualifies for removal.
    clearHostedNodeDefaults();
    QList<VPNProfile> kept, removed;
    // || binds tighter than ?:, so either condition sends the profile to removed.
    for (const VPNProfile &p : std::as_const(m_profiles))
        (p.isBuiltIn || p.hostedNodeId ? removed : kept) << p;
    if (removed.isEmpty())
        return {};
    publish(kept);
    QSet<QUuid> ids;
    for (const VPNProfile &p : std::as_const(removed)) {
        ids.insert(p.id);
        m_heldRecords.remove(p.id);
        ProfileSecretStore::removeSecrets(p.id);
        clearProfileDefaults(p.id);
        removeOwnerEntry(p.id);
    }
    AppLogger::info(QStringLiteral("Removed ") + QString::number(removed.size())
                    + QStringLiteral(" login-authorized profiles"));
    save();
    return ids;
}

// Replaces all profiles owned by ownerVeskId with remote and returns those that dropped out. If
// the vault owns A and B, C is unowned and remote holds A and D, the list becomes C, A, D and B is
// returned. The secrets and defaults of returned profiles are not deleted here.
std::optional<QList<VPNProfile>> ProfileStorage::replaceCloudProfiles(const QList<VPNProfile> &remote,
                                                                      const QString &ownerVeskId) {
    // One snapshot serves the whole call, so ownedByVault still answers by the old owners after
    // the new map is written.
    const QMap<QString, QString> owners = readOwnerMap();
    auto ownedByVault = [&](const VPNProfile &p) {
        const auto it = owners.constFind(uuidText(p.id));
        return it != owners.constEnd() && *it == ownerVeskId;
    };
    QList<VPNProfile> incoming;
    QSet<QUuid> incomingIds;
    QSet<QUuid> newlyHeld;
    bool secretsOnlyInMemory = false;
    for (VPNProfile p : remote) {
        const QString received = p.rawConfig;
        // Tells secrets already waiting from an earlier call apart from those this call puts in
        // memory. Only the latter are dropped if nothing is applied.
        const bool heldBefore = ProfileSecretStore::hasHeldSecrets(p.id);
        try {
            p.rawConfig = ProfileSecretStore::prepareForStorage(p, false);
        } catch (const std::exception &) {
        }
        if (p.rawConfig != received && ProfileSecretStore::hasHeldSecrets(p.id)) {
            secretsOnlyInMemory = true;
            if (!heldBefore)
                newlyHeld.insert(p.id);
        }
        incomingIds.insert(p.id);
        incoming << p;
    }
    // Stored with markers while the secrets wait in memory, the received
    // profiles would lose their keys at the next start: apply nothing now.
    if (secretsOnlyInMemory) {
        for (const QUuid &id : std::as_const(newlyHeld))
            ProfileSecretStore::dropHeldSecrets(id);
        AppLogger::warning(QStringLiteral("[ProfileStorage] Cloud profiles not applied while secure storage is unavailable"));
        return std::nullopt;
    }

    QList<VPNProfile> kept;
    for (const VPNProfile &p : std::as_const(m_profiles))
        if (!ownedByVault(p))
            kept << p;
    QList<VPNProfile> removed;
    for (const VPNProfile &p : std::as_const(m_profiles))
        if (ownedByVault(p) && !incomingIds.contains(p.id))
            removed << p;

    QMap<QString, QString> nextOwners = prunedOwnerMap(owners, kept);
    for (const VPNProfile &p : std::as_const(incoming))
        nextOwners.insert(uuidText(p.id), ownerVeskId);
    // Written even if the list proves unchanged, because pruning may have dropped stale entries.
    writeOwnerMap(nextOwners);

    const QList<VPNProfile> next = kept + incoming;
    // The comparison depends on order, and vault profiles go last, so a mixed list is rearranged
    // and saved once. If the lists are equal, removed is empty, since a removed profile would be
    // missing from next.
    if (next == m_profiles)
        return removed;
    publish(next);
    save();
    return removed;
}

// Each key is a fixed prefix followed by the id in uuidText form. A new per-profile setting needs
// its own line here, or it would outlive the profile.
void ProfileStorage::clearProfileDefaults(const QUuid &id) {
    UserDefaults &d = UserDefaults::shared();
    const QString text = uuidText(id);
    d.remove(QStringLiteral("vpn_username_") + text);
    d.remove(QStringLiteral("vpn_auto_submit_") + text);
    d.remove(QStringLiteral("tovi.profileActivity.") + text);
}

} // namespace tovi
