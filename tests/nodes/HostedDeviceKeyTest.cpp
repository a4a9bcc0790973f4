#include "support/ToviTest.h"

#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "nodes/HostedDeviceKey.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"

#include <QSet>
#include <atomic>
#include <sodium.h>
#include <thread>

using namespace tovi;
using namespace tovi::test;

namespace {

// The classic NaCl Alice key pair, as used in libsodium's test suite
// (test/default/box_easy.c, box2.c): ISC licence,
// Copyright (c) 2013-2025 Frank Denis <j at pureftpd dot org>.
const QByteArray kAliceSecretHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const QByteArray kAlicePublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

QString b64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }
QString fromHex(const QByteArray &hex) { return b64(QByteArray::fromHex(hex)); }

// Computed here apart from the store, for comparisons.
QString publicOf(const QString &privateB64) {
    const QByteArray sk = QByteArray::fromBase64(privateB64.toLatin1());
    unsigned char pk[32];
    EXPECT_EQ(crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char *>(sk.constData())), 0);
    return b64(QByteArray(reinterpret_cast<const char *>(pk), 32));
}

const QString kEntryV1 = QStringLiteral("hosted_wg_private_key_v2.V1");
const QString kBlobAccount = QStringLiteral("app.tovi.secrets.v1");

class HostedDeviceKeyTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        ASSERT_GE(sodium_init(), 0);
        CryptoMgr::shared().currVeskId = QStringLiteral("V1");
    }
    MemorySecretBackend &secrets() { return static_cast<MemorySecretBackend &>(SecretBackend::shared()); }
    Keychain &keychain() { return Keychain::shared(); }
    // As after a restart: the keychain forgets the blob it had read.
    Keychain &reopenKeychain() { return SharedInstances::install<Keychain>(std::make_unique<Keychain>()); }
    void signIn(const std::optional<QString> &vault) { CryptoMgr::shared().currVeskId = vault; }
    std::optional<QString> stored(const QString &key) {
        const auto v = keychain().data(key);
        return v ? std::optional<QString>(QString::fromLatin1(*v)) : std::nullopt;
    }
    int loggedCount(const QString &text) {
        const QStringList lines = syslog().texts("app");
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); }));
    }
    int writes() { return secrets().count("update") + secrets().count("add"); }

    template <class F>
    static std::optional<std::pair<qint64, QString>> domainError(F &&f) {
        try {
            f();
        } catch (const HostedDeviceKeyError &) {
            return std::pair<qint64, QString>{-1, QStringLiteral("HostedDeviceKeyError")};
        } catch (const Error &e) {
            EXPECT_EQ(e.domain(), QStringLiteral("app.tovi.hostedwg"));
            return std::pair<qint64, QString>{e.code(), e.message()};
        }
        return std::nullopt;
    }
};

using Failure = std::optional<std::pair<qint64, QString>>;
const Failure kRequiresLogin = std::pair<qint64, QString>{3, "Hosted WireGuard key requires login"};
const Failure kNotRegistered = std::pair<qint64, QString>{7, "Hosted WireGuard key not registered"};
const Failure kNotSaved = std::pair<qint64, QString>{4, "Hosted WireGuard key could not be saved"};

TEST_F(HostedDeviceKeyTest, PublicKeyOfTheAliceSecretKeyIsAlicesPublicKey) {
    ASSERT_TRUE(keychain().set(fromHex(kAliceSecretHex).toLatin1(), kEntryV1));
    EXPECT_EQ(hostedDevicePublicKey(), fromHex(kAlicePublicHex));
    EXPECT_EQ(hostedDevicePrivateKey(), fromHex(kAliceSecretHex));
    // The stored key is returned as it is; nothing is clamped or rewritten.
    EXPECT_EQ(ensureHostedDeviceKey(), fromHex(kAliceSecretHex));
}

TEST_F(HostedDeviceKeyTest, GeneratedKeysAreClampedFreshBase64) {
    QSet<QString> seen;
    for (int i = 0; i < 64; ++i) {
        const QString key = generateHostedDeviceKey();
        ASSERT_EQ(key.size(), 44);
        const auto decoded = QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded.decoded.size(), 32);
        EXPECT_EQ(quint8(decoded.decoded.at(0)) & 0x07, 0);
        EXPECT_EQ(quint8(decoded.decoded.at(31)) & 0xC0, 0x40);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 64);
}

TEST_F(HostedDeviceKeyTest, EnsureCreatesOnceAndKeepsTheKey) {
    EXPECT_TRUE(isHostedDeviceKeyMissing());
    EXPECT_FALSE(hostedDevicePublicKey());
    EXPECT_EQ(domainError([] { hostedDevicePrivateKey(); }), kNotRegistered);
    EXPECT_TRUE(isHostedDeviceKeyMissing()) << "reading creates nothing";

    const QString key = ensureHostedDeviceKey();
    EXPECT_EQ(stored(kEntryV1), key);
    EXPECT_FALSE(isHostedDeviceKeyMissing());
    EXPECT_EQ(hostedDevicePrivateKey(), key);
    EXPECT_EQ(hostedDevicePublicKey(), publicOf(key));

    const int before = writes();
    EXPECT_EQ(ensureHostedDeviceKey(), key);
    EXPECT_EQ(writes(), before);
    // Survives a restart: nothing lives only in memory.
    reopenKeychain();
    EXPECT_EQ(hostedDevicePrivateKey(), key);
}

TEST_F(HostedDeviceKeyTest, EnsureDropsTheLegacyKeyWithoutUsingIt) {
    const QString legacy = generateHostedDeviceKey();
    ASSERT_TRUE(keychain().set(legacy.toLatin1(), legacyHostedDeviceKey));
    const QString key = ensureHostedDeviceKey();
    EXPECT_NE(key, legacy);
    EXPECT_FALSE(stored(legacyHostedDeviceKey));

    // Also while signed out, before the vault id is looked at.
    ASSERT_TRUE(keychain().set(legacy.toLatin1(), legacyHostedDeviceKey));
    signIn(std::nullopt);
    EXPECT_EQ(domainError([] { ensureHostedDeviceKey(); }), kRequiresLogin);
    EXPECT_FALSE(stored(legacyHostedDeviceKey));

    // A legacy value that is not UTF-8 is left alone.
    ASSERT_TRUE(keychain().set(QByteArray("\xff\xfe", 2), legacyHostedDeviceKey));
    signIn("V1");
    EXPECT_EQ(ensureHostedDeviceKey(), key);
    EXPECT_TRUE(keychain().data(legacyHostedDeviceKey));
}

TEST_F(HostedDeviceKeyTest, WithoutASignedInVaultNothingIsReadOrMade) {
    for (const std::optional<QString> &vault : {std::optional<QString>(), std::optional<QString>(QString())}) {
        signIn(vault);
        const int before = writes();
        EXPECT_EQ(domainError([] { ensureHostedDeviceKey(); }), kRequiresLogin);
        EXPECT_EQ(domainError([] { hostedDevicePrivateKey(); }), kRequiresLogin);
        EXPECT_EQ(domainError([] { rotateHostedDeviceKey(QStringLiteral("x")); }), kRequiresLogin);
        EXPECT_EQ(domainError([] { hostedKeyVeskId(); }), kRequiresLogin);
        EXPECT_FALSE(hostedDevicePublicKey());
        EXPECT_FALSE(isHostedDeviceKeyMissing());
        EXPECT_EQ(writes(), before);
    }
}

TEST_F(HostedDeviceKeyTest, UnusableStoredValuesCountAsNoKey) {
    const QString key = generateHostedDeviceKey();
    struct Case {
        const char *name;
        QByteArray value;
    };
    const Case cases[] = {
        {"trailing line break", key.toLatin1() + "\n"},
        {"leading space", " " + key.toLatin1()},
        {"line break inside", key.toLatin1().left(20) + "\n" + key.toLatin1().mid(20)},
        {"31 bytes", QByteArray(31, 'k').toBase64()},
        {"33 bytes", QByteArray(33, 'k').toBase64()},
        {"no padding", key.toLatin1().left(43)},
        {"URL alphabet", QByteArray(32, char(0xfb)).toBase64(QByteArray::Base64UrlEncoding)},
        {"not UTF-8", QByteArray("\xff", 1) + key.toLatin1().mid(1)},
        {"empty", QByteArray()},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(keychain().set(c.value, kEntryV1)) << c.name;
        EXPECT_FALSE(hostedDevicePublicKey()) << c.name;
        EXPECT_EQ(domainError([] { hostedDevicePrivateKey(); }), kNotRegistered) << c.name;
        EXPECT_FALSE(isHostedDeviceKeyMissing()) << c.name;
        const QString made = ensureHostedDeviceKey();
        EXPECT_NE(made.toLatin1(), c.value) << c.name;
        EXPECT_EQ(stored(kEntryV1), made) << c.name;
        EXPECT_EQ(hostedDevicePublicKey(), publicOf(made)) << c.name;
    }

    // A non-canonical text of 32 bytes is usable and given back as stored.
    // (The 43rd character carries two unused bits, always zero in the
    // canonical text; one more sets one of them.)
    QByteArray nonCanonical = key.toLatin1();
    nonCanonical[42] = char(nonCanonical.at(42) + 1);
    ASSERT_EQ(QByteArray::fromBase64(nonCanonical).toBase64(), key.toLatin1());
    ASSERT_TRUE(keychain().set(nonCanonical, kEntryV1));
    EXPECT_EQ(hostedDevicePrivateKey().toLatin1(), nonCanonical);
    EXPECT_EQ(ensureHostedDeviceKey().toLatin1(), nonCanonical);
    EXPECT_EQ(hostedDevicePublicKey(), publicOf(key));
}

TEST_F(HostedDeviceKeyTest, TwoVaultsKeepTwoKeys) {
    const QString k1 = ensureHostedDeviceKey();
    signIn("V2");
    EXPECT_TRUE(isHostedDeviceKeyMissing());
    EXPECT_FALSE(hostedDevicePublicKey());
    const QString k2 = ensureHostedDeviceKey();
    EXPECT_NE(k1, k2);
    EXPECT_TRUE(rotateHostedDeviceKey(publicOf(k2)));
    const QString k2b = hostedDevicePrivateKey();

    signIn("V1");
    EXPECT_EQ(hostedDevicePrivateKey(), k1);
    // Vault ids are taken exactly as stored.
    signIn("v1");
    EXPECT_TRUE(isHostedDeviceKeyMissing());

    EXPECT_EQ(removeHostedDeviceKey("V2"), SecretEntryRemoval::removed);
    signIn("V1");
    EXPECT_EQ(hostedDevicePrivateKey(), k1);
    signIn("V2");
    EXPECT_TRUE(isHostedDeviceKeyMissing());
    EXPECT_NE(ensureHostedDeviceKey(), k2b);
}

TEST_F(HostedDeviceKeyTest, RotationOutcomes) {
    const QString other = publicOf(generateHostedDeviceKey());
    const QByteArray k = generateHostedDeviceKey().toLatin1();
    enum class Stored { key, none, unusable };
    struct Case {
        const char *name;
        Stored stored;
        bool replaceStoredKey; // else `other`
        bool rotated;
    };
    const Case cases[] = {
        {"refused key is the stored one", Stored::key, true, true},
        {"stored key already another", Stored::key, false, false},
        {"no stored key", Stored::none, false, true},
        {"unusable stored value", Stored::unusable, false, true},
    };
    const QString line = QStringLiteral("[HostedWG] Rotated hosted device key after the server reported it in use");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        keychain().remove(kEntryV1);
        if (c.stored == Stored::key)
            ASSERT_TRUE(keychain().set(k, kEntryV1));
        if (c.stored == Stored::unusable)
            ASSERT_TRUE(keychain().set(k + "\n", kEntryV1));
        const int logs = loggedCount(line), before = writes();
        EXPECT_EQ(rotateHostedDeviceKey(c.replaceStoredKey ? publicOf(QString::fromLatin1(k)) : other), c.rotated);
        EXPECT_EQ(loggedCount(line), logs + (c.rotated ? 1 : 0));
        const auto now = stored(kEntryV1);
        ASSERT_TRUE(now);
        if (c.rotated) {
            EXPECT_EQ(writes(), before + 1);
            EXPECT_NE(now->toLatin1(), k);
            EXPECT_EQ(hostedDevicePublicKey(), publicOf(*now));
        } else {
            EXPECT_EQ(writes(), before);
            EXPECT_EQ(now->toLatin1(), k);
        }
    }
}

TEST_F(HostedDeviceKeyTest, AnUnreadableBlobIsNeverWritten) {
    const QString key = ensureHostedDeviceKey();
    const QString pk = publicOf(key);
    const auto blob = secrets().get(Keychain::keychainService, kBlobAccount);
    ASSERT_TRUE(blob);

    struct Case {
        const char *name;
        std::function<void(MemorySecretBackend &)> spoil;
    };
    const Case cases[] = {
        {"locked", [](MemorySecretBackend &s) { s.readStatus = SecretStatus::locked; }},
        {"denied", [](MemorySecretBackend &s) { s.readStatus = SecretStatus::denied; }},
        {"corrupt", [](MemorySecretBackend &s) { s.put(Keychain::keychainService, kBlobAccount, "{not json"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reopenKeychain();
        c.spoil(secrets());
        const auto spoiled = secrets().get(Keychain::keychainService, kBlobAccount);
        const int before = writes();
        EXPECT_FALSE(hostedDevicePublicKey());
        EXPECT_EQ(domainError([] { hostedDevicePrivateKey(); }), kNotRegistered);
        EXPECT_FALSE(isHostedDeviceKeyMissing());
        EXPECT_EQ(domainError([] { ensureHostedDeviceKey(); }), kNotSaved);
        EXPECT_EQ(domainError([&] { rotateHostedDeviceKey(pk); }), kNotSaved);
        EXPECT_EQ(writes(), before);
        EXPECT_EQ(secrets().get(Keychain::keychainService, kBlobAccount), spoiled);

        secrets().readStatus.reset();
        secrets().put(Keychain::keychainService, kBlobAccount, *blob);
        reopenKeychain();
        EXPECT_EQ(hostedDevicePrivateKey(), key);
    }
}

TEST_F(HostedDeviceKeyTest, ABlobReadableAgainMidwayKeepsItsKey) {
    const QString key = ensureHostedDeviceKey();
    reopenKeychain();
    // The legacy clean-up and the key's own read find the blob locked; the
    // next access would succeed. A read then a separate write would replace
    // the stored key with a new one here.
    secrets().nextReads = {SecretStatus::locked, SecretStatus::locked};
    const auto outcome = domainError([] { ensureHostedDeviceKey(); });
    EXPECT_EQ(outcome, kNotSaved);
    reopenKeychain();
    EXPECT_EQ(hostedDevicePrivateKey(), key);
}

TEST_F(HostedDeviceKeyTest, RefusedWritesCreateNothing) {
    keychain().warmUp();
    secrets().writeStatus = SecretStatus::denied;
    EXPECT_EQ(domainError([] { ensureHostedDeviceKey(); }), kNotSaved);
    EXPECT_EQ(domainError([] { rotateHostedDeviceKey(QStringLiteral("x")); }), kNotSaved);
    secrets().writeStatus.reset();
    EXPECT_TRUE(isHostedDeviceKeyMissing());

    const QString key = ensureHostedDeviceKey();
    secrets().writeStatus = SecretStatus::denied;
    EXPECT_EQ(domainError([&] { rotateHostedDeviceKey(publicOf(key)); }), kNotSaved);
    EXPECT_EQ(loggedCount("[HostedWG] Rotated hosted device key"), 0);
    secrets().writeStatus.reset();
    EXPECT_EQ(hostedDevicePrivateKey(), key);
}

TEST_F(HostedDeviceKeyTest, RemovalTakesTheLegacyKeyToo) {
    const QString legacyValue = generateHostedDeviceKey();
    struct Case {
        const char *name;
        bool own, legacy;
        std::function<void(MemorySecretBackend &)> spoil;
        SecretEntryRemoval outcome;
        QString logLine;
    };
    const auto none = [](MemorySecretBackend &) {};
    const Case cases[] = {
        {"both present", true, true, none, SecretEntryRemoval::removed, {}},
        {"only the legacy key", false, true, none, SecretEntryRemoval::removed, {}},
        {"only the vault key", true, false, none, SecretEntryRemoval::removed, {}},
        {"neither", false, false, none, SecretEntryRemoval::removed, {}},
        {"blob locked", true, true, [](MemorySecretBackend &s) { s.readStatus = SecretStatus::locked; },
         SecretEntryRemoval::deferred,
         "[HostedWG] Hosted device key removal deferred: secure storage temporarily unreadable"},
        {"blob corrupt", true, true,
         [](MemorySecretBackend &s) { s.put(Keychain::keychainService, kBlobAccount, "{not json"); },
         SecretEntryRemoval::failed, "[HostedWG] Failed to remove hosted device key"},
        {"writes refused", true, true, [](MemorySecretBackend &s) { s.writeStatus = SecretStatus::denied; },
         SecretEntryRemoval::failed, "[HostedWG] Failed to remove hosted device key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        secrets().readStatus.reset();
        secrets().writeStatus.reset();
        secrets().remove(Keychain::keychainService, kBlobAccount);
        reopenKeychain();
        signIn("V2");
        const QString otherVault = ensureHostedDeviceKey();
        signIn("V1");
        if (c.own)
            ensureHostedDeviceKey();
        if (c.legacy)
            ASSERT_TRUE(keychain().set(legacyValue.toLatin1(), legacyHostedDeviceKey));
        reopenKeychain();
        c.spoil(secrets());
        const int logs = c.logLine.isEmpty() ? 0 : loggedCount(c.logLine);
        EXPECT_EQ(removeHostedDeviceKey("V1"), c.outcome);
        if (!c.logLine.isEmpty())
            EXPECT_EQ(loggedCount(c.logLine), logs + 1);
        if (c.outcome == SecretEntryRemoval::removed) {
            EXPECT_FALSE(keychain().data(kEntryV1));
            EXPECT_FALSE(keychain().data(legacyHostedDeviceKey));
            EXPECT_EQ(stored("hosted_wg_private_key_v2.V2"), otherVault);
        }
    }
}

TEST_F(HostedDeviceKeyTest, ConcurrentRotationsOfOneRefusedKeyRotateOnce) {
    const QString refused = publicOf(ensureHostedDeviceKey());
    AppLogger::shared();
    std::atomic<bool> go{false};
    std::atomic<int> rotated{0}, declined{0};
    QStringList seen;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            (rotateHostedDeviceKey(refused) ? rotated : declined)++;
        });
    threads.emplace_back([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
            seen << hostedDevicePublicKey().value_or(QStringLiteral("<none>"));
    });
    go = true;
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(rotated.load(), 1);
    EXPECT_EQ(declined.load(), 3);
    const auto final = hostedDevicePublicKey();
    ASSERT_TRUE(final);
    EXPECT_NE(*final, refused);
    // The reader saw the old key, then the new one; never a half-written or
    // missing key.
    for (const QString &pk : std::as_const(seen))
        EXPECT_TRUE(pk == refused || pk == *final) << pk.toStdString();
    EXPECT_EQ(loggedCount("[HostedWG] Rotated hosted device key after the server reported it in use"), 1);
}

} // namespace
