/*
 * Builds profiles and connections in memory for tests. A profile from either builder goes into
 * makeConn, and connMap keys the resulting connections by profile id. Each profile gets a fresh
 * random id, so two with the same name stay distinct.
 */
#pragma once

#include "storage/VPNProfile.h"
#include "vpn/VPNConn.h"

#include <QHash>

namespace tovi::test {

inline VPNProfile wgProfile(const QString &name, bool full = true, const QString &server = {}) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = server.isEmpty() ? name + ".example.net" : server;
    p.protocolType = VPNProtocol::wireGuard;
    p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = PUB\nAllowedIPs = ")
        + (full ? QStringLiteral("0.0.0.0/0, ::/0") : QStringLiteral("10.0.0.0/8")) + QStringLiteral("\n");
    return p;
}

inline VPNProfile ovProfile(const QString &name, bool withPassword, const QString &server = {}) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = server.isEmpty() ? name + ".example.net" : server;
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = QStringLiteral("client\nremote vpn.example.net 1194\n") + (withPassword ? "auth-user-pass\n" : "");
    return p;
}

inline VPNConn makeConn(const VPNProfile &p, const VPNStatus &status) {
    VPNConn c;
    c.id = p.id;
    c.profile = p;
    c.status = status;
    c.trafficRecord = std::make_shared<VPNTrafficSession>(0);
    return c;
}

inline QHash<QUuid, VPNConn> connMap(const QList<VPNConn> &list) {
    // If two connections share a profile, the later one replaces the earlier.
    QHash<QUuid, VPNConn> m;
    for (const VPNConn &c : list)
        m.insert(c.id, c);
    return m;
}

} // namespace tovi::test
