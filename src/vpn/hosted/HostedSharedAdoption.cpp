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
#include "vpn/ProviderReplyDiagnostics.h"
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
    auto decoded = QByteArray::fromBase64Encoding(privateKey->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != crypto_scalarmult_SCALARBYTES || sodium_init() < 0)
        return std::nullopt;
    unsigned char pk[crypto_scalarmult_BYTES];
    const int rc = crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char *>(decoded.decoded.constData()));
    sodium_memzero(decoded.decoded.data(), size_t(decoded.decoded.size()));
    if (rc != 0)
        return std::nullopt;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toBase64());
}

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

qint64 WireGuardMgr::hostedMemberGeneration(const QUuid &id) const {
    if (const auto it = hostedMemberGenerations.constFind(id); it != hostedMemberGenerations.cend())
        return *it;
    return HostedSharedCoordinator::shared().generation(id);
}

void WireGuardMgr::adoptHostedSharedManager() {
    const QUuid sentinel = hostedSharedProfileId();
    const Manager manager = managers.value(sentinel);
    if (!manager)
        return;
    AppState &app = AppState::shared();
    const VPNConnStatus status = memberStatus(manager->connection()->status());
    if (status == VPNConnStatus::connecting || status == VPNConnStatus::connected ||
        status == VPNConnStatus::reasserting || status == VPNConnStatus::disconnecting)
        rebuildHostedMembers(manager);

    const QList<QUuid> inUse = connectionList();
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    QList<QUuid> admitted;
    for (const QUuid &id : inUse)
        if (hostedMembership.isAdmitted(id, deviceKey))
            admitted.append(id);
    const auto mark = [this, &app](const QUuid &id, VPNConnStatus s, const VPNStatus &record) {
        statuses.insert(id, s);
        app.updateStatus(record, id);
    };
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
        isRestartingHostedShared = false;
        stopTimeout();
        startTrafficPolling();
        if (hostedPendingConfigRefresh) {
            hostedPendingConfigRefresh = false;
            QPointer<WireGuardMgr> self(this);
            auto refresh = [](QPointer<WireGuardMgr> self) -> QCoro::Task<void> {
                HostedSharedCoordinator::Operation update = [self]() -> QCoro::Task<void> {
                    if (!self)
                        co_return;
                    const QList<VPNProfile> members = self->hostedSharedMembers();
                    const QString text = hostedProfileConfig(members);
                    std::exception_ptr updateError;
                    try {
                        co_await self->_sendHostedUpdate(text);
                    } catch (...) {
                        updateError = std::current_exception();
                    }
                    if (!self || !updateError)
                        co_return;
                    // The members in that update show connected already: the
                    // tunnel is restarted with them, as a join does after a
                    // failed live update.
                    try {
                        std::rethrow_exception(updateError);
                    } catch (const std::exception &e) {
                        ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::hostedUpdate, e);
                    }
                    AppLogger::warning(QStringLiteral("Hosted shared WireGuard live update failed; restarting shared tunnel to apply configuration: ") +
                                       errDesc(updateError));
                    const QList<VPNProfile> now = self->hostedSharedMembers();
                    if (now.isEmpty())
                        co_return;
                    std::exception_ptr restartError;
                    try {
                        co_await self->restartHostedShared(hostedProfileConfig(now), now);
                    } catch (...) {
                        restartError = std::current_exception();
                    }
                    if (restartError)
                        AppLogger::error(QStringLiteral("Failed to restart hosted shared WireGuard with configuration: ") +
                                         errDesc(restartError));
                };
                try {
                    co_await HostedSharedCoordinator::shared().enqueue(std::move(update));
                } catch (const std::exception &e) {
                    ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::hostedUpdate, e);
                }
            };
            QCoro::connect(refresh(self), this, [] {});
        }
        // A member being stopped, or one the running configuration does not
        // carry, is not shown connected by a tunnel that came back up.
        const QList<QUuid> listed = storedHostedMemberIds();
        for (const QUuid &id : admitted)
            if (!manualDisconnects.contains(id) && listed.contains(id))
                restoreHostedConnectionState(id);
        // Started once the members show connected again: the migration
        // restarts the tunnel with them (a task starts at once here).
        if (!hostedLegacyRouteMigrationInFlight && hostedLegacyRoutes.needsRouteRestart(hostedSharedStoredConfig())) {
            hostedLegacyRouteMigrationInFlight = true;
            QPointer<WireGuardMgr> self(this);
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
        if (isRestartingHostedShared) {
            for (const QUuid &id : inUse)
                mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
        } else {
            for (const QUuid &id : admitted)
                mark(id, VPNConnStatus::disconnecting, VPNStatus::disconnecting());
        }
        break;
    case VPNConnStatus::reasserting:
        for (const QUuid &id : inUse)
            if (statuses.value(id, VPNConnStatus::disconnected) != VPNConnStatus::connected)
                mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
        break;
    case VPNConnStatus::invalid:
        isRestartingHostedShared = false;
        hostedLegacyRoutes.restartPending = false;
        hostedMembership.admittedKeys.clear();
        for (const QUuid &id : admitted)
            mark(id, VPNConnStatus::invalid, VPNStatus::error(tr("Configuration invalid")));
        break;
    case VPNConnStatus::disconnected:
        if (isRestartingHostedShared) {
            for (const QUuid &id : inUse)
                mark(id, VPNConnStatus::connecting, VPNStatus::connecting());
            break;
        }
        stopTimeout();
        hostedLegacyRoutes.restartPending = false;
        for (const QUuid &id : admitted) {
            disconnectUnconfirmedFullTunnelMember(id);
            clearConnectionState(id);
        }
        break;
    }
    if (!hostedLeftWhileAway.isEmpty() && !hostedLeftWhileAwayQueued && !isDown(status) &&
        status != VPNConnStatus::disconnecting) {
        hostedLeftWhileAwayQueued = true;
        auto drop = [](QPointer<WireGuardMgr> self) -> QCoro::Task<void> {
            HostedSharedCoordinator::Operation op = [self]() -> QCoro::Task<void> {
                if (self)
                    co_await self->dropHostedMembersLeftWhileAway();
            };
            try {
                co_await HostedSharedCoordinator::shared().enqueue(std::move(op));
            } catch (...) {
            }
        };
        QCoro::connect(drop(QPointer<WireGuardMgr>(this)), this, [] {});
    }
    updatePublishedState();
}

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
        if (id.isNull() || hostedLeftWhileAway.contains(id))
            continue;
        const std::optional<VPNProfile> stored = ProfileStorage::shared().profile(id);
        if (!stored || !stored->hostedNodeId)
            continue;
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
        if (!app.conn(id))
            app.startConn(profile);
    }
    if (stale.isEmpty())
        return;
    if (deviceKey) {
        repairStaleHostedKey(stale);
        return;
    }
    if (isHostedSessionCurrent(HostedPeerRegistry::shared().sessionToken()) && isHostedDeviceKeyMissing())
        repairStaleHostedKey(stale);
}

void WireGuardMgr::persistHostedMemberProfile(const VPNProfile &profile) {
    if (!profile.hostedNodeId)
        return;
    if (!HostedSharedCoordinator::shared().isCurrent(profile.id, int(hostedMemberGeneration(profile.id))) ||
        !AppState::shared().isLoggedIn())
        return;
    ProfileStorage &store = ProfileStorage::shared();
    const std::optional<VPNProfile> stored = store.profile(profile.id);
    bool ok = true;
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
