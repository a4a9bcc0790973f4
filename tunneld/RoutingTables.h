#pragma once

#include <QList>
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

// The out interface of a route message; 0 when it names none.
int interfaceOf(const nlmsghdr &message);

} // namespace netlinkdump

} // namespace tovi::tunneld
