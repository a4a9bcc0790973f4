// Saved hosted profiles kept in step with their nodes and the device key:
// the refresh after a node-list load, and the quick connect that every way
// of connecting a saved node profile goes through.
#include "nodes/manage/HostedVM.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedMember.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "nodes/manage/HostedVMProfiles.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "storage/VPNConfigAddress.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <coroutine>
#include <vector>

namespace tovi {

namespace {

// Registers this device again for saved node profiles that no longer match the device key or the
// node, then hands the new configuration to storage and the WireGuard manager. needsHostedRefresh
// makes that decision for both the pass over saved profiles and the quick connect. Both register
// through registerForProfileRefresh, where callers with the same node and session share one
// running registration. Since session and device key can change during a wait, results are checked
// again before they are stored. The pass skips a profile that fails, while the quick connect falls
// back to the profile it was given.
QString userDescription(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return hostedErrorText(e);
    } catch (...) {
    }
    return QString();
}

} // namespace

// ---- staleness

std::optional<QString> wgConfigValue(const QString &key, const QString &config) {
    const QString wanted = key.toLower();
    // The pair \r\n comes first in the pattern so that it counts as one line break, not two.
    for (const QString &raw : config.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const QString line = raw.trimmed();
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        // Splitting at the first equals sign keeps those at the end of a base64 key: "PublicKey =
        // abc=" gives "abc=". Section headers are not tracked, so the first line with the key
        // wins, whichever section it is in.
        if (line.left(eq).trimmed().toLower() == wanted)
            return line.mid(eq + 1).trimmed();
    }
    return std::nullopt;
}

// Leans towards refreshing: a missing, empty or mistyped stored key gives true, as does an
// unavailable device key. Node fields that are absent or blank are not compared, so with a
// matching key and both fields blank the result is false.
bool needsHostedRefresh(const VPNProfile &profile, const HostedNode &node) {
    const QVariant stored = UserDefaults::shared().value(hostedClientPkKey(node.id));
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    if (stored.typeId() != QMetaType::QString || !deviceKey || stored.toString().isEmpty() ||
        stored.toString() != *deviceKey)
        return true;
    // The host alone on both sides: the node lists its address without the port.
    if (node.serverAddr && !node.serverAddr->trimmed().isEmpty()) {
        // A saved configuration without an endpoint yields an empty string, which differs from the
        // node's address and so asks for a refresh.
        const QString saved = VPNConfigAddress::endpointHostName(profile.rawConfig).value_or(QString()).trimmed();
        if (saved != node.serverAddr->trimmed())
            return true;
    }
    // The last test decides alone. A saved text without a public key compares as empty and counts
    // as stale.
    if (node.serverPk && !node.serverPk->trimmed().isEmpty())
        return wgConfigValue(QStringLiteral("publickey"), profile.rawConfig).value_or(QString()).trimmed() !=
               node.serverPk->trimmed();
    return false;
}

// The device key can be replaced while a registration is under way, so the key used for it is
// compared with the present one. If either is missing, the answer is false.
bool isBoundToCurrentDeviceKey(const HostedKeyBoundProfile &bound) {
    const std::optional<QString> key = hostedDevicePublicKey();
    return key && !bound.clientPk.isEmpty() && *key == bound.clientPk;
}

// ---- coalesced refresh registration

struct HostedVM::RefreshEntry {
    // Tells this entry from a later one under the same key when it is taken out of the table.
    QUuid id;
    bool finished = false;
    // Empty without an error means that the node has not applied the peer yet.
    std::optional<HostedKeyBoundProfile> result;
    std::exception_ptr error;
    // Suspended callers, resumed in the order they joined.
    std::vector<std::coroutine_handle<>> waiters;
};

namespace {

// Lets several coroutines wait for one registration: each gets a copy of the result or the same
// exception. The shared pointer keeps the entry alive after it has left the table.
struct RefreshAwaiter {
    std::shared_ptr<HostedVM::RefreshEntry> entry;
    bool await_ready() const noexcept { return entry->finished; }
    // There is no lock, so joining and finishing must happen on the same thread.
    void await_suspend(std::coroutine_handle<> h) { entry->waiters.push_back(h); }
    std::optional<HostedKeyBoundProfile> await_resume() const {
        if (entry->error)
            std::rethrow_exception(entry->error);
        return entry->result;
    }
};

// Owns a share of the entry for as long as it runs. A failure is stored instead of leaving the
// coroutine, as the waiters would otherwise stay suspended.
QCoro::Task<void> runRefreshEntry(std::shared_ptr<HostedVM::RefreshEntry> entry, HostedNode node, qint64 token) {
    try {
        entry->result = co_await HostedVM::performRefreshRegistration(std::move(node), token);
    } catch (...) {
        entry->error = std::current_exception();
    }
    // Set before the waiters resume, so a coroutine joining from inside one of them passes
    // straight through.
    entry->finished = true;
    // The list is moved out first: a resumed coroutine runs within this loop and must not change
    // the vector being walked.
    for (std::coroutine_handle<> h : std::exchange(entry->waiters, {}))
        h.resume();
}

} // namespace

// One table for the whole process, so separate view models share registrations too.
QHash<HostedVM::RefreshKey, std::shared_ptr<HostedVM::RefreshEntry>> &HostedVM::refreshTasks() {
    static QHash<RefreshKey, std::shared_ptr<RefreshEntry>> table;
    return table;
}

QCoro::Task<std::optional<HostedKeyBoundProfile>> HostedVM::registerForProfileRefresh(HostedNode node) {
    const std::optional<qint64> token = HostedPeerRegistry::shared().sessionToken();
    if (!token || !isHostedSessionCurrent(token))
        throw CancellationError();
    // With the session token in the key, a caller from a new login does not join a registration
    // begun under the old one.
    const RefreshKey key{node.id, *token};
    // The awaiters are named: GCC destroys a temporary of the co_await
    // expression twice, which drops the entry while its task still runs.
    if (const std::shared_ptr<RefreshEntry> running = refreshTasks().value(key)) {
        RefreshAwaiter joined{running};
        co_return co_await joined;
    }
    auto entry = std::make_shared<RefreshEntry>();
    entry->id = QUuid::createUuid();
    // Goes in before the task starts, so that a caller arriving during the registration finds it.
    // If the task ends without suspending, the awaiter below is ready at once.
    refreshTasks().insert(key, entry);
    // Not awaited directly: the callers that join it wait on the entry.
    (void)runRefreshEntry(entry, std::move(node), *token);
    std::optional<HostedKeyBoundProfile> result;
    // The error is held back so that the entry leaves the table on failure too; otherwise later
    // callers would join a finished failure instead of trying again.
    std::exception_ptr error;
    RefreshAwaiter own{entry};
    try {
        result = co_await own;
    } catch (...) {
        error = std::current_exception();
    }
    // The starter began waiting first, so the entry is gone before those who joined resume, and a
    // new call from them starts a new registration. The id check spares an entry that has taken
    // its place.
    if (const std::shared_ptr<RefreshEntry> now = refreshTasks().value(key); now && now->id == entry->id)
        refreshTasks().remove(key);
    if (error)
        std::rethrow_exception(error);
    co_return result;
}

// Has three outcomes: a key-bound profile, nothing when the node has not applied the peer, or an
// exception. A session that ended before or during the registration counts as a cancellation.
// Nothing is stored here.
QCoro::Task<std::optional<HostedKeyBoundProfile>> HostedVM::performRefreshRegistration(HostedNode node,
                                                                                         qint64 token) {
    if (!isHostedSessionCurrent(token))
        throw CancellationError();
    std::function<bool()> intent = [token] { return isHostedSessionCurrent(token); };
    const HostedPeerRegistrationResult registered = co_await registerPeer(node.id, intent);
    if (!isHostedSessionCurrent(token))
        throw CancellationError();
    const ToviAPI::PeerAddResp &reply = registered.first;
    if (!reply.synced)
        co_return std::nullopt;
    const QString clientConfig = hostedClientConfig(reply.conf, node.id, isHostedSSHOnly(node.id));
    VPNProfile p = hostedProfileFor(node, reply.conf, clientConfig);
    if (p.serverAddress.isEmpty())
        p.serverAddress = node.serverAddr.value_or(QString()).trimmed();
    co_return HostedKeyBoundProfile{p, registered.second, std::nullopt, std::nullopt};
}

// ---- refresh after a node-list load

QCoro::Task<void> HostedVM::refreshSavedHostedProfiles(QList<HostedNode> nodes, std::function<bool()> isCurrent) {
    // If the list holds an id twice, the first node is used.
    QHash<qint64, HostedNode> byId;
    for (const HostedNode &n : nodes)
        if (!byId.contains(n.id))
            byId.insert(n.id, n);
    // The loop suspends and updates the store, so it walks its own copies rather than the live
    // list.
    QList<VPNProfile> saved;
    for (const VPNProfile &p : ProfileStorage::shared().profiles())
        if (p.hostedNodeId)
            saved.append(p);
    QPointer<HostedVM> self(this);
    for (const VPNProfile &profile : saved) {
        if (!self || !isCurrent())
            co_return;
        // Just profiles with a node id were collected, so the dereference holds. A profile whose
        // node is not in the list stays as it is.
        const auto it = byId.constFind(*profile.hostedNodeId);
        if (it == byId.cend())
            continue;
        const HostedNode node = *it;
        if (node.status == QLatin1String("locked") || !needsHostedRefresh(profile, node))
            continue;
        // An overlapping pass may already be working on this profile. From the insertion on, each
        // exit with a living view model must call done(), or later passes would skip the profile.
        if (reconcilingProfileIds.contains(profile.id))
            continue;
        reconcilingProfileIds.insert(profile.id);

        std::optional<HostedKeyBoundProfile> result;
        std::exception_ptr error;
        try {
            result = co_await registerForProfileRefresh(node);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return;
        const auto done = [&] { self->reconcilingProfileIds.remove(profile.id); };
        if (!isCurrent()) {
            done();
            co_return;
        }
        if (error) {
            // A failed node is logged without a banner, and the pass goes on to the next profile.
            AppLogger::warning(QStringLiteral("[HostedVM] Failed to refresh hosted profile: ") + node.name +
                               QStringLiteral(", ") + userDescription(error));
            done();
            continue;
        }
        if (!result) {
            // No baseline is given because nobody asked to connect. The intent must exist before
            // polling is started, which otherwise finds nothing to wait for.
            beginPeerSync(node.id, std::nullopt);
            startSyncPollingIfNeeded();
            done();
            continue;
        }
        // A configuration registered with a replaced key would not match the key now on the
        // device, so the stored profile is kept.
        if (!isBoundToCurrentDeviceKey(*result)) {
            AppLogger::info(QStringLiteral("[HostedVM] Discarding hosted refresh registered with a superseded device key: ") +
                            node.name);
            done();
            continue;
        }
        ProfileStorage &store = ProfileStorage::shared();
        // A profile removed meanwhile fails without a text of its own; the
        // store may still hold an older refusal's, which is not this one.
        const bool wasStored = store.profile(result->profile.id).has_value();
        if (!store.update(result->profile)) {
            // A pass that has been overtaken ends without putting its error in the banner.
            if (!isCurrent()) {
                done();
                co_return;
            }
            const std::optional<QString> storeError = wasStored ? store.errorMsg() : std::nullopt;
            bannerError.record(storeError && !storeError->isEmpty()
                                   ? *storeError
                                   : QCoreApplication::translate("tovi::HostedVM",
                                                                 "Unable to save configuration securely. Please retry."),
                               HostedErrorSource::other());
            syncErrorMsg();
            done();
            continue;
        }
        if (!isCurrent()) {
            done();
            co_return;
        }
        // Follows the successful store update, so storage already holds the configuration handed
        // on here. The profile stays marked as being refreshed during this wait.
        co_await WireGuardMgr::shared().enqueueHostedProfileRefresh(result->profile, result->clientPk, true);
        if (!self)
            co_return;
        if (!isCurrent()) {
            done();
            co_return;
        }
        AppLogger::info(QStringLiteral("[HostedVM] Refreshed hosted profile configuration: ") + node.name);
        done();
    }
}

// ---- quick connect

QCoro::Task<bool> HostedVM::prepareHostedProfileConnect(VPNProfile profile) {
    // False means that no connection was started; true means that connect() was awaited, not that
    // the tunnel is up.
    if (!profile.hostedNodeId)
        co_return false;
    const qint64 nodeId = *profile.hostedNodeId;
    const QString name = profile.name;
    if (!AppState::shared().isLoggedIn()) {
        AppLogger::warning(QStringLiteral("[HostedVM] Not logged in; ignoring hosted profile connection: ") + name);
        co_return false;
    }
    const std::optional<qint64> token = HostedPeerRegistry::shared().sessionToken();
    // Called again before each connection, since the waits in between leave time for a logout or a
    // change of session.
    const auto sessionHolds = [&] {
        if (isHostedSessionCurrent(token))
            return true;
        AppLogger::warning(QStringLiteral("[HostedVM] Session expired; cancelling hosted profile connection: ") + name);
        return false;
    };
    // Captures nothing and takes the profile by value, so all it needs lives in its own coroutine
    // frame across the suspension.
    const auto connectWith = [](VPNProfile p) -> QCoro::Task<bool> {
        co_await VPNMgr::shared().connect(std::move(p));
        co_return true;
    };

    // With a stored registration the node list is not fetched, and the profile is used as it was
    // passed in.
    if (WireGuardMgr::shared().storedRegistrationProfile(nodeId)) {
        touchNodeActivity(nodeId);
        if (!sessionHolds())
            co_return false;
        co_return co_await connectWith(std::move(profile));
    }

    QList<HostedNode> nodes;
    // C++ does not allow co_await in a catch block, so the error is carried out and the fallback
    // connection is awaited below.
    std::exception_ptr fetchError;
    try {
        nodes = co_await ToviAPI::shared().listNodes();
    } catch (...) {
        fetchError = std::current_exception();
    }
    if (!sessionHolds())
        co_return false;
    // Failing to load the list does not stop the connection: the given profile is used unchanged.
    // This function does not record node activity on this path.
    if (fetchError) {
        AppLogger::warning(QStringLiteral("[HostedVM] Hosted Quick Connect refresh failed; deferring to connection flow: ") +
                           errDesc(fetchError));
        co_return co_await connectWith(std::move(profile));
    }
    const auto found = std::find_if(nodes.cbegin(), nodes.cend(), [nodeId](const HostedNode &n) { return n.id == nodeId; });
    // Unlike a failed fetch, a loaded list without the node ends the attempt, as does an
    // invitation not yet accepted.
    if (found == nodes.cend()) {
        AppLogger::error(QStringLiteral("[HostedVM] Quick Connect could not find hosted node: ") + QString::number(nodeId));
        co_return false;
    }
    const HostedNode node = *found;
    if (node.isInvite) {
        AppLogger::warning(QStringLiteral("[HostedVM] Invitation not accepted; ignoring hosted profile connection: node#") +
                           QString::number(nodeId));
        co_return false;
    }
    // Recorded once the node is known to exist and to be accepted, whatever becomes of the
    // refresh.
    touchNodeActivity(nodeId);
    if (!needsHostedRefresh(profile, node)) {
        if (!sessionHolds())
            co_return false;
        co_return co_await connectWith(std::move(profile));
    }

    std::optional<HostedKeyBoundProfile> result;
    std::exception_ptr refreshError;
    try {
        result = co_await registerForProfileRefresh(node);
    } catch (...) {
        refreshError = std::current_exception();
    }
    if (refreshError) {
        if (!sessionHolds())
            co_return false;
        AppLogger::warning(QStringLiteral("[HostedVM] Hosted Quick Connect refresh failed; deferring to connection flow: ") +
                           errDesc(refreshError));
        co_return co_await connectWith(std::move(profile));
    }
    if (!result) {
        // Only the stored flag is set. Unlike the pass over saved profiles, this starts no intent
        // and no polling; the connection goes ahead with the old profile.
        HostedNodeDefaults::shared().setPeerSyncNeeded(true, nodeId);
        AppLogger::info(QStringLiteral("[HostedVM] Hosted profile refresh waiting for peer sync; connection flow will retry: ") +
                        QString::number(nodeId));
        if (!sessionHolds())
            co_return false;
        co_return co_await connectWith(std::move(profile));
    }
    // Comes before storing, so that a result from an ended session does not overwrite the saved
    // profile.
    if (!isHostedSessionCurrent(token)) {
        AppLogger::warning(QStringLiteral("[HostedVM] Session changed; discarding hosted refresh: ") + name);
        co_return false;
    }
    if (!isBoundToCurrentDeviceKey(*result)) {
        AppLogger::info(QStringLiteral("[HostedVM] Discarding hosted refresh registered with a superseded device key: ") +
                        node.name);
        if (!sessionHolds())
            co_return false;
        co_return co_await connectWith(std::move(profile));
    }
    // A failed save is only logged: the refreshed profile in memory is still used for this
    // connection.
    if (!ProfileStorage::shared().update(result->profile))
        AppLogger::warning(QStringLiteral("[HostedVM] Failed to persist refreshed hosted profile"));
    co_await WireGuardMgr::shared().enqueueHostedProfileRefresh(result->profile, result->clientPk, true);
    // Entered just before connecting, with the key that isBoundToCurrentDeviceKey has matched
    // above.
    WireGuardMgr::shared().preparedHostedProfiles.insert(
        result->profile.id, HostedKeyBoundProfile{result->profile, result->clientPk, std::nullopt, std::nullopt});
    AppLogger::info(QStringLiteral("[HostedVM] Refreshed hosted profile before connecting: ") + node.name);
    // The wait for the enqueued refresh is one more point where the session may have ended.
    if (!sessionHolds())
        co_return false;
    co_return co_await connectWith(result->profile);
}

} // namespace tovi
