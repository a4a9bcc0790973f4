// Opening the data file key that the vault seals for this device.
#include "RelayTest.h"

#include "app/AppState.h"
#include "companion/Msgpck.h"
#include "companion/services/ToviCloudState.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tovi::test {
namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;

// Exercises the opening of a data file key that the vault has sealed for this device. The fixture
// pairs the device, saves the vault's public key as the expected sender and builds the MessagePack
// key message. Its tests wrap that message in an answer map, pass it to openFileKey and read the
// outcome from the returned key, the authorization flag and the log. The last two tests need no
// pairing: they cover the 32-byte key comparison and the box opening underneath.
class CloudFileKeyTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        pair("A1", {"sso", "app_data"});
        // Honest messages name this same key in apEncPk. A message that names another key is
        // treated as coming from a stranger.
        crypto().saveVeskEncPk(relay->vault.pk);
    }
    ToviCloudState &cloud() { return ToviCloudState::shared(); }
    // The key message as the vault sends it; `edit` spoils one part of it.
    QByteArray keyMessage(const std::function<void(Map &)> &edit = {}, const QByteArray &senderSk = {}) {
        // nonceBox returns the 24-byte nonce followed by the box, so the result is cut at 24 to
        // fill the separate nonceForKey and encFileKey fields.
        const QByteArray sealed = nonceBox(fileKey, *crypto().encPk(), senderSk.isEmpty() ? relay->vault.sk : senderSk);
        Map m{{"apEncPk", relay->vault.pk},
              {"encFileKey", sealed.mid(24)},
              {"nonceForKey", sealed.left(24)},
              {"nonceForData", dataNonce}};
        // Runs after sealing and before packing, so an edit can drop or replace a field but does
        // not reseal the box.
        if (edit)
            edit(m);
        return *Msgpck::pack(m);
    }
    const QByteArray fileKey = randomBytes(32);
    const QByteArray dataNonce = randomBytes(24);
};

TEST_F(CloudFileKeyTest, OpensTheKeyInlineOrAsAttachment) {
    // The second answer carries the key as an attachment: data_filekey__ holds the index 1 into
    // raw. The "x" at index 0 makes a read of the wrong slot fail.
    for (const Map &answer : {Map{{"status", "done"}, {"data_filekey", keyMessage()}},
                              Map{{"status", "done"}, {"data_filekey__", 1}, {"raw", List{QByteArray("x"), keyMessage()}}}}) {
        const auto key = cloud().openFileKey(answer);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->key, fileKey);
        EXPECT_EQ(key->legacyDataNonce, dataNonce);
    }
    EXPECT_FALSE(cloud().fileKeyAuthorizationDenied());
}

TEST_F(CloudFileKeyTest, BadKeyMessagesGiveNothing) {
    const QByteArray flipped = [&] {
        QByteArray pk = relay->vault.pk;
        pk[31] = char(pk[31] ^ 1);
        return pk;
    }();
    // The byte 0xc1 is reserved in MessagePack, so that input cannot parse. The cases marked false
    // stop at parsing or at reading the sender; those marked true name the paired vault and fail
    // later, which is when the log line is written.
    struct Case {
        const char *name;
        MsgValue data;
        bool logsOpenFailure;
    } cases[] = {
        {"not MessagePack", QByteArray("\xc1"), false},
        {"not a map", *Msgpck::pack(List{1}), false},
        {"no sender", keyMessage([](Map &m) { m.remove("apEncPk"); }), false},
        {"sender as text", keyMessage([](Map &m) { m["apEncPk"] = "pk"; }), false},
        {"short data nonce", keyMessage([&](Map &m) { m["nonceForData"] = randomBytes(12); }), true},
        {"no key box", keyMessage([](Map &m) { m.remove("encFileKey"); }), true},
        {"tampered box", keyMessage([](Map &m) {
             // Works on a copy and flips one bit, which is enough for the box's authentication to
             // fail.
             QByteArray b = *m["encFileKey"].asBytes();
             b[0] = char(b[0] ^ 1);
             m["encFileKey"] = b;
         }),
         true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Without this, a failure line from an earlier case would still be found by the next one.
        syslog().clear();
        EXPECT_FALSE(cloud().openFileKey(Map{{"status", "done"}, {"data_filekey", k.data}}));
        EXPECT_EQ(logged("[ToviCloudState] Failed to open AppData filekey"), k.logsOpenFailure);
    }
    // Index 3 lies outside the one-entry raw list, so there is no message to open.
    EXPECT_FALSE(cloud().openFileKey(Map{{"data_filekey__", 3}, {"raw", List{keyMessage()}}}));
    EXPECT_FALSE(cloud().fileKeyAuthorizationDenied());
    EXPECT_FALSE(logged(fileKey.toHex())); // no key in the log
}

TEST_F(CloudFileKeyTest, AStrangersKeyAsksForRepairing) {
    AppState::shared().setCloudSyncWarning(QStringLiteral("an earlier warning"));
    const BoxKeyPair stranger;
    // The stranger seals with the secret key that matches the public key named in the message. The
    // refusal therefore rests on the sender's identity and not on a box that fails to open.
    const QByteArray message = keyMessage([&](Map &m) { m["apEncPk"] = stranger.pk; }, stranger.sk);
    EXPECT_FALSE(cloud().openFileKey(Map{{"data_filekey", message}}));
    EXPECT_TRUE(cloud().fileKeyAuthorizationDenied());
    EXPECT_TRUE(cloud().showedRepairWarning());
    // The new warning replaces the one set at the start of the test.
    EXPECT_EQ(AppState::shared().cloudSyncWarning(), "Vesk identity does not match the paired device. Log out and scan again.");
    EXPECT_TRUE(logged("[ToviCloudState] AppData filekey sender is not the paired Vesk; re-pairing required"));
    // Stopping clears the denial, so it does not carry over into a later session.
    cloud().stop();
    EXPECT_FALSE(cloud().fileKeyAuthorizationDenied());
}

TEST(ConstantTimeEquals32, Cases) {
    const QByteArray a(32, 'a');
    QByteArray last = a;
    // Only the last byte differs, so a comparison that stopped early would call the two equal.
    last[31] = 'b';
    EXPECT_EQ(constantTimeEquals32(a, a), KeyMatch::equal);
    EXPECT_EQ(constantTimeEquals32(last, a), KeyMatch::different);
    // The two sides are not symmetric: a short first argument is a mismatch, while a short or
    // absent second one counts as no key to compare with.
    EXPECT_EQ(constantTimeEquals32(a.left(31), a), KeyMatch::different);
    EXPECT_EQ(constantTimeEquals32(a, std::nullopt), KeyMatch::missing);
    EXPECT_EQ(constantTimeEquals32(a, a.left(31)), KeyMatch::missing);
}

TEST(KeyBox, OpensTheLibsodiumVectorAndRefusesTheTamperedOne) {
    QFile f(TOVI_SOURCE_DIR "/tests/companion/vectors/libsodium-vectors.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject box = QJsonDocument::fromJson(f.readAll()).object()["crypto_box_easy"].toObject();
    const auto hex = [](const QJsonObject &o, const char *k) { return QByteArray::fromHex(o[k].toString().toLatin1()); };
    const QJsonArray cases = box["cases"].toArray();
    // Keeps the index 2 used below within the array.
    ASSERT_GE(cases.size(), 3);
    const QJsonObject ok = cases[0].toObject(), tampered = cases[2].toObject();
    // The sender's public key and the receiver's secret key open the box: Alice sealed it and Bob
    // reads it.
    EXPECT_EQ(ToviCloudState::openKeyBox(hex(ok, "ciphertext"), hex(box, "nonce"), hex(box, "alice_public_key"),
                                         hex(box, "bob_secret_key")),
              hex(ok, "message"));
    EXPECT_EQ(ToviCloudState::openKeyBox(hex(tampered, "ciphertext"), hex(box, "nonce"), hex(box, "alice_public_key"),
                                         hex(box, "bob_secret_key")),
              std::nullopt);
}

} // namespace
} // namespace tovi::test
