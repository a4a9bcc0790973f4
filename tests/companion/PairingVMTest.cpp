/*
 * Runs the pairing model against a fake relay, from the handshake over the temporary WebSocket and
 * the QR code to the pushed approval, and on to sign-out and the two resets. Answers arrive
 * through the event loop, so a test starts a step and then waits for a status or for an entry in
 * the relay's records; time limits are reached by advancing the clock. The model shares AppState,
 * QV2FASvc, WsMgr and the stores with the rest of the program, so the tests check those along with
 * its status. A full run goes through showQR and then approve, in that order.
 */
#include "RelayTest.h"

#include "app/AppState.h"
#include "companion/Msgpck.h"
#include "companion/PairingVM.h"
#include "companion/QVLogoutMgr.h"
#include "companion/WsMgr.h"
#include "companion/services/QV2FASvc.h"

using namespace tovi;
using Kind = PairingStatus::Kind;
using Response = test::FakeCompanionRelay::Response;

class PairingVMTest : public test::RelayTest {
protected:
    void SetUp() override {
        // The base class goes first, so that AppState starts up in the environment it prepares.
        RelayTest::SetUp();
        (void)AppState::shared(); // started signed out, before any pairing is stored
    }
    void TearDown() override {
        // The model goes before the fixture is taken down, so it does not outlive the relay it
        // talks to.
        vm.reset();
        RelayTest::TearDown();
    }
    // Creates the model on first use, so a test can store a pairing or spoil the keychain
    // beforehand. After vm.reset() the next call makes a new model, which reads the stored state
    // again.
    PairingVM &model() {
        if (!vm)
            vm = std::make_unique<PairingVM>();
        return *vm;
    }
    bool is(Kind k) { return model().status().kind == k; }
    // The status carries the headline and errorMsg the detail, so both have to match.
    bool failedWith(const QString &headline, const QString &detail) {
        return model().status() == PairingStatus::failed(headline) && model().errorMsg() == detail;
    }
    // Start to the QR code on screen.
    void showQR(bool twoFA = true, bool appData = false) {
        model().setReadsTwoFA(twoFA);
        model().setSyncsAppData(appData);
        model().startPairing();
        // Also ends on failure, so that a start that goes wrong is reported at once with its
        // message and does not use up the whole wait.
        ASSERT_TRUE(waitUntil([&] { return is(Kind::waitingScan) || is(Kind::failed); }));
        ASSERT_TRUE(is(Kind::waitingScan)) << model().status().message.toStdString();
    }
    void approve(const MsgValue::Map &result) {
        // The result travels as a sealed push, the way the service would send it. The wait ends on
        // success and on failure alike, so the caller has to check which one it was.
        relay->sendFrame(relay->seal("app_auth_result", result));
        waitUntil([&] { return !is(Kind::waitingScan); });
    }
    std::unique_ptr<PairingVM> vm;
};

// ------------------------------------------------------------ end to end

TEST_F(PairingVMTest, PairWithTwoFactorAccessThenFetchTheKeyAndSignOut) {
    showQR(true, false);
    EXPECT_EQ(model().qrPayload(), "tessaron://sso?tmp_id=1000");
    ASSERT_TRUE(model().qrCode());
    EXPECT_GT(model().qrCode()->width, 20);
    EXPECT_TRUE(logged("[PairingVM] tmp WS connected; generated single App QR"));
    ASSERT_EQ(relay->socketRequests.size(), 1);
    // Two-factor work is held while the pairing is in progress; further down it is seen running
    // again after the success.
    EXPECT_TRUE(QV2FASvc::shared()._suspended);

    approve(relay->authResult(true, false, "A1"));
    ASSERT_TRUE(is(Kind::success)) << model().status().message.toStdString();
    EXPECT_FALSE(model().qrCode());
    // The connection now goes by the permanent id, "app." and the app id from the result, in place
    // of the temporary one.
    EXPECT_EQ(crypto().connId(), "app.A1");
    EXPECT_EQ(crypto().veskEncPk, relay->vault.pk);
    EXPECT_TRUE(crypto().hasAccountKey());
    EXPECT_TRUE(AppState::shared().isLoggedIn());
    EXPECT_EQ(AppState::shared().userNickname(), "Ada");
    EXPECT_FALSE(QV2FASvc::shared()._suspended);
    EXPECT_TRUE(logged("[PairingVM] Account key received and stored"));
    EXPECT_TRUE(logged("[PairingVM] Tessaron unified App authorization completed"));
    // The push was acknowledged on the temporary connection before it closed.
    ASSERT_TRUE(waitUntil([&] { return !relay->receivedFrames.isEmpty(); }));
    // Opening the frame with the client's present public keys shows that the acknowledgement was
    // made with the same keys that the pairing kept.
    const auto ack = relay->server.openRequest(relay->receivedFrames.first(), *crypto().signPk(), *crypto().encPk());
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header.value("to"), MsgValue("ack"));
    EXPECT_EQ(ack->zmp.value("id"), MsgValue("tmp.1000"));

    // The relay still holds the same account key, so fetching it again reports no change. The
    // request already goes out under the permanent id.
    EXPECT_EQ(wait(crypto().ensureAccountKey(true)), AccountKeyEnsureResult::unchanged);
    EXPECT_EQ(relay->envelopes.last().to, "app_req_account_key");
    EXPECT_EQ(relay->envelopes.last().id, "app.A1");

    // Signing out a two-factor pairing asks nothing of the service.
    vm.reset(); // a later visit of the page
    // Disconnecting works only from idle or failed, and the model that did the pairing stood at
    // success, so a new one is used.
    model().disconnect();
    EXPECT_FALSE(AppState::shared().isLoggedIn());
    EXPECT_FALSE(plain().string(QVLogoutMgr::pendingKey));
    EXPECT_FALSE(crypto().hasAccountKey());
    EXPECT_TRUE(QV2FASvc::shared()._suspended); // no two-factor work after signing out
}

TEST_F(PairingVMTest, PairWithCloudSyncOnlyThenSignOutRevokes) {
    showQR(false, true);
    // "ap" is asked for only when two-factor access is switched on.
    EXPECT_FALSE(relay->handshakes.last().contains("ap"));
    approve(relay->authResult(false, true, "A2"));
    ASSERT_TRUE(is(Kind::success));
    EXPECT_TRUE(logged("[PairingVM] Tessaron unified App authorization completed"));
    // Without two-factor access the pairing completes with no account key step.
    EXPECT_FALSE(logged("[PairingVM] Account key received and stored"));
    EXPECT_TRUE(AppState::shared().isCloudConnected());

    vm.reset();
    model().disconnect();
    // The app id is stored as a pending sign-out before the service has answered. It disappears
    // once app_logout has gone through, so a sign-out that is interrupted can still be finished.
    EXPECT_EQ(plain().string(QVLogoutMgr::pendingKey), "A2");
    ASSERT_TRUE(waitUntil([&] { return !plain().string(QVLogoutMgr::pendingKey); }));
    EXPECT_EQ(relay->envelopes.last().to, "app_logout");
    EXPECT_EQ(relay->envelopes.last().id, "app.A2");
}

// ------------------------------------------------------------ start

TEST_F(PairingVMTest, BothSwitchesOffDoesNothing) {
    model().setReadsTwoFA(false);
    model().setSyncsAppData(false);
    const quint64 g = model().pairingGeneration();
    model().startPairing();
    EXPECT_TRUE(is(Kind::idle));
    // An unchanged generation shows that no run was begun at all, not one that was begun and then
    // dropped.
    EXPECT_EQ(model().pairingGeneration(), g);
    settle();
    EXPECT_TRUE(relay->paths.isEmpty());
}

TEST_F(PairingVMTest, InitialSwitchesFollowTheCapabilities) {
    EXPECT_TRUE(model().readsTwoFA() && model().syncsAppData());
    // The switches take their first values when the model is made, so it has to be created again
    // after the pairing is stored. With "ap" but no "app_data", only the first switch is on.
    vm.reset();
    crypto().saveAppPairing("A1", "V1", "N", "n", {"sso", "ap"});
    EXPECT_TRUE(model().readsTwoFA());
    EXPECT_FALSE(model().syncsAppData());
}

TEST_F(PairingVMTest, PendingSignOutBlocksThePairing) {
    plain().set(QStringLiteral("A0"), QVLogoutMgr::pendingKey);
    plain().set(*crypto().signPk(), QVLogoutMgr::pendingSignKey);
    // The earlier sign-out is tried first and the relay answers it with 503. The new pairing must
    // then stop before its handshake, as the empty list of handshakes confirms.
    relay->onAction.insert("app_logout", [](const auto &) { return Response::raw(503, {}); });
    model().startPairing();
    ASSERT_TRUE(waitUntil([&] { return is(Kind::failed); }));
    EXPECT_TRUE(failedWith("Sign-out is pending", "Please check network and retry"));
    EXPECT_TRUE(relay->handshakes.isEmpty());
}

TEST_F(PairingVMTest, HandshakeFailure) {
    relay->onHandshake = [](const MsgValue::Map &) { return Response::raw(500, {}); };
    model().startPairing();
    ASSERT_TRUE(waitUntil([&] { return is(Kind::failed); }));
    EXPECT_TRUE(failedWith("Cannot connect to server", "Please check network and retry"));
}

TEST_F(PairingVMTest, CancelBeforeTheHandshakeAnswers) {
    relay->onHandshake = [](const MsgValue::Map &) {
        MsgValue::Map m;
        m.insert("tmp_id", "55");
        Response r{200, *Msgpck::pack(m)};
        // The delay leaves a gap between the request and its answer, and the cancel below falls
        // into that gap.
        r.delayMs = 100;
        return r;
    };
    model().startPairing();
    ASSERT_TRUE(waitUntil([&] { return !relay->handshakes.isEmpty(); }));
    model().cancelPairing();
    // The outcome of this wait is not checked; it only gives the late answer time to arrive. The
    // checks after it show that no QR code was made and no socket opened for that answer.
    waitUntil([&] { return crypto().connId().has_value(); }, 1000);
    settle();
    EXPECT_TRUE(is(Kind::idle));
    EXPECT_FALSE(model().qrCode());
    EXPECT_TRUE(relay->socketRequests.isEmpty());
}

TEST_F(PairingVMTest, TemporaryWebSocketGetsFifteenSeconds) {
    relay->holdWebSockets = true;
    model().startPairing();
    // The clock may only be moved once the socket is connecting, so that its time limit is already
    // running. At 14 seconds the model still waits, and the fifteenth ends it.
    ASSERT_TRUE(waitUntil([&] { return !relay->handshakes.isEmpty() && WsMgr::shared().state() == WsState::connecting; }));
    advance(14);
    EXPECT_TRUE(is(Kind::connecting));
    advance(1);
    settle();
    EXPECT_TRUE(failedWith("Cannot connect to server", "Please check network and retry"));
}

TEST_F(PairingVMTest, QRCodeExpiresAfterTwoMinutes) {
    showQR();
    EXPECT_EQ(model().remainingSec(), 120);
    advance(1);
    EXPECT_EQ(model().remainingSec(), 119);
    // 1 + 118 seconds leave one second on the code, so it can still be scanned. The next second
    // brings the total to 120 and ends the run, closing the connection too.
    advance(118);
    EXPECT_TRUE(is(Kind::waitingScan));
    advance(1);
    EXPECT_TRUE(failedWith("QR code expired", "Please try again"));
    EXPECT_EQ(WsMgr::shared().state(), WsState::disconnected);
}

TEST_F(PairingVMTest, ResultAfterCancelIsIgnored) {
    showQR();
    const MsgValue::Map result = relay->authResult(true, false);
    model().cancelPairing();
    // Calls the handler directly, past any check made on the way to it. With no selection to
    // compare against, even a well-formed result is refused and nothing is stored.
    model().handleAuthorizationResult(result); // no selection any more
    EXPECT_FALSE(plain().string("qv.app_id"));
    EXPECT_TRUE(failedWith("Invalid server response", "Please try again"));
}

TEST_F(PairingVMTest, StaleNotificationAfterCancelTouchesNothing) {
    showQR();
    const MsgValue::Map result = relay->authResult(true, false);
    // The push was already on its way when the user cancelled.
    Q_EMIT WsMgr::shared().appAuthResult(result);
    model().cancelPairing();
    settle();
    // Unlike the direct call in the test above, a notification left over from a cancelled run does
    // not even set an error.
    EXPECT_TRUE(is(Kind::idle));
    EXPECT_FALSE(plain().string("qv.app_id"));
}

TEST_F(PairingVMTest, RefusedAuthorizationResults) {
    struct Case {
        const char *name;
        bool twoFA, appData;
        std::function<void(MsgValue::Map &)> spoil;
    };
    // Each row takes a valid result and breaks one thing. A box public key has 32 bytes, so 31 is
    // one short. A result that grants more than was chosen is refused just like one that lacks
    // something: an account key nobody asked for, or an extra "app_data".
    const QList<Case> cases{
        {"31-byte vault key", true, false, [](MsgValue::Map &r) { r.insert("user_enc_pk", QByteArray(31, 'k')); }},
        {"account key with cloud sync only", false, true,
         [&](MsgValue::Map &r) { r.insert("account_key_for_ap", relay->accountKeyBox()); }},
        {"no account key with two-factor access", true, false, [](MsgValue::Map &r) { r.remove("account_key_for_ap"); }},
        {"box against another vault key", true, false, [](MsgValue::Map &r) { r.insert("user_enc_pk", test::BoxKeyPair().pk); }},
        {"other capabilities", true, false,
         [](MsgValue::Map &r) { r.insert("capabilities", MsgValue::List{"sso", "ap", "app_data"}); }},
        {"not done", true, false, [](MsgValue::Map &r) { r.insert("status", "denied"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All rows use the same model, so from the second on the pairing starts from the failed
        // status of the row before.
        showQR(c.twoFA, c.appData);
        MsgValue::Map result = relay->authResult(c.twoFA, c.appData);
        c.spoil(result);
        approve(result);
        EXPECT_TRUE(failedWith("Invalid server response", "Please try again"));
        EXPECT_FALSE(plain().string("qv.app_id"));
        EXPECT_FALSE(AppState::shared().isLoggedIn());
    }
}

TEST_F(PairingVMTest, StorageFailureWhileSignedInEndsThatSession) {
    // Signed in with an earlier pairing; a new pairing is approved, but the
    // keychain refuses the keys.
    crypto().saveAppPairing("OLD", "V0", "N", "n", {"sso", "app_data"});
    ASSERT_TRUE(crypto().saveKeysAsPermanent());
    ASSERT_TRUE(AppState::shared().login("N"));
    showQR(true, false);
    // Writing fails only from here on. Set earlier, it would already have stopped the first
    // sign-in from storing its keys.
    secrets().writeStatus = SecretStatus::failed;
    approve(relay->authResult(true, false, "A9"));
    EXPECT_TRUE(failedWith("Invalid server response", "Please try again"));
    EXPECT_FALSE(AppState::shared().isLoggedIn());
    // Neither the old pairing nor the new one is left, so there is no connection id that lacks its
    // keys.
    EXPECT_FALSE(crypto().connId());
    EXPECT_FALSE(plain().string("qv.app_id"));
}

// ------------------------------------------------------------ sign-out and resets

TEST_F(PairingVMTest, DisconnectOnlyFromIdleOrFailed) {
    showQR();
    model().disconnect();
    // While the code is on screen, disconnecting changes nothing and the run goes on.
    EXPECT_TRUE(is(Kind::waitingScan));
}

TEST_F(PairingVMTest, ResetsDoNothingWhileSignedIn) {
    crypto().saveAppPairing("A1", "V1", "N", "n", {"sso", "app_data"});
    ASSERT_TRUE(AppState::shared().login("N"));
    const QByteArray pk = *crypto().encPk();
    model().resetPairingIdentity();
    model().resetSecureStorage();
    EXPECT_TRUE(is(Kind::idle));
    // The public key is the same as before, so neither reset made a new identity behind the idle
    // status.
    EXPECT_EQ(*crypto().encPk(), pk);
}

TEST_F(PairingVMTest, IdentityResetMakesNewKeysAndClearsTheIntent) {
    crypto().saveAppPairing("A1", "V1", "N", "n", {"sso", "app_data"});
    plain().set(QStringLiteral("A1"), QVLogoutMgr::pendingKey);
    const QByteArray pk = *crypto().encPk();
    model().resetPairingIdentity();
    // The reset shows the connecting status while it works, so leaving that status marks its end.
    ASSERT_TRUE(waitUntil([&] { return !is(Kind::connecting); }));
    EXPECT_TRUE(is(Kind::idle));
    EXPECT_NE(*crypto().encPk(), pk);
    EXPECT_FALSE(plain().string("qv.app_id"));
    EXPECT_FALSE(plain().string(QVLogoutMgr::pendingKey));
    // The reset also records a sign-out: the session epoch now stored is listed in the
    // pending-logout ledger.
    EXPECT_TRUE(AppState::shared().loadPendingLogoutLedger().contains(plain().string(AppState::sessionEpochKey)));
}

TEST_F(PairingVMTest, FailedIdentityResetRollsTheLedgerBack) {
    crypto().saveAppPairing("A1", "V1", "N", "n", {"sso", "app_data"});
    const auto ledgerBefore = plain().data(AppState::pendingLogoutKey);
    const auto epochBefore = plain().string(AppState::sessionEpochKey);
    // The pairing is stored before writes begin to fail, so the failure hits the reset alone.
    // Ledger and epoch must then equal the copies taken above, or a reset that never happened
    // would count as a sign-out.
    secrets().writeStatus = SecretStatus::failed;
    model().resetPairingIdentity();
    ASSERT_TRUE(waitUntil([&] { return !is(Kind::connecting); }));
    EXPECT_TRUE(failedWith("Error", "Unable to save configuration securely. Please retry."));
    EXPECT_EQ(plain().data(AppState::pendingLogoutKey), ledgerBefore);
    EXPECT_EQ(plain().string(AppState::sessionEpochKey), epochBefore);
}

TEST_F(PairingVMTest, StorageResetOfACorruptBlob) {
    secrets().put(Keychain::keychainService, "app.tovi.secrets.v1", "not json");
    // A new Keychain is installed so that the spoiled entry is what gets read, and the model is
    // then told to look at the storage again.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    model().refreshSecureStorageState();
    EXPECT_TRUE(model().secureStorageDamaged());
    model().resetSecureStorage();
    ASSERT_TRUE(waitUntil([&] { return !is(Kind::connecting); }));
    EXPECT_TRUE(is(Kind::idle)) << model().status().message.toStdString();
    EXPECT_FALSE(model().secureStorageDamaged());
    // The reset leaves a full set of new keys and not just an emptied store, so pairing can begin
    // right away.
    EXPECT_TRUE(crypto().hasCompleteIdentity());
}

TEST_F(PairingVMTest, StorageResetThatCannotConfirmTheDeletionIsAnError) {
    secrets().put(Keychain::keychainService, "app.tovi.secrets.v1", "not json");
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    model().refreshSecureStorageState();
    ASSERT_TRUE(model().secureStorageDamaged());
    // The deletion reports success, yet the item is still there afterwards.
    secrets().removeStatus = SecretStatus::success;
    model().resetSecureStorage();
    // The reported success of the removal is not enough: the entry can still be found, so the
    // reset has to end in an error and not go on to idle.
    ASSERT_TRUE(waitUntil([&] { return !is(Kind::connecting); }));
    EXPECT_TRUE(failedWith("Error", "Unable to save configuration securely. Please retry."))
        << model().status().message.toStdString() << " / " << model().errorMsg().value_or("").toStdString();
}
