#include "RoutingTables.h"

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

using namespace tovi::tunneld;
using netlinkdump::Part;

namespace {

// One netlink message as the kernel lays it out.
QByteArray message(quint16 type, quint32 seq, const QByteArray &payload, quint16 flags = NLM_F_MULTI) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(payload.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    QByteArray out(reinterpret_cast<const char *>(&h), sizeof h);
    out += payload;
    out.append(NLMSG_ALIGN(out.size()) - out.size(), '\0');
    return out;
}

QByteArray attribute(quint16 type, quint32 value) {
    rtattr a{};
    a.rta_len = RTA_LENGTH(sizeof value);
    a.rta_type = type;
    QByteArray out(reinterpret_cast<const char *>(&a), sizeof a);
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
    return out;
}

// A route of `table` (in the header when it fits, in RTA_TABLE always),
// through interface `oif` unless 0.
QByteArray route(quint32 seq, quint32 table, int oif) {
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_table = table < 256 ? quint8(table) : quint8(RT_TABLE_UNSPEC);
    QByteArray payload(reinterpret_cast<const char *>(&r), sizeof r);
    payload += attribute(RTA_TABLE, table);
    if (oif != 0)
        payload += attribute(RTA_OIF, quint32(oif));
    return message(RTM_NEWROUTE, seq, payload);
}

QByteArray rule(quint32 seq, quint32 table) {
    fib_rule_hdr r{};
    r.family = AF_INET6;
    r.table = table < 256 ? quint8(table) : quint8(RT_TABLE_UNSPEC);
    r.action = FR_ACT_TO_TBL;
    QByteArray payload(reinterpret_cast<const char *>(&r), sizeof r);
    payload += attribute(FRA_PRIORITY, 100);
    payload += attribute(FRA_TABLE, table);
    return message(RTM_NEWRULE, seq, payload);
}

QByteArray withError(quint16 type, quint32 seq, int error) {
    QByteArray payload(reinterpret_cast<const char *>(&error), sizeof error);
    if (type == NLMSG_ERROR)
        payload.append(int(sizeof(nlmsghdr)), '\0'); // the request's header
    return message(type, seq, payload);
}

struct Read {
    Part part;
    QList<quint32> tables;
    QList<int> interfaces;
};

Read read(const QByteArray &datagram, quint32 seq = 7) {
    Read out;
    out.part = netlinkdump::read(datagram.constData(), int(datagram.size()), seq, [&](const nlmsghdr &h) {
        out.tables << netlinkdump::tableOf(h);
        if (h.nlmsg_type == RTM_NEWROUTE)
            out.interfaces << netlinkdump::interfaceOf(h);
    });
    return out;
}

} // namespace

// How a dump ends decides whether what it sent can be believed: only a clean
// end says the table holds nothing more.
TEST(RoutingTablesTest, OnlyACleanEndOfADumpCounts) {
    struct Case {
        const char *name;
        QByteArray datagram;
        Part::Kind kind;
        int error;
    };
    const Case cases[] = {
        {"routes, more to come", route(7, 51820, 3), Part::more, 0},
        {"a clean end", route(7, 51820, 3) + withError(NLMSG_DONE, 7, 0), Part::done, 0},
        {"an old kernel's end without a payload", message(NLMSG_DONE, 7, {}), Part::done, 0},
        {"an error in the last message", route(7, 51820, 3) + withError(NLMSG_DONE, 7, -ENOBUFS), Part::failed, -ENOBUFS},
        {"a family the kernel lacks, at the end", withError(NLMSG_DONE, 7, -EAFNOSUPPORT), Part::failed, -EAFNOSUPPORT},
        {"an error message", withError(NLMSG_ERROR, 7, -EINVAL), Part::failed, -EINVAL},
        {"an acknowledgement in place of a dump", withError(NLMSG_ERROR, 7, 0), Part::failed, -EIO},
        {"a dump interrupted by changes",
         route(7, 51820, 3) + message(NLMSG_DONE, 7, QByteArray(4, '\0'), NLM_F_MULTI | NLM_F_DUMP_INTR), Part::failed,
         -EINTR},
        {"another request's end", withError(NLMSG_DONE, 8, -EINVAL) + route(7, 51820, 3), Part::more, 0},
    };
    for (const Case &c : cases) {
        const Part p = read(c.datagram).part;
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.error, c.error) << c.name;
    }
}

// Tables past 255 are named only in the attribute; a route with no out
// interface of its own (blackhole, several next hops) tells 0.
TEST(RoutingTablesTest, RoutesAndRulesTellTheirTableAndInterface) {
    const Read r = read(route(7, 51820, 4) + route(7, 100, 0) + rule(7, 51821) + rule(7, 200) + route(9, 1, 1));
    EXPECT_EQ(r.part.kind, Part::more);
    EXPECT_EQ(r.tables, (QList<quint32>{51820, 100, 51821, 200}));
    EXPECT_EQ(r.interfaces, (QList<int>{4, 0}));
}

// A table is handed out only when every dump of both families said it is
// free: one the kernel could not tell about counts as used.
TEST(RoutingTablesTest, ATableIsFreeOnlyWhenEveryDumpSaysSo) {
    struct Case {
        const char *name;
        TableDump what;
        int family;
        std::optional<bool> answer; // every other dump says "nothing there"
        bool used;
    };
    const Case cases[] = {
        {"nothing anywhere", TableDump::routes, AF_INET, false, false},
        {"an IPv4 route", TableDump::routes, AF_INET, true, true},
        {"an IPv6 rule", TableDump::rules, AF_INET6, true, true},
        {"a failed IPv4 route dump", TableDump::routes, AF_INET, std::nullopt, true},
        {"a failed IPv6 route dump", TableDump::routes, AF_INET6, std::nullopt, true},
        {"a failed IPv4 rule dump", TableDump::rules, AF_INET, std::nullopt, true},
        {"a failed IPv6 rule dump", TableDump::rules, AF_INET6, std::nullopt, true},
    };
    for (const Case &c : cases) {
        const bool used = tableInUse([&](TableDump what, int family) -> std::optional<bool> {
            return what == c.what && family == c.family ? c.answer : std::optional(false);
        });
        EXPECT_EQ(used, c.used) << c.name;
    }
}

// The kernel of the machine the tests run on answers too: a table far from
// any in use is free, and what the daemon dumps ends cleanly.
TEST(RoutingTablesTest, TheKernelIsAskedDirectly) {
    const std::optional<QList<int>> routes = routingTableInterfaces(4000000000u);
    ASSERT_TRUE(routes.has_value());
    EXPECT_TRUE(routes->isEmpty());
    EXPECT_FALSE(routingTableInUse(4000000000u));
}

// In a network namespace of its own: every table's and both families'
// metrics are seen, and of two routes with one prefix and metric the one
// the kernel looks at first (the one there first; an appended one goes
// behind it) is named.
TEST(RoutingTablesTest, MetricsAndTheFirstRouteAreReadFromTheKernel) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(77);
        const char *setup[] = {
            "ip link set lo up",
            "ip link add mta type veth peer name mtb",
            "ip link set mta up",
            "ip link set mtb up",
            "ip -4 route add 10.56.0.0/16 dev mtb metric 7",
            "ip -4 route append 10.56.0.0/16 dev mta metric 7",
            "ip -6 route add fd56::/64 dev mtb metric 7",
            "ip -6 route append fd56::/64 dev mta metric 7",
            "ip -4 route add 10.57.0.0/16 dev mta table 300 metric 42",
            "ip -6 route add fd57::/64 dev mta metric 9",
        };
        for (const char *step : setup)
            if (std::system((std::string(step) + " 2>/dev/null").c_str()) != 0)
                ::_exit(77);
        const std::optional<QSet<quint32>> metrics = routeMetricsInUse();
        if (!metrics || !metrics->contains(7) || !metrics->contains(42) || !metrics->contains(9) || metrics->contains(8))
            ::_exit(1);
        const std::optional<QHash<QByteArray, int>> first = firstRouteInterfaces(254, 7);
        const int mtb = int(::if_nametoindex("mtb"));
        if (!first || first->value(routeKey("10.56.0.0/16")) != mtb || first->value(routeKey("fd56::/64")) != mtb)
            ::_exit(2);
        if (first->contains(routeKey("10.57.0.0/16")) || !routeKey("10.56.0.0/33").isEmpty() || !routeKey("nonsense").isEmpty())
            ::_exit(3);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace with veth here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: metrics, 2: first route, 3: keys";
}
