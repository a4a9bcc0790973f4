// The manager on the device's real identity and envelopes: what the service
// seals is opened and dispatched, and what the manager sends opens on the
// service's side. The socket is scripted; the TLS relay tests are elsewhere.
#include "CompanionTest.h"

#include "companion/WsMgr.h"
#include "fakes/CompanionServerKeys.h"
#include "fakes/FakeWsLink.h"

#include <QElapsedTimer>
#include <QThread>
#include <QUrlQuery>
#include <sodium.h>

using namespace tovi;
using namespace tovi::test;

namespace {

using Map = MsgValue::Map;

// Both ends use real keys here: `server` seals what the manager receives and opens what it sends,
// and only the socket between them is scripted.
class WsEnvelopeTest : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        server.pinInSettings();
        // The manager turns this https address into the wss one that the connect test expects,
        // with /v3/ws as its path.
        defaults().setValue("tovi.companionURL", "https://127.0.0.1:9/");
        // Installed before a test first calls WsMgr::shared(), so the socket under test is one
        // that sock() can reach.
        factory = &static_cast<ScriptedSocketFactory &>(
            SharedInstances::install<WsSocketFactory>(std::make_unique<ScriptedSocketFactory>()));
        // This id becomes the token "tmp.42", which shows up both in the signed connect message
        // and as the id of sent frames.
        crypto().setTmpId("42");
    }

    // Opening runs on the thread pool: wait for it, in real time.
    template <class Pred>
    bool waitFor(Pred done) {
        // Measures real time, which advance() does not move. The loop gives up after 5 s, and the
        // condition is read once more at the end, so its last state decides the result.
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        return done();
    }
    QByteArray sealed(const QString &from, const Map &body) {
        return server.sealReply(Map{{"from", from}}, body, *crypto().encPk());
    }
    // Gives nothing when the frame does not open, so callers assert on the result before they read
    // it.
    std::optional<CompanionServerKeys::Opened> openSent(const QByteArray &frame) {
        return server.openRequest(frame, *crypto().signPk(), *crypto().encPk());
    }
    ScriptedSocket *sock() { return factory->last(); }

    CompanionServerKeys server;
    ScriptedSocketFactory *factory = nullptr;
};

} // namespace

TEST_F(WsEnvelopeTest, ConnectSignatureVerifiesWithTheDeviceKey) {
    clock().setNow(QDateTime::fromSecsSinceEpoch(1718000000, Qt::UTC));
    WsMgr &ws = WsMgr::shared();
    ws.connect(false);
    ASSERT_TRUE(sock());
    EXPECT_EQ(sock()->url.toString(QUrl::RemoveQuery), "wss://127.0.0.1:9/v3/ws");
    // `sig` is URL-safe base64 of a libsodium signed message: the signature with the message
    // behind it. That is why crypto_sign_open can return the text itself.
    const QByteArray sm =
        QByteArray::fromBase64(QUrlQuery(sock()->url).queryItemValue("sig").toLatin1(), QByteArray::Base64UrlEncoding);
    QByteArray m(sm.size(), Qt::Uninitialized);
    unsigned long long len = 0;
    ASSERT_EQ(crypto_sign_open(reinterpret_cast<unsigned char *>(m.data()), &len,
                               reinterpret_cast<const unsigned char *>(sm.constData()), sm.size(),
                               reinterpret_cast<const unsigned char *>(crypto().signPk()->constData())),
              0);
    // Token, a dot, then the seconds of the clock set above.
    EXPECT_EQ(m.left(qsizetype(len)), "tmp.42.1718000000");
}

TEST_F(WsEnvelopeTest, SealedPushesAreDispatchedAndAnsweredInSealedFrames) {
    WsMgr &ws = WsMgr::shared();
    ws.connect(true);
    sock()->emitOpened();
    Map auth;
    QObject::connect(&ws, &WsMgr::appAuthResult, &ws, [&](const Map &b) { auth = b; });

    sock()->emitData(sealed("app_auth_result", Map{{"status", "done"}, {"ack_id", "ack-7"}}));
    // Waits for the signal and the ack together, since seeing one does not prove that the other
    // has happened.
    ASSERT_TRUE(waitFor([&] { return !auth.isEmpty() && sock()->sent.size() == 1; }));
    EXPECT_EQ(auth["status"], MsgValue("done"));
    auto ack = openSent(sock()->sent[0]);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header["to"], MsgValue("ack"));
    EXPECT_EQ(ack->zmp["id"], MsgValue("tmp.42"));
    EXPECT_EQ(ack->body, (Map{{"ack_id", "ack-7"}}));

    sock()->emitData(sealed("ping", Map{{"challenge", "nonce-1"}}));
    ASSERT_TRUE(waitFor([&] { return sock()->sent.size() == 2; }));
    auto pong = openSent(sock()->sent[1]);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->header["to"], MsgValue("pong"));
    EXPECT_EQ(pong->body, (Map{{"challenge", "nonce-1"}}));

    // Our own ping opens on the service's side.
    advance(30);
    // The third frame, after the ack and the pong, is the heartbeat due 30 s after the open.
    ASSERT_TRUE(waitFor([&] { return sock()->sent.size() == 3; }));
    auto ping = openSent(sock()->sent[2]);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->header["to"], MsgValue("ping"));
    EXPECT_TRUE(ping->body.isEmpty());
}

TEST_F(WsEnvelopeTest, FramesThatFailTheSealAreNotDispatched) {
    WsMgr &ws = WsMgr::shared();
    ws.connect(true);
    sock()->emitOpened();
    int scope = 0;
    QObject::connect(&ws, &WsMgr::appScopeUpdated, &ws, [&] { ++scope; });
    QByteArray bad = sealed("app_scope_updated", {});
    // One flipped bit keeps the frame's length but breaks its seal.
    bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 1);
    sock()->emitData(bad);
    // The good frame serves as a marker. Once it has counted, the short extra wait gives the bad
    // one time to finish too, and a wrong dispatch would bring the count to 2.
    sock()->emitData(sealed("app_scope_updated", {}));
    ASSERT_TRUE(waitFor([&] { return scope == 1; }));
    QThread::msleep(50);
    settle();
    EXPECT_EQ(scope, 1);
    // No log line carries frame bytes or the signature.
    for (const QString &line : syslog().texts())
        EXPECT_FALSE(line.contains("sig=")) << line.toStdString();
}
