#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovi {

struct HostedWGConfig;
struct VPNProfile;

// Route mode raw values, stored per node under the prefix followed by the node id.
inline const QString hostedRouteModeKeyPrefix = QStringLiteral("tovi.hostedRouteMode.");
inline const QString hostedRouteModeSSHOnly = QStringLiteral("ssh_only");
inline const QString hostedRouteModeFullTunnel = QStringLiteral("full_tunnel");

// The user chose to route only SSH to the node's gateway; anything else, a
// missing value included, means a full tunnel.
bool isHostedSSHOnly(qint64 nodeId);

// "10.<n / 256>.<n % 256>.1" for node ids 1 to 65535; nothing for others.
std::optional<QString> hostedGatewayAddress(qint64 nodeId);

// The node's configuration text rewritten for this machine: the device key
// in, every route line replaced by the node's gateway (SSH only) or by both
// default routes, DNS dropped (SSH only) or defaulted, IPv4 addresses made
// host routes. Other lines stay as written. Throws the hosted WireGuard
// errors: code 5 for an invalid text, the device key's 3 or 7, code 3 for a
// node id without a gateway.
QString hostedClientConfig(const QString &text, qint64 nodeId, bool sshOnly);

// "Address = " followed by the line's entries, IPv4 ones as /32.
QString normalizeHostedAddressLine(const QString &line);

// The one configuration of the shared hosted tunnel: the device key, the
// union of the members' addresses and one peer per distinct node key, in
// node id order. Throws the device key's errors, code 4 when a member's
// secrets cannot be restored and code 5 for an invalid member text.
QString hostedProfileConfig(const QList<VPNProfile> &profiles);

// The lines of one [Peer] block.
QStringList renderHostedPeerLines(const HostedWGConfig &config);

} // namespace tovi
