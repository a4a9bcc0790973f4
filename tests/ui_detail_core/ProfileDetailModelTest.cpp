/*
 * Checks the page that edits a stored profile: whether there is something to save, what a save
 * writes, which error it leaves, and which sections and controls show. The model keeps the edits
 * in its own fields and compares them with the saved values. A save lays the changed fields over
 * the profile as the store holds it at that moment, so changes made elsewhere survive. A failed
 * save leaves the store and the edits alone and sets an error text. Two-factor entries are loaded
 * on appearance through a replaceable coroutine whose delay the tests control.
 */
#include "DetailFixtures.h"
#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "fakes/RecordingConnectSeams.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"
#include "storage/ProfileStorage.h"
#include "ui/detail/ProfileDetailModel.h"
#include "ui/main/MainVM.h"

#include <QThreadPool>

namespace tovi {
namespace {

using Control = ProfileDetailModel::Control;

// Runs the page model over a real MainVM and the real ProfileStorage, with the two-factor refresh,
// its entries and the disconnect replaced through Deps.
class ProfileDetailModelTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        vm = std::make_unique<MainVM>(world.deps());
    }
    void TearDown() override {
        // Work still queued may use the view model, so it has to finish before the view model is
        // destroyed.
        drain();
        vm.reset();
        ToviTest::TearDown();
    }
    // A finished pool job may hand work to the main thread, and that may start another job, so the
    // two waits take turns. Five rounds are a fixed limit, enough for short chains, and no check
    // that everything is idle.
    static void drain() {
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    VPNProfile stored(const VPNProfile &p) {
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        settle();
        // Returns the store's copy, because saving may change a profile, and the tests compare
        // against what is really saved.
        return ProfileStorage::shared().profile(p.id).value_or(p);
    }
    std::unique_ptr<ProfileDetailModel> page(const VPNProfile &p) {
        ProfileDetailModel::Deps d;
        // Counts only forced refreshes and then waits on the test's clock. Nothing captured is
        // used after the wait, since the page and its Deps may be gone by then.
        d.refreshTwoFA = [this](bool force) -> QCoro::Task<void> {
            forcedRefreshes += force ? 1 : 0;
            co_await Clock::shared().sleep(refreshDelay);
        };
        d.twoFAEntries = [this] { return world.entries; };
        d.disconnect = [this](const VPNProfile &p) { disconnected << p.name; };
        auto m = std::make_unique<ProfileDetailModel>(p, *vm, AppState::shared(), d);
        // Pages are handed out already on screen, so a two-factor load, where the section shows,
        // is in flight when page() returns.
        m->appear();
        return m;
    }
    test::FakeMainVMWorld world;
    std::unique_ptr<MainVM> vm;
    int forcedRefreshes = 0;
    double refreshDelay = 1;
    QStringList disconnected;
};

TEST_F(ProfileDetailModelTest, HasChangesFollowsEveryEditAgainstTheSavedValues) {
    const VPNProfile p = stored(test::openVPNProfile(QStringLiteral("Office"), {}, false));
    auto m = page(p);
    struct Case {
        const char *what;
        std::function<void(ProfileDetailModel &)> edit;
        bool changes;
    };
    // An empty name is not a change, because there is nothing valid to save, but a trailing blank
    // is one: the name is compared as typed. Putting the old name back takes the change away
    // again.
    const QList<Case> cases{
        {"nothing", [](ProfileDetailModel &) {}, false},
        {"a new name", [](ProfileDetailModel &m) { m.setEditName(QStringLiteral("Work")); }, true},
        {"an emptied name alone", [](ProfileDetailModel &m) { m.setEditName({}); }, false},
        {"the name restored", [&](ProfileDetailModel &m) { m.setEditName(p.name); }, false},
        {"a name with a trailing blank", [&](ProfileDetailModel &m) { m.setEditName(p.name + ' '); }, true},
        {"the server", [](ProfileDetailModel &m) { m.setEditServerAddr(QStringLiteral("vpn2.example")); }, true},
        {"an entry", [](ProfileDetailModel &m) { m.setSelectedTwoFAId(QStringLiteral("f")); }, true},
        {"expired certificates", [](ProfileDetailModel &m) { m.setEditAllowCertExpired(true); }, true},
        {"legacy crypto", [](ProfileDetailModel &m) { m.setEditAllowLegacyCrypto(true); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each row from the saved values, so that a row is judged by its own edit and not
        // by what the one before left in the fields.
        m->appear();
        c.edit(*m);
        EXPECT_EQ(m->hasChanges(), c.changes);
    }
}

// Edits two fields on the page while two others change in the store. All four new values must be
// there after the save. Writing back the whole copy the page opened with would undo the entry and
// the certificate setting.
TEST_F(ProfileDetailModelTest, SaveStoresOnlyTheChangedFieldsOverTheStoredProfile) {
    const VPNProfile p = stored(test::openVPNProfile(QStringLiteral("Office"), QStringLiteral("otp")));
    auto m = page(p);
    m->setEditName(QStringLiteral("Office & <Lab>"));
    m->setEditAllowLegacyCrypto(true);
    // Meanwhile cloud sync and the credential prompt change the stored profile.
    VPNProfile newer = *ProfileStorage::shared().profile(p.id);
    newer.twoFAFileId = QStringLiteral("entry-from-prompt");
    newer.allowCertExpired = true;
    ASSERT_TRUE(ProfileStorage::shared().update(newer));
    ASSERT_TRUE(m->save());
    const VPNProfile after = *ProfileStorage::shared().profile(p.id);
    EXPECT_EQ(after.name, QStringLiteral("Office & <Lab>"));
    EXPECT_TRUE(after.allowLegacyCrypto);
    EXPECT_EQ(after.twoFAFileId, QStringLiteral("entry-from-prompt"));
    EXPECT_TRUE(after.allowCertExpired);
    // A successful save makes the written values the new baseline for the comparison.
    EXPECT_FALSE(m->hasChanges());
    EXPECT_FALSE(m->saveError());
    EXPECT_TRUE(appMessages().contains(QStringLiteral("Profile updated: Office & <Lab>")));
}

TEST_F(ProfileDetailModelTest, ServerAddressIsRewrittenIntoTheConfiguration) {
    const VPNProfile p = stored(test::wireGuardProfile(QStringLiteral("Home")));
    auto m = page(p);
    m->setEditServerAddr(QStringLiteral("203.0.113.9"));
    ASSERT_TRUE(m->save());
    const VPNProfile after = *ProfileStorage::shared().profile(p.id);
    EXPECT_EQ(after.serverAddress, QStringLiteral("203.0.113.9:51820"));
    EXPECT_TRUE(after.rawConfig.contains(QStringLiteral("Endpoint = 203.0.113.9:51820")));
    EXPECT_EQ(m->editServerAddr, QStringLiteral("203.0.113.9:51820")) << "the field shows the address as written";
}

// Covers two failures: the configuration refuses the address, and the profile is gone from the
// store. In both, the store stays as it was, the page keeps the edits for another try, and
// dismissing the error does not discard them.
TEST_F(ProfileDetailModelTest, FailedSavesStoreNothingAndKeepTheEdits) {
    struct Case {
        const char *what;
        std::function<void(const VPNProfile &)> arrange;
        std::function<void(ProfileDetailModel &)> edit;
        QString error;
    };
    const QString fallback = QStringLiteral("Unable to save configuration securely. Please retry.");
    // The cast relies on the test setup having installed the in-memory backend; it is needed to
    // make a single write fail on demand.
    auto &secrets = static_cast<MemorySecretBackend &>(SecretBackend::shared());
    const QList<Case> cases{
        {"the rewrite refuses the address", [](const VPNProfile &) {},
         [](ProfileDetailModel &m) {
             // A valid edit goes along with the bad address to show that a save is all or nothing:
             // the new name must not be stored alone.
             m.setEditName(QStringLiteral("Renamed"));
             m.setEditServerAddr(QStringLiteral("bad address with spaces"));
         },
         QStringLiteral("Configuration invalid")},
        {"the profile was removed meanwhile: the fallback, never a stale store message",
         [&](const VPNProfile &p) {
             // An earlier refused update of another profile leaves the store's message behind.
             VPNProfile other = test::wireGuardProfile(QStringLiteral("Other"));
             ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(other));
             // Adds a secret to the configuration, so that the update has something to write to
             // the secret backend and the forced failure below makes the store refuse it.
             other.rawConfig.replace(QStringLiteral("[Interface]\n"), QStringLiteral("[Interface]\nPrivateKey = ") +
                                                                         QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"));
             secrets.writeStatus = SecretStatus::failed;
             ASSERT_FALSE(ProfileStorage::shared().update(other));
             // Lifts the forced failure again, so that the save under test fails because the
             // profile is missing and for no other reason.
             secrets.writeStatus.reset();
             // Without a leftover message there would be nothing stale to confuse with the
             // fallback, and the row would prove nothing.
             ASSERT_TRUE(ProfileStorage::shared().errorMsg());
             ProfileStorage::shared().deleteProfile(p);
         },
         [](ProfileDetailModel &m) { m.setEditName(QStringLiteral("Renamed")); }, fallback},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VPNProfile withKey = test::wireGuardProfile(QStringLiteral("Orig"));
        withKey.rawConfig.replace(QStringLiteral("[Interface]\n"),
                                  QStringLiteral("[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"));
        const VPNProfile p = stored(withKey);
        auto m = page(p);
        c.arrange(p);
        c.edit(*m);
        // Taken after the arrangement. For the removed profile it is empty, so the comparison
        // below also proves that a failed save does not create the profile anew.
        const std::optional<VPNProfile> before = ProfileStorage::shared().profile(p.id);
        EXPECT_FALSE(m->save());
        // False tells the caller to keep the page open; closing here would lose the edits.
        EXPECT_FALSE(m->closeWithSave());
        ASSERT_TRUE(m->saveError());
        if (!c.error.isEmpty())
            EXPECT_EQ(*m->saveError(), c.error);
        EXPECT_EQ(ProfileStorage::shared().profile(p.id), before);
        EXPECT_TRUE(m->hasChanges());
        m->dismissError();
        EXPECT_FALSE(m->saveError());
        EXPECT_TRUE(m->hasChanges());
    }

}

// "Configuration invalid" is about the address in the field: it goes as soon
// as the field holds one the configuration takes; another error stays.
TEST_F(ProfileDetailModelTest, TheInvalidAddressErrorGoesWhenTheFieldIsValidAgain) {
    const VPNProfile p = stored(test::wireGuardProfile(QStringLiteral("Orig")));
    auto m = page(p);
    m->setEditServerAddr(QStringLiteral("bad address with spaces"));
    EXPECT_FALSE(m->save());
    ASSERT_EQ(m->saveError(), QStringLiteral("Configuration invalid"));
    // Every edit of the address is checked again without a new save. This text still contains a
    // blank, so the error must stay.
    m->setEditServerAddr(QStringLiteral("bad address"));
    EXPECT_EQ(m->saveError(), QStringLiteral("Configuration invalid")) << "still refused";
    m->setEditServerAddr(QStringLiteral("203.0.113.9:51820"));
    EXPECT_FALSE(m->saveError());
    // Typing back the saved address also makes it valid.
    m->setEditServerAddr(QStringLiteral("bad address with spaces"));
    EXPECT_FALSE(m->save());
    m->setEditServerAddr(p.serverAddress);
    EXPECT_FALSE(m->saveError());
    // An error of the store is not the field's: editing the address leaves it.
    ProfileStorage::shared().deleteProfile(p);
    m->setEditName(QStringLiteral("Renamed"));
    EXPECT_FALSE(m->save());
    ASSERT_TRUE(m->saveError());
    m->setEditServerAddr(QStringLiteral("203.0.113.10:51820"));
    EXPECT_TRUE(m->saveError());
}

// The profile was never stored, so a call to update it would fail. A true result without an error
// therefore shows that the page skipped the store when there was nothing to save.
TEST_F(ProfileDetailModelTest, CloseWithSaveWithoutEditsNeverCallsTheStore) {
    const VPNProfile p = test::openVPNProfile(QStringLiteral("NotStored"));
    auto m = page(p);
    EXPECT_TRUE(m->closeWithSave());
    EXPECT_FALSE(m->saveError());
}

// The certificate switch shows only for OpenVPN without a password, and the two-factor section
// only for the modes with a one-time code, "otp" and "otp_pin". A plain "pin" gets neither.
TEST_F(ProfileDetailModelTest, SectionsAndLabelsByProtocolAndAuthMode) {
    struct Case {
        const char *what;
        VPNProfile profile;
        QString auth;
        bool cert, twoFA;
    };
    test::logInForTest();
    const QList<Case> cases{
        {"wireguard", test::wireGuardProfile(QStringLiteral("w")), QStringLiteral("Certificate"), false, false},
        {"certificate", test::openVPNProfile(QStringLiteral("c"), {}, false), QStringLiteral("Certificate"), true, false},
        {"password", test::openVPNProfile(QStringLiteral("p")), QStringLiteral("Username + Password"), false, false},
        {"otp_pin", test::openVPNProfile(QStringLiteral("op"), QStringLiteral("otp_pin")), QStringLiteral("PIN + OTP"),
         false, true},
        {"pin", test::openVPNProfile(QStringLiteral("pi"), QStringLiteral("pin")), QStringLiteral("PIN"), false, false},
        {"otp", test::openVPNProfile(QStringLiteral("o"), QStringLiteral("otp")), QStringLiteral("OTP"), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // page() calls appear(), which may start a refresh, so the counter has to be cleared
        // before each page is made.
        forcedRefreshes = 0;
        auto m = page(c.profile);
        // The label is compared for OpenVPN only; the text in the WireGuard row is not used.
        if (c.profile.protocolType == VPNProtocol::openVPN)
            EXPECT_EQ(m->authModeLabel(), c.auth);
        EXPECT_EQ(m->showsCertSwitch(), c.cert);
        EXPECT_EQ(m->showsTwoFA(), c.twoFA);
        EXPECT_EQ(forcedRefreshes, c.twoFA ? 1 : 0) << "entries load on appear only where the section shows";
    }
}

// The first load is allowed to finish, to show that the flag and the entries work. The second is
// still waiting when the page is destroyed, and its end must not reach into the deleted model.
TEST_F(ProfileDetailModelTest, EntryLoadOutlivingThePageTouchesNothing) {
    test::logInForTest();
    world.entries = {{QStringLiteral("f1"), QStringLiteral("Work"), std::nullopt}};
    auto m = page(test::openVPNProfile(QStringLiteral("o"), QStringLiteral("otp")));
    EXPECT_TRUE(m->isLoadingTwoFA());
    // Moves the clock by exactly the refresh's delay; settle() then lets the waiting coroutine
    // resume.
    advance(refreshDelay);
    settle();
    EXPECT_FALSE(m->isLoadingTwoFA());
    EXPECT_EQ(m->twoFAEntries().size(), 1);
    m->loadTwoFAEntries();
    m.reset();
    advance(refreshDelay);
    settle(); // must not crash
}

// The same page goes through all states, so the control has to follow the shared connection record
// and not a value read on opening. Only an established connection blocks deleting; connecting and
// disconnecting do not.
TEST_F(ProfileDetailModelTest, ControlAndDeleteFollowTheConnection) {
    const VPNProfile p = stored(test::wireGuardProfile(QStringLiteral("Home")));
    auto m = page(p);
    struct Case {
        std::optional<VPNStatus> status;
        Control control;
        bool deletable;
    };
    const QList<Case> cases{
        {std::nullopt, Control::connect, true},
        {VPNStatus::connecting(), Control::connecting, true},
        {VPNStatus::connected(QStringLiteral("s")), Control::disconnect, false},
        {VPNStatus::disconnecting(), Control::disconnecting, true}, // no Connect until the stop is confirmed
        {VPNStatus::error(QStringLiteral("x")), Control::connect, true},
    };
    for (const Case &c : cases) {
        // The first row sets nothing and checks a profile without any record. Later rows replace
        // the state the previous one left.
        if (c.status)
            test::setConn(p, *c.status);
        EXPECT_EQ(m->control(), c.control);
        EXPECT_EQ(m->deleteEnabled(), c.deletable);
    }
    m->disconnectProfile();
    EXPECT_EQ(disconnected, QStringList{QStringLiteral("Home")});
}

} // namespace
} // namespace tovi
