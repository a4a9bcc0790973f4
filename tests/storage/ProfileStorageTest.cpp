/*
 * Checks how VPN profiles are stored, loaded, deleted and matched to cloud owners, with secrets
 * kept out of the defaults. Tests reach the store, the defaults and the keychain through shared
 * instances, so a change made through one is seen by the others. Stored data is seeded before the
 * first store() call of a test, or before a new ProfileStorage is installed, because the loaded
 * list then stays in memory. Installing a new ProfileStorage stands for a restart: what it knows
 * must come from the defaults and the secret backend.
 */
#include "storage/ProfileStorage.h"

#include "companion/CryptoMgr.h"
#include "nodes/HostedNodeDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"
#include "storage/ProfileSecretStore.h"
#include "support/ToviTest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace tovi;

namespace {

// The tests search stored bytes for these texts, so a secret must not be a string that also occurs
// elsewhere in a config.
const QString kWgPrivate = "WGPRIVATEKEYaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=";
const QString kWgPsk = "WGPRESHAREDbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb=";
const QString kWireGuard = "[Interface]\nPrivateKey = " + kWgPrivate + "\nAddress = 10.0.0.2/32\n\n[Peer]\n"
                           "PublicKey = PUB\nPresharedKey = " + kWgPsk + "\nEndpoint = 203.0.113.7:51820\n"
                           "AllowedIPs = 0.0.0.0/0\n";
// Mixes a certificate, which stays in the stored text, with a key block and a tls-auth block,
// whose contents must move to the keychain.
const QString kOpenVPN = "client\nremote vpn.example.com 1194\n<ca>\nCACERT\n</ca>\n<key>\nOVPNKEYSECRET\n</key>\n"
                         "<tls-auth>\nOVPNTLSAUTHSECRET\n</tls-auth>\nverb 3\n";

// The random id keeps profiles apart even when name and config are the same, as ids decide between
// adding and updating.
VPNProfile makeProfile(const QString &name, VPNProtocol proto, const QString &raw) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = "s";
    p.protocolType = proto;
    p.rawConfig = raw;
    p.hasExplicitLegacyCrypto = true;
    return p;
}

// Builds the bytes kept under tovi.profiles. Seeding them directly bypasses addOrUpdate(), which
// is how plaintext secrets and damaged records get into the stored list.
QByteArray listBytes(const QList<QJsonValue> &records) {
    QJsonArray a;
    for (const auto &r : records)
        a.append(r);
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

} // namespace

// Fixture that gives tests the shared store, its log lines, the persisted list and a secret
// backend whose results can be scripted.
class ProfileStorageTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // The cast is unchecked, so the shared backend must already be a MemorySecretBackend here;
        // that is why the base SetUp() runs first.
        backend = &static_cast<MemorySecretBackend &>(SecretBackend::shared());
        // The flag lives in the defaults, so a test that installs other defaults has to set it
        // again.
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    }
    ProfileStorage &store() { return ProfileStorage::shared(); }
    // Matches part of a line, so callers can leave out details that vary.
    bool logged(const QString &text) {
        const QStringList lines = syslog().texts("app");
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); });
    }
    // Parses what was persisted, not the list in memory. The key must already hold bytes, since
    // the optional is dereferenced without a check.
    QJsonArray stored() { return QJsonDocument::fromJson(*defaults().data("tovi.profiles")).array(); }
    // Not owned. Setting readStatus or writeStatus makes backend calls report that status until it
    // is reset.
    MemorySecretBackend *backend = nullptr;
};

TEST_F(ProfileStorageTest, StartsEmptyWithoutStoredData) {
    // The owner entry names no stored profile, so loading an empty list has to drop the whole key.
    defaults().setValue("tovi.cloudProfileOwners.v1", QVariantMap{{"X", "v"}});
    EXPECT_TRUE(store().profiles().isEmpty());
    EXPECT_TRUE(logged("No saved profiles"));
    EXPECT_FALSE(defaults().contains("tovi.cloudProfileOwners.v1"));
}

TEST_F(ProfileStorageTest, SecretsNeverReachTheDefaultsFile) {
    const QString path = tempPath() + "/defaults.json";
    // File-backed defaults let the test search the bytes that really reach the disk.
    SharedInstances::install<UserDefaults>(std::make_unique<FileUserDefaults>(path));
    UserDefaults::shared().setValue(Keychain::legacyMigrationDoneKey, true);
    const VPNProfile wg = makeProfile("wg", VPNProtocol::wireGuard, kWireGuard);
    const VPNProfile ov = makeProfile("ov", VPNProtocol::openVPN, kOpenVPN);
    ASSERT_TRUE(store().addOrUpdate(wg));
    ASSERT_TRUE(store().addOrUpdate(ov));

    // The file itself, and every value in it once decoded (data values are
    // Base64 in the file).
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const auto values = FileUserDefaults::decode(bytes);
    ASSERT_TRUE(values);
    // Collects the raw file and the decoded values in one buffer, so a secret is found whether it
    // was written openly or as Base64.
    QByteArray plain = bytes;
    // Byte arrays are appended as they are. Other values are wrapped in a list first, because a
    // JSON document needs an array or object at its root and a bare string would give no text.
    for (const QVariant &v : *values)
        plain += v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QJsonDocument::fromVariant(QVariantList{v}).toJson();
    for (const QString &secret : {kWgPrivate, kWgPsk, QString("OVPNKEYSECRET"), QString("OVPNTLSAUTHSECRET")})
        EXPECT_FALSE(plain.contains(secret.toUtf8())) << secret.toStdString();
    // Finding the certificate proves that the search sees the decoded configs; without it the
    // checks above could pass on an empty buffer.
    EXPECT_TRUE(plain.contains("CACERT"));
    // A marker line takes the place of the removed secret, and resolveConfig() uses it to put the
    // text back.
    EXPECT_TRUE(plain.contains("# tovi-secret:openvpn:"));

    // A new process reads them back and resolves the original texts.
    SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
    ASSERT_EQ(store().profiles().size(), 2);
    // The resolved text must equal the original character for character, so the position and line
    // breaks of the secret blocks have to survive too.
    EXPECT_EQ(ProfileSecretStore::resolveConfig(*store().profile(ov.id)), kOpenVPN);
    const QString wgText = *ProfileSecretStore::resolveConfig(*store().profile(wg.id));
    EXPECT_EQ(wgText, kWireGuard);
}

TEST_F(ProfileStorageTest, UndecodableRecordsKeepTheirPlaceWhenWrittenBack) {
    const VPNProfile first = makeProfile("first", VPNProtocol::openVPN, "client\n");
    const VPNProfile second = makeProfile("second", VPNProtocol::openVPN, "client\n");
    // One missing field is enough to make a record undecodable. The new id and name let the test
    // tell it from the profile it was copied from.
    auto damaged = [](const VPNProfile &like, const QString &name) {
        QJsonObject o = like.toJson();
        o.remove("isBuiltIn");
        o.insert("id", uuidText(QUuid::createUuid()));
        o.insert("name", name);
        return o;
    };
    const QJsonObject badFront = damaged(first, "bad-front");
    const QJsonObject badMiddle = damaged(first, "bad-middle");
    // Only the second and fourth records decode, so damaged ones stand both at the front and
    // between two good ones.
    defaults().setValue("tovi.profiles", listBytes({badFront, first.toJson(), badMiddle, second.toJson()}));

    ASSERT_EQ(store().profiles().size(), 2);
    EXPECT_EQ(store().profiles().first(), first);
    // Record numbers count from zero over the whole stored list, damaged records included:
    // bad-front is 0, first is 1 and bad-middle is 2.
    EXPECT_TRUE(logged("Failed to load profile record 2: "));
    EXPECT_TRUE(logged("Loaded 2 profiles"));

    // Reads names from the raw JSON, so records that never became profiles are listed as well.
    auto names = [&] {
        QStringList out;
        for (const QJsonValue &v : stored())
            out << v.toObject().value("name").toString();
        return out;
    };
    ASSERT_TRUE(store().addOrUpdate(makeProfile("new", VPNProtocol::openVPN, "client\n")));
    // The new profile goes to the end, while the damaged records stay where they were: one before
    // first, one right after it.
    EXPECT_EQ(names(), (QStringList{"bad-front", "first", "bad-middle", "second", "new"}));
    // Compares the whole object, so the damaged record must be written back with its remaining
    // fields unchanged.
    EXPECT_TRUE(stored().contains(badMiddle));

    // A record whose neighbour goes follows the next one before it.
    store().deleteProfile(first);
    // bad-middle used to follow first; with first gone it comes after bad-front and still before
    // second.
    EXPECT_EQ(names(), (QStringList{"bad-front", "bad-middle", "second", "new"}));
}

TEST_F(ProfileStorageTest, ProfilesAddedWhileTheStoredListIsUnreadableAreKept) {
    // The codes tell the stages of decoding apart: 1 for a value that is not readable bytes, 2 for
    // bytes that are not JSON, 3 for JSON whose root is not an array.
    const QList<std::pair<QVariant, QString>> cases = {
        {QVariant(QByteArray("{not json")), "code=2"},
        {QVariant(QByteArray("{}")), "code=3"},
        {QVariant(QString("text")), "code=1"},
        {QVariant::fromValue(UnreadableDefaultsValue{R"({"d":"%%%"})"}), "code=1"},
    };
    for (const auto &[value, code] : cases) {
        SCOPED_TRACE(code.toStdString());
        // Removes the backup of the previous case along with the list; otherwise the count of one
        // backup below would not hold.
        for (const QString &k : defaults().keys("tovi.profiles"))
            defaults().remove(k);
        defaults().setValue("tovi.profiles", value);
        // A fresh store is needed in each round, since the earlier one has already loaded its list
        // and would not read the new value.
        SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
        EXPECT_TRUE(store().profiles().isEmpty());
        EXPECT_TRUE(logged("Failed to load profiles: type=ProfileStorage.DecodingError, "
                           "domain=Tovi.ProfileStorage.DecodingError, " + code));
        EXPECT_EQ(defaults().value("tovi.profiles"), value); // loading alone writes nothing

        const VPNProfile added = makeProfile("x", VPNProtocol::openVPN, "client\n");
        EXPECT_TRUE(store().addOrUpdate(added));
        // The second save is what shows that the backup is made once: by then the list under the
        // main key is readable again.
        EXPECT_TRUE(store().addOrUpdate(makeProfile("y", VPNProtocol::openVPN, "client\n")));
        const QStringList backups = defaults().keys(ProfileStorage::unreadableBackupPrefix);
        ASSERT_EQ(backups.size(), 1); // kept once, not at every save
        // The backup must equal the stored value in type as well as content, so the text case
        // stays text and is not turned into bytes.
        EXPECT_EQ(defaults().value(backups.first()), value);
        EXPECT_TRUE(logged("Kept the unreadable profile list under " + backups.first()));

        SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
        // After a restart both added profiles load, so the saves replaced the unreadable value
        // with a normal list.
        ASSERT_EQ(store().profiles().size(), 2);
        EXPECT_EQ(store().profiles().first().id, added.id);
    }
}

TEST_F(ProfileStorageTest, DamagedStoredListSurvivesTheLaunchAndIsBackedUp) {
    // The settings file holds a list value this build cannot decode; the
    // launch writes another key before the store loads.
    const QString path = tempPath() + "/defaults.json";
    // In the settings file a byte value is an object with its Base64 under "d". This text is not
    // Base64, so the entry has the right shape but cannot be decoded.
    const QJsonObject damaged{{"d", "%%% not base64"}};
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"version", 1}, {"values", QJsonObject{{"tovi.profiles", damaged}}}}).toJson());
    }
    SharedInstances::install<UserDefaults>(std::make_unique<FileUserDefaults>(path));
    // Writing an unrelated key saves the settings file again. The undecodable entry has to be
    // carried through that write, or the store would find no list and have nothing to back up.
    UserDefaults::shared().setValue(Keychain::legacyMigrationDoneKey, true);
    EXPECT_TRUE(store().profiles().isEmpty());
    EXPECT_TRUE(logged("Failed to load profiles: "));
    ASSERT_TRUE(store().addOrUpdate(makeProfile("x", VPNProtocol::openVPN, "client\n")));

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Parses the file as plain JSON, because the backup must be compared in its encoded form,
    // which FileUserDefaults cannot decode.
    const QJsonObject values = QJsonDocument::fromJson(f.readAll()).object().value("values").toObject();
    const QStringList backups = QStringList(values.keys()).filter(ProfileStorage::unreadableBackupPrefix);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(values.value(backups.first()), damaged);
    // A separate reader opens the same file, so this checks the list on disk and not a value
    // cached by the shared defaults.
    EXPECT_TRUE(FileUserDefaults(path).data("tovi.profiles").has_value());
}

TEST_F(ProfileStorageTest, LoadMovesPlaintextSecretsOnce) {
    const VPNProfile old = makeProfile("old", VPNProtocol::wireGuard, kWireGuard);
    // The record goes in with its keys in plain text. Loading must move them to the keychain, put
    // markers in the config and rewrite the list.
    defaults().setValue("tovi.profiles", listBytes({old.toJson()}));
    ASSERT_EQ(store().profiles().size(), 1);
    EXPECT_FALSE(store().profiles().first().rawConfig.contains(kWgPrivate));
    EXPECT_FALSE(defaults().data("tovi.profiles")->contains(kWgPrivate.toUtf8()));
    EXPECT_TRUE(logged("Removed plaintext profile secrets"));
    // The bundle is stored under a key derived from the profile id, so the id has to stay the same
    // for the secrets to be found.
    EXPECT_TRUE(Keychain::shared().data(ProfileSecretStore::bundleKey(old.id)));

    // An unchanged load writes nothing.
    auto &mem = static_cast<MemoryUserDefaults &>(UserDefaults::shared());
    // Counted after the first load has done its rewrite. The next load finds only markers, so one
    // more write would mean it saves without need.
    const int writes = mem.writeCount();
    SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
    EXPECT_EQ(mem.writeCount(), writes);
}

TEST_F(ProfileStorageTest, LockedKeyringAtLoadKeepsStoredRecordUntilSecretsMove) {
    const VPNProfile old = makeProfile("old", VPNProtocol::wireGuard, kWireGuard);
    const QByteArray original = listBytes({old.toJson()});
    defaults().setValue("tovi.profiles", original);
    // Locked before the first store() call, so the load meets plaintext secrets that it cannot
    // move.
    backend->readStatus = SecretStatus::locked;
    ASSERT_EQ(store().profiles().size(), 1);
    const VPNProfile loaded = store().profiles().first();
    EXPECT_FALSE(loaded.rawConfig.contains(kWgPrivate)); // markers only in memory
    // The secrets are held in memory for this process, which is why resolveConfig() still gives
    // the full text while the keyring is locked.
    EXPECT_TRUE(ProfileSecretStore::hasHeldSecrets(old.id));
    EXPECT_EQ(ProfileSecretStore::resolveConfig(loaded), kWireGuard);

    // Saving for another reason does not lose the only copy of the secrets.
    store().save();
    // The save writes the original config, not the markers from memory. With markers on disk, the
    // held secrets would be gone once the process ends.
    EXPECT_EQ(QJsonDocument::fromJson(*defaults().data("tovi.profiles")).array().at(0).toObject().value("rawConfig").toString(),
              kWireGuard);

    // Unlocked: the next keychain access moves them and the list is rewritten.
    backend->readStatus.reset();
    Keychain::shared().warmUp();
    // The checks wait for settle(), so the move and the rewrite of the list need not finish inside
    // warmUp().
    settle();
    EXPECT_FALSE(ProfileSecretStore::hasHeldSecrets(old.id));
    EXPECT_FALSE(defaults().data("tovi.profiles")->contains(kWgPrivate.toUtf8()));
    // The same text now comes from the keychain, as nothing is held any more.
    EXPECT_EQ(ProfileSecretStore::resolveConfig(store().profiles().first()), kWireGuard);
}

TEST_F(ProfileStorageTest, CloudProfilesWaitForAReadableKeyringAndKeepTheirKeysAcrossARestart) {
    const VPNProfile kept = makeProfile("kept", VPNProtocol::openVPN, "client\n");
    // Saved while the keyring is still readable; this profile has no cloud owner, so later
    // replacements must leave it alone.
    ASSERT_TRUE(store().addOrUpdate(kept));
    backend->readStatus = SecretStatus::locked;
    SharedInstances::install<Keychain>(std::make_unique<Keychain>()); // a fresh read finds it locked
    const VPNProfile remote = makeProfile("r", VPNProtocol::openVPN, kOpenVPN);
    const VPNProfile wg = makeProfile("w", VPNProtocol::wireGuard, kWireGuard);

    // Locked: nothing applied, nothing held, the sync gets to try again.
    EXPECT_FALSE(store().replaceCloudProfiles({remote, wg}, "vault").has_value());
    ASSERT_EQ(store().profiles().size(), 1);
    // Unlike a load from the defaults, a refused cloud update must not leave held secrets behind
    // for profiles that were never added.
    EXPECT_FALSE(ProfileSecretStore::hasHeldSecrets(remote.id));
    EXPECT_FALSE(ProfileSecretStore::hasHeldSecrets(wg.id));
    EXPECT_TRUE(store().readOwnerMap().isEmpty());
    EXPECT_TRUE(logged("[ProfileSecretStore] Failed to write secret bundle to Keychain: " + uuidText(remote.id)));
    EXPECT_TRUE(logged("[ProfileStorage] Cloud profiles not applied while secure storage is unavailable"));

    // Received profiles without secrets in their text need no keychain.
    const VPNProfile plain = makeProfile("p", VPNProtocol::openVPN, "client\n");
    ASSERT_TRUE(store().replaceCloudProfiles({plain}, "vault").has_value());
    // The local profile plus the received one. The keyring is still locked here, but this config
    // has nothing to put in it.
    EXPECT_EQ(store().profiles().size(), 2);

    backend->readStatus.reset();
    // The new set replaces the earlier one of the same owner, so plain goes and remote and wg come
    // in; with kept that makes the three profiles found below.
    ASSERT_TRUE(store().replaceCloudProfiles({remote, wg}, "vault").has_value());
    EXPECT_FALSE(defaults().data("tovi.profiles")->contains("OVPNKEYSECRET"));

    // A new process finds both with their secrets.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
    ASSERT_EQ(store().profiles().size(), 3);
    EXPECT_EQ(ProfileSecretStore::resolveConfig(*store().profile(remote.id)), kOpenVPN);
    EXPECT_EQ(ProfileSecretStore::resolveConfig(*store().profile(wg.id)), kWireGuard);
}

TEST_F(ProfileStorageTest, AddUpdateDelete) {
    VPNProfile a = makeProfile("a", VPNProtocol::openVPN, "client\n");
    VPNProfile b = makeProfile("b", VPNProtocol::openVPN, "client\n");
    ASSERT_TRUE(store().addOrUpdate(a));
    ASSERT_TRUE(store().addOrUpdate(b));
    EXPECT_TRUE(logged("Added profile: a"));
    a.name = "a2";
    // The id is already listed, so this updates the entry in place and a2 stays first instead of
    // moving behind b.
    ASSERT_TRUE(store().addOrUpdate(a));
    EXPECT_TRUE(logged("Updated profile: a2"));
    EXPECT_EQ(store().profiles().first().name, "a2");

    VPNProfile missing = makeProfile("m", VPNProtocol::openVPN, "client\n");
    // update() accepts only a listed id, whereas addOrUpdate() would have added this profile.
    EXPECT_FALSE(store().update(missing));
    EXPECT_TRUE(logged("Update failed; profile not found: " + uuidText(missing.id)));

    // Leaves data in four places for a profile that is not in the list: a user name, an activity
    // entry, a cloud owner and a PIN in the keychain.
    defaults().setValue("vpn_username_" + uuidText(missing.id), QString("u"));
    defaults().setValue("tovi.profileActivity." + uuidText(missing.id), QString("t"));
    defaults().setValue("tovi.cloudProfileOwners.v1", QVariantMap{{uuidText(missing.id), "v"}, {uuidText(a.id), "v"}});
    ASSERT_TRUE(Keychain::shared().set("1234", "vpn_pin_" + uuidText(missing.id)));
    store().deleteProfile(missing); // not listed: still cleans up
    EXPECT_FALSE(defaults().contains("vpn_username_" + uuidText(missing.id)));
    EXPECT_FALSE(defaults().contains("tovi.profileActivity." + uuidText(missing.id)));
    EXPECT_TRUE(Keychain::shared().isMissing("vpn_pin_" + uuidText(missing.id)));
    // Only the entry of the deleted id goes; the owner of a is untouched.
    EXPECT_EQ(store().readOwnerMap(), (QMap<QString, QString>{{uuidText(a.id), "v"}}));

    store().deleteProfile(a);
    ASSERT_EQ(store().profiles().size(), 1);
    EXPECT_EQ(store().profiles().first().id, b.id);
    EXPECT_EQ(stored().size(), 1);
}

TEST_F(ProfileStorageTest, SecretsFailureReachesTheUser) {
    ASSERT_TRUE(store().addOrUpdate(makeProfile("ok", VPNProtocol::openVPN, "client\n")));
    // Only writes fail. The profile saved before has no secrets, so the failure concerns the
    // WireGuard keys alone.
    backend->writeStatus = SecretStatus::failed;
    const VPNProfile wg = makeProfile("wg", VPNProtocol::wireGuard, kWireGuard);
    int errorSignals = 0;
    QObject::connect(&store(), &ProfileStorage::errorMsgChanged, [&] { ++errorSignals; });
    EXPECT_FALSE(store().addOrUpdate(wg));
    // The rejected profile must not enter the list, since its keys were not stored.
    EXPECT_EQ(store().profiles().size(), 1);
    EXPECT_EQ(store().errorMsg(), "Unable to save configuration securely. Please retry.");
    EXPECT_TRUE(logged("Failed to save profile secrets: type=ProfileSecretStore.SaveFailedError, "
                       "domain=app.tovi.profilesecret, code=1"));
    backend->writeStatus.reset();
    EXPECT_TRUE(store().addOrUpdate(wg));
    EXPECT_FALSE(store().errorMsg());
    // One signal when the message is set by the failed save, one when the successful retry clears
    // it.
    EXPECT_EQ(errorSignals, 2);
}

TEST_F(ProfileStorageTest, OwnerMapRules) {
    const VPNProfile a = makeProfile("a", VPNProtocol::openVPN, "client\n");
    const VPNProfile b = makeProfile("b", VPNProtocol::openVPN, "client\n");
    defaults().setValue("tovi.profiles", listBytes({a.toJson(), b.toJson()}));
    // Three kinds of key: a listed id in lower case, an id without a profile, and text that is no
    // id. After loading, the first remains in the form uuidText() gives and the others are
    // dropped.
    defaults().setValue("tovi.cloudProfileOwners.v1",
                        QVariantMap{{uuidText(a.id).toLower(), "v1"}, {uuidText(QUuid::createUuid()), "v2"}, {"junk", "v3"}});
    store();
    EXPECT_EQ(store().readOwnerMap(), (QMap<QString, QString>{{uuidText(a.id), "v1"}}));

    // recordCloudOwner: no pairing, or an existing owner, changes nothing.
    store().recordCloudOwner(b.id);
    EXPECT_EQ(store().readOwnerMap().size(), 1);
    // With a vault id set, recordCloudOwner() gives b the owner v9, while a keeps v1 because an
    // owner is not overwritten.
    CryptoMgr::shared().currVeskId = "v9";
    store().recordCloudOwner(a.id);
    store().recordCloudOwner(b.id);
    EXPECT_EQ(store().readOwnerMap(), (QMap<QString, QString>{{uuidText(a.id), "v1"}, {uuidText(b.id), "v9"}}));
    EXPECT_EQ(store().profilesOwnedBy("v9").size(), 1);
    EXPECT_EQ(store().profilesNotOwnedBy("v9").first().id, a.id);

    // Changed behind the store after it has loaded, and still noticed: the map is read from the
    // defaults on each call. An owner that is a number does not count, so both profiles are
    // unowned for the next step.
    defaults().setValue("tovi.cloudProfileOwners.v1", QVariantMap{{uuidText(a.id), 5}});
    EXPECT_TRUE(store().readOwnerMap().isEmpty());
    store().assignUnownedProfiles("v7");
    EXPECT_EQ(store().profilesOwnedBy("v7").size(), 2);
}

TEST_F(ProfileStorageTest, ReplaceCloudProfiles) {
    const VPNProfile mine = makeProfile("mine", VPNProtocol::openVPN, "client\n");
    const VPNProfile other = makeProfile("other", VPNProtocol::openVPN, "client\n");
    const VPNProfile unowned = makeProfile("unowned", VPNProtocol::openVPN, "client\n");
    // One profile belongs to the vault being replaced, one to another vault and one to none; only
    // the first may be removed.
    defaults().setValue("tovi.profiles", listBytes({mine.toJson(), other.toJson(), unowned.toJson()}));
    defaults().setValue("tovi.cloudProfileOwners.v1",
                        QVariantMap{{uuidText(mine.id), "v"}, {uuidText(other.id), "w"}});
    // An empty set for "v" removes what "v" owns and returns it, so the caller learns which
    // profiles went.
    const auto removed = *store().replaceCloudProfiles({}, "v");
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed.first().id, mine.id);
    ASSERT_EQ(store().profiles().size(), 2);
    EXPECT_EQ(store().profiles().at(0).id, other.id);
    // The entry of the removed profile is gone, and the unowned profile has not been given an
    // owner.
    EXPECT_EQ(store().readOwnerMap(), (QMap<QString, QString>{{uuidText(other.id), "w"}}));

    const VPNProfile incoming = makeProfile("in", VPNProtocol::openVPN, "client\n");
    EXPECT_TRUE(store().replaceCloudProfiles({incoming}, "v")->isEmpty());
    // A received profile that was not listed goes to the end, behind those that stay.
    EXPECT_EQ(store().profiles().last().id, incoming.id);
    EXPECT_EQ(store().readOwnerMap().value(uuidText(incoming.id)), "v");

    auto &mem = static_cast<MemoryUserDefaults &>(UserDefaults::shared());
    const int writes = mem.writeCount();
    store().replaceCloudProfiles({incoming}, "v"); // unchanged: no write
    EXPECT_EQ(mem.writeCount(), writes);
}

TEST_F(ProfileStorageTest, RemoveLoginAuthorizedProfiles) {
    // Node data is cleaned up even when no profile is stored, so these keys are set without one.
    // The last connection key belongs to no node and must survive.
    defaults().setValue("tovi.nodeActivity.7", QString("x"));
    defaults().setValue("tovi.hostedRegistrationPending.7", QString("x"));
    defaults().setValue("tovi.lastConnProfileId", QString("keep"));
    defaults().setValue("tovi.hostedPeerSyncNeededNodeIds", QVariantList{qint64(7)});
    int peerSyncChanges = 0;
    QObject::connect(&HostedNodeDefaults::shared(), &HostedNodeDefaults::hostedPeerSyncNeededDidChange,
                     [&] { ++peerSyncChanges; });
    EXPECT_TRUE(store().removeLoginAuthorizedProfiles().isEmpty());
    EXPECT_FALSE(defaults().contains("tovi.nodeActivity.7"));
    EXPECT_FALSE(defaults().contains("tovi.hostedRegistrationPending.7"));
    EXPECT_FALSE(defaults().contains("tovi.hostedPeerSyncNeededNodeIds"));
    EXPECT_TRUE(defaults().contains("tovi.lastConnProfileId"));
    // Clearing the pending list has to notify listeners, and once only.
    EXPECT_EQ(peerSyncChanges, 1);
    EXPECT_FALSE(defaults().contains("tovi.profiles")); // nothing saved

    VPNProfile builtIn = makeProfile("b", VPNProtocol::openVPN, "client\n");
    builtIn.isBuiltIn = true;
    // A hosted node id or the built-in flag is each enough to tie a profile to the login; the
    // plain profile has neither and stays.
    VPNProfile hosted = makeProfile("h", VPNProtocol::wireGuard, "[Interface]\nAddress = 10.0.0.2/32\n");
    hosted.hostedNodeId = 3;
    const VPNProfile plain = makeProfile("p", VPNProtocol::openVPN, "client\n");
    for (const auto &p : {builtIn, hosted, plain})
        ASSERT_TRUE(store().addOrUpdate(p));
    EXPECT_EQ(store().removeLoginAuthorizedProfiles(), (QSet<QUuid>{builtIn.id, hosted.id}));
    EXPECT_TRUE(logged("Removed 2 login-authorized profiles"));
    ASSERT_EQ(store().profiles().size(), 1);
    EXPECT_EQ(stored().size(), 1);
}
