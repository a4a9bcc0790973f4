// The member set of the hosted shared tunnel, computed from WireGuardMgr's
// own tables each time: it is never stored.
#include "vpn/WireGuardMgr.h"

#include "nodes/manage/HostedSharedCoordinator.h"
#include "vpn/VPNConn.h"

namespace tovi {

QList<VPNProfile> WireGuardMgr::hostedSharedCandidates(std::optional<QUuid> excluding) const {
    const HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    QList<VPNProfile> out;
    for (const VPNProfile &p : profiles) {
        if (!p.hostedNodeId || (excluding && p.id == *excluding))
            continue;
        if (!isProfileActive(p.id) || coordinator.deleted.contains(p.id))
            continue;
        out.append(p);
    }
    return out;
}

} // namespace tovi
