// Profiles as people have them: OpenVPN files named .conf, directives that
// openvpn 2.6 tolerates, file lines an inline block overrides, text that is
// not UTF-8, archives holding several profiles, and picks that are no files.
#include "ImportFixtures.h"

#include "import/ProfileImporter.h"
#include "platform/tunnel/OpenVPNDirectives.h"
#include "support/ToviTest.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QThread>

#include <sys/stat.h>

namespace tovi {
namespace {

using test::makeTar;
using test::TarMember;
using test::writeFile;
using Kind = ProfileImportResult::Kind;
using EK = ProfileImportError::Kind;

const QByteArray kCa = "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";
const QByteArray kLogin = "auth-user-pass\n" + kCa;
const QByteArray kOvpn = "client\ndev tun\nremote 203.0.113.5 1194 udp\n" + kLogin;
const QByteArray kWireGuard = "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n"
                              "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\n"
                              "Endpoint = 203.0.113.7:51820\n";

// The shape of the sample client that ships with openvpn, as client.conf.
const QByteArray kSampleClient = "##############################################\n"
                                 "# Sample client-side OpenVPN 2.6 config file #\n"
                                 "##############################################\n"
                                 "client\n"
                                 ";dev tap\n"
                                 "dev tun\n"
                                 "proto udp\n"
                                 "remote my-server-1 1194\n"
                                 ";remote my-server-2 1194\n"
                                 "resolv-retry infinite\n"
                                 "nobind\n"
                                 ";user openvpn\n"
                                 "persist-key\n"
                                 "persist-tun\n"
                                 "ca ca.crt\n"
                                 "cert client.crt\n"
                                 "key client.key\n"
                                 "remote-cert-tls server\n"
                                 "tls-auth ta.key 1\n"
                                 "verb 3\n";

class EverydayProfilesTest : public test::ImportTest {
protected:
    QString write(const QString &name, const QByteArray &data) { return writeFile(tempPath(), name, data); }
    ProfileImportResult importFile(const QString &name, const QByteArray &data) {
        return ProfileImporter::importProfileSync(write(name, data));
    }
    static std::string why(const ProfileImportResult &r) { return r.error ? r.error->description().toStdString() : ""; }
};

TEST_F(EverydayProfilesTest, ConfFilesAreJudgedByTheirContent) {
    struct Case {
        const char *file;
        QByteArray text;
        Kind kind;
        VPNProtocol protocol;
        const char *name;
    };
    const QList<Case> cases = {
        {"client.conf", kSampleClient, Kind::needsCerts, VPNProtocol::openVPN, "Imported Profile"},
        {"office.conf", kOvpn, Kind::success, VPNProtocol::openVPN, "office"},
        {"blocks-only.conf", "<connection>\nremote 203.0.113.5 1194\n</connection>\n" + kLogin, Kind::success,
         VPNProtocol::openVPN, "blocks-only"},
        {"wg0.conf", kWireGuard, Kind::success, VPNProtocol::wireGuard, "wg0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = importFile(c.file, c.text);
        ASSERT_EQ(r.kind, c.kind) << why(r);
        EXPECT_EQ(r.profile.protocolType, c.protocol);
        EXPECT_EQ(r.profile.name, QString::fromUtf8(c.name));
    }
    const auto sample = importFile("client.conf", kSampleClient);
    EXPECT_EQ(sample.profile.serverAddress, "my-server-1:1194");
    EXPECT_EQ(sample.missingFiles, (QList<CertReference>{{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "client.key"},
                                                         {"tls-auth", "ta.key"}}));

    // Neither kind: the message says what was looked for.
    const auto neither = importFile("notes.conf", "remember the milk\n");
    ASSERT_EQ(neither.kind, Kind::failure);
    EXPECT_TRUE(neither.error->description().contains("neither a WireGuard configuration")) << why(neither);

    // Inside an archive too.
    const auto archived = importFile("bundle.tar", makeTar({{"vpn/office.conf", kOvpn}}));
    ASSERT_EQ(archived.kind, Kind::success) << why(archived);
    EXPECT_EQ(archived.profile.protocolType, VPNProtocol::openVPN);
    EXPECT_EQ(archived.profile.name, "office");
}

TEST_F(EverydayProfilesTest, HarmlessDirectivesImportAndAreNamedWhenLeftOut) {
    struct Case {
        const char *lines;
        const char *leftOut; // start of the log entry, or empty when openvpn gets the line
    };
    const QList<Case> cases = {
        {"max-routes 100", "max-routes (line 6): obsolete"},
        {"http-proxy-retry", "http-proxy-retry (line 6): obsolete"},
        {"route-method exe", "route-method (line 6): Windows only"},
        {"route-delay 2 10", ""},
        {"keying-material-exporter EXPORTER-vendor 32", ""},
        {"setenv opt block-outside-dns", "block-outside-dns (line 6): Windows only"},
        {"ignore-unknown-option fancy-feature\nfancy-feature on", "fancy-feature (line 7)"},
        {"user nobody", "user (line 6): the tunnel daemon runs openvpn with its own privileges"},
        {"group openvpn", "group (line 6): the tunnel daemon runs openvpn with its own privileges"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        syslog().clear();
        const auto r = importFile("harmless.ovpn", "client\ndev tun\nremote 203.0.113.5 1194\nauth-user-pass\npersist-key\n"
                                                       + QByteArray(c.lines) + "\n" + kCa);
        ASSERT_EQ(r.kind, Kind::success) << why(r);
        if (*c.leftOut)
            EXPECT_TRUE(logged(QStringLiteral("[Importer] Left out of the tunnel configuration: ") + c.leftOut));
        else
            EXPECT_FALSE(logged("[Importer] Left out of the tunnel configuration"));
    }
}

TEST_F(EverydayProfilesTest, AFileLineThatAnInlineBlockOverridesNeedsNoFile) {
    const auto r = importFile("provider.ovpn", "client\nremote 203.0.113.5 1194\nauth-user-pass\nca ovpn-ca.crt\n" + kCa);
    ASSERT_EQ(r.kind, Kind::success) << why(r);
    EXPECT_TRUE(logged("[Importer] Left out of the tunnel configuration: ca (line 4): overridden by the <ca> block on line 5"));

    // A file line after the block is the one openvpn uses.
    const auto later = importFile("later.ovpn", "client\nremote 203.0.113.5 1194\nauth-user-pass\n" + kCa + "ca later.crt\n");
    ASSERT_EQ(later.kind, Kind::needsCerts) << why(later);
    EXPECT_EQ(later.missingFiles, (QList<CertReference>{{"ca", "later.crt"}}));
}

QByteArray encoded(QStringConverter::Encoding e, const QString &text) {
    QStringEncoder enc(e, QStringEncoder::Flag::WriteBom);
    return enc.encode(text);
}

TEST_F(EverydayProfilesTest, TextInOtherEncodings) {
    const QString ovpn = QString::fromUtf8(kOvpn);
    struct Case {
        const char *file;
        QByteArray data;
        Kind kind;
        const char *needle; // in the raw configuration (success) or the error
    };
    const QList<Case> cases = {
        {"utf16le.ovpn", encoded(QStringConverter::Utf16LE, "# B\u00fcro\n" + ovpn), Kind::success, "# B\u00fcro\nclient"},
        {"utf16be.ovpn", encoded(QStringConverter::Utf16BE, ovpn), Kind::success, "client\ndev tun"},
        {"utf16.conf", encoded(QStringConverter::Utf16LE, QString::fromUtf8(kWireGuard)), Kind::success, "[Interface]"},
        {"utf8bom.ovpn", "\xEF\xBB\xBF" + kOvpn, Kind::success, "client"},
        // Windows-1252 "Büro – Zugang" (0xFC, 0x96) and ISO-8859-15 "€" (0xA4) in comments.
        {"cp1252.ovpn", "# B\xFCro \x96 Zugang \xA4\n" + kOvpn, Kind::success, "# B\u00fcro"},
        {"latin1-path.ovpn", "client\nremote 203.0.113.5 1194\nauth-user-pass\nca \"Zertifikat f\xFCr B\xFCro.crt\"\n",
         Kind::needsCerts, ""},
        {"latin1-value.ovpn", "client\nremote 203.0.113.5 1194\nverify-x509-name \"CN=M\xFCller\"\n" + kLogin, Kind::failure,
         "Line 3: the file is not UTF-8"},
        {"image.ovpn", QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), Kind::failure, "image.ovpn is not a text file"},
        {"odd-utf16.ovpn", QByteArray("\xFF\xFE" "c\0l", 5), Kind::failure, "odd-utf16.ovpn is not a text file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = importFile(c.file, c.data);
        ASSERT_EQ(r.kind, c.kind) << why(r);
        if (c.kind == Kind::failure)
            EXPECT_TRUE(r.error->description().contains(QString::fromUtf8(c.needle))) << why(r);
        else
            EXPECT_TRUE(r.profile.rawConfig.contains(QString::fromUtf8(c.needle)));
    }
    const auto path = importFile("latin1-path.ovpn", cases[5].data);
    EXPECT_EQ(path.missingFiles, (QList<CertReference>{{"ca", QString::fromUtf8("Zertifikat f\u00fcr B\u00fcro.crt")}}));
}

TEST_F(EverydayProfilesTest, ProxyCredentialsFileGoesToThePickerAndIsSent) {
    const QByteArray text = "client\nremote 203.0.113.5 1194\nhttp-proxy proxy.example 3128 proxy-auth.txt basic\n" + kLogin;
    const auto r = importFile("proxy.ovpn", text);
    ASSERT_EQ(r.kind, Kind::needsCerts) << why(r);
    EXPECT_EQ(r.missingFiles, (QList<CertReference>{{"http-proxy-user-pass", "proxy-auth.txt"}}));

    const auto done = ProfileImporter::completeWithPickedFiles(r.profile, {{"http-proxy-user-pass", "alice\nsecret\n"}},
                                                               std::nullopt, {});
    ASSERT_EQ(done.kind, Kind::success) << why(done);
    EXPECT_TRUE(done.profile.rawConfig.contains(
        "http-proxy proxy.example 3128 proxy-auth.txt basic\n<http-proxy-user-pass>\nalice\nsecret\n</http-proxy-user-pass>\n"));
    // openvpn is told to send them (an auth argument) and never opens the named file.
    const auto rv = OpenVPNDirectives::review(done.profile.rawConfig);
    ASSERT_TRUE(rv.ok());
    EXPECT_EQ(rv.directives[2].args, (QStringList{"proxy.example", "3128", "stdin", "basic"}));
}

TEST_F(EverydayProfilesTest, ProfilesOpenVPNWouldRefuseForWantOfCredentials) {
    struct Case {
        const char *label;
        QByteArray extra;
        Kind kind;
        const char *missing;
    };
    const QList<Case> cases = {
        {"no CA", "auth-user-pass\n", Kind::failure, "Missing CA certificate (ca)"},
        {"CA only", kCa, Kind::failure, "Missing client certificate and key (cert, key) or user login (auth-user-pass)"},
        {"certificate without key", kCa + "<cert>\nC\n</cert>\n", Kind::failure, "Missing client key (key)"},
        {"key without certificate", kCa + "<key>\nK\n</key>\n", Kind::failure, "Missing client certificate (cert)"},
        {"certificate and key", kCa + "<cert>\nC\n</cert>\n<key>\nK\n</key>\n", Kind::success, ""},
        {"picked files", "ca ca.crt\ncert c.crt\nkey c.key\n", Kind::needsCerts, ""},
        {"PKCS#12", "pkcs12 id.p12\n", Kind::needsCerts, ""},
        {"fingerprint and login", "peer-fingerprint AA:BB\nauth-user-pass\n", Kind::success, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = importFile("p.ovpn", "client\nremote 203.0.113.5 1194\n" + c.extra);
        ASSERT_EQ(r.kind, c.kind) << why(r);
        if (c.kind == Kind::failure)
            EXPECT_EQ(r.error->description(), QString::fromUtf8("Configuration invalid: ") + c.missing);
    }
}

TEST_F(EverydayProfilesTest, EveryPolicyProblemIsNamedAtOnce) {
    const auto r = importFile("scripts.ovpn", "client\nremote 203.0.113.5 1194\nscript-security 2\nup /etc/up.sh\n"
                                              "down /etc/down.sh\n" + kLogin);
    ASSERT_EQ(r.kind, Kind::failure);
    const QStringList lines = r.error->description().split(u'\n');
    ASSERT_EQ(lines.size(), 3) << why(r);
    EXPECT_TRUE(lines[0].contains("Line 3: \"script-security\""));
    EXPECT_TRUE(lines[1].contains("Line 4: \"up\""));
    EXPECT_TRUE(lines[2].contains("Line 5: \"down\""));
}

TEST_F(EverydayProfilesTest, WireGuardDnsThatLooksLikeAMistypedAddressIsRefused) {
    QByteArray text = kWireGuard;
    text.replace("Address = 10.0.0.2/32\n", "Address = 10.0.0.2/32\nDNS = 1.1.1.256, corp.example\n");
    const auto r = importFile("typo.conf", text);
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_TRUE(r.error->description().contains("Line 4")) << why(r);
    EXPECT_TRUE(r.error->description().contains("1.1.1.256")) << why(r);
    text.replace("1.1.1.256", "1.1.1.1");
    EXPECT_EQ(importFile("fixed.conf", text).kind, Kind::success);
}

TEST_F(EverydayProfilesTest, ArchiveRefusalsSayWhy) {
    const QByteArray good = makeTar({{"a.ovpn", kOvpn}});
    QList<TarMember> many;
    for (int i = 0; i < 257; ++i)
        many.append({QByteArray("f") + QByteArray::number(i) + ".txt", "x"});
    struct Case {
        const char *label;
        QByteArray data;
        const char *reason;
    };
    const QList<Case> cases = {
        {"too many entries", makeTar(many), "the archive has more than 256 entries"},
        {"gzip", QByteArray("\x1F\x8B\x08\x00", 4) + QByteArray(2000, 'x'), "the archive is compressed (gzip); unpack it to a .tar file first"},
        {"zip", "PK\x03\x04" + QByteArray(2000, 'x'), "this is a ZIP archive, not a TAR archive"},
        {"not a tar", QByteArray(2048, 'x'), "not a TAR archive"},
        {"truncated", good.left(512 + 100), "the archive is truncated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = importFile("bad.tar", c.data);
        ASSERT_EQ(r.kind, Kind::failure);
        EXPECT_EQ(r.error->kind(), EK::tarExtractionFailed);
        EXPECT_EQ(r.error->description().toStdString(), std::string("TAR extraction failed: ") + c.reason);
    }
}

TEST_F(EverydayProfilesTest, APritunlArchiveImportsEveryProfileItHolds) {
    QByteArray big = kOvpn + QByteArray(ProfileImporter::maxArchiveMemberBytes, '#');
    const QString path = write("team.tar", makeTar({{"pritunl/alice.ovpn", kOvpn},
                                                    {"pritunl/bob.ovpn", "client\nremote 203.0.113.6 1194\nup /bin/sh\n" + kLogin},
                                                    {"pritunl/ca.crt", "x"},
                                                    {"pritunl/carol.ovpn", "client\nremote 203.0.113.7 1194\nauth-user-pass\nca ca.crt\n"},
                                                    {"pritunl/huge.ovpn", big}}));
    const auto items = ProfileImporter::importProfilesSync(path);
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0].source, "team.tar: pritunl/alice.ovpn");
    EXPECT_EQ(items[0].result.kind, Kind::success);
    EXPECT_EQ(items[0].result.profile.name, "alice");
    EXPECT_EQ(items[1].result.kind, Kind::failure);
    EXPECT_EQ(items[2].result.kind, Kind::needsCerts);
    EXPECT_EQ(items[2].result.profile.name, "carol");
    EXPECT_EQ(items[3].source, "team.tar: pritunl/huge.ovpn");
    EXPECT_EQ(items[3].result.error->kind(), EK::fileTooLarge);

    const QString report = ProfileImporter::batchReport(items);
    EXPECT_TRUE(report.startsWith("2 of 4 profiles could not be imported:\n")) << report.toStdString();
    EXPECT_TRUE(report.contains("team.tar: pritunl/bob.ovpn: Configuration invalid")) << report.toStdString();
    EXPECT_TRUE(report.contains("team.tar: pritunl/huge.ovpn: File too large: pritunl/huge.ovpn")) << report.toStdString();
    EXPECT_TRUE(ProfileImporter::batchReport({items[0]}).isEmpty());
}

TEST_F(EverydayProfilesTest, ABatchOfPickedFilesRunsOnAWorkerAndKeepsGoingPastFailures) {
    const QStringList paths{write("a.ovpn", kOvpn), write("broken.ovpn", "client\n"), write("two.tar", makeTar({{"b.ovpn", kOvpn},
                                                                                                             {"c.ovpn", kOvpn}}))};
    ProfileImporter importer;
    QList<ProfileImportItem> items;
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        items = co_await importer.importProfiles(paths);
        done = true;
    };
    auto task = run();
    for (int i = 0; i < 2000 && !done; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    ASSERT_TRUE(done);
    QStringList sources;
    for (const auto &item : items)
        sources << item.source + (item.result.isFailure() ? " failed" : " ok");
    EXPECT_EQ(sources, (QStringList{"a.ovpn ok", "broken.ovpn failed", "two.tar: b.ovpn ok", "two.tar: c.ovpn ok"}));
}

TEST_F(EverydayProfilesTest, PipesDevicesAndFoldersAreRefusedWithoutReading) {
    const QString fifo = tempPath() + "/pipe.ovpn";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = tempPath() + "/zero.ovpn";
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    ASSERT_TRUE(QDir().mkpath(tempPath() + "/folder.conf"));
    for (const QString &name : {QStringLiteral("pipe.ovpn"), QStringLiteral("zero.ovpn"), QStringLiteral("folder.conf")}) {
        SCOPED_TRACE(name.toStdString());
        // A pipe without a writer would block a plain open() forever.
        const auto r = ProfileImporter::importProfileSync(tempPath() + "/" + name);
        ASSERT_EQ(r.kind, Kind::failure);
        EXPECT_EQ(r.error->kind(), EK::notRegularFile);
        EXPECT_EQ(r.error->description(), "Not a regular file: " + name);
    }
    // The picker's reads go the same way.
    EXPECT_EQ(ProfileImporter::readFileLimited(fifo, 100).status, LimitedRead::Status::notRegular);
}

TEST_F(EverydayProfilesTest, TheSizeLimitFitsOneMessageToTheDaemon) {
    // Text that grows when stored as UTF-8 is measured in its stored form.
    QString wide = QString::fromUtf8(kOvpn);
    wide += "# " + QString(ProfileImporter::maxConfigBytes / 3, QChar(0x20AC)) + "\n"; // 3 bytes each in UTF-8
    const auto r = importFile("wide.ovpn", encoded(QStringConverter::Utf16LE, wide));
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::fileTooLarge);
}

} // namespace
} // namespace tovi
