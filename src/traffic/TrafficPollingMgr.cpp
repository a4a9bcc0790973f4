#include "traffic/TrafficPollingMgr.h"

namespace tovi {

TrafficPollingMgr::TrafficPollingMgr(ConnectionsProvider connections, QObject *parent)
    : QObject(parent), m_connections(std::move(connections)) {}

TrafficPollingMgr::~TrafficPollingMgr() {
    m_timer.cancel();
}

void TrafficPollingMgr::restartTimer() {
    m_timer.cancel();
    if (pollers.isEmpty())
        return;
    const double interval = rateEpoch ? 1.0 : 60.0;
    m_timer = Clock::shared().every(
        interval,
        [this] {
            // Copy: a poller may register or unregister while we iterate.
            const auto current = pollers;
            for (const auto &fn : current)
                if (fn)
                    fn();
        },
        this);
}

void TrafficPollingMgr::publishRefresh() {
    if (rateEpoch)
        Q_EMIT refresh();
}

} // namespace tovi
