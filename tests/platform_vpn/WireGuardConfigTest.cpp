/*
 * Checks the WireGuard configuration parser: which keys it accepts, how it normalizes values, what
 * it writes back, and how it reports refusals. full() supplies one text that uses every accepted
 * key, shared by the parse, round trip and setconf tests. Refusals are table driven: iface and
 * peer put a bad line after a valid beginning, so each row can name the exact line, key and
 * message part it expects.
 */
#include "platform/tunnel/WireGuardConfig.h"

#include <gtest/gtest.h>

using namespace tovi;

namespace {

// The four keys differ from each other, so a value that ends up in the wrong field shows up in the
// comparisons.
const QString kPriv = QStringLiteral("mJ0Ea6h2kCwOKzCIVzHlAIHuxcpaWwp3QbHzE9OAh2o=");
const QString kPub1 = QStringLiteral("TfEldRYo08Dxcxz924I+3wdXMxeI+Ni3sGdtlxnPwgI=");
const QString kPub2 = QStringLiteral("U1K5KCwRI8j4l1p5H6py0eDP4gg/Gq83wOS/knKwnk4=");
const QString kPsk = QStringLiteral("Fjvb+5Zkn/cikYxMOsVIEG8XqOvUafkxRpq5qcbDkjs=");

// Mixes forms the parser must tolerate: CRLF line ends, comments on their own line and after a
// header, lower-case "listenport" and "[peer]", addresses without a prefix, a repeated AllowedIPs
// and a bracketed IPv6 endpoint. Changing a value here means changing the expectations in the
// three tests that use it.
QString full() {
    return QStringLiteral("# exported\r\n"
                          "[Interface]\r\n"
                          "PrivateKey = %1\r\n"
                          "Address = 10.7.0.2/24, fd00:7::2\r\n"
                          "listenport = 51820\r\n"
                          "FwMark = 0x1234\r\n"
                          "DNS = 1.1.1.1, 2606:4700:4700::1111, corp.example\r\n"
                          "MTU = 1380\r\n"
                          "Table = auto\r\n"
                          "\r\n"
                          "[Peer] # node a\r\n"
                          "PublicKey = %2\r\n"
                          "PresharedKey = %3\r\n"
                          "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
                          "Endpoint = vpn.example.com:51820\r\n"
                          "PersistentKeepalive = 25\r\n"
                          "[peer]\r\n"
                          "PublicKey = %4\r\n"
                          "AllowedIPs = 10.8.0.0/16\r\n"
                          "AllowedIPs = 10.9.0.1\r\n"
                          "Endpoint = [2001:db8::1]:443\r\n")
        .arg(kPriv, kPub1, kPsk, kPub2);
}

} // namespace

TEST(WireGuardConfigTest, ParsesEveryAllowedKey) {
    auto r = WireGuardConfig::parse(full());
    ASSERT_TRUE(r.ok()) << r.error.message.toStdString();
    const WireGuardConfig &c = *r.config;
    EXPECT_EQ(c.interface.privateKey, kPriv);
    EXPECT_EQ(c.interface.addresses, (QStringList{"10.7.0.2/24", "fd00:7::2/128"}));
    EXPECT_EQ(c.interface.listenPort, 51820);
    EXPECT_EQ(c.interface.fwMark, 0x1234u);
    // The single DNS line is split by kind: the two addresses go to the servers and the name
    // corp.example to the search list.
    EXPECT_EQ(c.interface.dnsServers, (QStringList{"1.1.1.1", "2606:4700:4700::1111"}));
    EXPECT_EQ(c.interface.dnsSearch, (QStringList{"corp.example"}));
    EXPECT_EQ(c.interface.mtu, 1380);
    EXPECT_EQ(c.interface.table, "auto");
    ASSERT_EQ(c.peers.size(), 2);
    EXPECT_EQ(c.peers[0].publicKey, kPub1);
    EXPECT_EQ(c.peers[0].presharedKey, kPsk);
    EXPECT_EQ(c.peers[0].allowedIPs, (QStringList{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(c.peers[0].endpoint, "vpn.example.com:51820");
    EXPECT_EQ(c.peers[0].persistentKeepalive, 25);
    // Two AllowedIPs lines in one peer add up; the second does not replace the first.
    EXPECT_EQ(c.peers[1].allowedIPs, (QStringList{"10.8.0.0/16", "10.9.0.1/32"}));
    EXPECT_EQ(c.peers[1].endpoint, "[2001:db8::1]:443");
    EXPECT_FALSE(c.peers[1].persistentKeepalive.has_value());
    EXPECT_TRUE(c.routesDefault());
}

TEST(WireGuardConfigTest, RoundTripsThroughText) {
    auto r = WireGuardConfig::parse(full());
    ASSERT_TRUE(r.ok());
    // Compares the parsed results and not the texts, since comments, letter case and bare
    // addresses are not expected to come back as they were written.
    auto again = WireGuardConfig::parse(r.config->toText());
    ASSERT_TRUE(again.ok()) << again.error.message.toStdString();
    EXPECT_EQ(*again.config, *r.config);
}

TEST(WireGuardConfigTest, SetconfCarriesOnlyWgKeys) {
    auto r = WireGuardConfig::parse(full());
    ASSERT_TRUE(r.ok());
    const QByteArray s = r.config->toWgSetconf();
    EXPECT_TRUE(s.contains("PrivateKey = " + kPriv.toLatin1()));
    // The mark was read as 0x1234 and is written in decimal: 4096 + 512 + 48 + 4 = 4660.
    EXPECT_TRUE(s.contains("FwMark = 4660"));
    EXPECT_TRUE(s.contains("AllowedIPs = 10.8.0.0/16, 10.9.0.1/32"));
    // These keys are parsed but must not reach the setconf output. The search covers the whole
    // text, encoded keys included, so a replacement test key must not happen to contain one of
    // these words.
    for (const char *k : {"Address", "DNS", "MTU", "Table"})
        EXPECT_FALSE(s.contains(k)) << k;
}

TEST(WireGuardConfigTest, PublicKeyHexIsLowerCase64Digits) {
    WireGuardPeer p;
    p.publicKey = kPub1;
    const QString hex = p.publicKeyHex();
    EXPECT_EQ(hex.size(), 64);
    EXPECT_EQ(hex, hex.toLower());
    // Turning the hex back into base64 shows that the digits stand for the same 32 bytes, in the
    // same order, as the original key.
    EXPECT_EQ(QByteArray::fromHex(hex.toLatin1()).toBase64(), kPub1.toLatin1());
}

// One bad text and the error it must give. Lines count from 1, and 0 means the error belongs to no
// line. An empty key means the error names none. The name becomes part of the test name, so it
// must be unique and hold only letters and digits.
struct Refusal {
    const char *name;
    QString text;
    int line;
    QString key;
    QString messagePart;
};

// Keeps test listings readable (and stable: the default prints raw bytes).
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class WireGuardConfigRefusalTest : public ::testing::TestWithParam<Refusal> {};

// Checks the structured fields as well as the message, then makes sure the message does not repeat
// the first 12 characters of the private or preshared key.
TEST_P(WireGuardConfigRefusalTest, NamesKeyAndLine) {
    const Refusal &c = GetParam();
    auto r = WireGuardConfig::parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.line, c.line) << r.error.message.toStdString();
    EXPECT_EQ(r.error.key, c.key) << r.error.message.toStdString();
    EXPECT_TRUE(r.error.message.contains(c.messagePart)) << r.error.message.toStdString();
    if (!c.key.isEmpty()) {
        EXPECT_TRUE(r.error.message.contains(c.key)) << r.error.message.toStdString();
    }
    // Messages end up in logs: no key material in them.
    for (const QString &secret : {kPriv, kPsk})
        EXPECT_FALSE(r.error.message.contains(secret.left(12))) << r.error.message.toStdString();
}

namespace {
QString iface(const QString &extra) { return QStringLiteral("[Interface]\nPrivateKey = %1\n").arg(kPriv) + extra; }
QString peer(const QString &extra) {
    return iface(QStringLiteral("[Peer]\nPublicKey = %1\n").arg(kPub1) + extra);
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    All, WireGuardConfigRefusalTest,
    ::testing::Values(
        Refusal{"PostUp", iface("PostUp = iptables -F\n"), 3, "PostUp", "not allowed"},
        Refusal{"PreUp", iface("PreUp = touch /x\n"), 3, "PreUp", "not allowed"},
        Refusal{"PreDown", iface("PreDown = x\n"), 3, "PreDown", "not allowed"},
        Refusal{"PostDownLowerCase", iface("postdown = x\n"), 3, "PostDown", "not allowed"},
        Refusal{"SaveConfig", iface("SaveConfig = true\n"), 3, "SaveConfig", "not allowed"},
        Refusal{"ForbiddenInPeer", peer("PostUp = x\n"), 5, "PostUp", "not allowed"},
        Refusal{"UnknownInterfaceKey", iface("Foo = bar\n"), 3, "Foo", "unknown key"},
        Refusal{"PeerKeyInInterface", iface("Endpoint = a.b:1\n"), 3, "Endpoint", "unknown key"},
        Refusal{"InterfaceKeyInPeer", peer("MTU = 1400\n"), 5, "MTU", "unknown key"},
        Refusal{"KeyOutsideSection", "PrivateKey = " + kPriv + "\n[Interface]\n", 1, "", "outside"},
        Refusal{"UnknownSection", iface("[Wat]\n"), 3, "", "unknown section"},
        Refusal{"PastedSecretIsNotEchoed", iface(kPsk + "\n"), 3, "", "unknown key in [Interface]"},
        Refusal{"NoEquals", iface("PrivateKey\n"), 3, "", "Key = Value"},
        Refusal{"BadKey", "[Interface]\nPrivateKey = abc\n", 2, "PrivateKey", "not a WireGuard key"},
        Refusal{"BadAddress", iface("Address = 10.0.0.300/24\n"), 3, "Address", "not an address"},
        Refusal{"BadPrefix", iface("Address = 10.0.0.1/33\n"), 3, "Address", "not an address"},
        Refusal{"ShortIPv4", iface("Address = 10.1/8\n"), 3, "Address", "not an address"},
        Refusal{"BadAllowed", peer("AllowedIPs = 10.0.0.0/8, nope\n"), 5, "AllowedIPs", "nope"},
        Refusal{"EndpointInjection", peer("Endpoint = a.b:1 --x\n"), 5, "Endpoint", "host:port"},
        Refusal{"EndpointNoPort", peer("Endpoint = a.b\n"), 5, "Endpoint", "host:port"},
        Refusal{"EndpointBadPort", peer("Endpoint = a.b:70000\n"), 5, "Endpoint", "host:port"},
        Refusal{"BadDns", iface("DNS = $(reboot)\n"), 3, "DNS", "neither"},
        Refusal{"DnsOctetOutOfRange", iface("DNS = corp.example, 1.1.1.256\n"), 3, "DNS", "\"1.1.1.256\" is not a valid address"},
        Refusal{"DnsShortAddress", iface("DNS = 10.1\n"), 3, "DNS", "\"10.1\" is not a valid address"},
        Refusal{"DnsTrailingDot", iface("DNS = 9.9.9.9.\n"), 3, "DNS", "not a valid address"},
        Refusal{"BadMtu", iface("MTU = 99\n"), 3, "MTU", "576"},
        Refusal{"BadTable", iface("Table = main; x\n"), 3, "Table", "table number"},
        Refusal{"BadPort", iface("ListenPort = 65536\n"), 3, "ListenPort", "port"},
        Refusal{"BadKeepalive", peer("PersistentKeepalive = often\n"), 5, "PersistentKeepalive", "seconds"},
        Refusal{"PeerWithoutKey", iface("[Peer]\nAllowedIPs = 10.0.0.0/8\n[Peer]\nPublicKey = " + kPub2 + "\n"), 3,
                "PublicKey", "has no PublicKey"},
        Refusal{"TrailingPeerWithoutKey", iface("[Peer]\n"), 3, "PublicKey", "has no PublicKey"},
        Refusal{"SecondInterface", iface("[Interface]\n"), 3, "", "second [Interface]"},
        Refusal{"NoInterface", "[Peer]\nPublicKey = " + kPub1 + "\n", 0, "", "no [Interface]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WireGuardConfigTest, AcceptsOffValuesAndEmptyText) {
    auto r = WireGuardConfig::parse(peer("PersistentKeepalive = off\n") + "")
                 .config.value_or(WireGuardConfig{});
    EXPECT_FALSE(r.peers.value(0).persistentKeepalive.has_value());
    // "off" is treated differently by the two keys: FwMark becomes unset, while Table keeps the
    // word as its value.
    auto f = WireGuardConfig::parse(iface("FwMark = off\nTable = off\n"));
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(f.config->interface.fwMark.has_value());
    EXPECT_EQ(f.config->interface.table, "off");
    // Empty text has no [Interface] section, so it is refused.
    EXPECT_FALSE(WireGuardConfig::parse(QString()).ok());
}

// Numbers in the forms a self-hosted node's configuration may use.
TEST(WireGuardConfigTest, NumbersMayCarryASignAndLeadingZeros) {
    struct Case {
        const char *keepalive;
        std::optional<int> expected; // nullopt: refused
    };
    // One sign may come before the digits, and the value decides, not the length: many leading
    // zeros before 65535 are fine, while 65536 is out of range. "-0" is zero and passes, "-1" does
    // not. "12345678901" exceeds 32 bits and must be refused, not wrapped. Hex is refused here,
    // although FwMark accepts it.
    const Case cases[] = {
        {"+25", 25}, {"0025", 25}, {"+0", 0}, {"-0", 0}, {"-000", 0}, {"0000000000000065535", 65535},
        {"-1", std::nullopt}, {"+-1", std::nullopt}, {"65536", std::nullopt}, {"+", std::nullopt},
        {"12345678901", std::nullopt}, {"0x19", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto r = WireGuardConfig::parse(peer(QStringLiteral("PersistentKeepalive = %1\n").arg(c.keepalive)));
        EXPECT_EQ(r.ok(), c.expected.has_value()) << c.keepalive;
        // value_or(0) lets a zero pass whether the parser stores it as 0 or as no value.
        if (r.ok() && c.expected)
            EXPECT_EQ(r.config->peers.value(0).persistentKeepalive.value_or(0), *c.expected) << c.keepalive;
    }
    const auto mtu = WireGuardConfig::parse(iface("MTU = +01420\n"));
    ASSERT_TRUE(mtu.ok());
    EXPECT_EQ(mtu.config->interface.mtu, 1420);
}

TEST(WireGuardConfigTest, InterfaceWithoutPrivateKeyParses) {
    // Stored profiles keep their keys in the secret bundle; the text alone still parses.
    auto r = WireGuardConfig::parse(QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = %1\n").arg(kPub1));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.config->interface.privateKey.isEmpty());
    // The peer lists no AllowedIPs at all, so nothing covers the default route.
    EXPECT_FALSE(r.config->routesDefault());
}

TEST(WireGuardConfigTest, ForbiddenKeyListIsComplete) {
    // List equality also fixes the order, so adding or moving a key needs a change here.
    EXPECT_EQ(WireGuardConfig::forbiddenKeys(),
              (QStringList{"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"}));
}
