/*
 * Base class for the traffic widget tests, which simulates traffic without any tunnel. add()
 * registers a connection with its own counter epoch and zeroed counters; live() then moves the
 * clock, raises the counters, records them and refreshes the history. The history reads the
 * connections through a callback, so changes a test makes to them are there at its next read.
 */
#pragma once

#include "TrafficFixtures.h"
#include "support/ToviTest.h"
#include "traffic/TrafficHistory.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

namespace tovi::test {

// A history fed like the tunnel managers would feed it, on the manual clock.
class TrafficUiTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        history = std::make_unique<TrafficHistory>([this] { return conns; });
    }
    void TearDown() override {
        // The host goes first because the widgets in it were given a plain pointer to the history.
        host.reset();
        history.reset();
        ToviTest::TearDown();
    }
    double now() { return clock().monotonicSeconds(); }
    QUuid add(const QString &name, VPNStatus status = VPNStatus::connected("s"),
              VPNProtocol protocol = VPNProtocol::wireGuard) {
        VPNConn c = makeConn(name, std::move(status), now());
        c.profile.protocolType = protocol;
        conns.insert(c.id, c);
        epochs.insert(c.id, QUuid::createUuid());
        raw.insert(c.id, {});
        return c.id;
    }
    // `seconds` polls, each connection moving rate(i, t) bytes per second.
    void live(int seconds, const std::function<VPNTrafficStats::Rate(int, int)> &rate) {
        for (int s = 0; s < seconds; ++s) {
            advance(1);
            int i = 0;
            for (auto it = conns.begin(); it != conns.end(); ++it, ++i) {
                // Skipped connections still advance the index, so each one keeps its number for
                // the rate function.
                if (!it->status.is(VPNStatus::Kind::connected))
                    continue;
                const auto r = rate(i, s);
                VPNTraffic &t = raw[it.key()];
                t.bytesIn += quint64(r.down);
                t.bytesOut += quint64(r.up);
                it->trafficRecord->stats.record(t, epochs[it.key()], now(), watch);
                it->traffic = it->trafficRecord->stats.total;
            }
            history->refresh();
        }
    }
    QWidget *makeHost(QWidget *child, int width = 520) {
        // Replaces the earlier host, which deletes the widgets inside it.
        host = std::make_unique<QWidget>();
        auto *l = new QVBoxLayout(host.get());
        l->setContentsMargins(12, 12, 12, 12);
        l->addWidget(child);
        l->addStretch(1);
        host->resize(width, 320);
        return host.get();
    }

    TrafficHistory::Conns conns;
    QHash<QUuid, QUuid> epochs;
    QHash<QUuid, VPNTraffic> raw;
    QUuid watch = QUuid::createUuid();
    std::unique_ptr<TrafficHistory> history;
    std::unique_ptr<QWidget> host;
};

} // namespace tovi::test
