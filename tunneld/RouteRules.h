#pragma once

#include <QList>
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
// A route in the main table carries every tunnel's traffic to its network,
// whatever its length. While another user's tunnel carries all traffic, a
// tunnel may route through the main table at most 1/2^kPublicShareBits of
// a family's address space in public addresses: 16,777,216 IPv4 addresses
// (as many as one /8) or 2^120 IPv6 addresses.
inline constexpr int kPublicShareBits = 8;
// The public addresses (all but private, CGNAT, link-local and unique
// local ones) that `prefixes` cover together, overlaps counted once, as a
// share of the family's whole address space (0 to 1).
double publicShare(const QStringList &prefixes, bool v6);
// True when the public addresses of `prefixes` pass that bound in IPv4 or IPv6.
bool takesPublicSpace(const QStringList &prefixes);
// True when `after` holds a public address that `before` does not (exact,
// however small: a single IPv6 host counts).
bool addsPublicSpace(const QStringList &before, const QStringList &after);
// The prefixes of `prefixes` that hold public addresses, in their order.
QStringList publicPrefixes(const QStringList &prefixes);
// True when `address` lies in `prefix` (same family).
bool contains(const QString &prefix, const QString &address);
// The index of the first of `addresses` that lies in one of `prefixes`
// (as `contains` has it), or -1; for many of both at once.
qsizetype firstWithin(const QStringList &prefixes, const QStringList &addresses);
// True for RFC 1918 (10/8, 172.16/12, 192.168/16), CGNAT (100.64/10) and
// unique local (fc00::/7) addresses.
bool isPrivate(const QString &address);

// One interface may carry several addresses of a family (a shared tunnel:
// one per peer, each peer accepting only the one it assigned), and Linux
// sends from the first of them unless a route names its source. For every
// route of every peer (`peerRoutes`, a peer's AllowedIPs each), the address
// of `addresses` its packets should leave from, without prefix length:
// per peer and family, the address sharing the longest prefix with its
// routes (a node's gateway and the address it assigns share the node's
// network); a peer whose routes favour none (default routes only) gets the
// first address no other peer favours. Empty where the family has fewer than
// two addresses: Linux's own choice is then the right one.
QList<QStringList> routeSources(const QList<QStringList> &peerRoutes, const QStringList &addresses);

// The rule changes of a list of `ip` change arguments ("-4 rule del …"):
// what is left to undo of a tunnel once its interface is gone, since every
// route it added went through that interface and went with it.
QList<QStringList> rulesOnly(const QList<QStringList> &changes);

} // namespace routerules
} // namespace tovi::tunneld
