#include "storage/ProfileSecretStore.h"

#include "companion/CryptoMgr.h"
#include "companion/services/ToviCloudState.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"
#include "support/ToviTest.h"

#include <QJsonDocument>
#include <QThread>

using namespace tovi;
using PSS = ProfileSecretStore;

namespace {

const QString kWireGuard = "[Interface]\n"
                           "PrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
                           "Address = 10.0.0.2/32\n"
                           "\n"
                           "[Peer]\n"
                           "PublicKey = cGVlcnB1YmxpY2tleXBlZXJwdWJsaWNrZXlwZWVycHU=\n"
                           "  PresharedKey=cHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHM=\n"
                           "Endpoint = 203.0.113.7:51820\n"
                           "AllowedIPs = 0.0.0.0/0\n";

const QString kOpenVPN = "client\n"
                         "remote vpn.example.com 1194\n"
                         "<ca>\n-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n</ca>\n"
                         "<cert>\nCERT\n</cert>\n"
                         "<KEY>\n-----BEGIN PRIVATE KEY-----\nSECRETKEY\n-----END PRIVATE KEY-----\n</key>\n"
                         "key-direction 1\n"
                         "<tls-auth>\nTLSAUTHSECRET\n</tls-auth>\n"
                         "verb 3\n";

VPNProfile makeProfile(VPNProtocol proto, const QString &raw) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = "Test";
    p.protocolType = proto;
    p.rawConfig = raw;
    return p;
}

class CountingCloudState : public ToviCloudState {
public:
    CountingCloudState() { m_active = true; }
};

} // namespace

class ProfileSecretStoreTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        backend = &static_cast<MemorySecretBackend &>(SecretBackend::shared());
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        cloud = &static_cast<CountingCloudState &>(
            SharedInstances::install<ToviCloudState>(std::make_unique<CountingCloudState>()));
    }
    int notices() {
        settle();
        return cloud->acceptedLocalChanges();
    }
    std::optional<PSS::SecretBundle> bundleOf(const VPNProfile &p) { return PSS::loadBundle(p); }
    bool logged(const QString &text) {
        const QStringList lines = syslog().texts("app");
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); });
    }
    MemorySecretBackend *backend = nullptr;
    CountingCloudState *cloud = nullptr;
};

TEST_F(ProfileSecretStoreTest, WireGuardRoundTrip) {
    VPNProfile p = makeProfile(VPNProtocol::wireGuard, kWireGuard);
    p.rawConfig = PSS::prepareForStorage(p, true);
    EXPECT_FALSE(p.rawConfig.contains("PrivateKey"));
    EXPECT_FALSE(p.rawConfig.contains("cHNrcHNr"));
    const QStringList lines = p.rawConfig.split('\n');
    ASSERT_EQ(PSS::wireGuardMarkerIds(p.rawConfig).size(), 1);
    const QString id = *PSS::wireGuardMarkerIds(p.rawConfig).begin();
    EXPECT_TRUE(lines.contains("# tovi-secret:wireguard:preshared:" + id));
    EXPECT_TRUE(parseUUID(id));
    EXPECT_EQ(notices(), 1);

    const auto bundle = bundleOf(p);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->wgPrivateKey, "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=");
    EXPECT_EQ(bundle->wgPresharedKeys.value(id), "cHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHM=");
    // Member order of the stored bytes is the sorted one.
    const QByteArray stored = *Keychain::shared().data(PSS::bundleKey(p.id));
    EXPECT_TRUE(stored.startsWith("{\"openVPNBlocks\":{},\"version\":1,\"wgPresharedKeys\":{"));

    const auto resolved = PSS::resolveConfig(p);
    ASSERT_TRUE(resolved);
    const QStringList out = resolved->split('\n');
    EXPECT_EQ(out.at(0), "[Interface]");
    EXPECT_EQ(out.at(1), "PrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=");
    EXPECT_TRUE(out.contains("PresharedKey = cHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHM="));
    EXPECT_EQ(out.size(), kWireGuard.split('\n').size());

    // Preparing the stripped text again changes and writes nothing.
    backend->clearCalls();
    EXPECT_EQ(PSS::prepareForStorage(p, true), p.rawConfig);
    EXPECT_EQ(backend->count("update") + backend->count("add"), 0);
    EXPECT_EQ(notices(), 1);

    // With a second peer's key added, dropping the first marker line drops
    // that key from the bundle.
    VPNProfile edited = p;
    edited.rawConfig += "[Peer]\nPresharedKey = second\n";
    edited.rawConfig = PSS::prepareForStorage(edited, true);
    ASSERT_EQ(bundleOf(edited)->wgPresharedKeys.size(), 2);
    QStringList kept = edited.rawConfig.split('\n');
    kept.removeIf([&](const QString &l) { return l.endsWith(id); });
    edited.rawConfig = kept.join('\n');
    edited.rawConfig = PSS::prepareForStorage(edited, true);
    EXPECT_EQ(bundleOf(edited)->wgPresharedKeys.values(), QStringList{"second"});
    EXPECT_TRUE(bundleOf(edited)->wgPrivateKey);
}

TEST_F(ProfileSecretStoreTest, OpenVPNRoundTrip) {
    VPNProfile p = makeProfile(VPNProtocol::openVPN, kOpenVPN);
    p.rawConfig = PSS::prepareForStorage(p, true);
    EXPECT_FALSE(p.rawConfig.contains("SECRETKEY"));
    EXPECT_FALSE(p.rawConfig.contains("TLSAUTHSECRET"));
    EXPECT_TRUE(p.rawConfig.contains("<ca>\n-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(p.rawConfig.contains("<cert>\nCERT\n</cert>"));
    EXPECT_EQ(PSS::openVPNMarkerIds(p.rawConfig).size(), 2);
    EXPECT_EQ(bundleOf(p)->openVPNBlocks.size(), 2);
    EXPECT_EQ(PSS::resolveConfig(p), kOpenVPN);

    // An already stripped text returns at once without reading the bundle.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    backend->clearCalls();
    EXPECT_EQ(PSS::prepareForStorage(p, true), p.rawConfig);
    EXPECT_TRUE(backend->calls().isEmpty());
}

TEST_F(ProfileSecretStoreTest, OpenVPNBlockRules) {
    struct Case {
        const char *what;
        const char *text;
        int moved;
        const char *stays;
    } cases[] = {
        {"ca, cert kept; tls-crypt moved", "<ca>\nA\n</ca>\n<cert>\nB\n</cert>\n<tls-crypt>\nC\n</tls-crypt>\n", 1, "<cert>"},
        {"unclosed key takes the rest", "client\n<key>\nK\nverb 3\n", 1, "client"},
        {"capital opening, lower closing", "<TLS-AUTH>\nT\n</tls-auth>\nverb 3\n", 1, "verb 3"},
        {"closing tag alone is not an opening", "</key>\nverb 3\n", 0, "</key>"},
        {"indented tags", "  <secret>\nS\n  </secret>\n", 1, ""},
        {"auth-user-pass block", "<auth-user-pass>\nu\np\n</auth-user-pass>\n", 1, ""},
        {"tls-crypt-v2", "<tls-crypt-v2>\nX\n</tls-crypt-v2>\n", 1, ""},
        {"dh stays", "<dh>\nD\n</dh>\n", 0, "<dh>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = PSS::stripOpenVPNSecrets(QString::fromUtf8(c.text));
        EXPECT_EQ(s.newBlocks.size(), c.moved);
        EXPECT_TRUE(s.text.contains(QString::fromUtf8(c.stays)));
        VPNProfile p = makeProfile(VPNProtocol::openVPN, QString::fromUtf8(c.text));
        p.rawConfig = PSS::prepareForStorage(p, true);
        EXPECT_EQ(PSS::resolveConfig(p), QString::fromUtf8(c.text));
    }
    const auto unclosed = PSS::stripOpenVPNSecrets("client\n<key>\nK\nverb 3\n");
    EXPECT_EQ(unclosed.newBlocks.first(), "<key>\nK\nverb 3\n");
}

TEST_F(ProfileSecretStoreTest, HostedProfileResolvesWithoutKey) {
    VPNProfile p = makeProfile(VPNProtocol::wireGuard, "[Interface]\nAddress = 10.0.0.2/32\n");
    p.hostedNodeId = 7;
    EXPECT_EQ(PSS::resolveConfig(p), p.rawConfig);
    EXPECT_TRUE(syslog().texts("app").isEmpty());
    p.hostedNodeId.reset();
    EXPECT_FALSE(PSS::resolveConfig(p));
    EXPECT_TRUE(logged("[ProfileSecretStore] WireGuard private key missing: Test"));
    EXPECT_THROW(PSS::resolveForConnect(p), PSS::SecretsUnavailableError);
}

TEST_F(ProfileSecretStoreTest, InsertPrivateKey) {
    EXPECT_EQ(PSS::insertPrivateKey("K", "[Interface]\nA\n[interface]\n"), "[Interface]\nPrivateKey = K\nA\n[interface]\n");
    EXPECT_EQ(PSS::insertPrivateKey("K", "Address = x\n"), "PrivateKey = K\nAddress = x\n");
    EXPECT_EQ(PSS::insertPrivateKey("K", "[Interface]\r\nA\r\n"), "[Interface]\r\nPrivateKey = K\nA\r\n");
}

TEST_F(ProfileSecretStoreTest, ResolveFailures) {
    VPNProfile wg = makeProfile(VPNProtocol::wireGuard,
                                "[Interface]\nPrivateKey = k\n[Peer]\n# tovi-secret:wireguard:preshared:ABC\n");
    EXPECT_FALSE(PSS::resolveConfig(wg));
    EXPECT_TRUE(logged("[ProfileSecretStore] WireGuard PSK bundle missing: Test"));
    ASSERT_TRUE(PSS::saveBundle(PSS::SecretBundle{1, "k", {{"OTHER", "x"}}, {}}, wg.id));
    EXPECT_FALSE(PSS::resolveConfig(wg));
    EXPECT_TRUE(logged("[ProfileSecretStore] WireGuard PSK incomplete: Test"));

    VPNProfile ov = makeProfile(VPNProtocol::openVPN, "client\n# tovi-secret:openvpn:XYZ\n");
    EXPECT_FALSE(PSS::resolveConfig(ov));
    EXPECT_TRUE(logged("[ProfileSecretStore] OpenVPN secret bundle missing: Test"));
    ASSERT_TRUE(PSS::saveBundle(PSS::SecretBundle{1, {}, {}, {{"OTHER", "x"}}}, ov.id));
    EXPECT_FALSE(PSS::resolveConfig(ov));
    EXPECT_TRUE(logged("[ProfileSecretStore] OpenVPN secret block incomplete: Test"));

    ASSERT_TRUE(Keychain::shared().set("not json", PSS::bundleKey(ov.id)));
    EXPECT_FALSE(PSS::resolveConfig(ov));
    EXPECT_TRUE(logged("[ProfileSecretStore] Failed to parse secret bundle: "));
}

TEST_F(ProfileSecretStoreTest, StrictPrepareFailsWhenUnreadable) {
    // A keyring that cannot be read at all says so and what to do; a write
    // that fails on a readable one keeps the plain retry text.
    struct Case {
        std::optional<SecretStatus> read, write;
        QString text;
    };
    const QString keyring = PSS::keyringUnavailableText();
    for (const Case &c : {Case{SecretStatus::locked, {}, keyring}, Case{SecretStatus::unavailable, {}, keyring},
                          Case{SecretStatus::denied, {}, keyring},
                          Case{{}, SecretStatus::failed, "Unable to save configuration securely. Please retry."}}) {
        backend->readStatus = c.read;
        backend->writeStatus = c.write;
        const VPNProfile p = makeProfile(VPNProtocol::wireGuard, kWireGuard);
        try {
            PSS::prepareForStorage(p, true);
            ADD_FAILURE() << "no error";
        } catch (const PSS::SaveFailedError &e) {
            EXPECT_EQ(e.code(), 1);
            EXPECT_EQ(e.domain(), "app.tovi.profilesecret");
            EXPECT_EQ(e.message(), c.text);
        }
        EXPECT_FALSE(PSS::hasHeldSecrets(p.id));
    }
    EXPECT_TRUE(keyring.contains("keyring is not available"));
}

TEST_F(ProfileSecretStoreTest, LenientPrepareHoldsSecretsInMemoryUntilReadable) {
    backend->readStatus = SecretStatus::locked;
    VPNProfile p = makeProfile(VPNProtocol::wireGuard, kWireGuard);
    p.rawConfig = PSS::prepareForStorage(p, false);
    EXPECT_FALSE(p.rawConfig.contains("PrivateKey"));
    EXPECT_FALSE(p.rawConfig.contains("cHNrcHNr"));
    EXPECT_TRUE(PSS::hasHeldSecrets(p.id));
    EXPECT_TRUE(logged("[ProfileSecretStore] Secure storage unavailable; profile secrets kept in memory"));
    // Still connectable in this process.
    EXPECT_EQ(PSS::resolveConfig(p)->split('\n').size(), kWireGuard.split('\n').size());
    // Preparing the marker text again keeps the held secrets.
    EXPECT_EQ(PSS::prepareForStorage(p, false), p.rawConfig);
    EXPECT_TRUE(PSS::resolveConfig(p));

    backend->readStatus.reset();
    EXPECT_EQ(PSS::flushHeldSecrets(), QSet<QUuid>{p.id});
    EXPECT_FALSE(PSS::hasHeldSecrets(p.id));
    const auto b = bundleOf(p);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->wgPrivateKey, "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=");
    EXPECT_EQ(b->wgPresharedKeys.size(), 1);
    EXPECT_TRUE(PSS::resolveConfig(p));
}

TEST_F(ProfileSecretStoreTest, RemoveSecrets) {
    const QUuid id = QUuid::createUuid();
    PSS::removeSecrets(id); // neither entry: nothing, no notice
    EXPECT_EQ(notices(), 0);
    ASSERT_TRUE(Keychain::shared().set("1234", PSS::pinKey(id)));
    ASSERT_TRUE(Keychain::shared().set("x", "other"));
    backend->writeStatus = SecretStatus::failed;
    PSS::removeSecrets(id);
    EXPECT_TRUE(logged("[ProfileSecretStore] Failed to remove profile secrets; will retry: " + uuidText(id)));
    EXPECT_EQ(notices(), 0);
    backend->writeStatus.reset();
    EXPECT_TRUE(Keychain::shared().isMissing(PSS::pinKey(id))); // retried by this access
}

TEST_F(ProfileSecretStoreTest, ConcurrentPreparesLoseNoBundle) {
    // Every bundle is one entry of one blob: concurrent writers must not
    // overwrite each other's entries.
    constexpr int n = 12;
    QList<VPNProfile> profiles;
    for (int i = 0; i < n; ++i)
        profiles << makeProfile(VPNProtocol::wireGuard, QStringLiteral("[Interface]\nPrivateKey = key%1\n").arg(i));
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back(QThread::create([&, i] { profiles[i].rawConfig = PSS::prepareForStorage(profiles[i], true); }));
        threads.back()->start();
    }
    for (auto &t : threads)
        t->wait();
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(PSS::resolveConfig(profiles[i]), QStringLiteral("[Interface]\nPrivateKey = key%1\n").arg(i));
}

TEST_F(ProfileSecretStoreTest, BundleCodecAndCanonicalValue) {
    struct Case {
        const char *json;
        bool ok;
    } cases[] = {
        {R"({"openVPNBlocks":{},"version":1})", true},
        {R"({"openVPNBlocks":{},"version":3,"wgPresharedKeys":null,"wgPrivateKey":"k"})", true},
        {R"({"version":1})", false},
        {R"({"openVPNBlocks":{},"version":"1"})", false},
        {R"({"openVPNBlocks":{"a":1},"version":1})", false},
        {R"([])", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PSS::SecretBundle::fromJson(c.json).has_value(), c.ok) << c.json;
    EXPECT_TRUE(PSS::SecretBundle{}.isEmpty());
    EXPECT_TRUE((PSS::SecretBundle{2, "", {}, {}}.isEmpty()));

    const QByteArray messy = R"({"version":1, "openVPNBlocks":{"b":"2","a":"1"}})";
    EXPECT_EQ(PSS::canonicalCloudValue("profile_secret_v1_X", messy).second,
              QByteArray(R"({"openVPNBlocks":{"a":"1","b":"2"},"version":1})"));
    EXPECT_EQ(PSS::canonicalCloudValue("vpn_pin_X", messy).second, messy);
    EXPECT_EQ(PSS::canonicalCloudValue("profile_secret_v1_X", "junk").second, QByteArray("junk"));
}

TEST_F(ProfileSecretStoreTest, SaveBundleSkipsEqualAndRemovesEmpty) {
    const QUuid id = QUuid::createUuid();
    const PSS::SecretBundle b{1, "k", {}, {}};
    EXPECT_TRUE(PSS::saveBundle(b, id));
    EXPECT_EQ(notices(), 1);
    EXPECT_TRUE(PSS::saveBundle(b, id));
    EXPECT_EQ(notices(), 1);
    EXPECT_TRUE(PSS::saveBundle(PSS::SecretBundle{}, id));
    EXPECT_TRUE(Keychain::shared().isMissing(PSS::bundleKey(id)));
    EXPECT_EQ(notices(), 2);
    backend->writeStatus = SecretStatus::failed;
    EXPECT_FALSE(PSS::saveBundle(b, id));
    EXPECT_TRUE(logged("[ProfileSecretStore] Failed to write secret bundle to Keychain: " + uuidText(id)));
}
