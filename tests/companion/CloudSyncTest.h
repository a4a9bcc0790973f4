/*
 * Gives a test one paired device and one in-memory data file, so a sync round can be run and its
 * effect checked on both sides. SetUp builds the state in order: the pairing and vault key go into
 * the crypto manager, the file takes the vault's key pair and the device's public key, and the
 * cloud engine then gets the file's dependencies. Tests seed profiles or snapshots, drive rounds
 * with round() or startAndSync(), and read the actions the file recorded.
 */
#pragma once

#include "CompanionTest.h"
#include "companion/services/ToviCloudProfileCodec.h"
#include "companion/services/ToviCloudState.h"
#include "fakes/FakeAppDataFile.h"
#include "platform/UserDefaults.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"

#include <QJsonArray>
#include <memory>

namespace tovi::test {

// Cloud sync against the in-memory data file, on the manual clock, paired as
// app "A1" of vault "V1" with the "app_data" capability.
class CloudSyncTest : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        crypto().saveAppPairing(QStringLiteral("A1"), QStringLiteral("V1"), QStringLiteral("N"), QStringLiteral("n"),
                                {QStringLiteral("sso"), QStringLiteral("app_data")});
        ASSERT_TRUE(crypto().saveKeysAsPermanent());
        crypto().saveVeskEncPk(vault.pk);
        file = std::make_unique<FakeAppDataFile>(vault);
        // The file needs the device's public key as well as the vault pair from its constructor;
        // encPk() is dereferenced unchecked, so the identity must exist by now.
        file->devicePk = *crypto().encPk();
        cloud().setDeps(file->deps());
    }
    void TearDown() override {
        // The shared instances go first, because the cloud engine was handed dependencies that
        // come from the file.
        SharedInstances::resetAll();
        file.reset();
        CompanionTest::TearDown();
    }
    ToviCloudState &cloud() { return ToviCloudState::shared(); }
    ProfileStorage &storage() { return ProfileStorage::shared(); }
    QString scope() { return QStringLiteral("V1.A1"); }

    static VPNProfile makeProfile(const QString &name, std::optional<qint64> node = std::nullopt) {
        VPNProfile p;
        // A fresh id per call keeps two profiles with the same name apart.
        p.id = QUuid::createUuid();
        p.name = name;
        p.protocolType = VPNProtocol::openVPN;
        p.serverAddress = QStringLiteral("vpn.example.com");
        p.rawConfig = QStringLiteral("client\nremote vpn.example.com 1194\n");
        p.hostedNodeId = node;
        return p;
    }
    VPNProfile addProfile(const QString &name, std::optional<qint64> node = std::nullopt) {
        VPNProfile p = makeProfile(name, node);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(storage().addOrUpdate(p));
        return p;
    }
    static QByteArray wrappedProfiles(const QList<VPNProfile> &list) {
        QJsonArray a;
        for (const VPNProfile &p : list)
            a.append(p.toJson());
        return *settingsPlistWrap(sortedJSONData(a));
    }
    static QByteArray wrapped(const QVariant &v) { return *settingsPlistWrap(v); }
    // A snapshot as another device would write it.
    static ToviCloudState::Snapshot snapshot(qint64 version, const QList<VPNProfile> &profiles,
                                             ToviCloudState::Entries defaults = {},
                                             ToviCloudState::Entries keychain = {}) {
        defaults.insert(QStringLiteral("tovi.profiles"), wrappedProfiles(profiles));
        return {1, version, {defaults, keychain}};
    }
    // Runs one round to its end.
    bool round() { return runTask(cloud().performSync(), clock()); }
    // Starts the engine and lets the first round finish.
    void startAndSync() {
        cloud().start();
        advance(0);
        settle();
    }
    int count(const QString &action) { return int(file->actions.count(action)); }

    BoxKeyPair vault;
    std::unique_ptr<FakeAppDataFile> file;
};

} // namespace tovi::test
