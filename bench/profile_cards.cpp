// The main window's list with 1,000 profile cards and 100 node cards, all
// built, one profile connected: the cost of one traffic tick (AppState
// publishes new byte counts and every card hears of it; only the connected
// card changes a label), and of a node-list update with one changed node.
// Goal: under 2 ms each.
#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "nodes/manage/HostedVM.h"
#include "platform/SystemLog.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "ui/detail/widgets/ProfileCardV.h"
#include "ui/main/ContentViewModel.h"
#include "ui/main/widgets/ConnectionListV.h"
#include "nodes/HostedNode.h"

#include <QApplication>
#include <QScrollArea>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

using namespace tovi;

namespace {

constexpr int kProfiles = 1000;
constexpr int kNodes = 100;

class NullSystemLog : public SystemLog {
public:
    bool isEnabled(const QString &, LogType) const override { return false; }
    void write(const QString &, LogType, const QString &) override {}
};

struct Fixture {
    QTemporaryDir home;
    HostedVM hosted;
    std::unique_ptr<ContentViewModel> model;
    QWidget viewport;
    ConnectionRowsV *rows = nullptr;
    VPNProfile connected;
    QList<HostedNode> nodes;

    Fixture() {
        QList<VPNProfile> list;
        for (int i = 0; i < kProfiles; ++i) {
            VPNProfile p;
            p.id = QUuid::createUuid();
            p.name = QStringLiteral("Profile %1").arg(i, 4, 10, QLatin1Char('0'));
            p.serverAddress = QStringLiteral("vpn%1.example:51820").arg(i);
            p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.%1.%2/32\n\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                                         "Endpoint = vpn%3.example:51820\n")
                              .arg(i / 250)
                              .arg(i % 250 + 2)
                              .arg(i);
            list.append(p);
        }
        ProfileStorage &store = ProfileStorage::shared();
        for (const VPNProfile &p : list)
            store.addOrUpdate(p);
        connected = list.at(kProfiles / 2);
        for (int i = 1; i <= kNodes; ++i) {
            HostedNode n;
            n.id = i;
            n.name = QStringLiteral("Node %1").arg(i);
            n.nodeType = QStringLiteral("private");
            n.online = QStringLiteral("online");
            n.geoCC = QStringLiteral("de");
            nodes.append(n);
        }
        hosted.setNodes(nodes);
        // Node rows are listed for a signed-in user.
        CryptoMgr &c = CryptoMgr::shared();
        c.idType = "app";
        c.numericId = "7";
        c.currVeskId = "V1";
        c.currAppId = "A1";
        AppState::shared().login(QStringLiteral("n"));
        model = std::make_unique<ContentViewModel>(MainVMDeps{}, hosted);
        QCoreApplication::processEvents();
        // A viewport as tall as the whole list: every card is built.
        const int height = (kProfiles + kNodes) * (ConnectionRowsV::rowHeight + ConnectionRowsV::dividerHeight);
        viewport.resize(420, height);
        rows = new ConnectionRowsV(*model, &viewport, &viewport);
        rows->resize(420, height);
        viewport.show();
        rows->realize();
        QCoreApplication::processEvents();
        AppState &s = AppState::shared();
        s.startConn(connected);
        s.updateStatus(VPNStatus::connected(QStringLiteral("s")), connected.id);
        QCoreApplication::processEvents();
    }
};

Fixture *fixture = nullptr;

void BM_TrafficTick(benchmark::State &st) {
    Fixture &f = *fixture;
    AppState &s = AppState::shared();
    quint64 bytes = 1;
    for (auto _ : st) {
        bytes += 1500;
        s.setConnTraffic(f.connected.id, VPNTraffic{bytes * 7, bytes});
    }
    st.counters["cards"] = f.rows->cardsBuilt();
}
BENCHMARK(BM_TrafficTick)->Unit(benchmark::kMicrosecond);

// The same tick followed by the deferred work it schedules (the list's
// recomputation, the header), as the event loop runs it.
void BM_TrafficTickWithEventLoop(benchmark::State &st) {
    Fixture &f = *fixture;
    AppState &s = AppState::shared();
    quint64 bytes = 1;
    for (auto _ : st) {
        bytes += 1500;
        s.setConnTraffic(f.connected.id, VPNTraffic{bytes * 7, bytes});
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_TrafficTickWithEventLoop)->Unit(benchmark::kMicrosecond);

// A reloaded node list in which one node changed (its online state flips):
// the list follows, and that node's card alone changes.
void BM_NodeListOneChanged(benchmark::State &st) {
    Fixture &f = *fixture;
    QList<HostedNode> nodes = f.nodes;
    bool online = true;
    for (auto _ : st) {
        online = !online;
        nodes[kNodes / 2].online = online ? QStringLiteral("online") : QStringLiteral("offline");
        f.hosted.setNodes(nodes);
        QCoreApplication::processEvents();
    }
    st.counters["cards"] = f.rows->cardsBuilt();
}
BENCHMARK(BM_NodeListOneChanged)->Unit(benchmark::kMicrosecond);

// The list's own recomputation with nothing changed, for comparison: the
// part of both updates above that is not the cards'.
void BM_ListRecompute(benchmark::State &st) {
    Fixture &f = *fixture;
    for (auto _ : st)
        f.model->recomputeList();
}
BENCHMARK(BM_ListRecompute)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir xdg;
    qputenv("XDG_CONFIG_HOME", (xdg.path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (xdg.path() + "/data").toLocal8Bit());
    QApplication app(argc, argv);
    SharedInstances::install<Clock>(std::make_unique<QtClock>());
    SharedInstances::install<SystemLog>(std::make_unique<NullSystemLog>());
    SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
    SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
    SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
    SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>());
    {
        Fixture f;
        fixture = &f;
        std::printf("cards built: %d of %d\n", f.rows->cardsBuilt(), kProfiles + kNodes);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        fixture = nullptr;
    }
    SharedInstances::resetAll();
    return 0;
}
