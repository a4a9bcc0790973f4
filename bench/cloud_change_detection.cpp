// Change detection of cloud sync runs on the GUI thread after every settings
// write: collect the local payload (1,000 owned profiles, their secret
// bundles and per-profile settings) and compare it with the last one seen.
// Goal: under 16 ms of CPU, one frame (the median of the rounds).
// Run: build/bench/bench_cloud_change_detection [--rounds N] [--check]
#include "Compare.h"

#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "companion/services/ToviCloudState.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"

#include <QCoreApplication>
#include <QJsonArray>

using namespace tovi;

namespace {

class NullSystemLog : public SystemLog {
public:
    bool isEnabled(const QString &, LogType) const override { return false; }
    void write(const QString &, LogType, const QString &) override {}
};

constexpr int kProfiles = 1000;

void setUp() {
    SharedInstances::install<SystemLog>(std::make_unique<NullSystemLog>());
    SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
    SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
    UserDefaults &d = UserDefaults::shared();
    d.setValue(Keychain::legacyMigrationDoneKey, true);
    CryptoMgr::shared().currVeskId = QStringLiteral("V1");

    QJsonArray list;
    QMap<QString, QString> owners;
    SecretEntries secrets;
    QSet<QUuid> ids;
    for (int i = 0; i < kProfiles; ++i) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Profile %1").arg(i);
        p.serverAddress = QStringLiteral("vpn%1.example.com").arg(i);
        p.protocolType = i % 2 ? VPNProtocol::openVPN : VPNProtocol::wireGuard;
        p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.%1.2/32\n# tovi-secret:wireguard:preshared:a\n\n"
                                     "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                     "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\n")
                          .arg(i % 250);
        list.append(p.toJson());
        owners.insert(uuidText(p.id), QStringLiteral("V1"));
        ids.insert(p.id);
        ProfileSecretStore::SecretBundle bundle;
        bundle.wgPrivateKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
        bundle.wgPresharedKeys.insert(QStringLiteral("a"), QStringLiteral("FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE="));
        secrets.insert(ProfileSecretStore::bundleKey(p.id), sortedJSONData(bundle.toJson()));
        secrets.insert(ProfileSecretStore::pinKey(p.id), "1234");
        d.setValue(QStringLiteral("vpn_username_") + uuidText(p.id), QStringLiteral("user%1").arg(i));
    }
    d.setValue(ProfileStorage::storageKey, sortedJSONData(list));
    ProfileStorage::shared().writeOwnerMap(owners);
    ProfileStorage::shared().load();
    if (!Keychain::shared().replaceProfileSecrets(secrets, {}, ids) || ProfileStorage::shared().profiles().size() != kProfiles)
        std::abort();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv, 15);
    setUp();
    const ToviCloudState::Payload seen = ToviCloudState::collectLocalPayload();
    if (seen.keychain.size() != 2 * kProfiles) {
        std::printf("the payload lacks the secrets\n");
        return 1;
    }
    bool same = true;
    const auto t = bench::timeRounds("collect and compare the local payload", options.rounds, 10, [&] {
        const ToviCloudState::Payload now = ToviCloudState::collectLocalPayload();
        same = same && now == seen;
    });
    if (!same) {
        std::printf("the payload changed without a change\n");
        return 1;
    }
    bench::Goals goals(options);
    goals.atMost("change detection, CPU ms", t.cpu.median * 1e3, 16);
    SharedInstances::resetAll();
    return goals.exitCode();
}
