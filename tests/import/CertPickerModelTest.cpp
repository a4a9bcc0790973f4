#include "ImportFixtures.h"

#include "import/CertPickerModel.h"
#include "import/PendingImportQueue.h"
#include "support/ToviTest.h"

namespace tovi {
namespace {

using test::writeFile;

const QByteArray kCert = "-----BEGIN CERTIFICATE-----\nMIIBAA==\n-----END CERTIFICATE-----\n";
const QByteArray kStatic = "-----BEGIN OpenVPN Static key V1-----\n00ff\n-----END OpenVPN Static key V1-----\n";

class CertPickerModelTest : public test::ImportTest {};

TEST_F(CertPickerModelTest, LabelsExtensionsAndHeight) {
    EXPECT_EQ(CertPickerModel::label("key"), "Client Key");
    EXPECT_EQ(CertPickerModel::label("pkcs12"), "PKCS#12 Certificate");
    EXPECT_EQ(CertPickerModel::label("dh"), "dh");
    EXPECT_EQ(CertPickerModel::label("http-proxy-user-pass"), "Proxy Credentials");
    EXPECT_EQ(CertPickerModel::allowedExtensions("key"), (QStringList{"pem", "key"}));
    EXPECT_EQ(CertPickerModel::allowedExtensions("extra-certs"), (QStringList{"pem", "crt", "cer"}));
    EXPECT_EQ(CertPickerModel::allowedExtensions("pkcs12"), (QStringList{"p12", "pfx"}));
    EXPECT_TRUE(CertPickerModel::allowedExtensions("secret").isEmpty());
    EXPECT_EQ(CertPickerModel::nameFilter("key"), "Client Key (*.pem *.key)");
    EXPECT_EQ(CertPickerModel::sheetHeight(1), 280);
    EXPECT_EQ(CertPickerModel::sheetHeight(3), 440);
    EXPECT_EQ(CertPickerModel::sheetHeight(4), 450);
    EXPECT_EQ(CertPickerModel::sheetHeight(9), 450);
}

TEST_F(CertPickerModelTest, ImportIsReadyOnceEveryRowHasAFile) {
    CertPickerModel model({{"ca", "ca.crt"}, {"tls-auth", "ta.key"}, {"ca", "other.crt"}, {"pkcs12", "c.p12"}});
    EXPECT_FALSE(model.allFilesSelected());
    EXPECT_TRUE(model.readPickedFile(writeFile(tempPath(), "ca.pem", kCert), "ca"));
    EXPECT_TRUE(model.readPickedFile(writeFile(tempPath(), "ta.key", kStatic), "tls-auth"));
    EXPECT_FALSE(model.allFilesSelected());
    EXPECT_TRUE(model.readPickedFile(writeFile(tempPath(), "c.p12", "\x30\x82\x01\xff"), "pkcs12"));
    EXPECT_TRUE(model.allFilesSelected());
    model.setP12Pswd("pw");

    const auto done = model.submit();
    // A directive listed twice is handed over twice with the same content.
    EXPECT_EQ(done.selections, (QList<CertSelection>{{"ca", kCert}, {"tls-auth", kStatic}, {"ca", kCert}, {"pkcs12", "(binary)"}}));
    EXPECT_EQ(done.p12RawData, QByteArray("\x30\x82\x01\xff"));
    EXPECT_EQ(done.password, "pw");
    EXPECT_EQ(model.selection("pkcs12")->fileName, "c.p12");

    EXPECT_TRUE(CertPickerModel(QList<CertReference>{}).allFilesSelected());
}

TEST_F(CertPickerModelTest, ANewPickReplacesTheOldOne) {
    CertPickerModel model(QList<CertReference>{{"ca", "ca.crt"}});
    model.readPickedFile(writeFile(tempPath(), "first.pem", kCert), "ca");
    model.readPickedFile(writeFile(tempPath(), "second.pem", kCert + kCert), "ca");
    EXPECT_EQ(model.selection("ca")->fileName, "second.pem");
    EXPECT_EQ(model.submit().selections.first().content, QString::fromUtf8(kCert + kCert));
}

TEST_F(CertPickerModelTest, UnusableFilesAreRefusedWithAReason) {
    struct Case {
        const char *label;
        const char *directive;
        QString path;
        const char *problem;
        const char *log;
    };
    const QList<Case> cases = {
        {"not UTF-8 (DER)", "ca", writeFile(tempPath(), "ca.der", "\x30\x82\xff\xfe"), "Cannot read ca.der",
         "[Importer] Failed to read certificate file: "},
        {"missing", "ca", tempPath() + "/nope.pem", "Cannot read nope.pem", "[Importer] Failed to read certificate file: "},
        {"plain text", "ca", writeFile(tempPath(), "notes.pem", "hello"), "notes.pem is not usable here", "[Importer] Refused certificate file"},
        {"injection", "ca", writeFile(tempPath(), "evil.pem", kCert + "</ca>\nup /bin/sh\n<ca>\n"), "evil.pem is not usable here", "contains"},
        {"key for cert", "tls-auth", writeFile(tempPath(), "c.pem", kCert), "c.pem is not usable here", "expected an OpenVPN static key"},
        {"huge", "ca", writeFile(tempPath(), "big.pem", QByteArray(ProfileImporter::maxConfigBytes + 1, 'A')), "File too large: big.pem",
         "file too large: big.pem"},
        {"folder as bundle", "pkcs12", tempPath(), "Not a regular file: ", "not a regular file"},
        {"device", "ca", "/dev/zero", "Not a regular file: zero", "not a regular file: zero"},
        {"huge bundle", "pkcs12", writeFile(tempPath(), "big.p12", QByteArray(ProfileImporter::maxBundleBytes + 1, 'A')),
         "File too large: big.p12", "file too large: big.p12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CertPickerModel model(QList<CertReference>{{c.directive, "x"}});
        EXPECT_FALSE(model.readPickedFile(c.path, c.directive));
        EXPECT_FALSE(model.selection(c.directive));
        EXPECT_FALSE(model.allFilesSelected());
        EXPECT_TRUE(model.problem(c.directive).startsWith(QString::fromUtf8(c.problem))) << model.problem(c.directive).toStdString();
        EXPECT_TRUE(logged(c.log));
    }
    // A refused pick keeps the earlier good one.
    CertPickerModel model(QList<CertReference>{{"ca", "x"}});
    model.readPickedFile(writeFile(tempPath(), "good.pem", kCert), "ca");
    model.readPickedFile(writeFile(tempPath(), "bad.pem", "hello"), "ca");
    EXPECT_EQ(model.selection("ca")->fileName, "good.pem");
    EXPECT_FALSE(model.problem("ca").isEmpty());
}

TEST_F(CertPickerModelTest, EveryImportOfABatchThatNeedsFilesGetsItsTurn) {
    PendingImportQueue queue;
    const QStringList files{"a.ovpn", "b.ovpn", "ok.ovpn", "c.ovpn"};
    for (const QString &f : files) {
        const QByteArray base = "client\nremote 203.0.113.1 1194\nauth-user-pass\n";
        const QByteArray text = f == "ok.ovpn" ? base + "<ca>\n" + kCert + "</ca>\n" : base + "ca " + f.toUtf8() + ".crt\n";
        queue.enqueue(ProfileImporter::importProfileSync(writeFile(tempPath(), f, text)));
    }
    ASSERT_EQ(queue.size(), 3);
    QStringList seen;
    while (auto p = queue.current()) {
        seen << p->profile.name;
        const auto r = ProfileImporter::completeWithPickedFiles(p->profile, {{"ca", kCert}}, std::nullopt, {});
        EXPECT_EQ(r.kind, ProfileImportResult::Kind::success);
        queue.advance();
    }
    EXPECT_EQ(seen, (QStringList{"a", "b", "c"}));
    EXPECT_TRUE(queue.isEmpty());
}

} // namespace
} // namespace tovi
