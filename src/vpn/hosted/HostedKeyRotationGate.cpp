// What a rotation of the hosted device key asks of the shared tunnel: the
// shared configuration carries the device's private key and its members
// were admitted under the public one, so the key changes only while the
// tunnel is down and carries no other node, and the stored configuration
// goes first.
#include "vpn/WireGuardMgr.h"

#include "base/Error.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <QPointer>

namespace tovi {

namespace {
constexpr double initialLoadWait = 10;
}

WireGuardMgr::HostedSharedUsage WireGuardMgr::hostedSharedUsage(qint64 excludingNode) const {
    HostedSharedUsage usage;
    if (const Manager shared = managers.value(hostedSharedProfileId())) {
        const VPNConnStatus status = vpnConnStatusFromRaw(qint64(shared->connection()->status()));
        usage.sharedTunnelIdle = status == VPNConnStatus::invalid || status == VPNConnStatus::disconnected;
    }
    for (const VPNProfile &p : hostedSharedCandidates())
        if (p.hostedNodeId != excludingNode)
            ++usage.otherMembers;
    return usage;
}

QCoro::Task<void> WireGuardMgr::ensureHostedSharedStateLoaded() {
    QPointer<WireGuardMgr> self(this);
    co_await waitForInitialLoad(initialLoadWait);
    if (!self || self->managers.contains(hostedSharedProfileId()))
        co_return;
    if (co_await self->loadConfigurations())
        co_return;
    AppLogger::error(QStringLiteral("Hosted shared WireGuard state unknown (load failed); not rotating the device key"));
    throw makeError(QCoreApplication::translate("WireGuardMgr", "Configuration invalid"));
}

QCoro::Task<void> WireGuardMgr::removeHostedSharedConfigurationForKeyRotation() {
    QPointer<WireGuardMgr> self(this);
    hostedMembership = {};
    const Manager shared = managers.value(hostedSharedProfileId());
    if (!shared)
        co_return;
    co_await shared->removeFromPreferences();
    if (!self)
        co_return;
    // Only the entry removed above: a load meanwhile may have put another.
    if (self->managers.value(hostedSharedProfileId()) == shared)
        self->managers.remove(hostedSharedProfileId());
    self->hostedPendingConfigRefresh = false;
    AppLogger::info(QStringLiteral("Removed persisted hosted shared WireGuard configuration before rotating the device key"));
}

} // namespace tovi
