/*
 * Exercises the sealed envelope in both directions without a network: requests sealed by the app
 * are opened with the server's keys, and replies sealed with those keys go through ZMP::open().
 * Opening yields either a message or an error whose kind tells which stage refused it. Some errors
 * also act on shared state, forgetting the temporary id or signing the user out. Those reactions
 * are queued, so tests call settle() before looking at their effect. Log lines are checked beside
 * the results.
 */
#include "CompanionTest.h"

#include "app/AppState.h"
#include "base/AppInfo.h"
#include "companion/Msgpck.h"
#include "companion/ZMP.h"
#include "companion/services/QV2FASvc.h"
#include "fakes/CompanionServerKeys.h"

#include <sodium.h>

using namespace tovi;
using test::CompanionServerKeys;
using Kind = ZMP::OpenErr::Kind;

namespace {


// A seal is made over this 32-byte digest and not over the payload, so the signing test needs it
// by itself. The buffer is sized up front because libsodium writes straight into it.
QByteArray sha256(const QByteArray &b) {
    QByteArray d(32, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(d.data()), reinterpret_cast<const unsigned char *>(b.constData()),
                       quint64(b.size()));
    return d;
}

} // namespace

class ZMPTest : public test::CompanionTest {
protected:
    // Pinning puts the server's public keys in the settings the app reads them from, so it follows
    // the base set-up.
    void SetUp() override {
        CompanionTest::SetUp();
        server.pinInSettings();
    }
    CompanionServerKeys server;
    QByteArray devicePk() { return *crypto().encPk(); }
    // Reads the device's keys at the time of the call, so it matches whatever identity the manager
    // holds then. The optional is empty when the request does not open.
    std::optional<CompanionServerKeys::Opened> openSent(const QByteArray &wire) {
        return server.openRequest(wire, *crypto().signPk(), devicePk());
    }
    // Expects a refusal and returns it. With report false, open() only judges the bytes; with true
    // it may also log, show a banner and react to the error.
    ZMP::OpenErr openErr(const QByteArray &bytes, bool report = true) {
        const ZMP::Opened o = ZMP::open(bytes, report);
        EXPECT_TRUE(std::holds_alternative<ZMP::OpenErr>(o));
        // The EXPECT above does not stop the function, and std::get on the wrong alternative
        // throws, so an unexpected message yields a default error instead.
        return std::holds_alternative<ZMP::OpenErr>(o) ? std::get<ZMP::OpenErr>(o) : ZMP::OpenErr{};
    }
    // Puts an app pairing in place without any exchange with the server and makes the present keys
    // permanent.
    void pairApp(const QString &appId = "A1") {
        crypto().saveAppPairing(appId, "V1", "N", "n", {"sso", "ap"});
        ASSERT_TRUE(crypto().saveKeysAsPermanent());
    }
};

// ------------------------------------------------------------ sealing

TEST_F(ZMPTest, SealRoundTripWithCanonicalFourEntryMap) {
    // 900 ms past the second, so the header's timestamp separates cutting from rounding: rounding
    // would give 1700000001.
    clock().setNow(QDateTime::fromMSecsSinceEpoch(1700000000900LL, Qt::UTC));
    crypto().setTmpId("42");
    const auto wire = crypto().sealZmp(*crypto().connId(), "app_req_account_key", {});
    ASSERT_TRUE(wire);
    const auto opened = openSent(*wire);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->zmp.keys(), (QStringList{"app_ver", "box", "id", "n"}));
    EXPECT_EQ(*opened->zmp.value("id").asString(), "tmp.42");
    // 24 bytes is the nonce length of libsodium's crypto_box.
    EXPECT_EQ(opened->zmp.value("n").asBytes()->size(), 24);
    // The seal covers the map packed with sorted keys, so both sides have to arrive at the same
    // bytes whatever order the entries came in.
    const QByteArray canonical = *Msgpck::packSorted(opened->zmp);
    // In MessagePack 0x80 plus the entry count opens a small map, so 0x84 stands for four entries.
    EXPECT_EQ(quint8(canonical.at(0)), 0x84);
    // 0xA7 is a string of 7 bytes, 0xA0 + 7, hence 8 bytes in all. The literal is split because
    // the 'a' of app_ver would otherwise be taken as part of the hex escape.
    EXPECT_EQ(canonical.mid(1, 8), QByteArray("\xA7" "app_ver"));
    EXPECT_EQ(Msgpck::int64(opened->header.value("ts")), 1700000000); // fraction cut off
    EXPECT_EQ(*opened->header.value("to").asString(), "app_req_account_key");
    EXPECT_TRUE(opened->body.isEmpty()); // an empty body is an empty map
}

TEST_F(ZMPTest, SealCarriesAttachmentsInsideTheSeal) {
    const auto wire = crypto().sealZmp("app.A1", "x", MsgValue::Map({{"file__", 0}}), MsgValue::List{QByteArray("blob")});
    ASSERT_TRUE(wire);
    const auto opened = openSent(*wire);
    ASSERT_TRUE(opened);
    // The attachment is an entry of the zmp map, beside the box and not in the body, so the
    // signature over the packed map covers it too.
    EXPECT_EQ(*opened->zmp.value("raw").asList(), MsgValue::List{QByteArray("blob")});
}

TEST_F(ZMPTest, SealFailsWithoutDeviceKeyOrServerKey) {
    crypto().discardPairingIdentity();
    EXPECT_FALSE(crypto().sealZmp("tmp.1", "x", {}));
    EXPECT_TRUE(logged("[MsgBanner] Request failed; see preceding ZMP diagnostic"));

    // A newly started manager replaces the one whose identity was discarded, so the refusal below
    // comes down to the server key in the settings.
    SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
    crypto().start();
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::companionBoxKey), "not base64!");
    EXPECT_FALSE(crypto().sealZmp("tmp.1", "x", {}));
}

TEST_F(ZMPTest, SignDigestAndVerifySeal) {
    // A SHA-256 digest has 32 bytes; one fewer and one more are both refused.
    EXPECT_FALSE(crypto().signDigest(QByteArray(31, 'd')));
    EXPECT_FALSE(crypto().signDigest(QByteArray(33, 'd')));
    const QByteArray payload("payload");
    const auto seal = crypto().signDigest(sha256(payload));
    ASSERT_TRUE(seal);
    // The 32-byte digest and a 64-byte Ed25519 signature together make 96.
    EXPECT_EQ(seal->size(), 96);
    const QByteArray pk = *crypto().signPk();
    // signDigest() takes the digest, but verifySeal() takes the payload and hashes it itself. It
    // has to compare digests as well as check the signature.
    EXPECT_TRUE(CryptoMgr::verifySeal(*seal, payload, pk));
    EXPECT_FALSE(CryptoMgr::verifySeal(*seal, "other payload", pk)); // valid signature, other digest
    EXPECT_FALSE(CryptoMgr::verifySeal(seal->left(95), payload, pk));
    EXPECT_TRUE(logged("[verifySeal] Invalid sig length: 95"));
    EXPECT_FALSE(CryptoMgr::verifySeal(*seal, payload, pk.left(31)));
    EXPECT_TRUE(logged("[verifySeal] Invalid pk length: 31"));
}

// ------------------------------------------------------------ opening

TEST_F(ZMPTest, AcceptedReplyLogsItsFields) {
    const QByteArray reply = server.sealReply(MsgValue::Map({{"from", "app_req_account_key"}}),
                                              MsgValue::Map({{"zeta", 1}, {"alpha", "a"}, {"reqId", "r"}, {"_res", "ok"}}), devicePk());
    const ZMP::Opened o = ZMP::open(reply, false);
    ASSERT_TRUE(std::holds_alternative<ZMP::Msg>(o));
    EXPECT_EQ(std::get<ZMP::Msg>(o).body.value("alpha"), MsgValue("a"));
    // The line lists the names of the body's fields in sorted order, without their values, and
    // leaves out reqId and _res.
    EXPECT_TRUE(logged("[ZMP] app_req_account_key: fields=alpha,zeta"));
}

TEST_F(ZMPTest, BodyWithoutResIsAccepted) {
    EXPECT_TRUE(std::holds_alternative<ZMP::Msg>(ZMP::open(server.sealReply({}, MsgValue::Map({{"x", 1}}), devicePk()), true)));
    // The sender comes from the header's "from"; an empty header gives "?".
    EXPECT_TRUE(logged("[ZMP] ?: fields=x"));
}

TEST_F(ZMPTest, RefusedReplies) {
    const QByteArray pk = devicePk();
    // One good reply is built and each case below alters one thing about it, so the resulting kind
    // can be traced to that change.
    MsgValue::Map inner = MsgValue::Map({{"header", MsgValue::Map{}}, {"body", MsgValue::Map{}}});
    const MsgValue::Map goodZmp = server.zmpFor(inner, pk);
    const QByteArray goodSeal = server.sealOver(*Msgpck::packSorted(goodZmp));
    // Signs the altered map afresh. The seal check then passes, and the refusal has to come from a
    // later stage.
    const auto resealed = [&](MsgValue::Map zmp) {
        return CompanionServerKeys::wire(zmp, server.sealOver(*Msgpck::packSorted(zmp)));
    };
    const auto withEntry = [&](const QString &key, MsgValue v) {
        MsgValue::Map z = goodZmp;
        z.insert(key, v);
        return z;
    };
    const auto without = [&](const QString &key) {
        MsgValue::Map z = goodZmp;
        z.remove(key);
        return z;
    };
    MsgValue::Map nilZmp = goodZmp;
    nilZmp.insert("extra", MsgValue());

    struct Case {
        const char *name;
        QByteArray bytes;
        Kind kind;
    };
    // The kinds follow the order of the checks: shape, seal, box. The nil case carries a seal that
    // does not match its map and still counts as malformed, so shape is judged first. A 15-byte
    // box is one short of crypto_box's 16-byte authenticator. A box that opens but does not hold
    // the expected maps is a decrypt failure as well.
    const QList<Case> cases{
        {"not MessagePack", QByteArray("\xC1"), Kind::malformed},
        {"empty", QByteArray(), Kind::malformed},
        {"an array", *Msgpck::pack(MsgValue::List{1, 2}), Kind::malformed},
        {"no seal", *Msgpck::pack(MsgValue::Map({{"zmp", goodZmp}})), Kind::malformed},
        {"seal as text", *Msgpck::pack(MsgValue::Map({{"zmp", goodZmp}, {"seal", "x"}})), Kind::malformed},
        {"nil inside zmp", CompanionServerKeys::wire(nilZmp, goodSeal), Kind::malformed},
        {"95-byte seal", CompanionServerKeys::wire(goodZmp, goodSeal.left(95)), Kind::sealFailed},
        {"seal over other bytes", CompanionServerKeys::wire(withEntry("id", "x"), goodSeal), Kind::sealFailed},
        {"no box", resealed(without("box")), Kind::decryptFailed},
        {"no nonce", resealed(without("n")), Kind::decryptFailed},
        {"23-byte nonce", resealed(withEntry("n", QByteArray(23, 'n'))), Kind::decryptFailed},
        {"box shorter than its authenticator", resealed(withEntry("box", QByteArray(15, 'b'))), Kind::decryptFailed},
        {"box for another device", server.sealReply({}, {}, test::BoxKeyPair().pk), Kind::decryptFailed},
        {"box of no map", resealed(server.zmpFor(MsgValue("text"), pk)), Kind::decryptFailed},
        {"header not a map", resealed(server.zmpFor(MsgValue::Map({{"header", 1}, {"body", MsgValue::Map{}}}), pk)),
         Kind::decryptFailed},
    };
    for (const Case &c : cases) {
        // Puts the case's name in a failure message, since all cases share the same EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openErr(c.bytes).kind, c.kind);
    }
}

TEST_F(ZMPTest, WrongLengthPinnedKeys) {
    const QByteArray reply = server.sealReply({}, {}, devicePk());
    // Valid Base64, but 31 bytes where the key needs 32. No seal can be checked without it, so the
    // reply fails at that stage.
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::companionSignKey), QString(QByteArray(31, 's').toBase64()));
    EXPECT_EQ(openErr(reply).kind, Kind::sealFailed);
    EXPECT_TRUE(logged("[verifySeal] Failed to get server sign pk"));
    // With the signing key right again the seal passes, and the 33-byte box key is what fails
    // next.
    server.pinInSettings();
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::companionBoxKey), QString(QByteArray(33, 'b').toBase64()));
    EXPECT_EQ(openErr(reply).kind, Kind::decryptFailed);
}

TEST_F(ZMPTest, ServerErrorRule) {
    struct Case {
        QString code;
        Kind kind;
        qint64 waitMs;
    };
    // Seconds are multiplied by 1000, so 2 becomes 2000 and -3 becomes -3000; the sign and
    // repeated spaces are accepted. In the overflow case, 9223372036854776 * 1000 exceeds the
    // 64-bit maximum of 9223372036854775807 by 193. Text that yields no usable wait makes the
    // whole code an ordinary server error.
    const QList<Case> cases{
        {"try_later 1500 milliseconds", Kind::tryLater, 1500},
        {"try_later_auto 2 seconds", Kind::tryLaterAuto, 2000},
        {"try_later  -3   seconds", Kind::tryLater, -3000},
        {"try_later soon", Kind::serverErr, 0},
        {"try_later x seconds", Kind::serverErr, 0},
        {"try_later 99999999999999999999 ms", Kind::serverErr, 0}, // does not fit in 64 bits
        {"try_later 9223372036854776 seconds", Kind::serverErr, 0}, // fits, but not once in milliseconds
        {"too_many_attempts", Kind::serverErr, 0},
    };
    for (const Case &c : cases) {
        const ZMP::OpenErr e = ZMP::serverError(MsgValue::Map({{"code", c.code}, {"msg", "m"}}));
        EXPECT_EQ(e.kind, c.kind) << c.code.toStdString();
        EXPECT_EQ(e.waitMs, c.waitMs) << c.code.toStdString();
        // The original code and message are compared just for ordinary server errors; a wait is
        // described by its kind and waitMs.
        if (c.kind == Kind::serverErr) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.msg, "m");
        }
    }
    EXPECT_EQ(ZMP::serverError(MsgValue::Map({{"code", "try_later 5 ms"}})).name(), "tryLater(waitMs: 5000)");
}

TEST_F(ZMPTest, UnsealedErrorsAndStatusErrors) {
    // This reply has neither zmp nor seal. A plain map with "_res" set to "err" is read as a
    // server error instead of being refused as malformed.
    const ZMP::OpenErr e = openErr(*Msgpck::pack(MsgValue::Map({{"_res", "err"}, {"code", "try_later 1500 milliseconds"}})));
    EXPECT_EQ(e.kind, Kind::tryLater);
    EXPECT_TRUE(logged("[ZMP] Server busy, try_later: 1500ms"));
    EXPECT_TRUE(logged("[MsgBanner] Request failed; see preceding ZMP diagnostic"));

    // Cleared because the first error logged a banner line, which would spoil the check that
    // try_later_auto shows none.
    syslog().clear();
    EXPECT_EQ(openErr(*Msgpck::pack(MsgValue::Map({{"_res", "err"}, {"code", "try_later_auto 2 seconds"}}))).kind, Kind::tryLaterAuto);
    EXPECT_TRUE(logged("[ZMP] Server busy, try_later_auto: 2000ms"));
    EXPECT_FALSE(logged("[MsgBanner]"));

    // A status other than "ok" is an error even without "_res".
    const ZMP::OpenErr s = openErr(server.sealReply(MsgValue::Map({{"status", "denied"}}),
                                                    MsgValue::Map({{"code", "too_many_attempts"}, {"msg", "slow down"}}), devicePk()));
    EXPECT_EQ(s.kind, Kind::serverErr);
    EXPECT_EQ(s.code, "too_many_attempts");
    EXPECT_EQ(s.msg, "slow down");
    EXPECT_TRUE(logged("[ZMP] Server error: code=too_many_attempts"));
}

TEST_F(ZMPTest, ExpiredTmpIdIsForgottenOnlyWhenReporting) {
    crypto().setTmpId("77");
    const QByteArray reply = *Msgpck::pack(MsgValue::Map({{"_res", "err"}, {"code", "tmpid_expired"}}));
    // Without reporting, the same reply must change nothing. settle() runs before the check, so a
    // queued reaction would have shown itself.
    openErr(reply, false);
    settle();
    EXPECT_EQ(crypto().connId(), "tmp.77");
    EXPECT_FALSE(logged("[ZMP]"));
    openErr(reply, true);
    settle();
    EXPECT_FALSE(crypto().connId());
    EXPECT_TRUE(logged("[CryptoMgr] Cleared tmp connection"));
    // The expired id is dropped without telling the user, unlike the errors that raise a banner.
    EXPECT_FALSE(logged("[MsgBanner]"));
}

TEST_F(ZMPTest, SignInvalidLogsOutOnlyTheSameAppSession) {
    const QByteArray reply = *Msgpck::pack(MsgValue::Map({{"_res", "err"}, {"code", "sign_invalid"}}));
    // A temporary identity is never logged out.
    crypto().setTmpId("5");
    openErr(reply);
    settle();
    EXPECT_TRUE(logged("[MsgBanner] Request failed; see preceding ZMP diagnostic"));

    // Turns the temporary identity into an app session, the kind that sign_invalid can end.
    pairApp();
    AppState &state = AppState::shared();
    ASSERT_TRUE(state.login("N"));
    // Re-paired before the main thread ran the reaction: kept.
    openErr(reply);
    // The reaction to the error is still queued and belongs to session A1. By the time settle()
    // runs it the pairing is A2, so the login has to survive.
    crypto().saveAppPairing("A2", "V1", "N", "n", {"sso", "ap"});
    settle();
    EXPECT_TRUE(state.isLoggedIn());
    // Same session: signed out.
    openErr(reply);
    settle();
    EXPECT_FALSE(state.isLoggedIn());
}

TEST_F(ZMPTest, DecryptFailureLogsOutAnAppSession) {
    pairApp();
    ASSERT_TRUE(AppState::shared().login("N"));
    // Boxed for a freshly made key pair: the seal is valid, but this device cannot open the box.
    // That ends an app session just as sign_invalid does.
    openErr(server.sealReply({}, {}, test::BoxKeyPair().pk));
    EXPECT_TRUE(logged("[ZMP] Decrypt failed"));
    settle();
    EXPECT_FALSE(AppState::shared().isLoggedIn());
}

// ------------------------------------------------------------ normalize and codes

TEST_F(ZMPTest, Normalize) {
    // An unsigned number that fits a signed 64-bit integer becomes one, so equal numbers compare
    // equal however they were packed. 1 << 63 is one above the signed maximum and stays unsigned.
    EXPECT_EQ(MsgPack::normalize(MsgValue(quint64(5))).kind(), MsgValue::Kind::int64);
    EXPECT_EQ(MsgPack::normalize(MsgValue(quint64(1) << 63)), MsgValue(quint64(1) << 63));
    // The conversion has to reach values inside maps and lists, here a list within a map.
    const MsgValue nested = MsgPack::normalize(MsgValue(MsgValue::Map({{"a", MsgValue::List{quint64(7)}}})));
    EXPECT_EQ(nested.find("a")->asList()->at(0), MsgValue(qint64(7)));
}

TEST_F(ZMPTest, TotpFromReply) {
    clock().setNow(QDateTime::fromSecsSinceEpoch(1000, Qt::UTC));
    const auto item = [](const QString &id, MsgValue totp) { return MsgValue(MsgValue::Map({{"id", id}, {"totp_data", totp}})); };
    // With the clock at 1000, an e of 1010 leaves 10 s and c is returned, while an e of 1002
    // leaves 2 s and nc is returned. The switch lies somewhere between those two.
    const QByteArray fresh = *Msgpck::pack(MsgValue::Map({{"c", "111111"}, {"e", 1010}, {"nc", "222222"}}));
    const QByteArray expiring = *Msgpck::pack(MsgValue::Map({{"c", "111111"}, {"e", 1002}, {"nc", "222222"}}));
    // Text is taken as the code itself; bytes are unpacked as a map first.
    EXPECT_EQ(QV2FASvc::totpFromReply("f", {item("f", "123456")}), "123456");
    EXPECT_EQ(QV2FASvc::totpFromReply("f", {item("f", fresh)}), "111111");
    EXPECT_EQ(QV2FASvc::totpFromReply("f", {item("f", expiring)}), "222222");
    // The reply has to hold exactly one item with the wanted id. Another id gives nothing, and so
    // do two matches, as neither is preferred.
    EXPECT_EQ(QV2FASvc::totpFromReply("f", {item("g", "1")}), std::nullopt);
    EXPECT_EQ(QV2FASvc::totpFromReply("f", {item("f", "1"), item("f", "2")}), std::nullopt);
    // Here totp_data sits one level down, in a map packed as bytes under "data". Text under "data"
    // cannot be unpacked and gives nothing.
    const QByteArray data = *Msgpck::pack(MsgValue::Map({{"totp_data", "654321"}}));
    EXPECT_EQ(QV2FASvc::totpFromReply("f", {MsgValue(MsgValue::Map({{"id", "f"}, {"data", data}}))}), "654321");
    EXPECT_EQ(QV2FASvc::totpFromReply("f", {MsgValue(MsgValue::Map({{"id", "f"}, {"data", "text"}}))}), std::nullopt);
}
