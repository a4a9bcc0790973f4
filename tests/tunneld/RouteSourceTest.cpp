// Which address a shared tunnel's routes send from: each node accepts only the
// address it assigned, and Linux would send everything from the first one.
#include "RouteRules.h"
#include "wireguard/WireGuardProvider.h"

#include <QHostAddress>
#include <gtest/gtest.h>
#include <optional>
#include <random>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

// The first three are the peers' public keys by position, the last is the interface's private key.
// config() therefore takes at most three peers; more would need more keys here.
const char *const kKeys[] = {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                             "AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};

// A configuration with these interface addresses and one peer per route list.
WireGuardConfig config(const QStringList &addresses, const QList<QStringList> &peers) {
    // The text goes through the real parser, so the tests work on configurations in the form that
    // WireGuardConfig::parse() gives them.
    QString text = QStringLiteral("[Interface]\nPrivateKey = %1\n").arg(QLatin1String(kKeys[3]));
    // With no addresses the whole line is left out, rather than written with an empty value.
    if (!addresses.isEmpty())
        text += QStringLiteral("Address = ") + addresses.join(QStringLiteral(", ")) + QLatin1Char('\n');
    for (qsizetype i = 0; i < peers.size(); ++i)
        text += QStringLiteral("\n[Peer]\nPublicKey = %1\nAllowedIPs = %2\n")
                    .arg(QLatin1String(kKeys[i]), peers[i].join(QStringLiteral(", ")));
    const auto parsed = WireGuardConfig::parse(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error.message.toStdString();
    // After a failed parse the test goes on with an empty configuration and the failure above,
    // instead of reading an optional that holds nothing.
    return parsed.config.value_or(WireGuardConfig{});
}

// network → source, as the session would add them.
QMap<QString, QString> sources(const WireGuardConfig &cfg) {
    // The map drops the order of the routes, and a network planned twice would keep its last
    // source. Tests that care about order read plannedRoutes() directly.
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
        // An empty source means that the route names none and the choice is left to Linux.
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
    // Whole maps are compared, so a missing or an extra network fails as well as a wrong source.
    for (const Case &c : cases)
        EXPECT_EQ(sources(config(c.addresses, c.peers)), c.expected) << c.what;
}

TEST(RouteSource, APrefixListedByTwoPeersFollowsTheLaterOneLikeWg) {
    const auto cfg = config({"10.0.1.2/32", "10.0.2.2/32"}, {{"10.0.1.1/32", "10.9.0.0/16"}, {"10.0.2.1/32", "10.9.0.0/16"}});
    EXPECT_EQ(sources(cfg).value("10.9.0.0/16"), "10.0.2.2");
}

TEST(RouteSource, RoutesComeMostSpecificFirst) {
    // The default route is listed first and must still come last: /32, then /24, then /0.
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
    // Only the routes from before the update are walked; the newcomer's route is checked on its
    // own below.
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(after.value("10.0.1.1/32"), "10.0.1.2");

    // A member leaves: the last one standing needs no source any more, and the
    // session sees a change although the remaining route is the same.
    const auto one = config({"10.0.5.2/32"}, {{"10.0.5.1/32"}});
    // One peer but still two addresses: a choice remains, so the source stays. In `one` a single
    // address is left and the source is dropped.
    const auto oneOfTwo = config({"10.0.2.2/32", "10.0.5.2/32"}, {{"10.0.5.1/32"}});
    EXPECT_EQ(sources(one).value("10.0.5.1/32"), "");
    EXPECT_EQ(sources(oneOfTwo).value("10.0.5.1/32"), "10.0.5.2");
    EXPECT_NE(WireGuardSession::plannedRoutes(one), WireGuardSession::plannedRoutes(oneOfTwo));
}

TEST(RouteSource, RouteRulesLeaveOddInputAlone) {
    // Bad texts and duplicate addresses count for nothing.
    const auto out = routerules::routeSources({{"not a prefix", "10.0.1.1/32"}, {}}, {"10.0.1.2/32", "10.0.1.2/24", "junk"});
    // The result has one list per peer and one entry per route, even for unreadable ones, so
    // callers can match it to the input by position.
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], (QStringList{"", ""}));
    EXPECT_TRUE(out[1].isEmpty());
}

// The sources as the plain way works them out, every route against every
// address: what routeSources must say, however it gets there.
QList<QStringList> sourcesByEveryPair(const QList<QStringList> &peerRoutes, const QStringList &addresses) {
    using U128 = unsigned __int128;
    // `start` keeps the address as written, host bits included. They do no harm, because a score
    // is capped at `length`. An IPv4 address sits in the low 32 bits.
    struct Net {
        bool v6 = false;
        U128 start = 0;
        int length = 0;
    };
    // Reads "address" or "address/length". Without a length it is a single host, 32 or 128 bits. A
    // second slash, a length that is no number and one beyond the family's width each give
    // nothing.
    auto parse = [](const QString &text) -> std::optional<Net> {
        const QStringList parts = text.split(QLatin1Char('/'));
        QHostAddress a;
        if (parts.size() > 2 || !a.setAddress(parts[0]))
            return std::nullopt;
        Net n;
        n.v6 = a.protocol() == QAbstractSocket::IPv6Protocol;
        if (!n.v6 && a.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        if (n.v6) {
            const Q_IPV6ADDR b = a.toIPv6Address();
            // The bytes come in network order, so shifting them in from the first keeps the
            // leading bits of the address at the top, where shared() starts to count.
            for (int i = 0; i < 16; ++i)
                n.start = (n.start << 8) | b[i];
        } else {
            n.start = a.toIPv4Address();
        }
        const int width = n.v6 ? 128 : 32;
        bool ok = true;
        n.length = parts.size() == 1 ? width : parts[1].toInt(&ok);
        if (!ok || n.length < 0 || n.length > width)
            return std::nullopt;
        return n;
    };
    // Counts equal leading bits, the highest first. `width` must match the family: for IPv4 it
    // skips the 96 unused upper bits, which would otherwise count as equal.
    auto shared = [](U128 a, U128 b, int width) {
        int bits = 0;
        while (bits < width && ((a >> (width - 1 - bits)) & 1) == ((b >> (width - 1 - bits)) & 1))
            ++bits;
        return bits;
    };
    QList<QStringList> out;
    // Starts with an empty source for each route, so whatever is skipped below keeps the right
    // shape and means "no source".
    for (const QStringList &routes : peerRoutes)
        out.append(QStringList(routes.size()));
    // Each family is worked out by itself, so one peer can get an IPv4 source and an IPv6 source
    // that have nothing to do with each other.
    for (const bool v6 : {false, true}) {
        const int width = v6 ? 128 : 32;
        QStringList hosts;
        QList<U128> starts;
        for (const QString &a : addresses) {
            const QString host = a.section(QLatin1Char('/'), 0, 0);
            const auto n = parse(host);
            if (n && n->v6 == v6 && !hosts.contains(host)) {
                hosts << host;
                starts << n->start;
            }
        }
        // With one address there is nothing to choose, and with none nothing to name. It also
        // ensures that max_element below has something to look at.
        if (hosts.size() < 2)
            continue;
        // For each peer the indexes of its best addresses, more than one on a tie. A list is added
        // even for a peer without routes in this family, so that positions match peerRoutes.
        QList<QList<qsizetype>> favoured;
        for (const QStringList &routes : peerRoutes) {
            // -1 means that the peer has no readable route in this family. It must differ from 0,
            // which is the real score of a default route.
            QList<int> score(starts.size(), -1);
            for (const QString &r : routes)
                if (const auto n = parse(r); n && n->v6 == v6)
                    for (qsizetype i = 0; i < starts.size(); ++i)
                        score[i] = std::max(score[i], std::min(shared(n->start, starts[i], width), n->length));
            const int best = *std::max_element(score.begin(), score.end());
            QList<qsizetype> mine;
            // Without a readable route `best` is -1 and the list stays empty; otherwise -1 would
            // match each address.
            for (qsizetype i = 0; best >= 0 && i < starts.size(); ++i)
                if (score[i] == best)
                    mine << i;
            favoured << mine;
        }
        // How many peers have this address as their only best one. Ties claim nothing, and all
        // peers are counted before a choice is made, so a later peer's claim also binds an earlier
        // one.
        QList<int> alone(starts.size(), 0);
        for (const auto &mine : favoured)
            if (mine.size() == 1)
                ++alone[mine.front()];
        for (qsizetype peer = 0; peer < peerRoutes.size(); ++peer) {
            const auto &mine = favoured[peer];
            if (mine.isEmpty())
                continue;
            // On a tie the first address that no peer claims alone is taken, and the first tied
            // one if all are claimed. A choice made here isn't counted as a claim, so two
            // default-only peers can end up with the same address.
            qsizetype chosen = mine.front();
            if (mine.size() > 1)
                for (qsizetype a : mine)
                    if (alone[a] == 0) {
                        chosen = a;
                        break;
                    }
            // The address is chosen per peer, not per route: a peer's default route gets the same
            // source as its narrow ones. Unreadable routes stay empty.
            for (qsizetype r = 0; r < peerRoutes[peer].size(); ++r)
                if (const auto n = parse(peerRoutes[peer][r]); n && n->v6 == v6)
                    out[peer][r] = hosts[chosen];
        }
    }
    return out;
}

// Random shared tunnels, drawn from few networks so that routes and
// addresses share prefixes, tie and repeat.
struct RandomTunnel {
    QList<QStringList> peers;
    QStringList addresses;
};

RandomTunnel randomTunnel(std::mt19937 &rng, int peerCount, int routeCount, int addressCount) {
    // Gives 0 to n - 1, so n must be above zero. Plain remainders are a little uneven, which
    // doesn't matter here.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // Only 3 × 4 × 6 = 72 different IPv4 addresses and 3 × 5 = 15 IPv6 ones, so repeats and ties
    // are frequent.
    auto v4 = [&] { return QStringLiteral("10.%1.%2.%3").arg(pick(3)).arg(pick(4) * 64).arg(pick(6)); };
    auto v6 = [&] { return QStringLiteral("fd00:%1::%2").arg(pick(3)).arg(pick(5)); };
    RandomTunnel t;
    for (int i = 0; i < addressCount; ++i) {
        // About one address in four is IPv6, which also gives rounds where a family has one
        // address or none and must be left without sources.
        const bool six = pick(4) == 0;
        t.addresses << (six ? v6() : v4()) + QStringLiteral("/%1").arg(six ? 64 + pick(65) : 16 + pick(17));
    }
    // All peers exist before routes are dealt out, so some may stay without any.
    for (int p = 0; p < peerCount; ++p)
        t.peers << QStringList();
    for (int r = 0; r < routeCount; ++r) {
        QString route;
        // Half of the routes are IPv4 prefixes of any length from 0 to 32. The rest are split
        // evenly between both default routes, IPv6 prefixes and unreadable texts.
        switch (pick(8)) {
        case 0: route = QStringLiteral("0.0.0.0/0"); break;
        case 1: route = QStringLiteral("::/0"); break;
        case 2: route = v6() + QStringLiteral("/%1").arg(pick(129)); break;
        case 3: route = QStringLiteral("junk/%1").arg(pick(9)); break;
        default: route = v4() + QStringLiteral("/%1").arg(pick(33)); break;
        }
        t.peers[pick(peerCount)] << route;
    }
    return t;
}

TEST(RouteSource, SaysWhatWeighingEveryRouteAgainstEveryAddressSays) {
    // The fixed seed makes a failing round come back on the next run of the same build.
    std::mt19937 rng(20261218);
    for (int round = 0; round < 400; ++round) {
        // 1 to 8 peers, 0 to 39 routes, 0 to 11 addresses. At least one peer is needed, because
        // each route is dealt to pick(peerCount).
        const RandomTunnel t = randomTunnel(rng, 1 + int(rng() % 8), int(rng() % 40), int(rng() % 12));
        ASSERT_EQ(routerules::routeSources(t.peers, t.addresses), sourcesByEveryPair(t.peers, t.addresses))
            << "round " << round << ": addresses " << t.addresses.join(' ').toStdString();
    }
}

TEST(RouteSource, SaysTheSameAtTheConfigurationBound) {
    // 1,024 peers, 10,000 routes, 1,024 addresses: each peer its own /24
    // and address, some with default routes.
    QList<QStringList> peers;
    QStringList addresses;
    for (int p = 0; p < 1024; ++p) {
        addresses << QStringLiteral("10.%1.%2.2/32").arg(p / 256).arg(p % 256);
        peers << QStringList{QStringLiteral("10.%1.%2.0/24").arg(p / 256).arg(p % 256)};
        // True for 11 peers, 0 to 1000, which is the 11 taken off the route count below.
        if (p % 100 == 0)
            peers.last() << QStringLiteral("0.0.0.0/0");
    }
    // 8,965 host routes bring the total to exactly 10,000. 172 and 10 differ in their first bit,
    // so these routes score 0 and leave each peer with the address inside its own /24.
    for (int r = 0; r < 10000 - 1024 - 11; ++r)
        peers[r % 1024] << QStringLiteral("172.%1.%2.%3/32").arg(16 + r % 16).arg(r / 256 % 256).arg(r % 256);
    const auto sources = routerules::routeSources(peers, addresses);
    EXPECT_EQ(sources, sourcesByEveryPair(peers, addresses));
    // A literal value as well, so that two results that are wrong in the same way, such as all
    // empty, can't pass.
    EXPECT_EQ(sources[5][0], "10.0.5.2");
}

// What a live update (0x03) does to the routes and rules of a running
// tunnel: only what differs, and never what was there before the tunnel.
QString entryName(const WireGuardSession::RouteEntry &e) {
    // "10.0.1.1/32 src 10.0.1.2", "0.0.0.0/0 table 51820", "rule not fwmark 51820 table 51820"
    if (e.add.value(1) == QLatin1String("rule"))
        return QStringLiteral("rule ") + e.add.mid(3).join(QLatin1Char(' '));
    // Drops the family, "route" and "add". What is left starts with the network, "dev" and the
    // interface, so index 1 is removed twice: the interface moves there once "dev" is gone.
    QStringList rest = e.add.mid(3);
    rest.removeAt(1); // "dev"
    rest.removeAt(1); // the interface
    return rest.join(QLatin1Char(' '));
}

QStringList names(const QList<WireGuardSession::RouteEntry> &list) {
    // Sorted, so the expected lists in the cases must be in sorted order too. The order in which
    // entries are applied is not checked here.
    QStringList out;
    for (const auto &e : list)
        out << entryName(e);
    out.sort();
    return out;
}

TEST(LiveUpdateRoutes, OnlyWhatChangedIsTouched) {
    const WireGuardConfig one = config({"10.0.1.2/32"}, {{"10.0.1.1/32"}});
    const WireGuardConfig two = config({"10.0.1.2/32", "10.0.2.2/32"}, {{"10.0.1.1/32"}, {"10.0.2.1/32"}});
    const WireGuardConfig twoOtherOrder = config({"10.0.2.2/32", "10.0.1.2/32"}, {{"10.0.1.1/32"}, {"10.0.2.1/32"}});
    const WireGuardConfig three =
        config({"10.0.1.2/32", "10.0.2.2/32", "10.0.3.2/32"}, {{"10.0.1.1/32"}, {"10.0.2.1/32"}, {"10.0.3.1/32"}});
    const WireGuardConfig full = config({"10.0.1.2/32"}, {{"10.0.1.1/32", "0.0.0.0/0"}});
    const WireGuardConfig wider = config({"10.0.1.2/32"}, {{"10.0.1.0/24"}});
    struct Case {
        const char *what;
        WireGuardConfig before, after;
        // Written as entryName() gives them, since they are matched by that text.
        QStringList notOurs; // entries that were there before the tunnel
        // `moved` names the entry a route is changed to, not the one it had.
        QStringList added, moved, removed;
    };
    const Case cases[] = {
        {"nothing changes", two, two, {}, {}, {}, {}},
        {"addresses listed in another order", two, twoOtherOrder, {}, {}, {}, {}},
        {"a member joins: the first moves to its own source in place",
         one, two, {},
         {"10.0.2.1/32 src 10.0.2.2"}, {"10.0.1.1/32 src 10.0.1.2"}, {}},
        {"a third member joins: the others stay as they are",
         two, three, {},
         {"10.0.3.1/32 src 10.0.3.2"}, {}, {}},
        {"a member leaves: the last one needs no source any more",
         two, one, {},
         {}, {"10.0.1.1/32"}, {"10.0.2.1/32 src 10.0.2.2"}},
        {"a route that was there before the tunnel is neither moved nor removed",
         two, one, {"10.0.1.1/32 src 10.0.1.2", "10.0.2.1/32 src 10.0.2.2"},
         {"10.0.1.1/32"}, {}, {}},
        {"a route widens: the new one is added, then the old one goes",
         one, wider, {},
         {"10.0.1.0/24"}, {}, {"10.0.1.1/32"}},
        {"a split tunnel becomes a full one",
         one, full, {},
         {"0.0.0.0/0 table 51820", "rule not fwmark 51820 table 51820", "rule table main suppress_prefixlength 0"}, {}, {}},
        {"a full tunnel becomes a split one: its table and rules go",
         full, one, {},
         {}, {}, {"0.0.0.0/0 table 51820", "rule not fwmark 51820 table 51820", "rule table main suppress_prefixlength 0"}},
    };
    for (const Case &c : cases) {
        const auto before = WireGuardSession::routeEntries(c.before, "tvt0", 51820);
        const auto after = WireGuardSession::routeEntries(c.after, "tvt0", 51820);
        // The undo commands stand for what the tunnel itself put in place; routeChanges() gets
        // them to tell its own entries from those of others.
        QList<QStringList> owned;
        for (const auto &e : before)
            if (!c.notOurs.contains(entryName(e)))
                owned << e.undo;
        const auto changes = WireGuardSession::routeChanges(before, after, owned);
        QList<WireGuardSession::RouteEntry> moved;
        // Both halves of a pair must share a key, and the old half must be the tunnel's own;
        // otherwise the replace would hit a route that isn't its to change.
        for (const auto &[from, to] : changes.replace) {
            EXPECT_EQ(from.key, to.key) << c.what;
            EXPECT_TRUE(owned.contains(from.undo)) << c.what;
            moved << to;
        }
        EXPECT_EQ(names(changes.add), c.added) << c.what;
        EXPECT_EQ(names(moved), c.moved) << c.what;
        EXPECT_EQ(names(changes.remove), c.removed) << c.what;
        // Nothing the new configuration asks for, as it is, is ever taken down.
        for (const auto &gone : changes.remove)
            EXPECT_FALSE(after.contains(gone)) << c.what << ": " << entryName(gone).toStdString();
    }
}

TEST(LiveUpdateRoutes, EntriesAreAddedAndTakenBackAlike) {
    // One address per family, so no entry names a source.
    const auto entries = WireGuardSession::routeEntries(
        config({"10.0.1.2/32", "fd00:1::2/128"}, {{"10.0.1.1/32", "fd00:1::1/128", "::/0"}}), "tvt0", 51821);
    QStringList adds;
    for (const auto &e : entries) {
        adds << e.add.join(QLatin1Char(' '));
        QStringList undo = e.undo;
        // Word 2 is the verb. Once "del" is turned back into "add", the two commands must match
        // word for word.
        undo[2] = QStringLiteral("add");
        EXPECT_EQ(undo, e.add) << "the undo of " << e.add.join(' ').toStdString();
    }
    // The default route goes to the tunnel's own table and brings two rules with it. The narrow
    // routes name no table and so land in the main one.
    EXPECT_EQ(adds, (QStringList{"-6 route add fd00:1::1/128 dev tvt0", "-4 route add 10.0.1.1/32 dev tvt0",
                                 "-6 route add ::/0 dev tvt0 table 51821", "-6 rule add not fwmark 51821 table 51821",
                                 "-6 rule add table main suppress_prefixlength 0"}));
    // Without a table yet, a default route has nothing to go to.
    EXPECT_EQ(WireGuardSession::routeEntries(config({}, {{"0.0.0.0/0"}}), "tvt0", 0).size(), 0);
    // A numbered table takes every route; "off" takes none.
    auto numbered = config({}, {{"10.0.9.0/24"}});
    // The configuration's own table is used although the argument is 0. No rules are expected with
    // it, only the route.
    numbered.interface.table = QStringLiteral("1234");
    // value(0) gives an empty entry if the list is empty, so the comparison fails instead of the
    // test crashing.
    EXPECT_EQ(WireGuardSession::routeEntries(numbered, "tvt0", 0).value(0).add.join(' '),
              "-4 route add 10.0.9.0/24 dev tvt0 table 1234");
    numbered.interface.table = QStringLiteral("off");
    EXPECT_TRUE(WireGuardSession::routeEntries(numbered, "tvt0", 0).isEmpty());
}

// Each route carries the tunnel's own metric and each rule its own
// priority, in how it is taken back too: a route or rule of another tunnel
// or program with the same destination or selector is never the one removed.
TEST(LiveUpdateRoutes, RoutesAndRulesNameTheTunnelsOwnMetricAndPriority) {
    const WireGuardConfig full = config({"10.0.1.2/32", "fd00:1::2/128"}, {{"10.0.1.1/32", "::/0", "0.0.0.0/0"}});
    QStringList adds;
    QStringList undos;
    // 7 is the metric and 32700 the priority. The rule for the main table gets 32699, one less,
    // and Linux tries lower numbers first: narrow routes in the main table win,
    // suppress_prefixlength 0 skips its default route, and only then does the tunnel's table get
    // its turn.
    for (const auto &e : WireGuardSession::routeEntries(full, "tvt0", 51821, 7, 32700)) {
        adds << e.add.join(QLatin1Char(' '));
        undos << e.undo.join(QLatin1Char(' '));
    }
    EXPECT_EQ(adds, (QStringList{"-4 route add 10.0.1.1/32 dev tvt0 metric 7", "-6 route add ::/0 dev tvt0 table 51821 metric 7",
                                 "-6 rule add priority 32700 not fwmark 51821 table 51821",
                                 "-6 rule add priority 32699 table main suppress_prefixlength 0",
                                 "-4 route add 0.0.0.0/0 dev tvt0 table 51821 metric 7",
                                 "-4 rule add priority 32700 not fwmark 51821 table 51821",
                                 "-4 rule add priority 32699 table main suppress_prefixlength 0"}));
    EXPECT_EQ(undos, (QStringList{"-4 route del 10.0.1.1/32 dev tvt0 metric 7", "-6 route del ::/0 dev tvt0 table 51821 metric 7",
                                  "-6 rule del priority 32700 not fwmark 51821 table 51821",
                                  "-6 rule del priority 32699 table main suppress_prefixlength 0",
                                  "-4 route del 0.0.0.0/0 dev tvt0 table 51821 metric 7",
                                  "-4 rule del priority 32700 not fwmark 51821 table 51821",
                                  "-4 rule del priority 32699 table main suppress_prefixlength 0"}));

    // A numbered table's routes carry it as well.
    auto numbered = config({}, {{"10.0.9.0/24"}});
    // The table comes from the configuration, so the table argument stays 0 here too.
    numbered.interface.table = QStringLiteral("1234");
    EXPECT_EQ(WireGuardSession::routeEntries(numbered, "tvt0", 0, 7, 32700).value(0).undo.join(' '),
              "-4 route del 10.0.9.0/24 dev tvt0 table 1234 metric 7");

    // A route that moves to another source is replaced at the tunnel's own
    // metric, never at another route's for the same destination.
    const WireGuardConfig one = config({"10.0.1.2/32"}, {{"10.0.1.1/32"}});
    const WireGuardConfig two = config({"10.0.1.2/32", "10.0.2.2/32"}, {{"10.0.1.1/32"}, {"10.0.2.1/32"}});
    // Table 0 is enough, because neither configuration has a default route that would need one.
    const auto before = WireGuardSession::routeEntries(one, "tvt0", 0, 7, 32700);
    QList<QStringList> owned;
    for (const auto &e : before)
        owned << e.undo;
    const auto changes = WireGuardSession::routeChanges(before, WireGuardSession::routeEntries(two, "tvt0", 0, 7, 32700), owned);
    // ASSERT rather than EXPECT, because the next lines index into the list.
    ASSERT_EQ(changes.replace.size(), 1);
    // `second` is the new entry of the pair. Its undo names the new source as well, so a later
    // removal matches the route as it then stands.
    EXPECT_EQ(changes.replace[0].second.add.join(' '), "-4 route add 10.0.1.1/32 dev tvt0 metric 7 src 10.0.1.2");
    EXPECT_EQ(changes.replace[0].second.undo.join(' '), "-4 route del 10.0.1.1/32 dev tvt0 metric 7 src 10.0.1.2");
    ASSERT_EQ(changes.add.size(), 1);
    EXPECT_EQ(changes.add[0].add.join(' '), "-4 route add 10.0.2.1/32 dev tvt0 metric 7 src 10.0.2.2");
}

TEST(LiveUpdatePeers, OnlyNewAndChangedPeersAreGivenToWg) {
    const WireGuardConfig one = config({"10.0.1.2/32"}, {{"10.0.1.1/32"}});
    const WireGuardConfig two = config({"10.0.1.2/32", "10.0.2.2/32"}, {{"10.0.1.1/32"}, {"10.0.2.1/32"}});
    WireGuardConfig moved = two;
    // Only the routes change; the key stays, so this must come out as the same peer changed and
    // not as one leaving and another joining.
    moved.peers[1].allowedIPs = QStringList{"10.0.2.0/24"};
    WireGuardConfig keepalive = two;
    keepalive.peers[0].persistentKeepalive = 25;
    struct Case {
        const char *what;
        WireGuardConfig before, after;
        // Positions in the new configuration's peer list: the peer that joins is index 1, which
        // the old list doesn't have.
        QList<qsizetype> set;
        // Public keys rather than positions, since a peer that leaves has no place in the new
        // list.
        QStringList remove;
    };
    // In the last case the interface's address changes while its peer stays the same, so neither
    // list may name that peer.
    const Case cases[] = {
        {"nothing changes", two, two, {}, {}},
        {"a peer joins", one, two, {1}, {}},
        {"a peer leaves", two, one, {}, {QString::fromLatin1(kKeys[1])}},
        {"a peer's routes change", two, moved, {1}, {}},
        {"a peer's keepalive changes", two, keepalive, {0}, {}},
        {"the interface alone changes", one, config({"10.0.9.2/32"}, {{"10.0.1.1/32"}}), {}, {}},
    };
    for (const Case &c : cases) {
        const auto changes = WireGuardSession::peerChanges(c.before, c.after);
        EXPECT_EQ(changes.set, c.set) << c.what;
        EXPECT_EQ(changes.remove, c.remove) << c.what;
    }
}

} // namespace
