/*
 * Checks what the companion session, the cloud state and the hosted node defaults leave in storage
 * when a session is cleared, reset, started or changed. The tests work on shared instances and
 * seed the plain store, the keychain or the defaults directly, then call one operation and read
 * the same stores back. Many checks come in pairs: what must be gone, and a neighbouring value
 * that must survive.
 */
#include "companion/CryptoMgr.h"
#include "companion/services/ToviCloudState.h"
#include "nodes/HostedNodeDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"
#include "support/ToviTest.h"

using namespace tovi;

class CompanionHooksTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Marks the legacy migration as done before a test touches the keychain, so the tests see
        // only the entries they write themselves.
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    }
    // Looks for the text anywhere within a line of the "app" log, so a prefix or suffix around the
    // message does not matter.
    bool logged(const QString &text) {
        const QStringList lines = syslog().texts("app");
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); });
    }
};

TEST_F(CompanionHooksTest, ClearLocalSessionKeepsDeviceKeys) {
    CryptoMgr &c = CryptoMgr::shared();
    ASSERT_TRUE(Keychain::shared().saveIdentityKeys(QByteArray(32, 'e'), QByteArray(32, 's')));
    ASSERT_TRUE(Keychain::shared().set("acct", "qv.account_key"));
    for (const char *k : {"qv.vesk_id", "qv.app_id", "qv.capabilities"})
        PlainStore::shared().set(QStringLiteral("x"), QString::fromLatin1(k));
    // Not one of the session's keys, so it has to survive the clearing below.
    PlainStore::shared().set(QStringLiteral("keep"), "tovi.session_epoch");
    c.currVeskId = "v";
    c.currAppId = "a";
    c.idType = "app";
    c.appCapabilities = {"app_data"};
    const qint64 gen = c.sessionGeneration();

    c.clearLocalSession();
    // The generation moves by exactly one per clearing. It is compared with the value read before,
    // so earlier activity does not matter.
    EXPECT_EQ(c.sessionGeneration(), gen + 1);
    EXPECT_FALSE(c.currVeskId);
    EXPECT_FALSE(c.currAppId);
    EXPECT_EQ(c.idType, "tmp");
    EXPECT_TRUE(c.appCapabilities.isEmpty());
    // The account key goes, while the identity key saved at the top stays: clearing a session must
    // not force the device to pair again.
    EXPECT_TRUE(Keychain::shared().isMissing("qv.account_key"));
    EXPECT_TRUE(Keychain::shared().data("qv.enc_sk"));
    EXPECT_FALSE(PlainStore::shared().string("qv.vesk_id"));
    EXPECT_FALSE(PlainStore::shared().string("qv.capabilities"));
    EXPECT_TRUE(PlainStore::shared().string("tovi.session_epoch"));
    EXPECT_TRUE(logged("[CryptoMgr] Cleared local session; preserved complete pairing identity"));
}

TEST_F(CompanionHooksTest, ClearLocalSessionReportsUnconfirmedRemoval) {
    // The order matters: the key is written while the backend still reads normally. Then a new
    // Keychain replaces the one that wrote it, and reads are locked, so the removal cannot be
    // confirmed and has to be logged as such.
    ASSERT_TRUE(Keychain::shared().set("acct", "qv.account_key"));
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    static_cast<MemorySecretBackend &>(SecretBackend::shared()).readStatus = SecretStatus::locked;
    CryptoMgr::shared().clearLocalSession();
    EXPECT_TRUE(logged("[CryptoMgr] Persisted account key removal not confirmed"));
}

TEST_F(CompanionHooksTest, ResetToTmpSessionKeepsIdentity) {
    CryptoMgr &c = CryptoMgr::shared();
    c.currVeskId = "v";
    c.numericId = "12";
    c.idType = "app";
    c.appCapabilities = {"ap"};
    c.resetToTmpSession();
    // Unlike clearLocalSession, the reset keeps currVeskId and drops only the numeric id, the type
    // and the capabilities.
    EXPECT_EQ(c.currVeskId, "v");
    EXPECT_FALSE(c.numericId);
    EXPECT_EQ(c.idType, "tmp");
    EXPECT_TRUE(c.appCapabilities.isEmpty());
    // An absolute value, so this test relies on the counter starting at 0.
    EXPECT_EQ(c.sessionGeneration(), 1);
}

TEST_F(CompanionHooksTest, CloudStateStartAndLocalChanges) {
    ToviCloudState &cloud = ToviCloudState::shared();
    cloud.noteLocalChange();
    EXPECT_EQ(cloud.acceptedLocalChanges(), 0); // inactive: ignored
    cloud.start();
    EXPECT_FALSE(cloud.active()); // no app_data capability

    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = "p";
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = "client\n";
    // The profile is stored without an owner. The successful start further down assigns it to
    // "vault", which is why profilesOwnedBy then finds one.
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    CryptoMgr::shared().currVeskId = "vault";
    CryptoMgr::shared().currAppId = "app";
    CryptoMgr::shared().appCapabilities = {"app_data"};
    cloud.start();
    EXPECT_TRUE(cloud.active());
    EXPECT_EQ(ProfileStorage::shared().profilesOwnedBy("vault").size(), 1);
    // The scope is currVeskId and currAppId joined by a dot. Without the first it falls back to
    // "unknown", as the last check shows, and the app part stays.
    EXPECT_EQ(cloud.syncScope(), "vault.app");
    cloud.noteLocalChange();
    EXPECT_EQ(cloud.acceptedLocalChanges(), 1);
    cloud.stop();
    EXPECT_FALSE(cloud.active());
    CryptoMgr::shared().currVeskId.reset();
    EXPECT_EQ(cloud.syncScope(), "unknown.app");
}

TEST_F(CompanionHooksTest, ClearScopeState) {
    PlainStore::shared().set(QStringLiteral("1"), "cloud.version.v.a");
    PlainStore::shared().set(QStringLiteral("1"), "cloud.dirty.v.a");
    PlainStore::shared().set(QStringLiteral("1"), "cloud.materializedProfileIds.v.a");
    // Shares the app part "a" but belongs to another scope, so it must survive the clearing of
    // "v.a".
    PlainStore::shared().set(QStringLiteral("1"), "cloud.version.w.a");
    ASSERT_TRUE(Keychain::shared().set("base", "cloud.sync.base.v.a"));
    ToviCloudState::shared().clearScopeState("v.a");
    EXPECT_FALSE(PlainStore::shared().string("cloud.version.v.a"));
    EXPECT_FALSE(PlainStore::shared().string("cloud.dirty.v.a"));
    EXPECT_FALSE(PlainStore::shared().string("cloud.materializedProfileIds.v.a"));
    EXPECT_TRUE(PlainStore::shared().string("cloud.version.w.a"));
    EXPECT_TRUE(Keychain::shared().isMissing("cloud.sync.base.v.a"));
}

TEST_F(CompanionHooksTest, PeerSyncNeededSet) {
    // One element of the wrong type spoils the whole list: the valid 3 is not kept either.
    // Clearing such a list announces nothing, since it already read as empty.
    defaults().setValue(HostedNodeDefaults::peerSyncNeededKey, QVariantList{qint64(3), QString("x")});
    EXPECT_TRUE(HostedNodeDefaults::loadPeerSyncNeededNodeIds().isEmpty());
    int changes = 0;
    QObject::connect(&HostedNodeDefaults::shared(), &HostedNodeDefaults::hostedPeerSyncNeededDidChange, [&] { ++changes; });
    HostedNodeDefaults::shared().clearPeerSyncNeeded();
    EXPECT_EQ(changes, 0);
    // Duplicates are accepted and fall together in the set.
    defaults().setValue(HostedNodeDefaults::peerSyncNeededKey, QVariantList{qint64(3), qint64(3)});
    EXPECT_EQ(HostedNodeDefaults::loadPeerSyncNeededNodeIds(), QSet<qint64>{3});
}

TEST_F(CompanionHooksTest, SetPeerSyncNeededWritesAndAnnouncesOnlyChanges) {
    HostedNodeDefaults &hosted = HostedNodeDefaults::shared();
    int changes = 0;
    QObject::connect(&hosted, &HostedNodeDefaults::hostedPeerSyncNeededDidChange, [&] { ++changes; });
    const QString key = HostedNodeDefaults::peerSyncNeededKey;
    // A stored list with a text element reads as empty and is replaced.
    defaults().setValue(key, QVariantList{qint64(5), QString("x")});
    // The rows build on each other: each starts from the list the row before it left, and changes
    // is a running total, so rows cannot be reordered alone. The list is stored in ascending
    // order, which is why 4 comes before 9 although it was added later.
    struct Step {
        bool needed;
        qint64 id;
        QVariant stored;
        int changes;
    } steps[] = {
        {true, 9, QVariantList{qint64(9)}, 1},
        {true, 4, QVariantList{qint64(4), qint64(9)}, 2},
        {true, 4, QVariantList{qint64(4), qint64(9)}, 2},  // already there
        {false, 7, QVariantList{qint64(4), qint64(9)}, 2}, // not there
        {true, 0, QVariantList{qint64(4), qint64(9)}, 2},  // ignored
        {true, -5, QVariantList{qint64(4), qint64(9)}, 2}, // ignored
        {false, 4, QVariantList{qint64(9)}, 3},
        {false, 9, QVariant(), 4}, // the last one removes the key
    };
    for (const Step &s : steps) {
        hosted.setPeerSyncNeeded(s.needed, s.id);
        // Compares the raw stored value and not the loaded set, so the order and the removal of
        // the key are checked too; a missing key reads as an invalid QVariant.
        EXPECT_EQ(defaults().value(key), s.stored) << s.needed << " " << s.id;
        EXPECT_EQ(changes, s.changes) << s.needed << " " << s.id;
    }
}
