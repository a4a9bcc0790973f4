// Recomputing the main window's connection list: 1,000 profiles and 100
// nodes, signed in, a few connected, every item with an activity time
// (goal: under 2 ms per recomputation, including reading the activity
// times and applying the result to the list model; the median of the rounds,
// CPU time).
// Run: build/bench/bench_connection_list [--rounds N] [--check]
#include "Compare.h"

#include "app/AppState.h"
#include "platform/UserDefaults.h"
#include "ui/main/ConnectionList.h"
#include "ui/main/ConnectionListModel.h"

#include <QCoreApplication>

using namespace tovi;

namespace {

struct Fixture {
    MemoryUserDefaults defaults;
    AppState state;
    QList<VPNProfile> profiles;
    QList<HostedNode> nodes;

    Fixture() {
        for (int i = 0; i < 1000; ++i) {
            VPNProfile p;
            p.id = QUuid::createUuid();
            p.name = QStringLiteral("Profile %1").arg((i * 7919) % 1000);
            p.serverAddress = QStringLiteral("vpn%1.example").arg(i);
            if (i % 10 == 0)
                p.hostedNodeId = 10000 + i; // hosted, node not listed
            profiles.append(p);
            defaults.setValue(AppState::profileActivityPrefix + p.id.toString(QUuid::WithoutBraces).toUpper(),
                              double(1700000000 + (i % 50)));
        }
        for (int i = 0; i < 100; ++i) {
            HostedNode n;
            n.id = i + 1;
            n.name = QStringLiteral("Node %1").arg(i);
            n.nodeType = i % 4 == 0 ? QStringLiteral("public") : QStringLiteral("private");
            n.priority = i % 3;
            nodes.append(n);
            defaults.setValue(ConnectionListSorter::nodeActivityPrefix + QString::number(n.id), double(1700000000 + i));
        }
        for (int i = 0; i < 3; ++i) {
            state.startConn(profiles[i * 100 + 1]);
            state.updateStatus(VPNStatus::connected(QStringLiteral("s")), profiles[i * 100 + 1].id);
        }
    }
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv, 15);
    Fixture f;
    ConnectionListSorter sorter;
    ConnectionListModel model;
    const auto t = bench::timeRounds("recompute the connection list", options.rounds, 50, [&] {
        model.update(sorter.sortedRows(f.nodes, f.profiles, true, [&](const ListItem &item) {
            return ConnectionListSorter::facts(item, f.state, f.defaults);
        }));
    });
    if (model.rowCount() == 0) {
        std::printf("the list is empty\n");
        return 1;
    }
    bench::Goals goals(options);
    goals.atMost("connection list, CPU ms", t.cpu.median * 1e3, 2);
    return goals.exitCode();
}
