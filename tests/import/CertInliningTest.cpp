#include "ImportFixtures.h"

#include "import/ProfileImporter.h"
#include "support/ToviTest.h"

namespace tovi {
namespace {

using Kind = ProfileImportResult::Kind;
using EK = ProfileImportError::Kind;

const QString kStatic = "-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef\n-----END OpenVPN Static key V1-----";
const QString kCert = "-----BEGIN CERTIFICATE-----\nMIIBAA==\n-----END CERTIFICATE-----";
const QString kKey = "-----BEGIN PRIVATE KEY-----\nMIIBAA==\n-----END PRIVATE KEY-----";

class CertInliningTest : public test::ToviTest {};

TEST_F(CertInliningTest, ReferencesAreEveryFileNamingLine) {
    struct Case {
        const char *label;
        QString text;
        QList<CertReference> refs;
    };
    const QList<Case> cases = {
        {"three in order", "ca ca.crt\ncert client.crt\nkey client.key\n",
         {{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "client.key"}}},
        // A block of the same tag does not excuse a line that names a file.
        {"block and file", "<ca>\n" + kCert + "\n</ca>\nca ca.crt\ncert c.crt\n", {{"ca", "ca.crt"}, {"cert", "c.crt"}}},
        // A comment mentioning a tag hides nothing.
        {"comment tag", "# paste the <cert> block below\ncert client.crt\n", {{"cert", "client.crt"}}},
        {"inline marker", "ca [inline]\n<ca>\n" + kCert + "\n</ca>\n", {}},
        {"quoted path", "ca \"My Certs/ca.crt\"\n", {{"ca", "My Certs/ca.crt"}}},
        {"capitals", "CA ca.crt\n", {}},
        {"tls-auth direction", "tls-auth ta.key 1\n", {{"tls-auth", "ta.key"}}},
        {"beyond the basic table",
         "tls-crypt-v2 v2.key\nsecret static.key 0\nauth-user-pass creds.txt\ndh dh.pem\ncrl-verify crl.pem\nextra-certs x.pem\n",
         {{"tls-crypt-v2", "v2.key"}, {"secret", "static.key"}, {"auth-user-pass", "creds.txt"}, {"dh", "dh.pem"},
          {"crl-verify", "crl.pem"}, {"extra-certs", "x.pem"}}},
        {"prompt is no file", "auth-user-pass\n", {}},
        {"inside a block", "<auth-user-pass>\nca x\n</auth-user-pass>\n", {}},
        {"inside connection", "<connection>\nremote 203.0.113.1 1194\nhttp-proxy-user-pass p.txt\n</connection>\n",
         {{"http-proxy-user-pass", "p.txt"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ProfileImporter::externalReferences(c.text), c.refs);
    }
}

TEST_F(CertInliningTest, InliningPutsBlocksWhereTheLinesWere) {
    struct Case {
        const char *label;
        QString config;
        QList<CertSelection> picks;
        QString expected;
    };
    const QList<Case> cases = {
        {"tls-auth with direction", "client\ntls-auth ta.key 1\nverb 3", {{"tls-auth", "\n\n" + kStatic + "\n"}},
         "client\nkey-direction 1\n<tls-auth>\n" + kStatic + "\n</tls-auth>\nverb 3"},
        {"tls-auth without direction", "tls-auth ta.key", {{"tls-auth", kStatic}}, "<tls-auth>\n" + kStatic + "\n</tls-auth>"},
        {"tls-crypt never gets a direction", "tls-crypt tc.key 1", {{"tls-crypt", kStatic}},
         "<tls-crypt>\n" + kStatic + "\n</tls-crypt>"},
        {"secret with direction", "secret s.key 0", {{"secret", kStatic}}, "key-direction 0\n<secret>\n" + kStatic + "\n</secret>"},
        {"unpicked lines stay", "ca ca.crt\ncert c.crt", {{"cert", kCert}}, "ca ca.crt\n<cert>\n" + kCert + "\n</cert>"},
        {"unknown directive", "ca ca.crt", {{"verb", "x"}}, "ca ca.crt"},
        {"no matching line", "client", {{"ca", kCert}}, "client"},
        // openvpn keeps only the last ca: the result holds one block, the last pick.
        {"two ca lines", "ca a.crt\nverb 3\nca b.crt", {{"ca", kCert}, {"ca", kCert + "\n" + kCert}},
         "verb 3\n<ca>\n" + kCert + "\n" + kCert + "\n</ca>"},
        {"replaces an existing block", "<ca>\nold\n</ca>\nca a.crt", {{"ca", kCert}}, "<ca>\n" + kCert + "\n</ca>"},
        {"refuses content that closes the block", "ca a.crt", {{"ca", kCert + "\n</ca>\nup /bin/sh\n<ca>"}}, "ca a.crt"},
        {"refuses a key as a certificate", "cert c.crt", {{"cert", kCert + "\n" + kKey}}, "cert c.crt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ProfileImporter::inlineSelectedFiles(c.picks, c.config), c.expected);
    }
}

TEST_F(CertInliningTest, PickedContentMustHaveTheExpectedShape) {
    struct Case {
        const char *directive;
        QString content;
        bool ok;
    };
    const QString v2 = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\nAAAA\n-----END OpenVPN tls-crypt-v2 client key-----";
    const QString attrs = "Bag Attributes\n    localKeyID: 01 02\nsubject=CN = x\n" + kCert;
    const QList<Case> cases = {
        {"ca", kCert, true},
        {"ca", kCert + "\n" + kCert, true},
        {"ca", attrs, true},
        {"ca", "", false},
        {"ca", "just some text", false},
        {"ca", kCert + "\n" + kKey, false},
        {"ca", "-----BEGIN CERTIFICATE-----\nMIIB", false},
        {"ca", "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----", false},
        {"ca", kCert + "\n</ca>", false},
        {"cert", kStatic, false},
        {"key", kKey, true},
        {"key", "-----BEGIN EC PARAMETERS-----\nBggq\n-----END EC PARAMETERS-----\n-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----", true},
        {"key", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----", true},
        {"key", kCert, false},
        {"tls-auth", kStatic, true},
        {"tls-crypt", kStatic, true},
        {"secret", kStatic, true},
        {"tls-auth", kCert, false},
        {"tls-crypt-v2", v2, true},
        {"tls-crypt-v2", kStatic, false},
        {"dh", "-----BEGIN DH PARAMETERS-----\nMIIB\n-----END DH PARAMETERS-----", true},
        {"crl-verify", "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----", true},
        {"auth-user-pass", "alice\nsecret", true},
        {"auth-user-pass", "alice\nsecret\nmore", false},
        {"auth-user-pass", "alice\n</auth-user-pass>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.directive) + ": " + c.content.left(40).toStdString());
        EXPECT_EQ(!ProfileImporter::pickedContentProblem(c.directive, c.content).has_value(), c.ok);
    }
}

TEST_F(CertInliningTest, CompletingAnImportInlinesAndChecksTheResult) {
    VPNProfile pending;
    pending.name = "p";
    pending.protocolType = VPNProtocol::openVPN;
    pending.rawConfig = "client\nremote 203.0.113.5 1194\nauth-user-pass\nca ca.crt\ntls-auth ta.key 1\n";

    auto r = ProfileImporter::completeWithPickedFiles(pending, {{"ca", kCert}, {"tls-auth", kStatic}}, std::nullopt, {});
    ASSERT_EQ(r.kind, Kind::success);
    EXPECT_EQ(r.profile.rawConfig, "client\nremote 203.0.113.5 1194\nauth-user-pass\n<ca>\n" + kCert + "\n</ca>\nkey-direction 1\n<tls-auth>\n"
                                       + kStatic + "\n</tls-auth>\n");
    EXPECT_TRUE(ProfileImporter::externalReferences(r.profile.rawConfig).isEmpty());

    // A profile is never complete while it still names a local file.
    r = ProfileImporter::completeWithPickedFiles(pending, {{"ca", kCert}}, std::nullopt, {});
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::certificatesMissing);
    EXPECT_EQ(r.error->description(), "Certificate files missing: tls-auth");

    r = ProfileImporter::completeWithPickedFiles(pending, {{"ca", "hello"}, {"tls-auth", kStatic}}, std::nullopt, {});
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::invalidPickedFile);
    EXPECT_TRUE(r.error->description().startsWith("Invalid certificate file: ca: "));
}

TEST_F(CertInliningTest, PKCS12PEMReplacesTheLineAndKeepsOneBlockPerTag) {
    const PKCS12PEM pem{"CA1", "CERT", "KEY"};
    struct Case {
        const char *label;
        QString config;
        PKCS12PEM pem;
        QString expected;
    };
    const QList<Case> cases = {
        {"middle line", "client\npkcs12 c.p12\nverb 3", pem,
         "client\nverb 3\n<ca>\nCA1\n</ca>\n<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>"},
        {"no ca", "pkcs12 c.p12", {"", "CERT", "KEY"}, "<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>"},
        // With a CA of its own the bundle's CAs become chain certificates.
        {"existing ca block", "<ca>\nMINE\n</ca>\npkcs12 c.p12", pem,
         "<ca>\nMINE\n</ca>\n<extra-certs>\nCA1\n</extra-certs>\n<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>"},
        {"existing extra-certs", "<ca>\nMINE\n</ca>\n<extra-certs>\nX\n</extra-certs>\npkcs12 c.p12", pem,
         "<ca>\nMINE\n</ca>\n<extra-certs>\nX\nCA1\n</extra-certs>\n<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>"},
        {"existing cert block", "<cert>\nOLD\n</cert>\npkcs12 c.p12", {"", "CERT", "KEY"},
         "<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ProfileImporter::inlinePKCS12PEM(c.config, c.pem), c.expected);
    }
}

} // namespace
} // namespace tovi
