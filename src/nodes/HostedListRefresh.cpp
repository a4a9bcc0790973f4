/*
 * Schedules node list loads through one running slot, m_pending, and one waiting Demand, m_queued.
 * setSession(), refresh() and the poll loop all go through enqueueLoad(), which starts a load or
 * folds the request into the waiting one; finish() frees the slot and starts what waited. Each
 * Demand carries the epoch it was made in, so a change of session makes older work stale at once,
 * even while it is still running. Both coroutines are static and hold a QPointer, because they can
 * resume after the object is gone.
 */
#include "nodes/HostedListRefresh.h"

#include "base/Clock.h"

#include <QPointer>

namespace tovi {

HostedListRefresh::HostedListRefresh(CurrentSession currentSession, Load load, Loading loading, Sleep sleep, Now now,
                                     QObject *parent)
    : QObject(parent), m_currentSession(std::move(currentSession)), m_load(std::move(load)),
      m_loading(std::move(loading)), m_sleep(std::move(sleep)), m_now(std::move(now)) {
    if (!m_sleep)
        m_sleep = [](double seconds, CancellationToken token) -> QCoro::Task<void> {
            co_await Clock::shared().sleep(seconds, std::move(token));
        };
    if (!m_now)
        m_now = [] { return Clock::shared().monotonicSeconds(); };
}

HostedListRefresh::~HostedListRefresh() {
    if (m_pollTask)
        m_pollTask->cancel();
    if (m_requestTask)
        m_requestTask->cancel();
}

bool HostedListRefresh::isCurrent(const Demand &d) const {
    // Asks the owner as well as m_session, since the live session can change before setSession()
    // is told.
    return d.epoch == m_epoch && m_session && *m_session == d.session && m_currentSession() == m_session;
}

void HostedListRefresh::setSession(std::optional<qint64> session) {
    if (session == m_session)
        return;
    m_session = session;
    const QUuid epoch = QUuid::createUuid();
    m_epoch = epoch;
    m_queued.reset();
    m_pollOwner.reset();
    if (m_pollTask)
        m_pollTask->cancel();
    m_pollTask.reset();
    // A load cut short here must not count towards the 10 s gap, or adopting the session again
    // soon would skip its visible load.
    if (m_pending)
        m_lastVisibleLoad.reset();
    // The running load clears its own slot when it ends.
    if (m_requestTask)
        m_requestTask->cancel();
    // Needed here because finish() leaves the loading state alone for a load of an old epoch. The
    // epoch test below catches a callback that called setSession() again.
    m_loading(false);
    if (!session || m_epoch != epoch || m_currentSession() != session)
        return;
    // m_lastSession outlives a spell without a session, so the same session keeps its load times:
    // after a finished visible load at 100 s, coming back at 106 s loads nothing, at 110 s it
    // loads.
    if (m_lastSession != session) {
        m_lastLoad.reset();
        m_lastVisibleLoad.reset();
        m_lastSession = session;
    }
    const QUuid owner = QUuid::createUuid();
    m_pollOwner = owner;
    m_pollTask.emplace();
    QCoro::connect(pollLoop(QPointer<HostedListRefresh>(this), owner, m_pollTask->token()), this, [] {});
    const double t = m_now();
    if (m_lastVisibleLoad && t - *m_lastVisibleLoad < visibleLoadGap)
        return;
    m_lastVisibleLoad = t;
    m_lastLoad = m_now();
    enqueueLoad(false);
}

void HostedListRefresh::enqueueLoad(bool silent) {
    if (!m_session || m_currentSession() != m_session)
        return;
    const Demand d{m_epoch, *m_session, silent};
    if (!m_pending) {
        start(d);
        return;
    }
    // The waiting request stays silent only if all requests folded into it were: a silent poll
    // joined by a refresh runs visibly.
    if (!m_queued)
        m_queued = d;
    else
        m_queued->silent = m_queued->silent && silent;
}

void HostedListRefresh::refresh(bool force) {
    if (!m_session)
        return;
    const double t = m_now();
    // Exactly 2 s is still too soon: after a refresh at 5.0, one at 7.0 is refused unless forced.
    if (!force && m_lastLoad && t - *m_lastLoad <= refreshThrottle)
        return;
    m_lastLoad = t;
    enqueueLoad(false);
}

void HostedListRefresh::start(const Demand &d) {
    if (m_pending || !isCurrent(d))
        return;
    const QUuid id = QUuid::createUuid();
    m_pending = id;
    m_requestTask.emplace();
    // Before the task: a load that ends at once must not leave the
    // loading state on.
    if (!d.silent)
        m_loading(true);
    QCoro::connect(loadTask(QPointer<HostedListRefresh>(this), id, d, m_requestTask->token()), this, [] {});
}

QCoro::Task<void> HostedListRefresh::loadTask(QPointer<HostedListRefresh> self, QUuid id, Demand d,
                                              CancellationToken token) {
    if (!self)
        co_return;
    if (!token.isCancelled() && self->isCurrent(d)) {
        // A copy: the owner's function must outlive this object if need be.
        const Load load = self->m_load;
        const std::function<bool()> isCurrent = [self, id, d, token] {
            return !token.isCancelled() && self && self->m_pending == id && self->isCurrent(d);
        };
        try {
            co_await load(d.silent, isCurrent);
        } catch (...) {
            // The load reports its own failures.
        }
    }
    if (self)
        self->finish(id, d);
}

void HostedListRefresh::finish(const QUuid &id, const Demand &d) {
    if (m_pending != id)
        return;
    // The slot must be free before start(), which refuses while m_pending is set.
    m_pending.reset();
    m_requestTask.reset();
    if (isCurrent(d) && !d.silent)
        m_loading(false);
    if (!m_queued)
        return;
    const Demand next = *m_queued;
    m_queued.reset();
    if (isCurrent(next))
        start(next);
}

QCoro::Task<void> HostedListRefresh::pollLoop(QPointer<HostedListRefresh> self, QUuid owner, CancellationToken token) {
    for (;;) {
        if (token.isCancelled() || !self)
            co_return;
        const Sleep sleep = self->m_sleep;
        try {
            co_await sleep(pollInterval, token);
        } catch (...) {
            co_return;
        }
        // Everything is tested again after the sleep; the owner differs once setSession() has
        // ended this loop or begun another.
        if (token.isCancelled() || !self || self->m_pollOwner != owner)
            co_return;
        self->enqueueLoad(true);
    }
}

} // namespace tovi
