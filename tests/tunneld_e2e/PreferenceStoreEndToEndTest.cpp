// The preference gate and the stored-configuration store against a real
// tovi-tunneld in a network namespace. Needs root.
#include "LabTest.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/NEPreferenceStore.h"

#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

const QUuid profileA = QUuid::fromString(QStringLiteral("{11111111-1111-4111-8111-111111111111}"));

// Each test runs against a freshly started daemon. `SetUp` connects a `DaemonVpnPreferences` to
// the daemon's socket, `manager()` builds configurations on it, the tests save them through the
// shared gate, and `storedInDaemon()` reads back the outcome.
class PreferenceStoreEndToEndTest : public LabTest {
protected:
    void SetUp() override {
        setUpLab("nameserver 127.0.0.53\n");
        // A skip or fatal failure inside `setUpLab` returns only from that function, so it has to
        // be checked here or the daemon would be started without a lab.
        if (IsSkipped() || HasFatalFailure())
            return;
        startDaemon();
        // `SharedInstances` takes the `unique_ptr`; `prefs` only points at the installed object.
        // The downcast is sound because that object was created as a `DaemonVpnPreferences` in the
        // same expression.
        prefs = &static_cast<DaemonVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath)));
    }
    void TearDown() override {
        // The managers were built on `*prefs`, so they are dropped before the base class tears
        // down the lab.
        managers.clear();
        LabTest::TearDown();
    }
    // Also called in mid-test after the daemon was killed: `daemon` then points at the new
    // process, while `prefs` stays as it is and keeps the same socket path.
    void startDaemon() {
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    }

    // A WireGuard configuration towards `peer` (or a peer that never answers).
    std::shared_ptr<TunnelProviderManager> manager(const QString &profileId, const NetLab::Peer *peer = nullptr,
                                                   bool onDemand = false) {
        // Without a peer, the private half of the new key pair is thrown away, so nobody can
        // complete a handshake for this public key.
        const QString peerKey = peer ? peer->keys.publicKey : genKeyPair().publicKey;
        const QString address = peer ? peer->clientAddress : QStringLiteral("198.19.9.2");
        const QString allowed = peer ? peer->tunnelAddress : QStringLiteral("198.19.9.1");
        const int port = peer ? peer->port : 51899;
        auto m = std::make_shared<TunnelProviderManager>(*prefs);
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.providerConfiguration = {
            {"wgConfig", QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\n"
                                        "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
                             .arg(client.privateKey, address, peerKey, allowed)
                             .arg(port)},
            {"profileId", profileId}};
        m->setProtocolConfiguration(p);
        m->setLocalizedDescription(QStringLiteral("WireGuard - lab"));
        m->setEnabled(true);
        m->setOnDemandEnabled(onDemand);
        // On-Demand gets one default rule; without it the list is empty.
        m->setOnDemandRules(onDemand ? QList<OnDemandRule>{OnDemandRule{}} : QList<OnDemandRule>{});
        managers.append(m);
        return m;
    }
    QList<TunnelConfiguration> storedInDaemon() { return await(prefs->loadConfigurations()); }

    QProcess *daemon = nullptr;
    DaemonVpnPreferences *prefs = nullptr;
    QList<std::shared_ptr<TunnelProviderManager>> managers;
};

} // namespace

TEST_F(PreferenceStoreEndToEndTest, ListsTheDaemonsConfigurationsWithTheirProfileIds) {
    auto a = manager(profileA.toString(QUuid::WithoutBraces).toUpper());
    auto b = manager(QStringLiteral("not-a-uuid"));
    await(NEPreferenceGate::shared().save(a, profileA));
    await(NEPreferenceGate::shared().save(b, QUuid()));

    SystemNEPreferenceStore store;
    const auto items = await(store.loadAll());
    ASSERT_EQ(items.size(), 2);
    // The daemon's order is not relied on: {profileA, none} and {none, profileA} both pass. The id
    // "not-a-uuid" must come back as an empty optional, not as a null `QUuid`.
    QList<std::optional<QUuid>> ids;
    for (const auto &item : items)
        ids << item->profileID();
    EXPECT_TRUE(ids.contains(std::optional<QUuid>(profileA)));
    EXPECT_TRUE(ids.contains(std::optional<QUuid>()));
}

TEST_F(PreferenceStoreEndToEndTest, RemoveAllLeavesTheDaemonEmptyWhileATunnelIsUp) {
    QString why;
    NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    auto up = manager(profileA.toString(QUuid::WithoutBraces), &peer, /*onDemand*/ true);
    await(NEPreferenceGate::shared().save(up, NEPreferenceGate::shared().takeLease(profileA)));
    await(NEPreferenceGate::shared().save(manager(QStringLiteral("second")), QUuid()));
    await(up->connection()->start());
    ASSERT_TRUE(waitUntil([&] { return up->connection()->status() == VpnStatus::connected; }, 15));
    // Shows that the interface exists first; otherwise its absence after the removal would prove
    // nothing.
    ASSERT_TRUE(lab.inB({"ip", "link", "show", lab.daemonInterface()}).ok());

    EXPECT_TRUE(await(SystemNEPreferenceStore::removeAll(), 30));
    EXPECT_FALSE(NEPreferenceGate::shared().isFrozen);
    EXPECT_TRUE(storedInDaemon().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !lab.inB({"ip", "link", "show", lab.daemonInterface()}).ok(); }, 10))
        << "tunnel left running";
    // On-Demand of a removed configuration brings nothing back.
    EXPECT_FALSE(waitUntil([&] { return lab.inB({"ip", "link", "show", lab.daemonInterface()}).ok(); }, 2));
    // Asked again after the On-Demand wait, so a configuration that came back in the meantime is
    // caught too.
    EXPECT_TRUE(storedInDaemon().isEmpty());
}

TEST_F(PreferenceStoreEndToEndTest, DaemonStoppedMidSaveFailsTheSaveAndTheNextOneWorks) {
    NEPreferenceGate &gate = NEPreferenceGate::shared();
    auto m = manager(profileA.toString(QUuid::WithoutBraces));
    await(gate.save(m, profileA));

    // Freeze the daemon so the request is surely under way, then kill it.
    const qint64 pid = daemon->processId();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGSTOP);
    // The new name tells the second save from the first when the stored entry is compared at the
    // end.
    m->setLocalizedDescription(QStringLiteral("WireGuard - renamed"));
    // Three states: empty while the save is pending, false once it succeeded, true if it threw an
    // `Error`.
    std::optional<bool> failed;
    // Captures nothing, because a coroutine's captures live in the lambda object and not in its
    // frame. `item` is copied into the frame; `g` and `out` are references and must outlive the
    // task.
    auto run = [](NEPreferenceGate &g, std::shared_ptr<TunnelProviderManager> item, std::optional<bool> &out)
        -> QCoro::Task<void> {
        try {
            co_await g.save(item, profileA);
            out = false;
        } catch (const Error &) {
            out = true;
        }
    };
    auto task = run(gate, m, failed);
    // The condition never holds, so this just waits out the time with the save pending.
    waitUntil([&] { return false; }, 0.3);
    EXPECT_EQ(gate.inFlightSaves(), 1);
    ::kill(pid_t(pid), SIGKILL);
    ::kill(pid_t(pid), SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return failed.has_value(); }, 10));
    EXPECT_TRUE(*failed);
    EXPECT_EQ(gate.inFlightSaves(), 0);
    daemon->waitForFinished(5000);

    // A daemon ended by SIGKILL cannot remove its socket. `startDaemon()` checks only that the
    // file exists, so a leftover one would pass before the new daemon is up.
    QFile::remove(lab.socketPath);
    startDaemon();
    // An existing socket file does not prove that requests are answered, so a real load is
    // repeated until it stops throwing.
    ASSERT_TRUE(waitUntil(
        [&] {
            try {
                storedInDaemon();
                return true;
            } catch (const Error &) {
                return false;
            }
        },
        15));
    await(gate.save(m, profileA));
    const auto stored = storedInDaemon();
    // The same manager was saved before and after the kill, and that must leave one entry, not
    // two.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().localizedDescription, QStringLiteral("WireGuard - renamed"));
}
