/*
 * Checks the life of the companion sign-in held by AppState: restoring a stored pairing at
 * start-up, checking it against the service, login, and logout with its clean-up. Start-up acts on
 * whatever CryptoMgr and PlainStore hold at the first AppState::shared() call, so tests of it fill
 * those stores first and only then ask for the hub. Tests of login do the reverse: they let the
 * hub start signed out and pair afterwards. Replies come from FakeToviAPI and time moves through
 * advance(), so a test can look at the state while a request or a clean-up is still open.
 */
#include "support/ToviTest.h"

#include "QtPrinters.h"
#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "companion/services/ToviCloudState.h"
#include "fakes/FakeQVLogoutMgr.h"
#include "fakes/FakeToviAPI.h"
#include "fakes/FakeWsLink.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "platform/TerminationHold.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/AppLogger.h"
#include "storage/PlainStore.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tovi {
namespace {

using test::FakeQVLogoutMgr;
using test::FakeToviAPI;
using APIError = ToviAPI::ToviAPIError;

// Unlike a fixture that starts the hub for its tests, SetUp stops short of calling
// AppState::shared(). Each test decides what is stored before that call, because that decides
// whether a session is restored.
class AppStateTest : public test::ToviTest {
protected:
    // The fakes must be in place before anything asks for the shared instances they replace. The
    // casts are valid because install() hands back the very object just passed in, seen through
    // its base type.
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        api = &static_cast<FakeToviAPI &>(SharedInstances::install<ToviAPI>(std::make_unique<FakeToviAPI>()));
        revocations =
            &static_cast<FakeQVLogoutMgr &>(SharedInstances::install<QVLogoutMgr>(std::make_unique<FakeQVLogoutMgr>()));
        hold = &static_cast<MemoryTerminationHold &>(
            SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>()));
    }

    CryptoMgr &crypto() { return CryptoMgr::shared(); }
    PlainStore &plain() { return PlainStore::shared(); }
    bool cloudActive() { return ToviCloudState::shared().active(); }

    // A complete stored app pairing.
    void pair(QSet<QString> caps = {"app_data"}, std::optional<QString> nickname = std::nullopt) {
        // Only CryptoMgr's fields are set, so AppState learns of the pairing at its next start or
        // login. The vault is V1 and the app is A1 throughout, which is what later expectations on
        // uid() and appId() refer to.
        CryptoMgr &c = crypto();
        c.idType = "app";
        c.numericId = "7";
        c.currVeskId = "V1";
        c.currAppId = "A1";
        c.currNickname = nickname;
        c.appCapabilities = caps;
    }
    // The record carries V0 while pair() uses V1, so a session refused because of this ledger was
    // matched by its epoch and not by its vault.
    void storeLedgerWith(const QString &epoch) {
        PendingLocalLogoutLedger l;
        l.record(epoch, QStringLiteral("V0"));
        plain().set(l.encode(), AppState::pendingLogoutKey);
    }

    // The hub's own lines (the companion identity's start-up is tested with it).
    QStringList messages() {
        // Each log text loses its prefix up to and including the first "] ", so the remainder
        // starts at the tag, or at the mark in front of it. For example, "✅ [AppState] Login
        // successful: Ada" keeps its mark.
        QStringList out;
        for (const QString &t : syslog().texts("app"))
            if (const QString m = t.mid(t.indexOf(QStringLiteral("] ")) + 2); !m.startsWith(QLatin1String("[CryptoMgr]")))
                out << m;
        return out;
    }

    // Borrowed pointers into objects owned by SharedInstances. After resetAll() they dangle until
    // SetUp() has run again, so a loop that resets must call both before touching them.
    FakeToviAPI *api = nullptr;
    FakeQVLogoutMgr *revocations = nullptr;
    MemoryTerminationHold *hold = nullptr;
};

// ------------------------------------------------------------ construction

TEST_F(AppStateTest, constructionAloneTouchesNothing) {
    // A locally built AppState, not the shared one. The missing "Initializing" line shows that
    // start-up belongs to the shared() path and not to the constructor.
    AppState s;
    EXPECT_FALSE(s.isLoggedIn());
    EXPECT_TRUE(messages().isEmpty());
    EXPECT_FALSE(s.logoutBarrier().isRunning());
    EXPECT_FALSE(s.hasAutoReconnected());
}

TEST_F(AppStateTest, emptySessionStartsSignedOut) {
    // Read before the hub exists, so that the single step caused by start-up can be counted.
    const qint64 gen = crypto().sessionGeneration();
    AppState &s = AppState::shared();
    settle();
    EXPECT_FALSE(s.isLoggedIn());
    EXPECT_FALSE(s.isCloudConnected());
    EXPECT_EQ(crypto().sessionGeneration(), gen + 1); // one reset to the temporary session
    EXPECT_TRUE(api->paths.isEmpty());
    EXPECT_EQ(messages(), QStringList{"[AppState] Initializing"});
}

// The local restore and the remote check are separate steps. Login state is back as soon as
// shared() returns, while cloud sync waits for the service to confirm the vault, here for two
// seconds.
TEST_F(AppStateTest, storedSessionIsRestoredAndCheckedBeforeCloudSync) {
    pair();
    api->delay = 2;
    api->replyVault("V1");
    const qint64 regGen = HostedPeerRegistry::shared().generation;
    // Set to closed beforehand so the test can see that restoring a session opens the registry
    // again and moves its generation on by one.
    HostedPeerRegistry::shared().closed = true;
    AppState &s = AppState::shared();
    EXPECT_TRUE(s.isLoggedIn());
    EXPECT_EQ(s.uid(), QStringLiteral("V1"));
    EXPECT_EQ(s.appId(), QStringLiteral("A1"));
    EXPECT_EQ(s.userNickname(), QStringLiteral("V1")); // no nickname stored
    // isCloudConnected() is already true here although cloudActive() is still false below. The
    // first does not wait for the session check, the second does.
    EXPECT_TRUE(s.isCloudConnected());
    EXPECT_FALSE(HostedPeerRegistry::shared().closed);
    EXPECT_EQ(HostedPeerRegistry::shared().generation, regGen + 1);
    EXPECT_EQ(messages(), (QStringList{"[AppState] Initializing", "[AppState] Restored App login state"}));

    settle();
    EXPECT_FALSE(cloudActive()); // the node service has not answered yet
    advance(2);
    EXPECT_EQ(api->paths, QStringList{"/api/session"});
    EXPECT_TRUE(cloudActive());
    EXPECT_TRUE(s.isLoggedIn());
}

// One part of an otherwise complete pairing is spoiled per case. Each part is needed by itself:
// without it start-up falls back to the temporary session and sends no request.
TEST_F(AppStateTest, incompletePairingsAreNotRestored) {
    struct Case {
        const char *name;
        std::function<void(CryptoMgr &)> spoil;
    } cases[] = {
        {"no numeric id", [](CryptoMgr &c) { c.numericId.reset(); }},
        {"temporary id type", [](CryptoMgr &c) { c.idType = "tmp"; }},
        {"empty vault id", [](CryptoMgr &c) { c.currVeskId = ""; }},
        {"no app id", [](CryptoMgr &c) { c.currAppId.reset(); }},
    };
    for (const auto &c : cases) {
        // AppState::shared() starts up once per instance, so every case needs a new set of
        // instances. pair() has to follow SetUp(), since it writes into the new CryptoMgr.
        SharedInstances::resetAll();
        SetUp();
        pair();
        c.spoil(crypto());
        const qint64 gen = crypto().sessionGeneration();
        AppState &s = AppState::shared();
        settle();
        EXPECT_FALSE(s.isLoggedIn()) << c.name;
        EXPECT_EQ(crypto().sessionGeneration(), gen + 1) << c.name;
        EXPECT_TRUE(api->paths.isEmpty()) << c.name;
    }
}

// A logout that was recorded but never finished must not be undone by a restart. The stored
// session has epoch E and so does the ledger record, so the session is dropped before any request
// goes out.
TEST_F(AppStateTest, sessionWithPendingLogoutIsRefused) {
    pair();
    plain().set(QStringLiteral("E"), AppState::sessionEpochKey);
    storeLedgerWith("E");
    const qint64 gen = crypto().sessionGeneration();
    AppState &s = AppState::shared();
    settle();
    EXPECT_FALSE(s.isLoggedIn());
    EXPECT_FALSE(s.isCloudConnected());
    EXPECT_EQ(crypto().sessionGeneration(), gen + 1);
    EXPECT_TRUE(api->paths.isEmpty());
    EXPECT_TRUE(messages().contains("[AppState] Previous logout did not finish; refusing to restore that session"));
}

// With an unreadable ledger nobody can tell which sessions it covered, so the one stored at that
// moment is refused. Sessions started later cannot be in it and must not be locked out as well.
TEST_F(AppStateTest, unreadableLedgerRefusesOnlyTheSessionItMayCover) {
    pair();
    plain().set(QStringLiteral("E1"), AppState::sessionEpochKey);
    plain().set(QByteArray("{garbage"), AppState::pendingLogoutKey);
    {
        AppState &s = AppState::shared();
        settle();
        EXPECT_FALSE(s.isLoggedIn());
        EXPECT_TRUE(messages().contains("[AppState] Pending logout record unreadable"));
        EXPECT_TRUE(messages().contains("[AppState] Previous logout did not finish; refusing to restore that session"));
    }
    // The bytes are kept, pinned to the session stored then.
    const auto stored = plain().data(AppState::pendingLogoutKey);
    // The original bytes travel as base64 in the "data" field of the first "unreadable" entry,
    // which lets arbitrary bytes survive inside JSON.
    ASSERT_TRUE(stored);
    const QJsonObject carried = QJsonDocument::fromJson(*stored).object()["unreadable"].toArray()[0].toObject();
    EXPECT_EQ(QByteArray::fromBase64(carried["data"].toString().toLatin1()), QByteArray("{garbage"));

    // A later session (new epoch) is restored again at the next start.
    SharedInstances::resetAll();
    // resetAll() gives the test an empty store, so the ledger is carried over by hand to imitate a
    // restart. The epoch changes from E1 to E2, while the pairing is the same V1 and A1.
    const auto keep = stored;
    SetUp();
    plain().set(*keep, AppState::pendingLogoutKey);
    plain().set(QStringLiteral("E2"), AppState::sessionEpochKey);
    pair();
    EXPECT_TRUE(AppState::shared().isLoggedIn());
    settle();
    // Reported once, when first kept; with its session over it goes.
    EXPECT_FALSE(messages().contains("[AppState] Pending logout record unreadable"));
    const auto after = plain().data(AppState::pendingLogoutKey).value_or(QByteArray());
    EXPECT_FALSE(QJsonDocument::fromJson(after).object().contains("unreadable")) << after.toStdString();
}

// A companion sign-out left pending from an earlier run makes start-up log out the restored
// session before the revocation resumes. In the opposite order the revocation would run while the
// app still counted as signed in.
TEST_F(AppStateTest, pendingCompanionSignOutLogsOutThenResumesRevocation) {
    pair({"app_data", "ap"}); // the logout itself records nothing further
    plain().set(QStringLiteral("A1"), QVLogoutMgr::pendingKey);
    // Starts as true so that the false expected below can only have been written by the callback.
    bool loggedInAtResume = true;
    revocations->onResume = [&] { loggedInAtResume = AppState::shared().isLoggedIn(); };
    AppState &s = AppState::shared();
    settle();
    advance(1);
    EXPECT_EQ(revocations->resumes, 1);
    EXPECT_FALSE(loggedInAtResume); // logout ran first
    EXPECT_FALSE(s.isLoggedIn());
    EXPECT_FALSE(s.isCloudConnected());
    EXPECT_FALSE(cloudActive());
    // The logout's clean-up ran in full and left nothing owed.
    EXPECT_EQ(messages().count("[AppState] Logged out"), 1);
    EXPECT_TRUE(s.loadPendingLogoutLedger().records.isEmpty());
}

// The "ap" capability decides whether logout leaves a revocation to do. Without it the app id A1
// is stored under the pending key; with it the key stays absent.
TEST_F(AppStateTest, signingOutWithoutTwoFactorAccessRecordsTheRevocation) {
    for (const bool twoFA : {false, true}) {
        SCOPED_TRACE(twoFA);
        // Both passes share one AppState, and login is refused while a pending key exists. The A1
        // written by the first pass must therefore go before the second.
        plain().remove(QVLogoutMgr::pendingKey);
        QSet<QString> caps{"app_data"};
        if (twoFA)
            caps << "ap";
        pair(caps);
        AppState &s = AppState::shared();
        ASSERT_TRUE(s.login("n"));
        s.logout();
        EXPECT_EQ(plain().string(QVLogoutMgr::pendingKey), twoFA ? std::nullopt : std::optional<QString>("A1"));
        // Lets the logout clean-up finish, because the next pass could not log in while it still
        // runs.
        advance(1);
    }
}

// Resuming a revocation happens inside start-up, and its callback asks for AppState::shared()
// again. The nested call must return the instance being started, without starting a second one. No
// settle() comes before the check, so the callback has to run before shared() returns.
TEST_F(AppStateTest, managersMayAskForTheHubWhileItStarts) {
    plain().set(QStringLiteral("A1"), QVLogoutMgr::pendingKey);
    AppState *seen = nullptr;
    revocations->onResume = [&] { seen = &AppState::shared(); };
    AppState &s = AppState::shared();
    EXPECT_EQ(seen, &s);
    EXPECT_EQ(messages().count("[AppState] Initializing"), 1);
}

// ------------------------------------------------------------ session check

TEST_F(AppStateTest, sessionCheckOutcomes) {
    // The three bools are the expected login state, cloud sync and warning. Only the codes
    // auth_required, user_not_found and sign_invalid end the session. Any other failure says
    // nothing certain about the pairing, so the user stays signed in and sync starts. A valid
    // reply naming V2 instead of V1 also signs out, and it alone leaves a warning.
    struct Case {
        const char *name;
        std::function<void(FakeToviAPI &)> script;
        bool staysSignedIn;
        bool cloud;
        bool warned;
    } cases[] = {
        {"same vault", [](FakeToviAPI &a) { a.replyVault("V1"); }, true, true, false},
        {"auth_required", [](FakeToviAPI &a) { a.fail(APIError::reqFailed(401, QStringLiteral("auth_required"))); },
         false, false, false},
        {"user_not_found", [](FakeToviAPI &a) { a.fail(APIError::reqFailed(404, QStringLiteral("user_not_found"))); },
         false, false, false},
        {"sign_invalid", [](FakeToviAPI &a) { a.fail(APIError::reqFailed(403, QStringLiteral("sign_invalid"))); },
         false, false, false},
        {"other code", [](FakeToviAPI &a) { a.fail(APIError::reqFailed(500, QStringLiteral("busy"))); }, true, true,
         false},
        {"no code", [](FakeToviAPI &a) { a.fail(APIError::reqFailed(std::nullopt, std::nullopt)); }, true, true, false},
        {"undecodable", [](FakeToviAPI &a) { a.fail(APIError::decodeFailed("x")); }, true, true, false},
        {"transport", [](FakeToviAPI &a) { a.fail(std::runtime_error("reset")); }, true, true, false},
        {"other vault", [](FakeToviAPI &a) { a.replyVault("V2"); }, false, false, true},
    };
    for (const auto &c : cases) {
        SharedInstances::resetAll();
        SetUp();
        pair();
        // Scripted after SetUp(), which replaced the fake, and before shared(), whose start-up
        // sends the check.
        c.script(*api);
        AppState &s = AppState::shared();
        settle();
        advance(1);
        EXPECT_EQ(s.isLoggedIn(), c.staysSignedIn) << c.name;
        EXPECT_EQ(cloudActive(), c.cloud) << c.name;
        EXPECT_EQ(s.cloudSyncWarning().has_value(), c.warned) << c.name;
        if (c.staysSignedIn)
            EXPECT_EQ(s.uid(), QStringLiteral("V1")) << c.name;
        else
            EXPECT_TRUE(messages().contains("[AppState] Logged out")) << c.name;
    }
}

// The check sent for the first session is due at five seconds, but logout and a new login happen
// after one. Its user_not_found would sign the user out, so it must not be applied to the later
// session, even though both use the same vault and app.
TEST_F(AppStateTest, lateSessionCheckAfterSignInChangeIsDropped) {
    pair({"app_data", "ap"}); // signing out leaves no revocation pending
    api->delay = 5;
    api->fail(APIError::reqFailed(404, QStringLiteral("user_not_found")));
    AppState &s = AppState::shared();
    settle();
    s.logout();
    advance(1); // clean-up done
    pair();
    ASSERT_TRUE(s.login("again"));
    advance(5);
    EXPECT_TRUE(s.isLoggedIn());
    EXPECT_EQ(s.userNickname(), QStringLiteral("again"));
}

// ------------------------------------------------------------------ login

TEST_F(AppStateTest, loginRefusals) {
    // Every refusal must leave no trace: no login state and no session epoch in the store. A
    // pending companion sign-out is reported with the same line as a missing or empty id.
    struct Case {
        const char *name;
        std::function<void()> setup;
        const char *line;
    } cases[] = {
        {"pending sign-out", [] { PlainStore::shared().set(QStringLiteral("A0"), QVLogoutMgr::pendingKey); },
         "[AppState] Incomplete App identity; refusing login"},
        {"no vault", [] { CryptoMgr::shared().currVeskId.reset(); },
         "[AppState] Incomplete App identity; refusing login"},
        {"empty vault", [] { CryptoMgr::shared().currVeskId = ""; },
         "[AppState] Incomplete App identity; refusing login"},
        {"no app id", [] { CryptoMgr::shared().currAppId.reset(); },
         "[AppState] Incomplete App identity; refusing login"},
        {"empty app id", [] { CryptoMgr::shared().currAppId = ""; },
         "[AppState] Incomplete App identity; refusing login"},
    };
    for (const auto &c : cases) {
        SharedInstances::resetAll();
        SetUp();
        AppState &s = AppState::shared();
        // The hub starts signed out first. If the pairing or the pending key were stored earlier,
        // start-up would act on them itself and login would not be what is tested.
        settle();
        pair();
        c.setup();
        EXPECT_FALSE(s.login("nick")) << c.name;
        EXPECT_FALSE(s.isLoggedIn()) << c.name;
        EXPECT_FALSE(plain().string(AppState::sessionEpochKey)) << c.name;
        EXPECT_EQ(messages().last(), QString::fromLatin1(c.line)) << c.name;
    }
}

TEST_F(AppStateTest, loginRefusedWhileLogoutCleanupRuns) {
    AppState &s = AppState::shared();
    settle();
    pair();
    bool release = false;
    // Occupies the barrier with an operation that ends only when the test says so, looking at the
    // flag every 0.1 seconds. The advance of 0.2 below is enough for one more look.
    s.logoutBarrier().run([&]() -> QCoro::Task<void> {
        while (!release)
            co_await Clock::shared().sleep(0.1);
    });
    EXPECT_FALSE(s.login("nick"));
    EXPECT_EQ(messages().last(), "[AppState] Logout cleanup still running; refusing login");
    release = true;
    advance(0.2);
    EXPECT_TRUE(s.login("nick"));
}

// Besides the login state, a login opens the hosted peer registry, turns cloud sync on without
// waiting for a session check, and stores an epoch that a later logout can be recorded under.
TEST_F(AppStateTest, loginStartsNewEpochAndCloudSync) {
    AppState &s = AppState::shared();
    settle();
    pair({"app_data"});
    HostedPeerRegistry::shared().closed = true;
    ASSERT_TRUE(s.login("Ada"));
    const auto first = plain().string(AppState::sessionEpochKey);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 36);
    EXPECT_TRUE(s.isLoggedIn());
    EXPECT_EQ(s.uid(), QStringLiteral("V1"));
    EXPECT_EQ(s.appId(), QStringLiteral("A1"));
    EXPECT_EQ(s.userNickname(), QStringLiteral("Ada"));
    EXPECT_TRUE(cloudActive());
    EXPECT_FALSE(HostedPeerRegistry::shared().closed);
    EXPECT_EQ(messages().last(), "✅ [AppState] Login successful: Ada");
    settle();
    // The in-app log keeps the success level as a field of its own, so the message there has no
    // mark in front, unlike the system log line checked above.
    const auto recent = AppLogger::shared().recentLogs();
    ASSERT_FALSE(recent.isEmpty());
    EXPECT_EQ(recent.last().level, LogLevel::success);
    EXPECT_EQ(recent.last().msg, "[AppState] Login successful: Ada");

    // Logging in again without a logout still replaces the epoch, so a ledger entry for the
    // earlier session cannot match the new one.
    ASSERT_TRUE(s.login("Ada"));
    EXPECT_NE(plain().string(AppState::sessionEpochKey), first);
}

// No login takes place here, so both results follow from the "app_data" capability alone.
// Replacing the set with "ap" turns both off at the next refresh.
TEST_F(AppStateTest, refreshCloudConnectedFollowsCapabilities) {
    AppState &s = AppState::shared();
    settle();
    pair({"app_data"});
    s.refreshCloudConnected();
    EXPECT_TRUE(s.isCloudConnected());
    EXPECT_TRUE(cloudActive());
    crypto().appCapabilities = {"ap"};
    s.refreshCloudConnected();
    EXPECT_FALSE(s.isCloudConnected());
    EXPECT_FALSE(cloudActive());
}

TEST_F(AppStateTest, logoutRecordsTheSessionInTheLedger) {
    AppState &s = AppState::shared();
    settle();
    pair();
    ASSERT_TRUE(s.login("n"));
    // Keeps the clean-up open for a second. Without the delay the ledger record might be gone
    // again before the test can read it.
    api->releaseDelay = 1;
    s.logout();
    EXPECT_FALSE(s.isLoggedIn());
    EXPECT_FALSE(s.uid().has_value());
    // The record is there while the clean-up is still running, although uid() is already empty. If
    // the app ended now, the next start would find it and refuse the session.
    const auto ledger = s.loadPendingLogoutLedger();
    ASSERT_EQ(ledger.records.size(), 1);
    EXPECT_EQ(ledger.records[0].veskId, QStringLiteral("V1"));
    advance(2);
    EXPECT_EQ(messages().count("[AppState] Logged out"), 1);
    EXPECT_TRUE(s.loadPendingLogoutLedger().records.isEmpty());
    EXPECT_EQ(UserDefaults::shared().boolean(AppState::manualDisconnectKey), true);
}

// A socket closed by logout must not come back through the reconnect logic, so the state, the
// reconnect wish and the token are all checked.
TEST_F(AppStateTest, logoutClosesTheCompanionWebSocketForGood) {
    test::TestLink link;
    link.keys = std::make_pair(QByteArray(32, 's'), QByteArray(32, 'p'));
    auto &factory = static_cast<test::ScriptedSocketFactory &>(
        SharedInstances::install<WsSocketFactory>(std::make_unique<test::ScriptedSocketFactory>()));
    // Installed as the shared WsMgr before the hub starts, so that logout acts on the manager the
    // test watches. The scripted factory goes in first so that its sockets are the ones used.
    WsMgr &ws = SharedInstances::install<WsMgr>(std::make_unique<WsMgr>(link.link()));
    AppState &s = AppState::shared();
    settle();
    pair();
    ASSERT_TRUE(s.login("n"));
    ws.connect(true);
    ASSERT_TRUE(factory.last());
    factory.last()->emitOpened();
    s.logout();
    EXPECT_EQ(ws.state(), WsState::disconnected);
    EXPECT_FALSE(ws.shouldReconnect());
    EXPECT_EQ(ws.currToken(), std::nullopt);
    // Two minutes leave room for a delayed reconnect. The factory has still made one socket, the
    // one opened before logout.
    advance(120);
    EXPECT_EQ(factory.made.size(), 1);
}

} // namespace
} // namespace tovi
