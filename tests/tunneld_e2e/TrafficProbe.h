#pragma once

// Stands in for a tunnel manager's traffic poller against a real daemon: on
// every tick of the poller it sends the counter request (0x01) for one
// connection record, decodes the reply and records it as the managers do.

#include "NetLab.h"

#include "traffic/TrafficCounterRequest.h"
#include "traffic/TrafficHistory.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/VPNConn.h"

#include <QPointer>

namespace tovi::netlab {

class TrafficProbe {
public:
    TrafficProbe(VpnConnection *connection, TrafficHistory::Conns &conns, const QUuid &id)
        : m_connection(connection), m_conns(conns), m_id(id),
          poller([this] { return m_conns.values(); }),
          history([this] { return m_conns; }) {
        poller.pollers[TrafficPollingMgr::Provider::wireGuard] = [this] { send(); };
        // The main window is visible: rates are watched, polls every second.
        poller.windowVisible = true;
        poller.updateRateEpoch();
        poller.restartTimer();
        QObject::connect(&poller, &TrafficPollingMgr::refresh, &history, &TrafficHistory::refresh);
        QObject::connect(&poller, &TrafficPollingMgr::ticked, &history, &TrafficHistory::checkpoint);
        history.start();
    }

    VPNConn &conn() { return m_conns[m_id]; }
    int accepted = 0;
    int unanswered = 0;
    QList<QUuid> epochs;

    // Points of the connection's series with a download and an upload rate above zero.
    int movingPoints() {
        int n = 0;
        for (const auto &p : history.series().value(TrafficHistory::SeriesKey::conn(m_id)))
            n += p.rate.down > 0 && p.rate.up > 0;
        return n;
    }

private:
    void send() {
        const auto request = TrafficCounterRequest::begin(conn(), Clock::shared().monotonicSeconds(), poller.rateEpoch);
        const QPointer<VpnConnection> c = m_connection;
        try {
            c->sendProviderMessage(QByteArray(1, '\x01'), [this, request](std::optional<QByteArray> reply) {
                const auto counters = reply ? TrafficPollingMgr::parseBinaryCounters(*reply) : std::nullopt;
                if (!counters) {
                    ++unanswered; // changes nothing
                    return;
                }
                if (epochs.isEmpty() || epochs.last() != counters->epoch)
                    epochs << counters->epoch;
                if (request.record(conn(), {counters->received, counters->sent}, counters->epoch,
                                   Clock::shared().monotonicSeconds(), poller.rateEpoch)) {
                    ++accepted;
                    poller.publishRefresh();
                }
            });
        } catch (const Error &) {
            ++unanswered; // the service is down
        }
    }

    QPointer<VpnConnection> m_connection;
    TrafficHistory::Conns &m_conns;
    QUuid m_id;

public:
    TrafficPollingMgr poller;
    TrafficHistory history;
};

// A connected record for a profile, with a session started now.
inline VPNConn connectedRecord(const QString &name) {
    VPNConn c;
    c.id = QUuid::createUuid();
    c.profile.id = c.id;
    c.profile.name = name;
    c.status = VPNStatus::connected(QStringLiteral("lab"));
    c.trafficRecord = std::make_shared<VPNTrafficSession>(Clock::shared().monotonicSeconds());
    return c;
}

} // namespace tovi::netlab
