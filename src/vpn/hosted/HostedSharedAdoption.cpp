// The shared tunnel outlives the app: its member records are rebuilt from
// the stored configuration at load and whenever its status changes, and
// its status is mapped onto every member.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "vpn/PendingStops.h"
#include "vpn/VPNConn.h"

#include <QPointer>
#include <sodium.h>

namespace tovi {

using namespace hosted;

namespace {

// The public key of the configuration's interface key, when it has one.
std::optional<QString> runningKey(const std::optional<QString> &config) {
    if (!config)
        return std::nullopt;
    const std::optional<QString> privateKey = interfacePrivateKey(*config);
    if (!privateKey)
        return std::nullopt;
    // Decoding is strict, so a single stray character makes the result false and a damaged key
    // ends as "no key" instead of as the public key of some other bytes.
    auto decoded = QByteArray::fromBase64Encoding(privateKey->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The length must match exactly, because crypto_scalarmult_base reads
    // crypto_scalarmult_SCALARBYTES bytes from the pointer whatever the array holds. sodium_init
    // returns 1 when the library is already set up, so only a negative result counts as failure
    // and repeated calls do no harm.
    if (!decoded || decoded.decoded.size() != crypto_scalarmult_SCALARBYTES || sodium_init() < 0)
        return std::nullopt;
    unsigned char pk[crypto_scalarmult_BYTES];
    const int rc = crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char *>(decoded.decoded.constData()));
    // The decoded private key is wiped before the result is looked at, so a failed multiplication
    // does not leave this copy behind either.
    sodium_memzero(decoded.decoded.data(), size_t(decoded.decoded.size()));
    if (rc != 0)
        return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toBase64());
}

// A platform state without a counterpart here, and any value added later, is treated as invalid.
VPNConnStatus memberStatus(VpnStatus s) {
    switch (s) {
    case VpnStatus::disconnected: return VPNConnStatus::disconnected;
    case VpnStatus::connecting: return VPNConnStatus::connecting;
    case VpnStatus::connected: return VPNConnStatus::connected;
    case VpnStatus::reasserting: return VPNConnStatus::reasserting;
    case VpnStatus::disconnecting: return VPNConnStatus::disconnecting;
    default: return VPNConnStatus::invalid;
    }
}

} // namespace

// The generation noted when the profile entered the table wins over the coordinator's present one.
// If 3 was noted and the coordinator has since moved to 4, this still answers 3, which lets
// isCurrent tell that the held member belongs to an earlier round. An id with no note takes the
// coordinator's present number.
qint64 WireGuardMgr::hostedMemberGeneration(const QUuid &id) const {
    if (const auto it = hostedMemberGenerations.constFind(id); it != hostedMemberGenerations.cend())
        return *it;
    return HostedSharedCoordinator::shared().generation(id);
}

// Works in a fixed order: members are first rebuilt from the stored configuration, then the ids in
// use are collected, and only then is the tunnel's status mapped onto them. Does nothing when no
// shared manager is loaded.
void WireGuardMgr::adoptHostedSharedManager() {
    const QUuid sentinel = hostedSharedProfileId();
    const Manager manager = managers.value(sentinel);
    if (!manager)
        return;
    AppState &app = AppState::shared();
    const VPNConnStatus status = memberStatus(manager->connection()->status());
    // Every member was stopped: the tunnel is stopped again before anyone is
    // taken back (the load queues that stop).
    const bool stopAllOwed = PendingStops::contains(sentinel);
    // Only a tunnel that is up or changing state has members to take back. When it is disconnected
    // or invalid, the ids in its record do not bring anyone into the tables.
    if (!stopAllOwed && (status == VPNConnStatus::connecting || status == VPNConnStatus::connected ||
                         status == VPNConnStatus::reasserting || status == VPNConnStatus::disconnecting))
        rebuildHostedMembers(manager);

    // Has to follow the rebuild, which adds profiles and connection records that connectionList
    // looks for. The lists are copies, so the loops below can change the status tables while
    // walking them.
    const QList<QUuid> inUse = connectionList();
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    QList<QUuid> admitted;
    for (const QUuid &id : inUse)
        if (hostedMembership.isAdmitted(id, deviceKey))
            admitted.append(id);
    // The manager's own table and the record in AppState are written together, so the two do not
    // drift apart.
    const auto mark = [this, &app](const QUuid &id, VPNConnStatus s, const VPNStatus &record) {
        statuses.insert(id, s);
        app.updateStatus(record, id);
    };
    // Both connected and disconnected end the wait for a connect, so the timer and its ledger
    // entry are dropped together.
    const auto stopTimeout = [this, sentinel] {
        cancelConnTimeoutTimer(sentinel);
        connTimeoutLedger.cancel(sentinel);
    };

    switch (status) {
    case VPNConnStatus::connecting:
        for (const QUuid &id : inUse)
            mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
        break;
    case VPNConnStatus::connected: {
        // The restart is over. Left set, this flag would make a later real stop look like the
        // middle of a restart.
        isRestartingHostedShared = false;
        stopTimeout();
        startTrafficPolling();
        // Read and cleared in one step, so a refresh requested while the tunnel was connecting is
        // handed to one reconcile and not repeated on the next report.
        const bool update = std::exchange(hostedPendingConfigRefresh, false);
        if (!stopAllOwed) {
            // Listed and admitted is not yet running: a member not shown
            // connected waits for the reconcile to find its peer in the
            // tunnel. A member being stopped is not brought back.
            const QList<QUuid> listed = storedHostedMemberIds();
            for (const QUuid &id : admitted)
                if (!manualDisconnects.contains(id) && listed.contains(id) &&
                    statuses.value(id, VPNConnStatus::disconnected) != VPNConnStatus::connected)
                    mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
            queueHostedReconcile(update);
        }
        // Queued behind the reconcile, so that the migration restarts the
        // tunnel with the members it found running.
        if (!hostedLegacyRouteMigrationInFlight && hostedLegacyRoutes.needsRouteRestart(hostedSharedStoredConfig())) {
            // Set before the task is launched, so that another connected report arriving while the
            // migration waits in the queue does not add a second one. It is cleared after success
            // and failure alike, which lets a later connect try again.
            hostedLegacyRouteMigrationInFlight = true;
            QPointer<WireGuardMgr> self(this);
            // The pointer is passed as a parameter and not captured: parameters are copied into
            // the coroutine's frame, while captures would live in this lambda object, which is
            // gone before the queued work ends.
            auto migrate = [](QPointer<WireGuardMgr> self) -> QCoro::Task<void> {
                HostedSharedCoordinator::Operation op = [self]() -> QCoro::Task<void> {
                    if (self)
                        co_await self->migrateHostedIPv6Route();
                };
                std::exception_ptr failure;
                try {
                    co_await HostedSharedCoordinator::shared().enqueue(std::move(op));
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure)
                    AppLogger::error(QStringLiteral("Hosted shared WireGuard IPv6 route migration failed; will retry on "
                                                    "next connect: ") +
                                     errDesc(failure));
                if (self)
                    self->hostedLegacyRouteMigrationInFlight = false;
            };
            QCoro::connect(migrate(self), this, [] {});
        }
        break;
    }
    case VPNConnStatus::disconnecting:
        // A restart passes through disconnecting and disconnected on its way up. Members are shown
        // connecting throughout, so it does not look like a stop.
        if (isRestartingHostedShared) {
            for (const QUuid &id : inUse)
                mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
        } else {
            for (const QUuid &id : admitted)
                mark(id, VPNConnStatus::disconnecting, VPNStatus::disconnecting());
        }
        break;
    case VPNConnStatus::reasserting:
        // A member already shown connected keeps that state while the tunnel recovers; only the
        // others are set to connecting.
        for (const QUuid &id : inUse)
            if (statuses.value(id, VPNConnStatus::disconnected) != VPNConnStatus::connected)
                mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
        break;
    case VPNConnStatus::invalid:
        isRestartingHostedShared = false;
        hostedLegacyRoutes.restartPending = false;
        hostedStartedConfig.reset();
        // The admitted ids were collected above, so clearing the keys here does not empty the loop
        // that follows.
        hostedMembership.admittedKeys.clear();
        for (const QUuid &id : admitted)
            mark(id, VPNConnStatus::invalid, VPNStatus::error(tr("Configuration invalid")));
        break;
    case VPNConnStatus::disconnected:
        // Leaves before the cleanup below, because the tunnel is about to come up again and its
        // timeout and started configuration are still needed.
        if (isRestartingHostedShared) {
            for (const QUuid &id : inUse)
                mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
            break;
        }
        stopTimeout();
        hostedLegacyRoutes.restartPending = false;
        hostedStartedConfig.reset();
        for (const QUuid &id : admitted) {
            disconnectUnconfirmedFullTunnelMember(id);
            clearConnectionState(id);
        }
        // With the tunnel down no peer runs, so stops still owed may be settled here.
        confirmHostedStopsWhileDown();
        break;
    }
    updatePublishedState();
}

// Reads the member ids out of the tunnel's own configuration record, since that record outlives
// the app's tables. A record without a protocol or without an id list changes nothing.
void WireGuardMgr::rebuildHostedMembers(const Manager &manager) {
    const std::optional<TunnelProviderProtocol> &protocol = manager->protocolConfiguration();
    if (!protocol)
        return;
    const std::optional<QString> ids = protocol->providerString(QStringLiteral("hostedProfileIds"));
    if (!ids)
        return;
    const std::optional<QString> running = runningKey(protocol->providerString(QStringLiteral("wgConfig")));
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    const bool goingDown = manager->connection()->status() == VpnStatus::disconnecting;
    AppState &app = AppState::shared();
    QList<VPNProfile> stale;
    for (const QString &piece : ids->split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QUuid id = QUuid::fromString(piece.trimmed());
        // A member whose stop is still owed may be listed yet. It is passed over, so that loading
        // does not undo the user's disconnect.
        if (id.isNull() || PendingStops::contains(id, PendingStops::List::hostedMembers))
            continue;
        const std::optional<VPNProfile> stored = ProfileStorage::shared().profile(id);
        if (!stored || !stored->hostedNodeId)
            continue;
        // A profile already held is kept as it is; the stored copy only fills a gap. Its
        // generation is noted at the same moment, so the two belong together.
        if (!profiles.contains(id)) {
            profiles.insert(id, *stored);
            hostedMemberGenerations.insert(id, HostedSharedCoordinator::shared().generation(id));
        }
        const VPNProfile profile = profiles.value(id);
        if (!hostedMembership.admit(id, running, deviceKey)) {
            if (!goingDown)
                resumePendingRegistrationRefresh(profile);
        } else {
            stale.append(profile);
        }
        // An existing connection record keeps its status. A new one is what makes connectionList
        // count this member, as no status is written here.
        if (!app.conn(id))
            app.startConn(profile);
    }
    if (stale.isEmpty())
        return;
    if (deviceKey) {
        repairStaleHostedKey(stale);
        return;
    }
    // Having no public key is not by itself taken as proof that the key is missing, so that is
    // asked separately, and only for a session that is still current.
    if (isHostedSessionCurrent(HostedPeerRegistry::shared().sessionToken()) && isHostedDeviceKeyMissing())
        repairStaleHostedKey(stale);
}

void WireGuardMgr::persistHostedMemberProfile(const VPNProfile &profile) {
    if (!profile.hostedNodeId)
        return;
    // A late result must not write a profile back after its generation has passed or the user has
    // signed out.
    if (!HostedSharedCoordinator::shared().isCurrent(profile.id, int(hostedMemberGeneration(profile.id))) ||
        !AppState::shared().isLoggedIn())
        return;
    ProfileStorage &store = ProfileStorage::shared();
    const std::optional<VPNProfile> stored = store.profile(profile.id);
    bool ok = true;
    // An unknown profile is added and a changed one updated. An identical one causes no write and
    // counts as success.
    if (!stored)
        ok = store.addOrUpdate(profile);
    else if (!(*stored == profile))
        ok = store.update(profile);
    if (ok)
        return;
    const std::optional<QString> why = store.errorMsg();
    setErrorMsg(why && !why->isEmpty() ? *why : tr("Unable to save configuration securely. Please retry."));
}

} // namespace tovi
