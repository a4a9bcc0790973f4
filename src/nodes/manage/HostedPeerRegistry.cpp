/*
 * Gives each hosted session a number and lets a logout wait for the registrations still running.
 * Opening and closing both raise the generation, so a token from before either no longer matches:
 * token 3 is stale after a close makes it 4, and stays so when an open makes it 5.
 */
#include "nodes/manage/HostedPeerRegistry.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Shared.h"

#include <QMutexLocker>

namespace tovi {

HostedPeerRegistry &HostedPeerRegistry::shared() {
    return SharedInstances::get<HostedPeerRegistry>([] { return std::make_unique<HostedPeerRegistry>(); });
}

void HostedPeerRegistry::open() {
    QMutexLocker l(&lock);
    closed = false;
    ++generation;
}

std::optional<qint64> HostedPeerRegistry::sessionToken() {
    QMutexLocker l(&lock);
    if (closed)
        return std::nullopt;
    return generation;
}

// Compares under one lock, so closed and generation belong to the same moment.
bool isHostedSessionCurrent(std::optional<qint64> token) {
    if (!AppState::shared().isLoggedIn() || !token)
        return false;
    HostedPeerRegistry &registry = HostedPeerRegistry::shared();
    QMutexLocker l(&registry.lock);
    return !registry.closed && registry.generation == *token;
}

qint64 HostedPeerRegistry::inFlightNow() {
    QMutexLocker l(&lock);
    return inFlight;
}

QCoro::Task<bool> HostedPeerRegistry::closeAndDrain(double timeout) {
    {
        QMutexLocker l(&lock);
        closed = true;
        ++generation;
    }
    Clock &clock = Clock::shared();
    const double deadline = clock.monotonicSeconds() + timeout;
    // The last sleep is cut to the time left: a timeout of 0.12 sleeps about 0.05, 0.05 and 0.02
    // seconds.
    while (inFlightNow() > 0 && clock.monotonicSeconds() < deadline)
        co_await clock.sleep(std::min(drainPollInterval, deadline - clock.monotonicSeconds()));
    const bool drained = inFlightNow() == 0;
    if (!drained) {
        QList<CancellationSource> running;
        {
            QMutexLocker l(&lock);
            running = tasks.values();
        }
        // Cancelled outside the lock: a cancelled registration may finish
        // (and take the lock) right away.
        for (CancellationSource &s : running)
            s.cancel();
        // Has no deadline: cancelling only asks, and the count falls once each run has resumed.
        while (inFlightNow() > 0)
            co_await clock.sleep(drainPollInterval);
    }
    co_return drained;
}

} // namespace tovi
