// What the app holds of the shared tunnel and what the tunnel service runs
// are brought to agree: a member shows connected only once its peer runs,
// the peers of members the user stopped are taken out before anyone is
// shown, and the members a restart cut short had up come back when the
// service returns.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"
#include "vpn/PendingStops.h"
#include "vpn/ProviderReplyDiagnostics.h"
#include "vpn/VPNConn.h"

#include <QPointer>
#include <QStringDecoder>
#include <algorithm>

namespace tovi {

namespace hosted {

// Gives the member's peer key in hex, the form used for the keys of the running peers, so that
// both sets can be compared directly. The configuration holds it in base64: "AAEC" would become
// "000102". No value means the configuration or its key could not be read.
std::optional<QString> peerKeyHex(const VPNProfile &member) {
    const std::optional<QString> config = member.protocolType == VPNProtocol::openVPN
                                              ? ProfileSecretStore::resolveOpenVPNConfig(member)
                                              : ProfileSecretStore::resolveWireGuardConfig(member);
    // When the secret store has no resolved configuration, the text held in the profile itself is
    // parsed.
    const std::optional<HostedWGConfig> parsed = parseHostedWGConfig(config.value_or(member.rawConfig));
    if (!parsed)
        return std::nullopt;
    const auto key = QByteArray::fromBase64Encoding(parsed->publicKey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!key)
        return std::nullopt;
    return QString::fromLatin1(key.decoded.toHex());
}

} // namespace hosted

using namespace hosted;

namespace {

// Stops of single members are kept in this list. PendingStops calls that name no list are used
// with the shared tunnel's own id and stand for a stop of all members.
constexpr auto hostedList = PendingStops::List::hostedMembers;

// Runs `op` as one operation of the shared tunnel's queue, not awaited.
void queueOperation(QObject *context, HostedSharedCoordinator::Operation op,
                    std::function<void(const std::exception &)> failed = {}) {
    // Everything the coroutine needs comes in as parameters, which live in its frame; this lambda
    // object is gone when queueOperation returns.
    auto run = [](HostedSharedCoordinator::Operation op,
                  std::function<void(const std::exception &)> failed) -> QCoro::Task<void> {
        try {
            co_await HostedSharedCoordinator::shared().enqueue(std::move(op));
        } catch (const std::exception &e) {
            // Without a handler a std::exception ends here, so an operation whose failure should
            // be seen needs a handler or has to log it itself.
            if (failed)
                failed(e);
        }
    };
    QCoro::connect(run(std::move(op), std::move(failed)), context, [] {});
}

QString names(const QList<VPNProfile> &profiles) {
    QStringList out;
    for (const VPNProfile &p : profiles)
        out << p.name;
    return out.join(QStringLiteral(", "));
}

// Sorting makes two id lists comparable whatever order they were built in. Duplicates are kept, so
// a list naming one id twice differs from a list naming it once.
QStringList sortedIds(const QList<QUuid> &list) {
    QStringList ids;
    for (const QUuid &id : list)
        ids << uuidText(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

QStringList sortedIds(const QList<VPNProfile> &members) {
    QList<QUuid> ids;
    for (const VPNProfile &p : members)
        ids << p.id;
    return sortedIds(ids);
}

} // namespace

// No value means "not known" and differs from an empty key set, which means the tunnel answered
// and runs no peers. The reconcile depends on that difference: it falls back to the started
// configuration only when there is no answer.
QCoro::Task<std::optional<WireGuardMgr::HostedRunningPeers>> WireGuardMgr::hostedRunningPeers() {
    const Manager manager = managers.value(hostedSharedProfileId());
    if (!manager)
        co_return std::nullopt;
    const std::optional<QByteArray> reply = co_await providerReply(manager, hostedRuntimeMessage());
    if (!reply)
        co_return std::nullopt;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(*reply);
    // The reply counts only if it is valid UTF-8 and carries this marker. Otherwise some unrelated
    // text would parse into zero peers and be mistaken for an empty tunnel.
    if (decode.hasError() || !text.contains(QLatin1String("tovi_counter_epoch=")))
        co_return std::nullopt;
    HostedRunningPeers out;
    const QHash<QString, WireGuardRuntimePeer> peers = parseWireGuardPeers(text);
    for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
        out.keys.insert(it.key());
        // One peer with the IPv4 default route is enough to say that the tunnel carries all
        // traffic.
        if (it->allowedIPs.contains(QLatin1String("0.0.0.0/0")))
            out.routesDefault = true;
    }
    co_return out;
}

void WireGuardMgr::queueHostedReconcile(bool update) {
    // Requests made while a run is waiting are merged, and a true is not lost: false followed by
    // true and false again gives one run with true. The run takes the value and resets it as it
    // starts.
    hostedReconcileUpdate = hostedReconcileUpdate || update;
    if (hostedReconcileQueued)
        return;
    hostedReconcileQueued = true;
    QPointer<WireGuardMgr> self(this);
    queueOperation(
        this,
        [self]() -> QCoro::Task<void> {
            if (!self)
                co_return;
            // A status report during this run queues the next one.
            self->hostedReconcileQueued = false;
            co_await self->reconcileHostedShared(std::exchange(self->hostedReconcileUpdate, false));
        },
        [](const std::exception &e) { ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::hostedUpdate, e); });
}

// Compares three things: the peers the tunnel reports, the members the app holds, and the stored
// record. If the peers match, the record is brought up to date and the members are shown. If not,
// the tunnel gets the new configuration live, or by a restart when its default route changes or
// the live update fails. Runs as an operation of the shared queue.
QCoro::Task<void> WireGuardMgr::reconcileHostedShared(bool update) {
    const QUuid sentinel = hostedSharedProfileId();
    QPointer<WireGuardMgr> self(this);
    // Asked before and after waiting for the tunnel's reply, since the tunnel may go down or be
    // stopped by the user in the meantime.
    const auto applies = [this, sentinel] {
        return isRunning(sharedStatus(managers.value(sentinel))) && !PendingStops::contains(sentinel);
    };
    if (!applies())
        co_return;
    std::optional<HostedRunningPeers> running;
    try {
        running = co_await hostedRunningPeers();
    } catch (const std::exception &) {
        // Not known: the tunnel is given the member set below.
    }
    if (!self || !applies())
        co_return;
    // Looked up only after the wait, so the work below uses the manager held now.
    const Manager manager = managers.value(sentinel);
    // The members the stored record lists: what the app last decided the
    // tunnel carries. A member it does not list joins by its own change.
    const auto listedMembers = [this] {
        const QList<QUuid> listed = storedHostedMemberIds();
        QList<VPNProfile> out;
        for (const VPNProfile &p : hostedSharedMembers())
            if (listed.contains(p.id))
                out.append(p);
        return out;
    };
    const QList<VPNProfile> members = listedMembers();
    // Called only once the peers are known or taken to match the members. It holds `members` by
    // reference, which is valid because that list lives in this coroutine's frame.
    const auto publish = [this, &members] {
        // Checked at the moment of showing: a member the user stopped during an update, or one no
        // longer active, is not brought back to connected.
        for (const VPNProfile &p : members)
            if (!manualDisconnects.contains(p.id) && isProfileActive(p.id))
                restoreHostedConnectionState(p.id);
        confirmHostedStops();
        startTrafficPolling();
    };

    if (members.isEmpty()) {
        // A tunnel kept up for members the user stopped goes down; one whose
        // members cannot be told now (signed out, still registering) stays.
        const QList<QUuid> owed = PendingStops::all(hostedList);
        // Two signs show that stopped members are still carried: an owed stop whose id is in the
        // stored record, or any owed stop while the tunnel reports at least one peer. With no stop
        // owed, the tunnel is left alone even if it runs peers.
        const QList<QUuid> listed = storedHostedMemberIds();
        const bool carriesStopped = std::any_of(owed.cbegin(), owed.cend(), [&](const QUuid &id) { return listed.contains(id); }) ||
                                    (!owed.isEmpty() && running && !running->keys.isEmpty());
        if (!carriesStopped)
            co_return;
        AppLogger::info(QStringLiteral("Hosted shared WireGuard runs only peers that were disconnected; stopping it"));
        // On-demand is switched off and saved before the stop, as the system could otherwise start
        // the tunnel again. If the save fails, the tunnel is not stopped and the stops remain
        // owed.
        manager->setOnDemandEnabled(false);
        try {
            co_await saveHostedSharedManager(manager, std::nullopt);
        } catch (const std::exception &e) {
            AppLogger::error(QStringLiteral("Hosted peer removal failed: ") + errDesc(e));
            co_return;
        }
        // The status is read again, because the tunnel may have gone down during the save.
        if (self && !isDown(sharedStatus(manager)))
            manager->connection()->stop();
        co_return;
    }

    QString text;
    try {
        text = hostedProfileConfig(members);
    } catch (const std::exception &e) {
        ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::hostedUpdate, e);
        co_return;
    }
    QSet<QString> wanted;
    // One unreadable key makes the comparison worthless. With two members and one key unknown,
    // `wanted` holds one key, and a tunnel running just that peer would seem complete.
    bool keysKnown = true;
    for (const VPNProfile &p : members) {
        if (const std::optional<QString> key = peerKeyHex(p))
            wanted.insert(*key);
        else
            keysKnown = false;
    }
    // Without the service's answer, a tunnel the app started with exactly
    // this text carries these members.
    const bool agrees = !update && (running ? keysKnown && running->keys == wanted
                                            : hostedStartedConfig && *hostedStartedConfig == text);
    // Both the text and the ids must match. A record without a configuration compares unequal, so
    // it gets written.
    const bool storedAgrees =
        hostedSharedStoredConfig() == text && sortedIds(storedHostedMemberIds()) == sortedIds(members);
    if (agrees) {
        // The tunnel is already right and only its record lags behind. A failed save is logged but
        // does not keep the members from being shown, since their peers run.
        if (!storedAgrees) {
            try {
                co_await saveHostedSharedConfiguration(text, members, false);
            } catch (const std::exception &e) {
                AppLogger::error(QStringLiteral("Failed to refresh hosted shared WireGuard configuration: ") + errDesc(e));
            }
            if (!self)
                co_return;
        }
        publish();
        co_return;
    }

    // A member whose peer is not in the tunnel is not shown connected
    // while the tunnel is given it.
    AppState &app = AppState::shared();
    for (const VPNProfile &p : members) {
        const std::optional<QString> key = peerKeyHex(p);
        // Without an answer from the tunnel this is false for each member, so those shown
        // connected go back to connecting until the update succeeds.
        const bool runs = running && key && running->keys.contains(*key);
        if (!runs && statuses.value(p.id) == VPNConnStatus::connected) {
            statuses.insert(p.id, VPNConnStatus::connecting);
            app.updateStatus(VPNStatus::connecting(), p.id);
        }
    }
    updatePublishedState();
    if (!update)
        AppLogger::info(QStringLiteral("Hosted shared WireGuard does not run the peers of its members; updating it"));

    std::exception_ptr failure;
    if (running && running->routesDefault != hasDefaultRoute(members)) {
        AppLogger::info(QStringLiteral("Hosted shared WireGuard default route changed; restarting shared tunnel to apply configuration"));
        try {
            co_await restartHostedShared(text, members);
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && failure) {
            AppLogger::error(QStringLiteral("Failed to restart hosted shared WireGuard with default route configuration: ") +
                             errDesc(failure));
            oweHostedRestore(members);
        }
        co_return;
    }
    // The exception is kept and dealt with further down, because C++ allows no co_await inside a
    // catch block and the fallback restart needs one.
    try {
        // The record is written before the running tunnel is told. If the save throws, no message
        // is sent and the restart below takes over.
        if (!storedAgrees)
            co_await saveHostedSharedConfiguration(text, members, false);
        co_await _sendHostedUpdate(text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        publish();
        co_return;
    }
    // Rethrown only to reach the typed exception that the diagnostics take. Anything else is
    // passed over here and still appears in the warning below.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::hostedUpdate, e);
    } catch (...) {
    }
    // The tunnel is restarted with the members, as a join does after a
    // failed live update.
    AppLogger::warning(QStringLiteral("Hosted shared WireGuard live update failed; restarting shared tunnel to apply configuration: ") +
                       errDesc(failure));
    // Members may have been stopped or added during the waits above, so the restart uses a fresh
    // list and not the one the failed update was built from.
    const QList<VPNProfile> now = listedMembers();
    if (now.isEmpty())
        co_return;
    // Without this reset, the error of the live update would be read as a failure of the restart.
    failure = nullptr;
    try {
        co_await restartHostedShared(hostedProfileConfig(now), now);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure) {
        AppLogger::error(QStringLiteral("Failed to restart hosted shared WireGuard with configuration: ") + errDesc(failure));
        oweHostedRestore(now);
    }
}

// A member's stop is settled only when the stored record no longer lists it and the app no longer
// shows it active. Until both hold it stays owed, and a rebuild at load keeps passing the member
// over.
void WireGuardMgr::confirmHostedStops() {
    const QList<QUuid> listed = storedHostedMemberIds();
    for (const QUuid &id : PendingStops::all(hostedList))
        if (!listed.contains(id) && !isProfileActive(id))
            PendingStops::remove(id, hostedList);
}

void WireGuardMgr::confirmHostedStopsWhileDown() {
    // Being down is not enough. As long as the saved record may still have on-demand on, the
    // system could raise the tunnel again with the stopped members, so their stops stay owed.
    if (!hostedOnDemandOffSaved)
        return;
    PendingStops::remove(hostedSharedProfileId());
    for (const QUuid &id : PendingStops::all(hostedList))
        PendingStops::remove(id, hostedList);
}

// Notes members to bring back, but only when the tunnel service itself is gone; a restart that
// fails while the service is there leaves no debt. The present device key is stored with each id,
// so the debt lapses if the key changes.
void WireGuardMgr::oweHostedRestore(const QList<VPNProfile> &members) {
    const std::optional<QString> key = hostedDevicePublicKey();
    if (VpnPreferences::shared().isServiceAvailable() || !key || members.isEmpty())
        return;
    bool added = false;
    // A new id starts with an empty string and so counts as added, while the same id with the same
    // key does not. A repeated failure therefore logs no second warning. The loop must not stop
    // early, since the test is also what stores the key.
    for (const VPNProfile &p : members)
        if (std::exchange(hostedRestoreOwed[p.id], *key) != *key)
            added = true;
    if (added)
        AppLogger::warning(QStringLiteral("Tunnel service went away during a hosted shared WireGuard restart; its members "
                                          "are brought back when it returns"));
}

// The owed stop is queued ahead of the restore, and the restore gives up if a stop of all members
// is still pending when its turn comes.
void WireGuardMgr::resumeHostedAfterLoad() {
    const QUuid sentinel = hostedSharedProfileId();
    QPointer<WireGuardMgr> self(this);
    if (PendingStops::contains(sentinel) && managers.contains(sentinel)) {
        AppLogger::info(QStringLiteral("Reapplying hosted shared WireGuard disconnect"));
        queueOperation(this, [self, sentinel]() -> QCoro::Task<void> {
            // Checked again when the operation runs: saving the configuration with on-demand on
            // withdraws this stop, and a tunnel wanted again must not be taken down.
            if (self && PendingStops::contains(sentinel))
                co_await self->stopHostedSharedTunnel();
        });
    }
    if (!hostedRestoreOwed.isEmpty() && VpnPreferences::shared().isServiceAvailable())
        queueOperation(this, [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->restoreHostedMembersOwed();
        });
}

QCoro::Task<void> WireGuardMgr::restoreHostedMembersOwed() {
    const QUuid sentinel = hostedSharedProfileId();
    if (hostedRestoreOwed.isEmpty() || !VpnPreferences::shared().isServiceAvailable())
        co_return;
    // The debt is taken as a whole. The early returns below let it lapse, and only the failure
    // path at the end records it again.
    const QHash<QUuid, QString> owed = std::exchange(hostedRestoreOwed, {});
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    AppState &app = AppState::shared();
    // Every member was stopped since, or the session is gone.
    if (PendingStops::contains(sentinel) || !deviceKey || !app.isLoggedIn())
        co_return;
    const HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    QList<VPNProfile> back;
    for (auto it = owed.cbegin(); it != owed.cend(); ++it) {
        const QUuid id = it.key();
        // Left out are members owed under another device key, already active, stopped by the user
        // since, or of a generation that has passed.
        if (it.value() != *deviceKey || isProfileActive(id) || PendingStops::contains(id, hostedList) ||
            !coordinator.isCurrent(id, int(hostedMemberGeneration(id))))
            continue;
        // The profile in memory is preferred, as it may be newer than the stored one; storage
        // serves members not loaded yet.
        const std::optional<VPNProfile> p =
            profiles.contains(id) ? std::optional<VPNProfile>(profiles.value(id)) : ProfileStorage::shared().profile(id);
        if (p && p->hostedNodeId)
            back.append(*p);
    }
    if (back.isEmpty())
        co_return;
    // A hash has no fixed order; sorting by name keeps the log line and the error text stable.
    std::sort(back.begin(), back.end(), [](const VPNProfile &x, const VPNProfile &y) { return x.name < y.name; });
    AppLogger::info(QStringLiteral("Bringing back hosted peers after an interrupted restart: ") + names(back));
    // Saving the configuration throws when there is no manager, so an empty one is put in place if
    // none was loaded.
    if (!managers.contains(sentinel))
        managers.insert(sentinel, std::make_shared<TunnelProviderManager>());
    for (const VPNProfile &p : back) {
        profiles.insert(p.id, p);
        // Admission has to come before hostedSharedMembers is called below, since that returns
        // admitted members only.
        hostedMembership.admittedKeys.insert(p.id, *deviceKey);
        statuses.insert(p.id, VPNConnStatus::connecting);
        trafficByProfile.insert(p.id, VPNTraffic{});
        if (!app.conn(p.id))
            app.startConn(p);
        app.updateStatus(VPNStatus::connecting(), p.id);
    }
    updatePublishedState();

    QPointer<WireGuardMgr> self(this);
    std::exception_ptr failure;
    try {
        // This may hold more than the members being brought back: others already admitted stay in
        // the configuration as well.
        const QList<VPNProfile> members = hostedSharedMembers();
        const QString text = hostedProfileConfig(members);
        const Manager manager = managers.value(sentinel);
        const VPNConnStatus status = sharedStatus(manager);
        if (isRunning(status)) {
            // What the tunnel runs may need a restart: the reconcile decides.
            co_await saveHostedSharedConfiguration(text, members, false);
            if (self)
                queueHostedReconcile(false);
        } else if (status == VPNConnStatus::connecting) {
            // Set before the save, so a connected report arriving while the save is under way
            // already finds it. That report then queues a reconcile with update true, which sends
            // the configuration even if the peers seem to match.
            hostedPendingConfigRefresh = true;
            co_await saveHostedSharedConfiguration(text, members, false);
        } else {
            co_await saveHostedSharedConfiguration(text, members, true);
            co_await manager->connection()->start();
            if (self) {
                // Noted only after the start went through, because the reconcile takes it as
                // evidence of what runs when the tunnel gives no answer.
                hostedStartedConfig = text;
                armConnectTimeout(sentinel);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    startTrafficPolling();
    if (!failure)
        co_return;
    AppLogger::error(QStringLiteral("Hosted shared WireGuard rollback failed: ") + errDesc(failure));
    setErrorMsg(tr("Connection failed") + QStringLiteral(": ") + userText(failure) + QStringLiteral(" (") + names(back) +
                QStringLiteral(")"));
    // Gone again: tried once more on its next return.
    oweHostedRestore(back);
    // The connecting state set above must not linger, as the next restore passes over members that
    // still count as active.
    for (const VPNProfile &p : back)
        clearConnectionState(p.id);
}

} // namespace tovi
