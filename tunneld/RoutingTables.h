#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

struct nlmsghdr;

namespace tovi::tunneld {

// Whether routing table `table` is in use in this network namespace: it
// holds a route, IPv4 or IPv6, or a rule of either family sends traffic to
// it (another program may fill it later). Asked of the kernel directly,
// without a tool run, so that the daemon hands out table numbers in one step
// of its event loop. A table the kernel cannot tell about counts as used.
bool routingTableInUse(quint32 table);

// The decision itself, on what `ask` says of one table: whether it holds a
// route, or a rule sends traffic to it, in one family (AF_INET, AF_INET6);
// nullopt when the kernel could not tell, which counts as use.
enum class TableDump { routes, rules };
using TableAsk = std::function<std::optional<bool>(TableDump what, int family)>;
bool tableInUse(const TableAsk &ask);

// The out interface of every route in `table`, both families; 0 for a route
// that names none (a blackhole, several next hops). nullopt when the kernel
// could not be asked, or answered with an error.
std::optional<QList<int>> routingTableInterfaces(quint32 table);

// The metric of every route on the machine: every table, both families.
// nullopt when the kernel could not be asked, answered with an error or was
// interrupted by changes: what came does not tell which metrics are free.
std::optional<QSet<quint32>> routeMetricsInUse();

// What routeMetricsInUse() (or a test's stand-in) said, and when it was asked
// (monotonic seconds, no later than the dump began): a start may take one
// read on a worker instead of dumping every route on the event loop.
struct RouteMetricsReading {
    std::optional<QSet<quint32>> metrics;
    double readAt = 0;
};

// For every destination in `table` that routes with `metric` carry, the out
// interface of the first of them, which carries its traffic; keyed by
// routeKey(). nullopt as above.
std::optional<QHash<QByteArray, int>> firstRouteInterfaces(quint32 table, quint32 metric);
// A network ("10.56.0.0/16", "fd56::/64") as firstRouteInterfaces() keys
// it; empty for one that cannot be read.
QByteArray routeKey(const QString &network);
// The priorities of every rule, IPv4 and IPv6, one dump each; nullopt when
// the kernel could not be asked, answered an error or cut a dump short
// (what it sent may miss some).
std::optional<QSet<quint32>> rulePriorities();

namespace netlinkdump {

// How one datagram of a dump's answer ends.
struct Part {
    enum Kind { more, done, failed } kind = more;
    int error = 0; // the kernel's (negative) error when failed, else 0
};

// Hands each message of one datagram of the answer to dump `seq` to `each`.
// `failed` when the kernel answers an error, in an NLMSG_ERROR or in the
// closing NLMSG_DONE, or the dump was interrupted by changes (what it sent
// may miss some): what it sent does not tell what is there.
Part read(const char *data, int length, quint32 seq, const std::function<void(const nlmsghdr &)> &each);

// The table a route (RTM_NEWROUTE) or rule (RTM_NEWRULE) names.
quint32 tableOf(const nlmsghdr &message);

// The priority of a rule message (RTM_NEWRULE).
quint32 priorityOf(const nlmsghdr &message);

// The out interface of a route message; 0 when it names none.
int interfaceOf(const nlmsghdr &message);

// The metric (RTA_PRIORITY) of a route message; 0 when it names none.
quint32 metricOf(const nlmsghdr &message);

// A route message's destination with its prefix length, as routeKey() makes it.
QByteArray destinationOf(const nlmsghdr &message);

} // namespace netlinkdump

} // namespace tovi::tunneld
