/*
 * Runs the shared Keychain against an in-memory secret backend and checks what callers get, what
 * ends up stored and which backend calls were made. Secrets live together in one backend item, a
 * JSON blob with Base64 entries, and the Keychain answers from a cache once it has read that item.
 * A test sets a failure such as readStatus or writeStatus on the backend, acts on the Keychain,
 * then looks at the item, the log or the recorded calls. Installing a new Keychain drops the cache
 * and stands for a new process, while backend and defaults carry over. The migration tests clear
 * the done flag, so the first readable access moves old single items.
 */
#include "storage/Keychain.h"

#include "platform/secrets/SecretBackend.h"
#include "storage/PlainStore.h"
#include "storage/VPNProfile.h"
#include "support/ToviTest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

using namespace tovi;

namespace {

const QString kService = QStringLiteral("app.tovi.macos");
const QString kBlob = QStringLiteral("app.tovi.secrets.v1");

// Builds the bytes of a stored item without going through the Keychain, so a test can plant
// contents the Keychain would not write itself. Passing QJsonValue::Undefined leaves the version
// out. QJsonObject keeps its keys sorted, so equal input gives equal bytes.
QByteArray blob(const QJsonObject &entries, const QJsonValue &version = 1) {
    QJsonObject root{{"entries", entries}};
    if (!version.isUndefined())
        root.insert("version", version);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

class KeychainTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // The cast is unchecked, so shared() has to return a MemorySecretBackend at this point.
        // The pointer is borrowed and follows the backend, not the Keychain, which is why it stays
        // usable when a test installs a new Keychain.
        backend = &static_cast<MemorySecretBackend &>(SecretBackend::shared());
        // With the flag set, the first access does not scan for old items, so the call lists and
        // logs of these tests hold only what the test itself causes.
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    }
    Keychain &kc() { return Keychain::shared(); }
    // Finds the text anywhere within a line of the "app" category. The const_cast is there because
    // syslog() is not const while this helper is.
    bool logged(const QString &text) const {
        const QStringList lines = const_cast<KeychainTest *>(this)->syslog().texts("app");
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); });
    }
    // Reads the item straight from the backend, past the Keychain's cache, so a test can tell what
    // was written from what is merely remembered. No item gives nullopt, which differs from an
    // item with no entries.
    std::optional<SecretEntries> storedEntries() const {
        const auto raw = backend->get(kService, kBlob);
        if (!raw)
            return std::nullopt;
        const QJsonObject e = QJsonDocument::fromJson(*raw).object().value("entries").toObject();
        SecretEntries out;
        for (auto it = e.begin(); it != e.end(); ++it)
            out.insert(it.key(), QByteArray::fromBase64(it.value().toString().toLatin1()));
        return out;
    }
    MemorySecretBackend *backend = nullptr;
};

TEST_F(KeychainTest, FirstUseCreatesItemThroughUpdateThenAdd) {
    EXPECT_EQ(kc().storageState(), SecretStorageState::readable);
    EXPECT_FALSE(kc().data("qv.enc_sk"));
    backend->clearCalls();
    EXPECT_TRUE(kc().set("v", "qv.enc_sk"));
    // A write tries an update first and adds the item only when there is none to update, so the
    // first write shows up as two calls.
    EXPECT_EQ(backend->calls(), (QStringList{"update:" + kBlob, "add:" + kBlob}));
    // "dg==" is the Base64 form of the single byte "v": one byte gives two characters and two of
    // padding. The whole text is compared, so the sorted key order and compact form are part of
    // the stored format.
    EXPECT_EQ(backend->get(kService, kBlob), QByteArray(R"({"entries":{"qv.enc_sk":"dg=="},"version":1})"));

    backend->clearCalls();
    EXPECT_TRUE(kc().set("v", "qv.enc_sk")); // same bytes: no write
    EXPECT_TRUE(kc().data("qv.enc_sk") == QByteArray("v"));
    EXPECT_TRUE(backend->calls().isEmpty()); // served from the cache
}

TEST_F(KeychainTest, RemovingLastEntryDeletesItem) {
    ASSERT_TRUE(kc().set("v", "a"));
    EXPECT_TRUE(kc().remove("a"));
    // Once the map is empty the item itself is deleted; no blob with empty entries is left behind.
    EXPECT_FALSE(backend->get(kService, kBlob));
    EXPECT_EQ(kc().storageState(), SecretStorageState::readable);
    // Absence counts as proven here because the storage was read and found to hold nothing.
    // Compare the transient test, where the same question is answered with false.
    EXPECT_TRUE(kc().isMissing("a"));
    EXPECT_TRUE(kc().isMissing("anything"));
    backend->clearCalls();
    EXPECT_TRUE(kc().remove("a")); // absent: no write
    EXPECT_EQ(backend->count("remove"), 0);
}

TEST_F(KeychainTest, TransientStorageRefusesAndRereadsEachTime) {
    for (auto status : {SecretStatus::locked, SecretStatus::unavailable, SecretStatus::denied, SecretStatus::failed}) {
        SCOPED_TRACE(int(status));
        // A fresh instance per status is needed, since the previous round ended with a filled
        // cache and the uncertain flag set.
        SharedInstances::install<Keychain>(std::make_unique<Keychain>());
        backend->put(kService, kBlob, blob({{"k", "dg=="}}));
        backend->readStatus = status;
        backend->clearCalls();
        // Storage that cannot be read proves nothing about a key, so neither the stored "k" nor
        // the absent "other" may be reported missing. A caller who took "unreadable" for "missing"
        // could replace a secret that still exists.
        EXPECT_FALSE(kc().isMissing("k"));
        EXPECT_FALSE(kc().isMissing("other"));
        EXPECT_FALSE(kc().data("k"));
        EXPECT_FALSE(kc().set("x", "k"));
        EXPECT_TRUE(logged("[Keychain] Secrets storage unreadable; refusing write"));
        EXPECT_TRUE(logged("[Keychain] Secrets blob temporarily unreadable: " + QString::number(int(status))));
        // The result is deferred rather than failed, because the condition may pass and the
        // removal can be tried again later.
        EXPECT_EQ(kc().removeEntry("k"), SecretEntryRemoval::deferred);
        EXPECT_EQ(kc().storageState(), SecretStorageState::transient);
        // The six accesses so far are two isMissing calls, data, set, removeEntry and
        // storageState. One read for each shows that a transient failure is not cached.
        EXPECT_EQ(backend->count("read"), 6);
        EXPECT_TRUE(kc().identityStorageUncertain());
        // Unlocked later: picked up at the next access, the flag stays.
        backend->readStatus.reset();
        EXPECT_EQ(kc().data("k"), QByteArray("v"));
        // The flag records that this instance once failed to read the storage, so a later good
        // read does not clear it.
        EXPECT_TRUE(kc().identityStorageUncertain());
        backend->put(kService, kBlob, {});
    }
}

// Separates blobs that decode from blobs that count as corrupt. A higher version number is
// accepted if the entries fit, while a missing version or one given as text is not. One bad entry
// condemns the whole blob, and the Base64 has to be strict: "dg" without its padding fails
// although "dg==" decodes to "v".
TEST_F(KeychainTest, BlobDecodeTable) {
    struct Case {
        const char *what;
        QByteArray bytes;
        bool corrupt;
    } cases[] = {
        {"version 2", blob({{"k", "dg=="}}, 2), false},
        {"no version", blob({{"k", "dg=="}}, QJsonValue::Undefined), true},
        {"text version", blob({{"k", "dg=="}}, "1"), true},
        {"bad base64", blob({{"k", "d*=="}}), true},
        {"unpadded base64", blob({{"k", "dg"}}), true},
        {"entry not text", blob({{"k", 5}}), true},
        {"entries not object", R"({"entries":[],"version":1})", true},
        {"not JSON", "garbage", true},
        {"empty data", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SharedInstances::install<Keychain>(std::make_unique<Keychain>());
        backend->put(kService, kBlob, c.bytes);
        if (c.corrupt) {
            EXPECT_EQ(kc().storageState(), SecretStorageState::corrupt);
            EXPECT_FALSE(kc().data("k"));
            // Unlike locked storage, a corrupt blob does not mend itself by waiting, so the
            // removal is failed and not deferred.
            EXPECT_EQ(kc().removeEntry("k"), SecretEntryRemoval::failed);
            EXPECT_FALSE(kc().set("x", "k"));
            EXPECT_EQ(backend->get(kService, kBlob), c.bytes); // never overwritten
            EXPECT_TRUE(logged("[Keychain] Secrets blob is corrupt (read succeeded, decode failed); explicit reset required"));
        } else {
            EXPECT_EQ(kc().data("k"), QByteArray("v"));
        }
    }
}

TEST_F(KeychainTest, WriteFailureKeepsCacheEqualToItem) {
    ASSERT_TRUE(kc().set("1", "a"));
    ASSERT_TRUE(kc().set("x", "other"));
    // From here the backend refuses updates and adds, while removing the item is governed by
    // removeStatus.
    backend->writeStatus = SecretStatus::failed;
    EXPECT_FALSE(kc().set("2", "a"));
    // The number is the status as the backend reports it, here failed as -5. The key is the
    // account name without its "app.tovi." prefix.
    EXPECT_TRUE(logged("[Keychain] SecItemUpdate failed: -5 key=secrets.v1"));
    // The cache takes a new value only after the backend has accepted it. If it changed first,
    // this would return "2" while the item still held "1".
    EXPECT_EQ(kc().data("a"), QByteArray("1"));
    EXPECT_EQ(kc().removeEntry("a"), SecretEntryRemoval::failed);
    EXPECT_TRUE(logged("[Keychain] Entry removal failed"));
    backend->writeStatus.reset();
    // This leaves "a" as the only entry, so removing it next means deleting the item instead of
    // updating it, and the other failure path is reached.
    ASSERT_TRUE(kc().remove("other"));
    backend->removeStatus = SecretStatus::locked;
    EXPECT_FALSE(kc().remove("a")); // last entry: a delete that fails
    EXPECT_TRUE(logged("[Keychain] SecItemDelete failed: -2 key=secrets.v1"));
    EXPECT_EQ(kc().data("a"), QByteArray("1"));
}

TEST_F(KeychainTest, IdentityKeysNeedExactly32Bytes) {
    // One byte short, one byte long and empty, each tried in the first and in the second position
    // with a valid key beside it.
    for (int n : {31, 33, 0}) {
        backend->clearCalls();
        EXPECT_FALSE(kc().saveIdentityKeys(QByteArray(n, 'a'), QByteArray(32, 'b')));
        EXPECT_FALSE(kc().saveIdentityKeys(QByteArray(32, 'a'), QByteArray(n, 'b')));
        // The lengths are checked before storage is touched, so a bad pair causes no backend call
        // at all.
        EXPECT_TRUE(backend->calls().isEmpty());
    }
    backend->clearCalls();
    EXPECT_TRUE(kc().saveIdentityKeys(QByteArray(32, 'a'), QByteArray(32, 'b')));
    EXPECT_EQ(backend->count("add") + backend->count("update"), 2); // one write: update miss + add
    // Both keys went in with the same write, so there is no moment at which the item holds one
    // half of a new pair.
    EXPECT_EQ(storedEntries()->size(), 2);
}

TEST_F(KeychainTest, ResetCorruptStorage) {
    backend->put(kService, kBlob, blob({{"k", "dg=="}}));
    // A reset destroys secrets, so it needs proof of corruption: a read that succeeded and bytes
    // that do not decode. A readable blob is refused here, and a locked one just below.
    EXPECT_EQ(kc().resetCorruptStorage(), CorruptResetResult::refused);
    EXPECT_TRUE(backend->get(kService, kBlob));
    backend->readStatus = SecretStatus::locked;
    EXPECT_EQ(kc().resetCorruptStorage(), CorruptResetResult::refused);
    // get() still hands out the bytes while readStatus is locked, so the test can see that the
    // item survived.
    EXPECT_TRUE(backend->get(kService, kBlob));
    EXPECT_TRUE(logged("[Keychain] Secure storage reset refused or failed"));

    backend->readStatus.reset();
    backend->put(kService, kBlob, "junk");
    EXPECT_TRUE(kc().identityStorageUncertain());
    EXPECT_EQ(kc().resetCorruptStorage(), CorruptResetResult::deleted);
    EXPECT_FALSE(backend->get(kService, kBlob));
    // Once the deletion is confirmed the storage is known to be empty, so the doubt is gone and
    // the write below is accepted.
    EXPECT_FALSE(kc().identityStorageUncertain());
    EXPECT_TRUE(kc().set("v", "k"));

    // Deleted, but the confirming read fails.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    backend->put(kService, kBlob, "junk");
    // These statuses are used up one per read. The first lets the reset see "junk" and find it
    // corrupt, the second hits the read that should confirm the item is gone.
    backend->nextReads = {SecretStatus::success, SecretStatus::locked};
    EXPECT_EQ(kc().resetCorruptStorage(), CorruptResetResult::deletedUnconfirmed);
    EXPECT_TRUE(logged("[Keychain] Secrets blob deleted but its absence could not be confirmed"));
}

TEST_F(KeychainTest, ProfileEntriesAndReplace) {
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid();
    const QString A = uuidText(a), B = uuidText(b), C = uuidText(c);
    // The UUID part of the key is compared as a value, so lower case still matches profile a.
    EXPECT_TRUE(Keychain::isProfileEntry("profile_secret_v1_" + A.toLower(), {a}));
    EXPECT_TRUE(Keychain::isProfileEntry("vpn_pin_" + A, {a}));
    EXPECT_FALSE(Keychain::isProfileEntry("vpn_pin_" + A, {b}));
    // QUuid itself parses text in braces, so the key check has to be stricter than a plain parse
    // to turn this form down.
    EXPECT_FALSE(Keychain::isProfileEntry("vpn_pin_{" + A + "}", {a}));
    EXPECT_FALSE(Keychain::isProfileEntry("qv.enc_sk", {a}));

    ASSERT_TRUE(kc().set("bundleA", "profile_secret_v1_" + A));
    ASSERT_TRUE(kc().set("pinB", "vpn_pin_" + B));
    ASSERT_TRUE(kc().set("pinC", "vpn_pin_" + C));
    ASSERT_TRUE(kc().set("bad", "vpn_pin_not-a-uuid"));
    ASSERT_TRUE(kc().set("sk", "qv.enc_sk"));
    // Profile C is not asked for, the malformed key belongs to no profile and "qv.enc_sk" is no
    // profile entry, so two of the five entries remain.
    EXPECT_EQ(kc().profileSecretEntries({a, b}).keys(), (QStringList{"profile_secret_v1_" + A, "vpn_pin_" + B}));

    // Remote equals what is stored for its profiles and nothing is dropped... except
    // C (in neither set) and the malformed key, which makes it write.
    backend->clearCalls();
    const SecretEntries remote{{"profile_secret_v1_" + A, "bundleA2"}, {"vpn_pin_" + C, "ignored"}};
    // The second argument names profiles whose stored entries stay, the third those whose entries
    // come from remote. So A becomes "bundleA2" and B keeps "pinB". C is in neither set: its
    // stored pin goes, and the remote value for it is not taken up either.
    EXPECT_TRUE(kc().replaceProfileSecrets(remote, {b}, {a}));
    // Entries that are not profile secrets, here "qv.enc_sk", pass through the replacement
    // untouched.
    EXPECT_EQ(*storedEntries(), (SecretEntries{{"profile_secret_v1_" + A, "bundleA2"}, {"vpn_pin_" + B, "pinB"}, {"qv.enc_sk", "sk"}}));

    backend->clearCalls();
    EXPECT_TRUE(kc().replaceProfileSecrets({{"profile_secret_v1_" + A, "bundleA2"}}, {b}, {a}));
    // Repeating the replacement gives the map that is already stored, so nothing is written.
    EXPECT_EQ(backend->count("update") + backend->count("add"), 0);
}

TEST_F(KeychainTest, CombinedRemoval) {
    using R = SecretEntryRemoval;
    // The worst single result decides: failed outranks deferred, which outranks removed. An empty
    // list has nothing left to remove and therefore counts as removed.
    EXPECT_EQ(combined({}), R::removed);
    EXPECT_EQ(combined({R::removed, R::deferred, R::failed}), R::failed);
    EXPECT_EQ(combined({R::removed, R::deferred}), R::deferred);
    EXPECT_EQ(combined({R::removed, R::removed}), R::removed);
}

TEST_F(KeychainTest, FailedRemovalIsRetriedOnNextAccess) {
    ASSERT_TRUE(kc().set("1", "a"));
    // The second entry makes the removal of "a" an update of the item, which writeStatus can
    // block. With "a" alone it would be a delete.
    ASSERT_TRUE(kc().set("2", "b"));
    backend->writeStatus = SecretStatus::locked;
    EXPECT_FALSE(kc().removeEventually("a"));
    // The failed removal is remembered by key, and later accesses work through this set.
    EXPECT_EQ(kc().pendingRemovals(), QSet<QString>{"a"});
    EXPECT_EQ(kc().data("a"), QByteArray("1")); // still there, the retry failed
    backend->clearCalls();
    EXPECT_EQ(kc().data("a"), QByteArray("1")); // reads do not retry at once
    EXPECT_EQ(backend->count("update"), 0);
    backend->writeStatus.reset();
    // The clock is the test's own. Thirty seconds are enough for the next access to try the
    // removal again.
    advance(30);
    EXPECT_FALSE(kc().data("a")); // this access retried the removal
    EXPECT_TRUE(kc().pendingRemovals().isEmpty());
    EXPECT_EQ(*storedEntries(), (SecretEntries{{"b", "2"}}));

    // A newer write of the same key cancels the pending removal.
    backend->removeStatus = SecretStatus::locked; // "b" is the last entry
    EXPECT_FALSE(kc().removeEventually("b"));
    backend->removeStatus.reset();
    // Were the key still pending, a late retry would delete the value written here.
    EXPECT_TRUE(kc().set("3", "b"));
    EXPECT_EQ(kc().data("b"), QByteArray("3"));
}

TEST_F(KeychainTest, StorageBecameReadableIsAnnouncedOnce) {
    int announced = 0;
    QObject::connect(&kc(), &Keychain::storageBecameReadable, [&] { ++announced; });
    // The announcement needs an unreadable phase first; it marks the change from unreadable to
    // readable, not each successful load.
    backend->readStatus = SecretStatus::locked;
    kc().warmUp();
    kc().warmUp();
    EXPECT_EQ(announced, 0);
    backend->readStatus.reset();
    kc().warmUp();
    kc().warmUp();
    EXPECT_EQ(announced, 1);
}

// Eight threads each add 1 to the same entry 25 times, so the counter has to end at 200. If the
// read and the write were separate steps, two threads could both read 7 and both store 8, and the
// total would fall short.
TEST_F(KeychainTest, ModifyEntryIsOneReadModifyWrite) {
    constexpr int threads = 8, rounds = 25;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([&] {
            for (int i = 0; i < rounds; ++i) {
                kc().modifyEntry("counter", [](const std::optional<QByteArray> &cur) {
                    // The first call finds no entry and counts from 0.
                    const int n = cur ? cur->toInt() : 0;
                    return Keychain::EntryChange::set(QByteArray::number(n + 1));
                });
            }
        }));
        workers.back()->start();
    }
    // A QThread must not be destroyed while it runs, so each worker is waited for before the
    // vector goes away.
    for (auto &w : workers)
        w->wait();
    EXPECT_EQ(kc().data("counter"), QByteArray::number(threads * rounds));

    EXPECT_EQ(kc().modifyEntry("counter", [](auto &) { return Keychain::EntryChange::keep(); }),
              Keychain::ModifyResult::unchanged);
    EXPECT_EQ(kc().modifyEntry("counter", [](auto &) { return Keychain::EntryChange::remove(); }),
              Keychain::ModifyResult::written);
    backend->readStatus = SecretStatus::locked;
    // The old instance has the entries in its cache and would not read again, so a new one is
    // needed to meet the locked backend.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    bool called = false;
    EXPECT_EQ(kc().modifyEntry("x", [&](auto &) { called = true; return Keychain::EntryChange::set("1"); }),
              Keychain::ModifyResult::unreadable);
    // The callback is not run on unreadable storage. It could only be given "no value", which it
    // would take for an absent entry.
    EXPECT_FALSE(called);
}

TEST_F(KeychainTest, SortedJSONData) {
    // Keys are sorted in the nested object as well, there is no white space, and the slash is not
    // escaped.
    EXPECT_EQ(sortedJSONData(QJsonObject{{"b", 1}, {"a", QJsonObject{{"z", true}, {"y", "s/t"}}}}),
              QByteArray(R"({"a":{"y":"s/t","z":true},"b":1})"));
}

// ---- legacy move ----

class LegacyMigrationTest : public KeychainTest {
protected:
    // The base class sets the done flag, so it can be removed only after the base SetUp has run.
    void SetUp() override {
        KeychainTest::SetUp();
        defaults().remove(Keychain::legacyMigrationDoneKey);
    }
};

TEST_F(LegacyMigrationTest, NoOldItemsSetsDoneFlagSilently) {
    kc().warmUp();
    EXPECT_TRUE(defaults().boolValue(Keychain::legacyMigrationDoneKey));
    EXPECT_EQ(backend->count("list"), 1);
    EXPECT_TRUE(syslog().texts("app").isEmpty());
    // The done flag lives in the defaults and outlasts the instance, so the second Keychain does
    // not list the old items again.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>()); // next process
    kc().warmUp();
    EXPECT_EQ(backend->count("list"), 1);
}

TEST_F(LegacyMigrationTest, MovesSecretsAndIdentifiers) {
    backend->put(kService, "app.tovi.qv.enc_sk", "SK");
    backend->put(kService, "app.tovi.qv.app_id", "APP");
    backend->put(kService, "other.account", "left alone");
    backend->clearCalls();
    // The migration runs inside this first access, before the value is looked up.
    EXPECT_EQ(kc().data("qv.enc_sk"), QByteArray("SK"));
    EXPECT_EQ(PlainStore::shared().data("qv.app_id"), QByteArray("APP"));
    // The moved identifier keeps its raw bytes and is not turned into text; PlainStore can read
    // either type.
    EXPECT_EQ(defaults().value("app.tovi.plain.qv.app_id").typeId(), QMetaType::QByteArray);
    QStringList removes;
    for (const QString &c : backend->calls())
        if (c.startsWith("remove:"))
            removes << c;
    // Old items go in sorted order of their account names. "other.account" lacks the "app.tovi."
    // prefix and is left out.
    EXPECT_EQ(removes, (QStringList{"remove:app.tovi.qv.app_id", "remove:app.tovi.qv.enc_sk"}));
    EXPECT_TRUE(logged("[Keychain] Legacy migration completed: items=2"));
    EXPECT_TRUE(defaults().boolValue(Keychain::legacyMigrationDoneKey));
    EXPECT_TRUE(backend->get(kService, "other.account"));
}

TEST_F(LegacyMigrationTest, ExistingValuesWin) {
    PlainStore::shared().set(QStringLiteral("mine"), "qv.app_id");
    backend->put(kService, kBlob, blob({{"qv.enc_sk", QString::fromLatin1(QByteArray("NEW").toBase64())}}));
    // Taken before the old items are added, so the comparison below shows that the migration left
    // the blob byte for byte as it was.
    const QByteArray before = *backend->get(kService, kBlob);
    backend->put(kService, "app.tovi.qv.enc_sk", "OLD");
    backend->put(kService, "app.tovi.qv.app_id", "old");
    kc().warmUp();
    EXPECT_EQ(PlainStore::shared().string("qv.app_id"), QStringLiteral("mine"));
    EXPECT_EQ(kc().data("qv.enc_sk"), QByteArray("NEW"));
    EXPECT_EQ(backend->get(kService, kBlob), before); // no blob write
    // An old item is deleted even when its value lost to a newer one, otherwise it would turn up
    // in the next scan.
    EXPECT_FALSE(backend->get(kService, "app.tovi.qv.enc_sk"));
    EXPECT_FALSE(backend->get(kService, "app.tovi.qv.app_id"));
}

TEST_F(LegacyMigrationTest, UnreadableItemStaysAndRetriesNextLaunch) {
    backend->put(kService, "app.tovi.qv.enc_sk", "SK");
    backend->put(kService, "app.tovi.qv.sign_sk", "SIGN");
    backend->readFailures.insert("app.tovi.qv.sign_sk", SecretStatus::locked);
    // One old key could not be read, so its absence from the blob does not mean the identity lacks
    // it.
    EXPECT_TRUE(kc().identityStorageUncertain());
    EXPECT_EQ(kc().data("qv.enc_sk"), QByteArray("SK"));
    EXPECT_TRUE(backend->get(kService, "app.tovi.qv.sign_sk"));
    // The migration works item by item: what could be read is moved and deleted, and the unread
    // item stays behind with the done flag unset.
    EXPECT_FALSE(backend->get(kService, "app.tovi.qv.enc_sk"));
    EXPECT_FALSE(defaults().boolValue(Keychain::legacyMigrationDoneKey));
    EXPECT_TRUE(logged("[Keychain] Failed to read legacy item; skipping: qv.sign_sk"));
    EXPECT_TRUE(logged("[Keychain] Legacy migration partially completed; unread items will retry on next launch"));
}

TEST_F(LegacyMigrationTest, DeferredWhenNothingReadable) {
    backend->put(kService, "app.tovi.qv.sign_sk", "SIGN");
    backend->readFailures.insert("app.tovi.qv.sign_sk", SecretStatus::locked);
    EXPECT_TRUE(kc().identityStorageUncertain());
    EXPECT_TRUE(logged("[Keychain] Legacy scan failed; migration deferred to the next launch"));
    EXPECT_FALSE(defaults().boolValue(Keychain::legacyMigrationDoneKey));

    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    backend->readFailures.clear();
    // Now the listing itself fails, whereas before it was the reading of a listed item. The log
    // shows unavailable as -3.
    backend->listStatus = SecretStatus::unavailable;
    kc().warmUp();
    EXPECT_TRUE(logged("[Keychain] Legacy query failed: -3"));
}

TEST_F(LegacyMigrationTest, BlobWriteFailurePreservesOldItems) {
    backend->put(kService, "app.tovi.qv.enc_sk", "SK");
    backend->put(kService, "app.tovi.qv.app_id", "APP");
    backend->writeStatus = SecretStatus::failed;
    EXPECT_FALSE(kc().data("qv.enc_sk"));
    EXPECT_TRUE(backend->get(kService, "app.tovi.qv.enc_sk"));
    EXPECT_TRUE(backend->get(kService, "app.tovi.qv.app_id"));
    // The blob is written before the plain values. When that write fails, neither store has
    // changed and both old items are still there for another try.
    EXPECT_FALSE(PlainStore::shared().data("qv.app_id"));
    EXPECT_TRUE(logged("[Keychain] Failed to write legacy secrets into new blob; preserving legacy data"));
    EXPECT_FALSE(defaults().boolValue(Keychain::legacyMigrationDoneKey));
}

TEST_F(LegacyMigrationTest, RunsAtFirstReadableLoad) {
    backend->put(kService, "app.tovi.qv.enc_sk", "SK");
    backend->readStatus = SecretStatus::locked;
    kc().warmUp();
    // While the blob is unreadable the migration cannot know which values already exist, so it
    // does not even list the old items.
    EXPECT_EQ(backend->count("list"), 0);
    backend->readStatus.reset();
    EXPECT_EQ(kc().data("qv.enc_sk"), QByteArray("SK"));
    EXPECT_EQ(backend->count("list"), 1);
}

TEST(LegacyMigrationPlanTest, Table) {
    // Stands for a PlainStore without values, so no scanned plain item is held back by an existing
    // one.
    auto noPlain = [](const QString &) { return std::optional<QByteArray>(); };
    // No scan result, or an empty one marked incomplete, defers the move. Only an empty and
    // complete scan means there is nothing to do.
    const auto deferred = planLegacyMigration(std::nullopt, false, {}, Keychain::secretKeys, Keychain::plainKeys, noPlain);
    EXPECT_EQ(deferred.kind, LegacyMigrationPlan::Kind::deferred);
    EXPECT_EQ(planLegacyMigration(SecretEntries{}, false, {}, Keychain::secretKeys, Keychain::plainKeys, noPlain).kind,
              LegacyMigrationPlan::Kind::deferred);
    EXPECT_EQ(planLegacyMigration(SecretEntries{}, true, {}, Keychain::secretKeys, Keychain::plainKeys, noPlain).kind,
              LegacyMigrationPlan::Kind::nothing);
    const SecretEntries scanned{{"vpn_pin_X", "1"}, {"qv.nickname", "n"}, {"tovi.api_token", "t"}, {"custom", "c"}};
    // "qv.nickname" goes to the plain items and the other three to the blob, even "custom", which
    // stands for a key in neither list. As the blob already has "custom", its value "kept" beats
    // the scanned "c". The four old items are due for deletion whichever value won.
    const auto plan = planLegacyMigration(scanned, true, {{"custom", "kept"}}, Keychain::secretKeys,
                                          Keychain::plainKeys, noPlain);
    EXPECT_EQ(plan.kind, LegacyMigrationPlan::Kind::plan);
    EXPECT_EQ(plan.plainItems, (QMap<QString, QByteArray>{{"qv.nickname", "n"}}));
    EXPECT_EQ(plan.entries, (SecretEntries{{"vpn_pin_X", "1"}, {"tovi.api_token", "t"}, {"custom", "kept"}}));
    EXPECT_EQ(plan.deleteKeys, (QStringList{"custom", "qv.nickname", "tovi.api_token", "vpn_pin_X"}));
}

TEST_F(KeychainTest, WorkRunsOnAWorkerThread) {
    ASSERT_TRUE(kc().set("v", "k"));
    QThread *caller = QThread::currentThread();
    // The task returns the value together with the thread it ran on, so the comparison below does
    // not depend on timing.
    const auto [value, thread] = test::runTask(Keychain::onWorker([] {
        return std::make_pair(Keychain::shared().data("k"), QThread::currentThread());
    }), clock());
    EXPECT_EQ(value, QByteArray("v"));
    EXPECT_NE(thread, caller);
}
