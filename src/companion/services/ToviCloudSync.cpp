// One sync round (read, decide, merge, compare-and-swap write) and the apply
// of a snapshot to the local stores.
#include "companion/services/ToviCloudState.h"

#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/services/CloudSyncKeys.h"
#include "companion/services/ToviAppDataAPI.h"
#include "companion/services/ToviCloudProfileCodec.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"

#include <QCoreApplication>

namespace tovi {

namespace {

// The profile list travels as one entry of the defaults map but is handled apart from the other
// settings: mergePayloads hands it to the codec, and applyRemote writes it through ProfileStorage
// instead of UserDefaults.
const QString profilesKey = QStringLiteral("tovi.profiles");

// A missing key gives nullopt, while a key holding an empty array gives an engaged optional.
// mergeValue needs that difference to tell a deletion from an empty value.
std::optional<QByteArray> entry(const ToviCloudState::Entries &map, const QString &key) {
    const auto it = map.constFind(key);
    return it == map.cend() ? std::nullopt : std::optional<QByteArray>(*it);
}

QString quotedList(const QStringList &keys) {
    QStringList quoted;
    for (const QString &k : keys)
        quoted << u'"' + k + u'"';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

// What a synced setting must hold for the settings that read it.
bool settingTypeFits(const QString &key, const QVariant &value) {
    // The stored type must match exactly and nothing is converted: an integer 1 for
    // autoCheckUpdates is refused, because only a real Bool passes.
    if (key == QStringLiteral("autoCheckUpdates") || key.startsWith(QStringLiteral("vpn_auto_submit_")))
        return value.typeId() == QMetaType::Bool;
    return value.typeId() == QMetaType::QString;
}

} // namespace

// ---- merge

std::optional<QByteArray> ToviCloudState::mergeValue(const std::optional<QByteArray> &base,
                                                     const std::optional<QByteArray> &local,
                                                     const std::optional<QByteArray> &remote) {
    // Three-way choice in which local wins once it differs from base, even if remote changed too.
    // With base A, local A, remote B the result is B; with base A, local C, remote B it is C.
    // Local absent with base A and remote B gives nullopt, so a local deletion holds.
    return local == base ? remote : local;
}

// Merges key by key over the union of the three maps, so that an entry added on one side alone is
// seen as well. A key whose merged value is nullopt is left out, which is how a deletion reaches
// the result.
ToviCloudState::Entries ToviCloudState::mergeMaps(const Entries &base, const Entries &local, const Entries &remote) {
    Entries out;
    QSet<QString> keys;
    for (const Entries *m : {&base, &local, &remote})
        for (auto it = m->cbegin(); it != m->cend(); ++it)
            keys.insert(it.key());
    for (const QString &k : std::as_const(keys))
        if (auto v = mergeValue(entry(base, k), entry(local, k), entry(remote, k)))
            out.insert(k, *v);
    return out;
}

ToviCloudState::Payload ToviCloudState::mergePayloads(const Payload &base, const Payload &local, const Payload &remote) {
    Payload out;
    out.defaults = mergeMaps(base.defaults, local.defaults, remote.defaults);
    // mergeMaps has just treated the profile list as one opaque value. The codec's result replaces
    // that entry, or removes it when the codec returns none. A codec Failure passes through to
    // reconcile, which then keeps both sides as they are.
    const auto profiles = ToviCloudProfileCodec::merge(entry(base.defaults, profilesKey), entry(local.defaults, profilesKey),
                                                       entry(remote.defaults, profilesKey));
    if (profiles)
        out.defaults.insert(profilesKey, *profiles);
    else
        out.defaults.remove(profilesKey);
    out.keychain = mergeMaps(base.keychain, local.keychain, remote.keychain);
    return out;
}

// The version may arrive as a string or as an integer, and both leave here as a string: the
// integer 7 becomes "7". Callers treat nullopt as a broken reply.
std::optional<QString> ToviCloudState::readServerVer(const MsgValue::Map &reply) {
    const MsgValue *ver = MsgValue::find(reply, QStringLiteral("ver"));
    if (!ver)
        return std::nullopt;
    if (ver->asString() && !ver->asString()->isEmpty())
        return *ver->asString();
    if (const auto n = Msgpck::int64(ver))
        return QString::number(*n);
    return std::nullopt;
}

// ---- the round

bool ToviCloudState::isCurrentRound(qint64 session, qint64 schedule) const {
    // Asked again after awaits, since logout, a new session or a newer schedule can come while a
    // coroutine is suspended. A round whose numbers no longer match must stop before it touches
    // local state.
    if (!m_active || m_sessionGeneration != session || m_syncScheduleGeneration != schedule)
        return false;
    const CryptoMgr &crypto = CryptoMgr::shared();
    // The round's session number has to match CryptoMgr's counter as well as this object's own, so
    // a change in either one ends the round.
    if (!crypto.appCapabilities.contains(QStringLiteral("app_data")) || crypto.sessionGeneration() != session)
        return false;
    const std::optional<QString> conn = crypto.connId();
    return conn && conn->startsWith(QStringLiteral("app."));
}

// Runs the steps in order: file key, read, then reconcile, which may write. True means the round
// came to a settled end, which includes a denied key; false means it failed, was overtaken, or the
// object went away. Round lives in this coroutine's frame and is passed on by reference, so the
// tasks that take it have to be awaited here.
QCoro::Task<bool> ToviCloudState::performSync(CancellationToken token) {
    // The object can be destroyed while the coroutine is suspended. The pointer is tested after an
    // await and before any member is used.
    QPointer<ToviCloudState> self(this);
    if (!m_active || !CryptoMgr::shared().appCapabilities.contains(QStringLiteral("app_data")))
        co_return false;
    // Both generation counters are captured now; the later checks compare them with the live
    // values.
    Round round{m_sessionGeneration, m_syncScheduleGeneration, {}, 0, {}, token};
    if (!round.current(*this))
        co_return false;
    auto keyTask = ensureFileKey(round.session, round.schedule, token);
    const FileKeyResult key = co_await std::move(keyTask);
    if (!self)
        co_return false;
    // A denied key counts as settled, so the round ends with true and the file is not read.
    if (key.outcome == FileKeyOutcome::denied)
        co_return true;
    if (!key.key || !round.current(*this))
        co_return false;
    round.key = *key.key;
    auto fetching = fetchRemote(round);
    RemoteFetch fetch = co_await std::move(fetching);
    if (!self || fetch.failed)
        co_return false;
    auto reconciling = reconcile(std::move(fetch), round);
    co_return co_await std::move(reconciling);
}

// Reads and opens the cloud file without changing the synced stores. A readable reply without data
// is a success that carries no snapshot, only the server version; errors, stale rounds and
// unreadable data return a default RemoteFetch.
QCoro::Task<ToviCloudState::RemoteFetch> ToviCloudState::fetchRemote(Round &round) {
    QPointer<ToviCloudState> self(this);
    auto request = m_deps.call(QStringLiteral("app_get_data"), MsgValue::Map{}, round.token);
    const QVAPI::ActionResult reply = co_await std::move(request);
    if (!self || !round.current(*this))
        co_return RemoteFetch{};
    if (const auto *error = std::get_if<QVAPI::APIError>(&reply)) {
        AppLogger::warning(QStringLiteral("[ToviCloudState] app_get_data failed; preserving local data"));
        warnIfAuthorizationLost(*error);
        co_return RemoteFetch{};
    }
    const MsgValue::Map &body = std::get<MsgValue::Map>(reply);
    const MsgValue *fileId = MsgValue::find(body, QStringLiteral("file_id"));
    const std::optional<QString> serverVer = readServerVer(body);
    if (!fileId || !fileId->asString() || fileId->asString()->isEmpty() || !serverVer) {
        AppLogger::error(QStringLiteral("[ToviCloudState] QV AppData response missing file_id/ver"));
        co_return RemoteFetch{};
    }
    // The first reply fixes which file this object works with. A later reply that names another
    // file is refused before its data is opened, so two files are not merged into each other.
    if (!m_appFileBinding) {
        m_appFileBinding = *fileId->asString();
    } else if (*m_appFileBinding != *fileId->asString()) {
        AppLogger::error(QStringLiteral("[ToviCloudState] QV AppData file_id changed within session"));
        co_return RemoteFetch{};
    }
    const std::optional<QByteArray> sealed = ToviAppDataAPI::binaryField(QStringLiteral("data_encrypted"), body);
    // An empty file still yields its server version, because the first upload has to name the
    // version it expects to replace.
    if (!sealed || sealed->isEmpty())
        co_return RemoteFetch{false, std::nullopt, *serverVer, false};
    const std::optional<Opened> opened = decryptSnapshot(*sealed, round.key, legacyFormAllowed());
    std::optional<Snapshot> snapshot = opened ? validateSnapshot(opened->plaintext) : std::nullopt;
    if (!snapshot) {
        AppLogger::error(QStringLiteral("[ToviCloudState] QV AppData decryption or format validation failed"));
        co_return RemoteFetch{};
    }
    // Set only after decryption and validation have both succeeded. It is the same mark that
    // uploadSnapshot leaves after a write.
    if (!opened->legacyForm)
        PlainStore::shared().set(QStringLiteral("1"), QStringLiteral("cloud.noncePrefixed.") + syncScope());
    // Done before the snapshot leaves this method, because reconcile compares payloads with plain
    // equality.
    snapshot->payload = normalizePayload(snapshot->payload);
    co_return RemoteFetch{false, std::move(snapshot), *serverVer, opened->legacyForm};
}

// Decides who wins, with L the local version, V the file's version and S the server version a
// write must match. A file without data receives the local payload. Pending local edits lead to a
// three-way merge. Without edits, a newer file, or an equal version with other contents, is
// applied here; equal version and contents need no new data; a higher local version is uploaded.
QCoro::Task<bool> ToviCloudState::reconcile(RemoteFetch fetch, Round &round) {
    if (!round.current(*this))
        co_return false;
    Payload local = collectLocalPayload();
    // An edit whose debounced detection has not run yet is a local change:
    // deciding without it would let the file overwrite it.
    if (local != m_lastObservedPayload)
        takeLocalChange(local);
    // Read after takeLocalChange, as is isDirty() below, so that an edit recorded there takes part
    // in the decision.
    const qint64 L = localVersion();
    // The decoded list is dropped, since the call serves as a check: local profiles that cannot be
    // decoded end the round before anything is written to the file.
    try {
        (void)ToviCloudProfileCodec::decodeProfiles(entry(local.defaults, profilesKey));
    } catch (const ToviCloudProfileCodec::Failure &) {
        AppLogger::error(QStringLiteral("[ToviCloudState] Local profiles format validation failed; sync aborted"));
        co_return false;
    }
    const QString S = fetch.serverVer;
    if (!fetch.snapshot) {
        // Nothing exists on either side, so an empty baseline is recorded and no upload is made.
        if (local.isEmpty()) {
            saveBaseline(Payload{});
            setDirty(false);
            co_return true;
        }
        // A first upload carries at least version 1: L = 0 gives 1, L = 5 stays 5. The empty
        // conflict base means that, if another device writes first, the next merge counts each
        // local entry as an addition.
        auto uploading = upload(Snapshot{1, L >= 2 ? L : 1, local}, Payload{}, round, S);
        co_return co_await std::move(uploading);
    }
    const Snapshot remote = std::move(*fetch.snapshot);
    const qint64 V = remote.version;
    // A file in the fixed-nonce form is written again in the current form
    // once the local state agrees with it.
    const auto rewriteLegacy = [&] { return upload(Snapshot{1, nextVersion(V), remote.payload}, remote.payload, round, S); };
    if (isDirty()) {
        // Without a stored baseline the merge runs against an empty one. Local entries then win as
        // additions, and entries found only in the file are kept, so nothing is lost for want of
        // history.
        const Payload base = loadBaseline(true).value_or(Payload{});
        Payload merged;
        try {
            merged = mergePayloads(base, local, remote.payload);
        } catch (const ToviCloudProfileCodec::Failure &) {
            AppLogger::error(QStringLiteral("[ToviCloudState] Invalid profile merge input; preserving local and remote data"));
            co_return false;
        }
        // The stores are read again because the merge is valid only for the payload it started
        // from. If they moved, nothing is written and another round is requested; that is no
        // failure, hence true.
        if (collectLocalPayload() != local) {
            m_needsAnotherSync = true;
            co_return true;
        }
        // The merge added nothing to the file, so the remote snapshot is taken with its own
        // version and no new one is made.
        if (merged == remote.payload) {
            const bool ok = applyRemote(remote, true);
            if (!ok || !fetch.legacyForm)
                co_return ok;
            auto rewriting = rewriteLegacy();
            co_return co_await std::move(rewriting);
        }
        // The new version is derived from the higher side: L = 4 and V = 6 give nextVersion(6).
        const Snapshot next{1, nextVersion(std::max(L, V)), merged};
        // The merged state is applied here before the upload. Passing false leaves the baseline
        // alone, because the file does not hold this payload yet.
        if (!applyRemote(next, false))
            co_return false;
        // applyRemote has just cleared the flag. It is raised again until uploadSnapshot confirms
        // the write, so that a failed upload is merged again in a later round.
        setDirty(true);
        auto uploading = upload(next, remote.payload, round, S);
        co_return co_await std::move(uploading);
    }
    // No edits are pending here, so the file also wins a tie: with L = V = 5 and different
    // contents the remote payload is applied.
    if (L < V || (L == V && local != remote.payload)) {
        if (collectLocalPayload() != local) {
            m_needsAnotherSync = true;
            co_return true;
        }
        const bool ok = applyRemote(remote, true);
        if (!ok || !fetch.legacyForm)
            co_return ok;
        auto rewriting = rewriteLegacy();
        co_return co_await std::move(rewriting);
    }
    // Both sides agree, and at most the baseline needs to be brought into line, for instance when
    // none was stored.
    if (L == V) {
        const std::optional<Payload> base = loadBaseline(true);
        if (!base || *base != local)
            saveBaseline(local);
        if (!fetch.legacyForm)
            co_return true;
        auto rewriting = rewriteLegacy();
        co_return co_await std::move(rewriting);
    }
    // What remains is L > V without pending edits: the local payload replaces the file's contents
    // unmerged.
    auto uploading = upload(Snapshot{1, L, local}, remote.payload, round, S);
    co_return co_await std::move(uploading);
}

// Writes the snapshot and, on a version conflict, reads and reconciles again. reconcile can call
// back into upload, and conflictCount in the shared Round bounds that recursion. The snapshot,
// base and version are taken by value, so they stay alive across the awaits.
QCoro::Task<bool> ToviCloudState::upload(Snapshot snapshot, Payload conflictBase, Round &round, QString serverVer) {
    QPointer<ToviCloudState> self(this);
    auto writing = uploadSnapshot(snapshot, round, serverVer);
    const UploadOutcome outcome = co_await std::move(writing);
    if (!self)
        co_return false;
    if (outcome != UploadOutcome::conflict)
        co_return outcome == UploadOutcome::written;
    // conflictBase is the remote payload the refused snapshot was built on. With it as baseline,
    // the next merge sees just what changed since, and the dirty flag sends reconcile into its
    // merge branch even if this round began clean.
    saveBaseline(conflictBase);
    setDirty(true);
    if (round.conflictCount >= maxConflicts) {
        AppLogger::warning(QStringLiteral("[ToviCloudState] AppData CAS conflicts exceeded retry limit"));
        co_return false;
    }
    try {
        // The wait doubles with each conflict: 0.2, 0.4, 0.8 for counts 0, 1 and 2. Cancelling the
        // token ends the round here.
        co_await Clock::shared().sleep(0.2 * double(1 << round.conflictCount), round.token);
    } catch (const CancellationError &) {
        co_return false;
    }
    if (!self || !isCurrentRound(round.session, round.schedule))
        co_return false;
    ++round.conflictCount;
    if (round.token.isCancelled())
        co_return false;
    auto fetching = fetchRemote(round);
    RemoteFetch fetch = co_await std::move(fetching);
    if (!self || fetch.failed)
        co_return false;
    auto reconciling = reconcile(std::move(fetch), round);
    co_return co_await std::move(reconciling);
}

// Makes one conditional write: serverVer goes along, and a conflict error means the file has moved
// on since it was read. The local version and baseline change only after a reply with a valid
// version.
QCoro::Task<ToviCloudState::UploadOutcome> ToviCloudState::uploadSnapshot(Snapshot snapshot, Round &round,
                                                                          QString serverVer) {
    QPointer<ToviCloudState> self(this);
    if (!round.current(*this))
        co_return UploadOutcome::failed;
    const std::optional<QByteArray> sealed = encryptSnapshot(encodeSnapshot(snapshot), round.key.key);
    if (!sealed)
        co_return UploadOutcome::failed;
    auto request = m_deps.setData(*sealed, serverVer, round.token);
    const QVAPI::ActionResult reply = co_await std::move(request);
    // A round overtaken during the request reports failure even if the server took the data. The
    // bookkeeping stays as it was, and a later round reads the file afresh.
    if (!self || !round.current(*this))
        co_return UploadOutcome::failed;
    if (const auto *error = std::get_if<QVAPI::APIError>(&reply)) {
        if (error->kind == QVAPI::APIError::Kind::server && error->text == QStringLiteral("file_ver_conflict")) {
            AppLogger::info(QStringLiteral("[ToviCloudState] AppData CAS conflict; rereading and merging"));
            co_return UploadOutcome::conflict;
        }
        AppLogger::warning(QStringLiteral("[ToviCloudState] app_set_data failed; preserving pending sync flag"));
        warnIfAuthorizationLost(*error);
        co_return UploadOutcome::failed;
    }
    const std::optional<QString> ver = readServerVer(std::get<MsgValue::Map>(reply));
    if (!ver) {
        AppLogger::error(QStringLiteral("[ToviCloudState] app_set_data response missing ver"));
        co_return UploadOutcome::failed;
    }
    AppLogger::info(QStringLiteral("[ToviCloudState] QV AppData CAS write completed, server ver=") + *ver);
    // The file now holds the nonce-prefixed form: a fixed-nonce file after
    // this is a replay.
    PlainStore::shared().set(QStringLiteral("1"), QStringLiteral("cloud.noncePrefixed.") + syncScope());
    // Version and baseline describe what the file now holds, which is the uploaded snapshot and
    // not necessarily the present local state.
    setLocalVersion(snapshot.version);
    saveBaseline(snapshot.payload);
    // The stores may have changed while the request was under way. If they still match, the device
    // is clean; otherwise it stays dirty and another round uploads the difference against the new
    // baseline.
    m_lastObservedPayload = collectLocalPayload();
    if (m_lastObservedPayload == snapshot.payload) {
        setDirty(false);
        m_unconvergedUploads = 0;
        AppLogger::info(QStringLiteral("[ToviCloudState] QV AppData sync completed v") + QString::number(snapshot.version));
    } else {
        AppLogger::warning(
            QStringLiteral("[ToviCloudState] Sync has not converged: defaults=") +
            quotedList(differingKeys(m_lastObservedPayload.defaults, snapshot.payload.defaults, 20)) +
            QStringLiteral(" keychain=") +
            quotedList(differingKeys(m_lastObservedPayload.keychain, snapshot.payload.keychain, 20)));
        setDirty(true);
        m_needsAnotherSync = true;
        ++m_unconvergedUploads;
    }
    co_return UploadOutcome::written;
}

// ---- apply

bool ToviCloudState::applyRemote(const Snapshot &snapshot, bool fromRemote) {
    // The flag holds for the whole apply, and Clear's destructor drops it on each return path.
    // applied() is emitted while it is still set.
    m_applyingRemote = true;
    struct Clear {
        bool &flag;
        ~Clear() { flag = false; }
    } clear{m_applyingRemote};

    const std::optional<QString> vault = CryptoMgr::shared().currVeskId;
    QList<VPNProfile> decoded;
    try {
        // Without a vault id there is no owner for the profiles, so this case takes the same exit
        // as undecodable data, before any store is touched.
        if (!vault || vault->isEmpty())
            throw ToviCloudProfileCodec::Failure();
        decoded = ToviCloudProfileCodec::decodeProfiles(entry(snapshot.payload.defaults, profilesKey));
    } catch (const ToviCloudProfileCodec::Failure &) {
        AppLogger::error(QStringLiteral("[ToviCloudState] Invalid remote profile state"));
        return false;
    }
    ProfileStorage &storage = ProfileStorage::shared();
    const QList<VPNProfile> merged = VPNProfile::mergeRemote(decoded, storage.profiles());
    QSet<QUuid> otherIds;
    QSet<qint64> otherNodes;
    // Profiles of other vaults on this device have to survive the apply. Their ids guard their
    // secrets and scoped settings in the steps below.
    for (const VPNProfile &p : storage.profilesNotOwnedBy(*vault)) {
        otherIds.insert(p.id);
        if (p.hostedNodeId)
            otherNodes.insert(*p.hostedNodeId);
    }
    QSet<QUuid> mergedIds;
    for (const VPNProfile &p : merged)
        mergedIds.insert(p.id);
    if (mergedIds.intersects(otherIds)) {
        AppLogger::error(QStringLiteral("[ToviCloudState] Remote profile UUID conflicts with local data from another Vesk"));
        return false;
    }
    // What this apply may change, as it was: when a later step fails (the
    // profile store can still refuse), it is put back, so that an apply
    // leaves either the whole snapshot or nothing of it.
    UserDefaults &defaults = UserDefaults::shared();
    // The profiles present now are included too, since one that the snapshot lacks may lose its
    // secrets and must be restorable.
    QSet<QUuid> touchedIds = otherIds | mergedIds;
    for (const VPNProfile &p : storage.profiles())
        touchedIds.insert(p.id);
    const SecretEntries secretsBefore = Keychain::shared().profileSecretEntries(touchedIds);
    QHash<QString, QVariant> settingsBefore; // an invalid value: the key was absent
    // Incoming keys are recorded beside the present ones. A key found only in the snapshot is
    // stored as invalid, which tells restore to remove it again.
    for (const QStringList &keys : {defaults.keys(), QStringList(snapshot.payload.defaults.keys())})
        for (const QString &key : keys)
            if (key != profilesKey && isSyncedKeyCandidate(key))
                settingsBefore.insert(key, defaults.value(key));
    const auto restore = [&] {
        for (auto it = settingsBefore.cbegin(); it != settingsBefore.cend(); ++it) {
            if (!it.value().isValid()) {
                if (defaults.value(it.key()).isValid())
                    defaults.remove(it.key());
            } else if (defaults.value(it.key()) != it.value()) {
                defaults.setValue(it.key(), it.value());
            }
        }
        if (!Keychain::shared().replaceProfileSecrets(secretsBefore, otherIds, touchedIds))
            AppLogger::error(QStringLiteral("[ToviCloudState] Failed to restore local Keychain state"));
    };

    // Secrets are replaced before settings and profiles, so a refusal here leaves those two stores
    // as they were.
    if (!Keychain::shared().replaceProfileSecrets(snapshot.payload.keychain, otherIds, mergedIds)) {
        AppLogger::error(QStringLiteral("[ToviCloudState] Failed to write remote Keychain state"));
        return false;
    }

    // A synced setting missing from the snapshot was deleted elsewhere and is removed here too.
    // Only a definite true from isScopedSyncKey spares a key as belonging to another vault's
    // profile.
    for (const QString &key : defaults.keys()) {
        if (key == profilesKey || !isSyncedKeyCandidate(key) || snapshot.payload.defaults.contains(key))
            continue;
        if (isScopedSyncKey(key, otherIds, otherNodes) == std::optional<bool>(true))
            continue;
        defaults.remove(key);
    }
    for (auto it = snapshot.payload.defaults.cbegin(); it != snapshot.payload.defaults.cend(); ++it) {
        const QString &key = it.key();
        if (key == profilesKey || !isSyncedKeyCandidate(key))
            continue;
        // One unusable setting is skipped with its local value kept; it does not fail the whole
        // apply.
        const std::optional<QVariant> value = settingsPlistUnwrap(it.value());
        if (!value || !settingTypeFits(key, *value)) {
            AppLogger::warning(QStringLiteral("[ToviCloudState] Skipping invalid setting: ") + key);
            continue;
        }
        // Compared in wrapped form, the form the snapshot holds, so that an unchanged setting is
        // not written again.
        const QVariant current = defaults.value(key);
        if (current.isValid() && settingsPlistWrap(current) == it.value())
            continue;
        defaults.setValue(key, *value);
    }

    // The profile store comes last, and its refusal rolls back the secrets and settings written
    // above.
    if (!applyCloudProfiles(merged, *vault)) {
        restore();
        return false;
    }
    // Recorded only once the stores have taken the snapshot. The baseline moves just for data that
    // came from the file, as it must mirror the file's contents.
    setLocalVersion(snapshot.version);
    setDirty(false);
    if (fromRemote)
        saveBaseline(snapshot.payload);
    // Read back from the stores instead of copied from the snapshot, because a skipped setting can
    // make the two differ.
    m_lastObservedPayload = collectLocalPayload();
    if (m_deps.reloadAutoCheckSetting)
        m_deps.reloadAutoCheckSetting();
    Q_EMIT applied();
    AppLogger::info(QStringLiteral("[ToviCloudState] Applied QV AppData v") + QString::number(snapshot.version));
    return true;
}

// Swaps in the vault's new profile list and starts cleanup for those that dropped out. False means
// the store refused the list, which makes applyRemote roll back.
bool ToviCloudState::applyCloudProfiles(const QList<VPNProfile> &profiles, const QString &veskId) {
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    // A profile deleted here that the file still holds came back.
    for (const VPNProfile &p : profiles)
        coordinator.requestRestore(p.id);
    const std::optional<QList<VPNProfile>> removed = ProfileStorage::shared().replaceCloudProfiles(profiles, veskId);
    if (!removed)
        return false;
    QList<std::pair<VPNProfile, qint64>> cleanups;
    for (const VPNProfile &p : *removed) {
        NEPreferenceGate::shared().invalidate(p.id);
        // The generation returned by markDeleted travels with the profile to the cleanup callback.
        cleanups.append({p, coordinator.markDeleted(p.id)});
    }
    // The task is not awaited. QCoro starts it at the call, so it runs on by itself, and a failed
    // cleanup does not undo the apply.
    if (!cleanups.isEmpty())
        (void)cleanupRemovedProfiles(std::move(cleanups));
    return true;
}

// Takes the list by value so that it lives in the coroutine frame while the loop is suspended.
// Profiles are cleaned one after another, and a failure is reported without stopping the rest.
QCoro::Task<void> ToviCloudState::cleanupRemovedProfiles(QList<std::pair<VPNProfile, qint64>> removed) {
    QPointer<ToviCloudState> self(this);
    for (const auto &[profile, generation] : removed) {
        if (!self || !m_deps.cleanupRemovedProfile)
            co_return;
        auto cleaning = m_deps.cleanupRemovedProfile(profile, generation);
        const bool ok = co_await std::move(cleaning);
        if (!self)
            co_return;
        if (!ok) {
            AppLogger::error(QStringLiteral(
                "[ToviCloudState] Failed to remove VPN configuration of a profile deleted on another device"));
            if (m_deps.setVpnError)
                m_deps.setVpnError(QCoreApplication::translate("ToviCloudState", "Failed to remove VPN configuration"));
        }
    }
}

} // namespace tovi
