// A second hosted member joining the running shared tunnel by live update
// (save, then the 0x03 message), against the restart with both members that
// a join would need without it (save, stop, start until connected again),
// both through one tovi-tunneld in the same run. The live update should
// take at most half the restart's time. Needs root; prints why and exits 0
// otherwise.
// The two sides take turns. Run: build/bench/bench_hosted_join [--rounds N] [--check]
#include "AppBenchLab.h"
#include "Compare.h"

#include "vpn/VPNConn.h"
#include "vpn/WireGuardMgr.h"

#include <QElapsedTimer>

using namespace tovi;
using namespace tovi::netlab;

namespace {

struct Lab {
    AppBenchLab env;
    VPNProfile first, second;
    QString firstText, bothText;
};
Lab *lab = nullptr;

// The merged configuration of the given peers of the lab.
QString merged(const QList<int> &peers) {
    QStringList addresses;
    QString out;
    for (int i : peers)
        addresses << lab->env.peers.at(i).clientAddress + QStringLiteral("/32");
    out = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n").arg(lab->env.client.privateKey, addresses.join(", "));
    for (int i : peers) {
        const NetLab::Peer &p = lab->env.peers.at(i);
        out += QStringLiteral("\n[Peer]\nPublicKey = %1\nAllowedIPs = %2/32\nEndpoint = 198.18.0.1:%3\n")
                   .arg(p.keys.publicKey, p.tunnelAddress)
                   .arg(p.port);
    }
    return out;
}

VPNProfile member(const QString &name, qint64 node, int peer) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.hostedNodeId = node;
    p.rawConfig = merged({peer});
    return p;
}

WireGuardMgr::Manager sharedManager() { return WireGuardMgr::shared().managers.value(WireGuardMgr::hostedSharedProfileId()); }

bool connected() {
    const WireGuardMgr::Manager m = sharedManager();
    return m && m->connection()->status() == VpnStatus::connected;
}

// Back to the first member alone, untimed.
bool reset() {
    WireGuardMgr &m = WireGuardMgr::shared();
    if (!waitUntil(connected, kStateTimeout))
        return false;
    await(m.saveHostedSharedConfiguration(lab->firstText, QList<VPNProfile>{lab->first}, false));
    await(m._sendHostedUpdate(lab->firstText));
    return true;
}

std::optional<double> liveJoin() {
    if (!reset())
        return std::nullopt;
    WireGuardMgr &m = WireGuardMgr::shared();
    QElapsedTimer t;
    t.start();
    await(m.saveHostedSharedConfiguration(lab->bothText, QList<VPNProfile>{lab->first, lab->second}, false));
    await(m._sendHostedUpdate(lab->bothText));
    return t.nsecsElapsed() / 1e9;
}

std::optional<double> restartJoin() {
    if (!reset())
        return std::nullopt;
    WireGuardMgr &m = WireGuardMgr::shared();
    QElapsedTimer t;
    t.start();
    await(m.restartHostedShared(lab->bothText, QList<VPNProfile>{lab->first, lab->second}));
    if (!waitUntil(connected, kStateTimeout)) {
        std::printf("the restarted tunnel did not connect\n");
        return std::nullopt;
    }
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv, 11);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_hosted_join skipped: %s\n", qPrintable(skip));
        return 0;
    }
    int exitCode = 0;
    {
        Lab l;
        lab = &l;
        QString why;
        if (!l.env.setUp(2, &why)) {
            std::printf("lab setup failed: %s\n", qPrintable(why));
            return 1;
        }
        l.first = member(QStringLiteral("Node 1"), 1, 0);
        l.second = member(QStringLiteral("Node 2"), 2, 1);
        l.firstText = merged({0});
        l.bothText = merged({0, 1});

        WireGuardMgr &m = WireGuardMgr::shared();
        if (!waitUntil([&] { return m.initialLoadDone(); }, kStateTimeout)) {
            std::printf("the manager did not load\n");
            return 1;
        }
        m.managers.insert(WireGuardMgr::hostedSharedProfileId(), std::make_shared<TunnelProviderManager>());
        await(m.saveHostedSharedConfiguration(l.firstText, QList<VPNProfile>{l.first}, true));
        await(sharedManager()->connection()->start());
        if (!waitUntil(connected, kStateTimeout)) {
            std::printf("the shared tunnel did not connect\n");
            return 1;
        }

        const auto c = bench::compare("second member joins", {"live update", liveJoin}, {"restart", restartJoin},
                                      options.rounds, bench::kMs);
        bench::Goals goals(options);
        goals.atMost("live update / restart", c.ratio(), 0.5, c.ok);
        exitCode = goals.exitCode();
        sharedManager()->setOnDemandEnabled(false);
        await(sharedManager()->saveToPreferences());
        sharedManager()->connection()->stop();
        waitUntil([] { return !connected(); }, kStateTimeout);
        lab = nullptr;
        SharedInstances::resetAll();
    }
    return exitCode;
}
