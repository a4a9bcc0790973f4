// The sync engine's lifecycle, triggers and scheduling, the hosted key repair
// and the file-key request, on the manual clock.
#include "CloudSyncTest.h"

#include "app/AppState.h"

namespace tovi::test {
namespace {

using APIError = QVAPI::APIError;
using Payload = ToviCloudState::Payload;

class CloudSyncEngineTest : public CloudSyncTest {
protected:
    // Counts requests for the file, not started rounds: one that ends while waiting for the socket
    // or the key adds nothing here.
    int rounds() { return count(QStringLiteral("app_get_data")); }
};

TEST_F(CloudSyncEngineTest, StartNeedsTheCapabilityAndAVault) {
    crypto().currVeskId = QString();
    cloud().start();
    EXPECT_FALSE(cloud().active());
    EXPECT_FALSE(cloud().hasSyncTask());
    EXPECT_FALSE(cloud().hasPeriodicTask());
    EXPECT_EQ(file->wsConnects, 0);
    crypto().currVeskId = QStringLiteral("V1");
    // The vault is present now, so the capability list holding nothing but sso is what keeps this
    // second start from activating the engine.
    crypto().appCapabilities = {QStringLiteral("sso")};
    cloud().start();
    EXPECT_FALSE(cloud().active());
}

TEST_F(CloudSyncEngineTest, ASecondStartOnlyAsksForARound) {
    cloud().start();
    const qint64 g = cloud().syncScheduleGeneration();
    cloud().start();
    // The second start schedules exactly once more, which replaces the pending round, and leaves
    // the socket connection as it was.
    EXPECT_EQ(cloud().syncScheduleGeneration(), g + 1);
    EXPECT_EQ(file->wsConnects, 1);
    advance(0);
    settle();
    EXPECT_EQ(rounds(), 1); // the replaced round never ran
    // Exactly one periodic timer.
    advance(300);
    settle();
    // One round came from the start and one from the periodic timer after 300 s.
    EXPECT_EQ(rounds(), 2);
}

TEST_F(CloudSyncEngineTest, AFirstStartWithLocalDataMarksItDirty) {
    addProfile(QStringLiteral("p"));
    cloud().start();
    // start() itself gives the existing data version 1, before a round has run, so the first round
    // has something to upload.
    EXPECT_EQ(cloud().localVersion(), 1);
    EXPECT_TRUE(cloud().isDirty());
    EXPECT_EQ(storage().profilesOwnedBy(QStringLiteral("V1")).size(), 1);
}

TEST_F(CloudSyncEngineTest, ABurstOfChangesLeadsToOneDetectionAndOneRound) {
    startAndSync();
    const qint64 version = cloud().localVersion();
    // The changes come 0.1 s apart and each restarts the 0.3 s detection delay. After the loop
    // only 0.1 s has passed since the last one, so the version has not moved.
    for (int i = 0; i < 10; ++i) {
        defaults().setValue(QStringLiteral("vpn_auto_submit_x"), i);
        defaults().setValue(QStringLiteral("autoCheckUpdates"), i % 2 == 0);
        settle();
        advance(0.1);
    }
    EXPECT_EQ(cloud().localVersion(), version); // not yet detected
    // 0.1 + 0.2 = 0.3 s after the last change the detection runs once, and twenty writes raise the
    // version by one.
    advance(0.2);
    EXPECT_EQ(cloud().localVersion(), version + 1);
    EXPECT_TRUE(cloud().isDirty());
    // The upload is due 0.5 s after the detection: 0.49 s is still too early, and the next 0.01 s
    // starts it.
    advance(0.49);
    settle();
    EXPECT_EQ(rounds(), 1);
    advance(0.01);
    settle();
    EXPECT_EQ(rounds(), 2);
    EXPECT_FALSE(cloud().isDirty());
}

TEST_F(CloudSyncEngineTest, NothingIsDetectedWhileApplyingOrWithoutARealChange) {
    startAndSync();
    const qint64 version = cloud().localVersion();
    // This key is not a synced one, so the payload compares equal and neither the version nor the
    // dirty flag moves.
    defaults().setValue(QStringLiteral("unrelated"), 1);
    settle();
    advance(1);
    EXPECT_EQ(cloud().localVersion(), version);
    EXPECT_FALSE(cloud().isDirty());
    // A remote apply's own writes are not local changes.
    file->write({1, version + 1, {{{"tovi.profiles", wrappedProfiles({})}, {"autoCheckUpdates", wrapped(false)}}, {}}});
    // The periodic round picks up the file. The further second outlasts the 0.3 s detection delay,
    // so a change wrongly reported by the apply would show up as a higher version than the file's.
    advance(300);
    settle();
    advance(1);
    settle();
    EXPECT_EQ(defaults().value(QStringLiteral("autoCheckUpdates")), QVariant(false));
    EXPECT_EQ(cloud().localVersion(), version + 1);
    EXPECT_FALSE(cloud().isDirty());
}

TEST_F(CloudSyncEngineTest, KeychainWritesAreReportedByNote) {
    const VPNProfile p = addProfile(QStringLiteral("p"));
    startAndSync();
    ASSERT_TRUE(keychain().set("2468", ProfileSecretStore::pinKey(p.id)));
    // The note starts the same 0.3 s detection as a changed setting; without it this test has
    // nothing that tells the engine about the new PIN.
    cloud().noteLocalChange();
    advance(0.3);
    EXPECT_TRUE(cloud().isDirty());
    advance(0.5);
    settle();
    EXPECT_EQ(file->read()->payload.keychain.value(ProfileSecretStore::pinKey(p.id)), "2468");
}

TEST_F(CloudSyncEngineTest, ARequestDuringARoundRunsAFollowUp) {
    cloud().start();
    file->wsUp = false; // the round waits for the socket
    advance(0);
    settle();
    ASSERT_TRUE(cloud().syncInFlight());
    // A round is in flight, so the request is remembered in a flag instead of starting a second
    // round beside it.
    cloud().scheduleSync(true);
    EXPECT_TRUE(cloud().needsAnotherSync());
    file->wsUp = true;
    advance(0.2);
    settle();
    EXPECT_FALSE(cloud().syncInFlight());
    EXPECT_EQ(rounds(), 1);
    // The remembered request becomes a round of its own half a second after the first one ended.
    advance(0.5);
    settle();
    EXPECT_EQ(rounds(), 2);
}

TEST_F(CloudSyncEngineTest, TwelveUnconvergedUploadsPauseTheFollowUps) {
    addProfile(QStringLiteral("p"));
    int n = 0;
    // Every write is overtaken by another local edit.
    std::function<void()> edit = [&] {
        // n flips the value on each call (1 gives false, 2 gives true), so every edit really
        // changes the payload. The hook then arms itself again for the next write.
        defaults().setValue(QStringLiteral("autoCheckUpdates"), ++n % 2 == 0);
        file->beforeSet = edit;
    };
    file->beforeSet = edit;
    startAndSync();
    // The first upload happened in startAndSync(), so eleven follow-ups reach the limit of 12; the
    // waits left over must not add a write.
    for (int i = 0; i < 15; ++i) {
        advance(0.5);
        settle();
    }
    EXPECT_EQ(cloud().unconvergedUploads(), 12);
    EXPECT_TRUE(logged("[ToviCloudState] After 12 unconverged sync rounds, pausing automatic upload until periodic sync or new changes"));
    EXPECT_EQ(file->writes, 12);
}

TEST_F(CloudSyncEngineTest, StopMakesARunningRoundStale) {
    cloud().start();
    file->wsUp = false;
    advance(0);
    settle();
    ASSERT_TRUE(cloud().syncInFlight());
    cloud().stop();
    file->wsUp = true;
    // 31 s is past both the 30 s socket wait and the first 5 s retry, so a round that survived
    // stop() would have left a trace by now.
    advance(31);
    settle();
    EXPECT_FALSE(cloud().syncInFlight());
    EXPECT_FALSE(cloud().hasSyncTask());
    // Being stopped does not count as a failure, so no back-off is started.
    EXPECT_EQ(cloud().retryAttempt(), 0);
    EXPECT_EQ(rounds(), 0);
    EXPECT_FALSE(logged("[ToviCloudState] WS disconnected"));
    EXPECT_FALSE(logged("Sync failed"));
}

TEST_F(CloudSyncEngineTest, AFailedRoundBacksOff) {
    startAndSync();
    for (int i = 0; i < 3; ++i)
        file->getReplies << APIError{APIError::Kind::network, 0, "down"};
    cloud().scheduleSync(true);
    advance(0);
    settle();
    EXPECT_TRUE(logged("[ToviCloudState] Sync failed; retrying in 5s"));
    advance(5);
    settle();
    EXPECT_TRUE(logged("[ToviCloudState] Sync failed; retrying in 10s"));
    advance(10);
    settle();
    EXPECT_TRUE(logged("[ToviCloudState] Sync failed; retrying in 20s"));
    // The delay doubles with each failure: 5, 10, 20 s. The fourth round finds the queue of errors
    // empty, succeeds and sets the counter back to 0.
    EXPECT_EQ(cloud().retryAttempt(), 3);
    advance(20);
    settle();
    EXPECT_EQ(cloud().retryAttempt(), 0);
}

// ---- file key

TEST_F(CloudSyncEngineTest, NoSocketNoKeyRequest) {
    cloud().start();
    file->wsUp = false;
    advance(0);
    settle();
    // The round waits 30 s for the socket. At 29.8 s it has not given up; the next 0.2 s ends the
    // wait, and the failure takes the normal retry path without a key request having been sent.
    advance(29.8);
    settle();
    EXPECT_FALSE(logged("[ToviCloudState] WS disconnected; not requesting AppData filekey authorization"));
    advance(0.2);
    settle();
    EXPECT_TRUE(logged("[ToviCloudState] WS disconnected; not requesting AppData filekey authorization"));
    EXPECT_EQ(count("app_req_filekey"), 0);
    EXPECT_TRUE(logged("[ToviCloudState] Sync failed; retrying in 5s"));
}

TEST_F(CloudSyncEngineTest, ApprovalArrivesByPush) {
    // This status means the vault has yet to approve, so the round stays open and waits for a push
    // instead of failing.
    file->keyReplies << MsgValue::Map{{"status", "vesk_auth_required"}};
    cloud().start();
    advance(0);
    settle();
    EXPECT_TRUE(cloud().fileKeyAuthorizationPending());
    advance(20);
    const MsgValue::Map push = file->keyAnswer(QStringLiteral("done"), true);
    MsgValue::Map body = push;
    // The push handler takes the attachments apart from the body, so the key message is moved out
    // of the map into its own list.
    const QList<QByteArray> raw{*push.value("raw").asList()->at(0).asBytes()};
    body.remove("raw");
    cloud().handleFileKeyPush(body, raw);
    settle();
    EXPECT_TRUE(cloud().hasFileKey());
    EXPECT_FALSE(cloud().fileKeyAuthorizationPending());
    EXPECT_EQ(rounds(), 1);
    // Cached: the next round asks nothing.
    cloud().scheduleSync(true);
    advance(0);
    settle();
    EXPECT_EQ(count("app_req_filekey"), 1);
}

TEST_F(CloudSyncEngineTest, NoApprovalWithinAMinute) {
    file->keyReplies << MsgValue::Map{{"status", "vesk_auth_required"}};
    cloud().start();
    advance(0);
    settle();
    advance(60);
    settle();
    EXPECT_TRUE(logged("[ToviCloudState] Timed out waiting for WS AppData filekey authorization"));
    EXPECT_FALSE(cloud().fileKeyAuthorizationPending());
    advance(5);
    settle();
    // The timeout is an ordinary failure, retried after 5 s. The wait is over by then, so the new
    // round has to ask again, and this time the fake hands out the key.
    EXPECT_EQ(count("app_req_filekey"), 2);
    EXPECT_TRUE(cloud().hasFileKey());
}

TEST_F(CloudSyncEngineTest, APushBetweenRoundsIsUsedByTheNextOne) {
    cloud().start();
    // The first round is scheduled but has not run, since the clock has not been stepped. The key
    // is kept for it, so it goes straight to reading the file.
    cloud().handleFileKeyPush(file->keyAnswer(), {});
    advance(0);
    settle();
    EXPECT_EQ(count("app_req_filekey"), 0);
    EXPECT_TRUE(cloud().hasFileKey());
    EXPECT_EQ(rounds(), 1);
}

TEST_F(CloudSyncEngineTest, ADeniedKeyEndsRoundsQuietlyUntilRestart) {
    file->keyReplies << MsgValue::Map{{"status", "denied"}};
    cloud().start();
    advance(0);
    settle();
    EXPECT_TRUE(logged("[ToviCloudState] Vesk denied AppData filekey"));
    // A denial is no failure to retry: there is no back-off, and even the periodic timer 300 s
    // later sends no second request.
    EXPECT_EQ(cloud().retryAttempt(), 0);
    EXPECT_FALSE(cloud().hasSyncTask());
    advance(300);
    settle();
    EXPECT_EQ(count("app_req_filekey"), 1);
    EXPECT_EQ(rounds(), 0);
    // Stopping and starting drops the remembered denial, so the engine asks once more.
    cloud().stop();
    cloud().start();
    advance(0);
    settle();
    EXPECT_EQ(rounds(), 1);
}

TEST_F(CloudSyncEngineTest, KeyReplyOutcomes) {
    struct Case {
        const char *name;
        QVAPI::ActionResult reply;
        const char *line;
    } cases[] = {
        {"unknown status", MsgValue::Map{{"status", "later"}}, "[ToviCloudState] Invalid app_req_filekey status"},
        {"no status", MsgValue::Map{}, "[ToviCloudState] Invalid app_req_filekey status"},
        {"forbidden", APIError{APIError::Kind::http, 403, {}}, "[ToviCloudState] app_req_filekey failed; preserving local data"},
    };
    // The session hub exists before the warning goes to it.
    (void)AppState::shared();
    settle();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases expect the same line, so one left over from the first would satisfy
        // the second.
        syslog().clear();
        file->keyReplies = {c.reply};
        cloud().start();
        advance(0);
        settle();
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(rounds(), 0);
        cloud().stop();
    }
    // The last case, HTTP 403, raises this warning.
    EXPECT_EQ(AppState::shared().cloudSyncWarning(), "Tessaron authorization expired. Log out and scan again.");
}

TEST_F(CloudSyncEngineTest, StopWhileWaitingForThePushEndsTheWaitSilently) {
    file->keyReplies << MsgValue::Map{{"status", "vesk_auth_required"}};
    cloud().start();
    advance(0);
    settle();
    ASSERT_TRUE(cloud().syncInFlight());
    // Cleared after the round has begun, so a line found below can only come from stop() or from a
    // wait that went on past it.
    syslog().clear();
    cloud().stop();
    settle();
    // Longer than the one-minute limit for the push, whose timeout would otherwise be logged.
    advance(61);
    settle();
    EXPECT_FALSE(logged("[ToviCloudState]"));
    EXPECT_FALSE(cloud().fileKeyAuthorizationPending());
}

// ---- hosted key repair

TEST_F(CloudSyncEngineTest, HostedKeysSyncedEarlierAreRemovedOnce) {
    addProfile(QStringLiteral("hosted"), 12);
    addProfile(QStringLiteral("plain"));
    const QString key = QStringLiteral("hosted_wg_private_key_v2.V1");
    ASSERT_TRUE(keychain().set("secret", key));
    // The baseline records what was last synced; the key being listed there is what shows it was
    // shared between devices.
    ASSERT_TRUE(cloud().saveBaseline(Payload{{{"tovi.profiles", wrappedProfiles({})}}, {{key, "secret"}}}));
    cloud().start();
    EXPECT_TRUE(keychain().isMissing(key));
    EXPECT_FALSE(cloud().loadBaseline(false)->keychain.contains(key));
    EXPECT_EQ(file->peerSyncMarked, QList<qint64>{12});
    // "1" marks the repair as done for this scope, and the pending record is left empty.
    EXPECT_EQ(plain().string("cloud.hostedKeyRepair." + scope()), "1");
    EXPECT_EQ(plain().string("cloud.hostedKeyRepair.pending." + scope()), "");
    EXPECT_TRUE(logged("[ToviCloudState] Reset hosted WireGuard identity keys previously synced across devices"));
    cloud().stop();
    syslog().clear();
    cloud().start();
    EXPECT_FALSE(logged("Reset hosted WireGuard"));
}

TEST_F(CloudSyncEngineTest, AHostedKeyTheKeychainKeepsStaysPending) {
    const QString key = QStringLiteral("hosted_wg_private_key_v2.V1");
    ASSERT_TRUE(keychain().set("secret", key));
    ASSERT_TRUE(cloud().saveBaseline(Payload{{}, {{key, "secret"}}}));
    // With the secret store failing, the key cannot be removed. Its name goes to the pending
    // record and the done mark is withheld, so a later start tries again.
    secrets().writeStatus = SecretStatus::failed;
    cloud().start();
    EXPECT_EQ(plain().string("cloud.hostedKeyRepair.pending." + scope()), key);
    EXPECT_FALSE(plain().string("cloud.hostedKeyRepair." + scope()));
    cloud().stop();
    secrets().writeStatus.reset();
    // The baseline no longer names the key, so the pending record alone can lead the second start
    // to it.
    ASSERT_TRUE(cloud().saveBaseline(Payload{}));
    cloud().start();
    EXPECT_TRUE(keychain().isMissing(key));
    EXPECT_EQ(plain().string("cloud.hostedKeyRepair." + scope()), "1");
}

} // namespace
} // namespace tovi::test
