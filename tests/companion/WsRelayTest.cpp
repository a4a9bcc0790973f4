// The companion WebSocket against the fake service over TLS on loopback:
// signed URLs, heartbeats, challenges, pushes and their acknowledgements,
// closes and refusals. Network events are real; the manager's timers run on
// the manual clock, so a 30 s ping or a 5 s back-off takes no real time.
#include "RelayTest.h"

#include "app/AppState.h"
#include "companion/WsMgr.h"
#include "fakes/FakeCompanionWs.h"
#include "fakes/FakeQVLogoutMgr.h"
#include "fakes/FakeToviAPI.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>

using namespace tovi;
using namespace tovi::test;

namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;

// Two kinds of waiting meet here: waitFor() gives real sockets real time to deliver, while
// advance() moves the manual clock that the manager's timers follow. A step that needs both, such
// as a reconnect, first advances past the back-off and then waits for the socket.
class WsRelayTest : public RelayTest {
protected:
    // The base set-up comes first because the fake service is built on the relay. The fake API and
    // log-out manager are installed before a test pairs or connects, so the manager under test
    // finds them in place.
    void SetUp() override {
        RelayTest::SetUp();
        auto &api = static_cast<FakeToviAPI &>(SharedInstances::install<ToviAPI>(std::make_unique<FakeToviAPI>()));
        api.replyVault("V1"); // the session check agrees with the pairing
        SharedInstances::install<QVLogoutMgr>(std::make_unique<FakeQVLogoutMgr>());
        clock().setNow(QDateTime::currentDateTimeUtc());
        fake = std::make_unique<FakeCompanionWs>(*relay);
    }
    // The query begins with "sig=", so mid(4, 24) is the first 24 characters of the signature. The
    // manager is disconnected while the fake still exists, and the fake goes before the base
    // tear-down because it refers to the relay.
    void TearDown() override {
        // No log line of any test here may carry a connection's signature.
        for (const auto &c : fake->connections)
            for (const QString &line : syslog().texts())
                EXPECT_FALSE(line.contains(c.query.mid(4, 24))) << line.toStdString();
        WsMgr::shared().disconnect();
        fake.reset();
        RelayTest::TearDown();
    }

    // Waits in real time for network events (bounded), the clock standing still.
    template <class Pred>
    bool waitFor(Pred done, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        // The predicate is asked before the timer, so a condition that already holds returns
        // without handling events. The limit is measured in real time and is not touched by
        // advance().
        while (!done() && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Without the short sleep the loop would spin at full load whenever no event is
            // pending.
            QThread::msleep(1);
        }
        // Asked once more, so a condition that came true in the last round still counts. The
        // predicate may run many times and should have no side effects.
        return done();
    }
    // The predicate is never true, so this handles events for the full time. It lets a reply come
    // in, or gives something unwanted the chance to happen before a test checks that it did not.
    void pauseBriefly(int ms = 150) { waitFor([] { return false; }, ms); }
    QStringList messages() { return appMessages(); }
    int count(const QString &m) { return int(messages().count(m)); }
    // The prefix is escaped because "[WS]" would otherwise be read as a character class matching a
    // single W or S.
    int countPrefix(const QString &p) { return int(messages().filter(QRegularExpression("^" + QRegularExpression::escape(p))).size()); }

    // A failed ASSERT inside a helper returns from the helper alone; the test body carries on
    // after it.
    void pairApp() {
        pair();
        ASSERT_EQ(crypto().connId(), QString("app.A1"));
    }
    WsMgr &ws() { return WsMgr::shared(); }
    // Waits for both ends. The app may report connected before the fake has its current
    // connection, and a push or close needs that connection.
    void connectAndWait() {
        ws().connect(true);
        ASSERT_TRUE(waitFor([&] { return ws().state() == WsState::connected && fake->current(); }));
    }

    std::unique_ptr<FakeCompanionWs> fake;
};

} // namespace

TEST_F(WsRelayTest, SignedUrlIsAcceptedAndNeverLogged) {
    pairApp();
    connectAndWait();
    ASSERT_EQ(fake->connections.size(), 1);
    const auto &c = fake->connections[0];
    EXPECT_EQ(c.token, QString("app.A1"));
    EXPECT_TRUE(c.query.startsWith("sig="));
    const QString sig = c.query.mid(4);
    // '+', '/' and '=' from plain Base64 have a meaning of their own in a URL or query, and a '%'
    // would show that one had been escaped. The signature has to use an alphabet that needs
    // neither.
    EXPECT_FALSE(sig.contains('+') || sig.contains('/') || sig.contains('=') || sig.contains('%'));
    // The logged address stops at the path, so neither the query nor the signature is part of it.
    EXPECT_EQ(count("[WS] Connecting to: wss://127.0.0.1:" + QString::number(relay->port()) + "/v3/ws"), 1);
    for (const QString &line : syslog().texts())
        EXPECT_FALSE(line.contains(sig.left(16))) << line.toStdString();
}

// The socket opens here and is then closed with a code, so the app takes the close path, not the
// error path of a refused open.
TEST_F(WsRelayTest, RefusedSignatureClosesAndReconnects) {
    pairApp();
    fake->signatureWindow = -1; // nothing the app signs is on time
    ws().connect(true);
    ASSERT_TRUE(waitFor([&] { return countPrefix("[WS] Reconnecting in 5s") == 1; }));
    EXPECT_EQ(fake->accepted(), 0);
    // 1008 is the WebSocket code for a policy violation. The log gives the length of the close
    // reason, 13 bytes, and not its text.
    EXPECT_EQ(count("[WS] Connection closed: code=1008, reasonBytes=13"), 1);
    // Widened before the back-off runs out, so the attempt made after 5 s is the first that can be
    // accepted.
    fake->signatureWindow = 300;
    advance(5);
    ASSERT_TRUE(waitFor([&] { return ws().state() == WsState::connected; }));
    EXPECT_EQ(fake->accepted(), 1);
}

// No WebSocket comes into being, so there is no close code to log and the failure is reported as a
// socket error. It leads to the same 5 s back-off as a close.
TEST_F(WsRelayTest, RefusedOpenIsAConnectionErrorAndReconnects) {
    pairApp();
    fake->refuseOpen = true;
    ws().connect(true);
    ASSERT_TRUE(waitFor([&] { return countPrefix("[WS] Reconnecting in 5s") == 1; }));
    EXPECT_EQ(fake->refusedOpens, 1);
    EXPECT_EQ(countPrefix("[WS] Connection error: type=QWebSocketError, domain=QAbstractSocket"), 1);
    EXPECT_EQ(ws().state(), WsState::disconnected);
}

TEST_F(WsRelayTest, PingsAreAnsweredAndADroppedPongReconnects) {
    pairApp();
    connectAndWait();
    // Both forms of reply have to count as an answer; the loop runs the same heartbeat once with
    // each.
    for (auto reply : {FakeCompanionWs::PingReply::pong, FakeCompanionWs::PingReply::pingOk}) {
        fake->pingReply = reply;
        // Counted relative to the pings so far, since the second round starts with one already
        // received.
        const int pings = int(fake->framesTo("ping").size());
        advance(30);
        ASSERT_TRUE(waitFor([&] { return fake->framesTo("ping").size() == pings + 1; }));
        EXPECT_TRUE(ws().isPinging());
        // The reply crosses the socket in real time first; then the clock moves 0.3 s so that
        // pending timers can run before the flag is read.
        pauseBriefly();
        advance(0.3);
        EXPECT_FALSE(ws().isPinging());
    }
    // Ten seconds is what expires the dropped ping further down, so a timeout here would mean that
    // an answered ping was still being waited for.
    advance(10);
    EXPECT_EQ(count("[WS] Heartbeat timed out"), 0);
    EXPECT_EQ(fake->framesTo("ping").first().id, "app.A1");
    EXPECT_TRUE(fake->framesTo("ping").first().body.isEmpty());

    fake->pingReply = FakeCompanionWs::PingReply::drop;
    // Completes the interval to the third ping: 30 + 0.3 + 30 + 0.3 + 10 + 20 = 90.6 s since
    // connecting, just past the third multiple of 30.
    advance(20);
    ASSERT_TRUE(waitFor([&] { return fake->framesTo("ping").size() == 3; }));
    // This ping stays unanswered, so 10 s later the connection is dropped, and the usual 5 s
    // back-off leads to a second accepted connection.
    advance(10);
    EXPECT_EQ(count("[WS] Heartbeat timed out"), 1);
    EXPECT_EQ(ws().state(), WsState::disconnected);
    advance(5);
    ASSERT_TRUE(waitFor([&] { return ws().state() == WsState::connected && fake->accepted() == 2; }));
}

TEST_F(WsRelayTest, ChallengeAnsweredOnTmpAndRefusedOnApp) {
    // A temporary id without a pairing makes the connection run as "tmp.77", the one kind on which
    // a challenge is answered.
    crypto().setTmpId("77");
    connectAndWait();
    fake->push("ping", Map{{"challenge", "c-123"}});
    ASSERT_TRUE(waitFor([&] { return fake->framesTo("pong").size() == 1; }));
    EXPECT_EQ(fake->framesTo("pong")[0].body, (Map{{"challenge", "c-123"}}));
    EXPECT_EQ(fake->framesTo("pong")[0].id, "tmp.77");

    // The identity is part of the URL a connection is opened with, so going from tmp to app takes
    // a new connection.
    ws().disconnect();
    pairApp();
    connectAndWait();
    fake->push("ping", Map{{"challenge", "c-456"}});
    ASSERT_TRUE(waitFor(
        [&] { return count("[WS] Rejecting malformed ping challenge or challenge outside tmp connection") == 1; }));
    // A ping without a challenge is still answered on an app connection, with an empty body. As
    // this is pong number two, it also shows that the refused challenge produced none.
    fake->push("ping");
    ASSERT_TRUE(waitFor([&] { return fake->framesTo("pong").size() == 2; }));
    EXPECT_EQ(fake->framesTo("pong")[1].body, Map{});
}

TEST_F(WsRelayTest, EveryPushEmitsItsSignalAndThreeAreAcknowledged) {
    pairApp();
    connectAndWait();
    QStringList seen;
    QList<QByteArray> filekeyRaw;
    WsMgr &m = ws();
    QObject::connect(&m, &WsMgr::appAuthResult, &m, [&](const Map &) { seen << "appAuthResult"; });
    QObject::connect(&m, &WsMgr::fileListUpdated, &m, [&](const WsMgr::FileListDiff &) { seen << "fileListUpdated"; });
    // The push that leads to this signal is called "file_req_enc_data"; the two names do not
    // resemble each other.
    QObject::connect(&m, &WsMgr::decryptionResultReceived, &m,
                     [&](const WsMgr::DecResult &) { seen << "decryptionResultReceived"; });
    QObject::connect(&m, &WsMgr::appFilekeyResult, &m, [&](const Map &, const QList<QByteArray> &raw) {
        seen << "appFilekeyResult";
        filekeyRaw = raw;
    });
    QObject::connect(&m, &WsMgr::appUpdated, &m, [&](const QString &) { seen << "appUpdated"; });
    QObject::connect(&m, &WsMgr::appScopeUpdated, &m, [&] { seen << "appScopeUpdated"; });

    // Each push is awaited before the next is sent, which ties every signal to its push. The three
    // pushes that carry an ack_id are the three that get an acknowledgement.
    fake->push("app_auth_result", Map{{"status", "done"}, {"ack_id", "k1"}});
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    fake->push("file_list_updated", Map{{"list", List{Map{{"id", "f1"}}}}});
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    fake->push("file_req_enc_data", Map{{"status", "ok"}, {"ack_id", "k2"}});
    ASSERT_TRUE(waitFor([&] { return seen.size() == 3; }));
    // The last argument travels as an attachment outside the body and reaches the signal as its
    // separate list of byte arrays.
    fake->push("app_filekey_result", Map{{"status", "ok"}, {"ack_id", "k3"}}, List{QByteArray("fk")});
    ASSERT_TRUE(waitFor([&] { return seen.size() == 4; }));
    fake->push("app_updated", Map{{"name", "Desk"}});
    ASSERT_TRUE(waitFor([&] { return seen.size() == 5; }));
    fake->push("app_scope_updated");
    // Acknowledgements go back over the socket, so they are awaited together with the last signal.
    ASSERT_TRUE(waitFor([&] { return seen.size() == 6 && fake->framesTo("ack").size() == 3; }));

    EXPECT_EQ(seen, (QStringList{"appAuthResult", "fileListUpdated", "decryptionResultReceived", "appFilekeyResult",
                                 "appUpdated", "appScopeUpdated"}));
    EXPECT_EQ(filekeyRaw, QList<QByteArray>{"fk"});
    QStringList ackIds;
    for (const auto &f : fake->framesTo("ack")) {
        EXPECT_EQ(f.id, "app.A1");
        ackIds << *f.body["ack_id"].asString();
    }
    EXPECT_EQ(ackIds, (QStringList{"k1", "k2", "k3"}));
}

TEST_F(WsRelayTest, AppDeletedDisconnectsLogsOutAndNothingReconnects) {
    pairApp();
    AppState &state = AppState::shared();
    // Lets queued work finish, so that the login is in place before it is checked.
    settle();
    ASSERT_TRUE(state.isLoggedIn());
    connectAndWait();
    bool deleted = false;
    QObject::connect(&ws(), &WsMgr::appDeleted, &ws(), [&] { deleted = true; });
    fake->push("app_deleted");
    ASSERT_TRUE(waitFor([&] { return deleted; }));
    EXPECT_EQ(ws().state(), WsState::disconnected);
    EXPECT_FALSE(ws().shouldReconnect());
    advance(1);
    EXPECT_EQ(count("[AppState] Logged out"), 1);
    EXPECT_FALSE(state.isLoggedIn());
    // Long enough for many 5 s back-offs. The pause then gives a stray attempt real time to reach
    // the fake, whose count must stay at 1.
    advance(300);
    pauseBriefly();
    EXPECT_EQ(fake->accepted(), 1);
}

TEST_F(WsRelayTest, ServerCloseWithACodeReconnects) {
    pairApp();
    connectAndWait();
    fake->close(4000);
    ASSERT_TRUE(waitFor([&] { return countPrefix("[WS] Connection closed: code=4000") == 1; }));
    EXPECT_EQ(countPrefix("[WS] Reconnecting in 5s (attempt 1)"), 1);
    advance(5);
    ASSERT_TRUE(waitFor([&] { return ws().state() == WsState::connected && fake->accepted() == 2; }));
}

TEST_F(WsRelayTest, BadFramesDispatchNothingAndOversizedOnesEndTheConnection) {
    pairApp();
    connectAndWait();
    int any = 0;
    QObject::connect(&ws(), &WsMgr::appScopeUpdated, &ws(), [&] { ++any; });
    QObject::connect(&ws(), &WsMgr::appAuthResult, &ws(), [&](const Map &) { ++any; });
    // MessagePack never assigns the byte 0xC1. The escape ends there because 'g' is not a hex
    // digit, which makes 1 + 7 = 8 bytes.
    fake->sendRaw(QByteArray("\xc1garbage", 8));
    fake->sendText(QStringLiteral("not an envelope"));
    // The first 20 bytes of a properly sealed frame: a sound beginning that breaks off.
    fake->sendRaw(relay->seal("app_scope_updated", {}).left(20));
    fake->push("app_scope_updated"); // a good one after the bad ones
    // Frames on one connection arrive in order, so once the good push is dispatched the bad ones
    // have been dealt with. A count of exactly 1 means that none of them emitted a signal.
    ASSERT_TRUE(waitFor([&] { return any == 1; }));
    EXPECT_EQ(ws().state(), WsState::connected);

    // One byte over the limit is enough to end the connection, with 1009, the WebSocket code for a
    // message too big. The larger payload gets a longer wait.
    fake->sendRaw(QByteArray(QtWsSocketFactory::maxMessageBytes + 1, 'x'));
    ASSERT_TRUE(waitFor([&] { return ws().state() == WsState::disconnected; }, 10000));
    EXPECT_EQ(countPrefix("[WS] Connection closed: code=1009"), 1);
    EXPECT_EQ(any, 1);
}

TEST_F(WsRelayTest, OpenThatNeverCompletesTimesOutAfterFifteenSeconds) {
    // A loopback port that takes the connection and never answers the TLS handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> held;
    // Taking the sockets without writing to them leaves the client waiting in its handshake. They
    // are children of the server and die with it; the list serves to count attempts.
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (QTcpSocket *s = silent.nextPendingConnection())
            held << s;
    });
    // Has to be set before connecting, so that the attempt goes to the silent port and not to the
    // relay.
    defaults().setValue("tovi.companionURL", "https://127.0.0.1:" + QString::number(silent.serverPort()) + "/v3");
    pairApp();
    ws().connect(true);
    ASSERT_TRUE(waitFor([&] { return held.size() == 1; }));
    pauseBriefly();
    EXPECT_EQ(ws().state(), WsState::connecting);
    // 14.9 s must not trip the limit, and the further 0.1 s brings it to exactly 15.
    advance(14.9);
    EXPECT_EQ(count("[WS] Connection timed out"), 0);
    advance(0.1);
    EXPECT_EQ(count("[WS] Connection timed out"), 1);
    EXPECT_EQ(countPrefix("[WS] Reconnecting in 5s (attempt 1)"), 1);
    advance(5);
    // The retry shows up as a second TCP connection, which is as far as it can get on this port.
    ASSERT_TRUE(waitFor([&] { return held.size() == 2; }));
}
