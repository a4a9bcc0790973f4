/*
 * Checks how the intent to sign out an app is kept until the relay has settled it. Recording
 * stores the app id and the signing public key side by side, and a background run then sends
 * app_logout under that id; the outcome decides whether both entries are removed or stay for a
 * retry. Tests either record an intent and pump events with runBackground(), or write the two
 * entries themselves and await performRevocation() for its answer. A stored signing key that
 * differs from the current one stops the request.
 */
#include "RelayTest.h"

#include "app/AppState.h"
#include <QElapsedTimer>
#include "companion/QVLogoutMgr.h"

using namespace tovi;
using Response = test::FakeCompanionRelay::Response;

class QVLogoutMgrTest : public test::RelayTest {
protected:
    QVLogoutMgr &mgr() { return QVLogoutMgr::shared(); }
    std::optional<QString> pendingApp() { return plain().string(QVLogoutMgr::pendingKey); }
    // Runs what resumeRevocation started in the background.
    void runBackground() {
        // Comes first so that a queued run can start; before that isRevoking() may still be false
        // and the loop below would end at once.
        settle();
        QElapsedTimer t;
        t.start();
        while (mgr().isRevoking() && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
};

TEST_F(QVLogoutMgrTest, RecordingRunsTheRevocationAndRemovesTheIntent) {
    mgr().recordRevocationIntent("A1");
    // Read before any event runs: the intent is on record first, and the request follows from the
    // event loop.
    EXPECT_EQ(pendingApp(), "A1");
    EXPECT_EQ(plain().data(QVLogoutMgr::pendingSignKey), crypto().signPk());
    runBackground();
    ASSERT_EQ(relay->envelopes.size(), 1);
    EXPECT_EQ(relay->envelopes.first().id, "app.A1");
    EXPECT_EQ(relay->envelopes.first().to, "app_logout");
    EXPECT_FALSE(pendingApp());
    EXPECT_FALSE(plain().data(QVLogoutMgr::pendingSignKey));
    EXPECT_TRUE(logged("[QVLogoutMgr] SSO revocation intent completed"));
}

TEST_F(QVLogoutMgrTest, EmptyAppIdIsIgnored) {
    mgr().recordRevocationIntent("");
    runBackground();
    EXPECT_FALSE(pendingApp());
    EXPECT_TRUE(relay->paths.isEmpty());
}

TEST_F(QVLogoutMgrTest, AnotherPendingIntentIsNotOverwritten) {
    // A 500 leaves the outcome unknown, so "A" is still pending when "B" arrives.
    relay->onAction.insert("app_logout", [](const auto &) { return Response::raw(500, {}); });
    mgr().recordRevocationIntent("A");
    runBackground();
    mgr().recordRevocationIntent("B");
    // There is room for one intent. Overwriting it would lose the only record that "A" still has
    // to be signed out.
    EXPECT_EQ(pendingApp(), "A");
    EXPECT_TRUE(logged("[QVLogoutMgr] Another SSO revocation is pending; refusing overwrite"));
    EXPECT_TRUE(logged("[QVLogoutMgr] SSO revocation outcome unknown; preserving retry intent"));
}

TEST_F(QVLogoutMgrTest, NothingPendingAnswersTrueWithoutARequest) {
    // True here means that nothing is left to revoke, not that the relay confirmed anything.
    EXPECT_TRUE(wait(mgr().performRevocation()));
    EXPECT_TRUE(relay->paths.isEmpty());
}

TEST_F(QVLogoutMgrTest, IntentOfAnotherSigningKeyIsNeverSent) {
    plain().set(QStringLiteral("A1"), QVLogoutMgr::pendingKey);
    // The id is paired with a signing key other than the current one, so a request could not be
    // signed by the key that belongs to it. Nothing is sent, and the intent stays until it is
    // cleared explicitly.
    plain().set(QByteArray(32, 'x'), QVLogoutMgr::pendingSignKey);
    EXPECT_FALSE(wait(mgr().performRevocation()));
    EXPECT_TRUE(logged("[QVLogoutMgr] Incomplete revocation identity; preserving intent for explicit recovery"));
    EXPECT_TRUE(relay->paths.isEmpty());
    EXPECT_EQ(pendingApp(), "A1");
    mgr().clearRevocationIntent();
    EXPECT_FALSE(pendingApp());
}

TEST_F(QVLogoutMgrTest, Outcomes) {
    struct Case {
        const char *name;
        std::function<Response()> response;
        bool answer;
        bool kept;
    };
    // answer is what performRevocation() returns, kept whether the intent survives. A vanished
    // credential counts as done; a confirmation for "B" when A1 was asked, or a 502, proves
    // nothing and keeps the intent.
    const QList<Case> cases{
        {"credential gone", [] { return Response::error("app_404"); }, true, false},
        {"other app confirmed", [&] {
             MsgValue::Map b;
             b.insert("status", "logged_out");
             b.insert("app_id", "B");
             return Response::sealed(relay->seal("app_logout", b));
         }, false, true},
        {"no reply body", [] { return Response::raw(502, {}); }, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mgr().clearRevocationIntent();
        relay->onAction.insert("app_logout", [&](const auto &) { return c.response(); });
        // Written directly, because recordRevocationIntent() would start a background run of its
        // own beside the call under test. The clear above removes what a case with kept = true
        // left behind.
        plain().set(QStringLiteral("A1"), QVLogoutMgr::pendingKey);
        plain().set(*crypto().signPk(), QVLogoutMgr::pendingSignKey);
        EXPECT_EQ(wait(mgr().performRevocation()), c.answer);
        EXPECT_EQ(pendingApp().has_value(), c.kept);
    }
}

TEST_F(QVLogoutMgrTest, TwoCallsShareOneRequest) {
    plain().set(QStringLiteral("A1"), QVLogoutMgr::pendingKey);
    plain().set(*crypto().signPk(), QVLogoutMgr::pendingSignKey);
    auto first = mgr().performRevocation();
    // Started before the first is awaited, so it finds a request in flight and shares its result:
    // both answer true from a single envelope.
    auto second = mgr().performRevocation();
    EXPECT_TRUE(wait(std::move(first)));
    EXPECT_TRUE(wait(std::move(second)));
    EXPECT_EQ(relay->envelopes.size(), 1);
}

TEST_F(QVLogoutMgrTest, ClearDuringTheRequestIsNotUndone) {
    relay->onAction.insert("app_logout", [&](const test::FakeCompanionRelay::Envelope &e) {
        // Runs inside the relay's handler, so the intent disappears after the request was sent but
        // before its reply is handled.
        mgr().clearRevocationIntent();
        MsgValue::Map b;
        b.insert("status", "logged_out");
        // Cuts the "app." prefix, so "app.A1" is confirmed as "A1", the app that was asked for.
        b.insert("app_id", e.id.mid(4));
        return Response::sealed(relay->seal("app_logout", b));
    });
    plain().set(QStringLiteral("A1"), QVLogoutMgr::pendingKey);
    plain().set(*crypto().signPk(), QVLogoutMgr::pendingSignKey);
    EXPECT_TRUE(wait(mgr().performRevocation()));
    EXPECT_FALSE(pendingApp());
    // The revocation succeeded, but no stored intent was left to remove, so its completion is not
    // logged.
    EXPECT_FALSE(logged("[QVLogoutMgr] SSO revocation intent completed"));
}

TEST_F(QVLogoutMgrTest, SigningOutAPairingWithoutTwoFactorRevokesIt) {
    // The capabilities leave out "ap". logout() records the intent for such a pairing right away,
    // as the next check shows before any event has run, and the request follows in the background.
    pair("A5", {"sso", "app_data"});
    ASSERT_TRUE(AppState::shared().login("N"));
    AppState::shared().logout();
    EXPECT_EQ(pendingApp(), "A5");
    runBackground();
    ASSERT_EQ(relay->envelopes.size(), 1);
    EXPECT_EQ(relay->envelopes.first().id, "app.A5");
    EXPECT_FALSE(pendingApp());
}
