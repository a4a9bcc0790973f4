// VPNMgr::connect until the aggregate reads connected, and a switch between
// two ordinary WireGuard profiles (the first stopped, the second connected),
// against the same steps done directly on bare TunnelProviderManagers, all
// through one tovi-tunneld in the same run. Goals: connect within 1.1x of
// direct; switch within direct + 150 ms.
// Needs root; prints why and exits 0 otherwise.
// Run: build/bench/bench_vpn_mgr_connect
#include "AppBenchLab.h"

#include "app/AppState.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QElapsedTimer>
#include <benchmark/benchmark.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

struct Lab {
    AppBenchLab env;
    VPNProfile a, b;
    std::shared_ptr<TunnelProviderManager> bareA, bareB;
};
Lab *lab = nullptr;

struct Results {
    double vpnConnect = 0, directConnect = 0, vpnSwitch = 0, directSwitch = 0;
} results;

bool connectedTo(const VPNProfile &p) {
    VPNMgr &v = VPNMgr::shared();
    const auto rec = AppState::shared().conn(p.id);
    return v.status() == VPNConnStatus::connected && v.currProfile() && v.currProfile()->id == p.id && rec &&
           rec->status.is(VPNStatus::Kind::connected);
}

bool allDown() {
    VPNMgr &v = VPNMgr::shared();
    return AppState::shared().conns().isEmpty() && v.status() == VPNConnStatus::disconnected;
}

bool vpnConnect(const VPNProfile &p) {
    await(VPNMgr::shared().connect(p));
    return waitUntil([&] { return connectedTo(p); }, kStateTimeout);
}

void vpnStopAll() {
    await(VPNMgr::shared().disconnectAllAsync());
    waitUntil(allDown, kStateTimeout);
}

bool directStart(TunnelProviderManager &m) {
    m.setOnDemandEnabled(true);
    await(m.saveToPreferences());
    await(m.loadFromPreferences());
    await(m.connection()->start());
    return waitUntil([&] { return m.connection()->status() == VpnStatus::connected; }, kStateTimeout);
}

void directStop(TunnelProviderManager &m) {
    m.setOnDemandEnabled(false);
    await(m.saveToPreferences());
    m.connection()->stop();
    waitUntil([&] { return m.connection()->status() == VpnStatus::disconnected; }, kStateTimeout);
}

void BM_DirectConnect(benchmark::State &state) {
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        if (!directStart(*lab->bareA)) {
            state.SkipWithError("tunnel did not connect");
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.directConnect += secs / double(state.max_iterations);
        directStop(*lab->bareA);
    }
}

void BM_VPNMgrConnect(benchmark::State &state) {
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        if (!vpnConnect(lab->a)) {
            state.SkipWithError("VPNMgr did not publish connected");
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.vpnConnect += secs / double(state.max_iterations);
        vpnStopAll();
    }
}

void BM_DirectSwitch(benchmark::State &state) {
    for (auto _ : state) {
        if (!directStart(*lab->bareA)) {
            state.SkipWithError("tunnel did not connect");
            return;
        }
        QElapsedTimer t;
        t.start();
        directStop(*lab->bareA);
        if (!directStart(*lab->bareB)) {
            state.SkipWithError("second tunnel did not connect");
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.directSwitch += secs / double(state.max_iterations);
        directStop(*lab->bareB);
    }
}

void BM_VPNMgrSwitch(benchmark::State &state) {
    for (auto _ : state) {
        if (!vpnConnect(lab->a)) {
            state.SkipWithError("VPNMgr did not publish connected");
            return;
        }
        QElapsedTimer t;
        t.start();
        if (!vpnConnect(lab->b)) {
            state.SkipWithError("VPNMgr did not switch");
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.vpnSwitch += secs / double(state.max_iterations);
        vpnStopAll();
    }
}

BENCHMARK(BM_DirectConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNMgrConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectSwitch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNMgrSwitch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_vpn_mgr_connect skipped: %s\n", qPrintable(skip));
        return 0;
    }
    {
        Lab l;
        lab = &l;
        QString why;
        if (!l.env.setUp(2, &why)) {
            std::printf("lab setup failed: %s\n", qPrintable(why));
            return 1;
        }
        l.a = l.env.addProfile(QStringLiteral("BenchA"), 0);
        l.b = l.env.addProfile(QStringLiteral("BenchB"), 1);
        l.bareA = AppBenchLab::bareManager(l.env.wgText(0), QStringLiteral("DirectA"));
        l.bareB = AppBenchLab::bareManager(l.env.wgText(1), QStringLiteral("DirectB"));

        VPNMgr::shared().start();
        if (!waitUntil([] { return WireGuardMgr::shared().initialLoadDone(); }, kStateTimeout)) {
            std::printf("the WireGuard manager did not load\n");
            return 1;
        }

        benchmark::RunSpecifiedBenchmarks();

        const double connectRatio = results.directConnect > 0 ? results.vpnConnect / results.directConnect : 0.0;
        const double switchExtraMs = (results.vpnSwitch - results.directSwitch) * 1e3;
        std::printf("\nconnect to connected: VPNMgr %.1f ms, direct %.1f ms, ratio %.2f (goal <= 1.10)\n",
                    results.vpnConnect * 1e3, results.directConnect * 1e3, connectRatio);
        std::printf("switch between two profiles: VPNMgr %.1f ms, direct %.1f ms, ratio %.2f, extra %.1f ms "
                    "(goal <= direct + 150 ms)\n",
                    results.vpnSwitch * 1e3, results.directSwitch * 1e3,
                    results.directSwitch > 0 ? results.vpnSwitch / results.directSwitch : 0.0, switchExtraMs);
        l.bareA.reset();
        l.bareB.reset();
        lab = nullptr;
        SharedInstances::resetAll();
    }
    benchmark::Shutdown();
    return 0;
}
