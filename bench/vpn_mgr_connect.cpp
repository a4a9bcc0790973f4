// VPNMgr::connect until the aggregate reads connected, and a switch between
// two ordinary WireGuard profiles (the first stopped, the second connected),
// against the same steps done directly on bare TunnelProviderManagers, all
// through one tovi-tunneld in the same run. Goals: connect within 1.1x of
// direct; switch within direct + 150 ms.
// Needs root; prints why and exits 0 otherwise.
// The two sides take turns. Run: build/bench/bench_vpn_mgr_connect [--rounds N] [--check]
#include "AppBenchLab.h"
#include "Compare.h"

#include "app/AppState.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <QElapsedTimer>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Times a connect and a switch, each once through VPNMgr and once through bare managers. The four
// measured functions return seconds, or nothing when a tunnel did not come up in time, and they
// read the timer before the final teardown, so that cleaning up for the next turn is not counted.
// They take no arguments and find their profiles and managers through the global `lab`, which main
// sets before the first measurement and clears before the shared instances are reset.
struct Lab {
    AppBenchLab env;
    VPNProfile a, b;
    std::shared_ptr<TunnelProviderManager> bareA, bareB;
};
Lab *lab = nullptr;

// Asks for the aggregate status, the current profile and the profile's own record together. During
// a switch from `a` to `b` the aggregate may still read connected because of `a`; the id check
// keeps the wait from ending on that.
bool connectedTo(const VPNProfile &p) {
    VPNMgr &v = VPNMgr::shared();
    const auto rec = AppState::shared().conn(p.id);
    return v.status() == VPNConnStatus::connected && v.currProfile() && v.currProfile()->id == p.id && rec &&
           rec->status.is(VPNStatus::Kind::connected);
}

// The records must be gone as well as the aggregate down, so that the next turn does not begin
// with leftovers of this one.
bool allDown() {
    VPNMgr &v = VPNMgr::shared();
    return AppState::shared().conns().isEmpty() && v.status() == VPNConnStatus::disconnected;
}

// Asks for no stop, so when another profile is up, connect() has to do the whole switch itself.
bool vpnConnect(const VPNProfile &p) {
    await(VPNMgr::shared().connect(p));
    return waitUntil([&] { return connectedTo(p); }, kStateTimeout);
}

void vpnStopAll() {
    await(VPNMgr::shared().disconnectAllAsync());
    waitUntil(allDown, kStateTimeout);
}

// Saves with On-Demand on, reads the preferences back and then starts. The awaited start is not
// taken as proof of a tunnel; the connection's status decides.
bool directStart(TunnelProviderManager &m) {
    m.setOnDemandEnabled(true);
    await(m.saveToPreferences());
    await(m.loadFromPreferences());
    await(m.connection()->start());
    return waitUntil([&] { return m.connection()->status() == VpnStatus::connected; }, kStateTimeout);
}

// On-Demand is switched off and saved before the stop, since a manager that still has it on could
// be brought up again.
void directStop(TunnelProviderManager &m) {
    m.setOnDemandEnabled(false);
    await(m.saveToPreferences());
    m.connection()->stop();
    waitUntil([&] { return m.connection()->status() == VpnStatus::disconnected; }, kStateTimeout);
}

std::optional<double> directConnect() {
    QElapsedTimer t;
    t.start();
    if (!directStart(*lab->bareA)) {
        std::printf("the bare manager's tunnel did not connect\n");
        return std::nullopt;
    }
    const double secs = t.nsecsElapsed() / 1e9;
    directStop(*lab->bareA);
    return secs;
}

std::optional<double> vpnMgrConnect() {
    QElapsedTimer t;
    t.start();
    if (!vpnConnect(lab->a)) {
        std::printf("VPNMgr did not publish connected\n");
        return std::nullopt;
    }
    const double secs = t.nsecsElapsed() / 1e9;
    vpnStopAll();
    return secs;
}

// The first tunnel comes up outside the timer. The measured part is strictly serial: `bareA` down
// to disconnected, then `bareB` up to connected.
std::optional<double> directSwitch() {
    if (!directStart(*lab->bareA)) {
        std::printf("the bare manager's tunnel did not connect\n");
        return std::nullopt;
    }
    QElapsedTimer t;
    t.start();
    directStop(*lab->bareA);
    if (!directStart(*lab->bareB)) {
        std::printf("the second bare manager's tunnel did not connect\n");
        return std::nullopt;
    }
    const double secs = t.nsecsElapsed() / 1e9;
    directStop(*lab->bareB);
    return secs;
}

// `a` is up before the timer starts, so the time runs from the request for `b` until `b` is the
// connected profile, with the end of `a` inside it.
std::optional<double> vpnMgrSwitch() {
    if (!vpnConnect(lab->a)) {
        std::printf("VPNMgr did not publish connected\n");
        return std::nullopt;
    }
    QElapsedTimer t;
    t.start();
    if (!vpnConnect(lab->b)) {
        std::printf("VPNMgr did not switch\n");
        return std::nullopt;
    }
    const double secs = t.nsecsElapsed() / 1e9;
    vpnStopAll();
    return secs;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv, 15);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_vpn_mgr_connect skipped: %s\n", qPrintable(skip));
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
        l.a = l.env.addProfile(QStringLiteral("BenchA"), 0);
        l.b = l.env.addProfile(QStringLiteral("BenchB"), 1);
        l.bareA = AppBenchLab::bareManager(l.env.wgText(0), QStringLiteral("DirectA"));
        l.bareB = AppBenchLab::bareManager(l.env.wgText(1), QStringLiteral("DirectB"));

        VPNMgr::shared().start();
        // Without this wait the initial load could fall into the first measured connect.
        if (!waitUntil([] { return WireGuardMgr::shared().initialLoadDone(); }, kStateTimeout)) {
            std::printf("the WireGuard manager did not load\n");
            return 1;
        }

        const auto connect = bench::compare("connect to connected", {"VPNMgr", vpnMgrConnect},
                                            {"direct", directConnect}, options.rounds, bench::kMs);
        const auto sw = bench::compare("switch between two profiles", {"VPNMgr", vpnMgrSwitch},
                                       {"direct", directSwitch}, options.rounds, bench::kMs);
        bench::Goals goals(options);
        goals.atMost("connect, VPNMgr / direct", connect.ratio(), 1.10, connect.ok);
        // A difference of medians, turned from seconds into ms: 0.95 s against 0.85 s gives 100,
        // within the 150 allowed.
        goals.atMost("switch, VPNMgr - direct (ms)", (sw.a.median - sw.b.median) * 1e3, 150, sw.ok);
        exitCode = goals.exitCode();
        // The bare managers go while the shared instances still exist, and both go before `env`,
        // which is destroyed at the end of the block.
        l.bareA.reset();
        l.bareB.reset();
        lab = nullptr;
        SharedInstances::resetAll();
    }
    return exitCode;
}
