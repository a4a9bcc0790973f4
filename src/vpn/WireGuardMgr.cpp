/*
 * Runs WireGuard tunnels through the platform's tunnel service, with one manager object per
 * profile id and one shared object for the hosted members. Status notifications turn the service's
 * state into entries of the per-profile maps, which updatePublishedState() folds into the one
 * state shown. The coroutines share these maps and may suspend at a co_await, so after resuming
 * they check the lease, the manual stop marker or the timeout generation before acting further.
 * Because On-Demand makes the service reconnect, a stop switches it off before ending the tunnel.
 * A user's stop stays in PendingStops until the service has confirmed it, and each load sends it
 * again.
 */
#include "vpn/WireGuardMgr.h"

#include "app/AppState.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "base/Shared.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/ProviderReplyDiagnostics.h"
#include "vpn/VPNMgr.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <exception>

namespace tovi {

namespace {

// Free functions have no class tr() to call, so the context is named by hand; it has to match the
// context under which the translation files hold these strings.
QString tr(const char *text) { return QCoreApplication::translate("WireGuardMgr", text); }

// Log description and user description of a caught failure.
struct Described {
    QString log;
    QString user;
};

// Error comes first because its message() is already written for the user; another exception
// offers only what(), whose bytes are read in the local encoding. Anything else still yields both
// texts, so callers need no empty case.
Described describe(const std::exception_ptr &failure) {
    try {
        // The pointer must not be null, as rethrowing a null exception_ptr is undefined. The
        // callers here get past their own check for a recorded failure first.
        std::rethrow_exception(failure);
    } catch (const Error &e) {
        return {errDesc(e), e.message()};
    } catch (const std::exception &e) {
        return {errDesc(e), QString::fromLocal8Bit(e.what())};
    } catch (...) {
        return {QStringLiteral("type=unknown"), tr("Unknown error")};
    }
}

// The one tunnel-service text for a failure of the service itself or of
// its permission check, else "Connection failed: …".
QString failureText(const std::exception_ptr &failure, const QString &user) {
    // An Error that is no service problem leaves its handler without returning and so ends, like
    // any other exception, at the general text after the block.
    try {
        std::rethrow_exception(failure);
    } catch (const Error &e) {
        if (const std::optional<QString> text = VPNMgr::serviceProblemText(e))
            return *text;
    } catch (...) {
    }
    return tr("Connection failed") + QStringLiteral(": ") + user;
}

Error notInitialized() { return Error(QStringLiteral("app.tovi"), 1, tr("VPN manager not initialized")); }

// Called when a connect resumes after a suspension, since a disconnect or a newer attempt may have
// run meanwhile. The CancellationError unwinds to connect(), which ends quietly instead of showing
// a failure.
void requireLease(const ConnectLease &lease) {
    if (!NEPreferenceGate::shared().isCurrent(lease))
        throw CancellationError();
}

// A freeze can cover all profiles or single ones, and either is enough. Optional saves, such as a
// rename or switching On-Demand back on, ask here first.
bool isGateFrozenFor(const QUuid &id) {
    const NEPreferenceGate &gate = NEPreferenceGate::shared();
    return gate.isFrozen || gate.frozenProfiles().contains(id);
}

// A reasserting tunnel is recorded as connecting, so a reconnect looks like a first connect. There
// is no default label, which lets the compiler point out a state added later; invalid and any
// value out of range reach the error after the switch.
VPNStatus recordStatus(VPNConnStatus s, const VPNProfile &profile) {
    switch (s) {
    case VPNConnStatus::connected:
        return VPNStatus::connected(profile.name);
    case VPNConnStatus::connecting:
    case VPNConnStatus::reasserting:
        return VPNStatus::connecting();
    case VPNConnStatus::disconnecting:
        return VPNStatus::disconnecting();
    case VPNConnStatus::disconnected:
        return VPNStatus::disconnected();
    case VPNConnStatus::invalid:
        break;
    }
    return VPNStatus::error(tr("Configuration invalid"));
}

// The two enums meet only through their raw number, so renumbering VpnStatus changes what
// vpnConnStatusFromRaw() makes of it.
VPNConnStatus mapped(VpnStatus s) { return vpnConnStatusFromRaw(qint64(s)); }

} // namespace

WireGuardMgr &WireGuardMgr::shared() {
    return SharedInstances::get<WireGuardMgr>([] { return std::make_unique<WireGuardMgr>(); });
}

WireGuardMgr::WireGuardMgr() : VPNMgrProtocol(VPNProtocol::wireGuard) {
    trafficRequests.onEvent = [](const VPNProviderRequestGate::Event &e) {
        ProviderReplyDiagnostics::shared().logRequestEvent(e, QStringLiteral("WireGuard"));
    };
    observeStatus();
    profilesObserver = QObject::connect(&ProfileStorage::shared(), &ProfileStorage::profilesChanged, this,
                                        &WireGuardMgr::followProfileNames);
    // Loaded from the event loop: the load reaches other shared instances,
    // which may not be built from inside this constructor.
    QPointer<WireGuardMgr> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                QCoro::connect(self->loadConfigurations(), self.data(), [] {});
        },
        Qt::QueuedConnection);
}

WireGuardMgr::~WireGuardMgr() {
    QObject::disconnect(statusObserver);
    QObject::disconnect(serviceObserver);
    QObject::disconnect(profilesObserver);
    // The timeout callbacks hold a plain this, so armed timers are cancelled before the object
    // goes.
    for (TimerHandle &t : connTimeoutTimers)
        t.cancel();
    for (ReplyWatch &w : replyWatches)
        w.due.cancel();
}

// The shared configuration sits in the same managers map as the ordinary ones, under this reserved
// id, so loops over managers have to single it out. Saved configurations are recognised by it at
// the next load, which is why the value has to stay the same.
QUuid WireGuardMgr::hostedSharedProfileId() {
    static const QUuid id = QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-000000000001"));
    return id;
}

// Only whether sending it throws is used; the reply is ignored by handleConnectTimeout().
QByteArray WireGuardMgr::timeoutProbeMessage() {
    static const QByteArray message(1, '\x01');
    return message;
}

Error WireGuardMgr::makeError(const QString &message) {
    return Error(QStringLiteral("app.tovi.wireguard"), 1, message);
}

// ------------------------------------------------------------ state and loading

void WireGuardMgr::observeStatus() {
    // A second connection would run the handler twice for each notification, so repeated calls
    // change nothing.
    if (statusObserver)
        return;
    // Handled as it is emitted: the preferences post every notification from
    // an event-loop turn of its own, and status() then still reads the state
    // it announces, so a state the tunnel only passes through is not missed.
    statusObserver = QObject::connect(&VpnPreferences::shared(), &VpnPreferences::statusDidChange, this,
                                      &WireGuardMgr::handleStatusNotification);
    // Back from an absence the service may run, or have ended, anything:
    // read it all again as at launch, which also reapplies pending stops.
    serviceObserver = QObject::connect(&VpnPreferences::shared(), &VpnPreferences::serviceAvailabilityChanged, this,
                                       [this](bool available) {
                                           if (!available) {
                                               serviceWentAway();
                                               return;
                                           }
                                           AppLogger::info(QStringLiteral("Tunnel service is back; reloading WireGuard configurations"));
                                           // Only a message about the service itself is taken back
                                           // when the service returns; an error about a profile or
                                           // a connection stays on screen.
                                           if (errorMsg() && VPNMgr::isServiceProblemText(*errorMsg()))
                                               setErrorMsg(std::nullopt);
                                           QCoro::connect(loadConfigurations(), this, [] {});
                                       });
}

// The service ends its tunnels as it stops, and their drops may have been
// taken for On-Demand reconnects before the link closed: nothing reconnects
// without the service, so every tunnel it no longer reports running ends here.
void WireGuardMgr::serviceWentAway() {
    // The loop runs over a copy of the keys, so nothing that handleStatusChange() sets off can
    // disturb it. A tunnel waiting as reasserting ends there even with On-Demand on, because the
    // handler also asks whether the service is available, which must already read false by now.
    const QList<QUuid> ids = managers.keys();
    for (const QUuid &id : ids)
        if (id != hostedSharedProfileId() && statuses.value(id, VPNConnStatus::disconnected) != VPNConnStatus::disconnected)
            handleStatusChange(id);
}

// Returns false when the service could not be read, and then leaves managers and the owed stops as
// they were. On success it prunes owed stops, adopts what runs, and only then sends the stops
// still owed.
QCoro::Task<bool> WireGuardMgr::loadConfigurations() {
    QList<Manager> all;
    try {
        all = co_await TunnelProviderManager::loadAllFromPreferences();
    } catch (const std::exception &e) {
        AppLogger::error(QStringLiteral("Failed to load WireGuard configurations: ") + errDesc(e));
        const auto *err = dynamic_cast<const Error *>(&e);
        setErrorMsg((err ? VPNMgr::serviceProblemText(*err) : std::nullopt).value_or(tr("Configuration invalid")));
        setInitialLoadDone(true);
        co_return false;
    }
    // A stop is owed only to a configuration the service still keeps.
    QSet<QUuid> stored;
    // Collected from every configuration read, before the WireGuard filter below, so the pruning
    // does not drop an owed stop merely because its configuration belongs to another provider.
    for (const Manager &m : all)
        if (const std::optional<QUuid> pid = m->profileID())
            stored.insert(*pid);
    for (const QUuid &id : PendingStops::all())
        if (!stored.contains(id))
            PendingStops::remove(id);
    // Hosted members have no configuration of their own. Once the shared one is gone nothing can
    // bring them up again, so their owed stops lapse together.
    if (!stored.contains(hostedSharedProfileId()))
        for (const QUuid &id : PendingStops::all(PendingStops::List::hostedMembers))
            PendingStops::remove(id, PendingStops::List::hostedMembers);
    QList<Manager> kept;
    for (const Manager &m : all) {
        const auto &p = m->protocolConfiguration();
        if (p && p->providerBundleIdentifier == QLatin1String(kWireGuardProviderId))
            kept.append(m);
    }
    stripPlaintextPrivateKeys();
    // Stops are only noted during the loop and sent after it, when managers has been filled from
    // everything that was read.
    QList<QUuid> stops;
    if (kept.isEmpty()) {
        AppLogger::info(QStringLiteral("No WireGuard configuration yet; will create on first connection"));
    } else {
        for (const Manager &m : kept) {
            const std::optional<QUuid> pid = m->profileID();
            if (!pid) {
                AppLogger::warning(QStringLiteral("Skipping WireGuard configuration without profileId"));
                continue;
            }
            const QUuid id = *pid;
            if (id != hostedSharedProfileId()) {
                // Hosted nodes run through the shared tunnel. A configuration saved under such a
                // profile's own id is therefore cleaned up and kept out of managers, where it
                // would count as a second, ordinary tunnel.
                const std::optional<VPNProfile> stored = ProfileStorage::shared().profile(id);
                if (stored && stored->hostedNodeId) {
                    co_await cleanUpLegacyHostedManager(m, *stored);
                    continue;
                }
            }
            // This may replace the object held under the same id. A coroutine that was suspended
            // across a load must not assume that the map still holds the manager it started with.
            managers.insert(id, m);
            if (id == hostedSharedProfileId()) {
                // The flag tells what the service has saved, not what is wanted, so it is taken
                // from the configuration just read.
                hostedOnDemandOffSaved = !m->isOnDemandEnabled();
                adoptHostedSharedManager();
                continue;
            }
            const VPNConnStatus status = mapped(m->connection()->status());
            const bool stopPending = PendingStops::contains(id);
            if (const std::optional<VPNProfile> profile = ProfileStorage::shared().profile(id)) {
                profiles.insert(id, *profile);
                // Example: the app starts while a tunnel is connected. No record exists, so one is
                // started here; statuses then begins at disconnected, and handleStatusChange()
                // sees the step to connected and takes over the tunnel's own connect time. With a
                // stop owed, no record appears for a tunnel about to be ended.
                if (status != VPNConnStatus::disconnected && status != VPNConnStatus::invalid &&
                    !AppState::shared().conn(id) && !stopPending)
                    AppState::shared().startConn(*profile);
            }
            // A reload must not disturb a tunnel already followed here: only
            // an id seen for the first time starts from disconnected.
            if (!statuses.contains(id))
                statuses.insert(id, VPNConnStatus::disconnected);
            if (stopPending) {
                stops.append(id);
                continue;
            }
            handleStatusChange(id);
            // Coming up with On-Demand off: a first connect whose app went
            // away; it gets what is left of its timeout.
            const VPNConnStatus now = statuses.value(id, VPNConnStatus::disconnected);
            // A timer already armed is left alone, since arming again would begin a new ledger
            // generation and make the running one stale.
            if ((now == VPNConnStatus::connecting || now == VPNConnStatus::reasserting) && !m->isOnDemandEnabled() &&
                !connTimeoutTimers.contains(id))
                armConnectTimeout(id, ConnTimeoutLedger::timeLeft(m->connection()->times().startedAt,
                                                                  connectTimeoutSeconds));
        }
        AppLogger::info(QStringLiteral("Loaded WireGuard configurations: ") + QString::number(kept.size()));
    }
    // The user's stops that the service never confirmed come first: nothing
    // the user turned off is adopted or left running.
    for (const QUuid &id : std::as_const(stops)) {
        // Sent as a manual stop, which cancels connects under way and lets go of the owed entry
        // only after a confirmed save. If the service fails again, the stop is still owed at the
        // next load.
        AppLogger::info(QStringLiteral("Reapplying WireGuard disconnect: ") + nameOrId(id));
        co_await disconnect(id, true);
    }
    resumeHostedAfterLoad();
    updatePublishedState();
    // Reached only when the service answered and the owed stops were sent. The failure path above
    // marks the initial load as done without this.
    setLoadReadService();
    co_return true;
}

void WireGuardMgr::resetSession() {
    // Only built-in and hosted profiles end with the session; the user's own tunnels keep their
    // state. Ids come from three places, because a connection record can exist without an entry in
    // profiles, and they are all gathered before anything is removed. This clears the app's
    // records and sends no stop itself.
    auto accountBound = [](const VPNProfile &p) { return p.isBuiltIn || p.hostedNodeId.has_value(); };
    QSet<QUuid> ids;
    for (const VPNProfile &p : std::as_const(profiles))
        if (accountBound(p))
            ids.insert(p.id);
    for (const HostedKeyBoundProfile &h : std::as_const(preparedHostedProfiles))
        if (accountBound(h.profile))
            ids.insert(h.profile.id);
    AppState &app = AppState::shared();
    for (const VPNConn &c : app.conns())
        if (c.profile.protocolType == VPNProtocol::wireGuard && accountBound(c.profile))
            ids.insert(c.profile.id);
    for (const QUuid &id : std::as_const(ids)) {
        cancelConnTimeoutTimer(id);
        connTimeoutLedger.cancel(id);
        dropReplyWatch(id);
        manualDisconnects.remove(id);
        profiles.remove(id);
        preparedHostedProfiles.remove(id);
        hostedMemberGenerations.remove(id);
        hostedMembership.remove(id);
        statuses.insert(id, VPNConnStatus::disconnected);
        connectedAts.remove(id);
        trafficByProfile.insert(id, VPNTraffic{});
        app.removeConn(id);
    }
    hostedPendingConfigRefresh = false;
    stopTrafficPollingIfIdle();
    updatePublishedState();
}

// The common end of a tunnel. The manager and the profile stay known for the next connect, and
// PendingStops is not touched, so a stop the service has not confirmed remains owed although the
// state already reads disconnected.
void WireGuardMgr::clearConnectionState(const QUuid &id) {
    manualDisconnects.remove(id);
    dropReplyWatch(id);
    hostedMembership.remove(id);
    // Cancelling the timer prevents a later firing; cancelling the ledger entry makes a timeout
    // that already fired, and is waiting on a save, find itself out of date. Both are needed.
    cancelConnTimeoutTimer(id);
    connTimeoutLedger.cancel(id);
    statuses.insert(id, VPNConnStatus::disconnected);
    connectedAts.remove(id);
    trafficByProfile.insert(id, VPNTraffic{});
    AppState::shared().removeConn(id);
    stopTrafficPollingIfIdle();
    updatePublishedState();
}

// First in the container's order, not the first to connect, so with two connected tunnels the
// choice does not follow their connect times.
std::optional<QUuid> WireGuardMgr::firstProfile(VPNConnStatus status) const {
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it)
        if (it.value() == status)
            return it.key();
    return std::nullopt;
}

// Many tunnels are reduced to one state by rank: connected, connecting, reasserting,
// disconnecting, then disconnected. With A connecting and B connected, B is published. Every
// change to statuses, connectedAts or the traffic of the published tunnel needs a call here to
// become visible.
void WireGuardMgr::updatePublishedState() {
    auto profileOf = [this](const QUuid &id) -> std::optional<VPNProfile> {
        const auto it = profiles.constFind(id);
        return it == profiles.cend() ? std::nullopt : std::optional<VPNProfile>(*it);
    };
    if (const auto id = firstProfile(VPNConnStatus::connected)) {
        setStatus(VPNConnStatus::connected);
        setCurrProfile(profileOf(*id));
        const auto at = connectedAts.constFind(*id);
        setConnectedAt(at == connectedAts.cend() ? std::nullopt : std::optional<QDateTime>(*at));
        setTraffic(trafficByProfile.value(*id));
        return;
    }
    std::optional<QUuid> coming = firstProfile(VPNConnStatus::connecting);
    if (!coming)
        coming = firstProfile(VPNConnStatus::reasserting);
    if (coming) {
        setStatus(VPNConnStatus::connecting);
        setCurrProfile(profileOf(*coming));
        setConnectedAt(std::nullopt);
        setTraffic({});
        return;
    }
    if (const auto id = firstProfile(VPNConnStatus::disconnecting)) {
        setStatus(VPNConnStatus::disconnecting);
        setCurrProfile(profileOf(*id));
        setTraffic({});
        return;
    }
    setStatus(VPNConnStatus::disconnected);
    setCurrProfile(std::nullopt);
    setConnectedAt(std::nullopt);
    setTraffic({});
}

// Both parts must hold. The marker alone says a stop was asked for; the disconnecting state says
// that nothing has ended it or replaced it with a new connect since.
bool WireGuardMgr::isManualDisconnectPending(const QUuid &id) const {
    const auto it = statuses.constFind(id);
    return manualDisconnects.contains(id) && it != statuses.cend() && *it == VPNConnStatus::disconnecting;
}

QString WireGuardMgr::nameOrId(const QUuid &id) const {
    const auto it = profiles.constFind(id);
    return it == profiles.cend() ? uuidText(id) : it->name;
}

// ------------------------------------------------------------ save and connect

QCoro::Task<void> WireGuardMgr::configureManager(const VPNProfile &profile, const ConnectLease &lease) {
    const Manager manager = managers.value(profile.id);
    if (!manager)
        throw notInitialized();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    protocol.serverAddress = profile.serverAddress;
    const std::optional<QString> text = ProfileSecretStore::resolveWireGuardConfig(profile);
    // Thrown before the manager is changed, so a configuration that was saved earlier stays as it
    // was when the keys cannot be read.
    if (!text)
        throw makeError(ProfileSecretStore::unreadableKeyringText().value_or(tr("Configuration secrets unavailable")));
    // The profileId entry ties the saved configuration to its profile. loadConfigurations() skips
    // a WireGuard configuration without one.
    protocol.providerConfiguration = QVariantMap{{QStringLiteral("wgConfig"), QVariant(*text)},
                                                 {QStringLiteral("profileId"), QVariant(uuidText(profile.id))}};
    manager->setProtocolConfiguration(protocol);
    manager->setLocalizedDescription(configurationDescription(profile.name));
    manager->setEnabled(true);
    manager->setOnDemandEnabled(true);
    manager->setOnDemandRules({OnDemandRule{}});
    // Saved under the lease of this attempt, while stops and clean-ups save under the profile id.
    // The object is read back before the caller starts the tunnel with it.
    co_await NEPreferenceGate::shared().save(manager, lease);
    co_await manager->loadFromPreferences();
    AppLogger::info(QStringLiteral("Saved WireGuard configuration with On-Demand enabled: ") + profile.name);
}

// Tells whether a newer connect has replaced this one, which is not the same as the gate's
// isCurrent(). A manual disconnect invalidates the lease at the gate but leaves this entry, so an
// attempt can be stopped and still be the latest for its profile; startReturned() depends on that
// difference.
bool WireGuardMgr::isAttemptCurrent(const QUuid &id, const ConnectLease &lease) const {
    const auto it = connectAttempts.constFind(id);
    return it != connectAttempts.cend() && *it == lease;
}

// Unlike clearConnectionState(), this leaves the timeout, the manual stop marker and the traffic
// polling alone and only takes back what the attempt put on show.
void WireGuardMgr::dropAttemptState(const QUuid &id) {
    dropReplyWatch(id);
    statuses.insert(id, VPNConnStatus::disconnected);
    connectedAts.remove(id);
    trafficByProfile.remove(id);
    AppState::shared().removeConn(id);
    updatePublishedState();
}

QCoro::Task<void> WireGuardMgr::connect(VPNProfile profile, ConnectLease lease) {
    if (profile.protocolType != VPNProtocol::wireGuard) {
        setErrorMsg(tr("Configuration invalid"));
        co_return;
    }
    if (profile.hostedNodeId) {
        co_await connectHosted(profile, lease);
        co_return;
    }
    const QUuid id = profile.id;
    // Recorded before the first suspension, so an older attempt for the same profile finds itself
    // replaced as soon as it resumes.
    connectAttempts.insert(id, lease);
    // A new connect revokes the user's earlier stop. If the owed entry or the marker removed below
    // stayed, handleStatusChange() would ignore the tunnel coming up, and with the owed entry the
    // next load would stop it.
    PendingStops::remove(id);
    AppLogger::info(QStringLiteral("Connecting WireGuard: ") + profile.name);
    setErrorMsg(std::nullopt);
    manualDisconnects.remove(id);

    // C++ does not allow co_await inside a catch handler, and a failure has to await
    // stopAfterFailure(). The handlers therefore only note the outcome, which is dealt with after
    // the block.
    bool cancelled = false;
    std::exception_ptr failure;
    try {
        co_await startOrdinary(profile, lease);
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (cancelled) {
        AppLogger::info(QStringLiteral("WireGuard connection cancelled: ") + profile.name);
        // Cleared only while still connecting. If a disconnect has moved the state to
        // disconnecting, that stop finishes the record itself.
        if (isAttemptCurrent(id, lease) && statuses.value(id, VPNConnStatus::disconnected) == VPNConnStatus::connecting)
            dropAttemptState(id);
        co_return;
    }
    if (!failure)
        co_return;
    const Described d = describe(failure);
    AppLogger::error(QStringLiteral("Connection failed: ") + d.log);
    // A failed attempt that was replaced must not put its error over the newer one or stop its
    // tunnel. The same check follows the clean-up below, because that suspends as well.
    if (!isAttemptCurrent(id, lease))
        co_return;
    setErrorMsg(failureText(failure, d.user));
    co_await stopAfterFailure(id, QStringLiteral("Connection failure"), AttemptPair{id, lease});
    if (isAttemptCurrent(id, lease))
        dropAttemptState(id);
}

// Steps of an ordinary connect that may throw: a CancellationError when the
// attempt was overtaken, any other error when it failed.
QCoro::Task<void> WireGuardMgr::startOrdinary(const VPNProfile &profile, const ConnectLease &lease) {
    const QUuid id = profile.id;
    // The service may already keep a configuration for this profile, so it is read before a new
    // object is made. The result is not tested: after a failed load a fresh object is used, and
    // saving it reports the trouble.
    if (!managers.contains(id))
        co_await loadConfigurations();
    requireLease(lease);
    if (!managers.contains(id))
        managers.insert(id, std::make_shared<TunnelProviderManager>());
    // Connecting from here: the save that switches On-Demand on starts the
    // tunnel, and may wait long for a permission answer, as a start does.
    profiles.insert(id, profile);
    statuses.insert(id, VPNConnStatus::connecting);
    trafficByProfile.insert(id, VPNTraffic{});
    updatePublishedState();
    AppState::shared().startConn(profile);
    co_await configureManager(profile, lease);
    requireLease(lease);

    std::exception_ptr refused;
    {
        const Manager manager = managers.value(id);
        if (!manager)
            throw notInitialized();
        try {
            co_await manager->connection()->start();
        } catch (const CancellationError &) {
            throw;
        } catch (const std::exception &e) {
            // An answer about permission says nothing against the configuration, so it goes
            // straight to connect(). Rebuilding is kept for other refusals.
            if (isPermissionOutcome(e))
                throw;
            refused = std::current_exception();
        } catch (...) {
            refused = std::current_exception();
        }
        if (!refused) {
            // Called outside the try block, so a CancellationError from it ends the attempt and is
            // not taken for a refused start.
            co_await startReturned(id, lease, manager);
            co_return;
        }
    }
    // The rebuild happens once: an error from the second save or start leaves this method and
    // becomes the failure of the connect.
    AppLogger::warning(QStringLiteral("startVPNTunnel failed; rebuilding configuration: ") + describe(refused).log);
    if (const Manager old = managers.value(id)) {
        try {
            co_await old->removeFromPreferences();
        } catch (const std::exception &) {
            // The fresh configuration's first save takes over the entry.
        }
    }
    // Checked before the map entry is replaced, so an overtaken attempt does not swap the manager
    // under its successor.
    requireLease(lease);
    managers.insert(id, std::make_shared<TunnelProviderManager>());
    co_await configureManager(profile, lease);
    requireLease(lease);
    const Manager manager = managers.value(id);
    if (!manager)
        throw notInitialized();
    co_await manager->connection()->start();
    co_await startReturned(id, lease, manager);
}

// The service may hold a start for long (a polkit prompt), and a disconnect
// or logout served meanwhile found no tunnel to stop. Whatever the start
// brought up is then stopped here, so the user's stop wins.
QCoro::Task<void> WireGuardMgr::startReturned(QUuid id, ConnectLease lease, Manager manager) {
    // Both tests are needed: a manual disconnect invalidates the lease, while one that is not
    // manual leaves the lease valid and only sets the marker.
    if (NEPreferenceGate::shared().isCurrent(lease) && !manualDisconnects.contains(id)) {
        // A tunnel the service already ran reports no further change: adopt
        // it, unless its report came while the save was under way.
        if (manager->connection()->status() == VpnStatus::connected) {
            if (statuses.value(id, VPNConnStatus::disconnected) != VPNConnStatus::connected)
                handleStatusChange(id);
            co_return;
        }
        // Armed only once the start has returned, so time spent on a permission prompt does not
        // use up the connect timeout.
        armConnectTimeout(id);
        co_return;
    }
    // The tunnel of `manager` is stopped even when a reload has put a fresh
    // object for the same configuration in the map meanwhile.
    if (isAttemptCurrent(id, lease)) {
        AppLogger::info(QStringLiteral("WireGuard start overtaken by a disconnect; stopping tunnel: ") + nameOrId(id));
        // Set again because the disconnect may have finished and cleared it. With the marker in
        // place handleStatusChange() does not adopt the tunnel as it comes up, and takes its drop
        // for an end, not for a reconnect.
        manualDisconnects.insert(id);
        cancelConnTimeoutTimer(id);
        connTimeoutLedger.cancel(id);
        // On-Demand goes off first; otherwise the service could restart the tunnel right after the
        // stop. A failed save is logged and the stop is sent all the same.
        if (manager->isOnDemandEnabled()) {
            manager->setOnDemandEnabled(false);
            try {
                co_await NEPreferenceGate::shared().save(manager, id);
            } catch (const std::exception &e) {
                AppLogger::error(QStringLiteral("Failed to disable WireGuard On-Demand: ") + errDesc(e));
            }
        }
        const VpnStatus now = manager->connection()->status();
        // With nothing running, no disconnected notification will follow, so the state is cleared
        // here. Otherwise it shows disconnecting, and the notification of the drop clears it
        // through handleStatusChange().
        if (now == VpnStatus::disconnected || now == VpnStatus::invalid) {
            clearConnectionState(id);
        } else {
            statuses.insert(id, VPNConnStatus::disconnecting);
            AppState::shared().updateStatus(VPNStatus::disconnecting(), id);
            updatePublishedState();
            manager->connection()->stop();
        }
    }
    // Thrown in either case. When this attempt was stopped here, its state is already
    // disconnecting or disconnected, so the cancelled branch of connect() finds nothing connecting
    // to clear.
    throw CancellationError();
}

// ------------------------------------------------------------ status observation

void WireGuardMgr::handleStatusNotification(VpnConnection *connection) {
    if (!connection)
        return;
    // Matched by the identity of the connection object, so a notification from a manager that has
    // been replaced in the map finds no entry and is ignored. The loop ends right after the
    // handler, which may change the shared maps.
    for (auto it = managers.cbegin(); it != managers.cend(); ++it) {
        if (it.value()->connection() != connection)
            continue;
        if (it.key() == hostedSharedProfileId())
            adoptHostedSharedManager();
        else
            handleStatusChange(it.key());
        return;
    }
}

void WireGuardMgr::handleStatusChange(const QUuid &id) {
    const Manager manager = managers.value(id);
    if (!manager) {
        statuses.insert(id, VPNConnStatus::disconnected);
        updatePublishedState();
        return;
    }
    const VPNConnStatus status = mapped(manager->connection()->status());
    // Read before anything is written, since the step from the previous state matters. A repeated
    // connected notification finds previous already connected and so does not reset the connect
    // time or count the connect twice.
    const VPNConnStatus previous = statuses.value(id, VPNConnStatus::disconnected);
    AppState &app = AppState::shared();

    if (status == VPNConnStatus::connected || status == VPNConnStatus::connecting ||
        status == VPNConnStatus::reasserting) {
        // The user's stop in flight (or owed) decides; a tunnel coming up
        // meanwhile (a held start, an On-Demand restart) is not adopted.
        if (manualDisconnects.contains(id) || PendingStops::contains(id))
            return;
        // No profile here means the tunnel was not started by connect(), for example when
        // On-Demand brought it up. If storage does not know the id either, the status is still
        // followed, but without a connection record.
        if (!profiles.contains(id))
            restoreOnDemandProfile(id);
        else if (!app.conn(id))
            app.startConn(profiles.value(id));
        if (status == VPNConnStatus::connected && previous != VPNConnStatus::connected) {
            // The tunnel's own time: after a relaunch it has been up longer than this app.
            connectedAts.insert(id, manager->connection()->times().connectedAt.value_or(Clock::shared().now()));
            cancelConnTimeoutTimer(id);
            connTimeoutLedger.cancel(id);
            startTrafficPolling();
            if (profiles.contains(id))
                app.noteConnected(id);
        }
    } else if (status == VPNConnStatus::disconnected) {
        cancelConnTimeoutTimer(id);
        connTimeoutLedger.cancel(id);
        trafficByProfile.insert(id, VPNTraffic{});
        // A service that went away ended its tunnels; what it runs again
        // once back is read then.
        const bool ended = previous == VPNConnStatus::disconnected || previous == VPNConnStatus::invalid ||
                           manualDisconnects.contains(id) || !manager->isOnDemandEnabled() || !profiles.contains(id) ||
                           !VpnPreferences::shared().isServiceAvailable();
        if (ended) {
            clearConnectionState(id);
            return;
        }
        // Left here is a tunnel that was up and dropped with On-Demand on. Connected to
        // disconnected is stored as reasserting, so the record stays and reads as connecting. A
        // further drop finds previous at reasserting and lands here again, until the tunnel
        // returns or one of the conditions above ends it.
        AppLogger::info(QStringLiteral("Unexpected WireGuard disconnect; On-Demand will reconnect"));
        statuses.insert(id, VPNConnStatus::reasserting);
        connectedAts.remove(id);
        app.beginTrafficSessionIfNeeded(id);
        app.updateStatus(VPNStatus::connecting(), id);
        stopTrafficPollingIfIdle();
        updatePublishedState();
        return;
    }
    // A disconnected state has returned above, so this writes the coming up, connected,
    // disconnecting and invalid states.
    if (const auto it = profiles.constFind(id); it != profiles.cend()) {
        const auto at = connectedAts.constFind(id);
        app.updateStatus(recordStatus(status, *it), id,
                         at == connectedAts.cend() ? std::nullopt : std::optional<QDateTime>(*at));
    }
    statuses.insert(id, status);
    updatePublishedState();
}

void WireGuardMgr::followProfileNames() {
    ProfileStorage &store = ProfileStorage::shared();
    bool renamed = false;
    // Only the name is taken over. Other edits to a stored profile do not reach the copy kept for
    // a running tunnel before its next connect.
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        const std::optional<VPNProfile> stored = store.profile(it.key());
        if (!stored || stored->name == it->name)
            continue;
        it->name = stored->name;
        renamed = true;
        AppState::shared().renameConn(it.key(), stored->name);
    }
    if (renamed)
        updatePublishedState();
    // The service's own copy too, when it carries a name written here before,
    // unless a stop is still owed there: a save carries On-Demand as it
    // stands here.
    for (auto it = managers.cbegin(); it != managers.cend(); ++it) {
        const QUuid id = it.key();
        const Manager manager = it.value();
        const std::optional<VPNProfile> stored = store.profile(id);
        const QString description = manager->localizedDescription();
        // Example: a profile renamed from Home to Office has the description "WireGuard - Home".
        // It carries the prefix and differs from "WireGuard - Office", so it is rewritten; a
        // description without the prefix is left alone. An empty configuration id means nothing is
        // saved that could be renamed.
        if (!stored || stored->hostedNodeId || manager->configurationId().isEmpty() ||
            description == configurationDescription(stored->name) ||
            !description.startsWith(configurationDescription({})) || manualDisconnects.contains(id) ||
            PendingStops::contains(id) || isGateFrozenFor(id))
            continue;
        manager->setLocalizedDescription(configurationDescription(stored->name));
        // Captures nothing and takes its values as parameters, because the coroutine goes on after
        // this lambda object has gone.
        auto save = [](Manager manager, QUuid id) -> QCoro::Task<void> {
            try {
                co_await NEPreferenceGate::shared().save(manager, id);
            } catch (const std::exception &e) {
                AppLogger::warning(QStringLiteral("Failed to save the renamed WireGuard configuration: ") + errDesc(e));
            }
        };
        QCoro::connect(save(manager, id), this, [] {});
    }
}

// The text before the name also serves as the mark by which followProfileNames() knows its own
// descriptions. With another prefix, descriptions saved earlier would no longer be recognised.
QString WireGuardMgr::configurationDescription(const QString &name) { return QStringLiteral("WireGuard - ") + name; }

void WireGuardMgr::restoreOnDemandProfile(const QUuid &id) {
    const std::optional<VPNProfile> profile = ProfileStorage::shared().profile(id);
    if (!profile || profile->protocolType != VPNProtocol::wireGuard)
        return;
    profiles.insert(id, *profile);
    AppState::shared().startConn(*profile);
    AppLogger::info(QStringLiteral("Restored WireGuard profile via On-Demand: ") + profile->name);
}

// ------------------------------------------------------------ disconnect and failure stop

QCoro::Task<void> WireGuardMgr::disconnect(QUuid id, bool manual) {
    // Done before any suspension, so a connect waiting on the service finds its lease invalid when
    // it resumes and cannot go on after the user's stop.
    if (manual)
        NEPreferenceGate::shared().invalidate(id);
    if (isHostedProfile(id)) {
        // Owed until the shared tunnel no longer carries the member: a
        // service that is away now may run it again when it comes back.
        if (manual)
            PendingStops::add(id, PendingStops::List::hostedMembers);
        showHostedStopping(id);
        updatePublishedState();
        co_await enqueueHostedPeerRemoval(id);
        co_return;
    }
    const Manager manager = managers.value(id);
    // Marker and state are set before the first co_await. From here on handleStatusChange()
    // ignores a tunnel that comes up, and the check after the save can tell whether this stop
    // still counts.
    manualDisconnects.insert(id);
    statuses.insert(id, VPNConnStatus::disconnecting);
    // Owed while the service has not saved On-Demand off: a service that is
    // away now may restart the tunnel when it comes back.
    beginUserStop(id, manual && manager ? std::optional<QUuid>(id) : std::nullopt);
    updatePublishedState();
    if (!manager) {
        clearConnectionState(id);
        co_return;
    }
    // Off before the stop: while it is on, the service may bring the tunnel up again as soon as it
    // ends.
    manager->setOnDemandEnabled(false);
    // A hung service may still switch On-Demand off: the user's stop written
    // below carries it, and says so, unless none is written.
    QString unanswered;
    try {
        co_await NEPreferenceGate::shared().save(manager, id);
        PendingStops::remove(id);
    } catch (const std::exception &e) {
        if (manual && isUnanswered(e))
            unanswered = errDesc(e);
        else
            AppLogger::error(QStringLiteral("Failed to disable WireGuard On-Demand: ") + errDesc(e));
    }
    const auto unsent = [&unanswered] {
        if (!unanswered.isEmpty())
            AppLogger::error(QStringLiteral("Failed to disable WireGuard On-Demand: ") + unanswered);
    };
    // The wait for the save may have settled the matter. If the tunnel dropped meanwhile, its
    // notification cleared the marker; if the user connected again, connect() removed it. Sending
    // the stop now could end that newer tunnel.
    if (!isManualDisconnectPending(id)) {
        unsent();
        AppLogger::info(QStringLiteral("Skipping stale WireGuard disconnect request: ") + nameOrId(id));
        co_return;
    }
    const VpnStatus now = manager->connection()->status();
    const bool running = now != VpnStatus::disconnected && now != VpnStatus::invalid;
    if (!running && !manual) {
        unsent();
        clearConnectionState(id);
        co_return;
    }
    // Also when nothing runs: a start, or an On-Demand save, that the service
    // still holds (a permission prompt) is cancelled by the user's stop.
    if (manual)
        manager->connection()->stopForUser();
    else
        manager->connection()->stop();
    if (!unanswered.isEmpty())
        AppLogger::warning(owedStopText() + QStringLiteral(": ") + nameOrId(id));
    else if (running)
        AppLogger::info(QStringLiteral("WireGuard tunnel stopped: ") + nameOrId(id));
    // Nothing was running, so no notification will finish this stop. A running tunnel keeps the
    // disconnecting state until its drop is reported.
    if (!running)
        clearConnectionState(id);
}

// Now, not once the shared tunnel's queue reaches the stop.
void WireGuardMgr::showHostedStopping(const QUuid &id) {
    // Members that are not connected keep their state here; their removal is still queued by the
    // caller.
    if (statuses.value(id, VPNConnStatus::disconnected) != VPNConnStatus::connected)
        return;
    manualDisconnects.insert(id);
    statuses.insert(id, VPNConnStatus::disconnecting);
    beginUserStop(id, std::nullopt);
}

void WireGuardMgr::requestDisconnect(const QUuid &profileId) {
    QCoro::connect(disconnect(profileId, true), this, [] {});
}

QCoro::Task<void> WireGuardMgr::disconnectAll() {
    AppLogger::info(QStringLiteral("Disconnecting all WireGuard tunnels"));
    QPointer<WireGuardMgr> self(this);
    // Owed until the shared tunnel is down with On-Demand off.
    PendingStops::add(hostedSharedProfileId());
    if (!hasReadService())
        stopUnreadProfiles(VPNProtocol::wireGuard, {hostedSharedProfileId()});
    for (const QUuid &id : connectionList())
        showHostedStopping(id);
    updatePublishedState();
    // Named, not a temporary of the co_await: GCC destroys such a lambda twice.
    HostedSharedCoordinator::Operation stopShared = [self]() -> QCoro::Task<void> {
        if (self)
            co_await self->stopHostedSharedTunnel();
    };
    auto hosted = [](HostedSharedCoordinator::Operation op) -> QCoro::Task<void> {
        try {
            co_await HostedSharedCoordinator::shared().enqueue(std::move(op));
        } catch (const std::exception &) {
            // The ordinary tunnels are stopped regardless.
        }
    };
    QSet<QUuid> ids;
    for (auto it = managers.cbegin(); it != managers.cend(); ++it)
        ids.insert(it.key());
    for (const VPNConn &c : AppState::shared().conns())
        if (c.profile.protocolType == VPNProtocol::wireGuard && !c.profile.hostedNodeId)
            ids.insert(c.profile.id);
    // The shared tunnel is stopped through its coordinator further down, so an ordinary disconnect
    // must not be sent for it as well.
    ids.remove(hostedSharedProfileId());
    // Every stop starts now, the tunnels that run first: each reads
    // Disconnecting... before anything is sent, and none waits for the
    // shared tunnel's work or for the saves of configurations that run nothing.
    QList<QUuid> order(ids.cbegin(), ids.cend());
    // Example: of a, b and c only c has a connection record, so the order becomes c, a, b. The
    // rest keep their relative order.
    std::stable_partition(order.begin(), order.end(), [](const QUuid &id) { return AppState::shared().conn(id).has_value(); });
    // A QCoro task starts running when it is created, so filling this vector starts every stop up
    // to its first suspension. The loop at the end only waits for them and does not put them in
    // sequence.
    std::vector<QCoro::Task<void>> stops;
    for (const QUuid &id : std::as_const(order))
        stops.push_back(disconnect(id, true));
    stops.push_back(hosted(std::move(stopShared)));
    for (QCoro::Task<void> &stop : stops)
        co_await std::move(stop);
}

QCoro::Task<void> WireGuardMgr::stopAfterFailure(QUuid id, QString label, std::optional<AttemptPair> attempt,
                                                 std::function<bool()> stillApplicable) {
    const Manager manager = managers.value(id);
    if (!manager)
        co_return;
    // Remembered because the object is changed before the save, and a clean-up that turns out not
    // to apply has to know whether there is something to put back.
    const bool onDemandWasOn = manager->isOnDemandEnabled();
    if (onDemandWasOn) {
        manager->setOnDemandEnabled(false);
        try {
            co_await NEPreferenceGate::shared().save(manager, id);
            if (id == hostedSharedProfileId())
                hostedOnDemandOffSaved = true;
        } catch (const Error &e) {
            AppLogger::error(label + QStringLiteral(": Failed to disable WireGuard On-Demand: ") + errDesc(e));
            // A service that does not answer runs what it ran: that is read
            // again once it answers, and a clean-up of ours must not end it
            // then. Only the user's stops are owed (PendingStops).
            if (e.domain() == QLatin1String(vpnerr::domain) && e.code() == vpnerr::serviceUnavailable) {
                // The object is set back to agree with what the service still holds; left off, the
                // next save of it would switch On-Demand off unasked.
                manager->setOnDemandEnabled(true);
                AppLogger::info(label + QStringLiteral(": tunnel service not answering; not stopping tunnel"));
                co_return;
            }
        } catch (const std::exception &e) {
            AppLogger::error(label + QStringLiteral(": Failed to disable WireGuard On-Demand: ") + errDesc(e));
        }
    }
    // Nothing is put back here, as a newer attempt switches On-Demand on itself in
    // configureManager().
    if (attempt && !isAttemptCurrent(attempt->profileId, attempt->lease)) {
        AppLogger::info(label + QStringLiteral(": newer connection attempt took over; not stopping tunnel"));
        co_return;
    }
    if (stillApplicable && !stillApplicable()) {
        AppLogger::info(label + QStringLiteral(": no longer applicable; not stopping tunnel"));
        // Copied before the next suspension, so restoreOnDemand() can tell whether another attempt
        // began during its own save.
        const QHash<QUuid, ConnectLease> snapshot = connectAttempts;
        if (onDemandWasOn)
            co_await restoreOnDemand(id, label, attempt, manager, snapshot);
        co_return;
    }
    const VpnStatus now = manager->connection()->status();
    if (now != VpnStatus::disconnected && now != VpnStatus::invalid)
        manager->connection()->stop();
}

// Puts On-Demand back after a clean-up that no longer applied, then checks again, since the save
// suspends. The references stay valid only because stopAfterFailure() awaits this call while its
// own copies are alive.
QCoro::Task<void> WireGuardMgr::restoreOnDemand(const QUuid &id, const QString &label,
                                                const std::optional<AttemptPair> &attempt, const Manager &manager,
                                                const QHash<QUuid, ConnectLease> &snapshot) {
    if (!shouldRestoreOnDemand(attempt) || managers.value(id) != manager ||
        manager->connection()->status() != VpnStatus::connected || manager->isOnDemandEnabled() || isGateFrozenFor(id))
        co_return;
    manager->setOnDemandEnabled(true);
    manager->setOnDemandRules({OnDemandRule{}});
    try {
        co_await NEPreferenceGate::shared().save(manager, id);
        if (id == hostedSharedProfileId())
            hostedOnDemandOffSaved = false;
    } catch (const std::exception &e) {
        AppLogger::error(label + QStringLiteral(": Failed to restore WireGuard On-Demand: ") + errDesc(e));
    }
    // Example: the user disconnects during the save. The lease is then invalid, so restoring no
    // longer applies, yet the attempt entry is unchanged; On-Demand just switched on is taken back
    // below. If a newer attempt took over, the setting is left to it.
    if (shouldRestoreOnDemand(attempt) || connectAttemptChanged(attempt, snapshot))
        co_return;
    if (!manager->isOnDemandEnabled() || isGateFrozenFor(id))
        co_return;
    manager->setOnDemandEnabled(false);
    try {
        co_await NEPreferenceGate::shared().save(manager, id);
        if (id == hostedSharedProfileId())
            hostedOnDemandOffSaved = true;
    } catch (const std::exception &e) {
        AppLogger::error(label + QStringLiteral(": Failed to re-disable WireGuard On-Demand: ") + errDesc(e));
    }
}

bool WireGuardMgr::shouldRestoreOnDemand(const std::optional<AttemptPair> &attempt) const {
    // No attempt means the shared tunnel, which serves several members. On-Demand may return only
    // if all of them are connected, while an ordinary tunnel is judged by its own lease, marker
    // and state.
    if (!attempt)
        return hostedMembersAllConnected();
    return NEPreferenceGate::shared().isCurrent(attempt->lease) && !manualDisconnects.contains(attempt->profileId) &&
           statuses.value(attempt->profileId, VPNConnStatus::disconnected) == VPNConnStatus::connected;
}

bool WireGuardMgr::connectAttemptChanged(const std::optional<AttemptPair> &attempt,
                                         const QHash<QUuid, ConnectLease> &snapshot) const {
    // Gives an optional, so a member that gained or lost its entry counts as changed just like one
    // with another lease.
    auto entry = [](const QHash<QUuid, ConnectLease> &map, const QUuid &id) -> std::optional<ConnectLease> {
        const auto it = map.constFind(id);
        return it == map.cend() ? std::nullopt : std::optional<ConnectLease>(*it);
    };
    if (!attempt) {
        const QList<QUuid> ids = connectionList();
        for (const QUuid &id : ids)
            if (entry(connectAttempts, id) != entry(snapshot, id))
                return true;
        return false;
    }
    return !isAttemptCurrent(attempt->profileId, attempt->lease);
}

// ------------------------------------------------------------ connect timeout

void WireGuardMgr::armConnectTimeout(const QUuid &id, double seconds) {
    // The old timer goes first, then the ledger begins a new generation. The callback carries that
    // number and the lease of this moment, so a firing that comes late can be recognised. A tunnel
    // found at load without a connect has no lease, and the generation alone decides.
    cancelConnTimeoutTimer(id);
    const quint64 generation = connTimeoutLedger.begin(id);
    const auto it = connectAttempts.constFind(id);
    const std::optional<ConnectLease> lease =
        it == connectAttempts.cend() ? std::nullopt : std::optional<ConnectLease>(*it);
    connTimeoutTimers.insert(id, Clock::shared().after(
                                     seconds,
                                     [this, id, generation, lease] { connectTimeoutFired(id, generation, lease); },
                                     this));
}

void WireGuardMgr::cancelConnTimeoutTimer(const QUuid &id) {
    // Stops the timer but leaves the ledger generation valid. handleConnectTimeout() relies on
    // this: it drops its own timer here and must still count as current in the checks that follow.
    if (auto it = connTimeoutTimers.find(id); it != connTimeoutTimers.end()) {
        it->cancel();
        connTimeoutTimers.erase(it);
    }
}

void WireGuardMgr::connectTimeoutFired(const QUuid &id, quint64 generation, std::optional<ConnectLease> lease) {
    QPointer<WireGuardMgr> self(this);
    auto task = [](QPointer<WireGuardMgr> self, QUuid id, quint64 generation,
                   std::optional<ConnectLease> lease) -> QCoro::Task<void> {
        if (!self)
            co_return;
        // The shared tunnel's timeout waits its turn in the coordinator's queue, so it does not
        // cut into other queued work on that tunnel. It carries no lease, since one member's
        // attempt cannot speak for all.
        if (id == hostedSharedProfileId()) {
            HostedSharedCoordinator::Operation timeout = [self, id, generation]() -> QCoro::Task<void> {
                if (self)
                    co_await self->handleConnectTimeout(id, generation, std::nullopt);
            };
            try {
                co_await HostedSharedCoordinator::shared().enqueue(std::move(timeout));
            } catch (const std::exception &) {
            }
            co_return;
        }
        co_await self->handleConnectTimeout(id, generation, lease);
    };
    QCoro::connect(task(self, id, generation, lease), this, [] {});
}

bool WireGuardMgr::isTimeoutCurrent(const QUuid &id, quint64 generation, const std::optional<ConnectLease> &lease) const {
    // A different generation means the timeout was armed again or cancelled since. The lease,
    // where there is one, also rules out a profile that has been given a newer connect.
    if (connTimeoutLedger.generation(id) != generation)
        return false;
    return !lease || isAttemptCurrent(id, *lease);
}

QCoro::Task<void> WireGuardMgr::handleConnectTimeout(QUuid id, quint64 generation, std::optional<ConnectLease> lease) {
    if (!isTimeoutCurrent(id, generation, lease))
        co_return;
    cancelConnTimeoutTimer(id);
    auto comingUp = [this](const QUuid &pid) {
        const VPNConnStatus s = statuses.value(pid, VPNConnStatus::disconnected);
        return s == VPNConnStatus::connecting || s == VPNConnStatus::reasserting;
    };
    const bool hosted = id == hostedSharedProfileId();
    if (hosted) {
        const QList<QUuid> members = connectionList();
        // One member still coming up is enough to go on; if none is, the timeout has nothing to
        // end.
        if (std::none_of(members.cbegin(), members.cend(), comingUp))
            co_return;
    } else if (!comingUp(id)) {
        co_return;
    }
    bool probeSent = false;
    if (const Manager manager = managers.value(id)) {
        try {
            manager->connection()->sendProviderMessage(timeoutProbeMessage(), [](std::optional<QByteArray>) {});
            probeSent = true;
        } catch (const std::exception &) {
            // Only tells which timeout text to show.
        }
    }
    setErrorMsg(VPNMgr::connectTimeoutText(probeSent, QStringLiteral("WireGuard"), connectTimeoutSeconds));
    std::optional<AttemptPair> attempt;
    if (lease)
        attempt = AttemptPair{id, *lease};
    // Asked again after the On-Demand save. If the tunnel connects during that wait,
    // handleStatusChange() cancels the ledger entry, this returns false, and stopAfterFailure()
    // leaves the tunnel running and puts On-Demand back.
    std::function<bool()> stillCurrent = [this, id, generation, lease] { return isTimeoutCurrent(id, generation, lease); };
    co_await stopAfterFailure(id, QStringLiteral("Timeout cleanup"), attempt, std::move(stillCurrent));
    if (!isTimeoutCurrent(id, generation, lease)) {
        AppLogger::info(QStringLiteral("Timeout cleanup superseded by a newer connection attempt"));
        co_return;
    }
    if (hosted) {
        isRestartingHostedShared = false;
        const QList<QUuid> members = connectionList();
        // The members share one tunnel, so its end clears each of them, including any that were
        // already connected.
        for (const QUuid &member : members)
            clearConnectionState(member);
    } else {
        clearConnectionState(id);
    }
}

} // namespace tovi
