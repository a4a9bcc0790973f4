#include "ImportFixtures.h"

#include "import/ProfileImporter.h"
#include "support/ToviTest.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tovi {
namespace {

using test::makeTar;
using test::TarMember;
using test::writeFile;
using Kind = ProfileImportResult::Kind;
using EK = ProfileImportError::Kind;

const QByteArray kOvpn = "client\ndev tun\nremote 203.0.113.9 1194 udp\nauth-user-pass\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";
const QByteArray kWireGuard = "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n[Peer]\n"
                              "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 10.0.0.0/8\n"
                              "Endpoint = 198.51.100.4:51820\n";

QByteArray pritunlJson(const QJsonObject &o) {
    return QJsonDocument(o).toJson();
}

class PritunlImportTest : public test::ImportTest {
protected:
    ProfileImportResult importFile(const QString &name, const QByteArray &data) {
        return ProfileImporter::importProfileSync(writeFile(tempPath(), name, data));
    }
};

TEST_F(PritunlImportTest, JsonProfileNames) {
    struct Case {
        QJsonObject json;
        const char *name;
    };
    const QString ovpn = QString::fromUtf8(kOvpn);
    const QList<Case> cases = {
        {{{"ovpn_data", ovpn}, {"server", "vpn-a"}, {"user", "alice"}}, "vpn-a (alice)"},
        {{{"ovpn_data", ovpn}, {"server", "vpn-a"}}, "vpn-a"},
        {{{"ovpn_data", ovpn}, {"user", "alice"}}, "alice"},
        {{{"ovpn_data", ovpn}, {"name", "Office"}}, "Office"},
        {{{"ovpn_data", ovpn}, {"server", 5}, {"name", "Office"}}, "Office"},
        {{{"ovpn_data", ovpn}}, "Pritunl Profile"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = importFile("p.conf", pritunlJson(c.json));
        ASSERT_EQ(r.kind, Kind::success);
        EXPECT_EQ(r.profile.name, QString::fromUtf8(c.name));
        EXPECT_EQ(r.profile.protocolType, VPNProtocol::openVPN);
        EXPECT_EQ(r.profile.serverAddress, "203.0.113.9:1194");
        EXPECT_EQ(r.profile.rawConfig, ovpn);
        EXPECT_TRUE(r.profile.hasExplicitLegacyCrypto);
    }
    EXPECT_TRUE(logged("[Importer] Parsed Pritunl JSON successfully: vpn-a (alice)"));
}

TEST_F(PritunlImportTest, JsonFallsBackToWireGuard) {
    // No remote in ovpn_data: logged, then judged by content like any ".conf".
    auto r = importFile("p.conf", pritunlJson({{"ovpn_data", "client\n"}, {"server", "x"}}));
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_TRUE(r.error->description().startsWith(QString::fromUtf8("Configuration invalid: neither a WireGuard")));
    EXPECT_TRUE(logged("[Importer] Pritunl JSON ovpn_data missing remote directive"));
    // JSON without ovpn_data is no Pritunl profile.
    r = importFile("q.conf", pritunlJson({{"server", "x"}}));
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::invalidConfig);
}

TEST_F(PritunlImportTest, JsonOvpnDataIsHeldToTheSameRules) {
    auto r = importFile("p.conf", pritunlJson({{"ovpn_data", "client\nremote 203.0.113.9 1194\nauth-user-pass\nca /etc/ca.crt\ntls-crypt-v2 v2.key\n"}}));
    ASSERT_EQ(r.kind, Kind::needsCerts);
    EXPECT_EQ(r.missingFiles, (QList<CertReference>{{"ca", "/etc/ca.crt"}, {"tls-crypt-v2", "v2.key"}}));
    r = importFile("p.conf", pritunlJson({{"ovpn_data", "client\nremote 203.0.113.9 1194\nup /bin/sh\n"}}));
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_TRUE(r.error->description().contains("\"up\""));
}

TEST_F(PritunlImportTest, ExportedPeerInfoVariablesImport) {
    // What a server export typically carries besides the tunnel settings.
    const QByteArray ovpn = "#{\n#\"server\": \"vpn-a\", \"user\": \"alice\"\n#}\n"
                            "setenv UV_ID 0123456789abcdef\nsetenv UV_NAME \"blue sky\"\npush-peer-info\n" + kOvpn;
    const auto r = importFile("alice.ovpn", ovpn);
    ASSERT_EQ(r.kind, Kind::success) << (r.error ? r.error->description().toStdString() : "");
    EXPECT_EQ(r.profile.name, "vpn-a (alice)");
    const auto refused = importFile("evil.ovpn", "setenv LD_PRELOAD /tmp/x.so\n" + kOvpn);
    ASSERT_NE(refused.kind, Kind::success);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->description().contains("setenv"));
}

TEST_F(PritunlImportTest, HeaderNames) {
    struct Case {
        const char *text;
        std::optional<QString> name;
    };
    const QList<Case> cases = {
        {"#{\n#\"server\": \"vpn-a\",\n#\"user\": \"alice\"\n#}\nclient\n", QString("vpn-a (alice)")},
        {"#{\n#\"user\": \"alice\"\n#}\n", QString("alice")},
        {"#{\n#\"server\": \"\", \"user\": \"\"\n#}\n", std::nullopt},
        {"\n#{\n#\"server\": \"vpn-a\"\n#}\n", std::nullopt},
        {"#{\n#\"server\": \"vpn-a\"}\n", QString("vpn-a")}, // no "#}" line: every later "#" line counts
        {"#{\n#\"server\": \"vpn-a\"\n", std::nullopt},
        {"#{\n#\"server\": \"vpn-a\"\n# not json\n", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProfileImporter::pritunlHeaderName(QString::fromUtf8(c.text)), c.name);
    }
}

TEST_F(PritunlImportTest, ArchivePicksTheFirstProfile) {
    struct Case {
        const char *label;
        QList<TarMember> members;
        const char *name;
        VPNProtocol protocol;
    };
    const QList<Case> cases = {
        {"several", {{"pritunl/alice.ovpn", kOvpn}, {"pritunl/bob.ovpn", kOvpn}, {"pritunl/ca.crt", "x"}}, "alice", VPNProtocol::openVPN},
        {"conf first", {{"a.conf", kWireGuard}, {"b.ovpn", kOvpn}}, "b", VPNProtocol::openVPN},
        {"upper case", {{"PROFILE.OVPN", kOvpn}}, "PROFILE", VPNProtocol::openVPN},
        {"wireguard", {{"dir/", "", '5'}, {"home.conf", kWireGuard}}, "home", VPNProtocol::wireGuard},
        {"dot dot", {{"../x.ovpn", kOvpn}}, "x", VPNProtocol::openVPN},
        {"header", {{"a.ovpn", "#{\n#\"server\": \"vpn-a\", \"user\": \"alice\"\n#}\n" + kOvpn}}, "vpn-a (alice)", VPNProtocol::openVPN},
        {"skips", {{"d.ovpn", "", '5'}, {"empty.ovpn", ""}, {"bin.ovpn", QByteArray("\xff\x00\x01", 3)}, {"link.ovpn", "", '2'}, {"ok.ovpn", kOvpn}},
         "ok", VPNProtocol::openVPN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = importFile("bundle.tar", makeTar(c.members));
        ASSERT_EQ(r.kind, Kind::success) << (r.error ? r.error->description().toStdString() : "");
        EXPECT_EQ(r.profile.name, QString::fromUtf8(c.name));
        EXPECT_EQ(r.profile.protocolType, c.protocol);
    }
    EXPECT_TRUE(logged("Extracting Pritunl TAR: bundle.tar"));
    EXPECT_TRUE(logged("[Importer] After TAR extraction, found 3 files"));
    EXPECT_TRUE(logged("[Importer] Found .ovpn: pritunl/alice.ovpn"));
    EXPECT_TRUE(logged("[Importer] Found .conf: home.conf"));
}

TEST_F(PritunlImportTest, ArchiveEntriesThatNeedCertificatesGetThePicker) {
    const auto r = importFile("b.tar", makeTar({{"alice.ovpn", "client\nremote 203.0.113.9 1194\nauth-user-pass\nca ca.crt\n"}, {"ca.crt", "x"}}));
    ASSERT_EQ(r.kind, Kind::needsCerts);
    EXPECT_EQ(r.missingFiles, (QList<CertReference>{{"ca", "ca.crt"}}));
    EXPECT_TRUE(logged("[Importer] TAR .ovpn: Detected 1 external file references; user selection required"));
}

TEST_F(PritunlImportTest, BadArchivesAreRefused) {
    const QByteArray good = makeTar({{"a.ovpn", kOvpn}});
    struct Case {
        const char *label;
        QByteArray data;
        EK kind;
        const char *log;
    };
    QList<TarMember> many;
    for (int i = 0; i < 257; ++i)
        many.append({QByteArray("f") + QByteArray::number(i) + ".txt", "x"});
    const QList<Case> cases = {
        {"short", QByteArray(100, 'a'), EK::noProfileFound, "[Importer] No .ovpn or .conf files found in TAR"},
        {"empty", QByteArray(), EK::noProfileFound, "[Importer] No .ovpn or .conf files found in TAR"},
        {"zeros", QByteArray(1024, '\0'), EK::noProfileFound, "[Importer] No .ovpn or .conf files found in TAR"},
        {"only certs", makeTar({{"ca.crt", "x"}}), EK::noProfileFound, "[Importer] No .ovpn or .conf files found in TAR"},
        {"truncated", good.left(512 + 100), EK::tarExtractionFailed, "[Importer] TAR entry exceeds archive bounds"},
        {"truncated header", good.left(700).append(makeTar({{"b.ovpn", kOvpn}}).left(300)), EK::tarExtractionFailed, "[Importer] TAR"},
        {"too many", makeTar(many), EK::tarExtractionFailed, "[Importer] TAR has too many entries"},
        {"bad checksum", QByteArray(good).replace(148, 6, "777777"), EK::tarExtractionFailed, "[Importer] TAR archive invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        syslog().clear();
        const auto r = importFile("bad.tar", c.data);
        ASSERT_EQ(r.kind, Kind::failure);
        EXPECT_EQ(r.error->kind(), c.kind);
        EXPECT_TRUE(logged(c.log));
    }
}

TEST_F(PritunlImportTest, ArchiveEntryLimits) {
    QList<TarMember> exactly;
    for (int i = 0; i < 255; ++i)
        exactly.append({QByteArray("f") + QByteArray::number(i) + ".txt", "x"});
    exactly.append({"last.ovpn", kOvpn});
    auto contents = ProfileImporter::parseTar(makeTar(exactly));
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->files.size(), 256);

    // A member at the limit is read; one byte more is skipped by name.
    QByteArray big = kOvpn;
    big += QByteArray(ProfileImporter::maxArchiveMemberBytes - big.size(), '#');
    contents = ProfileImporter::parseTar(makeTar({{"big.ovpn", big}}));
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->files.size(), 1);
    EXPECT_EQ(contents->files.first().text.size(), ProfileImporter::maxArchiveMemberBytes);

    big += '#';
    const auto r = importFile("big.tar", makeTar({{"big.ovpn", big}}));
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::fileTooLarge);
    EXPECT_EQ(r.error->description(), "File too large: big.ovpn");
    EXPECT_TRUE(logged(QStringLiteral("[Importer] TAR file too large; skipping: big.ovpn (%1 bytes)")
                           .arg(ProfileImporter::maxArchiveMemberBytes + 1)));
}

TEST_F(PritunlImportTest, SizeFieldWithTrailingSpaceAndNul) {
    const auto contents = ProfileImporter::parseTar(makeTar({{"a.txt", QByteArray(1000, 'a'), '0', QByteArray("00000001750 ", 12)}}));
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->files.size(), 1);
    EXPECT_EQ(contents->files.first().text.size(), 1000);
}

} // namespace
} // namespace tovi
