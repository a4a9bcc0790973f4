/*
 * Drives ToviAPI calls against a fake node service and checks how the client retries, signs and
 * cancels them. Before every test the fixture pairs and registers node 7, which the approve and
 * peer calls refer to. A test queues refusals on prod, runs a call, then reads prod.seen for the
 * number, timing and nonces of the requests that arrived. That list and the app log grow until
 * cleared, so loops over several cases reset them between runs. The last test sends nothing and
 * compares request scopes directly.
 */
#include "NodeServiceTest.h"

#include "nodes/manage/HostedPeerRegistry.h"

#include <QMutexLocker>

using namespace tovi;
using namespace tovi::test;
using APIError = ToviAPI::ToviAPIError;

class ToviAPISendTest : public NodeServiceTest {
protected:
    void SetUp() override {
        NodeServiceTest::SetUp();
        pair();
        prod.addNode(QJsonObject{{"id", 7}, {"name", "Home"}});
    }
    QStringList retryLines() {
        QStringList out;
        for (const QString &m : appMessages())
            if (m.contains(QLatin1String("retry")))
                out << m;
        return out;
    }
    // Gives the seconds between consecutive requests, so n requests give n - 1 values. A request
    // that was never retried yields an empty list, which is what the "POST replayed" case expects.
    QList<double> gaps() const {
        QList<double> out;
        for (qsizetype i = 1; i < prod.seen.size(); ++i)
            out << prod.seen[i].at - prod.seen[i - 1].at;
        return out;
    }
    static void expectGaps(const QList<double> &got, const QList<double> &want, const char *name) {
        // The sizes must match before the loop, which indexes both lists by the same i. ASSERT_EQ
        // returns only from this helper, so the calling test goes on to its other checks.
        ASSERT_EQ(got.size(), want.size()) << name;
        for (qsizetype i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 0.001) << name << " gap " << i;
    }
};

// A replayed refusal earns one resend after 0.3 s, and only for a GET. An unavailable refusal
// earns up to three resends, after 1, 2 and 4 s, for POST as well. With four unavailable answers,
// requests go out at 0, 1, 3 and 7 s and the fourth refusal reaches the caller. The last case
// shows that the two allowances are separate: 1 s for the first refusal, then 0.3 s for the
// second.
TEST_F(ToviAPISendTest, RetriesFollowTheServiceCodes) {
    const QString replayLine =
        QStringLiteral("[ToviAPI] Request rejected as replayed; re-signing with a new nonce, retry 1/1");
    const auto unavailableLine = [](int n) {
        return QStringLiteral("[ToviAPI] Tessaron verification temporarily unavailable; retry %1/3").arg(n);
    };
    struct Case {
        const char *name;
        bool get;
        int replayed;
        int unavailable;
        std::optional<QString> thrownCode;
        QList<double> gaps;
        QStringList lines;
    };
    const QList<Case> cases{
        {"GET replayed once", true, 1, 0, std::nullopt, {0.3}, {replayLine}},
        {"GET replayed twice", true, 2, 0, "auth_replayed", {0.3}, {replayLine}},
        {"POST replayed", false, 1, 0, "auth_replayed", {}, {}},
        {"unavailable four times", true, 0, 4, "auth_unavailable", {1, 2, 4},
         {unavailableLine(1), unavailableLine(2), unavailableLine(3)}},
        {"unavailable three times", false, 0, 3, std::nullopt, {1, 2, 4},
         {unavailableLine(1), unavailableLine(2), unavailableLine(3)}},
        {"unavailable then replayed", true, 0, 1, std::nullopt, {1, 0.3}, {unavailableLine(1), replayLine}},
    };
    for (const Case &c : cases) {
        // Gaps and nonces are computed over the whole list, so requests left from the previous
        // case would add false entries.
        prod.seen.clear();
        syslog().clear();
        // The std::string makes this compare characters; two plain char pointers would compare
        // addresses. This case leaves replayedTimes alone, which the case before it set to 0.
        if (c.name == std::string("unavailable then replayed")) {
            prod.unavailableTimes = 1;
            // The second attempt is refused as replayed, the third succeeds.
            prod.script.push_back(FakeNodeService::errorBody("auth_replayed", 403));
        } else {
            prod.replayedTimes = c.replayed;
            prod.unavailableTimes = c.unavailable;
        }
        std::optional<QString> thrown;
        try {
            if (c.get)
                drive(api().listNodes());
            else
                drive(api().approveNode(7));
        } catch (const APIError &e) {
            thrown = e.errorCode();
        }
        EXPECT_EQ(thrown, c.thrownCode) << c.name;
        expectGaps(gaps(), c.gaps, c.name);
        EXPECT_EQ(retryLines(), c.lines) << c.name;
        // A set drops duplicates, so its size equals the number of requests only if every attempt,
        // retries included, carried a nonce of its own.
        QSet<QString> nonces;
        for (const FakeNodeService::Seen &s : prod.seen)
            nonces.insert(s.auth->value("nonce").toString());
        EXPECT_EQ(nonces.size(), prod.seen.size()) << c.name;
        prod.script.clear();
    }
}

// Retry codes are matched with exact case. Each of the two calls fails after a single request, so
// the total is 2; one retry of either would raise it.
TEST_F(ToviAPISendTest, CodesThatDifferInCaseAreNotRetried) {
    for (const char *code : {"AUTH_UNAVAILABLE", "Auth_Replayed"}) {
        prod.script.push_back(FakeNodeService::errorBody(code, 503));
        const auto e = failsWith<APIError>(api().listNodes());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->errorCode(), code);
    }
    EXPECT_EQ(prod.requests().size(), 2);
}

// The second argument is the number of retries already made, counted from 0. The EXPECT_FALSE
// lines test for an empty optional, meaning no further retry: index 3 is past the last delay, and
// a missing or different code has no delay at all.
TEST_F(ToviAPISendTest, TheUnavailableDelayTable) {
    const std::optional<QString> code = QStringLiteral("auth_unavailable");
    EXPECT_EQ(ToviAPI::unavailableRetryDelay(code, 0), 1.0);
    EXPECT_EQ(ToviAPI::unavailableRetryDelay(code, 1), 2.0);
    EXPECT_EQ(ToviAPI::unavailableRetryDelay(code, 2), 4.0);
    EXPECT_FALSE(ToviAPI::unavailableRetryDelay(code, 3));
    EXPECT_FALSE(ToviAPI::unavailableRetryDelay(std::nullopt, 0));
    EXPECT_FALSE(ToviAPI::unavailableRetryDelay(QStringLiteral("auth_replayed"), 0));
}

// What ends a request as cancelled, at each point where it can happen.
TEST_F(ToviAPISendTest, StateChangesEndRequestsAsCancelled) {
    struct Case {
        const char *name;
        std::function<void()> change;
    };
    const QList<Case> cases{
        {"server switch", [this] { api().toggleServer(); }},
        {"sign-out", [this] { crypto().clearLocalSession(); }},
        {"re-pairing", [this] { pair(QStringLiteral("V2"), QStringLiteral("A2")); }},
        {"hosted session", [] { HostedPeerRegistry::shared().open(); }},
    };
    for (const Case &c : cases) {
        // During the request: the service's success is discarded.
        defaults().remove(ToviAPI::useDevServerKey);
        // A fresh instance, built after the stored server choice is removed, starts on prod again
        // even when the previous run switched servers.
        SharedInstances::install<ToviAPI>(std::make_unique<ToviAPI>());
        pair();
        prod.seen.clear();
        bool changed = false;
        prod.onRequest = [&](const HttpsFakeServer::Request &) {
            // The exchange returns the old flag, so the change is made on the first request only,
            // while that request is still being answered.
            if (!std::exchange(changed, true))
                c.change();
        };
        EXPECT_TRUE(failsWith<CancellationError>(api().listNodes())) << c.name << " in flight";
        EXPECT_EQ(prod.seen.size(), 1) << c.name;
        // The service accepted the request, so the cancellation comes from the client discarding a
        // good answer, not from a refusal.
        EXPECT_EQ(prod.seen.last().verdict, "ok") << c.name;
        // The handler refers to locals of this iteration and would make the change at the first
        // request of the second half, before the retry wait begins.
        prod.onRequest = nullptr;

        // During a retry wait: nothing more is sent.
        defaults().remove(ToviAPI::useDevServerKey);
        SharedInstances::install<ToviAPI>(std::make_unique<ToviAPI>());
        pair();
        prod.seen.clear();
        prod.unavailableTimes = 1;
        bool done = false;
        bool cancelled = false;
        // The coroutine reaches its captures through this closure, so the closure and both flags
        // are declared before the task and outlive it.
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await api().listNodes();
            } catch (const CancellationError &) {
                cancelled = true;
            }
            done = true;
        };
        auto task = run();
        // The single refusal starts a 1 s wait, and 0.5 s stops in the middle of it. The later
        // pump of up to 5 s runs well past the moment when a resend would have gone out.
        pump(done, 0.5);
        ASSERT_EQ(prod.seen.size(), 1) << c.name;
        c.change();
        pump(done, 5);
        EXPECT_TRUE(cancelled) << c.name << " in a wait";
        // Both services are counted because after a server switch a wrongly resent request could
        // arrive at dev instead of prod.
        EXPECT_EQ(dev.seen.size() + prod.seen.size(), 1) << c.name;
        dev.seen.clear();
    }
}

TEST_F(ToviAPISendTest, CancellingDuringAWaitEndsAtOnceAsCancelled) {
    prod.unavailableTimes = 3;
    CancellationSource source;
    bool done = false;
    bool cancelled = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await api().listNodes(source.token());
        } catch (const CancellationError &) {
            cancelled = true;
        } catch (...) {
        }
        done = true;
    };
    auto task = run();
    pump(done, 3.5); // into the 4 s wait
    ASSERT_EQ(prod.seen.size(), 3);
    source.cancel();
    // Requests went out at 0, 1 and 3 s, so the third wait would last until 7 s. Finishing within
    // 1 s shows that the cancel interrupts the wait instead of being noticed at its end.
    waitUntil([&] { return done; }, 1);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(prod.seen.size(), 3);
}

// The peer is meant for vault V1 while the client is paired with V9, or with none. Both end as
// cancelled before any request leaves, so the service neither sees a call nor stores a peer.
TEST_F(ToviAPISendTest, APeerForAVaultNoLongerPairedIsNeverSent) {
    for (const std::optional<QString> &paired : {std::optional<QString>("V9"), std::optional<QString>()}) {
        crypto().currVeskId = paired;
        EXPECT_TRUE(failsWith<CancellationError>(api().addPeer(7, {{"device_id", "D"}}, "V1")));
    }
    EXPECT_TRUE(prod.requests().isEmpty());
    EXPECT_TRUE(prod.peers.isEmpty());
}

TEST_F(ToviAPISendTest, ScopesCompareEveryFact) {
    ToviAPI &a = api();
    const ToviRequestScope before = a.currentRequestScope();
    EXPECT_EQ(a.currentRequestScope(), before);
    EXPECT_EQ(before.veskId, "V1");
    EXPECT_EQ(before.signingPublicKey, crypto().signPk());

    struct Case {
        const char *name;
        std::function<void(ToviRequestScope &)> edit;
    };
    const QList<Case> cases{
        {"vault", [](ToviRequestScope &s) { s.veskId = "V2"; }},
        {"app absent", [](ToviRequestScope &s) { s.appId.reset(); }},
        {"key absent", [](ToviRequestScope &s) { s.signingPublicKey.reset(); }},
        {"key bytes", [](ToviRequestScope &s) { (*s.signingPublicKey)[0] = char(~(*s.signingPublicKey)[0]); }},
        {"identity", [](ToviRequestScope &s) { ++s.identityGeneration; }},
        {"hosted", [](ToviRequestScope &s) { ++s.sessionGeneration; }},
        {"server", [](ToviRequestScope &s) { ++s.serverGeneration; }},
    };
    for (const Case &c : cases) {
        // Each case edits its own copy in one field, so a field left out of the comparison fails
        // under its own name. Writing a key byte detaches the copied QByteArray and leaves before
        // unchanged.
        ToviRequestScope edited = before;
        c.edit(edited);
        EXPECT_NE(edited, before) << c.name;
    }
    // Equal bytes in another buffer are the same key.
    ToviRequestScope copy = before;
    copy.signingPublicKey = QByteArray(before.signingPublicKey->constData(), before.signingPublicKey->size());
    EXPECT_EQ(copy, before);

    // Logging out and pairing the same ids again still differs.
    crypto().clearLocalSession();
    pair();
    EXPECT_NE(a.currentRequestScope(), before);
    const ToviRequestScope afterPairing = a.currentRequestScope();
    // Two toggles lead back to the same server, yet the scope differs, so a request begun before
    // them cannot pass as current.
    a.toggleServer();
    a.toggleServer();
    EXPECT_NE(a.currentRequestScope(), afterPairing);
    HostedPeerRegistry::shared().open();
    qint64 generation = 0;
    {
        // The generation is read under the registry's lock, and the block releases it before
        // currentRequestScope is called below.
        QMutexLocker lock(&HostedPeerRegistry::shared().lock);
        generation = HostedPeerRegistry::shared().generation;
    }
    EXPECT_EQ(a.currentRequestScope().sessionGeneration, generation);
    EXPECT_EQ(a.currentRequestScope().identityGeneration, crypto().sessionGeneration());
}
