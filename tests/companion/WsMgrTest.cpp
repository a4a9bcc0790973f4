/*
 * Drives the companion WebSocket manager with a scripted socket, a movable clock and a fake link,
 * and checks its state, its log lines and the frames it sends. connect() signs a URL and takes a
 * socket from the factory; the test then plays the service by emitting opened, data, error or
 * close on the newest socket. Incoming frames are opened through the link before they are
 * dispatched, so settle() or advance() has to run before their effects are checked. advance() also
 * fires the reconnect, connect-timeout and heartbeat timers. Many checks compare whole log lines,
 * so changing the manager's wording breaks them. The last tests call the frame helpers directly,
 * without a manager.
 */
#include "companion/WsMgr.h"

#include "fakes/FakeWsLink.h"
#include "support/ToviTest.h"

#include <QUrlQuery>
#include <sodium.h>

using namespace tovi;
using namespace tovi::test;

namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;

// `link` plays the app around the manager: tests change its token, keys, base URL or generation in
// mid-run, and the manager works with the new value from its next use on. `factory` and `ws` are
// plain pointers to objects handed over to SharedInstances, so the fixture must not delete them.
class WsMgrTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // A fixed time makes the signed connect message predictable: it ends in 1718000000.
        clock().setNow(QDateTime::fromSecsSinceEpoch(1718000000, Qt::UTC));
        // Ed25519 sizes in libsodium: 32 bytes of seed, 32 of public key, 64 of secret key. The
        // link is given only the seed and the public key, so signing has to start from the seed.
        QByteArray seed(32, Qt::Uninitialized), pk(32, Qt::Uninitialized), sk(64, Qt::Uninitialized);
        randombytes_buf(seed.data(), 32);
        crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(pk.data()),
                                 reinterpret_cast<unsigned char *>(sk.data()),
                                 reinterpret_cast<const unsigned char *>(seed.constData()));
        link.keys = std::make_pair(seed, pk);
        factory = &static_cast<ScriptedSocketFactory &>(
            SharedInstances::install<WsSocketFactory>(std::make_unique<ScriptedSocketFactory>()));
        ws = &SharedInstances::install<WsMgr>(std::make_unique<WsMgr>(link.link()));
    }

    QStringList messages() { return appMessages(); }
    int count(const QString &msg) { return int(messages().count(msg)); }
    // Reads the log since it was last cleared, so the number of lines is the number of reconnects
    // scheduled in that span.
    QStringList reconnectLines() { return messages().filter("[WS] Reconnecting in"); }

    // The newest socket, even after the manager has cancelled it; null until the first connect has
    // made one.
    ScriptedSocket *sock() { return factory->last(); }
    // Counts the sockets made so far, closed ones included. A test sees that nothing was opened
    // when this number stands still.
    int sockets() const { return int(factory->made.size()); }
    // An ASSERT that fails in here leaves only this helper and not the calling test, which then
    // runs on with the failure recorded.
    void openConnected(bool reconnect = true) {
        ws->connect(reconnect);
        ASSERT_TRUE(sock());
        sock()->emitOpened();
        ASSERT_EQ(ws->state(), WsState::connected);
    }
    // `running` has to be cleared first: the manager ignores an error from a socket that is still
    // running, and no failure would be seen.
    void failCurrent() {
        sock()->running = false;
        Q_EMIT sock()->completedWithError(Error("QAbstractSocket", 1));
    }
    // The frames this side sent on `s`, opened.
    QList<SealedFrame> sentOn(ScriptedSocket *s) {
        // Dereferences each result unchecked, so it is only for frames that readSealed can read.
        QList<SealedFrame> out;
        for (const QByteArray &b : s->sent)
            out << *readSealed(b);
        return out;
    }

    TestLink link;
    ScriptedSocketFactory *factory = nullptr;
    WsMgr *ws = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------
// Connect and the signed URL

TEST_F(WsMgrTest, NoNumericIdLeavesEverythingAsItIs) {
    // Without a token connect() stops before it records anything: even the reconnect wish passed
    // as true is not kept.
    link.token.reset();
    ws->connect(true);
    EXPECT_EQ(ws->state(), WsState::disconnected);
    EXPECT_FALSE(ws->shouldReconnect());
    EXPECT_EQ(sockets(), 0);
    EXPECT_EQ(messages(), QStringList{"[WS] No token; cannot connect"});
}

TEST_F(WsMgrTest, UrlCarriesOnlyTheSignedTokenInBase64Url) {
    ws->connect(false);
    ASSERT_TRUE(sock());
    EXPECT_EQ(ws->state(), WsState::connecting);
    EXPECT_EQ(ws->currToken(), QString("app.123"));
    const QUrl url = sock()->url;
    EXPECT_EQ(url.toString(QUrl::RemoveQuery), "wss://127.0.0.1:8443/v3/ws");
    const QUrlQuery q(url);
    ASSERT_EQ(q.queryItems().size(), 1);
    const QString sig = q.queryItemValue("sig");
    // The URL-safe alphabet replaces '+' and '/', and the '=' padding is left off, so the value
    // needs no escaping in a query.
    EXPECT_FALSE(sig.contains('+') || sig.contains('/') || sig.contains('='));

    const QByteArray message = "app.123.1718000000";
    const auto signedMsg = QByteArray::fromBase64(sig.toLatin1(), QByteArray::Base64UrlEncoding);
    // A signed message is the 64-byte signature followed by the text. "app.123.1718000000" has 18
    // characters, which makes 82 bytes in all.
    ASSERT_EQ(signedMsg.size(), 64 + message.size());
    QByteArray opened(signedMsg.size(), Qt::Uninitialized);
    unsigned long long len = 0;
    ASSERT_EQ(crypto_sign_open(reinterpret_cast<unsigned char *>(opened.data()), &len,
                               reinterpret_cast<const unsigned char *>(signedMsg.constData()), signedMsg.size(),
                               reinterpret_cast<const unsigned char *>(link.keys->second.constData())),
              0);
    EXPECT_EQ(opened.left(qsizetype(len)), message);

    // The address is logged without its query. The loop below looks for just the first 20
    // characters of the signature, so a shortened copy in the log would be caught as well.
    EXPECT_EQ(messages(), (QStringList{"[WS] Connecting...", "[WS] Connecting to: wss://127.0.0.1:8443/v3/ws"}));
    for (const QString &line : syslog().texts())
        EXPECT_FALSE(line.contains(sig.left(20))) << line.toStdString();

    sock()->emitOpened();
    EXPECT_EQ(ws->state(), WsState::connected);
    EXPECT_EQ(messages().last(), "✅ [WS] Connected successfully");
}

TEST_F(WsMgrTest, SameIdentityOpensNothingAndOnlyRaisesTheReconnectWish) {
    openConnected(false);
    // With the token unchanged, a repeated connect can only raise the wish: false leaves it false,
    // true sets it, and a later false does not take it back. The open socket stays in use
    // throughout.
    ws->connect(false);
    EXPECT_FALSE(ws->shouldReconnect());
    ws->connect(true);
    EXPECT_TRUE(ws->shouldReconnect());
    ws->connect(false);
    EXPECT_TRUE(ws->shouldReconnect());
    EXPECT_EQ(sockets(), 1);
    EXPECT_EQ(ws->state(), WsState::connected);
}

TEST_F(WsMgrTest, IdentityChangeClosesTheOldSocketAndOpensANewOne) {
    for (WsState at : {WsState::connecting, WsState::connected}) {
        SCOPED_TRACE(int(at));
        // Ends the connection of the previous round, so that each round begins with a fresh one
        // under the old token.
        ws->disconnect();
        link.token = "tmp.9";
        ws->connect(true);
        if (at == WsState::connected)
            sock()->emitOpened();
        ScriptedSocket *old = sock();
        // Cleared here so that the first three lines checked below are those of the identity
        // change itself.
        syslog().clear();
        link.token = "app.123";
        ws->connect(false);
        // The old socket is cancelled with 1001 whether it was still connecting or already open.
        EXPECT_EQ(old->cancelCode, 1001);
        EXPECT_NE(sock(), old);
        EXPECT_EQ(ws->currToken(), QString("app.123"));
        EXPECT_FALSE(ws->shouldReconnect()); // exactly the new call's flag
        EXPECT_EQ(messages().mid(0, 3), (QStringList{"[WS] Identity changed; closing previous connection",
                                                     "[WS] Disconnected", "[WS] Connecting..."}));
    }
}

TEST_F(WsMgrTest, ConnectWithoutReconnectKeepsAWishAlreadyMade) {
    ws->connect(true);
    failCurrent(); // now disconnected, a reconnect waiting
    EXPECT_EQ(ws->state(), WsState::disconnected);
    // The token is the same as before, so the wish from the first call survives, unlike after an
    // identity change. The call also opens a socket at once and does not wait out the 5 s delay.
    ws->connect(false);
    EXPECT_TRUE(ws->shouldReconnect());
    EXPECT_EQ(ws->state(), WsState::connecting);
}

// ---------------------------------------------------------------------------
// Reconnects

TEST_F(WsMgrTest, ReconnectDelaysGrowToSixtySecondsAndResetAfterAnOpen) {
    ws->connect(true);
    // The delay doubles from 5 s with each attempt and is capped at 60 s: the fifth would be 80 s
    // and becomes 60 s.
    const double delays[] = {5, 10, 20, 40, 60, 60};
    for (double d : delays) {
        const int before = sockets();
        failCurrent();
        // Stopping 0.1 s short shows that the timer does not fire early; the next step completes
        // the delay. The new socket is never opened in this loop, which is why the attempt count
        // keeps rising.
        advance(d - 0.1);
        EXPECT_EQ(sockets(), before) << d;
        advance(0.1);
        ASSERT_EQ(sockets(), before + 1) << d;
        EXPECT_EQ(ws->state(), WsState::connecting);
    }
    EXPECT_EQ(reconnectLines(), (QStringList{"[WS] Reconnecting in 5s (attempt 1)", "[WS] Reconnecting in 10s (attempt 2)",
                                             "[WS] Reconnecting in 20s (attempt 3)", "[WS] Reconnecting in 40s (attempt 4)",
                                             "[WS] Reconnecting in 60s (attempt 5)", "[WS] Reconnecting in 60s (attempt 6)"}));
    // Only a successful open resets the count, so the next loss starts again at 5 s as attempt 1.
    sock()->emitOpened();
    EXPECT_EQ(ws->reconnectAttempts(), 0);
    syslog().clear();
    // A close event is enough by itself to schedule a reconnect. The log gives the size of the
    // reason, not its text.
    Q_EMIT sock()->closed(1006, 0);
    EXPECT_EQ(messages(), (QStringList{"[WS] Connection closed: code=1006, reasonBytes=0",
                                       "[WS] Reconnecting in 5s (attempt 1)"}));
}

TEST_F(WsMgrTest, FailuresWithoutReconnectWishLeaveTheManagerDisconnectedWithItsToken) {
    ws->connect(false);
    failCurrent();
    EXPECT_EQ(ws->state(), WsState::disconnected);
    // A failure keeps the token, whereas the app_deleted path clears it.
    EXPECT_EQ(ws->currToken(), QString("app.123"));
    EXPECT_TRUE(reconnectLines().isEmpty());
    // Twice the longest reconnect delay, so a timer set by mistake would have fired by now.
    advance(120);
    EXPECT_EQ(sockets(), 1);
}

TEST_F(WsMgrTest, ConnectTimeoutAfterFifteenSeconds) {
    ws->connect(true);
    // Brackets the 15 s limit: nothing at 14.9 s, the timeout at 15 s.
    advance(14.9);
    EXPECT_EQ(count("[WS] Connection timed out"), 0);
    advance(0.1);
    EXPECT_EQ(count("[WS] Connection timed out"), 1);
    EXPECT_EQ(ws->state(), WsState::disconnected);
    // The reconnect is still waiting, so sock() is the socket that timed out.
    EXPECT_EQ(sock()->cancelCode, 1001);
    EXPECT_EQ(reconnectLines().size(), 1);

    // An open in time makes the timeout harmless.
    advance(5);
    // This is the second socket, made by the 5 s reconnect. The 30 s that follow run past its
    // connect limit and reach its first ping, but not the 10 s allowed for the reply.
    sock()->emitOpened();
    advance(30);
    EXPECT_EQ(count("[WS] Connection timed out"), 1);
    EXPECT_EQ(ws->state(), WsState::connected);
}

TEST_F(WsMgrTest, InvalidUrlStopsWithoutReconnecting) {
    link.wsBase = QString(); // a build without a companion service
    ws->connect(true);
    EXPECT_EQ(ws->state(), WsState::disconnected);
    EXPECT_EQ(sockets(), 0);
    EXPECT_EQ(count("[WS] Invalid URL"), 1);
    // An unusable URL is final: no attempt is scheduled, however long the clock runs. A signing
    // failure, in the next test, is retried.
    advance(300);
    EXPECT_EQ(sockets(), 0);
    EXPECT_TRUE(reconnectLines().isEmpty());
}

TEST_F(WsMgrTest, SigningFailureSchedulesAReconnect) {
    // Signing comes before the socket is made, so none appears. The failure still counts as
    // attempt 1 and starts the usual 5 s delay.
    link.keys.reset();
    ws->connect(true);
    EXPECT_EQ(count("[WS] Signing failed"), 1);
    EXPECT_EQ(ws->state(), WsState::disconnected);
    EXPECT_EQ(reconnectLines(), QStringList{"[WS] Reconnecting in 5s (attempt 1)"});
    EXPECT_EQ(sockets(), 0);
}

TEST_F(WsMgrTest, ReconnectFollowsTheIdentityOfTheMomentOrNothing) {
    openConnected();
    failCurrent();
    // Changed while the reconnect is waiting. The token is read when the timer fires and not when
    // the connection was lost, so the new socket belongs to app.456.
    link.token = "app.456";
    advance(5);
    EXPECT_EQ(ws->currToken(), QString("app.456"));
    EXPECT_EQ(sockets(), 2);

    failCurrent();
    // With no token left when the timer fires, the attempt ends there: no socket, and no further
    // reconnect scheduled. The two lines counted below come from the two failures.
    link.token.reset();
    advance(600);
    EXPECT_EQ(sockets(), 2);
    EXPECT_EQ(ws->state(), WsState::disconnected);
    EXPECT_EQ(reconnectLines().size(), 2);
}

TEST_F(WsMgrTest, LeftoverConnectionIsCleanedUpAndTheOpenStillReconnectsOnFailure) {
    openConnected();
    ScriptedSocket *old = sock();
    // Called directly, this skips the check in connect() that leaves a live connection of the same
    // identity alone, and so it meets a socket that is still there.
    ws->openSocket();
    EXPECT_EQ(count("[WS] Found stale connection; cleaning up first"), 1);
    EXPECT_EQ(old->cancelCode, 1001);
    EXPECT_EQ(ws->state(), WsState::connecting);
    ASSERT_NE(sock(), old);
    // The wish from openConnected() has to survive the cleanup, or this failure would not be
    // retried. The three sockets are the first one, its replacement and the reconnect.
    failCurrent();
    EXPECT_EQ(reconnectLines().size(), 1);
    advance(5);
    EXPECT_EQ(sockets(), 3);
}

TEST_F(WsMgrTest, OneFailureReportedTwiceReconnectsOnce) {
    openConnected();
    ScriptedSocket *s = sock();
    s->running = false;
    // The error already drops this socket, so the close that follows must not schedule again;
    // otherwise one loss would count as two attempts.
    Q_EMIT s->completedWithError(Error("QAbstractSocket", 1));
    Q_EMIT s->closed(1006, 0);
    EXPECT_EQ(reconnectLines().size(), 1);
    EXPECT_EQ(count("[WS] Connection error: type=Error, domain=QAbstractSocket, code=1 (code: 1)"), 1);
}

TEST_F(WsMgrTest, ErrorWhileStillRunningKeepsTheConnection) {
    openConnected();
    // `running` is left as it is here, so the error is logged and the connection stays. A failed
    // receive, below, ends it without regard to that.
    Q_EMIT sock()->completedWithError(Error("QAbstractSocket", 7));
    EXPECT_EQ(ws->state(), WsState::connected);
    EXPECT_EQ(count("[WS] Ignoring error while connection remains active: 7"), 1);
    Q_EMIT sock()->receiveFailed(Error("QAbstractSocket", 8));
    EXPECT_EQ(count("[WS] Receive error: type=Error, domain=QAbstractSocket, code=8"), 1);
    EXPECT_EQ(ws->state(), WsState::disconnected);
}

TEST_F(WsMgrTest, EventsOfAReplacedOrDisconnectedSocketChangeNothing) {
    openConnected();
    // A QPointer, because the manager may let go of a replaced socket and have it deleted; the
    // events below are sent only if it still exists.
    QPointer<ScriptedSocket> old = sock();
    failCurrent();
    advance(5);
    sock()->emitOpened();
    // Taken after the new socket has opened. Not even a log line may come from the old one, so the
    // count has to stay the same.
    const int lines = int(messages().size());
    if (old) {
        Q_EMIT old->closed(1000, 3);
        Q_EMIT old->completedWithError(Error("QAbstractSocket", 1));
        old->emitOpened();
        old->emitData(push("app_scope_updated"));
    }
    settle();
    EXPECT_EQ(int(messages().size()), lines);
    EXPECT_EQ(ws->state(), WsState::connected);

    // After disconnect: no late timeout, close or receive brings a reconnect.
    ws->disconnect();
    // This socket is still connecting when disconnect() is called, so its 15 s connect timeout is
    // running at that moment and has to be stopped.
    ws->connect(true);
    QPointer<ScriptedSocket> pending = sock();
    ws->disconnect();
    if (pending) {
        Q_EMIT pending->closed(1006, 0);
        Q_EMIT pending->receiveFailed(Error("QAbstractSocket", 1));
    }
    // Longer than the connect timeout and the longest reconnect delay, so a timer left over from
    // the dropped socket would have fired.
    advance(120);
    EXPECT_EQ(ws->state(), WsState::disconnected);
    EXPECT_TRUE(reconnectLines().filter("attempt 2").isEmpty());
    EXPECT_EQ(count("[WS] Connection timed out"), 0);
}

// ---------------------------------------------------------------------------
// Heartbeat through the manager

TEST_F(WsMgrTest, PingEveryThirtySecondsAndAReplyEndsIt) {
    openConnected();
    // The first ping is due 30 s after the open, not at once. settle() then lets the sealing and
    // sending finish.
    advance(29.9);
    EXPECT_TRUE(sock()->sent.isEmpty());
    advance(0.1);
    settle();
    ASSERT_EQ(sock()->sent.size(), 1);
    const SealedFrame ping = sentOn(sock()).first();
    EXPECT_EQ(ping.to, "ping");
    EXPECT_EQ(ping.id, "app.123");
    EXPECT_TRUE(ping.body.isEmpty());
    EXPECT_TRUE(ws->isPinging());

    // The clock is now at 33 s. The reply does not clear the flag immediately: it still reads true
    // after settle() and is false by 33.3 s.
    advance(3);
    sock()->emitData(push("pong"));
    settle();
    EXPECT_TRUE(ws->isPinging());
    advance(0.3);
    EXPECT_FALSE(ws->isPinging());
    // Now at 53.3 s, well past the 40 s at which an unanswered ping would have been lost. The step
    // after this one ends at 60.3 s.
    advance(20);
    EXPECT_EQ(count("[WS] Heartbeat timed out"), 0);
    EXPECT_EQ(ws->state(), WsState::connected);
    advance(7);
    EXPECT_EQ(sock()->sent.size(), 2); // the next tick at 60 s
}

TEST_F(WsMgrTest, NoReplyWithinTenSecondsIsALostHeartbeat) {
    openConnected();
    advance(30);
    settle();
    // The reply limit runs from the ping at 30 s, so the clock stands at 39.9 s here and the loss
    // comes at 40 s.
    advance(9.9);
    EXPECT_EQ(count("[WS] Heartbeat timed out"), 0);
    advance(0.1);
    EXPECT_EQ(count("[WS] Heartbeat timed out"), 1);
    EXPECT_EQ(reconnectLines(), QStringList{"[WS] Reconnecting in 5s (attempt 1)"});
    EXPECT_FALSE(ws->isPinging());
}

TEST_F(WsMgrTest, ReplyBeforeTheSendConfirmationClearsWithoutLoss) {
    openConnected();
    // Holds back the send callbacks in pendingSends until the test calls them, so that the reply
    // can arrive before the confirmation of the send.
    sock()->holdSends = true;
    sock()->sendError = Error("QAbstractSocket", 5);
    advance(30);
    settle();
    ASSERT_EQ(sock()->pendingSends.size(), 1);
    // This reply differs from a plain pong: it comes from "ping" and carries `_res`. It has to be
    // taken as an answer too.
    sock()->emitData(testFrame(Map{{"from", "ping"}}, Map{{"_res", "ok"}}));
    settle();
    // The ping is already answered, so the failed send is logged but not treated as a loss. The
    // next 15 s cover the reply limit, to show that no timeout was left running.
    sock()->pendingSends.takeFirst()(Error("QAbstractSocket", 5));
    EXPECT_EQ(count("[WS] Failed to send ping: type=Error, domain=QAbstractSocket, code=5"), 1);
    advance(15);
    EXPECT_EQ(ws->state(), WsState::connected);
    EXPECT_TRUE(reconnectLines().isEmpty());
}

TEST_F(WsMgrTest, FailedPingSendIsALostHeartbeat) {
    openConnected();
    // The send fails without being held back, and that alone counts as a lost heartbeat. The
    // reconnect is scheduled without waiting 10 s for a reply, hence no timeout line.
    sock()->sendError = Error("QAbstractSocket", 5);
    advance(30);
    settle();
    EXPECT_EQ(count("[WS] Failed to send ping: type=Error, domain=QAbstractSocket, code=5"), 1);
    EXPECT_EQ(reconnectLines().size(), 1);
    EXPECT_EQ(count("[WS] Heartbeat timed out"), 0);
}

TEST_F(WsMgrTest, UnsealablePingIsSkipped) {
    openConnected();
    // A ping that cannot be sealed is never sent, so no reply is awaited. The connection must not
    // be dropped for it, even 15 s later.
    link.sealFails = true;
    advance(30);
    settle();
    EXPECT_EQ(count("[WS] Failed to create ZMP ping"), 1);
    EXPECT_TRUE(sock()->sent.isEmpty());
    EXPECT_FALSE(ws->isPinging());
    advance(15);
    EXPECT_EQ(ws->state(), WsState::connected);
}

TEST_F(WsMgrTest, TeardownDuringAPingLeavesNothingBehind) {
    openConnected();
    sock()->holdSends = true;
    advance(30);
    settle();
    QPointer<ScriptedSocket> old = sock();
    ASSERT_EQ(old->pendingSends.size(), 1);
    // Taken out of the socket first, because the disconnect may destroy the socket together with
    // its pending callbacks.
    auto lateSend = old->pendingSends.takeFirst();
    ws->disconnect();
    ws->connect(true);
    sock()->emitOpened();
    // The callback belongs to the old connection, so it must neither log nor disturb the new one.
    lateSend(Error("QAbstractSocket", 5));
    // Past the old ping's 10 s limit but short of the new socket's first ping at 30 s, so a
    // timeout in this span could only come from the old connection.
    advance(25);
    EXPECT_EQ(count("[WS] Failed to send ping: type=Error, domain=QAbstractSocket, code=5"), 0);
    EXPECT_EQ(count("[WS] Heartbeat timed out"), 0);
    EXPECT_EQ(ws->state(), WsState::connected);
}

// ---------------------------------------------------------------------------
// Frames

TEST_F(WsMgrTest, EveryPushEmitsItsSignalAndTheThreeAcknowledgedOnesAreAcked) {
    openConnected();
    QStringList seen;
    Map authBody;
    WsMgr::DecResult dec;
    QList<QByteArray> filekeyRaw;
    QObject::connect(ws, &WsMgr::appAuthResult, ws, [&](const Map &b) { seen << "auth"; authBody = b; });
    QObject::connect(ws, &WsMgr::fileListUpdated, ws, [&](const WsMgr::FileListDiff &) { seen << "files"; });
    QObject::connect(ws, &WsMgr::decryptionResultReceived, ws, [&](const WsMgr::DecResult &r) { seen << "dec"; dec = r; });
    QObject::connect(ws, &WsMgr::appFilekeyResult, ws, [&](const Map &, const QList<QByteArray> &raw) {
        seen << "filekey";
        filekeyRaw = raw;
    });
    QObject::connect(ws, &WsMgr::appUpdated, ws, [&](const QString &n) { seen << "updated:" + n; });
    QObject::connect(ws, &WsMgr::appScopeUpdated, ws, [&] { seen << "scope"; });

    // The integer in the middle is skipped, and the byte strings around it keep their order: r1,
    // r2.
    const List raw{QByteArray("r1"), 7, QByteArray("r2")};
    // The three bodies that carry an ack_id are answered under that id; the other three pushes
    // have none and send nothing back.
    sock()->emitData(push("app_auth_result", Map{{"status", "done"}, {"ack_id", "a-1"}}));
    sock()->emitData(push("file_list_updated", Map{{"list", List{Map{{"id", "f"}}}}}));
    // The list holds one empty map and the raw list two byte strings, which gives "items=1, raw=2"
    // in the log line checked below.
    sock()->emitData(push("file_req_enc_data", Map{{"status", "ok"}, {"list", List{Map{}}}, {"ack_id", "a-2"}}, raw));
    sock()->emitData(push("app_filekey_result", Map{{"status", "ok"}, {"ack_id", "a-3"}}, raw));
    sock()->emitData(push("app_updated", Map{{"name", "Laptop"}}));
    sock()->emitData(push("app_scope_updated"));
    settle();

    // The signals must come in the order in which the frames arrived, even though each frame is
    // opened before it is dispatched.
    EXPECT_EQ(seen, (QStringList{"auth", "files", "dec", "filekey", "updated:Laptop", "scope"}));
    EXPECT_EQ(authBody["status"], MsgValue("done"));
    EXPECT_EQ(dec.status, "ok");
    EXPECT_EQ(dec.raw, (QList<QByteArray>{"r1", "r2"}));
    EXPECT_EQ(filekeyRaw, (QList<QByteArray>{"r1", "r2"}));

    QStringList acks;
    // Each ack bears the connection's token as its id, and the acks leave in the order of the
    // pushes.
    for (const SealedFrame &f : sentOn(sock())) {
        EXPECT_EQ(f.to, "ack");
        EXPECT_EQ(f.id, "app.123");
        acks << *f.body["ack_id"].asString();
    }
    EXPECT_EQ(acks, (QStringList{"a-1", "a-2", "a-3"}));
    EXPECT_TRUE(messages().contains("🚀 [WS] action: app_auth_result"));
    EXPECT_TRUE(messages().contains("[WS] Received App authorization result"));
    EXPECT_TRUE(messages().contains("[WS] Decryption result: status=ok, items=1, raw=2"));
    EXPECT_TRUE(messages().contains("[WS] AppData filekey result: status=ok"));
    EXPECT_TRUE(messages().contains("[WS] App scopes updated"));
}

TEST_F(WsMgrTest, AckNeedsAStringAckId) {
    openConnected();
    int posted = 0;
    QObject::connect(ws, &WsMgr::appAuthResult, ws, [&](const Map &) { ++posted; });
    // A number as ack_id, or none at all, stops only the ack: the signal is emitted both times.
    sock()->emitData(push("app_auth_result", Map{{"ack_id", 5}}));
    sock()->emitData(push("app_auth_result"));
    settle();
    EXPECT_EQ(posted, 2);
    EXPECT_TRUE(sock()->sent.isEmpty());

    // An ack that cannot be sealed is logged and dropped.
    link.sealFails = true;
    sock()->emitData(push("app_filekey_result", Map{{"ack_id", "x"}}));
    settle();
    EXPECT_EQ(count("[WS] Failed to create ack"), 1);
}

TEST_F(WsMgrTest, TextFrameIsHandledLikeTheSameBytes) {
    openConnected();
    // Contains a two-byte and a four-byte UTF-8 character, so a text frame turned into bytes in
    // any other encoding would not match the data frame.
    const QString text = QString::fromUtf8("z\xc3\xa9mp \xf0\x9f\x98\x80");
    sock()->emitText(text);
    sock()->emitData(text.toUtf8());
    settle();
    ASSERT_EQ(link.opened.size(), 2);
    EXPECT_EQ(link.opened[0], link.opened[1]);
    // A message that is neither text nor data is refused before it reaches the link, so the number
    // of opened frames stays at 2.
    Q_EMIT sock()->received(WsSocket::Message{WsSocket::Message::Kind::other, {}, {}});
    EXPECT_EQ(count("[WS] Unknown message type"), 1);
    EXPECT_EQ(link.opened.size(), 2);
}

TEST_F(WsMgrTest, BadFramesDispatchNothing) {
    openConnected();
    int any = 0;
    QObject::connect(ws, &WsMgr::appAuthResult, ws, [&](const Map &) { ++any; });
    QObject::connect(ws, &WsMgr::appScopeUpdated, ws, [&] { ++any; });
    // Each fails at a different point: no bytes at all, a byte that MessagePack never uses, a
    // frame cut off after 10 bytes, a `zmp` that is not a map, a list at the top level, and 2000
    // nested one-element arrays that never end, which tests the decoder's depth.
    const QByteArray frames[] = {
        QByteArray(),
        QByteArray("\xc1", 1),
        push("app_scope_updated").left(10),
        *Msgpck::pack(Map{{"zmp", 5}}),
        *Msgpck::pack(List{1, 2}),
        QByteArray(2000, char(0x91)),
    };
    for (const QByteArray &f : frames)
        sock()->emitData(f);
    settle();
    EXPECT_EQ(any, 0);
    EXPECT_EQ(ws->state(), WsState::connected);
    // The log must not show the contents of a bad frame, whether as escapes or as hex; the last
    // frame would appear as a run of "91 91".
    for (const QString &line : syslog().texts())
        EXPECT_FALSE(line.contains("\\x") || line.contains("91 91")) << line.toStdString();
}

TEST_F(WsMgrTest, FramesOfAnOldSessionOrIdentityAreDroppedAfterOpening) {
    openConnected();
    // Opening a frame now takes 1 s, which leaves room for the session to change between its
    // arrival and its dispatch.
    link.openDelay = 1;
    int any = 0;
    QObject::connect(ws, &WsMgr::appScopeUpdated, ws, [&] { ++any; });
    sock()->emitData(push("app_scope_updated"));
    link.generation = 2; // a logout or re-pairing while the frame was being opened
    advance(1.5);
    EXPECT_EQ(any, 0);

    // This frame arrives and is opened under the same generation, so it goes through. It proves
    // that the drop above came from the change and not from the delay.
    sock()->emitData(push("app_scope_updated"));
    advance(1.5);
    EXPECT_EQ(any, 1);

    sock()->emitData(push("app_scope_updated"));
    // The generation stays the same here; the disconnect alone must be enough to drop the frame
    // being opened.
    ws->disconnect();
    advance(1.5);
    EXPECT_EQ(any, 1);
}

TEST_F(WsMgrTest, ServicePingsAreAnsweredByTheirRules) {
    // `pong` is the body expected in the answer. An empty map means a pong with nothing in it,
    // nullopt means that no pong may be sent.
    struct Case {
        const char *token;
        Map body;
        std::optional<Map> pong;
    };
    // A ping without a challenge is answered on either kind of connection. A challenge is echoed
    // only under a tmp token and only if it is a non-empty string; otherwise the ping is refused.
    const Case cases[] = {
        {"app.123", Map{}, Map{}},
        {"app.123", Map{{"challenge", "c1"}}, std::nullopt},
        {"tmp.55", Map{{"challenge", "c1"}}, Map{{"challenge", "c1"}}},
        {"tmp.55", Map{{"challenge", ""}}, std::nullopt},
        {"tmp.55", Map{{"challenge", 5}}, std::nullopt},
        {"tmp.55", Map{}, Map{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.token) + " " + describe(c.body).toStdString());
        // Each case gets its own connection and an empty log, so one sent frame and one refusal
        // line are exact counts.
        ws->disconnect();
        syslog().clear();
        link.token = QString(c.token);
        openConnected();
        sock()->emitData(testFrame(Map{{"from", "ping"}}, c.body));
        settle();
        // The flag goes up for the service's ping as well, even for one that is refused.
        EXPECT_TRUE(ws->isPinging());
        const auto sent = sentOn(sock());
        if (c.pong) {
            ASSERT_EQ(sent.size(), 1);
            EXPECT_EQ(sent[0].to, "pong");
            EXPECT_EQ(sent[0].id, QString(c.token));
            EXPECT_EQ(sent[0].body, *c.pong);
        } else {
            EXPECT_TRUE(sent.isEmpty());
            EXPECT_EQ(count("[WS] Rejecting malformed ping challenge or challenge outside tmp connection"), 1);
        }
        // Pings are left out of the action lines that pushes produce.
        EXPECT_TRUE(messages().filter("action: ping").isEmpty());
    }
}

TEST_F(WsMgrTest, PongSendFailureIsLogged) {
    openConnected();
    // A failed pong is only checked for its log line here; a failed ping, by contrast, costs the
    // connection.
    sock()->sendError = Error("QAbstractSocket", 3);
    sock()->emitData(push("ping"));
    settle();
    EXPECT_EQ(count("[WS] Failed to send pong: type=Error, domain=QAbstractSocket, code=3"), 1);
}

TEST_F(WsMgrTest, AppUpdatedNameRules) {
    const QByteArray key = "K";
    // Stands in for decryption: input that starts with "ok:" opens to whatever follows, and the
    // rest fails.
    link.decrypt = [](const QByteArray &b) -> std::optional<QByteArray> {
        if (b.startsWith("ok:"))
            return b.mid(3);
        return std::nullopt;
    };
    struct Case {
        const char *name;
        Map body;
        std::optional<QString> posted;
    };
    // The encrypted name wins if it is a byte string, opens and is valid UTF-8. Otherwise the
    // plain name is used, provided it is a non-empty string. The byte 0xff can never occur in
    // UTF-8, so that case falls through to a plain name that is itself a number or missing in the
    // rows below, or shows what the manager does with the one it has.
    const Case cases[] = {
        {"decrypted", Map{{"name_enc", QByteArray("ok:Büro")}, {"name", "plain"}}, QString::fromUtf8("Büro")},
        {"does not open, plain name", Map{{"name_enc", QByteArray("bad")}, {"name", "plain"}}, QString("plain")},
        {"name_enc not bytes", Map{{"name_enc", "ok:x"}, {"name", "plain"}}, QString("plain")},
        {"not UTF-8, no fallback", Map{{"name_enc", QByteArray("ok:\xff")}, {"name", "plain"}}, std::nullopt},
        {"empty name", Map{{"name", ""}}, std::nullopt},
        {"no name", Map{}, std::nullopt},
        {"name not a string", Map{{"name", 3}}, std::nullopt},
    };
    openConnected();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog().clear();
        std::optional<QString> got;
        // Connected anew for each case and removed after it, because the lambda refers to `got`,
        // which goes out of scope at the end of the round.
        auto conn = QObject::connect(ws, &WsMgr::appUpdated, ws, [&](const QString &n) { got = n; });
        // Bypasses the socket and the link, so the signal has been emitted by the time dispatch()
        // returns and no settle() is needed.
        ws->dispatch(Map{{"from", "app_updated"}}, c.body, {});
        QObject::disconnect(conn);
        EXPECT_EQ(got, c.posted);
        if (c.posted)
            EXPECT_EQ(count("[WS] App name updated: " + *c.posted), 1);
        else
            EXPECT_EQ(count("[WS] Failed to decrypt App name"), 1);
    }
}

TEST_F(WsMgrTest, AppDeletedDisconnectsThenLogsOutAndNothingReconnects) {
    openConnected();
    bool deleted = false;
    WsState stateAtLogout = WsState::connected;
    QObject::connect(ws, &WsMgr::appDeleted, ws, [&] { deleted = true; });
    ws->dispatch(Map{{"from", "app_deleted"}}, Map{}, {});
    EXPECT_TRUE(deleted);
    EXPECT_EQ(link.logouts, 1);
    stateAtLogout = ws->state();
    EXPECT_EQ(stateAtLogout, WsState::disconnected);
    EXPECT_FALSE(ws->shouldReconnect());
    // The token is cleared as well, so no old identity is left behind after the logout.
    EXPECT_EQ(ws->currToken(), std::nullopt);
    const QStringList m = messages();
    // The deletion is logged before the connection is closed, so the log shows the cause ahead of
    // its effect.
    EXPECT_LT(m.indexOf("[WS] App deleted by Vesk"), m.indexOf("[WS] Disconnected"));
    // Ten times the longest reconnect delay, although the connection was opened with the reconnect
    // wish set.
    advance(600);
    EXPECT_EQ(sockets(), 1);
}

TEST_F(WsMgrTest, UnknownSendersAndQuietOnes) {
    openConnected();
    // A missing or non-string sender is treated as "unknown". Names are matched exactly, so
    // "App_Deleted" does not log the user out. "connected" leaves no line at all, and an empty
    // file list leaves only its action line.
    ws->dispatch(Map{}, Map{}, {});
    ws->dispatch(Map{{"from", 7}}, Map{}, {});
    ws->dispatch(Map{{"from", "App_Deleted"}}, Map{}, {});
    ws->dispatch(Map{{"from", "connected"}}, Map{}, {});
    ws->dispatch(Map{{"from", "file_list_updated"}}, Map{{"list", List{}}}, {});
    EXPECT_EQ(messages().mid(messages().indexOf("✅ [WS] Connected successfully") + 1),
              (QStringList{"🚀 [WS] action: unknown", "[WS] Unhandled action: unknown", "🚀 [WS] action: unknown",
                           "[WS] Unhandled action: unknown", "🚀 [WS] action: App_Deleted",
                           "[WS] Unhandled action: App_Deleted", "🚀 [WS] action: file_list_updated"}));
    EXPECT_EQ(ws->state(), WsState::connected);
}

// ---------------------------------------------------------------------------
// Pure frame helpers

class WsFrames : public ToviTest {};

TEST_F(WsFrames, FileListDiff) {
    // The four entries are sorted by their fields: t1 is trashed; the second has `data_filekey`
    // and counts as added although its status is trash; u1 has no status and is updated; the last
    // is trash with a number as id and lands in none of the lists.
    const Map body{{"list_ver", 12},
                   {"list", List{Map{{"status", "trash"}, {"id", "t1"}}, Map{{"data_filekey", 1}, {"status", "trash"}},
                                 Map{{"id", "u1"}}, Map{{"status", "trash"}, {"id", 9}}}},
                   {"deleted", List{"d1", "d2"}}};
    const WsMgr::FileListDiff d = WsMgr::parseFileList(body);
    EXPECT_EQ(d.listVer, 12);
    EXPECT_EQ(d.trashed, QStringList{"t1"});
    ASSERT_EQ(d.added.size(), 1);
    EXPECT_TRUE(d.added[0].contains("data_filekey"));
    ASSERT_EQ(d.updated.size(), 1);
    EXPECT_EQ(d.updated[0]["id"], MsgValue("u1"));
    EXPECT_TRUE(d.restored.isEmpty());
    EXPECT_EQ(d.deleted, (QStringList{"d1", "d2"}));

    struct Case {
        const char *name;
        Map body;
        qint64 listVer;
        int updated;
        int deleted;
    };
    // Only integers, signed or unsigned, count as a version; a string or a float gives 0. One
    // element of the wrong type voids a whole list: a map next to a 3 yields no updates, "a" next
    // to a 1 no deletions.
    const Case cases[] = {
        {"string version", Map{{"list_ver", "12"}}, 0, 0, 0},
        {"unsigned version", Map{{"list_ver", quint64(5)}}, 5, 0, 0},
        {"float version", Map{{"list_ver", 5.0}}, 0, 0, 0},
        {"mixed list", Map{{"list", List{Map{}, 3}}}, 0, 0, 0},
        {"list of maps", Map{{"list", List{Map{}, Map{}}}}, 0, 2, 0},
        {"deleted mixed", Map{{"deleted", List{"a", 1}}}, 0, 0, 0},
        {"deleted not a list", Map{{"deleted", "a"}}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = WsMgr::parseFileList(c.body);
        EXPECT_EQ(r.listVer, c.listVer);
        EXPECT_EQ(r.updated.size(), c.updated);
        EXPECT_EQ(r.deleted.size(), c.deleted);
    }
}

TEST_F(WsFrames, DecodeRawList) {
    struct Case {
        const char *name;
        QByteArray frame;
        QList<QByteArray> raw;
    };
    // Here a wrong element is skipped and its neighbours are kept, unlike in the file lists. When
    // the path to zmp.raw breaks at some level, or the frame does not decode, the result is an
    // empty list and not an error.
    const Case cases[] = {
        {"bytes, integer, bytes", *Msgpck::pack(Map{{"zmp", Map{{"raw", List{QByteArray("a"), 1, QByteArray("b")}}}}}),
         {"a", "b"}},
        {"no raw", *Msgpck::pack(Map{{"zmp", Map{}}}), {}},
        {"raw of integers", *Msgpck::pack(Map{{"zmp", Map{{"raw", List{1, 2}}}}}), {}},
        {"raw not a list", *Msgpck::pack(Map{{"zmp", Map{{"raw", QByteArray("a")}}}}), {}},
        {"zmp not a map", *Msgpck::pack(Map{{"zmp", List{}}}), {}},
        {"not a map", *Msgpck::pack(List{}), {}},
        {"garbage", QByteArray("\xc1\x00", 2), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WsMgr::decodeRawList(c.frame), c.raw);
    }
}

TEST_F(WsFrames, ChallengeEcho) {
    // An empty map means "answer without a challenge", nullopt means "do not answer". Without a
    // challenge field the token does not matter, and other fields are not echoed.
    EXPECT_EQ(challengeEcho(Map{}, "app.1"), Map{});
    EXPECT_EQ(challengeEcho(Map{{"x", 1}}, "tmp.1"), Map{});
    EXPECT_EQ(challengeEcho(Map{{"challenge", "c"}}, "tmp.1"), (Map{{"challenge", "c"}}));
    EXPECT_EQ(challengeEcho(Map{{"challenge", "c"}}, "app.1"), std::nullopt);
    EXPECT_EQ(challengeEcho(Map{{"challenge", ""}}, "tmp.1"), std::nullopt);
    // A null value counts as a challenge that is present but malformed, so it is refused and not
    // treated as missing.
    EXPECT_EQ(challengeEcho(Map{{"challenge", MsgValue()}}, "tmp.1"), std::nullopt);
    // The prefix has to match with its dot: "tmpx.1" starts with tmp but is not a tmp token.
    EXPECT_EQ(challengeEcho(Map{{"challenge", "c"}}, "tmpx.1"), std::nullopt);
}
