#pragma once

#include "base/Cancellation.h"

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Decides when the node list loads: one load at a time with later requests
// folded into one waiting request, a silent poll every 60 s while a hosted
// session is adopted, at most one ordinary refresh per 2 s, and a visible
// load when a session starts unless one ran less than 10 s before. Loads of
// an earlier session are stale through the session epoch. It keeps no node
// data: the owner's load function fetches and publishes. Main thread only.
class HostedListRefresh : public QObject {
    Q_OBJECT
public:
    // The hosted session valid right now, or none (registry closed).
    using CurrentSession = std::function<std::optional<qint64>()>;
    // One load; publishes only while `isCurrent()` holds. Throws nothing.
    using Load = std::function<QCoro::Task<void>(bool silent, std::function<bool()> isCurrent)>;
    using Loading = std::function<void(bool on)>;
    // Throws CancellationError when `token` is cancelled first.
    using Sleep = std::function<QCoro::Task<void>(double seconds, CancellationToken token)>;
    using Now = std::function<double()>; // monotonic seconds

    struct Demand {
        QUuid epoch;
        qint64 session = 0;
        bool silent = false;
        bool operator==(const Demand &) const = default;
    };

    static constexpr double pollInterval = 60;
    static constexpr double refreshThrottle = 2;
    static constexpr double visibleLoadGap = 10;

    // `sleep` and `now` default to the shared clock.
    HostedListRefresh(CurrentSession currentSession, Load load, Loading loading, Sleep sleep = {}, Now now = {},
                      QObject *parent = nullptr);
    ~HostedListRefresh() override;

    // Adopts `session` (none when signed out or the window is hidden).
    void setSession(std::optional<qint64> session);
    // Runs a load now, or folds it into the waiting request.
    void enqueueLoad(bool silent);
    // A visible load, at most once per 2 s unless forced.
    void refresh(bool force);

    const std::optional<qint64> &session() const { return m_session; }
    bool isLoadInFlight() const { return m_pending.has_value(); }
    const std::optional<Demand> &queued() const { return m_queued; }
    bool isPolling() const { return m_pollOwner.has_value(); }

private:
    bool isCurrent(const Demand &d) const;
    void start(const Demand &d);
    void finish(const QUuid &id, const Demand &d);
    static QCoro::Task<void> pollLoop(QPointer<HostedListRefresh> self, QUuid owner, CancellationToken token);
    static QCoro::Task<void> loadTask(QPointer<HostedListRefresh> self, QUuid id, Demand d, CancellationToken token);

    CurrentSession m_currentSession;
    Load m_load;
    Loading m_loading;
    Sleep m_sleep;
    Now m_now;

    std::optional<qint64> m_session;
    QUuid m_epoch = QUuid::createUuid();
    std::optional<QUuid> m_pollOwner;
    std::optional<CancellationSource> m_pollTask;
    std::optional<QUuid> m_pending;
    std::optional<CancellationSource> m_requestTask;
    std::optional<Demand> m_queued;
    std::optional<double> m_lastLoad;
    std::optional<double> m_lastVisibleLoad;
    std::optional<qint64> m_lastSession;
};

} // namespace tovi
