// The cloud snapshot's JSON form, sealing, the local payload and the
// per-scope records.
#include "CloudSyncTest.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <limits>
#include <sodium.h>

namespace tovi::test {
namespace {

using Snapshot = ToviCloudState::Snapshot;
using Payload = ToviCloudState::Payload;

// Follows a cloud snapshot from local settings to sealed bytes and back. A snapshot holds a
// schema, a version and a payload of two maps, defaults and keychain, which the tests encode,
// validate, seal, open, collect and normalise. Most checks call static functions of ToviCloudState
// with values built on the spot. The record test goes through the shared cloud object instead,
// whose version, dirty mark and baseline sit in the plain and keychain stores under names ending
// in the scope. The last tests cover version steps, retry delays, the merge of entries and server
// versions.
class CloudSnapshotTest : public CloudSyncTest {};

TEST_F(CloudSnapshotTest, VersionsSurviveTheJsonFormExactly) {
    // This version is one below the largest qint64 and has no exact double. A trip through
    // floating point would round it to 9223372036854775808. The keychain value holds a NUL and
    // 0xff to show that entries are raw bytes, not text.
    const Snapshot s{1, ToviCloudState::maxVersion, {{{"autoCheckUpdates", QByteArray("a/b")}}, {{"k", QByteArray("\x00\xff", 2)}}}};
    const QByteArray json = ToviCloudState::encodeSnapshot(s);
    EXPECT_TRUE(json.contains("\"version\":9223372036854775806"));
    // Members are written in sorted order, so payload comes before schema and version.
    EXPECT_TRUE(json.startsWith("{\"payload\":{\"defaults\":"));
    const auto back = ToviCloudState::validateSnapshot(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, ToviCloudState::maxVersion);
    EXPECT_EQ(back->payload, s.payload);
}

TEST_F(CloudSnapshotTest, ValidationRejectsBadDocuments) {
    const QByteArray profiles = wrappedProfiles({}).toBase64();
    // Pastes the parts in as raw JSON text, so odd numbers such as 1.5 or 9223372036854775808
    // reach the validator exactly as written.
    const auto doc = [&](const QByteArray &schema, const QByteArray &version, const QByteArray &payload) {
        return "{\"schema\":" + schema + ",\"version\":" + version + ",\"payload\":" + payload + "}";
    };
    const QByteArray okPayload = "{\"defaults\":{\"tovi.profiles\":\"" + profiles + "\"},\"keychain\":{}}";
    // A version must be a whole number from 1 to maxVersion, so 0 and 9223372036854775807 both
    // fall just outside. Values must be padded Base64 text: "YQ" lacks its "==". The profile list
    // may be absent, but if present it must unwrap to a list. For the unknown member, mid(1) drops
    // the opening brace so that x can be put in front.
    struct Case {
        const char *name;
        QByteArray json;
        bool valid;
    } cases[] = {
        {"valid", doc("1", "1", okPayload), true},
        {"unknown member", "{\"x\":1," + doc("1", "2", okPayload).mid(1), true},
        {"schema 2", doc("2", "1", okPayload), false},
        {"version 0", doc("1", "0", okPayload), false},
        {"negative version", doc("1", "-4", okPayload), false},
        {"largest 64-bit value", doc("1", "9223372036854775807", okPayload), false},
        {"past 64 bits", doc("1", "9223372036854775808", okPayload), false},
        {"fractional version", doc("1", "1.5", okPayload), false},
        {"version as text", doc("1", "\"1\"", okPayload), false},
        {"no payload", "{\"schema\":1,\"version\":1}", false},
        {"no keychain", doc("1", "1", "{\"defaults\":{}}"), false},
        {"Base64 without padding", doc("1", "1", "{\"defaults\":{\"a\":\"YQ\"},\"keychain\":{}}"), false},
        {"not Base64", doc("1", "1", "{\"defaults\":{\"a\":\"*a==\"},\"keychain\":{}}"), false},
        {"value not text", doc("1", "1", "{\"defaults\":{\"a\":1},\"keychain\":{}}"), false},
        {"profiles not a list", doc("1", "1", "{\"defaults\":{\"tovi.profiles\":\"" + wrapped(QStringLiteral("x")).toBase64() + "\"},\"keychain\":{}}"), false},
        {"absent profile list", doc("1", "1", "{\"defaults\":{},\"keychain\":{}}"), true},
        {"not JSON", "{", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToviCloudState::validateSnapshot(c.json).has_value(), c.valid);
    }
}

TEST_F(CloudSnapshotTest, SealingUsesAFreshNonceEachTime) {
    const QByteArray key = randomBytes(32);
    const auto a = ToviCloudState::encryptSnapshot("{}", key);
    const auto b = ToviCloudState::encryptSnapshot("{}", key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Two bytes of text, plus the 24-byte nonce in front and the 16-byte authenticator.
    EXPECT_EQ(a->size(), 2 + 40);
    for (const QByteArray &sealed : {*a, *b}) {
        // The second nonce is random and unrelated, so opening can succeed only with the one
        // stored in front of the data.
        const auto opened = ToviCloudState::decryptSnapshot(sealed, {key, randomBytes(24)});
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->plaintext, "{}");
        EXPECT_FALSE(opened->legacyForm);
    }
    // A key of 31 bytes is refused when sealing; the line below uses a key of the right length
    // that does not match.
    EXPECT_FALSE(ToviCloudState::encryptSnapshot("{}", randomBytes(31)));
    EXPECT_FALSE(ToviCloudState::decryptSnapshot(*a, {randomBytes(32), randomBytes(24)}));
}

// The library's published secret-box case, as the data file would hold it in
// either form.
TEST_F(CloudSnapshotTest, OpensTheLibsodiumSecretboxVectorInBothForms) {
    QFile f(TOVI_SOURCE_DIR "/tests/companion/vectors/libsodium-vectors.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject box = QJsonDocument::fromJson(f.readAll()).object()["crypto_secretbox_easy"].toObject();
    const auto hex = [](const QJsonValue &v) { return QByteArray::fromHex(v.toString().toLatin1()); };
    const QByteArray key = hex(box["key"]), nonce = hex(box["nonce"]);
    const QJsonObject first = box["cases"].toArray()[0].toObject();
    const QByteArray message = hex(first["message"]), ciphertext = hex(first["ciphertext"]);
    // Confirms that the vector has the authenticator joined to the ciphertext, the layout that
    // both forms below rely on.
    ASSERT_EQ(ciphertext.size(), message.size() + 16);

    // The current form: the nonce travels with the data, and the random one supplied beside the
    // key plays no part.
    const auto prefixed = ToviCloudState::decryptSnapshot(nonce + ciphertext, {key, randomBytes(24)});
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->plaintext, message);
    EXPECT_FALSE(prefixed->legacyForm);

    // The legacy form has no nonce in front. Read as the current form, its first 24 bytes would be
    // taken for a nonce and authentication would fail, so the nonce supplied with the key has to
    // open it.
    const auto legacy = ToviCloudState::decryptSnapshot(ciphertext, {key, nonce});
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->plaintext, message);
    EXPECT_TRUE(legacy->legacyForm);
    // The last argument turns the legacy attempt off, and the same data no longer opens.
    EXPECT_FALSE(ToviCloudState::decryptSnapshot(ciphertext, {key, nonce}, false));

    QByteArray tampered = ciphertext;
    // The authenticator fills bytes 0 to 15, so byte 20 belongs to the encrypted message.
    tampered[20] = char(tampered[20] ^ 1);
    EXPECT_FALSE(ToviCloudState::decryptSnapshot(tampered, {key, nonce}));
    // Putting the right nonce in front does not help: neither form authenticates the changed
    // bytes.
    EXPECT_FALSE(ToviCloudState::decryptSnapshot(nonce + tampered, {key, nonce}));
}

TEST_F(CloudSnapshotTest, ShortDataGoesStraightToTheLegacyNonce) {
    const QByteArray key = randomBytes(32), nonce = randomBytes(24);
    // 16-byte authenticator of an empty message: 16 bytes in all.
    QByteArray sealed(16, Qt::Uninitialized);
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(sealed.data()), nullptr, 0,
                          reinterpret_cast<const unsigned char *>(nonce.constData()),
                          reinterpret_cast<const unsigned char *>(key.constData()));
    // The current form needs at least 24 + 16 = 40 bytes, so 16 bytes can only be legacy data. An
    // empty message is a valid result and differs from a failure to open.
    const auto opened = ToviCloudState::decryptSnapshot(sealed, {key, nonce});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->legacyForm);
    EXPECT_TRUE(opened->plaintext.isEmpty());
    // Long enough for a nonce but still short of 40, so this too is tried with the legacy nonce
    // alone and fails to authenticate.
    EXPECT_FALSE(ToviCloudState::decryptSnapshot(QByteArray(24, 'x'), {key, nonce}));
}

TEST_F(CloudSnapshotTest, CollectsOwnedProfilesTheirSettingsAndSecrets) {
    // The 42 ties this profile to the setting tovi.hostedRouteMode.42 below. No profile here has
    // 43, so that setting is left out.
    const VPNProfile mine = addProfile(QStringLiteral("mine"), 42);
    const VPNProfile other = addProfile(QStringLiteral("other"));
    storage().assignUnownedProfiles(QStringLiteral("V1"));
    auto owners = storage().readOwnerMap();
    // Both profiles were just assigned to V1. Moving this one to V2 makes its list entry, user
    // name and PIN foreign to the payload.
    owners.insert(uuidText(other.id), QStringLiteral("V2"));
    storage().writeOwnerMap(owners);
    UserDefaults &d = defaults();
    // The id is matched whatever its letter case, and the key is collected in the spelling it was
    // stored with.
    d.setValue(QStringLiteral("vpn_username_") + uuidText(mine.id).toLower(), QStringLiteral("alice"));
    d.setValue(QStringLiteral("vpn_username_") + uuidText(other.id), QStringLiteral("bob"));
    // Keys with the right prefix but no usable id are skipped, as is the route mode with an empty
    // suffix further down.
    d.setValue(QStringLiteral("vpn_username_not-a-uuid"), QStringLiteral("x"));
    d.setValue(QStringLiteral("tovi.hostedRouteMode.42"), QStringLiteral("ssh_only"));
    d.setValue(QStringLiteral("tovi.hostedRouteMode.43"), QStringLiteral("ssh_only"));
    d.setValue(QStringLiteral("tovi.hostedRouteMode."), QStringLiteral("ssh_only"));
    d.setValue(QStringLiteral("autoCheckUpdates"), false);
    d.setValue(QStringLiteral("unrelated"), 1);
    ASSERT_TRUE(keychain().set("1234", ProfileSecretStore::pinKey(mine.id)));
    ASSERT_TRUE(keychain().set("9999", ProfileSecretStore::pinKey(other.id)));

    const Payload p = ToviCloudState::collectLocalPayload();
    // The keys come in sorted order from the map, so the expected list is sorted as well.
    EXPECT_EQ(p.defaults.keys(), (QStringList{"autoCheckUpdates", "tovi.hostedRouteMode.42", "tovi.profiles",
                                              "vpn_username_" + uuidText(mine.id).toLower()}));
    EXPECT_EQ(ToviCloudProfileCodec::decodeProfiles(p.defaults["tovi.profiles"]), QList<VPNProfile>{mine});
    EXPECT_EQ(p.keychain.keys(), QStringList{ProfileSecretStore::pinKey(mine.id)});
    // What is collected is already canonical: normalising changes nothing.
    EXPECT_EQ(ToviCloudState::normalizePayload(p), p);
}

TEST_F(CloudSnapshotTest, WithoutAVaultThePayloadIsEmpty) {
    addProfile(QStringLiteral("p"));
    // The profile is still stored, but with no current vault nothing can be owned, so not even the
    // profile list is included.
    crypto().currVeskId.reset();
    EXPECT_TRUE(ToviCloudState::collectLocalPayload().isEmpty());
}

TEST_F(CloudSnapshotTest, NormalisingKeepsOnlyWhatTheRemoteListOwns) {
    const VPNProfile a = makeProfile(QStringLiteral("a"), 7);
    const QUuid stranger = QUuid::createUuid();
    // Each kind of scoped entry appears once for profile a and once for something it does not own,
    // such as port setting 7 beside 8. The unscoped autoCheckUpdates may stay. Names outside the
    // known set go, including a keychain entry that is no profile secret.
    Payload remote = snapshot(1, {a},
                              {{"tovi.hostedCustomPorts.7", wrapped("51820")},
                               {"tovi.hostedCustomPorts.8", wrapped("1")},
                               {"vpn_username_" + uuidText(stranger), wrapped("x")},
                               {"autoCheckUpdates", wrapped(true)},
                               {"somethingElse", wrapped(1)}},
                              {{ProfileSecretStore::pinKey(a.id), "1"},
                               {ProfileSecretStore::pinKey(stranger), "2"},
                               {"qv.enc_sk", "secret"}})
                         .payload;
    const Payload n = ToviCloudState::normalizePayload(remote);
    EXPECT_EQ(n.defaults.keys(), (QStringList{"autoCheckUpdates", "tovi.hostedCustomPorts.7", "tovi.profiles"}));
    EXPECT_EQ(n.keychain.keys(), QStringList{ProfileSecretStore::pinKey(a.id)});

    // An unreadable list: only the unscoped keys stay, the list as it came.
    remote.defaults["tovi.profiles"] = wrapped(QStringLiteral("not a list"));
    const Payload bad = ToviCloudState::normalizePayload(remote);
    EXPECT_EQ(bad.defaults.keys(), (QStringList{"autoCheckUpdates", "tovi.profiles"}));
    EXPECT_EQ(bad.defaults["tovi.profiles"], remote.defaults["tovi.profiles"]);
    EXPECT_TRUE(bad.keychain.isEmpty());
}

TEST_F(CloudSnapshotTest, ScopeRecordsReadStrictly) {
    // The whole text must be a number within 64 bits. A sign is accepted, so "-3" reads as -3,
    // while trailing characters, empty text and overflow all read as 0.
    struct Case {
        const char *stored;
        qint64 version;
    } cases[] = {{"+5", 5}, {"-3", -3}, {"5x", 0}, {"", 0}, {"9223372036854775808", 0}, {"9223372036854775806", ToviCloudState::maxVersion}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        plain().set(QString::fromLatin1(c.stored), "cloud.version." + scope());
        EXPECT_EQ(cloud().localVersion(), c.version);
    }
    // The text "true" does not count as dirty; setDirty writes "1".
    plain().set(QStringLiteral("true"), "cloud.dirty." + scope());
    EXPECT_FALSE(cloud().isDirty());
    cloud().setDirty(true);
    EXPECT_EQ(plain().string("cloud.dirty." + scope()), "1");

    EXPECT_FALSE(cloud().loadBaseline(false));
    // A record that cannot be parsed reads the same as no record at all.
    ASSERT_TRUE(keychain().set("not json", "cloud.sync.base." + scope()));
    EXPECT_FALSE(cloud().loadBaseline(false));
    const Payload base{{{"autoCheckUpdates", wrapped(true)}}, {}};
    EXPECT_TRUE(cloud().saveBaseline(base));
    EXPECT_EQ(cloud().loadBaseline(false), base);
    plain().set(QStringLiteral("1"), "cloud.noncePrefixed." + scope());
    // Removes the baseline, the nonce mark and the version together. The loop above left
    // maxVersion stored, so reading 0 afterwards shows that the version record is really gone.
    cloud().clearScopeState(scope());
    EXPECT_FALSE(cloud().loadBaseline(false));
    EXPECT_FALSE(plain().string("cloud.noncePrefixed." + scope()));
    EXPECT_EQ(cloud().localVersion(), 0);
}

TEST_F(CloudSnapshotTest, VersionStepsAndRetryDelays) {
    // Anything below 1 steps to 1, and the count stops at maxVersion. Even the largest qint64
    // gives maxVersion, where adding 1 would overflow.
    const std::pair<qint64, qint64> steps[] = {{-7, 1}, {0, 1}, {1, 2}, {ToviCloudState::maxVersion - 1, ToviCloudState::maxVersion},
                                               {ToviCloudState::maxVersion, ToviCloudState::maxVersion},
                                               {std::numeric_limits<qint64>::max(), ToviCloudState::maxVersion}};
    for (auto [from, to] : steps)
        EXPECT_EQ(ToviCloudState::nextVersion(from), to) << from;
    // The delay starts at 5 and doubles with each failure, up to a ceiling of 300: the sixth is
    // 160, and the seventh would be 320.
    const double delays[] = {5, 10, 20, 40, 80, 160, 300, 300};
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ(ToviCloudState::retryDelay(n), delays[n - 1]) << n;
}

TEST_F(CloudSnapshotTest, MergeTakesTheLocalSideWhereverItChanged) {
    using E = ToviCloudState::Entries;
    // Each key names its own history between the three maps. The values tell the sides apart where
    // both changed.
    const E base{{"same", "1"}, {"remoteChanged", "1"}, {"localChanged", "1"}, {"bothChanged", "1"},
                 {"deletedHere", "1"}, {"deletedThere", "1"}, {"deletedHereChangedThere", "1"}};
    const E local{{"same", "1"}, {"remoteChanged", "1"}, {"localChanged", "2"}, {"bothChanged", "L"},
                  {"deletedThere", "1"}, {"addedHere", "1"}};
    const E remote{{"same", "1"}, {"remoteChanged", "3"}, {"localChanged", "1"}, {"bothChanged", "R"},
                   {"deletedHere", "1"}, {"deletedHereChangedThere", "9"}, {"addedThere", "1"}};
    // An entry that differs between base and local, or is missing from one of them, follows local;
    // the rest follow remote. deletedHereChangedThere has 1 in the base, nothing here and 9 there,
    // so the deletion wins. deletedThere is unchanged here, so its absence on the remote side
    // removes it.
    const E merged = ToviCloudState::mergeMaps(base, local, remote);
    EXPECT_EQ(merged, (E{{"same", "1"}, {"remoteChanged", "3"}, {"localChanged", "2"}, {"bothChanged", "L"},
                         {"addedHere", "1"}, {"addedThere", "1"}}));
}

TEST_F(CloudSnapshotTest, ServerVersionsAsTextOrInteger) {
    using M = MsgValue::Map;
    EXPECT_EQ(ToviCloudState::readServerVer(M{{"ver", "v7"}}), "v7");
    // Integers become decimal text, so callers handle one form of version.
    EXPECT_EQ(ToviCloudState::readServerVer(M{{"ver", qint64(42)}}), "42");
    // Empty text counts as no version, and so does a byte string on the next line, even though its
    // content is a digit.
    EXPECT_EQ(ToviCloudState::readServerVer(M{{"ver", ""}}), std::nullopt);
    EXPECT_EQ(ToviCloudState::readServerVer(M{{"ver", QByteArray("1")}}), std::nullopt);
    EXPECT_EQ(ToviCloudState::readServerVer(M{}), std::nullopt);
}

} // namespace
} // namespace tovi::test
