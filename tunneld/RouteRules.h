#pragma once

#include <QString>
#include <QStringList>

namespace tovi::tunneld {

// How routes and addresses of one tunnel bear on another's. Prefixes and
// addresses are CIDR texts ("10.0.0.0/8", "fd00::1/128"); bad ones count
// for nothing.
namespace routerules {

// Shorter prefixes than this, in the main table, outrank a default route
// that another tunnel set up with `suppress_prefixlength 0`.
inline constexpr int kShortestPlainPrefix = 8;

// True when `prefixes` take over the default route of either family: a /0,
// any prefix shorter than /8, or prefixes that together cover the whole
// address space (0.0.0.0/1 + 128.0.0.0/1, say).
bool claimsDefaultRoute(const QStringList &prefixes);
// True when `address` lies in `prefix` (same family).
bool contains(const QString &prefix, const QString &address);
// True for RFC 1918 (10/8, 172.16/12, 192.168/16), CGNAT (100.64/10) and
// unique local (fc00::/7) addresses.
bool isPrivate(const QString &address);

} // namespace routerules
} // namespace tovi::tunneld
