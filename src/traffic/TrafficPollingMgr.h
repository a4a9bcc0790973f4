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

// The single clock of traffic statistics. It calls each tunnel manager's
// counter-request routine every second while rates are watched (main window
// visible or an open tray menu showing rates), else every minute, and keeps
// the rate epoch that rates are computed in. Main thread only.
//
// The tunnel managers register under their key in `pollers` (only when the
// key is absent) and call restartTimer(); each routine captures rateEpoch and
// the send time when it sends. After VPNTrafficStats::record accepted a sample
// they call publishRefresh(). The main window manager writes windowVisible and
// calls updateRateEpoch(), tick() (when it became visible) and restartTimer().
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
    // Present exactly while rates are watched.
    std::optional<QUuid> rateEpoch;
    // The token of the tray menu that shows live rates right now.
    std::optional<QUuid> menuOwner;
    bool windowVisible = false;

    bool hasTimer() const { return m_timer.isActive(); }
    // The interval the timer was last built with (0 without a timer).
    double timerInterval() const { return m_timer.isActive() ? m_interval : 0; }

    // Rebuilds the poll timer from the current state: none without pollers,
    // else 1 s (tolerance 0.1 s) inside a rate epoch, 60 s (6 s) outside.
    void restartTimer();
    // Starts a rate epoch when a watcher arrived (clearing every live
    // session's rate), keeps a running one, ends it when none is left.
    void updateRateEpoch();
    // One poll: ticked, every poller, then refresh inside a rate epoch.
    void tick();
    void publishRefresh();
    void setMenuOwner(const QUuid &token);
    // Only the current owner's token clears: a late close of an older menu
    // cannot end a newer menu's rates.
    void clearMenuOwner(const QUuid &token);

    // The 32-byte counter reply: epoch (16 raw UUID bytes), then bytes
    // received and bytes sent, each unsigned 64-bit little-endian.
    struct BinaryCounters {
        QUuid epoch;
        quint64 received = 0;
        quint64 sent = 0;
        bool operator==(const BinaryCounters &) const = default;
    };
    static std::optional<BinaryCounters> parseBinaryCounters(const QByteArray &reply);

    // The hosted runtime text: WireGuard runtime key=value lines plus exactly
    // one "tovi_counter_epoch=<uuid>" line. `text` keeps only the peer lines
    // the app reads, trimmed, joined with "\n".
    struct TextCounters {
        QUuid epoch;
        QString text;
        bool operator==(const TextCounters &) const = default;
    };
    static std::optional<TextCounters> parseTextCounters(const QByteArray &reply);

Q_SIGNALS:
    // Rates may have changed and somebody watches them.
    void refresh();
    // Sent at the start of every poll.
    void ticked();

private:
    ConnectionsProvider m_connections;
    TimerHandle m_timer;
    double m_interval = 0;
};

inline size_t qHash(TrafficPollingMgr::Provider p, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(p), seed);
}

} // namespace tovi
