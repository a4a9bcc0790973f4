/*
 * Checks how the crypto manager creates, stores, restores and drops the device identity, the
 * pairing and the account key. The first crypto() call in a test makes the manager and its keys,
 * so stored state that must exist earlier is planted before that call. To imitate a restart, a
 * test installs a new CryptoMgr and calls start(), which leaves the keychain and plain store as
 * the only carriers of state. The account key tests play the vault's side with libsodium directly,
 * so the manager's results are compared with independently built boxes.
 */
#include "CompanionTest.h"

#include "app/AppState.h"

#include <sodium.h>

using namespace tovi;

namespace {

QByteArray random(int n) {
    QByteArray b(n, '\0');
    randombytes_buf(b.data(), size_t(n));
    return b;
}

// A libsodium box key pair standing for the vault or a stranger. Both buffers get their 32 bytes
// before the constructor body runs, as crypto_box_keypair writes straight into them.
struct BoxPair {
    QByteArray pk = QByteArray(32, '\0'), sk = QByteArray(32, '\0');
    BoxPair() { crypto_box_keypair(reinterpret_cast<unsigned char *>(pk.data()), reinterpret_cast<unsigned char *>(sk.data())); }
};

// What the vault sends: nonce, then the box of `plain` for `recipientPk`.
QByteArray boxFor(const QByteArray &plain, const QByteArray &recipientPk, const QByteArray &senderSk) {
    QByteArray nonce = random(24);
    // The box is 16 bytes longer than its content because of the authenticator. A 32-byte key thus
    // travels as 24 + 32 + 16 = 72 bytes.
    QByteArray out(plain.size() + 16, '\0');
    crypto_box_easy(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(plain.constData()),
                    quint64(plain.size()), reinterpret_cast<const unsigned char *>(nonce.constData()),
                    reinterpret_cast<const unsigned char *>(recipientPk.constData()),
                    reinterpret_cast<const unsigned char *>(senderSk.constData()));
    return nonce + out;
}

} // namespace

class CryptoMgrStartTest : public test::CompanionTest {};

// The first run must generate and store both secrets; the second must load them and arrive at the
// same public keys without generating again.
TEST_F(CryptoMgrStartTest, FirstStartGeneratesThenSecondStartLoads) {
    ASSERT_TRUE(crypto().hasCompleteIdentity());
    EXPECT_TRUE(logged("[CryptoMgr] Saved complete pairing identity"));
    const auto encSk = keychain().data("qv.enc_sk");
    const auto seed = keychain().data("qv.sign_sk");
    ASSERT_TRUE(encSk && seed);
    EXPECT_EQ(encSk->size(), 32);
    EXPECT_EQ(seed->size(), 32);
    const QByteArray pk = *crypto().encPk();
    const QByteArray signPk = *crypto().signPk();

    // A new instance has no keys in memory, so equal public keys below can only come from the
    // keychain.
    SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
    crypto().start();
    EXPECT_TRUE(logged("[CryptoMgr] Has keys but not logged in, ready for pairing"));
    EXPECT_EQ(*crypto().encPk(), pk);
    EXPECT_EQ(*crypto().signPk(), signPk);
    EXPECT_EQ(*CryptoMgr::encSk2Pk(*encSk), pk);
    EXPECT_TRUE(crypto().encKeyIsUserKey && crypto().signKeyIsUserKey);
}

// Generating new keys over the remains of an older identity would destroy them. Each case plants
// one such trace and expects the manager to stay without an identity and leave the stored secrets
// byte for byte as they were.
TEST_F(CryptoMgrStartTest, TracesOfAnEarlierIdentityBlockGeneration) {
    struct Case {
        const char *name;
        std::function<void(test::CompanionTest &)> arrange;
    };
    const QList<Case> cases{
        {"only the box key", [](auto &) { Keychain::shared().set(QByteArray(32, 'e'), "qv.enc_sk"); }},
        {"only the seed", [](auto &) { Keychain::shared().set(QByteArray(32, 's'), "qv.sign_sk"); }},
        {"a stored app id", [](auto &) { PlainStore::shared().set(QStringLiteral("A1"), "qv.app_id"); }},
        {"a pending sign-out", [](auto &) { PlainStore::shared().set(QStringLiteral("A1"), "qv.pending_sso_logout_app_id"); }},
        {"a short seed with a box key", [](auto &) {
             Keychain::shared().set(QByteArray(32, 'e'), "qv.enc_sk");
             // One byte short of the 32 a seed needs, so the pair is incomplete although both
             // entries exist.
             Keychain::shared().set(QByteArray(31, 's'), "qv.sign_sk");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SharedInstances::resetAll();
        // The fixture is rebuilt by hand for each case, so that neither stored entries nor log
        // lines of the previous case can satisfy the checks.
        TearDown();
        SetUp();
        c.arrange(*this);
        // Taken after the trace is planted but before crypto() first runs, so any write by the
        // manager would show as a difference.
        const auto before = secrets().get(Keychain::keychainService, "app.tovi.secrets.v1");
        (void)crypto();
        EXPECT_TRUE(logged("[CryptoMgr] Incomplete pairing identity; awaiting explicit recovery"));
        EXPECT_FALSE(logged("[CryptoMgr] Saved complete pairing identity"));
        EXPECT_EQ(secrets().get(Keychain::keychainService, "app.tovi.secrets.v1"), before);
        EXPECT_FALSE(crypto().hasCompleteIdentity());
    }
}

// A locked keyring looks like an incomplete identity at first. The manager must not generate keys
// then, and must load the stored ones once reading works again.
TEST_F(CryptoMgrStartTest, LockedKeyringIsLoadedOnceItOpens) {
    // An identity stored by an earlier run, behind a keyring still locked at login.
    {
        CryptoMgr earlier;
        earlier.start();
    }
    const QByteArray storedPk = *CryptoMgr::encSk2Pk(*keychain().data("qv.enc_sk"));
    // A new keychain object holds nothing read before the lock, so the next read has to go to the
    // backend.
    SharedInstances::install<Keychain>(std::make_unique<Keychain>());
    secrets().readStatus = SecretStatus::locked;
    SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
    crypto().start();
    EXPECT_TRUE(logged("[CryptoMgr] Incomplete pairing identity; awaiting explicit recovery"));
    EXPECT_FALSE(crypto().hasCompleteIdentity());

    secrets().readStatus.reset();
    keychain().warmUp(); // the first read after the unlock announces it
    // Lets the announcement reach the manager before its identity is checked.
    settle();
    ASSERT_TRUE(crypto().hasCompleteIdentity());
    EXPECT_EQ(*crypto().encPk(), storedPk);
    EXPECT_EQ(loggedCount("[CryptoMgr] Saved complete pairing identity"), 1); // only the earlier run's
}

TEST_F(CryptoMgrStartTest, StoredPairingIsRestored) {
    (void)crypto(); // makes the keys
    // Stored unsorted on purpose; the restored capabilities are compared as a set, so order
    // doesn't matter.
    storePairing("sso,ap");
    plain().set(QByteArray(32, 'k'), "qv.vesk_enc_pk");
    SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
    crypto().start();
    EXPECT_EQ(crypto().connId(), "app.A1");
    EXPECT_EQ(crypto().appCapabilities, (QSet<QString>{"sso", "ap"}));
    EXPECT_EQ(crypto().veskEncPk, QByteArray(32, 'k'));
    EXPECT_TRUE(logged("[CryptoMgr] Loaded Vesk encrypt pk"));
    EXPECT_TRUE(logged("[CryptoMgr] Restored AP connection"));
}

// A stored pairing counts only with the "sso" capability and a non-empty vault id. The first pair
// lacks "sso", the second has an empty vault id, and both end with no capabilities and a temporary
// id.
TEST_F(CryptoMgrStartTest, CapabilitiesWithoutSsoOrIdsAreDropped) {
    (void)crypto();
    for (const auto &[caps, vault] : QList<std::pair<QString, QString>>{{"ap,app_data", "V1"}, {"ap,sso", ""}}) {
        storePairing(caps, "A1", vault);
        SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
        crypto().start();
        EXPECT_TRUE(crypto().appCapabilities.isEmpty()) << caps.toStdString();
        EXPECT_EQ(crypto().idType, "tmp");
        EXPECT_EQ(plain().string("qv.capabilities"), caps); // left in place
    }
}

// The pairing itself is valid here, so the 31-byte length is the only reason for the key to be
// ignored.
TEST_F(CryptoMgrStartTest, ShortVaultKeyIsIgnored) {
    (void)crypto();
    storePairing("sso");
    plain().set(QByteArray(31, 'k'), "qv.vesk_enc_pk");
    SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
    crypto().start();
    EXPECT_FALSE(crypto().veskEncPk);
    EXPECT_FALSE(logged("[CryptoMgr] Loaded Vesk encrypt pk"));
}

class CryptoMgrSessionTest : public test::CompanionTest {};

// The capabilities come in as an unordered set and are stored as a sorted, comma-separated string.
// Pairing also raises the session generation by exactly one, which is what makes results from the
// earlier session recognisable as stale.
TEST_F(CryptoMgrSessionTest, PairingStoresSortedCapabilitiesAndAdvancesTheGeneration) {
    CryptoMgr &c = crypto();
    const qint64 g = c.sessionGeneration();
    c.saveAppPairing("A7", "V7", "Nick", "Tovi host", {"sso", "app_data", "ap"});
    EXPECT_EQ(plain().string("qv.capabilities"), "ap,app_data,sso");
    EXPECT_EQ(plain().string("qv.app_name"), "Tovi host");
    EXPECT_EQ(c.connId(), "app.A7");
    EXPECT_EQ(c.sessionGeneration(), g + 1);
    ASSERT_TRUE(c.saveKeysAsPermanent());
    EXPECT_TRUE(logged("[CryptoMgr] Keys saved as permanent, connId: app.A7"));
}

// The refusal comes before anything is stored: neither an app id nor a connection id appears.
TEST_F(CryptoMgrSessionTest, PairingWithoutSsoChangesNothing) {
    crypto().saveAppPairing("A7", "V7", "Nick", "n", {"ap"});
    EXPECT_TRUE(logged("[CryptoMgr] App authorization missing required SSO capability"));
    EXPECT_FALSE(plain().string("qv.app_id"));
    EXPECT_FALSE(crypto().connId());
}

TEST_F(CryptoMgrSessionTest, PermanentKeysBeforeAnyIdLogNil) {
    ASSERT_TRUE(crypto().saveKeysAsPermanent());
    EXPECT_TRUE(logged("[CryptoMgr] Keys saved as permanent, connId: nil"));
}

// A temporary id takes effect only until pairing. "123" gives "tmp.123", but "456" arrives after
// the pairing and leaves "app.A1" in place.
TEST_F(CryptoMgrSessionTest, TmpIdOnlyWhileTemporary) {
    CryptoMgr &c = crypto();
    c.setTmpId("123");
    EXPECT_EQ(c.connId(), "tmp.123");
    c.saveAppPairing("A1", "V1", "N", "n", {"sso"});
    c.setTmpId("456");
    EXPECT_EQ(c.connId(), "app.A1");
}

// Ending the session drops the connection id and the vault key, in memory and in the store, while
// the device's own keys survive for the next pairing.
TEST_F(CryptoMgrSessionTest, ClearLocalSessionKeepsTheKeyPairs) {
    CryptoMgr &c = crypto();
    const QByteArray pk = *c.encPk();
    c.saveAppPairing("A1", "V1", "N", "n", {"sso"});
    c.saveVeskEncPk(QByteArray(32, 'v'));
    c.clearLocalSession();
    EXPECT_FALSE(c.connId());
    EXPECT_EQ(*c.encPk(), pk);
    EXPECT_FALSE(c.veskEncPk);
    EXPECT_FALSE(plain().data("qv.vesk_enc_pk"));
    EXPECT_TRUE(keychain().data("qv.enc_sk"));
}

TEST_F(CryptoMgrSessionTest, VaultKeyOfWrongLengthIsRefused) {
    crypto().saveVeskEncPk(QByteArray(31, 'v'));
    EXPECT_TRUE(logged("[CryptoMgr] Invalid Vesk encrypt pk length: 31"));
    EXPECT_FALSE(crypto().veskEncPk);
}

// Only the copy in memory goes; the keychain entry is still there afterwards.
TEST_F(CryptoMgrSessionTest, DiscardForgetsTheKeysButNotTheKeychain) {
    crypto().discardPairingIdentity();
    EXPECT_FALSE(crypto().hasCompleteIdentity());
    EXPECT_TRUE(keychain().data("qv.enc_sk"));
    EXPECT_TRUE(logged("[CryptoMgr] Discarded in-memory pairing identity after secure storage reset"));
}

TEST_F(CryptoMgrSessionTest, EncSk2PkRefusesOtherLengths) {
    EXPECT_FALSE(CryptoMgr::encSk2Pk(QByteArray(31, 'x')));
    EXPECT_TRUE(logged("[CryptoMgr] encSk2Pk: Invalid length 31, expected 32"));
}

class AccountKeyTest : public test::CompanionTest {
protected:
    // A paired device with two-factor access and a pinned vault key.
    BoxPair vault;
    // Pairs under V1 and A1, the ids the records below are checked against. A failed ASSERT leaves
    // only this helper, not the calling test.
    void pair(const QSet<QString> &caps = {"sso", "ap"}) {
        crypto().saveAppPairing("A1", "V1", "N", "n", caps);
        ASSERT_TRUE(crypto().saveKeysAsPermanent());
        crypto().saveVeskEncPk(vault.pk);
    }
};

// A record ties the account key to one vault id and one app id, and opens only for that exact
// pair.
TEST_F(AccountKeyTest, RecordBinding) {
    const QByteArray key(32, 'k');
    const auto record = AccountKeyRecord::seal(key, QString("V1"), QString("A1"));
    ASSERT_TRUE(record);
    // The 33 bytes are the leading 0x01 and the 32-byte key; the other 5 fit "V1", "A1" and one
    // byte between them.
    EXPECT_EQ(record->size(), 33 + 5);
    EXPECT_EQ(record->at(0), '\x01');
    EXPECT_EQ(AccountKeyRecord::open(*record, QString("V1"), QString("A1")), key);
    EXPECT_FALSE(AccountKeyRecord::open(*record, QString("V1"), QString("A2")));
    // A single extra byte at the end is enough to make the record fail.
    EXPECT_FALSE(AccountKeyRecord::open(*record + "x", QString("V1"), QString("A1")));
    EXPECT_FALSE(AccountKeyRecord::seal(key, QString("V\n1"), QString("A1")));
    EXPECT_FALSE(AccountKeyRecord::seal(key, QString(""), QString("A1")));
    EXPECT_FALSE(AccountKeyRecord::seal(QByteArray(31, 'k'), QString("V1"), QString("A1")));
}

// Opens one good box, then breaks one thing at a time: the length, the sender's key, the key's
// size and the size of the content.
TEST_F(AccountKeyTest, OpenBox) {
    pair();
    const QByteArray key = random(32);
    const QByteArray box = boxFor(key, *crypto().encPk(), vault.sk);
    ASSERT_EQ(box.size(), 72);
    EXPECT_EQ(crypto().openAccountKeyBox(box, vault.pk), key);

    // The first 24 bytes are the nonce alone, with no box behind it.
    EXPECT_FALSE(crypto().openAccountKeyBox(box.left(24), vault.pk));
    EXPECT_TRUE(logged("[CryptoMgr] openAccountKeyBox: Blob too short: 24"));
    EXPECT_FALSE(crypto().openAccountKeyBox(box.left(30), vault.pk)); // shorter than the authenticator
    // A key pair made on the spot is not the sender, so authentication fails.
    EXPECT_FALSE(crypto().openAccountKeyBox(box, BoxPair().pk));
    EXPECT_FALSE(crypto().openAccountKeyBox(box, vault.pk.left(31)));
    EXPECT_TRUE(logged("[CryptoMgr] openAccountKeyBox: box.open failed"));
    // This box is genuine and opens, but its 16-byte content is no 32-byte key, so the length is
    // checked after decryption too.
    EXPECT_FALSE(crypto().openAccountKeyBox(boxFor(random(16), *crypto().encPk(), vault.sk), vault.pk));
    EXPECT_TRUE(logged("[CryptoMgr] openAccountKeyBox: Invalid decrypted length: 16"));
}

// Adoption writes a record sealed for the current pairing, and a new manager gets the key back
// from that record alone.
TEST_F(AccountKeyTest, AdoptPersistsBoundRecordAndRestoresAtStart) {
    pair();
    const QByteArray key = random(32);
    ASSERT_TRUE(crypto().adoptAccountKey(key, crypto().sessionGeneration()));
    EXPECT_EQ(AccountKeyRecord::open(*keychain().data("qv.account_key"), QString("V1"), QString("A1")), key);

    SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
    crypto().start();
    EXPECT_TRUE(crypto().hasAccountKey());
    EXPECT_TRUE(logged("[CryptoMgr] Restored account key from persistent storage"));
}

// A record sealed for "A2" cannot open under "A1". Start leaves it in the keychain rather than
// deleting it.
TEST_F(AccountKeyTest, RecordForAnotherAppStaysButDoesNotRestore) {
    pair();
    keychain().set(*AccountKeyRecord::seal(random(32), QString("V1"), QString("A2")), "qv.account_key");
    SharedInstances::install<CryptoMgr>(std::make_unique<CryptoMgr>());
    crypto().start();
    EXPECT_FALSE(crypto().hasAccountKey());
    EXPECT_TRUE(keychain().data("qv.account_key"));
}

// Each call has just one fault: first a 31-byte key with the current generation, then a good key
// with the generation before it. The second stands for a key that was requested before the session
// changed.
TEST_F(AccountKeyTest, AdoptRefusesStaleGenerationsAndBadLengths) {
    pair();
    EXPECT_FALSE(crypto().adoptAccountKey(random(31), crypto().sessionGeneration()));
    EXPECT_TRUE(logged("[CryptoMgr] adoptAccountKey: Invalid length 31"));
    EXPECT_FALSE(crypto().adoptAccountKey(random(32), crypto().sessionGeneration() - 1));
    EXPECT_TRUE(logged("[CryptoMgr] adoptAccountKey: Session changed; discarding stale account key"));
    EXPECT_FALSE(crypto().hasAccountKey());
}

// Both ways of ending a session must remove the key from memory and its record from the keychain.
// Each pass pairs again, because the previous one ended the session.
TEST_F(AccountKeyTest, SessionEndsWipeKeyAndRecord) {
    for (const bool viaLogout : {true, false}) {
        pair();
        ASSERT_TRUE(crypto().adoptAccountKey(random(32), crypto().sessionGeneration()));
        if (viaLogout)
            crypto().resetToTmpSession();
        else
            crypto().clearLocalSession();
        EXPECT_FALSE(crypto().hasAccountKey());
        EXPECT_TRUE(keychain().isMissing("qv.account_key"));
    }
}

TEST_F(AccountKeyTest, DecryptWithAccountKey) {
    pair();
    const QByteArray key = random(32);
    ASSERT_TRUE(crypto().adoptAccountKey(key, crypto().sessionGeneration()));
    const QByteArray nonce = random(24), plainText("secret entry");
    // The 12-byte text becomes a 28-byte cipher, and with the 24-byte nonce in front the manager
    // gets 52 bytes.
    QByteArray cipher(plainText.size() + 16, '\0');
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(cipher.data()),
                          reinterpret_cast<const unsigned char *>(plainText.constData()), quint64(plainText.size()),
                          reinterpret_cast<const unsigned char *>(nonce.constData()),
                          reinterpret_cast<const unsigned char *>(key.constData()));
    EXPECT_EQ(crypto().decryptWithAccountKey(nonce + cipher), plainText);
    EXPECT_FALSE(crypto().decryptWithAccountKey(nonce));
    // Ten bytes after the nonce are fewer than the 16-byte authenticator, so there is nothing that
    // could be verified.
    EXPECT_FALSE(crypto().decryptWithAccountKey(nonce + cipher.left(10)));
}
