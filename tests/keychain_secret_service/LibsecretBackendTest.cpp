#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"
#include "storage/VPNProfile.h"
#include "support/ToviTest.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QThread>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tovi;

namespace {

// Before main: unless already inside the private keyring session, run this
// same command again through with-keyring, so no test can reach the caller's
// own keyring. Listing the tests needs no keyring.
struct RunInsidePrivateKeyring {
    RunInsidePrivateKeyring() {
        if (getenv("TOVI_TEST_KEYRING_PASSWORD"))
            return;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');)
            args.push_back(arg);
        for (const auto &a : args)
            if (a.rfind("--gtest_list_tests", 0) == 0)
                return;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(TOVI_WITH_KEYRING));
        std::string self = "/proc/self/exe";
        char exe[4096];
        const ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            return;
        exe[n] = '\0';
        argv.push_back(exe);
        for (size_t i = 1; i < args.size(); ++i)
            argv.push_back(args[i].data());
        argv.push_back(nullptr);
        execv(TOVI_WITH_KEYRING, argv.data());
        perror("with-keyring");
        _exit(127);
    }
} runInsidePrivateKeyring;

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");

QDBusMessage call(const QString &path, const QString &iface, const QString &method, const QVariantList &args) {
    QDBusMessage m = QDBusMessage::createMethodCall(kSecrets, path, iface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
}

QString defaultCollection() {
    const QDBusMessage r = call(kServicePath, "org.freedesktop.Secret.Service", "ReadAlias", {QString("default")});
    if (r.type() != QDBusMessage::ReplyMessage)
        return {};
    return qdbus_cast<QDBusObjectPath>(r.arguments().value(0)).path();
}

bool setLocked(bool locked) {
    const QString collection = defaultCollection();
    if (collection.isEmpty() || collection == "/")
        return false;
    if (locked) {
        const QDBusMessage r = call(kServicePath, "org.freedesktop.Secret.Service", "Lock",
                                    {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})});
        return r.type() == QDBusMessage::ReplyMessage;
    }
    // Unlocking through the Secret Service API would need a prompt; the
    // daemon's own interface takes the password directly.
    const QDBusMessage session = call(kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                                      {QString("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    if (session.type() != QDBusMessage::ReplyMessage)
        return false;
    const QDBusObjectPath sessionPath = qdbus_cast<QDBusObjectPath>(session.arguments().value(1));
    QDBusArgument secret;
    secret.beginStructure();
    secret << sessionPath << QByteArray() << qgetenv("TOVI_TEST_KEYRING_PASSWORD") << QString("text/plain");
    secret.endStructure();
    const QDBusMessage r = call(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                "UnlockWithMasterPassword",
                                {QVariant::fromValue(QDBusObjectPath(collection)), QVariant::fromValue(secret)});
    return r.type() == QDBusMessage::ReplyMessage;
}

} // namespace

class SecretServiceTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Only ever against the private keyring that with-keyring starts.
        if (qEnvironmentVariableIsEmpty("TOVI_TEST_KEYRING_PASSWORD"))
            FAIL() << "run through tests/keychain_secret_service/with-keyring";
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        service = "app.tovi.test." + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    LibsecretBackend backend;
    QString service;
};

TEST_F(SecretServiceTest, BackendRoundTrip) {
    EXPECT_EQ(backend.read(service, "a").status, SecretStatus::notFound);
    EXPECT_EQ(backend.update(service, "a", "x"), SecretStatus::notFound);
    EXPECT_EQ(backend.remove(service, "a"), SecretStatus::notFound);

    const QByteArray binary("\x00\x01\xfe\xff binary", 12);
    ASSERT_EQ(backend.add(service, "a", binary), SecretStatus::success);
    ASSERT_EQ(backend.add(service, "b", "second"), SecretStatus::success);
    const SecretRead r = backend.read(service, "a");
    ASSERT_EQ(r.status, SecretStatus::success);
    EXPECT_EQ(r.data, binary);
    EXPECT_EQ(backend.update(service, "a", "changed"), SecretStatus::success);
    EXPECT_EQ(backend.read(service, "a").data, QByteArray("changed"));
    // Adding again replaces rather than duplicating.
    ASSERT_EQ(backend.add(service, "a", "again"), SecretStatus::success);
    QStringList accounts = backend.accounts(service).accounts;
    accounts.sort();
    EXPECT_EQ(accounts, (QStringList{"a", "b"}));
    EXPECT_EQ(backend.read(service, "a").data, QByteArray("again"));
    EXPECT_TRUE(backend.accounts("app.tovi.test.none").accounts.isEmpty());

    EXPECT_EQ(backend.remove(service, "a"), SecretStatus::success);
    EXPECT_EQ(backend.read(service, "a").status, SecretStatus::notFound);
    EXPECT_EQ(backend.read(service, "b").data, QByteArray("second"));
}

TEST_F(SecretServiceTest, KeychainBlobSurvivesANewProcess) {
    const QUuid profile = QUuid::createUuid();
    const QString bundleKey = "profile_secret_v1_" + uuidText(profile);
    {
        Keychain kc(&backend);
        EXPECT_EQ(kc.storageState(), SecretStorageState::readable);
        ASSERT_TRUE(kc.saveIdentityKeys(QByteArray(32, 'e'), QByteArray(32, 's')));
        ASSERT_TRUE(kc.set("bundle", bundleKey));
    }
    Keychain again(&backend);
    EXPECT_EQ(again.data("qv.enc_sk"), QByteArray(32, 'e'));
    EXPECT_TRUE(backend.accounts(Keychain::keychainService).accounts.contains("app.tovi.secrets.v1"));
    EXPECT_TRUE(again.remove("qv.enc_sk"));
    EXPECT_TRUE(again.remove("qv.sign_sk"));
    EXPECT_EQ(again.profileSecretEntries({profile}).value(bundleKey), QByteArray("bundle"));
    EXPECT_EQ(again.removeEntry(bundleKey), SecretEntryRemoval::removed);
    // The last entry gone: the item is gone too.
    EXPECT_EQ(backend.read(Keychain::keychainService, "app.tovi.secrets.v1").status, SecretStatus::notFound);
}

TEST_F(SecretServiceTest, LegacyItemsMoveIntoTheBlob) {
    defaults().remove(Keychain::legacyMigrationDoneKey);
    ASSERT_EQ(backend.add(Keychain::keychainService, "app.tovi.qv.enc_sk", "legacy-sk"), SecretStatus::success);
    Keychain kc(&backend);
    EXPECT_EQ(kc.data("qv.enc_sk"), QByteArray("legacy-sk"));
    EXPECT_EQ(backend.read(Keychain::keychainService, "app.tovi.qv.enc_sk").status, SecretStatus::notFound);
    EXPECT_TRUE(defaults().boolValue(Keychain::legacyMigrationDoneKey));
}

TEST_F(SecretServiceTest, LockedKeyringIsTransientAndPickedUpWhenUnlocked) {
    {
        Keychain kc(&backend);
        ASSERT_TRUE(kc.set("value", "k"));
    }
    ASSERT_TRUE(setLocked(true));
    EXPECT_EQ(backend.read(Keychain::keychainService, "app.tovi.secrets.v1").status, SecretStatus::locked);
    EXPECT_EQ(backend.add(service, "x", "y"), SecretStatus::locked);

    Keychain kc(&backend);
    EXPECT_EQ(kc.storageState(), SecretStorageState::transient);
    EXPECT_FALSE(kc.data("k"));
    EXPECT_FALSE(kc.set("other", "k"));
    EXPECT_FALSE(kc.isMissing("k"));
    EXPECT_EQ(kc.removeEntry("k"), SecretEntryRemoval::deferred);

    ASSERT_TRUE(setLocked(false));
    EXPECT_EQ(kc.data("k"), QByteArray("value"));
    EXPECT_TRUE(kc.set("other", "k"));
    EXPECT_EQ(backend.add(service, "x", "y"), SecretStatus::success);
}

TEST_F(SecretServiceTest, UsableFromAnyThread) {
    Keychain kc(&backend);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([&kc, t] {
            for (int i = 0; i < 5; ++i)
                kc.modifyEntry(QStringLiteral("t%1").arg(t), [i](const auto &) {
                    return Keychain::EntryChange::set(QByteArray::number(i));
                });
        }));
        threads.back()->start();
    }
    for (auto &t : threads)
        t->wait();
    Keychain fresh(&backend);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(fresh.data(QStringLiteral("t%1").arg(t)), QByteArray("4"));
}

TEST_F(SecretServiceTest, NeverRunsTheCallersEventLoop) {
    bool ran = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
    Keychain kc(&backend);
    ASSERT_TRUE(kc.set("v", "k"));
    EXPECT_EQ(backend.read(service, "missing").status, SecretStatus::notFound);
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
}
