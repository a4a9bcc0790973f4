/*
 * Pins down what the importer makes of OpenVPN and WireGuard text files: the profile fields on
 * success, the error kind and wording on failure, and the list of files still needed in between.
 * Most tests are tables whose rows go through importFile, which writes the bytes to the temporary
 * folder and imports them synchronously; the last test drives the coroutine version instead. Log
 * checks come after the imports and search the lines collected so far in that test.
 */
#include "ImportFixtures.h"

#include "import/ProfileImporter.h"
#include "support/ToviTest.h"

#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

namespace tovi {
namespace {

using test::writeFile;
using Kind = ProfileImportResult::Kind;
using EK = ProfileImportError::Kind;

// What openvpn needs besides the directives a case is about: a CA and a login.
const QByteArray kCredentials = "auth-user-pass\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n";

// Has to stay below kCredentials: these objects are built in order of definition, and this one
// copies the other's text.
const QByteArray kOvpnInline = "client\n"
                               "dev tun\n"
                               "proto udp\n"
                               "remote 203.0.113.5 1194 udp\n" + kCredentials;

// Ends inside [Peer] with a newline, so a test can append peer keys. [Peer] occurs once, so
// replacing it with "X\n[Peer]" puts X into the [Interface] section.
const QByteArray kWireGuard = "[Interface]\n"
                              "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                              "Address = 10.0.0.2/32\n"
                              "\n"
                              "[Peer]\n"
                              "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                              "AllowedIPs = 0.0.0.0/0\n"
                              "Endpoint = 203.0.113.7:51820\n";

class ImporterTextTest : public test::ToviTest {
protected:
    // The extension in `name` matters as much as the data, since the same bytes give different
    // results as .ovpn, .conf or .tar.
    ProfileImportResult importFile(const QString &name, const QByteArray &data) {
        return ProfileImporter::importProfileSync(writeFile(tempPath(), name, data));
    }
    QStringList appLog() {
        // Lets posted work run first, so that log lines still on their way are included.
        settle();
        return syslog().texts("app");
    }
    bool logged(const QString &needle) {
        for (const QString &l : appLog())
            if (l.contains(needle))
                return true;
        return false;
    }
};

TEST_F(ImporterTextTest, NamesAndServerAddressesOfTextProfiles) {
    struct Case {
        const char *file;
        QByteArray text;
        const char *name;
        const char *server;
        VPNProtocol protocol;
    };
    const QByteArray psk = QByteArray(kWireGuard).append("PresharedKey = 8Q2e5DjKDiFXJQIzNt6ZO7h4o2hvVmZHgCwf4m1+y8Y=\n");
    // A name comment counts only for the stock file names: client.ovpn becomes Berlin, but
    // Client.ovpn stays Client. The value ends at the next colon ("a:b" gives "a"), and an empty
    // one gives an empty name, not the "Imported Profile" used when there is no comment. The "#{"
    // header yields "vpn-a (alice)" only on the first line; one blank line above it brings back
    // the file name. An IPv6 server gets brackets before its port, and a remote without a port is
    // shown without one.
    const QList<Case> cases = {
        {"Office.OVPN", kOvpnInline, "Office", "203.0.113.5:1194", VPNProtocol::openVPN},
        {"client.ovpn", "# Profile name: Berlin\n" + kOvpnInline, "Berlin", "203.0.113.5:1194", VPNProtocol::openVPN},
        {"Client.ovpn", "# Profile name: Berlin\n" + kOvpnInline, "Client", "203.0.113.5:1194", VPNProtocol::openVPN},
        {"profile.ovpn", "# name: a:b\n" + kOvpnInline, "a", "203.0.113.5:1194", VPNProtocol::openVPN},
        {"profile.ovpn", "# name:\n" + kOvpnInline, "", "203.0.113.5:1194", VPNProtocol::openVPN},
        {"profile.ovpn", kOvpnInline, "Imported Profile", "203.0.113.5:1194", VPNProtocol::openVPN},
        {"v6.ovpn", "client\ndev tun\nremote 2001:db8::5 1194\n" + kCredentials, "v6", "[2001:db8::5]:1194", VPNProtocol::openVPN},
        {"bare.ovpn", "client\ndev tun\nremote 203.0.113.5\n" + kCredentials, "bare", "203.0.113.5", VPNProtocol::openVPN},
        {"hdr.ovpn", "#{\n#\"server\": \"vpn-a\", \"user\": \"alice\"\n#}\n" + kOvpnInline, "vpn-a (alice)", "203.0.113.5:1194",
         VPNProtocol::openVPN},
        {"hdr.ovpn", "\n#{\n#\"server\": \"vpn-a\", \"user\": \"alice\"\n#}\n" + kOvpnInline, "hdr", "203.0.113.5:1194",
         VPNProtocol::openVPN},
        {"home.conf", kWireGuard, "home", "203.0.113.7:51820", VPNProtocol::wireGuard},
        {"psk.conf", psk, "psk", "203.0.113.7:51820", VPNProtocol::wireGuard},
        {"lower.conf", QByteArray(kWireGuard).replace("Endpoint = 203.0.113.7:51820", "endpoint=198.51.100.2:51820"), "lower",
         "198.51.100.2:51820", VPNProtocol::wireGuard},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = importFile(c.file, c.text);
        ASSERT_EQ(r.kind, Kind::success) << (r.error ? r.error->description().toStdString() : "");
        EXPECT_EQ(r.profile.name, QString::fromUtf8(c.name));
        EXPECT_EQ(r.profile.serverAddress, QString::fromUtf8(c.server));
        EXPECT_EQ(r.profile.protocolType, c.protocol);
        EXPECT_EQ(r.profile.rawConfig, QString::fromUtf8(c.text));
        EXPECT_FALSE(r.profile.id.isNull());
        EXPECT_FALSE(r.profile.isBuiltIn);
        EXPECT_FALSE(r.profile.allowCertExpired);
        EXPECT_FALSE(r.profile.allowLegacyCrypto);
        EXPECT_TRUE(r.profile.hasExplicitLegacyCrypto);
        EXPECT_FALSE(r.profile.hostedNodeId.has_value());
        EXPECT_FALSE(r.profile.twoFAFileId.has_value());
    }
    EXPECT_TRUE(logged("[Importer] Import successful: home (WireGuard)"));
    EXPECT_TRUE(logged("[Importer] Import successful: Office (OpenVPN)"));
    // The log shows the extension in lower case although the file is named Office.OVPN.
    EXPECT_TRUE(logged("[Importer] Starting import: Office.OVPN (.ovpn)"));
}

TEST_F(ImporterTextTest, BadInputGivesTheMatchingError) {
    QByteArray garbage;
    // The same bytes on every run. As 131 is odd, each 256 bytes in a row hold every value once,
    // so NUL and invalid UTF-8 are included: the second byte is 138, a continuation byte with
    // nothing to continue.
    for (int i = 0; i < 4096; ++i)
        garbage += char((i * 131 + 7) % 256);
    struct Case {
        const char *file;
        QByteArray data;
        EK kind;
        const char *description;
    };
    // A remote written as host:port counts as no remote at all, and so does an Endpoint behind a
    // comment sign. An empty .ovpn lists all its faults, one per line, while an empty .conf gets a
    // message about both protocols, since nothing in it tells which was meant.
    const QList<Case> cases = {
        {"x.txt", "hello", EK::unsupportedFormat, "Unsupported format"},
        {"none.ovpn", "client\ndev tun\n" + kCredentials, EK::invalidConfig, "Configuration invalid: Missing remote directive"},
        {"bad-remote.ovpn", "client\nremote 203.0.113.5:1194\n" + kCredentials, EK::invalidConfig,
         "Configuration invalid: Missing remote directive"},
        {"empty.ovpn", "", EK::invalidConfig,
         "Configuration invalid: Missing remote directive\nMissing CA certificate (ca)\n"
         "Missing client certificate and key (cert, key) or user login (auth-user-pass)"},
        {"empty.conf", "", EK::invalidConfig,
         "Configuration invalid: neither a WireGuard configuration (no [Interface] section) nor an OpenVPN "
         "configuration (no client, remote or dev directive)"},
        {"commented.conf", "[Peer]\n# Endpoint = 1.2.3.4:5\n", EK::invalidConfig, "Configuration invalid: Missing Endpoint"},
        {"garbage.ovpn", garbage, EK::notTextFile, "garbage.ovpn is not a text file"},
        {"garbage.conf", garbage, EK::notTextFile, "garbage.conf is not a text file"},
        {"garbage.tar", garbage, EK::tarExtractionFailed, "TAR extraction failed: not a TAR archive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = importFile(c.file, c.data);
        // Stops here unless the import failed, because the next lines read r.error.
        ASSERT_EQ(r.kind, Kind::failure);
        EXPECT_EQ(r.error->kind(), c.kind);
        EXPECT_EQ(r.error->description().toStdString(), c.description);
    }
    EXPECT_TRUE(logged("[Importer] Unsupported format: .txt"));
    EXPECT_TRUE(logged("Failed to read file: "));
    EXPECT_TRUE(logged("[Importer] Import failed: type=ProfileImportError, domain=Tovi.ProfileImportError, code=0"));
}

TEST_F(ImporterTextTest, MissingFileIsAReadFailure) {
    // Bypasses importFile, which would create the file.
    const auto r = ProfileImporter::importProfileSync(tempPath() + "/nope.ovpn");
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::fileReadFailed);
}

TEST_F(ImporterTextTest, OversizedFilesAreRefusedNamingTheFile) {
    // One byte over each limit, padded with comment lines so the text stays valid.
    for (const auto &[name, limit] : {std::pair{QString("huge.ovpn"), ProfileImporter::maxConfigBytes},
                                      std::pair{QString("huge.conf"), ProfileImporter::maxConfigBytes},
                                      std::pair{QString("huge.tar"), ProfileImporter::maxArchiveBytes}}) {
        SCOPED_TRACE(name.toStdString());
        QByteArray data = kOvpnInline;
        // Brings the data to exactly limit + 1 bytes. The text before it ends in a newline, so the
        // padding is one long comment. The .tar case isn't an archive at all, yet must report its
        // size and not a failed extraction.
        data += QByteArray(limit + 1 - data.size(), '#');
        const auto r = importFile(name, data);
        ASSERT_EQ(r.kind, Kind::failure);
        EXPECT_EQ(r.error->kind(), EK::fileTooLarge);
        EXPECT_EQ(r.error->description(), "File too large: " + name);
    }
    EXPECT_TRUE(logged("[Importer] TAR archive exceeds size limit"));
    // Exactly at the limit is still read.
    QByteArray atLimit = kOvpnInline;
    // The limit itself is allowed: the same kind of padding, one byte shorter, must import.
    atLimit += QByteArray(ProfileImporter::maxConfigBytes - atLimit.size(), '#');
    EXPECT_EQ(importFile("limit.ovpn", atLimit).kind, Kind::success);
}

TEST_F(ImporterTextTest, ConfigurationsTheDaemonWouldRefuseAreRefusedAtImport) {
    struct Case {
        const char *file;
        QByteArray text;
        const char *named; // the directive or key the error must name
    };
    // The port rows show that only some spellings pass: 0x50 and 080 are refused although both
    // could be read as 80. script-security stands after a closed connection block, so the check
    // has to go on past the block. The WireGuard rows put their key in front of [Peer], which
    // keeps it in [Interface].
    const QList<Case> cases = {
        {"up.ovpn", "client\nremote 203.0.113.5 1194\nup /bin/sh\n", "\"up\""},
        {"plugin.ovpn", "client\nremote 203.0.113.5 1194\nplugin /tmp/x.so\n", "\"plugin\""},
        {"log.ovpn", "client\nremote 203.0.113.5 1194\nlog /etc/passwd\n", "\"log\""},
        {"mgmt.ovpn", "client\nremote 203.0.113.5 1194\nmanagement 127.0.0.1 7505\n", "\"management\""},
        {"conn.ovpn", "client\n<connection>\nremote 203.0.113.5 1194\n</connection>\nscript-security 2\n", "\"script-security\""},
        {"lport-name.ovpn", "client\nremote 203.0.113.5 1194\nlport domain\n", "\"lport\""},
        {"lport-hex.ovpn", "client\nremote 203.0.113.5 1194\nlport 0x50\n", "\"lport\""},
        {"port-name.ovpn", "client\nremote 203.0.113.5 1194\nnobind\nport https\n", "\"port\""},
        {"lport-80.ovpn", "client\nremote 203.0.113.5 1194\nlport 080\n", "\"lport\""},
        {"postup.conf", QByteArray(kWireGuard).replace("[Peer]", "PostUp = /bin/sh -c id\n[Peer]"), "PostUp"},
        {"preup.conf", QByteArray(kWireGuard).replace("[Peer]", "PreUp = id\n[Peer]"), "PreUp"},
        {"save.conf", QByteArray(kWireGuard).replace("[Peer]", "SaveConfig = true\n[Peer]"), "SaveConfig"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = importFile(c.file, c.text);
        ASSERT_EQ(r.kind, Kind::failure);
        EXPECT_EQ(r.error->kind(), EK::invalidConfig);
        // A substring test, because the OpenVPN rows have no CA or login and the description may
        // list other faults too.
        EXPECT_TRUE(r.error->description().contains(QString::fromUtf8(c.named), Qt::CaseInsensitive))
            << r.error->description().toStdString();
    }
}

TEST_F(ImporterTextTest, EveryRefusedWireGuardLineIsNamed) {
    // Closes with [Peer] to put back the header that the replacement takes out.
    QByteArray hooks = "PostUp = iptables -A x\nPostUp = ip6tables -A x\nPreDown = iptables -D x\n"
                       "postdown = ip6tables -D x\n[Peer]";
    const QByteArray text = QByteArray(kWireGuard).replace("[Peer]", hooks);
    const int first = int(text.left(text.indexOf("PostUp")).count('\n')) + 1;
    const auto r = importFile("hooks.conf", text);
    ASSERT_EQ(r.kind, Kind::failure);
    const QString d = r.error->description();
    // The last hook is written "postdown" in the file but must be reported as "PostDown".
    for (const auto &[line, key] : QList<std::pair<int, QString>>{
             {first, "PostUp"}, {first + 1, "PostUp"}, {first + 2, "PreDown"}, {first + 3, "PostDown"}})
        EXPECT_TRUE(d.contains(QStringLiteral("Line %1: the key \"%2\"").arg(line).arg(key))) << d.toStdString();

    // A different fault before the hooks is named with them.
    const auto both = importFile("both.conf", QByteArray(text).replace("10.0.0.2/32", "ten"));
    ASSERT_EQ(both.kind, Kind::failure);
    EXPECT_TRUE(both.error->description().contains("\"Address\"")) << both.error->description().toStdString();
    EXPECT_TRUE(both.error->description().contains("\"PostDown\"")) << both.error->description().toStdString();
}

TEST_F(ImporterTextTest, ExternalFilesGiveNeedsCerts) {
    const QByteArray text = "client\nremote 203.0.113.5 1194\nca ca.crt\ncert client.crt\nkey client.key\n";
    const auto r = importFile("ext.ovpn", text);
    ASSERT_EQ(r.kind, Kind::needsCerts);
    // The order counts in this comparison: the references come in the order of their directives.
    EXPECT_EQ(r.missingFiles, (QList<CertReference>{{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "client.key"}}));
    EXPECT_EQ(r.profile.rawConfig, QString::fromUtf8(text));
    EXPECT_TRUE(logged("[Importer] Detected 3 external file references; user selection required"));
    EXPECT_TRUE(logged("[Importer] Certificate file selection required: ext; count=3 files"));

    const auto p = importFile("p12.ovpn", "client\nremote 203.0.113.5 1194\npkcs12 \"My Certs/client.p12\"\n");
    ASSERT_EQ(p.kind, Kind::needsCerts);
    // The quotes are gone, while the space and the folder inside them are kept.
    EXPECT_EQ(p.missingFiles, (QList<CertReference>{{"pkcs12", "My Certs/client.p12"}}));
}

TEST_F(ImporterTextTest, ImportRunsOnAWorkerThreadThroughATask) {
    const QString path = writeFile(tempPath(), "async.ovpn", kOvpnInline);
    ProfileImporter importer;
    QThread *mainThread = QThread::currentThread();
    bool done = false;
    ProfileImportResult result;
    auto task = [&]() -> QCoro::Task<void> {
        result = co_await importer.importProfile(path);
        // After co_await the coroutine must be back on the main thread. EXPECT is needed here,
        // since ASSERT contains a plain return, which a coroutine can't have.
        EXPECT_EQ(QThread::currentThread(), mainThread);
        done = true;
    };
    auto t = task();
    // Without this loop the main thread would process no events while it waits. `done` is set last
    // in the coroutine, so `result` is complete once the loop sees it.
    for (int i = 0; i < 2000 && !done; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(result.kind, Kind::success);
    EXPECT_EQ(result.profile.name, "async");
}

} // namespace
} // namespace tovi
