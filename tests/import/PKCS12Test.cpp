#include "ImportFixtures.h"

#include "import/ProfileImporter.h"
#include "support/ToviTest.h"

#include <QDir>
#include <QFile>

namespace tovi {
namespace {

using test::CertFixture;
using Kind = ProfileImportResult::Kind;
using EK = ProfileImportError::Kind;

class PKCS12Test : public test::ImportTest {
protected:
    // Staging folders go to a temporary folder of this test alone, so
    // parallel tests cannot see each other's.
    void SetUp() override {
        test::ToviTest::SetUp();
        m_oldTmp = qgetenv("TMPDIR");
        QDir().mkpath(tempPath() + "/tmp");
        qputenv("TMPDIR", (tempPath() + "/tmp").toLocal8Bit());
    }
    void TearDown() override {
        qputenv("TMPDIR", m_oldTmp);
        test::ToviTest::TearDown();
    }
    QByteArray m_oldTmp;
    // A stand-in for the openssl tool: a shell script in the test folder.
    QString fakeTool(const QByteArray &body) {
        const QString path = tempPath() + "/fake-openssl";
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\n" + body);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QStringList stagingFolders() {
        return QDir(QDir::tempPath()).entryList({"tovi-p12-*"}, QDir::Dirs);
    }
};

TEST_F(PKCS12Test, InProcessConversionPairsTheKeyWithItsCertificate) {
    const CertFixture &f = CertFixture::shared();
    struct Case {
        const char *label;
        QByteArray bundle;
        QString password;
        QStringList ca;
    };
    const QList<Case> cases = {
        {"typed password", f.p12, "secret", {f.caPem}},
        {"empty password", f.p12Empty, "", {f.caPem}},
        {"empty password, wrong one typed", f.p12Empty, "typo", {f.caPem}},
        {"legacy ciphers", f.p12Legacy, "secret", {f.caPem}},
        {"two CA certificates", f.p12TwoCA, "secret", {f.caPem, f.otherCaPem}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto pem = ProfileImporter::convertPKCS12InProcess(c.bundle, c.password);
        ASSERT_TRUE(pem);
        EXPECT_EQ(pem->cert, f.certPem);
        EXPECT_TRUE(pem->key.startsWith("-----BEGIN PRIVATE KEY-----"));
        for (const QString &expected : c.ca)
            EXPECT_TRUE(pem->ca.contains(expected));
        EXPECT_EQ(pem->ca.count("BEGIN CERTIFICATE"), c.ca.size());
        // The exported key is the client's: its PEM matches the key file's public half.
        EXPECT_TRUE(ProfileImporter::extractPEM(pem->cert + "\n" + pem->key).has_value());
    }
    EXPECT_TRUE(logged("[Importer] PKCS12 conversion succeeded using the OpenSSL library"));
    // The tool is not needed when the library opens the bundle.
    EXPECT_TRUE(ProfileImporter::convertPKCS12(f.p12, "secret", "/nonexistent/openssl"));
}

TEST_F(PKCS12Test, WrongPasswordFailsEveryMethod) {
    const CertFixture &f = CertFixture::shared();
    EXPECT_FALSE(ProfileImporter::convertPKCS12(f.p12, "wrong"));
    EXPECT_TRUE(logged("[Importer] PKCS12 import failed: "));
    EXPECT_TRUE(logged("[Importer] openssl pkcs12 failed: exit=1 overflow=false timeout=false"));
    EXPECT_TRUE(logged("[Importer] All PKCS12 conversion methods failed"));
    EXPECT_FALSE(ProfileImporter::convertPKCS12("not a bundle", "", "/nonexistent/openssl"));
    EXPECT_TRUE(logged("[Importer] Failed to run openssl: "));
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(PKCS12Test, ToolFallbackReadsTheRealTool) {
    const CertFixture &f = CertFixture::shared();
    for (const QByteArray &bundle : {f.p12, f.p12Legacy}) {
        const auto pem = ProfileImporter::convertPKCS12WithOpenSSL(bundle, "secret");
        ASSERT_TRUE(pem);
        EXPECT_EQ(pem->cert, f.certPem);
        EXPECT_EQ(pem->ca, f.caPem);
        EXPECT_TRUE(pem->key.contains("PRIVATE KEY-----"));
    }
    EXPECT_TRUE(logged("[Importer] PKCS12 conversion succeeded using openssl: 1 cert + 1 CA + key"));
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(PKCS12Test, ToolGetsThePasswordOnStandardInputOnly) {
    // The fake tool records its arguments and its standard input.
    const QString argsFile = tempPath() + "/args";
    const QString stdinFile = tempPath() + "/stdin";
    const CertFixture &f = CertFixture::shared();
    const QString tool = fakeTool(QString("echo \"$@\" > '%1'\ncat > '%2'\ncat '%3/client.crt' '%3/client.key'\n")
                                      .arg(argsFile, stdinFile, f.dir)
                                      .toUtf8());
    const auto pem = ProfileImporter::convertPKCS12WithOpenSSL("bundle-bytes", "pa ss", tool);
    ASSERT_TRUE(pem);
    QFile a(argsFile), s(stdinFile);
    a.open(QIODevice::ReadOnly);
    s.open(QIODevice::ReadOnly);
    const QString args = QString::fromUtf8(a.readAll());
    EXPECT_TRUE(args.startsWith("pkcs12 -in " + tempPath() + "/tmp/tovi-p12-")) << args.toStdString();
    EXPECT_TRUE(args.trimmed().endsWith("input.p12 -nodes -passin stdin"));
    EXPECT_FALSE(args.contains("pa ss"));
    EXPECT_EQ(s.readAll(), "pa ss\n");
    EXPECT_TRUE(stagingFolders().isEmpty());
}

TEST_F(PKCS12Test, ToolFailuresAreBoundedAndReported) {
    const CertFixture &f = CertFixture::shared();
    struct Case {
        const char *label;
        QByteArray script;
        const char *log;
        double timeout = 10;
    };
    const QList<Case> cases = {
        {"exit status, retried with -legacy",
         "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\nexit 3\n", "[Importer] openssl pkcs12 failed: exit=3 overflow=false timeout=false"},
        {"overflow", "head -c 5000000 /dev/zero\n", "overflow=true timeout=false"},
        {"hang", "exec sleep 30\n", "overflow=false timeout=true", 0.5},
        {"hang ignoring TERM", "trap '' TERM\nwhile :; do sleep 1; done\n", "timeout=true", 0.5},
        {"not UTF-8", "printf '\\377\\376'\n", "[Importer] openssl output is not UTF-8"},
        {"certificates only", QString("cat '%1/client.crt'\n").arg(f.dir).toUtf8(),
         "[Importer] No certificate or private key found in openssl PEM output"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        syslog().clear();
        const QString tool = fakeTool(c.script);
        EXPECT_FALSE(ProfileImporter::convertPKCS12WithOpenSSL("b", "", tool, c.timeout));
        EXPECT_TRUE(logged(c.log));
        EXPECT_TRUE(stagingFolders().isEmpty());
    }
    QFile calls(tempPath() + "/calls");
    calls.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = calls.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_FALSE(lines[0].contains("-legacy"));
    EXPECT_TRUE(lines[1].endsWith("-legacy"));
}

TEST_F(PKCS12Test, RunProcessKillsAToolThatIgnoresTerminate) {
    const QString tool = fakeTool("trap '' TERM\nwhile :; do sleep 1; done\n");
    const ProcessRunResult r = ProfileImporter::runProcess(tool, {}, {}, 100, 0.3, 0.2);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.overflow);
    EXPECT_THROW(ProfileImporter::runProcess("/nonexistent/tool", {}, {}, 100, 1), std::runtime_error);
}

TEST_F(PKCS12Test, ToolOutputIsPairedByPublicKey) {
    const CertFixture &f = CertFixture::shared();
    // The CA comes first, as some bundles list it; the client cert is still found.
    const QString out = "Bag Attributes\n" + f.caPem + "\nsubject=CN = client\n" + f.certPem + "\n" + f.otherCaPem + "\n" + f.keyPem + "\n";
    const auto pem = ProfileImporter::extractPEM(out);
    ASSERT_TRUE(pem);
    EXPECT_EQ(pem->cert, f.certPem);
    EXPECT_EQ(pem->ca, f.caPem + "\n" + f.otherCaPem);
    EXPECT_EQ(pem->key, f.keyPem);
    EXPECT_TRUE(logged("[Importer] PKCS12 conversion succeeded using openssl: 1 cert + 2 CA + key"));

    // A key with no certificate of its own gives nothing.
    EXPECT_FALSE(ProfileImporter::extractPEM(f.caPem + "\n" + f.keyPem));
    EXPECT_TRUE(logged("[Importer] No certificate matching the private key in openssl PEM output"));
    // An encrypted key block does not count.
    EXPECT_FALSE(ProfileImporter::extractPEM(f.certPem + "\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nAA\n-----END ENCRYPTED PRIVATE KEY-----"));
}

TEST_F(PKCS12Test, CompletingAPKCS12Import) {
    const CertFixture &f = CertFixture::shared();
    VPNProfile pending;
    pending.protocolType = VPNProtocol::openVPN;
    pending.rawConfig = "client\nremote 203.0.113.5 1194\npkcs12 client.p12\n";
    const QList<CertSelection> picks{{"pkcs12", "(binary)"}};
    auto r = ProfileImporter::completeWithPickedFiles(pending, picks, f.p12, "secret");
    ASSERT_EQ(r.kind, Kind::success);
    EXPECT_FALSE(r.profile.rawConfig.contains("pkcs12"));
    EXPECT_TRUE(r.profile.rawConfig.contains("<cert>\n" + f.certPem + "\n</cert>"));
    EXPECT_TRUE(r.profile.rawConfig.contains("<ca>\n" + f.caPem + "\n</ca>"));
    EXPECT_TRUE(r.profile.rawConfig.contains("<key>\n-----BEGIN PRIVATE KEY-----"));

    r = ProfileImporter::completeWithPickedFiles(pending, picks, f.p12, "wrong");
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::pkcs12ConversionFailed);

    r = ProfileImporter::completeWithPickedFiles(pending, picks, QByteArray(ProfileImporter::maxBundleBytes + 1, 'x'), "");
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::fileTooLarge);

    // Without the bytes the pkcs12 line is still there, so nothing is complete.
    r = ProfileImporter::completeWithPickedFiles(pending, picks, std::nullopt, "");
    ASSERT_EQ(r.kind, Kind::failure);
    EXPECT_EQ(r.error->kind(), EK::certificatesMissing);
}

} // namespace
} // namespace tovi
