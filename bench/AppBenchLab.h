#pragma once
// The app side of a root benchmark in the namespace lab: private XDG
// directories, in-memory platform pieces, the namespaces, one tovi-tunneld and
// wireguard-go peers, and stored WireGuard profiles towards them.
#include "../tests/tunneld_e2e/NetLab.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace tovi::netlab {

struct AppBenchLab {
    NetLab net;
    QTemporaryDir home;
    QTemporaryDir dir;
    // The daemon's runtime folder on tmpfs, as /run is on a desktop.
    QTemporaryDir runtime{QStringLiteral("/dev/shm/tovi-bench-XXXXXX")};
    KeyPair client;
    QList<NetLab::Peer> peers;

    // Sets everything up with `peerCount` peers; false (reason in *why) when
    // the lab cannot be built.
    bool setUp(int peerCount, QString *why) {
        qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toLocal8Bit());
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
        SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        if (!net.setUp(why))
            return false;
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        client = genKeyPair();
        for (int i = 0; i < peerCount; ++i) {
            peers << net.addPeer(i, client.publicKey, why);
            if (why && !why->isEmpty())
                return false;
        }
        const QByteArray env = qgetenv("TOVI_TUNNELD");
        const QString daemon = env.isEmpty() ? QCoreApplication::applicationDirPath() + "/../tunneld/tovi-tunneld"
                                             : QString::fromLocal8Bit(env);
        net.startDaemon(daemon, dir.path(), {"--runtime-dir", runtime.path() + "/run"});
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(net.socketPath));
        return true;
    }

    // The client configuration towards peer `i`.
    QString wgText(int i) const {
        const NetLab::Peer &p = peers.at(i);
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\n"
                              "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
            .arg(client.privateKey, p.clientAddress, p.keys.publicKey, p.tunnelAddress)
            .arg(p.port);
    }

    // A stored ordinary WireGuard profile towards peer `i`.
    VPNProfile addProfile(const QString &name, int i) const {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.rawConfig = wgText(i);
        ProfileStorage::shared().addOrUpdate(p);
        return *ProfileStorage::shared().profile(p.id);
    }

    // A bare configuration of peer `i`'s text under a profile id of its own,
    // saved and started directly, without any manager.
    static std::shared_ptr<TunnelProviderManager> bareManager(const QString &text, const QString &name) {
        auto bare = std::make_shared<TunnelProviderManager>();
        TunnelProviderProtocol proto;
        proto.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
        proto.serverAddress = QStringLiteral("198.18.0.1");
        proto.providerConfiguration = {{QStringLiteral("wgConfig"), text},
                                       {QStringLiteral("profileId"), uuidText(QUuid::createUuid())}};
        bare->setProtocolConfiguration(proto);
        bare->setLocalizedDescription(QStringLiteral("WireGuard - ") + name);
        bare->setEnabled(true);
        bare->setOnDemandRules({OnDemandRule{}});
        return bare;
    }
};

} // namespace tovi::netlab
