/*
 * Checks how stored tunnel configurations are listed and how logout clears them. The removal
 * freezes the gate, waits for saves in flight, removes what it loads and loads again to see that
 * nothing is left; a leftover or a failed load leads to one more pass. Tests fill a fake service,
 * make chosen calls fail, and then compare its recorded calls, the app log and the gate, which has
 * to be unfrozen again however the removal ended.
 */
#include "VpnGateTestSupport.h"

#include "base/Cancellation.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/VPNProfile.h"
#include "app_state/QtPrinters.h"
#include "support/ToviTest.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/NEPreferenceStore.h"

using namespace tovi;
using namespace tovi::test;

namespace {

const QUuid profileA = QUuid::fromString(QStringLiteral("{11111111-1111-4111-8111-111111111111}"));

// Takes a QVariant so that a test can store an id of the wrong type. An invalid one leaves the key
// out, which differs from storing an empty value.
TunnelConfiguration config(const QVariant &profileId) {
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    p.serverAddress = QStringLiteral("vpn.example.com");
    p.providerConfiguration = {{"wgConfig", QStringLiteral("[Interface]\n")}};
    if (profileId.isValid())
        p.providerConfiguration.insert(QStringLiteral("profileId"), profileId);
    c.protocol = p;
    c.localizedDescription = QStringLiteral("WireGuard - test");
    c.enabled = true;
    return c;
}

// The log checks below expect this error as domain app.tovi.vpn with code 7, so another error here
// would break them.
Error serviceDown() { return vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("tunnel service stopped")); }

class NEPreferenceStoreTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Replaces the preference service before a test touches it. SharedInstances owns the fake,
        // and `fake` is only a view of it.
        fake = &static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    }
    NEPreferenceGate &gate() { return NEPreferenceGate::shared(); }
    bool removeAll() { return runTask(SystemNEPreferenceStore::removeAll(), clock()); }
    FakeVpnPreferences *fake = nullptr;
};

} // namespace

// ---- listing

TEST_F(NEPreferenceStoreTest, ListsEveryConfigurationWithItsProfileId) {
    struct Case {
        const char *name;
        QVariant value;
        std::optional<QUuid> expected;
    };
    // Letter case does not matter, but the form does: QUuid::toString() adds braces, and that text
    // is refused although QUuid itself could read it.
    const std::vector<Case> cases{
        {"uuid text", uuidText(profileA), profileA},
        {"lower-case uuid", uuidText(profileA).toLower(), profileA},
        {"number", 42, std::nullopt},
        {"not a uuid", QStringLiteral("P1"), std::nullopt},
        {"braced uuid", profileA.toString(), std::nullopt},
        {"missing", QVariant(), std::nullopt},
    };
    for (const Case &c : cases)
        fake->addConfiguration(config(c.value));
    TunnelConfiguration noProtocol;
    noProtocol.localizedDescription = QStringLiteral("bare");
    fake->addConfiguration(noProtocol);

    SystemNEPreferenceStore store;
    const auto items = runTask(store.loadAll(), clock());
    // Six rows plus the bare configuration make seven items. This must be an ASSERT, as the loop
    // below indexes the list by row and relies on the order of adding.
    ASSERT_EQ(items.size(), int(cases.size()) + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(items[int(i)]->profileID(), cases[i].expected);
    }
    // A configuration without a protocol is still listed; it just has no profile id.
    EXPECT_FALSE(items.last()->profileID().has_value());
}

TEST_F(NEPreferenceStoreTest, LoadErrorIsThrown) {
    fake->failNext(QStringLiteral("loadAll"), serviceDown());
    SystemNEPreferenceStore store;
    EXPECT_THROW(runTask(store.loadAll(), clock()), Error);
}

// ---- logout removal

TEST_F(NEPreferenceStoreTest, NothingStoredLoadsTwiceAndSucceedsQuietly) {
    EXPECT_TRUE(removeAll());
    // The second load is the check that nothing remained. It finds nothing, so there is no retry
    // and no log entry.
    EXPECT_EQ(fake->ops(), (QStringList{"loadAll", "loadAll"}));
    EXPECT_TRUE(appMessages().isEmpty());
    EXPECT_FALSE(gate().isFrozen);
}

TEST_F(NEPreferenceStoreTest, RemovesEveryConfigurationIncludingOnesWithoutProfileId) {
    fake->addConfiguration(config(uuidText(profileA)));
    // Neither a missing profile id nor a connected tunnel keeps a configuration from being
    // removed.
    fake->addConfiguration(config(QVariant()), VpnStatus::connected);
    EXPECT_TRUE(removeAll());
    EXPECT_TRUE(fake->stored().isEmpty());
    EXPECT_EQ(fake->ops(), (QStringList{"loadAll", "remove", "remove", "loadAll"}));
    EXPECT_FALSE(gate().isFrozen);
}

TEST_F(NEPreferenceStoreTest, UnremovableConfigurationIsTriedTwiceThenReported) {
    fake->addConfiguration(config(uuidText(profileA)));
    fake->failAlways(QStringLiteral("remove"), serviceDown());
    EXPECT_FALSE(removeAll());
    // One attempt in each pass. The configuration is still there after the second, so the result
    // is false and there is no third.
    EXPECT_EQ(fake->callsOf(QStringLiteral("remove")).size(), 2);
    const QStringList log = appMessages();
    EXPECT_EQ(log.filter(QStringLiteral("Failed to remove VPN configuration: ")).size(), 2);
    EXPECT_EQ(log.count(QStringLiteral("NE preferences remained after logout cleanup; retrying once")), 1);
    EXPECT_TRUE(log.first().startsWith(
        QStringLiteral("Failed to remove VPN configuration: type=VPNError, domain=app.tovi.vpn, code=7")));
    EXPECT_FALSE(gate().isFrozen);
}

TEST_F(NEPreferenceStoreTest, FailedFirstLoadIsRetried) {
    fake->addConfiguration(config(uuidText(profileA)));
    // Fails only the first load. An unreadable list is treated like a leftover, since nothing
    // shows that the store is empty, and the second pass then removes the configuration.
    fake->failNext(QStringLiteral("loadAll"), serviceDown());
    EXPECT_TRUE(removeAll());
    EXPECT_TRUE(fake->stored().isEmpty());
    const QStringList log = appMessages();
    // Stops here on a wrong size, because both entries are read by index next.
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("Failed to load VPN configurations for cleanup: type=VPNError, domain=app.tovi.vpn, code=7")));
    EXPECT_EQ(log[1], QStringLiteral("NE preferences remained after logout cleanup; retrying once"));
}

TEST_F(NEPreferenceStoreTest, LoadFailingInBothPassesGivesFalse) {
    fake->failAlways(QStringLiteral("loadAll"), serviceDown());
    // With no load succeeding, an empty store cannot be confirmed, so the answer is false even
    // though no removal failed.
    EXPECT_FALSE(removeAll());
    EXPECT_EQ(appMessages().filter(QStringLiteral("Failed to load VPN configurations for cleanup: ")).size(), 2);
    EXPECT_FALSE(gate().isFrozen);
}

TEST_F(NEPreferenceStoreTest, ServiceStoppingMidRemovalStillUnfreezes) {
    fake->addConfiguration(config(uuidText(profileA)));
    fake->setLatency(0.5);
    fake->failNext(QStringLiteral("remove"), serviceDown());
    // The wrapper drops the bool result, leaving a task without a value for launch(). Only the end
    // of the task and the gate matter here.
    auto run = launch([]() -> QCoro::Task<void> { co_await SystemNEPreferenceStore::removeAll(); }());
    // Each call takes half a second, so at 0.1 the removal is still in its first load and the
    // freeze is already in force.
    advance(0.1);
    EXPECT_TRUE(gate().isFrozen);
    runTask(gate().waitUntilIdle(), clock());
    // Five seconds leave room for ten calls in a row, enough for the failed pass and its retry.
    advance(5);
    EXPECT_TRUE(run->succeeded());
    EXPECT_FALSE(gate().isFrozen);
    EXPECT_TRUE(fake->stored().isEmpty()); // the retry removed it
}

TEST_F(NEPreferenceStoreTest, WaitsForSavesInFlightAndRefusesNewOnes) {
    auto slow = std::make_shared<ScriptedItem>();
    slow->latency = 3;
    // This item does not go through the fake service, so its write is missing from the fake's
    // calls and the check for no saves at the end stays meaningful.
    launch(gate().save(slow, profileA));

    // Empty means that the removal is still running; afterwards it holds the result. A plain bool
    // could not tell running from failed.
    auto removal = std::make_shared<std::optional<bool>>();
    [](std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
        *out = co_await SystemNEPreferenceStore::removeAll();
    }(removal);
    settle();
    EXPECT_TRUE(fake->ops().isEmpty()); // nothing loaded while a save runs

    // A tunnel manager writing back during the removal is refused.
    auto late = std::make_shared<TunnelProviderManager>();
    late->setProtocolConfiguration(config(uuidText(profileA)).protocol);
    late->setEnabled(true);
    auto refused = launch(gate().save(late, profileA));
    // The lease is built from the present generations, so it is not outdated and the freeze alone
    // can be what refuses it.
    auto refusedLease = launch(gate().save(late, ConnectLease{gate().sessionGen, profileA, gate().profileGen(profileA)}));
    settle();
    EXPECT_TRUE(refused->failedWith<CancellationError>());
    EXPECT_TRUE(refusedLease->failedWith<CancellationError>());

    // Completes the slow save, which is what the removal was waiting for.
    advance(3);
    settle();
    ASSERT_TRUE(removal->has_value());
    EXPECT_TRUE(**removal);
    EXPECT_TRUE(fake->stored().isEmpty());
    // Neither refused save reached the service, so no configuration could return behind the
    // removal.
    EXPECT_TRUE(fake->callsOf(QStringLiteral("save")).isEmpty());
    EXPECT_FALSE(gate().isFrozen);
}
