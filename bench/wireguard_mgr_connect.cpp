// WireGuardMgr::connect until the manager publishes connected, against the
// same configuration saved and started on a bare TunnelProviderManager, both
// through one tovi-tunneld in the same run. The manager's own work (lease
// checks, secret lookup, records, status handling) should cost at most 10 %.
// Needs root; prints why and exits 0 otherwise.
// The two sides take turns. Run: build/bench/bench_wireguard_mgr_connect [--rounds N] [--check]
#include "AppBenchLab.h"
#include "Compare.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/WireGuardMgr.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Measures one connect through WireGuardMgr and one through the plain sequence of save, load and
// start. Each function returns the seconds until connected, or nothing when the wait runs out, and
// stops its tunnel only after reading the timer. Both sides use the same WireGuard configuration,
// so one has to be down before the other takes its turn. They find the profile and the bare
// manager through the global `lab`, which is valid only while main's inner block runs.
struct Lab {
    AppBenchLab env;
    VPNProfile profile;
    std::shared_ptr<TunnelProviderManager> bare;
};
Lab *lab = nullptr;

std::optional<double> managerConnect() {
    WireGuardMgr &m = WireGuardMgr::shared();
    QElapsedTimer t;
    t.start();
    // The lease is taken inside the timed part, so its cost counts for the manager's side.
    await(m.connect(lab->profile, NEPreferenceGate::shared().takeLease(lab->profile.id)));
    if (!waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout)) {
        std::printf("the manager did not publish connected\n");
        return std::nullopt;
    }
    const double secs = t.nsecsElapsed() / 1e9;
    // Fetched while the profile is still connected, because the wait below needs this connection
    // after the disconnect and does not look it up in `managers` again.
    VpnConnection *c = m.managers.value(lab->profile.id)->connection();
    await(m.disconnect(lab->profile.id, true));
    // Waits for both the tunnel to be down and the app's record to be gone; either one left over
    // could disturb the next turn.
    waitUntil([&] { return c->status() == VpnStatus::disconnected && !AppState::shared().conn(lab->profile.id); },
              kStateTimeout);
    return secs;
}

std::optional<double> bareConnect() {
    TunnelProviderManager &b = *lab->bare;
    QElapsedTimer t;
    t.start();
    // Set before the save, so that On-Demand is part of what is stored and then read back.
    b.setOnDemandEnabled(true);
    await(b.saveToPreferences());
    await(b.loadFromPreferences());
    await(b.connection()->start());
    if (!waitUntil([&] { return b.connection()->status() == VpnStatus::connected; }, kStateTimeout)) {
        std::printf("the bare manager's tunnel did not connect\n");
        return std::nullopt;
    }
    const double secs = t.nsecsElapsed() / 1e9;
    // Off and saved before the stop, or On-Demand could start the tunnel again during the other
    // side's turn.
    b.setOnDemandEnabled(false);
    await(b.saveToPreferences());
    b.connection()->stop();
    waitUntil([&] { return b.connection()->status() == VpnStatus::disconnected; }, kStateTimeout);
    return secs;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv, 15);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_wireguard_mgr_connect skipped: %s\n", qPrintable(skip));
        return 0;
    }
    int exitCode = 0;
    {
        Lab l;
        lab = &l;
        QString why;
        if (!l.env.setUp(1, &why)) {
            std::printf("lab setup failed: %s\n", qPrintable(why));
            return 1;
        }
        l.profile = l.env.addProfile(QStringLiteral("Bench"), 0);
        // The same configuration the manager saves, under another profile id.
        l.bare = AppBenchLab::bareManager(l.env.wgText(0), QStringLiteral("Bench"));

        WireGuardMgr &m = WireGuardMgr::shared();
        // Keeps the manager's initial load out of the first measured connect.
        if (!waitUntil([&] { return m.initialLoadDone(); }, kStateTimeout)) {
            std::printf("the manager did not load\n");
            return 1;
        }

        const auto c = bench::compare("connect to connected", {"WireGuardMgr", managerConnect},
                                      {"bare manager", bareConnect}, options.rounds, bench::kMs);
        bench::Goals goals(options);
        // A ratio scales with the machine: where the bare side takes 0.30 s, the manager has 0.33
        // s.
        goals.atMost("WireGuardMgr / bare manager", c.ratio(), 1.10, c.ok);
        exitCode = goals.exitCode();
        // Released before the shared instances are reset; the lab's environment goes last, when
        // the block ends.
        l.bare.reset();
        lab = nullptr;
        SharedInstances::resetAll();
    }
    return exitCode;
}
