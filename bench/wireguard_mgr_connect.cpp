// WireGuardMgr::connect until the manager publishes connected, against the
// same configuration saved and started on a bare TunnelProviderManager, both
// through one tovi-tunneld in the same run. The manager's own work (lease
// checks, secret lookup, records, status handling) should cost at most 10 %.
// Needs root; prints why and exits 0 otherwise.
// Run: build/bench/bench_wireguard_mgr_connect
#include "AppBenchLab.h"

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
#include <benchmark/benchmark.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

struct Lab {
    AppBenchLab env;
    VPNProfile profile;
    std::shared_ptr<TunnelProviderManager> bare;
};
Lab *lab = nullptr;

struct Results {
    double mgr = 0, bare = 0;
} results;

void BM_WireGuardMgrConnect(benchmark::State &state) {
    WireGuardMgr &m = WireGuardMgr::shared();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        await(m.connect(lab->profile, NEPreferenceGate::shared().takeLease(lab->profile.id)));
        if (!waitUntil([&] { return m.status() == VPNConnStatus::connected; }, kStateTimeout)) {
            state.SkipWithError("the manager did not publish connected");
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.mgr += secs / double(state.max_iterations);
        VpnConnection *c = m.managers.value(lab->profile.id)->connection();
        await(m.disconnect(lab->profile.id, true));
        waitUntil([&] { return c->status() == VpnStatus::disconnected && !AppState::shared().conn(lab->profile.id); },
                  kStateTimeout);
    }
}

void BM_BareManagerConnect(benchmark::State &state) {
    TunnelProviderManager &b = *lab->bare;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        b.setOnDemandEnabled(true);
        await(b.saveToPreferences());
        await(b.loadFromPreferences());
        await(b.connection()->start());
        if (!waitUntil([&] { return b.connection()->status() == VpnStatus::connected; }, kStateTimeout)) {
            state.SkipWithError("tunnel did not connect");
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.bare += secs / double(state.max_iterations);
        b.setOnDemandEnabled(false);
        await(b.saveToPreferences());
        b.connection()->stop();
        waitUntil([&] { return b.connection()->status() == VpnStatus::disconnected; }, kStateTimeout);
    }
}

BENCHMARK(BM_BareManagerConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireGuardMgrConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_wireguard_mgr_connect skipped: %s\n", qPrintable(skip));
        return 0;
    }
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
        if (!waitUntil([&] { return m.initialLoadDone(); }, kStateTimeout)) {
            std::printf("the manager did not load\n");
            return 1;
        }

        benchmark::RunSpecifiedBenchmarks();

        const double ratio = results.bare > 0 ? results.mgr / results.bare : 0.0;
        std::printf("\nconnect to connected: WireGuardMgr %.1f ms, bare manager %.1f ms, ratio %.2f (goal <= 1.10)\n",
                    results.mgr * 1e3, results.bare * 1e3, ratio);
        l.bare.reset();
        lab = nullptr;
        SharedInstances::resetAll();
    }
    benchmark::Shutdown();
    return 0;
}
