#pragma once

#include "base/Clock.h"
#include "vpn/VPNConn.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>
#include <functional>
#include <optional>

namespace tovi {

// The single traffic poller: calls each tunnel manager's poll function every
// second while rates are on screen, else every minute.
class TrafficPollingMgr : public QObject {
    Q_OBJECT
public:
    enum class Provider { wireGuard, openVPN };
    using ConnectionsProvider = std::function<QList<VPNConn>()>;

    // Created on first use with a provider of AppState's connection records
    // (defined beside AppState).
    static TrafficPollingMgr &shared();
    explicit TrafficPollingMgr(ConnectionsProvider connections, QObject *parent = nullptr);
    ~TrafficPollingMgr() override;

    QList<VPNConn> connections() const { return m_connections ? m_connections() : QList<VPNConn>{}; }

    QHash<Provider, std::function<void()>> pollers;
    // Present while rates are on screen.
    std::optional<QUuid> rateEpoch;

    void restartTimer();
    void publishRefresh();

Q_SIGNALS:
    void refresh();

private:
    ConnectionsProvider m_connections;
    TimerHandle m_timer;
};

inline size_t qHash(TrafficPollingMgr::Provider p, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(p), seed);
}

} // namespace tovi
