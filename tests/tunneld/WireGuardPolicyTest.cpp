// What the daemon accepts of a WireGuard configuration beyond its syntax.
#include "Exec.h"
#include "RouteRules.h"
#include "wireguard/WireGuardProvider.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

// Wraps a wg-quick style text in the protocol object that validate() and claim() take: the
// provider's own id, and the text under the single key "wgConfig". The tests below reach the
// provider through it, so a changed key or id has to change here too.
TunnelProviderProtocol wg(const QString &text) {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    p.providerConfiguration = {{"wgConfig", text}};
    return p;
}

// Route lists compared whatever their order.
QStringList sorted(QStringList l) {
    // Sorts the by-value copy, so the caller's list keeps its order. Duplicates stay in, so a
    // route claimed twice still fails a comparison with a list that names it once.
    l.sort();
    return l;
}

// Each fragment is put after an "[Interface]" line with no peer, so the verdict depends on the
// interface settings alone. Where a limit matters, both sides of it are tried: table 252 passes
// and 253 does not, MTU 1280 passes beside an IPv6 address and 1279 does not. MTU 576 passes
// because that row has no IPv6 address.
TEST(WireGuardPolicy, RefusesWhatWouldBeIgnoredOrTouchSystemTables) {
    struct Case {
        const char *interface;
        const char *reason; // empty: accepted
    };
    const Case cases[] = {
        {"Table = auto\n", ""},
        {"Table = off\n", ""},
        {"Table = 1234\n", ""},
        {"Table = 252\n", ""},
        {"Table = 253\n", "system's own routing tables"},
        {"Table = 254\n", "system's own routing tables"},
        {"Table = 255\n", "system's own routing tables"},
        {"FwMark = 51820\n", "FwMark"},
        {"FwMark = off\n", ""},
        {"Address = 10.0.0.2/32, fd00::2/128\nMTU = 1280\n", ""},
        {"Address = 10.0.0.2/32, fd00::2/128\nMTU = 1279\n", "IPv6 needs at least 1280"},
        {"Address = 10.0.0.2/32\nMTU = 576\n", ""},
    };
    WireGuardProvider provider{DaemonOptions{}};
    for (const Case &c : cases) {
        const auto e = provider.validate(wg(QStringLiteral("[Interface]\n") + QString::fromLatin1(c.interface)));
        // A refusal is expected exactly when the reason's first character is not the terminating
        // zero. The message is streamed through a conditional because this check can fail in
        // either direction, and there is no error to read when a refusal was expected and none
        // came.
        EXPECT_EQ(e.has_value(), *c.reason != 0) << c.interface << (e ? e->message().toStdString() : "");
        // Both halves of the condition are needed: without an error there is no message to search,
        // and for an accepted row the check above has already reported the surprise.
        if (e && *c.reason)
            EXPECT_TRUE(e->message().contains(QString::fromLatin1(c.reason))) << e->message().toStdString();
    }
}

TEST(WireGuardPolicy, ClaimsFollowRoutesTableAndDns) {
    WireGuardProvider provider{DaemonOptions{}};
    struct Case {
        const char *text;
        bool defaultRoute, resolver;
        // Zero covers two situations: `Table = off`, and an automatic table that has no number
        // yet. The field alone does not tell them apart.
        quint32 table;
    };
    const Case cases[] = {
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/0\n", true, false, 0},
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = ::/0\n", true, false, 0},
        {"[Interface]\nTable = 1234\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/0\n", false, false, 1234},
        {"[Interface]\nTable = off\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/0\n", false, false, 0},
        {"[Interface]\nDNS = 10.0.0.1\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 10.0.0.0/8\n", false, true, 0},
        // Routes in the main table that together, or alone, outrank a default route.
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n", true, false, 0},
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = ::/1, 8000::/1\n", true, false, 0},
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/1\n"
         "[Peer]\nPublicKey = BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 128.0.0.0/2, 192.0.0.0/2\n", true, false, 0},
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 32.0.0.0/3\n", true, false, 0},
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/2\n", true, false, 0},
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 10.0.0.0/8, 11.0.0.0/8, 192.168.0.0/16\n", false, false, 0},
        {"[Interface]\nTable = 1234\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n", false, false, 1234},
        // A shared tunnel's members: their gateways' /32 routes claim nothing.
        {"[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 10.7.0.1/32\n"
         "[Peer]\nPublicKey = BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 10.7.0.2/32, fd7a::2/128\n", false, false, 0},
    };
    for (const Case &c : cases) {
        const auto claim = provider.claim(wg(QString::fromLatin1(c.text)));
        EXPECT_EQ(claim.defaultRoute, c.defaultRoute) << c.text;
        EXPECT_EQ(claim.resolver, c.resolver) << c.text;
        EXPECT_EQ(claim.table, c.table) << c.text;
    }
}

// Each address goes on its interface with its prefix length, and the kernel
// adds its network to the main table whatever `Table` says; AllowedIPs reach
// the main table only with the automatic table.
TEST(WireGuardPolicy, ClaimedRoutesAreTheAddressNetworksAndTheAutomaticTablesRoutes) {
    WireGuardProvider provider{DaemonOptions{}};
    // The same peer closes every configuration in this test, so a difference between two claims
    // comes from the `Address` and `Table` lines. Its two prefixes are the ones that show up, or
    // not, next to the address networks.
    const QString peer = "[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = 10.1.0.0/16, 203.0.113.0/24\n";
    struct Case {
        const char *interface;
        QStringList routes;
    };
    const Case cases[] = {
        {"Address = 172.16.0.1/1\nTable = off\n", {"128.0.0.0/1"}},
        {"Address = 100.64.0.1/2, 172.16.0.1/1\nTable = off\n", {"64.0.0.0/2", "128.0.0.0/1"}},
        {"Address = 172.16.0.1/1\n", {"10.1.0.0/16", "203.0.113.0/24", "128.0.0.0/1"}},
        {"Address = 172.16.0.1/1\nTable = auto\n", {"10.1.0.0/16", "203.0.113.0/24", "128.0.0.0/1"}},
        {"Address = 10.201.2.2/24\nTable = 1234\n", {"10.201.2.0/24"}},
        {"Address = 10.201.2.2/32, fd00::2/128\nTable = off\n", {"10.201.2.2/32", "fd00::2/128"}},
        {"Address = 10.201.2.2\nTable = off\n", {"10.201.2.2/32"}},
        {"Address = 10.60.0.2/0, 2000::1/3, fd00:1:2:3::9/64\nTable = off\n", {"0.0.0.0/0", "2000::/3", "fd00:1:2:3::/64"}},
        {"Table = off\n", {}},
    };
    for (const Case &c : cases) {
        const auto claim = provider.claim(wg(QStringLiteral("[Interface]\n") + QString::fromLatin1(c.interface) + peer));
        EXPECT_EQ(sorted(claim.routes), sorted(c.routes)) << c.interface;
        EXPECT_FALSE(claim.defaultRoute) << c.interface << ": no rules above the main table";
    }
    // Every length of either family: the network holds the address and has
    // its length, and takes the default route when shorter than /8.
    for (const auto &[address, bits] : {std::pair{"203.0.113.77", 32}, std::pair{"2001:db8:77::1", 128}}) {
        // Both ends are included, so this makes 33 claims for IPv4 and 129 for IPv6. `Table = off`
        // keeps the peer's prefixes out of the main table, which leaves one route to look at.
        for (int length = 0; length <= bits; ++length) {
            const QString cidr = QStringLiteral("%1/%2").arg(QString::fromLatin1(address)).arg(length);
            const auto claim = provider.claim(wg("[Interface]\nAddress = " + cidr + "\nTable = off\n" + peer));
            // An ASSERT and not an EXPECT, because first() on an empty list is undefined.
            ASSERT_EQ(claim.routes.size(), 1) << cidr.toStdString();
            const QString network = claim.routes.first();
            EXPECT_TRUE(network.endsWith(QStringLiteral("/%1").arg(length))) << network.toStdString();
            // The CIDR text still has its host bits, so this shows that masking moved the
            // network's start without losing the address. Together with the length check above it
            // pins the network down.
            EXPECT_TRUE(routerules::contains(network, cidr)) << network.toStdString();
            // The one route of the claim is judged alone here: lengths below kShortestPlainPrefix
            // take the default route by themselves, and from that length on they do not.
            EXPECT_EQ(routerules::claimsDefaultRoute(claim.routes), length < routerules::kShortestPlainPrefix) << cidr.toStdString();
            const double share = routerules::publicShare(claim.routes, bits == 128);
            // The comparison is strict: a share equal to the bound is still allowed. ldexp gives
            // the exact power of two, so the edge case does not hang on rounding.
            EXPECT_EQ(routerules::takesPublicSpace(claim.routes), share > std::ldexp(1.0, -routerules::kPublicShareBits))
                << cidr.toStdString();
            if (length >= routerules::kPublicShareBits)
                EXPECT_DOUBLE_EQ(share, std::ldexp(1.0, -length)) << cidr.toStdString();
        }
    }
}

// The claim is the plan the session installs: each route with its table,
// the automatic table's number once handed out, and the rules.
TEST(WireGuardPolicy, ClaimsNameEveryTableRouteAndRuleTheSessionInstalls) {
    WireGuardProvider provider{DaemonOptions{}};
    const QString key = "PublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    struct Case {
        const char *name;
        QString text;
        // The number passed to claim() as the automatic table's; zero means none has been handed
        // out. Several rows pass 51821 to a tunnel that has no use for it, to show that it then
        // leaves no trace in the claim.
        quint32 handedOut;
        bool automatic;
        quint32 table;
        QStringList tableRoutes;
        QStringList rules;
    };
    // The first placeholder takes extra [Interface] lines with their line break, the second the
    // AllowedIPs list. The two-argument arg() fills both in one pass.
    const QString full = "[Interface]\n%1[Peer]\n" + key + "AllowedIPs = %2\n";
    // A rule is written as its family followed by the words after the verb, the same shape the
    // loop below rebuilds from the session's commands. The table number appears twice, as the mark
    // and as the table, so a full tunnel has no rules to name until its number is known.
    const QStringList rules4 = {"-4 not fwmark 51821 table 51821", "-4 table main suppress_prefixlength 0"};
    const QStringList rules6 = {"-6 not fwmark 51821 table 51821", "-6 table main suppress_prefixlength 0"};
    const Case cases[] = {
        {"full tunnel before its table is handed out", full.arg("", "0.0.0.0/0"), 0, true, 0, {"0.0.0.0/0"}, {}},
        {"full tunnel with its table", full.arg("", "0.0.0.0/0"), 51821, true, 51821, {"0.0.0.0/0"}, rules4},
        {"Table = auto is the automatic table", full.arg("Table = auto\n", "::/0"), 51821, true, 51821, {"::/0"}, rules6},
        {"both families", full.arg("", "0.0.0.0/0, ::/0"), 51821, true, 51821, {"0.0.0.0/0", "::/0"}, rules4 + rules6},
        {"numbered table, full", full.arg("Table = 1234\n", "0.0.0.0/0, 10.0.0.0/8"), 51821, false, 1234,
         {"10.0.0.0/8", "0.0.0.0/0"}, {}},
        {"numbered table, empty", "[Interface]\nTable = 51820\n[Peer]\n" + key, 0, false, 51820, {}, {}},
        {"split tunnel: no table, whatever is held", full.arg("", "10.0.0.0/8"), 51821, false, 0, {}, {}},
        {"Table = off: nothing", full.arg("Table = off\n", "0.0.0.0/0"), 51821, false, 0, {}, {}},
    };
    for (const Case &c : cases) {
        const auto claim = provider.claim(wg(c.text), c.handedOut);
        EXPECT_EQ(claim.automaticTable, c.automatic) << c.name;
        EXPECT_EQ(claim.table, c.table) << c.name;
        EXPECT_EQ(sorted(claim.tableRoutes), sorted(c.tableRoutes)) << c.name;
        EXPECT_EQ(sorted(claim.rules), sorted(c.rules)) << c.name;

        // Nothing the session would install is missing from the claim.
        const auto cfg = WireGuardConfig::parse(c.text);
        // The parsed configuration is dereferenced right below, so a text that does not parse has
        // to end the test here.
        ASSERT_TRUE(cfg.ok()) << c.name;
        // Checks the claim against the commands themselves and not against a second hand-written
        // list. It looks one way only, from session to claim; entries too many in the claim's
        // table routes or rules are caught by the exact comparisons above. The session gets the
        // same number as the claim did.
        for (const auto &e : WireGuardSession::routeEntries(*cfg.config, "wg9", c.handedOut)) {
            const QString words = e.add.join(' ');
            if (e.add.value(1) == "rule") {
                // Drops "rule" and the verb after it, so `-4 rule <verb> not fwmark 51821 table
                // 51821` becomes "-4 not fwmark 51821 table 51821", the claim's spelling. A change
                // in the order of the session's words breaks this lookup.
                EXPECT_TRUE(claim.rules.contains(e.add.value(0) + ' ' + e.add.mid(3).join(' '))) << c.name << ": " << words.toStdString();
                continue;
            }
            // In a route command the destination is the fourth word, after family, "route" and
            // verb.
            const QString network = e.add.value(3);
            if (e.add.contains("table")) {
                EXPECT_TRUE(claim.tableRoutes.contains(network)) << c.name << ": " << words.toStdString();
                // The word after "table" is the number the command really uses. It has to be the
                // claimed one, otherwise the claim would reserve one table while the session
                // filled another.
                EXPECT_EQ(e.add.value(e.add.indexOf("table") + 1), QString::number(claim.table)) << c.name;
            } else {
                // A route without a "table" word goes to the main table. It may be missing from
                // claim.routes only if the claim already takes the whole default route.
                EXPECT_TRUE(claim.routes.contains(network) || claim.defaultRoute) << c.name << ": " << words.toStdString();
            }
        }
    }
}

// `peers` peers with `allowed` AllowedIPs (/32s) spread over them, and
// `addresses` interface addresses.
QString sized(qsizetype peers, qsizetype addresses, qsizetype allowed) {
    QStringList own;
    for (qsizetype i = 0; i < addresses; ++i)
        own << QStringLiteral("100.64.%1.%2/32").arg(i / 250).arg(i % 250 + 1);
    QString text = QStringLiteral("[Interface]\nAddress = ") + own.join(QStringLiteral(", "));
    for (qsizetype p = 0; p < peers; ++p) {
        // Every peer needs a key of its own, or the count would not be the only thing under test.
        // The index goes into the first two bytes, low byte first: peer 300 gets 44 and 1. That
        // stays unique for up to 65536 peers, and 32 bytes is the length of a WireGuard key.
        QByteArray key(32, '\x01');
        key[0] = char(p % 256);
        key[1] = char(p / 256);
        text += QStringLiteral("\n[Peer]\nPublicKey = ") + QString::fromLatin1(key.toBase64());
        QStringList mine;
        for (qsizetype i = p; i < allowed; i += peers)
            mine << QStringLiteral("10.%1.%2.%3/32").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
        // With more peers than entries the later peers get none, and their AllowedIPs line is left
        // out instead of being written empty.
        if (!mine.isEmpty())
            text += QStringLiteral("\nAllowedIPs = ") + mine.join(QStringLiteral(", "));
    }
    return text + QLatin1Char('\n');
}

// Takes the bounds from the provider's constants, so changing a bound needs no change here. Each
// one is tried at its value and one above. The AllowedIPs rows use two peers on purpose: each
// holds about half the entries, so a check made peer by peer would miss the one too many.
TEST(WireGuardPolicy, RoutesAddressesAndPeersAreBoundedAndTheRefusalNamesCountAndBound) {
    constexpr qsizetype routes = WireGuardProvider::kMaxAllowedIPs;
    constexpr qsizetype addresses = WireGuardProvider::kMaxAddresses;
    constexpr qsizetype peers = WireGuardProvider::kMaxPeers;
    struct Case {
        const char *what;
        qsizetype peers, addresses, allowed;
        QString refusal; // empty: accepted
    };
    const Case cases[] = {
        {"AllowedIPs at the bound, over two peers", 2, 1, routes, {}},
        {"one AllowedIPs entry more", 2, 1, routes + 1,
         QStringLiteral("%1 AllowedIPs entries over all peers, at most %2 are allowed").arg(routes + 1).arg(routes)},
        {"peers at the bound", peers, 1, peers, {}},
        {"one peer more", peers + 1, 1, peers + 1, QStringLiteral("%1 peers, at most %2 are allowed").arg(peers + 1).arg(peers)},
        {"addresses at the bound", 1, addresses, 1, {}},
        {"one address more", 1, addresses + 1, 1,
         QStringLiteral("%1 Address entries, at most %2 are allowed").arg(addresses + 1).arg(addresses)},
    };
    WireGuardProvider provider{DaemonOptions{}};
    for (const Case &c : cases) {
        const auto e = provider.validate(wg(sized(c.peers, c.addresses, c.allowed)));
        EXPECT_EQ(e.has_value(), !c.refusal.isEmpty()) << c.what << (e ? ": " + e->message().toStdString() : "");
        // The wording is compared only when there is both an error and an expected text; the other
        // mismatches were reported one line up.
        if (e && !c.refusal.isEmpty()) {
            EXPECT_TRUE(e->message().contains(c.refusal)) << c.what << ": " << e->message().toStdString();
        }
    }
}

TEST(WireGuardPolicy, AllowedIPsLoseTheirHostBitsLikeWgDoes) {
    const std::pair<const char *, const char *> cases[] = {
        {"10.0.0.5/24", "10.0.0.0/24"},     {"10.0.0.5/32", "10.0.0.5/32"},
        {"10.0.0.5/0", "0.0.0.0/0"},        {"192.168.77.1/17", "192.168.0.0/17"},
        {"fd00::1234/64", "fd00::/64"},     {"fd00:1:2:3:4::1/61", "fd00:1:2::/61"},
        {"10.0.0.5", "10.0.0.5/32"},        {"not-an-address/8", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(wireguard::networkOf(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

TEST(WireGuardPolicy, FindsAnAddressThatIsOnLinkElsewhere) {
    // Loopback is on every machine: 127.0.0.0/8 on lo.
    EXPECT_TRUE(WireGuardSession::onLinkElsewhere({"127.0.0.9/32"}, "tovi-none").contains("on lo"));
    // The interface given is the tunnel's own and is left out of the search, otherwise a tunnel
    // would be refused for its own address.
    EXPECT_TRUE(WireGuardSession::onLinkElsewhere({"127.0.0.9/32"}, "lo").isEmpty()) << "its own interface does not count";
    EXPECT_TRUE(WireGuardSession::onLinkElsewhere({"198.51.100.7/32"}, "tovi-none").isEmpty());
}

} // namespace

// A numbered table is the tunnel's only when `ip route show` said so: a run
// that failed or ran out of time tells nothing, and the table counts as in use.
TEST(WireGuardPolicy, ANumberedTableIsFreeOnlyWhenItsRoutesWereRead) {
    // Builds the result of a command that did start, so a row differs only in exit code and
    // output.
    auto run = [](int exitCode, const char *out, const char *err = "") {
        ExecResult r;
        r.started = true;
        r.exitCode = exitCode;
        r.out = out;
        r.err = err;
        return r;
    };
    // Left as constructed, it stands for a command that was never started.
    ExecResult notRun;
    // Carries the very message that otherwise means "this table was never made", to show that the
    // timeout is decided before the text is believed.
    ExecResult timedOut = run(-1, "", "Error: ipv4: FIB table does not exist.\n");
    timedOut.timedOut = true;
    struct Case {
        const char *name;
        const char *family;
        ExecResult result;
        const char *refusal; // empty: free
    };
    // Exit code 2 alone decides nothing; the message and the family do. A missing FIB table means
    // a free one. A missing address family counts as free for -6, where IPv6 may be switched off,
    // but not for -4. In the output a single line that does not name the tunnel's interface is
    // enough to refuse, even after lines that do; a blackhole route names no interface and so
    // counts as foreign.
    const Case cases[] = {
        {"empty", "-4", run(0, ""), ""},
        {"only the tunnel's own routes", "-4", run(0, "10.1.0.0/16 dev tovi0 scope link\ndefault dev tovi0 metric 7\n"), ""},
        {"never made", "-4", run(2, "", "Error: ipv4: FIB table does not exist.\nDump terminated\n"), ""},
        {"IPv6 off", "-6", run(2, "", "RTNETLINK answers: Address family not supported by protocol\n"), ""},
        {"another interface's route", "-4", run(0, "default dev tovi0\n10.2.0.0/16 dev eth0\n"), "is already in use"},
        {"a route with no interface", "-4", run(0, "blackhole 10.3.0.0/16\n"), "is already in use"},
        {"IPv4 missing is no answer", "-4", run(2, "", "RTNETLINK answers: Address family not supported by protocol\n"),
         "ip route show table 1234 failed"},
        {"a failed run", "-6", run(1, "", "Cannot send dump request: Connection refused\n"), "ip route show table 1234 failed"},
        {"a run that could not start", "-4", notRun, "could not be run"},
        {"a run that ran out of time", "-4", timedOut, "did not finish in time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Error> e = WireGuardSession::tableShowRefusal(c.family, "1234", c.result, "tovi0");
        if (!*c.refusal) {
            // Reading the message looks as if it used an empty optional, but gtest evaluates what
            // is streamed only when the check fails, and then there is an error to read.
            EXPECT_FALSE(e.has_value()) << e->message().toStdString();
            continue;
        }
        ASSERT_TRUE(e.has_value());
        EXPECT_TRUE(e->message().contains(c.refusal)) << e->message().toStdString();
    }
}

TEST(RouteRules, PrefixesThatTogetherCoverTheAddressSpaceClaimTheDefaultRoute) {
    QStringList all8;
    for (int i = 0; i < 256; ++i)
        all8 << QStringLiteral("%1.0.0.0/8").arg(i);
    EXPECT_TRUE(routerules::claimsDefaultRoute(all8));
    QStringList gap = all8;
    gap.removeAt(77);
    EXPECT_FALSE(routerules::claimsDefaultRoute(gap));
    // Overlaps and order do not matter.
    EXPECT_TRUE(routerules::claimsDefaultRoute({"128.0.0.0/1", "10.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1"}));
    // Each family on its own: all of IPv4 but one /8 stays short with IPv6 added.
    EXPECT_FALSE(routerules::claimsDefaultRoute(gap + QStringList{"2000::/8", "fd00::/8"}));
    EXPECT_TRUE(routerules::claimsDefaultRoute({"::/0"}));
    // A text that does not parse is skipped and does not spoil the answer for the rest of the
    // list.
    EXPECT_FALSE(routerules::claimsDefaultRoute({"not an address", "2001:db8::/32"}));
}

TEST(RouteRules, PrivateAddresses) {
    // The rows sit on both sides of each range's end: 172.16 to 172.31 is private and 172.32 is
    // not, 100.64 to 100.127 is and 100.128 is not. A length may be present or absent. Link-local
    // fe80::1 does not count as private here, although the public-space functions below leave that
    // range out.
    const std::pair<const char *, bool> cases[] = {
        {"10.0.0.1/32", true},      {"10.255.255.254", true},   {"172.16.0.1/32", true},  {"172.31.255.1/24", true},
        {"172.32.0.1/32", false},   {"192.168.1.2/32", true},   {"192.169.0.1/32", false}, {"100.64.0.1/32", true},
        {"100.127.255.1/32", true}, {"100.128.0.1/32", false},  {"203.0.113.7/32", false}, {"fd00::1/128", true},
        {"fc00::1/64", true},       {"fe80::1/64", false},      {"2001:db8::1/128", false}, {"", false},
    };
    for (const auto &[address, isPrivate] : cases)
        EXPECT_EQ(routerules::isPrivate(QString::fromLatin1(address)), isPrivate) << address;
    EXPECT_TRUE(routerules::contains("10.20.0.0/16", "10.20.3.4/32"));
    EXPECT_FALSE(routerules::contains("10.20.0.0/16", "10.21.0.1/32"));
    // Addresses of different families never contain one another, whatever their lengths.
    EXPECT_FALSE(routerules::contains("10.20.0.0/16", "fd00::1/128"));
}

// Main-table routes outrank another tunnel's default route whatever their
// length: beside another user's full tunnel only a small share of the public
// internet may be routed, however it is cut up.
TEST(RouteRules, PublicSpaceCountsEveryPrefixWhateverItsLength) {
    // The default for `except` lies outside the range of octets, so without a third argument
    // nothing is skipped.
    auto slash8s = [](int from, int to, int except = -1) {
        QStringList out;
        for (int i = from; i <= to; ++i)
            if (i != except)
                out << QStringLiteral("%1.0.0.0/8").arg(i);
        return out;
    };
    QStringList v6s;
    // The index is the upper byte of the first group: 0x20 shifted by eight gives 2000::/8 and
    // 0x3f gives 3f00::/8, 32 prefixes that make up 2000::/3.
    for (int i = 0x20; i <= 0x3f; ++i)
        v6s << QStringLiteral("%1::/8").arg(i << 8, 0, 16);
    struct Case {
        const char *what;
        QStringList prefixes;
        bool takes;
    };
    const Case cases[] = {
        {"every /8 but 0/8", slash8s(1, 255), true},
        {"every /8 but the other tunnel's endpoint's", slash8s(1, 255, 198), true},
        {"every /8 but 10/8", slash8s(1, 255, 10), true},
        {"the 32 IPv6 /8s of the global unicast space", v6s, true},
        {"two public /8s", {"11.0.0.0/8", "12.0.0.0/8"}, true},
        {"one /8 and one /24 beside it", {"11.0.0.0/8", "12.0.0.0/24"}, true},
        {"one public /8: the bound itself", {"11.0.0.0/8"}, false},
        {"a /8 less its private part, and the /12 that makes up for it", {"172.0.0.0/8", "173.0.0.0/12"}, false},
        {"the same and one host more", {"172.0.0.0/8", "173.0.0.0/12", "8.8.8.8/32"}, true},
        {"the same /8 three times over", {"11.0.0.0/8", "11.0.0.0/9", "11.128.0.0/9", "11.1.2.0/24"}, false},
        {"a company's /16, a few /24s and a host", {"203.0.0.0/16", "198.51.100.0/24", "192.0.2.0/24", "8.8.8.8/32"}, false},
        {"private, CGNAT, link-local and unique local networks",
         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16", "fc00::/7", "fe80::/10"},
         false},
        {"an IPv6 /8 and an IPv4 /9: each family on its own", {"2000::/8", "11.0.0.0/9"}, false},
        {"texts that are no prefixes", {"not a prefix", "300.0.0.0/8", "11.0.0.0/99"}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(routerules::takesPublicSpace(c.prefixes), c.takes) << c.what;
    EXPECT_DOUBLE_EQ(routerules::publicShare({"11.0.0.0/8"}, false), 1.0 / 256);
    EXPECT_DOUBLE_EQ(routerules::publicShare({"10.0.0.0/7"}, false), 1.0 / 256) << "10/8 is private";
    EXPECT_DOUBLE_EQ(routerules::publicShare({"11.0.0.0/8"}, true), 0.0);
    EXPECT_EQ(routerules::publicPrefixes({"10.0.0.0/8", "203.0.113.0/24", "fd00::/8", "2001:db8::/32", "169.254.1.0/24",
                                          "10.0.0.0/7", "junk"}),
              (QStringList{"203.0.113.0/24", "2001:db8::/32", "10.0.0.0/7"}));
}

TEST(RouteRules, NewPublicSpaceIsSeenHoweverSmall) {
    struct Case {
        const char *what;
        QStringList before, after;
        bool adds;
    };
    const Case cases[] = {
        {"nothing before", {}, {"203.0.113.0/24"}, true},
        {"the same again", {"203.0.113.0/24"}, {"203.0.113.0/24"}, false},
        {"a part of it", {"11.0.0.0/8"}, {"11.7.0.0/16", "11.200.1.1/32"}, false},
        {"across two neighbours", {"11.0.0.0/9", "11.128.0.0/9"}, {"11.0.0.0/8"}, false},
        {"one host past it", {"11.0.0.0/8"}, {"11.0.0.0/8", "12.0.0.0/32"}, true},
        {"private networks only", {}, {"10.0.0.0/8", "172.16.0.0/12", "fd00::/64", "100.64.0.0/10"}, false},
        {"a public part beside a private network", {"11.0.0.0/8"}, {"10.0.0.0/7"}, false},
        {"a public part beside a private network, not held", {}, {"10.0.0.0/7"}, true},
        {"one IPv6 host past a /8", {"2000::/8"}, {"2000::/8", "2100::1/128"}, true},
        {"the other family", {"11.0.0.0/8"}, {"2001:db8::/32"}, true},
        {"texts that are no prefixes", {}, {"junk", "11.0.0.0/99"}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(routerules::addsPublicSpace(c.before, c.after), c.adds) << c.what;
}

// The kernel drops the routes through an interface when that interface goes, but policy rules are
// not tied to it and must still be deleted by hand. The third entry has the word "table" too and
// yet is a route, so that word cannot be what tells rules apart. The order of the remaining
// entries is kept.
TEST(RouteRules, OnlyRulesOutliveTheInterface) {
    const QList<QStringList> undo{{"-4", "route", "del", "10.0.0.0/24", "dev", "tvt0"},
                                  {"-4", "rule", "del", "not", "fwmark", "51820", "table", "51820"},
                                  {"-6", "route", "del", "::/0", "dev", "tvt0", "table", "51820"},
                                  {"-6", "rule", "del", "table", "main", "suppress_prefixlength", "0"}};
    EXPECT_EQ(routerules::rulesOnly(undo), (QList<QStringList>{undo[1], undo[3]}));
}

// Changes that cannot be batched come first, each as its own run, followed by one batch per
// family. Order therefore holds inside a run but not across the whole list: change 3 runs before
// change 0.
TEST(IpBatches, OneRunPerFamilyInOrderAndOddShapesAlone) {
    const QList<QStringList> changes{{"-4", "route", "del", "10.0.1.0/24", "dev", "tvt0"},
                                     {"-6", "route", "del", "fd00::/64", "dev", "tvt0"},
                                     {"-4", "rule", "del", "table", "main", "suppress_prefixlength", "0"},
                                     {"-4", "route", "del", "10.0.2.0/24 dev eth0", "dev", "tvt0"},
                                     {"link", "del", "dev", "tvt0"}};
    const QList<IpRun> runs = ipBatches(changes);
    // The runs are indexed from here on, so a wrong count has to stop the test.
    ASSERT_EQ(runs.size(), 4);
    // A word with a space (or a line break) would become two in a batch line.
    EXPECT_EQ(runs[0].args, changes[3]);
    EXPECT_TRUE(runs[0].input.isEmpty());
    // This change does not start with a family, so it fits neither batch and keeps its arguments
    // as they are.
    EXPECT_EQ(runs[1].args, changes[4]);
    // The family moves to the command line and is left out of the batch lines. "-batch -" reads
    // them from standard input, and "-force" lets ip go on after a line that fails.
    EXPECT_EQ(runs[2].args, (QStringList{"-4", "-force", "-batch", "-"}));
    EXPECT_EQ(runs[2].input, "route del 10.0.1.0/24 dev tvt0\nrule del table main suppress_prefixlength 0\n");
    EXPECT_EQ(runs[3].args, (QStringList{"-6", "-force", "-batch", "-"}));
    EXPECT_EQ(runs[3].input, "route del fd00::/64 dev tvt0\n");
    EXPECT_TRUE(ipBatches({}).isEmpty());
    // Each line tells which change it carries, so a failed line is told apart.
    EXPECT_EQ(runs[0].changes, QList<qsizetype>{3});
    // These are positions in the list given to ipBatches, counted from zero, whereas ip numbers
    // batch lines from one.
    EXPECT_EQ(runs[1].changes, QList<qsizetype>{4});
    EXPECT_EQ(runs[2].changes, (QList<qsizetype>{0, 2}));
    EXPECT_EQ(runs[3].changes, QList<qsizetype>{1});
}

TEST(IpBatches, FailedLinesAreToldApartAndAnEarlyEndIsSeen) {
    // As iproute2 words it with -force: each failed line's messages, then its number.
    const BatchFailures failed = batchFailures("RTNETLINK answers: File exists\nCommand failed -:1\n"
                                               "Cannot find device \"tvt9\"\nCommand failed -:3\n"
                                               "RTNETLINK answers: File exists\nCommand failed -:12\n");
    // The numbers have gaps because lines that succeed print nothing; each message belongs to the
    // number that follows it, not to its position in the output.
    EXPECT_EQ(failed.lines.size(), 3);
    EXPECT_EQ(failed.lines.value(1), "RTNETLINK answers: File exists");
    EXPECT_EQ(failed.lines.value(3), "Cannot find device \"tvt9\"");
    EXPECT_EQ(failed.lines.value(12), "RTNETLINK answers: File exists");
    EXPECT_TRUE(failed.unexplained.isEmpty());
    // A line ip cannot take at all ends the batch with no number.
    const BatchFailures ended =
        batchFailures("RTNETLINK answers: File exists\nCommand failed -:2\nError: inet prefix is expected rather than \"x\".\n");
    EXPECT_EQ(ended.lines.keys(), QList<qsizetype>{2});
    // Text left over after the last numbered failure is the sign that the batch stopped early, so
    // the lines after it may never have run.
    EXPECT_EQ(ended.unexplained, "Error: inet prefix is expected rather than \"x\".");
    EXPECT_TRUE(batchFailures("").lines.isEmpty());
}

TEST(IpBatches, AWarningNeitherFailsALineNorEndsTheBatch) {
    // ip goes on after a warning, wherever it comes.
    const BatchFailures said = batchFailures("Warning: deprecated form\nRTNETLINK answers: File exists\nCommand failed -:2\n"
                                             "Warning: something about line 3\n");
    EXPECT_EQ(said.lines.keys(), QList<qsizetype>{2});
    // The warning printed before this failure is not mixed into its message.
    EXPECT_EQ(said.lines.value(2), "RTNETLINK answers: File exists");
    // A trailing warning must not land here, or a batch that ran to its end would look like one
    // that was cut short.
    EXPECT_TRUE(said.unexplained.isEmpty());
    EXPECT_EQ(said.warnings.size(), 2);
}

TEST(IpBatches, AFailedLineIsTheChangeItCarries) {
    // Lines of the run carry changes 4, 7 and 9 of the list given, in that order.
    const IpRun run{{"-4", "-force", "-batch", "-"}, "a\nb\nc\n", {4, 7, 9}};
    struct Case {
        const char *err;
        QHash<qsizetype, QByteArray> failed;
    } cases[] = {
        {"RTNETLINK answers: File exists\nCommand failed -:1\n", {{4, "RTNETLINK answers: File exists"}}},
        {"Error: x\nCommand failed -:3\n", {{9, "Error: x"}}},
        {"Error: x\nCommand failed -:2\nError: y\nCommand failed -:3\n", {{7, "Error: x"}, {9, "Error: y"}}},
        // A number past the run's lines names none of its changes.
        {"Error: x\nCommand failed -:4\n", {}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(failedChanges(run, batchFailures(c.err)), c.failed) << c.err;
}
