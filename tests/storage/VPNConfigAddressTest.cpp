/*
 * Checks the parsing and rewriting of server addresses in OpenVPN and WireGuard configs. Plain
 * addresses are split into host and port, config lines into tokens with their positions, and
 * rewrite() replaces just the address parts so that the rest of the text stays as it was. Errors
 * are thrown as a FailureError that tells a bad address from a bad config, and failureOf() turns
 * that into a value the tables can compare.
 */
#include "storage/VPNConfigAddress.h"

#include <gtest/gtest.h>

using namespace tovi;
namespace A = tovi::VPNConfigAddress;

namespace {

// Returns no value when nothing was thrown. Other exception types are not caught, so they fail the
// test instead of passing as a failure code.
std::optional<A::Failure> failureOf(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const A::FailureError &e) {
        return e.failure;
    }
    return std::nullopt;
}

// The server address starts as "old", so a rewrite that forgets to set it shows up.
VPNProfile profile(VPNProtocol proto, const QString &raw) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = "P";
    p.serverAddress = "old";
    p.protocolType = proto;
    p.rawConfig = raw;
    return p;
}

} // namespace

TEST(VPNConfigAddressParse, Table) {
    // Without brackets, more than one colon means that the whole text is an IPv6 address, so
    // 2001:db8::1:443 has no port. Ports run from 1 to 65535 and stay text, which keeps the zero
    // in 080. Spaces around the address are dropped, but tabs and line breaks are refused, and a
    // zone after % is accepted only on IPv6.
    struct Case {
        const char *text;
        std::optional<A::HostPort> out; // none: invalidAddress
    } cases[] = {
        {"203.0.113.5", A::HostPort{"203.0.113.5", std::nullopt}},
        {"  vpn.example.com:1194 ", A::HostPort{"vpn.example.com", "1194"}},
        {"[2001:db8::1]:443", A::HostPort{"2001:db8::1", "443"}},
        {"[2001:db8::1]", A::HostPort{"2001:db8::1", std::nullopt}},
        {"2001:db8::1", A::HostPort{"2001:db8::1", std::nullopt}},
        {"2001:db8::1:443", A::HostPort{"2001:db8::1:443", std::nullopt}},
        {"host:080", A::HostPort{"host", "080"}},
        {"fe80::1%en0", A::HostPort{"fe80::1%en0", std::nullopt}},
        {"[fe80::1%br-lan_0.1]:51820", A::HostPort{"fe80::1%br-lan_0.1", "51820"}},
        {"::ffff:192.0.2.1", A::HostPort{"::ffff:192.0.2.1", std::nullopt}},
        {"host:65535", A::HostPort{"host", "65535"}},
        {"[203.0.113.5]:443", std::nullopt},
        {"[2001:db8::1]443", std::nullopt},
        {"[2001:db8::1", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:123456", std::nullopt},
        {"host:+80", std::nullopt},
        {"ho/st", std::nullopt},
        {"ho st", std::nullopt},
        {"host\n", std::nullopt},
        {"\thost", std::nullopt},
        {"ho\u200Bst", std::nullopt}, // format character
        {"", std::nullopt},
        {"   ", std::nullopt},
        {":443", std::nullopt},
        {"fe80::1%", std::nullopt},
        {"fe80::1%en0%en1", std::nullopt},
        {"fe80::1%en/0", std::nullopt},
        {"host%en0", std::nullopt},
        {"2001:db8::zz", std::nullopt},
        {"a=b", std::nullopt},
        {"<host>", std::nullopt},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        if (c.out) {
            A::HostPort got;
            EXPECT_FALSE(failureOf([&] { got = A::parse(text); })) << c.text;
            EXPECT_EQ(got, *c.out) << c.text;
        } else {
            EXPECT_EQ(failureOf([&] { A::parse(text); }), A::Failure::invalidAddress) << c.text;
        }
    }
}

// Brackets are needed only when a port follows, since its colon could not be told from those of
// the address.
TEST(VPNConfigAddressHostPort, BracketsOnlyForIPv6) {
    EXPECT_EQ(A::hostPort("h", std::nullopt), "h");
    EXPECT_EQ(A::hostPort("h", "1"), "h:1");
    EXPECT_EQ(A::hostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
    EXPECT_EQ(A::hostPort("2001:db8::1", std::nullopt), "2001:db8::1");
}

TEST(VPNConfigAddressTokenize, Table) {
    // Ranges are offsets into the original line, with the end excluded, and they cover quotes and
    // backslashes that the value leaves out. In the second row the quoted name takes up 7 to 16,
    // nine characters, while its value has seven.
    struct Case {
        const char *line;
        QStringList values;
        QList<A::Range> ranges;
    } cases[] = {
        {"remote host 1194 udp", {"remote", "host", "1194", "udp"}, {{0, 6}, {7, 11}, {12, 16}, {17, 20}}},
        {"remote \"my host\" 1", {"remote", "my host", "1"}, {{0, 6}, {7, 16}, {17, 18}}},
        {"a 'x\"#;y' b", {"a", "x\"#;y", "b"}, {{0, 1}, {2, 9}, {10, 11}}},
        {"a\\ b c", {"a b", "c"}, {{0, 4}, {5, 6}}},
        {"\"a\\\"b\"", {"a\"b"}, {{0, 6}}},
        {"x \"\" y", {"x", "", "y"}, {{0, 1}, {2, 4}, {5, 6}}},
        {"remote h 1 # comment", {"remote", "h", "1"}, {{0, 6}, {7, 8}, {9, 10}}},
        {"remote h;x", {"remote", "h"}, {{0, 6}, {7, 8}}},
        {"ab\"c d\"e", {"abc de"}, {{0, 8}}},
        {"remote h\r", {"remote", "h"}, {{0, 6}, {7, 8}}},
        {"", {}, {}},
    };
    for (const auto &c : cases) {
        QList<A::Token> tokens;
        ASSERT_FALSE(failureOf([&] { tokens = A::tokenize(QString::fromUtf8(c.line)); })) << c.line;
        QStringList values;
        QList<A::Range> ranges;
        for (const auto &t : tokens) {
            values << t.value;
            ranges << t.range;
        }
        EXPECT_EQ(values, c.values) << c.line;
        EXPECT_EQ(ranges, c.ranges) << c.line;
    }
    // A backslash with nothing after it and a quote that is never closed are errors, not tokens.
    for (const char *bad : {"remote host\\", "remote \"host", "a 'b"})
        EXPECT_EQ(failureOf([&] { A::tokenize(QString::fromUtf8(bad)); }), A::Failure::invalidConfig) << bad;
}

TEST(VPNConfigAddressEndpoint, ValueAndHost) {
    // The first Endpoint line wins. The key is matched without regard to case, and a comment or
    // carriage return after the value is left out.
    EXPECT_EQ(A::endpointHost("[Peer]\nEndpoint = 203.0.113.7:51820\nEndpoint = x:1\n"), "203.0.113.7:51820");
    EXPECT_EQ(A::endpointHost("  endPOINT=[2001:db8::7]:51820 # c\r\n"), "[2001:db8::7]:51820");
    // A key without a value gives an empty string, while a missing key gives no value;
    // endpointHostName() returns no value for both.
    EXPECT_EQ(A::endpointHost("Endpoint =   \n"), "");
    EXPECT_FALSE(A::endpointHost("# Endpoint = a:1\nEndpoints = b:2\n"));
    EXPECT_FALSE(A::endpointHost(""));

    EXPECT_EQ(A::endpointHostName("Endpoint = [2001:db8::7]:51820"), "2001:db8::7");
    EXPECT_EQ(A::endpointHostName("Endpoint = node.example.com:51820"), "node.example.com");
    EXPECT_FALSE(A::endpointHostName("Endpoint = "));
    EXPECT_FALSE(A::endpointHostName("Address = 10.0.0.2/32"));

    const QString line = "Endpoint = a:1  # x";
    // The range ends before the spaces and the comment: here it runs from 11 to 14.
    const auto r = A::endpointValueRange(line);
    ASSERT_TRUE(r);
    EXPECT_EQ(line.mid(r->start, r->length()), "a:1");
    // An empty range still marks where a value would go.
    const auto empty = A::endpointValueRange("Endpoint =  #");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0);
}

TEST(VPNConfigAddressRemotes, FindsLinesAndRefusesMalformedBlocks) {
    const QString text = "client\nremote a.example 1194\n<connection>\nremote b.example 443 tcp\n</connection>\n"
                         "<ca>\nremote not-a-directive 1\n</ca>\n  ; remote c 1\n";
    QList<A::Remote> found;
    ASSERT_FALSE(failureOf([&] { found = A::remotes(text); }));
    ASSERT_EQ(found.size(), 2);
    // The index is the line number counted from zero, with block tags included. The remote inside
    // the connection block counts, while the one inside the ca block is just content.
    EXPECT_EQ(found[0].index, 1);
    EXPECT_EQ(found[1].index, 3);
    EXPECT_EQ(A::address(found[1].tokens), (A::HostPort{"b.example", "443"}));

    // One malformed part fails the whole call, even on a line that is no remote. A port must be a
    // word of its own, so "a:1" is a config error, whereas 99999 is in the right place but out of
    // range and so an address error.
    struct Bad {
        const char *text;
        A::Failure failure;
    } bad[] = {
        {"<connection>\nremote a 1\n", A::Failure::invalidConfig},
        {"<ca>\nxx\n", A::Failure::invalidConfig},
        {"</ca>\n", A::Failure::invalidConfig},
        {"</connection>\n", A::Failure::invalidConfig},
        {"<>\n", A::Failure::invalidConfig},
        {"<ca> x\n</ca>\n", A::Failure::invalidConfig},
        {"<connection>\n<connection>\n", A::Failure::invalidConfig},
        {"remote a 1\nfoo bar\\\n", A::Failure::invalidConfig},
        {"remote\n", A::Failure::invalidConfig},
        {"remote a 1 udp extra\n", A::Failure::invalidConfig},
        {"remote a:1\n", A::Failure::invalidConfig},
        {"remote \"my host\" 1\n", A::Failure::invalidAddress},
        {"remote a 99999\n", A::Failure::invalidAddress},
    };
    for (const auto &c : bad)
        EXPECT_EQ(failureOf([&] { A::remotes(QString::fromUtf8(c.text)); }), c.failure) << c.text;
    // An inline block hides a lone trailing backslash.
    EXPECT_FALSE(failureOf([&] { A::remotes("<key>\nabc\\\n</key>\n"); }));
}

TEST(VPNConfigAddressRewrite, OpenVPN) {
    // An address without a port keeps the port of the line, and one with a port replaces it or
    // adds it. The remotes in connection blocks change too, and the server address follows the
    // first remote. IPv6 goes into the line without brackets, because the port is a separate word
    // there.
    struct Case {
        const char *raw;
        const char *address;
        const char *rawOut;
        const char *server;
    } cases[] = {
        {"remote old.example 1194\n", "203.0.113.5", "remote 203.0.113.5 1194\n", "203.0.113.5:1194"},
        {"remote old.example\n", "203.0.113.5:443", "remote 203.0.113.5 443\n", "203.0.113.5:443"},
        {"remote old.example 1194 tcp # c\n", "h:443", "remote h 443 tcp # c\n", "h:443"},
        {"remote old.example\n", "h", "remote h\n", "h"},
        {"remote \"old.example\" 1194\n", "[2001:db8::1]:443", "remote 2001:db8::1 443\n", "[2001:db8::1]:443"},
        {"client\r\nremote a 1\r\n<connection>\r\nremote b 2\r\n</connection>\r\n<ca>\r\nremote c 3\r\n</ca>\r\n",
         "n.example", "client\r\nremote n.example 1\r\n<connection>\r\nremote n.example 2\r\n</connection>\r\n"
                      "<ca>\r\nremote c 3\r\n</ca>\r\n",
         "n.example:1"},
    };
    for (const auto &c : cases) {
        const VPNProfile in = profile(VPNProtocol::openVPN, QString::fromUtf8(c.raw));
        VPNProfile out;
        ASSERT_FALSE(failureOf([&] { out = A::rewrite(in, QString::fromUtf8(c.address)); })) << c.raw;
        EXPECT_EQ(out.rawConfig, QString::fromUtf8(c.rawOut)) << c.raw;
        EXPECT_EQ(out.serverAddress, QString::fromUtf8(c.server)) << c.raw;
        EXPECT_EQ(out.id, in.id);
        EXPECT_EQ(out.name, in.name);
    }
}

TEST(VPNConfigAddressRewrite, WireGuard) {
    const VPNProfile twoPeers = profile(VPNProtocol::wireGuard,
                                        "[Peer]\nEndpoint = a.example:51820\n[Peer]\nEndpoint=[2001:db8::2]:1\n");
    VPNProfile out = A::rewrite(twoPeers, "[2001:db8::9]");
    // The new address has no port, so the peers keep their own, 51820 and 1, as well as their
    // spacing around the equals sign.
    EXPECT_EQ(out.rawConfig, "[Peer]\nEndpoint = [2001:db8::9]:51820\n[Peer]\nEndpoint=[2001:db8::9]:1\n");
    EXPECT_EQ(out.serverAddress, "[2001:db8::9]:51820");
    out = A::rewrite(twoPeers, "b.example:9");
    EXPECT_EQ(out.serverAddress, "b.example:9");

    // In the first row neither the config nor the new address gives a port, which an endpoint
    // needs. Configs without a line to rewrite are refused rather than returned unchanged.
    struct Bad {
        VPNProtocol proto;
        const char *raw;
        const char *address;
        A::Failure failure;
    } bad[] = {
        {VPNProtocol::wireGuard, "Endpoint = a.example\n", "b.example", A::Failure::invalidConfig},
        {VPNProtocol::wireGuard, "[Interface]\nAddress = 10.0.0.2/32\n", "b:1", A::Failure::invalidConfig},
        {VPNProtocol::openVPN, "client\n", "b:1", A::Failure::invalidConfig},
        {VPNProtocol::openVPN, "remote a 1\n", "b:0", A::Failure::invalidAddress},
        {VPNProtocol::wireGuard, "Endpoint = a:1\n", "b:1\n", A::Failure::invalidAddress},
    };
    for (const auto &c : bad) {
        const VPNProfile in = profile(c.proto, QString::fromUtf8(c.raw));
        EXPECT_EQ(failureOf([&] { A::rewrite(in, QString::fromUtf8(c.address)); }), c.failure) << c.raw;
    }
}
