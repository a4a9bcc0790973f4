#pragma once
// Profiles and connection records for the detail-view tests.
#include "app/AppState.h"
#include "storage/VPNProfile.h"

#include <QUuid>

namespace tovi::test {

inline VPNProfile wireGuardProfile(const QString &name, const QString &allowedIPs = QStringLiteral("0.0.0.0/0, ::/0")) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = QStringLiteral("198.51.100.7:51820");
    p.protocolType = VPNProtocol::wireGuard;
    p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n\n[Peer]\nAllowedIPs = %1\n"
                                 "Endpoint = 198.51.100.7:51820\n")
                      .arg(allowedIPs);
    return p;
}

// `mode`: the "password_mode" header ("" for none); `authUserPass` false: a
// certificate-only profile.
inline VPNProfile openVPNProfile(const QString &name, const QString &mode = {}, bool authUserPass = true) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = QStringLiteral("vpn.example:1194");
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = (mode.isEmpty() ? QString() : QStringLiteral("# {\"password_mode\": \"%1\"}\n").arg(mode)) +
                  QStringLiteral("client\nremote vpn.example 1194\nroute 10.8.0.0 255.255.0.0\n") +
                  (authUserPass ? QStringLiteral("auth-user-pass\n") : QString());
    return p;
}

// Puts a record for `p` in the shared AppState with `status`.
inline void setConn(const VPNProfile &p, const VPNStatus &status) {
    AppState &s = AppState::shared();
    if (!s.conn(p.id))
        s.startConn(p);
    s.updateStatus(status, p.id);
}

} // namespace tovi::test
