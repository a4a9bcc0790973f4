/*
 * Takes a configuration file through import and into storage, then looks at both sides of the
 * result. The text kept under the storage key must not contain the private material, while
 * resolving a stored profile must give back the full configuration. Profiles that name external
 * files take a detour: the importer answers needsCerts, a CertPickerModel gathers the files, and a
 * completion call yields the profile that is stored.
 */
#include "ImportFixtures.h"

#include "import/CertPickerModel.h"
#include "import/ProfileImporter.h"
#include "storage/Keychain.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"
#include "support/ToviTest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

namespace tovi {
namespace {

using test::CertFixture;
using test::writeFile;
using Kind = ProfileImportResult::Kind;

const QString kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
const QString kPSK = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// From file to stored profile: what the main window does with an import.
class ImportToStorageTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Each test starts with the migration flag already true, set once the base fixture is
        // ready.
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    }
    // The raw stored bytes, before any secret is resolved back into them. A value must exist under
    // the key, so call this after addOrUpdate has succeeded.
    QString storedText() { return QString::fromUtf8(*defaults().data(ProfileStorage::storageKey)); }
};

TEST_F(ImportToStorageTest, WireGuardKeysEndInTheSecretBundle) {
    const QByteArray text = ("[Interface]\nPrivateKey = " + kPrivateKey + "\nAddress = 10.0.0.2/32\n\n[Peer]\n"
                             "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nPresharedKey = " + kPSK
                             + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.7:51820\n")
                                .toUtf8();
    const auto r = ProfileImporter::importProfileSync(writeFile(tempPath(), "home.conf", text));
    ASSERT_EQ(r.kind, Kind::success);
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(r.profile));
    EXPECT_FALSE(storedText().contains(kPrivateKey));
    EXPECT_FALSE(storedText().contains(kPSK));
    const auto stored = ProfileStorage::shared().profile(r.profile.id);
    ASSERT_TRUE(stored);
    // An exact comparison: both keys must return to their own lines, with the rest of the text
    // unchanged.
    EXPECT_EQ(ProfileSecretStore::resolveConfig(*stored), QString::fromUtf8(text));
}

TEST_F(ImportToStorageTest, PickedCertificateFilesCompleteTheProfile) {
    const CertFixture &f = CertFixture::shared();
    const QString ovpn = "client\ndev tun\nremote 203.0.113.5 1194 udp\nca ca.crt\ncert client.crt\nkey client.key\n";
    const auto r = ProfileImporter::importProfileSync(writeFile(tempPath(), "office.ovpn", ovpn.toUtf8()));
    ASSERT_EQ(r.kind, Kind::needsCerts);

    CertPickerModel picker(r.missingFiles);
    ASSERT_TRUE(picker.readPickedFile(f.dir + "/ca.crt", "ca"));
    ASSERT_TRUE(picker.readPickedFile(f.dir + "/client.crt", "cert"));
    ASSERT_TRUE(picker.readPickedFile(f.dir + "/client.key", "key"));
    ASSERT_TRUE(picker.allFilesSelected());
    const auto picked = picker.submit();
    const auto done = ProfileImporter::completeWithPickedFiles(r.profile, picked.selections, picked.p12RawData, picked.password);
    ASSERT_EQ(done.kind, Kind::success);
    EXPECT_TRUE(ProfileImporter::externalReferences(done.profile.rawConfig).isEmpty());
    EXPECT_FALSE(ProfileImporter::daemonPolicyViolation(done.profile.rawConfig, VPNProtocol::openVPN));

    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(done.profile));
    // The private key block goes to the bundle; certificates may stay.
    EXPECT_FALSE(storedText().contains(f.keyPem.split('\n').at(1)));
    const auto stored = ProfileStorage::shared().profile(done.profile.id);
    ASSERT_TRUE(stored);
    // Compared with the completed text, since the imported file still named ca.crt, client.crt and
    // client.key.
    EXPECT_EQ(ProfileSecretStore::resolveConfig(*stored), done.profile.rawConfig);
}

TEST_F(ImportToStorageTest, APKCS12BundleCompletesTheProfileAsynchronously) {
    const CertFixture &f = CertFixture::shared();
    const auto r = ProfileImporter::importProfileSync(
        writeFile(tempPath(), "p.ovpn", "client\nremote 203.0.113.5 1194\npkcs12 client.p12\n"));
    ASSERT_EQ(r.kind, Kind::needsCerts);
    CertPickerModel picker(r.missingFiles);
    ASSERT_TRUE(picker.readPickedFile(writeFile(tempPath(), "client.p12", f.p12), "pkcs12"));
    picker.setP12Pswd("secret");
    const auto picked = picker.submit();

    ProfileImporter importer;
    bool finished = false;
    ProfileImportResult done;
    // The captures live in the lambda object, not in the coroutine frame, so `run` has to outlive
    // the task.
    auto run = [&]() -> QCoro::Task<void> {
        done = co_await importer.completeWithPickedFilesAsync(r.profile, picked.selections, picked.p12RawData, picked.password);
        finished = true;
    };
    auto task = run();
    // Keeps the main thread's events running so that the coroutine can resume and finish. The
    // sleeps alone add up to at least 3 seconds (3000 times 1 ms) before the test gives up.
    for (int i = 0; i < 3000 && !finished; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    ASSERT_TRUE(finished);
    ASSERT_EQ(done.kind, Kind::success);
    // certPem is trimmed, so the block must have exactly one newline between the certificate and
    // each tag.
    EXPECT_TRUE(done.profile.rawConfig.contains("<cert>\n" + f.certPem + "\n</cert>"));
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(done.profile));
    EXPECT_FALSE(storedText().contains("BEGIN PRIVATE KEY"));
}

} // namespace
} // namespace tovi
