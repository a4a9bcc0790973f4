// Which address a shared tunnel's routes send from: each node accepts only the
// address it assigned, and Linux would send everything from the first one.
#include "RouteRules.h"
#include "wireguard/WireGuardProvider.h"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

const char *const kKeys[] = {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                             "AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};

// A configuration with these interface addresses and one peer per route list.
WireGuardConfig config(const QStringList &addresses, const QList<QStringList> &peers) {
    QString text = QStringLiteral("[Interface]\nPrivateKey = %1\n").arg(QLatin1String(kKeys[3]));
    if (!addresses.isEmpty())
        text += QStringLiteral("Address = ") + addresses.join(QStringLiteral(", ")) + QLatin1Char('\n');
    for (qsizetype i = 0; i < peers.size(); ++i)
        text += QStringLiteral("\n[Peer]\nPublicKey = %1\nAllowedIPs = %2\n")
                    .arg(QLatin1String(kKeys[i]), peers[i].join(QStringLiteral(", ")));
    const auto parsed = WireGuardConfig::parse(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error.message.toStdString();
    return parsed.config.value_or(WireGuardConfig{});
}

// network → source, as the session would add them.
QMap<QString, QString> sources(const WireGuardConfig &cfg) {
    QMap<QString, QString> out;
    for (const auto &r : WireGuardSession::plannedRoutes(cfg))
        out.insert(r.network, r.source);
    return out;
}

using Sources = QMap<QString, QString>;

TEST(RouteSource, EachPeersRoutesNameTheAddressItAssigned) {
    struct Case {
        const char *what;
        QStringList addresses;
        QList<QStringList> peers;
        Sources expected;
    };
    const Case cases[] = {
        {"two SSH-only nodes",
         {"10.0.1.2/32", "10.0.2.2/32"},
         {{"10.0.1.1/32"}, {"10.0.2.1/32"}},
         {{"10.0.1.1/32", "10.0.1.2"}, {"10.0.2.1/32", "10.0.2.2"}}},
        {"two nodes, addresses in the other order",
         {"10.0.2.2/32", "10.0.1.2/32"},
         {{"10.0.1.1/32"}, {"10.0.2.1/32"}},
         {{"10.0.1.1/32", "10.0.1.2"}, {"10.0.2.1/32", "10.0.2.2"}}},
        {"three nodes, the middle one a full tunnel: its default routes take the address no other peer claims",
         {"10.0.1.2/32", "10.0.2.2/32", "10.0.3.2/32"},
         {{"10.0.1.1/32"}, {"0.0.0.0/0", "::/0"}, {"10.0.3.1/32"}},
         {{"10.0.1.1/32", "10.0.1.2"}, {"10.0.3.1/32", "10.0.3.2"}, {"0.0.0.0/0", "10.0.2.2"}, {"::/0", ""}}},
        {"a full-tunnel node that also routes its gateway",
         {"10.0.1.2/32", "10.0.2.2/32"},
         {{"0.0.0.0/0", "10.0.2.1/32"}, {"10.0.1.1/32"}},
         {{"10.0.2.1/32", "10.0.2.2"}, {"10.0.1.1/32", "10.0.1.2"}, {"0.0.0.0/0", "10.0.2.2"}}},
        {"one address: Linux's own choice stands",
         {"10.0.1.2/32"},
         {{"10.0.1.1/32"}, {"0.0.0.0/0"}},
         {{"10.0.1.1/32", ""}, {"0.0.0.0/0", ""}}},
        {"no address at all", {}, {{"10.0.1.1/32"}}, {{"10.0.1.1/32", ""}}},
        {"IPv6 members, one IPv4 address",
         {"10.0.1.2/32", "fd00:1::2/128", "fd00:2::2/128"},
         {{"10.0.1.1/32", "fd00:1::1/128"}, {"fd00:2::1/128", "::/0"}},
         {{"10.0.1.1/32", ""}, {"fd00:1::1/128", "fd00:1::2"}, {"fd00:2::1/128", "fd00:2::2"}, {"::/0", "fd00:2::2"}}},
        {"IPv6 default routes of a full-tunnel member",
         {"fd00:1::2/64", "fd00:2::2/64", "fd00:3::2/64"},
         {{"fd00:1::/64"}, {"fd00:3::1/128"}, {"::/0"}},
         {{"fd00:1::/64", "fd00:1::2"}, {"fd00:3::1/128", "fd00:3::2"}, {"::/0", "fd00:2::2"}}},
        {"a wide route inside one node's network",
         {"10.0.1.2/32", "192.168.7.2/32"},
         {{"10.0.0.0/8"}, {"192.168.7.0/24"}},
         {{"10.0.0.0/8", "10.0.1.2"}, {"192.168.7.0/24", "192.168.7.2"}}},
        {"every address claimed: a default-only peer takes the first",
         {"10.0.1.2/32", "10.0.2.2/32"},
         {{"10.0.1.1/32"}, {"10.0.2.1/32"}, {"0.0.0.0/0"}},
         {{"10.0.1.1/32", "10.0.1.2"}, {"10.0.2.1/32", "10.0.2.2"}, {"0.0.0.0/0", "10.0.1.2"}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sources(config(c.addresses, c.peers)), c.expected) << c.what;
}

TEST(RouteSource, APrefixListedByTwoPeersFollowsTheLaterOneLikeWg) {
    const auto cfg = config({"10.0.1.2/32", "10.0.2.2/32"}, {{"10.0.1.1/32", "10.9.0.0/16"}, {"10.0.2.1/32", "10.9.0.0/16"}});
    EXPECT_EQ(sources(cfg).value("10.9.0.0/16"), "10.0.2.2");
}

TEST(RouteSource, RoutesComeMostSpecificFirst) {
    const auto routes =
        WireGuardSession::plannedRoutes(config({"10.0.1.2/32", "10.0.2.2/32"}, {{"0.0.0.0/0", "10.0.1.0/24"}, {"10.0.2.1/32"}}));
    QStringList order;
    for (const auto &r : routes)
        order << r.network;
    EXPECT_EQ(order, (QStringList{"10.0.2.1/32", "10.0.1.0/24", "0.0.0.0/0"}));
}

// A live update (0x03) applies the routes of the new configuration whenever
// a route or its source differs, and each member keeps its own source.
TEST(RouteSource, SourcesHoldAcrossALiveUpdate) {
    const auto two = config({"10.0.2.2/32", "10.0.5.2/32"}, {{"10.0.2.1/32"}, {"10.0.5.1/32"}});
    // A third member joins ahead of the others (its node id is lower).
    const auto three = config({"10.0.1.2/32", "10.0.2.2/32", "10.0.5.2/32"}, {{"10.0.1.1/32"}, {"10.0.2.1/32"}, {"10.0.5.1/32"}});
    const Sources before = sources(two);
    const Sources after = sources(three);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(after.value("10.0.1.1/32"), "10.0.1.2");

    // A member leaves: the last one standing needs no source any more, and the
    // session sees a change although the remaining route is the same.
    const auto one = config({"10.0.5.2/32"}, {{"10.0.5.1/32"}});
    const auto oneOfTwo = config({"10.0.2.2/32", "10.0.5.2/32"}, {{"10.0.5.1/32"}});
    EXPECT_EQ(sources(one).value("10.0.5.1/32"), "");
    EXPECT_EQ(sources(oneOfTwo).value("10.0.5.1/32"), "10.0.5.2");
    EXPECT_NE(WireGuardSession::plannedRoutes(one), WireGuardSession::plannedRoutes(oneOfTwo));
}

TEST(RouteSource, RouteRulesLeaveOddInputAlone) {
    // Bad texts and duplicate addresses count for nothing.
    const auto out = routerules::routeSources({{"not a prefix", "10.0.1.1/32"}, {}}, {"10.0.1.2/32", "10.0.1.2/24", "junk"});
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], (QStringList{"", ""}));
    EXPECT_TRUE(out[1].isEmpty());
}

} // namespace
