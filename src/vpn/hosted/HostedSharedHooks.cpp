// The work of the registration refresh, the stale-key repair and the IPv6
// route migration that the shared tunnel calls into; none of it is done yet.
#include "vpn/WireGuardMgr.h"

namespace tovi {

QCoro::Task<void> WireGuardMgr::cleanUpLegacyHostedManager(Manager, VPNProfile) { co_return; }
void WireGuardMgr::stripPlaintextPrivateKeys() {}
void WireGuardMgr::repairStaleHostedKey(const QList<VPNProfile> &) {}
QCoro::Task<void> WireGuardMgr::migrateHostedIPv6Route() {
    hostedLegacyRouteMigrationInFlight = false;
    co_return;
}
void WireGuardMgr::startStoredRegistrationRefresh(const HostedKeyBoundProfile &, qint64) {}
void WireGuardMgr::resumePendingRegistrationRefresh(const VPNProfile &) {}
void WireGuardMgr::disconnectUnconfirmedFullTunnelMember(const QUuid &) {}

} // namespace tovi
