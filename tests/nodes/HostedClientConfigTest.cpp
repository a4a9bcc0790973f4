#include "support/ToviTest.h"

#include "companion/CryptoMgr.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "platform/tunnel/WireGuardConfig.h"
#include "storage/Keychain.h"
#include "storage/VPNProfile.h"

#include <limits>

using namespace tovi;
using namespace tovi::test;

namespace {

const QString kNodeKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString kNodeKey2 = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
const QString kNodePrivate = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

class HostedClientConfigTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        CryptoMgr::shared().currVeskId = QStringLiteral("V1");
        deviceKey = ensureHostedDeviceKey();
    }
    QString withKey(QString text) const { return text.replace(QStringLiteral("{D}"), deviceKey); }

    template <class F>
    static std::optional<std::pair<qint64, QString>> failure(F &&f) {
        try {
            f();
        } catch (const Error &e) {
            EXPECT_EQ(e.domain(), QStringLiteral("app.tovi.hostedwg"));
            return std::pair<qint64, QString>{e.code(), e.message()};
        }
        return std::nullopt;
    }

    static VPNProfile member(qint64 nodeId, const QString &text, const char *uuid = nullptr) {
        VPNProfile p;
        p.id = uuid ? QUuid(QString::fromLatin1(uuid)) : QUuid::createUuid();
        p.name = QStringLiteral("node ") + QString::number(nodeId);
        p.protocolType = VPNProtocol::wireGuard;
        p.hostedNodeId = nodeId;
        p.rawConfig = text;
        return p;
    }
    static QString nodeText(const QString &address, const QString &key, const QString &peerExtra = {}) {
        return "[Interface]\nAddress = " + address + "\n[Peer]\nPublicKey = " + key + "\n" + peerExtra;
    }

    QString deviceKey;
};

using Failure = std::optional<std::pair<qint64, QString>>;
const Failure kInvalid = std::pair<qint64, QString>{5, "Node configuration invalid"};
const Failure kBadNode = std::pair<qint64, QString>{3, "Hosted node id invalid"};
const Failure kRequiresLogin = std::pair<qint64, QString>{3, "Hosted WireGuard key requires login"};
const Failure kNotRegistered = std::pair<qint64, QString>{7, "Hosted WireGuard key not registered"};
const Failure kNoSecrets = std::pair<qint64, QString>{4, "Hosted WireGuard secrets unavailable"};

TEST(HostedGateway, AddressPerNodeId) {
    struct Case {
        qint64 nodeId;
        std::optional<QString> gateway;
    };
    const Case cases[] = {
        {1, "10.0.1.1"},
        {255, "10.0.255.1"},
        {256, "10.1.0.1"},
        {258, "10.1.2.1"},
        {300, "10.1.44.1"},
        {65535, "10.255.255.1"},
        {0, std::nullopt},
        {-1, std::nullopt},
        {65536, std::nullopt},
        {std::numeric_limits<qint64>::min(), std::nullopt},
        {std::numeric_limits<qint64>::min() + 1, std::nullopt},
        {std::numeric_limits<qint64>::max(), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hostedGatewayAddress(c.nodeId), c.gateway) << c.nodeId;
}

TEST(HostedAddressLine, IPv4EntriesBecomeHostRoutes) {
    struct Case {
        QString line, expected;
    };
    const Case cases[] = {
        {"Address = 10.7.0.5/24, fd00::5/64", "Address = 10.7.0.5/32, fd00::5/64"},
        {"  address=10.0.0.2  ", "Address = 10.0.0.2/32"},
        {"Address =,10.0.0.2/24,,", "Address = 10.0.0.2/32"},
        {"Address = 10.0.0.2//24", "Address = 10.0.0.2/32"},
        // IPv4-mapped IPv6 holds dots but is an IPv6 entry.
        {"Address = ::ffff:10.0.0.5/128", "Address = ::ffff:10.0.0.5/128"},
        {"Address = ::ffff:10.0.0.5/96, 10.0.0.5/8", "Address = ::ffff:10.0.0.5/96, 10.0.0.5/32"},
        {"Address = fd00::1.2", "Address = fd00::1.2"},
        {"Address", "Address"},
        {"Address =", "Address = "},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalizeHostedAddressLine(c.line), c.expected) << c.line.toStdString();
}

TEST_F(HostedClientConfigTest, RouteModeIsReadPerNode) {
    struct Case {
        const char *name;
        std::optional<QString> stored;
        bool sshOnly;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"ssh only", "ssh_only", true},
        {"full tunnel", "full_tunnel", false},
        {"other case", "SSH_ONLY", false},
        {"other text", "ssh", false},
    };
    for (const Case &c : cases) {
        defaults().remove("tovi.hostedRouteMode.7");
        if (c.stored)
            defaults().setValue("tovi.hostedRouteMode.7", *c.stored);
        EXPECT_EQ(isHostedSSHOnly(7), c.sshOnly) << c.name;
        EXPECT_FALSE(isHostedSSHOnly(8)) << c.name;
    }
}

TEST_F(HostedClientConfigTest, ClientConfigErrorsComeInOrder) {
    const QString valid = nodeText("10.0.1.2/32", kNodeKey);
    struct Case {
        const char *name;
        QString text;
        qint64 nodeId;
        std::optional<QString> vault;
        bool keyStored;
        Failure expected;
    };
    const Case cases[] = {
        {"invalid text before a bad node id", "[Interface]\n", -1, "V1", true, kInvalid},
        {"invalid text while signed out", "nonsense", 1, std::nullopt, false, kInvalid},
        {"signed out", valid, 1, std::nullopt, false, kRequiresLogin},
        {"no key before a bad node id", valid, 0, "V2", false, kNotRegistered},
        {"node 0", valid, 0, "V1", true, kBadNode},
        {"node -1", valid, -1, "V1", true, kBadNode},
        {"node 65536", valid, 65536, "V1", true, kBadNode},
        {"node 1", valid, 1, "V1", true, std::nullopt},
    };
    for (const Case &c : cases) {
        CryptoMgr::shared().currVeskId = c.vault;
        EXPECT_EQ(failure([&] { hostedClientConfig(c.text, c.nodeId, false); }), c.expected) << c.name;
    }
}

TEST_F(HostedClientConfigTest, ClientConfigRewritesTheNodeText) {
    const QString pk = "PublicKey = " + kNodeKey;
    struct Case {
        const char *name;
        QString text;
        bool sshOnly;
        QString expected;
    };
    const Case cases[] = {
        {"full tunnel keeps DNS",
         "[Interface]\nPrivateKey = " + kNodePrivate + "\nAddress = 10.1.44.2/24\nDNS = 9.9.9.9\n[Peer]\n" + pk +
             "\nAllowedIPs = 10.1.44.0/24\nEndpoint = 203.0.113.5:51820",
         false,
         "[Interface]\nPrivateKey = {D}\nAddress = 10.1.44.2/32\nDNS = 9.9.9.9\n[Peer]\n" + pk +
             "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.5:51820"},
        {"ssh only drops DNS and routes the gateway",
         "[Interface]\nPrivateKey = " + kNodePrivate + "\nAddress = 10.1.44.2/24\ndns=9.9.9.9\n[Peer]\n" + pk +
             "\nAllowedIPs = 0.0.0.0/0, ::/0\n",
         true, "[Interface]\nPrivateKey = {D}\nAddress = 10.1.44.2/32\n[Peer]\n" + pk + "\nAllowedIPs = 10.1.44.1/32\n"},
        {"missing key, routes and DNS in a full tunnel",
         "[Interface]\nAddress = 10.1.44.2/32, fd00::2/128\n[Peer]\n" + pk + "\n", false,
         "[Interface]\nPrivateKey = {D}\nDNS = 1.1.1.1, 8.8.8.8\nAddress = 10.1.44.2/32, fd00::2/128\n[Peer]\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n" + pk + "\n"},
        {"missing key and routes in ssh only", "[Interface]\nAddress = 10.1.44.2/32\n[Peer]\n" + pk, true,
         "[Interface]\nPrivateKey = {D}\nAddress = 10.1.44.2/32\n[Peer]\nAllowedIPs = 10.1.44.1/32\n" + pk},
        {"indented and lower-case lines, comments and blanks kept",
         "# from node\n\n [interface] \n\taddress = 10.1.44.2/32\n  dns = 9.9.9.9  \n# AllowedIPs = x\n[PEER]\n"
         "  allowedips=10.0.0.0/8\n" + pk,
         false,
         "# from node\n\n [interface] \nPrivateKey = {D}\nAddress = 10.1.44.2/32\n  dns = 9.9.9.9  \n"
         "# AllowedIPs = x\n[PEER]\nAllowedIPs = 0.0.0.0/0, ::/0\n" + pk},
        {"crlf lines gain empty lines",
         "[Interface]\r\nAddress = 10.1.44.2/32\r\nDNS = 9.9.9.9\r\n[Peer]\r\n" + pk + "\r\nAllowedIPs = 10.0.0.0/8\r\n",
         false,
         "[Interface]\nPrivateKey = {D}\n\nAddress = 10.1.44.2/32\n\nDNS = 9.9.9.9\n\n[Peer]\n\n" + pk +
             "\n\nAllowedIPs = 0.0.0.0/0, ::/0\n\n"},
        {"mapped IPv6 address stays IPv6", "[Interface]\nAddress = ::ffff:10.0.0.5/128, 10.1.44.2/24\n[Peer]\n" + pk,
         true, "[Interface]\nPrivateKey = {D}\nAddress = ::ffff:10.0.0.5/128, 10.1.44.2/32\n[Peer]\n"
               "AllowedIPs = 10.1.44.1/32\n" + pk},
        {"peer section first", "[Peer]\n" + pk + "\n[Interface]\nAddress = 10.1.44.2/32", false,
         // The default DNS goes after the Address line's place before the
         // insertions, so here above the key; still in the interface.
         "[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n" + pk + "\n[Interface]\nDNS = 1.1.1.1, 8.8.8.8\nPrivateKey = {D}\n"
         "Address = 10.1.44.2/32"},
    };
    for (const Case &c : cases) {
        const QString out = hostedClientConfig(c.text, 300, c.sshOnly);
        EXPECT_EQ(out, withKey(c.expected)) << c.name;
        // What comes out is a valid configuration carrying the device key.
        const auto parsed = parseHostedWGConfig(out);
        EXPECT_TRUE(parsed) << c.name;
        EXPECT_EQ(interfacePrivateKey(out), deviceKey) << c.name;
        EXPECT_FALSE(stripPrivateKeyLines(out).contains(deviceKey)) << c.name;
        EXPECT_EQ(isFullTunnelConfig(out), !c.sshOnly) << c.name;
        const auto daemon = WireGuardConfig::parse(out);
        EXPECT_TRUE(daemon.ok()) << c.name << ": " << daemon.error.message.toStdString();
    }
}

TEST(HostedPeerLines, RenderedInOrderWithDefaultKeepalive) {
    HostedWGConfig c;
    c.publicKey = kNodeKey;
    EXPECT_EQ(renderHostedPeerLines(c), (QStringList{"PublicKey = " + kNodeKey, "PersistentKeepalive = 25"}));
    c.presharedKey = kNodeKey2;
    c.endpoint = "[2001:db8::1]:51820";
    c.allowedIPs = {"10.0.1.0/24", "fd00::/64"};
    c.keepalive = 0;
    EXPECT_EQ(renderHostedPeerLines(c),
              (QStringList{"PublicKey = " + kNodeKey, "PresharedKey = " + kNodeKey2, "Endpoint = [2001:db8::1]:51820",
                           "AllowedIPs = 10.0.1.0/24, fd00::/64", "PersistentKeepalive = 0"}));
}

TEST_F(HostedClientConfigTest, ProfileConfigMergesMembers) {
    const QString head = "[Interface]\nPrivateKey = {D}";
    VPNProfile plain = member(9, nodeText("10.9.0.2/32", kNodeKey2));
    plain.hostedNodeId.reset();
    VPNProfile openvpn = member(8, nodeText("10.8.0.2/32", kNodeKey2));
    openvpn.protocolType = VPNProtocol::openVPN;
    struct Case {
        const char *name;
        QList<VPNProfile> profiles;
        QString expected;
    };
    const Case cases[] = {
        {"no member", {}, head},
        {"only profiles that are not hosted WireGuard members", {plain, openvpn}, head},
        {"ordered by node id",
         {member(5, nodeText("10.0.5.2/32", kNodeKey2, "AllowedIPs = 10.0.5.1/32\n")),
          member(3, nodeText("10.0.3.2/32", kNodeKey, "AllowedIPs = 10.0.3.1/32\nPersistentKeepalive = 0\n"))},
         head + "\nAddress = 10.0.3.2/32, 10.0.5.2/32\n\n[Peer]\nPublicKey = " + kNodeKey +
             "\nAllowedIPs = 10.0.3.1/32\nPersistentKeepalive = 0\n\n[Peer]\nPublicKey = " + kNodeKey2 +
             "\nAllowedIPs = 10.0.5.1/32\nPersistentKeepalive = 25"},
        {"same node id ordered by profile id",
         {member(4, nodeText("10.0.4.3/32", kNodeKey2), "{BBBBBBBB-0000-0000-0000-000000000000}"),
          member(4, nodeText("10.0.4.2/32", kNodeKey), "{aaaaaaaa-0000-0000-0000-000000000000}")},
         head + "\nAddress = 10.0.4.2/32, 10.0.4.3/32\n\n[Peer]\nPublicKey = " + kNodeKey +
             "\nPersistentKeepalive = 25\n\n[Peer]\nPublicKey = " + kNodeKey2 + "\nPersistentKeepalive = 25"},
        {"a shared node key gives one peer, both addresses, the full tunnel of either",
         {member(1, nodeText("10.0.1.2/32", kNodeKey, "AllowedIPs = 10.0.1.1/32\n")),
          member(2, nodeText("10.0.2.2/32, 10.0.1.2/32", kNodeKey, "AllowedIPs = 0.0.0.0/0\n"))},
         head + "\nAddress = 10.0.1.2/32, 10.0.2.2/32\nDNS = 1.1.1.1, 8.8.8.8\n\n[Peer]\nPublicKey = " + kNodeKey +
             "\nAllowedIPs = 10.0.1.1/32\nPersistentKeepalive = 25"},
        {"an IPv4 default route gains the IPv6 one and DNS",
         {member(1, nodeText("10.0.1.2/32", kNodeKey,
                             "PresharedKey = " + kNodeKey2 + "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0\n"))},
         head + "\nAddress = 10.0.1.2/32\nDNS = 1.1.1.1, 8.8.8.8\n\n[Peer]\nPublicKey = " + kNodeKey +
             "\nPresharedKey = " + kNodeKey2 +
             "\nEndpoint = 203.0.113.5:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25"},
        {"both default routes stay as they are",
         {member(1, nodeText("10.0.1.2/32", kNodeKey, "AllowedIPs = ::/0, 0.0.0.0/0\n"))},
         head + "\nAddress = 10.0.1.2/32\nDNS = 1.1.1.1, 8.8.8.8\n\n[Peer]\nPublicKey = " + kNodeKey +
             "\nAllowedIPs = ::/0, 0.0.0.0/0\nPersistentKeepalive = 25"},
    };
    for (const Case &c : cases) {
        const QString out = hostedProfileConfig(c.profiles);
        EXPECT_EQ(out, withKey(c.expected)) << c.name;
        EXPECT_EQ(interfacePrivateKey(out), deviceKey) << c.name;
        const auto daemon = WireGuardConfig::parse(out);
        EXPECT_TRUE(daemon.ok()) << c.name << ": " << daemon.error.message.toStdString();
    }
}

TEST_F(HostedClientConfigTest, ProfileConfigFailures) {
    const VPNProfile good = member(1, nodeText("10.0.1.2/32", kNodeKey));
    const VPNProfile invalid = member(2, "[Interface]\nAddress = 10.0.2.2/32\n");
    // A preshared key kept in a secret bundle that is not there.
    const VPNProfile noSecrets =
        member(3, nodeText("10.0.3.2/32", kNodeKey, "# tovi-secret:wireguard:preshared:p1\n"));
    struct Case {
        const char *name;
        std::optional<QString> vault;
        QList<VPNProfile> profiles;
        Failure expected;
    };
    const Case cases[] = {
        {"signed out, even without members", std::nullopt, {}, kRequiresLogin},
        {"no device key, even without members", "V2", {}, kNotRegistered},
        {"invalid member", "V1", {good, invalid}, kInvalid},
        {"secrets missing", "V1", {good, noSecrets}, kNoSecrets},
        {"first failure ends it", "V1", {noSecrets, invalid}, kNoSecrets},
    };
    for (const Case &c : cases) {
        CryptoMgr::shared().currVeskId = c.vault;
        EXPECT_EQ(failure([&] { hostedProfileConfig(c.profiles); }), c.expected) << c.name;
    }
}

// Keys and configuration texts stay out of the log on every path: renderers
// that succeed and fail, and the key store's creation, rotation and removal.
TEST_F(HostedClientConfigTest, NoLogLineHoldsAKeyOrAConfiguration) {
    const QString node = "[Interface]\nPrivateKey = " + kNodePrivate + "\nAddress = 10.0.1.2/24\n[Peer]\nPublicKey = " +
                         kNodeKey + "\nPresharedKey = " + kNodeKey2 + "\nAllowedIPs = 10.0.1.0/24\n";
    const QString firstPublic = hostedDevicePublicKey().value_or(QString());
    ASSERT_FALSE(firstPublic.isEmpty());
    syslog().clear();

    for (const bool sshOnly : {false, true})
        EXPECT_FALSE(hostedClientConfig(node, 1, sshOnly).isEmpty());
    EXPECT_EQ(failure([&] { hostedClientConfig(node + "Bogus = 1\n", 1, false); }), kInvalid);
    EXPECT_EQ(failure([&] { hostedClientConfig(node, 0, false); }), kBadNode);
    const VPNProfile stored = member(1, stripPrivateKeyLines(hostedClientConfig(node, 1, true)));
    EXPECT_FALSE(hostedProfileConfig({stored}).isEmpty());
    EXPECT_EQ(failure([&] { hostedProfileConfig({stored, member(2, node + "Bogus = 1\n")}); }), kInvalid);
    EXPECT_EQ(failure([&] {
                  hostedProfileConfig({member(3, nodeText("10.0.3.2/32", kNodeKey, "# tovi-secret:wireguard:preshared:p1\n"))});
              }),
              kNoSecrets);

    ASSERT_TRUE(Keychain::shared().set("legacy", legacyHostedDeviceKey));
    EXPECT_EQ(ensureHostedDeviceKey(), deviceKey);
    EXPECT_TRUE(rotateHostedDeviceKey(firstPublic));
    const QString rotated = hostedDevicePrivateKey();
    const QString rotatedPublic = hostedDevicePublicKey().value_or(QString());
    EXPECT_EQ(removeHostedDeviceKey(QStringLiteral("V1")), SecretEntryRemoval::removed);
    EXPECT_EQ(failure([&] { hostedDevicePrivateKey(); }), kNotRegistered);

    const QStringList lines = syslog().texts();
    EXPECT_TRUE(lines.join('\n').contains("[HostedWG] Rotated hosted device key after the server reported it in use"));
    const QStringList secrets = {deviceKey, firstPublic, rotated, rotatedPublic, kNodePrivate, kNodeKey, kNodeKey2};
    for (const QString &line : lines) {
        for (const QString &secret : secrets)
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        for (const char *piece : {"[Interface]", "[Peer]", "PrivateKey", "AllowedIPs", "10.0.1.2"})
            EXPECT_FALSE(line.contains(QLatin1String(piece))) << line.toStdString();
    }
}

} // namespace
