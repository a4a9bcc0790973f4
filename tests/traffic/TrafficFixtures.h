#pragma once

#include "storage/VPNProfile.h"
#include "traffic/VPNTraffic.h"
#include "vpn/VPNConn.h"

#include <QHash>
#include <QUuid>
#include <memory>

namespace tovi::test {

// A connection record with a fresh traffic session started at `startedAt`.
inline VPNConn makeConn(const QString &name, VPNStatus status = VPNStatus::connected(QStringLiteral("srv")),
                        double startedAt = 0, QUuid id = QUuid::createUuid()) {
    VPNConn c;
    c.id = id;
    c.profile.id = id;
    c.profile.name = name;
    c.status = std::move(status);
    c.trafficRecord = std::make_shared<VPNTrafficSession>(startedAt);
    return c;
}

// What a tunnel manager does with an accepted reply, for tests that feed samples.
inline bool feed(VPNConn &c, quint64 in, quint64 out, const QUuid &counterEpoch, double at,
                 const std::optional<QUuid> &rateEpoch) {
    const bool ok = c.trafficRecord->stats.record({in, out}, counterEpoch, at, rateEpoch);
    if (ok)
        c.traffic = c.trafficRecord->stats.total;
    return ok;
}

} // namespace tovi::test
