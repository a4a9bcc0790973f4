/*
 * Runs the clean-up that follows a profile's deletion against an in-memory list of saved VPN
 * configurations, driven by a manual clock. Reads, removals and the fixture's suspending hooks
 * each take a second, so the clean-up is really suspended at points where shared state can change.
 * Most tests take a generation from markDeleted, hand it to cleanup() and then compare the store,
 * the hook records, the log and the preference gate. The last two start from deleteProfile on a
 * view model, where selection and the error banner matter as well.
 */
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "nodes/manage/HostedSharedCoordinator.h"
#include "storage/ProfileStorage.h"
#include "ui/main/MainVM.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/NEPreferenceItem.h"
#include "vpn/NEPreferenceStore.h"

#include <stdexcept>

namespace tovi {
namespace {

struct FakeStore;

// A saved configuration whose removal takes a second of the manual clock.
struct FakeItem : NEStoredPreference {
    FakeItem(FakeStore *s, std::optional<QUuid> id) : store(s), id(id) {}
    QCoro::Task<void> saveToPreferences() override { co_return; }
    QCoro::Task<void> removeFromPreferences() override;
    std::optional<QUuid> profileID() const override { return id; }
    // Not owned. The item takes itself out of this store's list, so the store has to be alive
    // whenever a removal runs.
    FakeStore *store;
    std::optional<QUuid> id;
    // Makes the removal throw once its second has passed, so the item stays in the list.
    bool refuseRemoval = false;
};

// The saved configurations, each read suspending for a second.
struct FakeStore : NEPreferenceStore {
    QList<std::shared_ptr<FakeItem>> items;
    int reads = 0;
    int failReadNumber = 0; // this read (1-based) throws
    QCoro::Task<QList<std::shared_ptr<NEStoredPreference>>> loadAll() override {
        // The number is taken before the suspension, so each read keeps its own even if another
        // starts meanwhile. Counting begins at 1, so a failReadNumber of 0 matches no read.
        const int n = ++reads;
        co_await Clock::shared().sleep(1);
        if (n == failReadNumber)
            throw std::runtime_error("preferences unreadable");
        QList<std::shared_ptr<NEStoredPreference>> out;
        // Copied after the wait, so the result shows the store as it is when the read ends. The
        // caller gets a separate list and can remove items while walking it.
        for (const auto &i : std::as_const(items))
            out.append(i);
        co_return out;
    }
};

// Defined down here because it reaches into FakeStore, which must be a complete type by then.
QCoro::Task<void> FakeItem::removeFromPreferences() {
    co_await Clock::shared().sleep(1);
    if (refuseRemoval)
        throw std::runtime_error("permission denied");
    // Compares addresses, not profile ids: several items may carry the same id, and only this one
    // has to go.
    store->items.removeIf([this](const auto &i) { return i.get() == this; });
}

// Each call makes a new id, so profiles of the same name stay apart in the shared objects that are
// keyed by id.
VPNProfile profile(const QString &name) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.rawConfig = QStringLiteral("[Interface]\n");
    return p;
}

class ProfileCleanupTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // The hooks are static and outlive the test. TearDown puts this copy back, since the
        // replacements capture the fixture and must not be called after it is gone.
        saved = MainVM::cleanupHooks();
        MainVM::CleanupHooks &h = MainVM::cleanupHooks();
        h.disconnectIfActive = [this](VPNProfile) -> QCoro::Task<void> {
            ++disconnects;
            co_await Clock::shared().sleep(1);
            // Runs after the wait, so the change a test makes here lands while the clean-up is
            // suspended in its disconnect step.
            if (duringDisconnect)
                duringDisconnect();
        };
        h.removeHostedMember = [this](VPNProfile p, qint64) -> QCoro::Task<void> {
            // Recorded before the wait and the possible throw, so a failing removal is listed too.
            hostedRemovals.append(p.id);
            co_await Clock::shared().sleep(1);
            if (hostedFails)
                throw std::runtime_error("member still listed");
        };
        h.forgetProfile = [this](const VPNProfile &p) { forgotten.append(p.id); };
    }
    void TearDown() override {
        MainVM::cleanupHooks() = saved;
        ToviTest::TearDown();
    }
    // Drives the coroutine to its end on the manual clock. False means the clean-up failed; one
    // that stops because its deletion is out of date still returns true.
    bool cleanup(const VPNProfile &p, qint64 generation) {
        return test::runTask(MainVM::cleanupRemovedProfile(p, generation, &store), clock());
    }
    // Whichever way a clean-up ends, by success, failure or an early stop, the profile must be
    // left in neither of the gate's two sets.
    void expectGateBalanced(const QUuid &id) {
        EXPECT_FALSE(NEPreferenceGate::shared().connectBlockedProfiles().contains(id));
        EXPECT_FALSE(NEPreferenceGate::shared().frozenProfiles().contains(id));
    }
    bool logged(const QString &line) const {
        settle();
        return appMessages().contains(line);
    }
    bool loggedStart(const QString &prefix) const {
        settle();
        const QStringList lines = appMessages();
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &m) { return m.startsWith(prefix); });
    }

    MainVM::CleanupHooks saved;
    FakeStore store;
    int disconnects = 0;
    std::function<void()> duringDisconnect;
    QList<QUuid> hostedRemovals;
    bool hostedFails = false;
    QList<QUuid> forgotten;
};

TEST_F(ProfileCleanupTest, RemovesEveryConfigurationOfTheProfileAndNoOther) {
    const VPNProfile p = profile("p");
    const QUuid other = QUuid::createUuid();
    // Two items belong to the profile, one to another profile and one to none. Stopping at the
    // first match would leave three; the right result is two, in their old order.
    store.items = {std::make_shared<FakeItem>(&store, p.id), std::make_shared<FakeItem>(&store, other),
                   std::make_shared<FakeItem>(&store, std::nullopt), std::make_shared<FakeItem>(&store, p.id)};
    const qint64 g = HostedSharedCoordinator::shared().markDeleted(p.id);
    EXPECT_TRUE(cleanup(p, g));
    ASSERT_EQ(store.items.size(), 2);
    EXPECT_EQ(store.items[0]->id, other);
    EXPECT_FALSE(store.items[1]->id);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(forgotten, QList<QUuid>{p.id});
    EXPECT_TRUE(HostedSharedCoordinator::shared().cleanupFinished.value(p.id).succeeded);
    expectGateBalanced(p.id);
}

TEST_F(ProfileCleanupTest, AConfigurationLeftAfterTheWalkFailsTheCleanup) {
    const VPNProfile p = profile("p");
    auto stuck = std::make_shared<FakeItem>(&store, p.id);
    stuck->refuseRemoval = true;
    // The refusing item comes second: the first is removed, one is left, and that leftover alone
    // must turn the result to false.
    store.items = {std::make_shared<FakeItem>(&store, p.id), stuck};
    const qint64 g = HostedSharedCoordinator::shared().markDeleted(p.id);
    EXPECT_FALSE(cleanup(p, g));
    EXPECT_EQ(store.items.size(), 1);
    EXPECT_TRUE(loggedStart(QStringLiteral("Failed to remove VPN configuration: ")));
    EXPECT_FALSE(HostedSharedCoordinator::shared().cleanupFinished.value(p.id).succeeded);
    expectGateBalanced(p.id);
}

TEST_F(ProfileCleanupTest, AFailingReadFailsTheCleanupWithTheGateBalanced) {
    // Round one fails the first read, before anything is removed; round two lets that pass and
    // fails the next one. The read count restarts each round so that the number fits again.
    for (int failing : {1, 2}) {
        const VPNProfile p = profile("p");
        store.items = {std::make_shared<FakeItem>(&store, p.id)};
        store.reads = 0;
        store.failReadNumber = failing;
        const qint64 g = HostedSharedCoordinator::shared().markDeleted(p.id);
        EXPECT_FALSE(cleanup(p, g)) << failing;
        EXPECT_TRUE(loggedStart(QStringLiteral("Failed to load VPN configurations for cleanup: "))) << failing;
        expectGateBalanced(p.id);
    }
}

TEST_F(ProfileCleanupTest, ARestoreDuringTheDisconnectLeavesTheConfigurationAlone) {
    const VPNProfile p = profile("p");
    store.items = {std::make_shared<FakeItem>(&store, p.id)};
    const qint64 g = HostedSharedCoordinator::shared().markDeleted(p.id);
    // Cloud sync brings the profile back while the disconnect runs.
    duringDisconnect = [&] { HostedSharedCoordinator::shared().requestRestore(p.id); };
    // Stopping for a restore counts as success: no configuration is read or removed, and the
    // profile is not forgotten.
    EXPECT_TRUE(cleanup(p, g));
    EXPECT_EQ(store.reads, 0);
    EXPECT_EQ(store.items.size(), 1);
    EXPECT_TRUE(forgotten.isEmpty());
    // The stopped clean-up lets the profile go: it is live again.
    EXPECT_FALSE(HostedSharedCoordinator::shared().deleted.contains(p.id));
    EXPECT_TRUE(HostedSharedCoordinator::shared().restoreRequested.isEmpty());
    // The restore issues no new generation, so the one from the deletion is still the current one.
    EXPECT_TRUE(HostedSharedCoordinator::shared().isCurrent(p.id, int(g)));
    EXPECT_TRUE(logged(QStringLiteral("Skipping stale VPN configuration cleanup (restored or deleted again since): p")));
    expectGateBalanced(p.id);
}

TEST_F(ProfileCleanupTest, ADeletedAgainProfileStopsTheOlderCleanupAtItsNextCheck) {
    const VPNProfile p = profile("p");
    store.items = {std::make_shared<FakeItem>(&store, p.id)};
    const qint64 g = HostedSharedCoordinator::shared().markDeleted(p.id);
    // The second deletion makes g out of date before the clean-up even starts, so it stops ahead
    // of the disconnect.
    HostedSharedCoordinator::shared().markDeleted(p.id);
    EXPECT_TRUE(cleanup(p, g));
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(logged(QStringLiteral("Skipping stale VPN configuration cleanup: p")));
}

TEST_F(ProfileCleanupTest, AHostedProfileOnlyLeavesTheSharedTunnel) {
    VPNProfile p = profile("hosted");
    // A hosted node id sends the clean-up down another path: removeHostedMember is called, and
    // neither the disconnect hook nor the store is touched.
    p.hostedNodeId = 4;
    const qint64 g = HostedSharedCoordinator::shared().markDeleted(p.id);
    EXPECT_TRUE(cleanup(p, g));
    EXPECT_EQ(hostedRemovals, QList<QUuid>{p.id});
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(store.reads, 0);
    hostedFails = true;
    EXPECT_FALSE(cleanup(p, g));
    EXPECT_TRUE(loggedStart(QStringLiteral("Failed to remove hosted profile from shared VPN configuration: ")));
}

TEST_F(ProfileCleanupTest, DeletingTheSelectedProfileSelectsAnotherStoredOne) {
    test::FakeMainVMWorld world;
    MainVM vm(world.deps());
    const VPNProfile a = profile("a"), b = profile("b"), c = profile("c");
    for (const VPNProfile &p : {a, b, c})
        ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    // The mirror has not caught up yet: its first element is the one deleted.
    vm.select(a);
    // With a, b and c stored, deleting b leaves a selected, deleting a moves the selection to c,
    // and deleting c clears it. When a goes, b must not be chosen, as it has already left the
    // storage.
    vm.deleteProfile(b);
    EXPECT_EQ(vm.selectedProfile()->id, a.id) << "another selection stays";
    vm.deleteProfile(a);
    ASSERT_TRUE(vm.selectedProfile());
    EXPECT_EQ(vm.selectedProfile()->id, c.id);
    vm.deleteProfile(c);
    EXPECT_FALSE(vm.selectedProfile());
    EXPECT_TRUE(ProfileStorage::shared().profiles().isEmpty());
}

TEST_F(ProfileCleanupTest, AFailedCleanupOfADeletionShowsTheBannerUnlessTheViewModelIsGone) {
    test::FakeMainVMWorld world;
    auto vm = std::make_unique<MainVM>(world.deps());
    MainVM::cleanupHooks().disconnectIfActive = [](VPNProfile) -> QCoro::Task<void> {
        throw std::runtime_error("tunnel service gone");
        // Never reached, but it makes the lambda a coroutine, so the exception travels through the
        // task instead of leaving the call itself.
        co_return;
    };
    // The tunnel service is gone: reading fails too.
    store.failReadNumber = 1;
    // deleteProfile takes no store argument, so the fake one is handed over through the hooks.
    MainVM::cleanupHooks().preferenceStore = &store;
    const VPNProfile p = profile("p");
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    MainVM::cleanupHooks().forgetProfile = [](const VPNProfile &) {};
    vm->deleteProfile(p);
    // Nothing here awaits the clean-up that deleteProfile starts, so the test moves time itself:
    // at most 200 steps of half a second, ending once the banner has its text.
    for (int i = 0; i < 200 && !vm->errorMsg(); ++i) {
        advance(0.5);
        settle();
    }
    EXPECT_EQ(vm->errorMsg(), QStringLiteral("Failed to remove VPN configuration"));
    expectGateBalanced(p.id);

    store.reads = 0;
    const VPNProfile q = profile("q");
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(q));
    vm->deleteProfile(q);
    // The view model goes away right after the deletion. The clean-up then gets ten seconds of
    // manual time to end without it, and must still leave the gate balanced.
    vm.reset();
    for (int i = 0; i < 20; ++i) {
        advance(0.5);
        settle();
    }
    expectGateBalanced(q.id);
}

} // namespace
} // namespace tovi
