#include "import/ImportFixtures.h"
#include "support/FakeMainVMDeps.h"

#include "platform/secrets/SecretBackend.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"
#include "ui/main/MainVM.h"

#include <QThreadPool>

namespace tovi {
namespace {

const QByteArray kWireGuard = "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n"
                              "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\n"
                              "Endpoint = 203.0.113.7:51820\n";
const QByteArray kNeedsCa = "client\ndev tun\nremote 203.0.113.5 1194 udp\nauth-user-pass\nca office-ca.crt\n";
const QByteArray kNeedsP12 = "client\ndev tun\nremote 203.0.113.5 1194 udp\nauth-user-pass\npkcs12 me.p12\n";

class MainVMImportTest : public test::ImportTest {
protected:
    void SetUp() override {
        ImportTest::SetUp();
        vm = std::make_unique<MainVM>(world.deps());
    }
    void TearDown() override {
        drain();
        vm.reset();
        ImportTest::TearDown();
    }
    static void drain() {
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    // Runs a task to its end: the imports run on worker threads.
    void run(QCoro::Task<void> task) {
        bool done = false;
        QCoro::connect(std::move(task), vm.get(), [&] { done = true; });
        for (int i = 0; i < 2000 && !done; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
        ASSERT_TRUE(done);
    }
    QString file(const QString &name, const QByteArray &data) { return test::writeFile(tempPath(), name, data); }
    QStringList names() const {
        QStringList out;
        for (const VPNProfile &p : ProfileStorage::shared().profiles())
            out << p.name;
        return out;
    }

    test::FakeMainVMWorld world;
    std::unique_ptr<MainVM> vm;
};

TEST_F(MainVMImportTest, OneGoodFileHidesTheOthersErrorsAndTheFirstStoredIsSelected) {
    run(vm->importURLs({file("home.conf", kWireGuard), file("broken.conf", "nothing here\n"),
                        file("office.conf", kWireGuard)}));
    EXPECT_EQ(names(), (QStringList{"home", "office"}));
    EXPECT_FALSE(vm->errorMsg());
    ASSERT_TRUE(vm->selectedProfile());
    EXPECT_EQ(vm->selectedProfile()->name, QStringLiteral("home"));
    EXPECT_FALSE(vm->isImporting());
}

TEST_F(MainVMImportTest, AnExistingSelectionStays) {
    VPNProfile mine;
    mine.id = QUuid::createUuid();
    mine.name = QStringLiteral("mine");
    vm->select(mine);
    run(vm->importURLs({file("home.conf", kWireGuard)}));
    EXPECT_EQ(vm->selectedProfile()->id, mine.id);
}

TEST_F(MainVMImportTest, AKeyringThatRefusesSaysItIsUnavailableAndWhatToDo) {
    for (SecretStatus refusal : {SecretStatus::unavailable, SecretStatus::denied}) {
        auto &backend = static_cast<MemorySecretBackend &>(SecretBackend::shared());
        backend.readStatus = refusal;
        run(vm->importURLs({file("home.conf", kWireGuard)}));
        EXPECT_TRUE(ProfileStorage::shared().profiles().isEmpty());
        EXPECT_EQ(vm->errorMsg(), ProfileSecretStore::keyringUnavailableText());
        backend.readStatus.reset();
    }
}

TEST_F(MainVMImportTest, OnlyFailuresShowTheLastError) {
    run(vm->importURLs({file("a.conf", "nothing here\n"), file("b.txt", "x")}));
    EXPECT_TRUE(ProfileStorage::shared().profiles().isEmpty());
    ASSERT_TRUE(vm->errorMsg());
    EXPECT_TRUE(logged(QStringLiteral("Import failed: ")));
    const ProfileImportResult last = ProfileImporter::importProfileSync(tempPath() + "/b.txt");
    EXPECT_EQ(*vm->errorMsg(), last.error->description());
}

// A banner is about one event: the next good import ends an import
// failure, while a connect failure waits for a connect and the other way round.
TEST_F(MainVMImportTest, AGoodImportEndsAnImportFailureOnly) {
    vm->connectedProfilesChanged({});
    run(vm->importURLs({file("broken.conf", "[Interface]\nPrivateKey = nope\n")}));
    ASSERT_TRUE(vm->errorMsg());
    vm->connectedProfilesChanged({QUuid::createUuid()});
    EXPECT_TRUE(vm->errorMsg()) << "a tunnel coming up says nothing about the failed file";
    run(vm->importURLs({file("home.conf", kWireGuard)}));
    EXPECT_FALSE(vm->errorMsg()) << "the next good import ends it";

    vm->select(std::nullopt);
    vm->connect();
    ASSERT_EQ(vm->errorMsg(), QStringLiteral("Please select a profile"));
    run(vm->importURLs({file("office.conf", kWireGuard)}));
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("Please select a profile")) << "an import is no connect";
}

TEST_F(MainVMImportTest, APickerSuppressesTheBatchErrors) {
    run(vm->importURLs({file("office.ovpn", kNeedsCa), file("a.conf", "nothing here\n")}));
    EXPECT_TRUE(vm->showCertPicker());
    EXPECT_FALSE(vm->errorMsg());
    EXPECT_EQ(vm->pendingMissingFiles(), (QList<CertReference>{{"ca", "office-ca.crt"}}));
}

TEST_F(MainVMImportTest, EveryProfileOfABatchThatNeedsFilesGetsItsTurn) {
    run(vm->importURLs({file("first.ovpn", kNeedsCa), file("second.ovpn", kNeedsCa)}));
    ASSERT_TRUE(vm->pendingCertProfile());
    EXPECT_EQ(vm->pendingCertProfile()->name, QStringLiteral("first"));
    const QString ca = test::CertFixture::shared().caPem;
    run(vm->certificatePicked({{"ca", ca}}, std::nullopt, {}));
    ASSERT_TRUE(vm->showCertPicker());
    EXPECT_EQ(vm->pendingCertProfile()->name, QStringLiteral("second"));
    vm->cancelCertPicker();
    EXPECT_FALSE(vm->showCertPicker());
    EXPECT_EQ(names(), (QStringList{"first"}));
    EXPECT_TRUE(logged(QStringLiteral("[Importer] User cancelled certificate selection")));
}

TEST_F(MainVMImportTest, ACompletedProfileIsStoredAsANewPlainProfile) {
    run(vm->importURLs({file("office.ovpn", kNeedsCa)}));
    const VPNProfile pending = *vm->pendingCertProfile();
    run(vm->certificatePicked({{"ca", test::CertFixture::shared().caPem}}, std::nullopt, {}));
    ASSERT_EQ(ProfileStorage::shared().profiles().size(), 1);
    const VPNProfile p = ProfileStorage::shared().profiles().first();
    EXPECT_NE(p.id, pending.id);
    EXPECT_FALSE(p.isBuiltIn);
    EXPECT_FALSE(p.allowLegacyCrypto);
    EXPECT_FALSE(p.allowCertExpired);
    EXPECT_FALSE(p.hostedNodeId);
    EXPECT_FALSE(p.twoFAFileId);
    EXPECT_FALSE(p.rawConfig.contains(QLatin1String("office-ca.crt")));
    EXPECT_EQ(vm->selectedProfile()->id, p.id);
    EXPECT_TRUE(logged(QStringLiteral("[Importer] Certificate files inlined; import completed: office")));
}

TEST_F(MainVMImportTest, ACompletionThatStillNamesLocalFilesIsRefusedAndThePickerStays) {
    run(vm->importURLs({file("office.ovpn", kNeedsCa)}));
    run(vm->certificatePicked({}, std::nullopt, {}));
    EXPECT_TRUE(ProfileStorage::shared().profiles().isEmpty());
    EXPECT_TRUE(vm->showCertPicker());
    EXPECT_TRUE(vm->errorMsg());
}

TEST_F(MainVMImportTest, AWrongBundlePasswordDropsThePendingProfile) {
    run(vm->importURLs({file("me.ovpn", kNeedsP12)}));
    ASSERT_TRUE(vm->showCertPicker());
    run(vm->certificatePicked({{"pkcs12", {}}}, test::CertFixture::shared().p12, QStringLiteral("wrong")));
    EXPECT_FALSE(vm->showCertPicker());
    EXPECT_FALSE(vm->pendingCertProfile());
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("Failed to parse PKCS#12 certificate. Please check the file and password."));
    EXPECT_TRUE(ProfileStorage::shared().profiles().isEmpty());
    EXPECT_FALSE(vm->isImporting());
}

TEST_F(MainVMImportTest, TheRightBundlePasswordCompletesTheProfile) {
    run(vm->importURLs({file("me.ovpn", kNeedsP12)}));
    run(vm->certificatePicked({{"pkcs12", {}}}, test::CertFixture::shared().p12, QStringLiteral("secret")));
    ASSERT_EQ(ProfileStorage::shared().profiles().size(), 1);
    EXPECT_FALSE(vm->showCertPicker());
}

TEST_F(MainVMImportTest, ThePanelImportsWhatWasChosenAndCancelChangesNothing) {
    vm->importConfig();
    ASSERT_EQ(world.pickers.size(), 1);
    world.pickers.first()({});
    drain();
    EXPECT_FALSE(vm->isImporting());
    vm->importConfig();
    world.pickers.last()({file("home.conf", kWireGuard)});
    for (int i = 0; i < 200 && ProfileStorage::shared().profiles().isEmpty(); ++i)
        drain();
    EXPECT_EQ(names(), (QStringList{"home"}));
}

} // namespace
} // namespace tovi
