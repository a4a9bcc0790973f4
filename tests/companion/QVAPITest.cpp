/*
 * Runs the QVAPI client against the fake relay on loopback: the handshake that yields a temporary
 * id, sealed actions, the account key fetch and sign-out. Tests program the relay's answers
 * through onHandshake and onAction, run a coroutine to its end with wait(), then compare its
 * result with what the relay recorded and with the log. After pair() requests go out under an app
 * identity; without one, an action has to get a temporary id first. The account key tests go
 * through crypto() instead, and their result depends on the stored capabilities and the pinned
 * vault key as well as on the reply.
 */
#include "RelayTest.h"

#include "app/AppState.h"
#include "base/AppInfo.h"
#include "companion/Msgpck.h"
#include "companion/QVAPI.h"
#include "storage/PrivateHTTPSession.h"

#include <QElapsedTimer>
#include <qcoro/qcorotask.h>

using namespace tovi;
using test::FakeCompanionRelay;
using Response = FakeCompanionRelay::Response;


class QVAPITest : public test::RelayTest {};

// ------------------------------------------------------------ handshake

TEST_F(QVAPITest, HandshakeAsksForTheSelectionAndTakesTheTmpId) {
    const auto id = wait(api().handshake(true, QVPairingSelection{true, false}));
    EXPECT_EQ(id, "1000");
    // The handshake returns the bare id, while connId() adds the identity type in front: "1000"
    // becomes "tmp.1000".
    EXPECT_EQ(crypto().connId(), "tmp.1000");
    ASSERT_EQ(relay->handshakes.size(), 1);
    const MsgValue::Map &body = relay->handshakes.first();
    EXPECT_EQ(*body.value("sign_pk").asBytes(), *crypto().signPk());
    EXPECT_EQ(*body.value("enc_pk").asBytes(), *crypto().encPk());
    EXPECT_EQ(body.value("app_tag"), MsgValue("tovi"));
    EXPECT_TRUE(body.value("name").asString()->startsWith("Tovi"));
    EXPECT_EQ(body.value("ap"), MsgValue(true));
    // An unselected capability is left out of the body instead of being sent as false: {true,
    // false} gives ap = true and no app_data key.
    EXPECT_FALSE(body.contains("app_data"));
    EXPECT_TRUE(logged("[QVAPI] Handshake 成功: tmp_id=1000"));
}

TEST_F(QVAPITest, UnforcedHandshakeReusesATmpIdWithoutARequest) {
    crypto().setTmpId("123");
    // Without force a stored id is enough. The empty path list shows that no request of any kind
    // went out, not just no handshake.
    EXPECT_EQ(wait(api().handshake(false, {true, false})), "123");
    EXPECT_TRUE(relay->paths.isEmpty());
}

TEST_F(QVAPITest, ForcedHandshakeLeavesTheAppIdentityFirst) {
    pair("42");
    // The relay refuses, so what remains afterwards was done before the answer came: the pairing
    // with "42" is already left, and a failed handshake does not bring it back.
    relay->onHandshake = [](const MsgValue::Map &) { return Response::raw(500, {}); };
    EXPECT_FALSE(wait(api().handshake(true, {true, true})));
    EXPECT_EQ(crypto().idType, "tmp");
    EXPECT_FALSE(crypto().connId());
}

TEST_F(QVAPITest, HandshakeFailures) {
    struct Case {
        const char *name;
        Response response;
        QString line;
    };
    // Only status 200 with a non-empty string tmp_id counts. The 201 case carries a usable id "9",
    // so it fails on the status alone, and the numeric 9 is not converted to text. The log
    // separates a wrong status from a wrong format.
    const QList<Case> cases{
        {"201", Response::raw(201, *Msgpck::pack(MsgValue::Map({{"tmp_id", "9"}}))), "[QVAPI] Handshake 失敗: HTTP 201"},
        {"500", Response::raw(500, {}), "[QVAPI] Handshake 失敗: HTTP 500"},
        {"empty tmp_id", Response::raw(200, *Msgpck::pack(MsgValue::Map({{"tmp_id", ""}}))), "[QVAPI] Handshake 響應格式錯誤"},
        {"numeric tmp_id", Response::raw(200, *Msgpck::pack(MsgValue::Map({{"tmp_id", 9}}))), "[QVAPI] Handshake 響應格式錯誤"},
        {"no MessagePack", Response::raw(200, "<html>"), "[QVAPI] Handshake 響應格式錯誤"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        relay->onHandshake = [&](const MsgValue::Map &) { return c.response; };
        EXPECT_FALSE(wait(api().handshake(true, {true, false})));
        EXPECT_TRUE(logged(c.line));
        EXPECT_FALSE(crypto().connId());
    }
}

TEST_F(QVAPITest, HandshakeTimesOutAfterSixtySecondsOnTheClock) {
    relay->onHandshake = [](const MsgValue::Map &) { return Response::hang(); };
    bool done = false;
    // Starts with a value, so the final check for an empty id can hold only if the coroutine
    // really assigned the failed result.
    std::optional<QString> id = QString("unset");
    // wait() would block until the handshake ends, but the clock has to be moved while the request
    // hangs. So the coroutine is started on its own and sets done last, after id is in place.
    auto body = [&]() -> QCoro::Task<void> {
        id = co_await api().handshake(true, {true, false});
        done = true;
    };
    auto task = body(); // the lambda outlives its coroutine
    QElapsedTimer t;
    t.start();
    // The request has to be at the relay before the clock moves. Two clocks are in play: t
    // measures real time and bounds this loop at 10 seconds, while advance() moves the manual
    // clock that the timeout follows.
    while (relay->handshakes.isEmpty() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(relay->handshakes.size(), 1);
    advance(59);
    // Lets anything already due run, so that done being false at 59 seconds means the timeout has
    // not fired, not that its effect is still queued.
    settle();
    EXPECT_FALSE(done);
    advance(1);
    // The 60th second has passed on the manual clock, but the aborted request still finishes
    // through the event loop, so events are pumped until the coroutine has returned.
    while (!done && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(done);
    EXPECT_FALSE(id);
    EXPECT_TRUE(logged("[QVAPI] Handshake 異常: "));
}

TEST_F(QVAPITest, HandshakeNeedsTheDeviceKeys) {
    // With the keys gone the handshake is refused locally: even a forced call logs the reason and
    // sends nothing.
    crypto().discardPairingIdentity();
    EXPECT_FALSE(wait(api().handshake(true, {true, false})));
    EXPECT_TRUE(logged("[QVAPI] 配對身份不完整"));
    EXPECT_TRUE(relay->paths.isEmpty());
}

TEST_F(QVAPITest, NoCompanionServiceConfigured) {
    // The shared instance goes first and a new one is installed after the setting is removed, so
    // the QVAPI under test is built with no service address configured.
    SharedInstances::install<QVAPI>(nullptr);
    defaults().remove(AppInfo::settingKey(AppInfo::Service::companion));
    if (!AppInfo::buildDefault(AppInfo::Service::companion).isEmpty())
        GTEST_SKIP() << "this build has a companion service";
    SharedInstances::install<QVAPI>(std::make_unique<QVAPI>());
    EXPECT_FALSE(wait(api().handshake(true, {true, false})));
    // The id is passed in, so the action needs no handshake, which would fail first and hide the
    // cause. It gets as far as the address and reports a network error instead of a handshake
    // error.
    const auto r = wait(api().action("file_list", {}, 0, QString("app.A1"), true));
    EXPECT_EQ(std::get<QVAPI::APIError>(r), (QVAPI::APIError{QVAPI::APIError::Kind::network, 0, "Invalid URL"}));
}

// ------------------------------------------------------------ actions

TEST_F(QVAPITest, ActionWithoutIdentityMakesOneHandshakeThenSends) {
    relay->onAction.insert("file_list", [&](const FakeCompanionRelay::Envelope &) {
        return Response::sealed(relay->seal("file_list", MsgValue::Map({{"items", MsgValue::List{}}})));
    });
    // No identity exists yet, so the action makes the handshake itself and then sends its envelope
    // under the id it received, tmp.1000. The argument "v1" travels as list_ver.
    const auto r = wait(api().fileList(QString("v1")));
    ASSERT_TRUE(std::holds_alternative<MsgValue::Map>(r));
    EXPECT_EQ(relay->handshakes.size(), 1);
    EXPECT_EQ(relay->handshakes.first().value("ap"), MsgValue(true)); // two-factor access only
    EXPECT_FALSE(relay->handshakes.first().contains("app_data"));
    ASSERT_EQ(relay->envelopes.size(), 1);
    EXPECT_EQ(relay->envelopes.first().id, "tmp.1000");
    EXPECT_EQ(relay->envelopes.first().to, "file_list");
    EXPECT_EQ(relay->envelopes.first().body.value("list_ver"), MsgValue("v1"));
}

TEST_F(QVAPITest, ActionFailsWithHandshakeWhenNoIdComes) {
    relay->onHandshake = [](const MsgValue::Map &) { return Response::raw(503, {}); };
    // No id is passed and none is stored, so the 503 ends the action: one handshake attempt, no
    // retry, and no envelope sent without an identity.
    const auto r = wait(api().action("file_list", {}, 0, std::nullopt, true));
    EXPECT_EQ(std::get<QVAPI::APIError>(r).kind, QVAPI::APIError::Kind::handshake);
    EXPECT_EQ(relay->handshakes.size(), 1);
    EXPECT_TRUE(relay->envelopes.isEmpty());
}

TEST_F(QVAPITest, ActionErrors) {
    pair();
    using K = QVAPI::APIError::Kind;
    struct Case {
        const char *name;
        // A function, so that a reply is built only when the relay answers; the oversized case
        // allocates its buffer no sooner than that.
        std::function<Response()> response;
        QVAPI::APIError error;
    };
    // Every case runs under a paired identity, so no handshake error can mix in. A server error
    // without a code becomes "server_error", and "try_later 3 seconds" is turned into 3 * 1000 =
    // 3000 ms. The oversized body is one byte over the cap, and endless headers end in the same
    // network error.
    const QList<Case> cases{
        {"status 500", [] { return Response::raw(500, {}); }, {K::http, 500, {}}},
        {"server error without code", [] { return Response::raw(200, *Msgpck::pack(MsgValue::Map({{"_res", "err"}}))); },
         {K::server, 0, "server_error"}},
        {"server error", [] { return Response::error("too_many_attempts"); }, {K::server, 0, "too_many_attempts"}},
        {"busy", [] { return Response::error("try_later 3 seconds"); }, {K::server, 0, "tryLater(waitMs: 3000)"}},
        {"malformed", [] { return Response::raw(200, "junk"); }, {K::server, 0, "malformed"}},
        {"oversized", [] { return Response::raw(200, QByteArray(maxCompanionReplyBytes + 1, '\xc1')); },
         {K::network, 0, "The reply was too large."}},
        {"one endless header line", [] { return Response{.headerFlood = test::HeaderFlood::oneLine}; },
         {K::network, 0, "The reply was too large."}},
        {"header lines without end", [] { return Response{.headerFlood = test::HeaderFlood::manyLines}; },
         {K::network, 0, "The reply was too large."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // insert() replaces the handler left by the previous case, so each round is answered by
        // its own reply.
        relay->onAction.insert("x", [&](const FakeCompanionRelay::Envelope &) { return c.response(); });
        const auto r = wait(api().action("x", {}, 0, std::nullopt, false));
        ASSERT_TRUE(std::holds_alternative<QVAPI::APIError>(r));
        EXPECT_EQ(std::get<QVAPI::APIError>(r), c.error);
    }
    // A success status other than 200 is still a reply.
    relay->onAction.insert("x", [&](const FakeCompanionRelay::Envelope &) { return Response{201, relay->seal("x", {})}; });
    // The handshake refuses a 201, but an action accepts it and opens the sealed body, here an
    // empty map.
    EXPECT_TRUE(std::holds_alternative<MsgValue::Map>(wait(api().action("x", {}, 0, std::nullopt, false))));
}

TEST_F(QVAPITest, AccountKeyReply) {
    pair();
    // No handler is set, so this is the fake relay's own answer, which carries both the box and
    // its vault public key.
    const auto full = wait(api().appReqAccountKey());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->veskEncPk, relay->vault.pk);
    EXPECT_EQ(full->box.size(), 72);

    relay->onAction.insert("app_req_account_key", [&](const FakeCompanionRelay::Envelope &) {
        // The vault key is one byte short of 32. It is dropped on its own, and the box beside it
        // still makes a valid reply.
        return Response::sealed(relay->seal("k", MsgValue::Map({{"account_key_for_ap", QByteArray(72, 'b')}, {"vesk_enc_pk", QByteArray(31, 'p')}})));
    });
    const auto boxOnly = wait(api().appReqAccountKey());
    ASSERT_TRUE(boxOnly);
    EXPECT_FALSE(boxOnly->veskEncPk);

    relay->onAction.insert("app_req_account_key", [&](const FakeCompanionRelay::Envelope &) {
        // Without a usable box there is nothing to return, so an empty one fails the whole call.
        return Response::sealed(relay->seal("k", MsgValue::Map({{"account_key_for_ap", QByteArray()}})));
    });
    EXPECT_FALSE(wait(api().appReqAccountKey()));

    relay->onAction.insert("app_req_account_key", [](const FakeCompanionRelay::Envelope &) { return Response::raw(502, {}); });
    // The caller sees the same empty result as for a bad reply; only the log line tells that the
    // cause was HTTP 502.
    EXPECT_FALSE(wait(api().appReqAccountKey()));
    EXPECT_TRUE(logged("[QVAPI] appReqAccountKey 失敗: http(502)"));
}

TEST_F(QVAPITest, AppLogoutOutcomes) {
    using O = QVAPI::LogoutOutcome;
    // An empty app id can name no identity to sign out, so the answer is unknown and nothing is
    // sent.
    EXPECT_EQ(wait(api().appLogout("")), O::unknown);
    EXPECT_TRUE(relay->paths.isEmpty());

    EXPECT_EQ(wait(api().appLogout("A9")), O::completed);
    EXPECT_EQ(relay->envelopes.last().id, "app.A9"); // whatever the session's own identity is
    EXPECT_EQ(relay->envelopes.last().to, "app_logout");

    struct Case {
        const char *name;
        std::function<Response()> response;
        O outcome;
    };
    // A logged_out status counts as completed only if it names the app that was asked for, so "B"
    // in answer to A9 stays unknown. The three codes that reject the credential itself give
    // credentialGone. The difference matters to QVLogoutMgr, which keeps its intent for a retry on
    // an unknown outcome and drops it once the credential is gone.
    const QList<Case> cases{
        {"other app", [&] { return Response::sealed(relay->seal("l", MsgValue::Map({{"status", "logged_out"}, {"app_id", "B"}}))); }, O::unknown},
        {"app_404", [] { return Response::error("app_404"); }, O::credentialGone},
        {"stale", [] { return Response::error("app_credential_stale"); }, O::credentialGone},
        {"sign_invalid", [] { return Response::error("sign_invalid"); }, O::credentialGone},
        {"500", [] { return Response::raw(500, {}); }, O::unknown},
        {"other error", [] { return Response::error("nope"); }, O::unknown},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        relay->onAction.insert("app_logout", [&](const FakeCompanionRelay::Envelope &) { return c.response(); });
        EXPECT_EQ(wait(api().appLogout("A9")), c.outcome);
    }
    EXPECT_FALSE(logged("[ZMP] Server error")); // sign-out replies are not reported
}

TEST_F(QVAPITest, EnsureAccountKeyAgainstTheRelay) {
    pair();
    // The box is opened with the pinned vault key, so it has to be the relay's own for the key to
    // be stored.
    crypto().saveVeskEncPk(relay->vault.pk);
    EXPECT_EQ(wait(crypto().ensureAccountKey(false)), AccountKeyEnsureResult::stored);
    EXPECT_TRUE(crypto().hasAccountKey());
    EXPECT_EQ(wait(crypto().ensureAccountKey(false)), AccountKeyEnsureResult::present);
    EXPECT_EQ(wait(crypto().ensureAccountKey(true)), AccountKeyEnsureResult::unchanged);
    // Three calls but two requests: the first fetches and stores, the second answers from the
    // stored key, and the forced third fetches again and finds the same key.
    EXPECT_EQ(relay->envelopes.size(), 2);
}

TEST_F(QVAPITest, TwoEnsuresAtOnceFetchOnce) {
    pair();
    crypto().saveVeskEncPk(relay->vault.pk);
    // A QCoro task runs as soon as it is called, so this fetch is already in flight when the next
    // line asks again. The second caller gets unavailable at once; it neither waits for the first
    // nor sends a request.
    auto first = crypto().ensureAccountKey(true);
    EXPECT_EQ(wait(crypto().ensureAccountKey(true)), AccountKeyEnsureResult::unavailable);
    EXPECT_EQ(wait(std::move(first)), AccountKeyEnsureResult::stored);
    EXPECT_EQ(relay->envelopes.size(), 1);
}

TEST_F(QVAPITest, LogoutDuringTheFetchStoresNothing) {
    pair();
    crypto().saveVeskEncPk(relay->vault.pk);
    relay->onAction.insert("app_req_account_key", [&](const FakeCompanionRelay::Envelope &) {
        crypto().resetToTmpSession(); // the session ends while the reply is on its way
        MsgValue::Map body;
        body.insert("account_key_for_ap", relay->accountKeyBox());
        return Response::sealed(relay->seal("k", body));
    });
    EXPECT_EQ(wait(crypto().ensureAccountKey(true)), AccountKeyEnsureResult::unavailable);
    // Both the manager and the keychain are checked, since a write to either after the reset would
    // carry the old session's key into the next one.
    EXPECT_FALSE(crypto().hasAccountKey());
    EXPECT_TRUE(keychain().isMissing("qv.account_key"));
}

TEST_F(QVAPITest, EnsureNeedsRepairWhenThePinnedVaultKeyCannotOpenTheBox) {
    pair();
    // A fresh key pair unrelated to the relay's vault is pinned, so the box cannot be opened. The
    // result asks for a new pairing, as fetching again would not help.
    crypto().saveVeskEncPk(test::BoxKeyPair().pk);
    EXPECT_EQ(wait(crypto().ensureAccountKey(true)), AccountKeyEnsureResult::repairRequired);
    EXPECT_TRUE(logged("[CryptoMgr] ensureAccountKey: Pinned Vesk encrypt key cannot open account key box; re-pairing required"));
    // Runs queued work first, so that the warning has reached AppState before it is read.
    settle();
    EXPECT_EQ(AppState::shared().cloudSyncWarning(), "Vesk identity does not match the paired device. Log out and scan again.");
}

TEST_F(QVAPITest, EnsureWithoutApOrVaultKey) {
    // This pairing lacks "ap", so the key is simply unavailable. The pair() below grants "ap" but
    // no vault key is pinned, which calls for a new pairing. Both are decided before any request.
    crypto().saveAppPairing("A1", "V1", "N", "n", {"sso"});
    EXPECT_EQ(wait(crypto().ensureAccountKey(true)), AccountKeyEnsureResult::unavailable);
    pair();
    EXPECT_EQ(wait(crypto().ensureAccountKey(true)), AccountKeyEnsureResult::repairRequired);
    EXPECT_TRUE(relay->paths.isEmpty());
}

TEST(CompanionDeviceName, Bounds) {
    // A name that is blank after trimming leaves the plain prefix, with no trailing space.
    EXPECT_EQ(QVAPI::companionDeviceName("   "), "Tovi");
    EXPECT_EQ(QVAPI::companionDeviceName(""), "Tovi");
    EXPECT_EQ(QVAPI::companionDeviceName("  desk \n"), "Tovi desk");
    // The limit counts UTF-8 bytes, not characters: 300 times "é" is 600 bytes and has to be cut
    // to fit 255.
    EXPECT_LE(QVAPI::companionDeviceName(QString(300, u'é')).toUtf8().size(), 255);
}
