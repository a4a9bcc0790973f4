/*
 * Exercises the text handling of a hosted WireGuard configuration: a strict parser that yields a
 * whole record or nothing, looser scanners that read or edit the same kind of text line by line,
 * and readers of the key=value runtime report. Most tests are tables of named texts run through
 * one function; the route table feeds each text to two scanners so that their differences show.
 * One bad line makes the parser refuse the entire text, while the runtime readers turn an
 * unreadable number into 0 and carry on. The tests share only constant strings and two small text
 * builders, so their order does not matter.
 */
#include "nodes/HostedWGConfig.h"

#include <gtest/gtest.h>

using namespace tovi;

namespace {

// Canonical Base64 of 32 bytes 0..31 and 1..32.
const QString kKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
// A second valid key, used wherever a mix-up of two keys in one text has to show up as a wrong
// result.
const QString kOtherKey = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
// Decodes to the same bytes as kKey, but is not their encoding.
const QString kNonCanonicalKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=");
// Well-formed Base64 that is one byte short of a key: 32 bytes end in one padding sign, 31 bytes
// in two. It is refused for its decoded length, not for its alphabet.
const QString k31Bytes = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");

// The text ends inside the interface section, so extra lines belong to that section. Each extra
// line must bring its own line feed, or the header from peer() would be glued to it.
QString iface(const QString &extra = {}) { return "[Interface]\nAddress = 10.0.0.2/32\n" + extra; }
// As with iface(), extra lines land in the section just opened. Since a PublicKey is already
// there, a case about a missing or bad public key has to spell out its own [Peer] block.
QString peer(const QString &extra = {}) { return "[Peer]\nPublicKey = " + kKey + "\n" + extra; }

TEST(HostedWGConfigParse, grammar) {
    const QString key = kKey;
    // The smallest text that parses: one address and one public key. It ends inside [Peer], so
    // whatever a case appends is read as a peer line; that is why a second PublicKey counts as a
    // repeat.
    const QString base = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + key + "\n";
    struct Case {
        const char *name;
        QString text;
        bool ok;
    };
    // Refused cases start from valid text and break one rule, so a refusal points at that rule.
    // The carriage return shows how narrow a rule can be: "# node\r\n" passes in the full case
    // because a line feed follows, while the same character alone at the end of the text is
    // refused.
    const Case cases[] = {
        {"minimal", base, true},
        {"full", "# node\r\n[Interface]\nPrivateKey = " + key + "\nAddress = 10.0.0.2/32, fd00::2/128\nDNS = 1.1.1.1\n"
                 "MTU = 1420\n[Peer]\nPublicKey = " + key + "\nPresharedKey = " + key +
                 "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = [2001:db8::1]:51820\nPersistentKeepalive = 25\n", true},
        {"no peer", "[Interface]\nAddress = 10.0.0.2/32\n", false},
        {"twice a section", base + "[Peer]\n", false},
        {"unknown key", base + "Foo = bar\n", false},
        {"repeated key", base + "PublicKey = " + key + "\n", false},
        {"non-canonical key", QString(base).replace(key, kNonCanonicalKey), false},
        {"host name endpoint", base + "Endpoint = vpn.example:51820\n", false},
        {"prefix with leading zero", "[Interface]\nAddress = 10.0.0.2/032\n[Peer]\nPublicKey = " + key + "\n", false},
        {"mtu too small", "[Interface]\nAddress = 10.0.0.2/32\nMTU = 100\n[Peer]\nPublicKey = " + key + "\n", false},
        {"lone carriage return", base + "\r", false},
        {"empty value", base + "Endpoint =\n", false},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed
    // name is the only clue to which row failed.
    for (const Case &c : cases)
        EXPECT_EQ(parseHostedWGConfig(c.text).has_value(), c.ok) << c.name;
    // Acceptance alone would not show that the key's text reaches the record unchanged.
    EXPECT_EQ(parseHostedWGConfig(base)->publicKey, key);
}

// Walks the borders of the grammar, mostly in pairs that sit on either side of a limit. A change
// that loosens or tightens one rule should flip one row here rather than pass unnoticed.
TEST(HostedWGConfigParse, grammarEdgeCases) {
    struct Case {
        const char *name;
        // Control characters are added as QChar values because a zero character inside a plain C
        // string literal would end the string there, and the rest of the case would be lost.
        QString text;
        // Only acceptance is compared; how accepted values are stored is checked in
        // recordHoldsTheValuesAsWritten.
        bool ok;
    };
    const Case cases[] = {
        // control characters and line ends
        {"tab inside a line", iface("MTU =\t1420\n") + peer(), true},
        {"carriage return inside a line", iface("MTU = 14\r20\n") + peer(), false},
        {"form feed", iface() + "\f" + peer(), false},
        {"vertical tab", iface() + peer("Endpoint = 10.0.0.1:1\v\n"), false},
        {"next line U+0085", iface() + QChar(0x85) + peer(), false},
        {"line separator U+2028", iface() + QChar(0x2028) + peer(), false},
        {"paragraph separator U+2029", iface() + peer() + QChar(0x2029), false},
        {"delete", iface() + peer() + QChar(0x7F), false},
        {"nul", iface() + QChar(0) + peer(), false},
        {"non-breaking space trimmed", iface() + peer("AllowedIPs =\u00A010.0.0.0/8\u3000\n"), true},
        // sections and comments
        {"headers in any case", "[INTERFACE]\nAddress = 10.0.0.2/32\n[pEeR]\nPublicKey = " + kKey, true},
        {"indented header and comment", "  [Interface]\n\t# c\nAddress = 10.0.0.2/32\n" + peer(), true},
        {"comment after a header", "[Interface] # c\nAddress = 10.0.0.2/32\n" + peer(), false},
        {"other bracketed line", iface("[Other]\n") + peer(), false},
        {"key before any section", "Address = 10.0.0.2/32\n[Interface]\n" + peer(), false},
        {"peer only", peer(), false},
        {"second interface", iface() + peer() + "[Interface]\n", false},
        {"repeated AllowedIPs", iface() + peer("AllowedIPs = 10.0.0.0/8\nallowedips = 10.1.0.0/16\n"), false},
        {"Endpoint in the interface", iface("Endpoint = 10.0.0.1:51820\n") + peer(), false},
        {"Address in the peer", iface() + peer("Address = 10.0.0.3/32\n"), false},
        {"line without =", iface("Address\n") + peer(), false},
        {"hash later in a value", iface() + peer("Endpoint = 10.0.0.1:51820 # home\n"), false},
        {"missing address", "[Interface]\n" + peer(), false},
        {"missing public key", iface() + "[Peer]\nAllowedIPs = 10.0.0.0/8\n", false},
        // lists
        {"address only a comma", "[Interface]\nAddress = ,\n" + peer(), false},
        {"address with empty pieces", "[Interface]\nAddress = ,10.0.0.2/32,,\n" + peer(), true},
        {"allowed IPs only a comma", iface() + peer("AllowedIPs = ,\n"), true},
        {"dns search domain", iface("DNS = 1.1.1.1, example.com\n") + peer(), false},
        {"dns IPv6", iface("DNS = 2606:4700::1111, 1.1.1.1\n") + peer(), true},
        {"dns only a comma", iface("DNS = ,\n") + peer(), true},
        {"dns with a prefix", iface("DNS = 1.1.1.1/32\n") + peer(), false},
        // integers
        {"mtu 576", iface("MTU = 576\n") + peer(), true},
        {"mtu 575", iface("MTU = 575\n") + peer(), false},
        {"mtu 65536", iface("MTU = 65536\n") + peer(), false},
        {"mtu with plus and zeros", iface("MTU = +01420\n") + peer(), true},
        {"mtu not a number", iface("MTU = 1420b\n") + peer(), false},
        {"mtu beyond 64 bits", iface("MTU = 99999999999999999999\n") + peer(), false},
        {"keepalive 0", iface() + peer("PersistentKeepalive = 0\n"), true},
        {"keepalive 65535", iface() + peer("PersistentKeepalive = 65535\n"), true},
        {"keepalive 65536", iface() + peer("PersistentKeepalive = 65536\n"), false},
        {"keepalive -1", iface() + peer("PersistentKeepalive = -1\n"), false},
        {"keepalive only a sign", iface() + peer("PersistentKeepalive = +\n"), false},
        // keys
        {"public key without padding", iface() + "[Peer]\nPublicKey = " + kKey.left(43) + "\n", false},
        {"public key of 31 bytes", iface() + "[Peer]\nPublicKey = " + k31Bytes + "\n", false},
        {"private key of 31 bytes", iface("PrivateKey = " + k31Bytes + "\n") + peer(), false},
        {"private key non-canonical", iface("PrivateKey = " + kNonCanonicalKey + "\n") + peer(), false},
        {"preshared key with a space", iface() + peer("PresharedKey = AAEC AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"),
         false},
        {"private key", iface("PrivateKey = " + kOtherKey + "\n") + peer(), true},
        // prefixes
        {"address without a length", "[Interface]\nAddress = 10.0.0.2\n" + peer(), false},
        {"address with an empty length", "[Interface]\nAddress = 10.0.0.2/\n" + peer(), false},
        {"address /33", "[Interface]\nAddress = 10.0.0.2/33\n" + peer(), false},
        {"address /0", "[Interface]\nAddress = 0.0.0.0/0\n" + peer(), true},
        {"address IPv6 /128", "[Interface]\nAddress = fd00::2/128\n" + peer(), true},
        {"address IPv6 /129", "[Interface]\nAddress = fd00::2/129\n" + peer(), false},
        {"address with a plus length", "[Interface]\nAddress = 10.0.0.2/+32\n" + peer(), false},
        {"address with a -0 length", "[Interface]\nAddress = 10.0.0.2/-0\n" + peer(), false},
        {"address with two slashes", "[Interface]\nAddress = 10.0.0.2/32/1\n" + peer(), false},
        {"address a host name", "[Interface]\nAddress = node/32\n" + peer(), false},
        {"allowed IP short IPv4", iface() + peer("AllowedIPs = 10.0/16\n"), false},
        // endpoints
        {"endpoint IPv4", iface() + peer("Endpoint = 203.0.113.5:51820\n"), true},
        {"endpoint port 0", iface() + peer("Endpoint = 203.0.113.5:0\n"), false},
        {"endpoint port 65535", iface() + peer("Endpoint = 203.0.113.5:65535\n"), true},
        {"endpoint port 65536", iface() + peer("Endpoint = 203.0.113.5:65536\n"), false},
        {"endpoint port with leading zero", iface() + peer("Endpoint = 203.0.113.5:051820\n"), false},
        {"endpoint port with plus", iface() + peer("Endpoint = 203.0.113.5:+51820\n"), false},
        {"endpoint without port", iface() + peer("Endpoint = 203.0.113.5\n"), false},
        {"endpoint bracketed IPv6", iface() + peer("Endpoint = [2001:db8::1]:51820\n"), true},
        {"endpoint IPv6 without brackets", iface() + peer("Endpoint = 2001:db8::1:51820\n"), false},
        {"endpoint bracketed without port", iface() + peer("Endpoint = [2001:db8::1]\n"), false},
        {"endpoint bracketed empty port", iface() + peer("Endpoint = [2001:db8::1]:\n"), false},
        {"endpoint bracketed IPv4", iface() + peer("Endpoint = [203.0.113.5]:51820\n"), false},
        {"endpoint unclosed bracket", iface() + peer("Endpoint = [2001:db8::1:51820\n"), false},
    };
    // Failures are reported per row, so one changed rule shows all the rows it affects in a single
    // run.
    for (const Case &c : cases)
        EXPECT_EQ(parseHostedWGConfig(c.text).has_value(), c.ok) << c.name;
}

TEST(HostedWGConfigParse, recordHoldsTheValuesAsWritten) {
    // The spelling is deliberately uneven: a blank before a comma, an empty line between the
    // sections, no blanks around one equals sign, an empty list piece and a signed number with a
    // leading zero. The PrivateKey line is accepted, but the expected record below sets nothing
    // for it.
    const QString text = "[Interface]\nPrivateKey = " + kOtherKey +
                         "\nAddress = 10.7.0.5/24 , fd00::5/64\n\n[Peer]\nPublicKey=" + kKey +
                         "\nPresharedKey = " + kOtherKey +
                         "\nAllowedIPs = 10.7.0.0/24,,::/0\nEndpoint = [2001:db8::1]:443\nPersistentKeepalive = +025\n";
    const auto parsed = parseHostedWGConfig(text);
    // Stops the test here on failure, because the comparison below dereferences the result.
    ASSERT_TRUE(parsed);
    // Starts from the defaults, so a member that is not set below must also be at its default in
    // the parsed record.
    HostedWGConfig expected;
    expected.addresses = {"10.7.0.5/24", "fd00::5/64"};
    expected.publicKey = kKey;
    expected.presharedKey = kOtherKey;
    expected.allowedIPs = {"10.7.0.0/24", "::/0"};
    // The brackets stay part of the stored endpoint; without them the last colon could not be told
    // from those of the IPv6 address.
    expected.endpoint = "[2001:db8::1]:443";
    // Unlike the strings, this is held as a number, so "+025" becomes 25 and its spelling is lost.
    expected.keepalive = 25;
    EXPECT_EQ(*parsed, expected);

    // Optional keys left out stay absent; the routes list is empty.
    const auto minimal = parseHostedWGConfig(iface() + peer());
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->presharedKey);
    EXPECT_FALSE(minimal->endpoint);
    EXPECT_FALSE(minimal->keepalive);
    EXPECT_TRUE(minimal->allowedIPs.isEmpty());

    // Line ends of CR LF read like LF alone.
    QString crlf = text;
    crlf.replace("\n", "\r\n");
    // Compares two optionals. As parsed is known to hold a record, a refused CR LF text would fail
    // here too.
    EXPECT_EQ(parseHostedWGConfig(crlf), parsed);
}

// The stripper works on loose text rather than a parsed configuration: no section is needed, and a
// line goes when its trimmed start matches the key word in any case.
TEST(HostedWGConfigScan, stripPrivateKeyLines) {
    struct Case {
        const char *name;
        QString text, expected;
    };
    // Every newline character splits, so CR LF makes two breaks. "A\r\nPrivateKey = K\r\nB"
    // becomes A, empty, the key line, empty, B; dropping the key line and joining with line feeds
    // gives "A\n\n\nB". The match is on the start of the line, which also removes PrivateKeyFile
    // but keeps a line that starts with a hash. Blanks around the kept lines are not touched.
    const Case cases[] = {
        {"interface key", "[Interface]\nPrivateKey = K\nAddress = 10.0.0.2/32", "[Interface]\nAddress = 10.0.0.2/32"},
        {"any section, any case, indented", "[Peer]\n\tprivatekey=K\n  PublicKey = P  ", "[Peer]\n  PublicKey = P  "},
        {"key word prefix only", "PrivateKeyFile = x\nA", "A"},
        {"comment kept", "# PrivateKey = K\nA", "# PrivateKey = K\nA"},
        {"crlf leaves empty lines", "A\r\nPrivateKey = K\r\nB", "A\n\n\nB"},
        {"every newline character ends a line", QString("A") + QChar(0x2028) + "PrivateKey=K" + QChar(0x85) + "B\vC\fD\rE",
         "A\nB\nC\nD\nE"},
        {"final line feed kept", "A\nPrivateKey = K\n", "A\n"},
        {"empty", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stripPrivateKeyLines(c.text), c.expected) << c.name;
}

// Runs both route scanners over the same text. They do not split lines or match keys in the same
// way, so neither result can be derived from the other.
TEST(HostedWGConfigScan, defaultRouteScanners) {
    struct Case {
        const char *name;
        QString text;
        bool fullTunnel, ipv4Only;
    };
    const Case cases[] = {
        {"IPv4 default only", "[Peer]\nAllowedIPs = 0.0.0.0/0\n", true, true},
        {"both defaults", "AllowedIPs = 0.0.0.0/0, ::/0", true, false},
        {"IPv6 default only", "AllowedIPs = ::/0", false, false},
        {"split routes", "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1", false, false},
        {"no blanks, lower case", "allowedips=10.0.0.0/8,0.0.0.0/0", true, true},
        {"empty pieces", "AllowedIPs = ,, 0.0.0.0/0 ,", true, true},
        {"commented", "# AllowedIPs = 0.0.0.0/0", false, false},
        {"no =", "AllowedIPs 0.0.0.0/0", false, false},
        {"any line decides", "AllowedIPs = 0.0.0.0/0, ::/0\nAllowedIPs = 0.0.0.0/0", true, true},
        {"CRLF", "AllowedIPs = 0.0.0.0/0\r\nPublicKey = x\r\n", true, true},
        // The full-tunnel test reads any key starting with the word; the
        // IPv4-only test wants the exact key.
        {"longer key", "AllowedIPsExtra = 0.0.0.0/0", true, false},
        // The full-tunnel test splits at every newline character, the
        // IPv4-only test at line feeds only and trims pieces of blanks only.
        {"carriage return before the key", "X\rAllowedIPs = 0.0.0.0/0", true, false},
        {"vertical tab inside the value", "AllowedIPs = 0.0.0.0/0\v, 10.0.0.0/8", true, false},
        {"next line at the end", QString("AllowedIPs = 0.0.0.0/0") + QChar(0x85), true, true},
        {"similar prefix", "AllowedIPs = 0.0.0.0/00", false, false},
        {"empty", "", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isFullTunnelConfig(c.text), c.fullTunnel) << c.name;
        EXPECT_EQ(hasIPv4OnlyDefaultRoute(c.text), c.ipv4Only) << c.name;
    }
}

// The result exists only when the interface section holds exactly one canonical 32-byte key.
// Callers cannot tell none, several and malformed apart, as all give nullopt.
TEST(HostedWGConfigScan, interfacePrivateKey) {
    const QString line = "PrivateKey = " + kKey + "\n";
    struct Case {
        const char *name;
        QString text;
        // Two identical PrivateKey lines also expect nullopt: it is the number of lines that
        // counts, not whether their values agree.
        std::optional<QString> expected;
    };
    // Section tracking decides most rows. A key under [Peer] neither counts nor clashes with the
    // interface's key, and "[Interface] # c" is not taken as the header, so the key below it is
    // outside the section. In the commented row the hash hides the first copy only, which leaves
    // one key. A stray form feed or lone carriage return spoils the result even when the key line
    // itself is good.
    const Case cases[] = {
        {"one key", "[Interface]\n" + line + "Address = 10.0.0.2/32\n", kKey},
        {"no key", "[Interface]\nAddress = 10.0.0.2/32\n", std::nullopt},
        {"two keys", "[Interface]\n" + line + line, std::nullopt},
        {"two different keys", "[Interface]\n" + line + "PrivateKey = " + kOtherKey, std::nullopt},
        {"peer key ignored", "[Interface]\n" + line + "[Peer]\nPrivateKey = " + kOtherKey, kKey},
        {"only in the peer", "[Interface]\n[Peer]\n" + line, std::nullopt},
        {"before any section", line + "[Interface]\n", std::nullopt},
        {"header in any case, key lower case", "[INTERFACE]\nprivatekey=" + kKey, kKey},
        {"header with a comment", "[Interface] # c\n" + line, std::nullopt},
        {"other bracketed section", "[Interface]\n[Extra]\n" + line, std::nullopt},
        {"commented key", "[Interface]\n# " + line + line, kKey},
        {"longer key name", "[Interface]\nPrivateKeyX = " + kKey, std::nullopt},
        {"CRLF", "[Interface]\r\nPrivateKey = " + kKey + "\r\n", kKey},
        {"non-canonical", "[Interface]\nPrivateKey = " + kNonCanonicalKey, std::nullopt},
        {"31 bytes", "[Interface]\nPrivateKey = " + k31Bytes, std::nullopt},
        {"form feed elsewhere", "[Interface]\n" + line + "\f", std::nullopt},
        {"lone carriage return", "[Interface]\r" + line, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(interfacePrivateKey(c.text), c.expected) << c.name;
}

TEST(HostedWGConfigParse, runtimeStats) {
    // A public_key line opens a block and later counters belong to it, so the leading rx_bytes=9
    // has no owner and is dropped. In the second block "x" and "-000" both read as 0.
    const auto stats = parseWireGuardStats("rx_bytes=9\npublic_key=ABCDEF\nrx_bytes=10\ntx_bytes=20\n"
                                           "endpoint=1.2.3.4:5\npublic_key=0011\nrx_bytes=x\ntx_bytes=-000\n");
    ASSERT_EQ(stats.size(), 2);
    // Keys are stored in lower case, so ABCDEF from the report must be looked up as abcdef.
    EXPECT_EQ(stats.value("abcdef"), (std::pair<quint64, quint64>{10, 20}));
    EXPECT_EQ(stats.value("0011"), (std::pair<quint64, quint64>{0, 0}));
}

// Covers how one counter is read, with the surrounding report held constant.
TEST(HostedWGConfigParse, runtimeCounters) {
    using Pair = std::pair<quint64, quint64>;
    struct Case {
        const char *name;
        QString counters;
        Pair expected;
    };
    // Counters are unsigned 64-bit: 18446744073709551615 is the largest value and fits, one more
    // reads as 0 instead of wrapping. A later line replaces an earlier one even when it is
    // unreadable, so tx_bytes=3 followed by tx_bytes=x ends as 0, not 3.
    const Case cases[] = {
        {"plain", "rx_bytes=5\ntx_bytes=6", {5, 6}},
        {"plus sign", "rx_bytes=+5\ntx_bytes=+0", {5, 0}},
        {"negative", "rx_bytes=-5\ntx_bytes=-0", {0, 0}},
        {"largest", "rx_bytes=18446744073709551615", {18446744073709551615ULL, 0}},
        {"beyond 64 bits", "rx_bytes=18446744073709551616\ntx_bytes=7", {0, 7}},
        {"empty", "rx_bytes=\ntx_bytes= ", {0, 0}},
        {"later line wins", "rx_bytes=1\nrx_bytes=2\ntx_bytes=3\ntx_bytes=x", {2, 0}},
        {"other lines ignored", "last_handshake_time_sec=9\ntovi_counter_epoch=1\nrx_bytes=4", {4, 0}},
    };
    for (const Case &c : cases) {
        // The device lines before public_key must not create an entry or leak into the peer's
        // counters; the size check below would show an extra one.
        const auto stats = parseWireGuardStats("private_key=aa\nlisten_port=1\npublic_key=AB\n" + c.counters + "\n");
        EXPECT_EQ(stats.size(), 1) << c.name;
        EXPECT_EQ(stats.value("ab"), c.expected) << c.name;
    }
    // Counters without any public_key line have no peer to belong to, so the result is empty.
    EXPECT_TRUE(parseWireGuardStats("rx_bytes=5\ntx_bytes=5\n").isEmpty());
    // A key seen twice keeps its last block.
    EXPECT_EQ(parseWireGuardStats("public_key=ab\nrx_bytes=1\npublic_key=AB\nrx_bytes=2\n").value("ab"), (Pair{2, 0}));
}

TEST(HostedWGConfigParse, eachPeersLastHandshakeAndKeepalive) {
    // Three blocks in one report, each lacking something different, so a value carried over from
    // the previous peer would show.
    const auto peers = parseWireGuardPeers("public_key=AA\nlast_handshake_time_sec=1767225600\nrx_bytes=92\n"
                                           "tx_bytes=180\npersistent_keepalive_interval=25\npublic_key=bb\n"
                                           "last_handshake_time_sec=0\ntx_bytes=444\npersistent_keepalive_interval=0\n"
                                           "public_key=cc\nlast_handshake_time_sec=soon\n"
                                           "persistent_keepalive_interval=often\n");
    // Needed before the lookups: value() returns a default record for a missing key, and the zero
    // checks on cc would then pass for a peer that was never read.
    ASSERT_EQ(peers.size(), 3);
    // The fourth member is left at its default, as the report has no line for it here.
    EXPECT_EQ(peers.value("aa"), (WireGuardRuntimePeer{92, 180, 1767225600, {}, 25}));
    // This block has no rx_bytes line and gets 0, not the 92 of the block before it.
    EXPECT_EQ(peers.value("bb"), (WireGuardRuntimePeer{0, 444, 0})) << "never answered, no keepalive";
    EXPECT_EQ(peers.value("cc").lastHandshake, 0u) << "unreadable counts as none";
    EXPECT_EQ(peers.value("cc").keepalive, 0);
}

} // namespace
