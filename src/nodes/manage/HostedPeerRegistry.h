#pragma once

#include "base/Cancellation.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QUuid>
#include <QtGlobal>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Tracks the hosted peer registrations in flight. Hosted tasks read it off
// the main thread, so its fields are guarded by `lock`, which is never held
// across a wait.
class HostedPeerRegistry {
public:
    static HostedPeerRegistry &shared();
    virtual ~HostedPeerRegistry() = default;

    QMutex lock;
    bool closed = false;
    qint64 generation = 0;
    // The tracked registrations: each one's cancellation, by operation id.
    QHash<QUuid, CancellationSource> tasks;
    // Tracked registrations started and not yet finished.
    qint64 inFlight = 0;

    // Opens the registry for a new session (a login, or a stored login
    // restored at launch); results of older generations are then stale.
    void open();

    // The hosted session token: the generation while open, none while closed.
    // Every hosted flow takes it when it starts and drops its result once the
    // token is no longer current (isHostedSessionCurrent).
    std::optional<qint64> sessionToken();

    // Runs one node-service request as a tracked operation, in a task of its
    // own that only the drain cancels (through the token it is handed), and
    // waits for it. Throws CancellationError at once while closed, and when
    // the registry was closed or opened again before the answer: a late
    // answer never lands in the next session. The operation's own errors
    // pass through.
    template <class T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>(CancellationToken)> operation);

    // Closes the registry (results still to come are dropped) and waits,
    // looking every 50 ms, until no registration is in flight or `timeout`
    // seconds have passed. True when none was left by then; otherwise the
    // tracked registrations are cancelled and waited for, and the answer is
    // false. Cancelling the waiting task does not end the wait.
    virtual QCoro::Task<bool> closeAndDrain(double timeout);

    static constexpr double drainPollInterval = 0.05;

private:
    qint64 inFlightNow();
};

// True only while signed in, with a token that is the open registry's
// generation. Main thread.
bool isHostedSessionCurrent(std::optional<qint64> token);

namespace detail {
// Where a tracked operation leaves its outcome for the caller that waits.
template <class T>
struct ResultBox {
    QMutex lock;
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
    std::coroutine_handle<> waiter; // main thread only
};

template <class T>
struct ResultBoxAwaiter {
    std::shared_ptr<ResultBox<T>> box;
    bool await_ready() const noexcept { return box->finished; }
    void await_suspend(std::coroutine_handle<> h) { box->waiter = h; }
    void await_resume() const noexcept {}
};

// The detached task of one tracked operation.
template <class T>
QCoro::Task<void> runTrackedOperation(std::function<QCoro::Task<T>(CancellationToken)> operation,
                                      CancellationToken token, std::shared_ptr<ResultBox<T>> box) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await operation(std::move(token)));
    } catch (...) {
        error = std::current_exception();
    }
    {
        QMutexLocker l(&box->lock);
        box->value = std::move(value);
        box->error = error;
    }
    box->finished = true;
    if (box->waiter)
        std::exchange(box->waiter, {}).resume();
}
} // namespace detail

template <class T>
QCoro::Task<T> HostedPeerRegistry::run(std::function<QCoro::Task<T>(CancellationToken)> operation) {
    const QUuid id = QUuid::createUuid();
    CancellationSource source;
    qint64 token = 0;
    {
        QMutexLocker l(&lock);
        if (closed)
            throw CancellationError();
        ++inFlight;
        token = generation;
        tasks.insert(id, source);
    }
    auto box = std::make_shared<detail::ResultBox<T>>();
    // Not awaited: the operation ends on its own, so a caller that goes away
    // leaves it to the drain.
    (void)detail::runTrackedOperation<T>(std::move(operation), source.token(), box);
    detail::ResultBoxAwaiter<T> finished{box};
    co_await finished;
    {
        QMutexLocker l(&lock);
        tasks.remove(id);
        inFlight = std::max<qint64>(0, inFlight - 1);
        if (closed || generation != token)
            throw CancellationError();
    }
    QMutexLocker l(&box->lock);
    if (box->error)
        std::rethrow_exception(box->error);
    if (!box->value)
        throw CancellationError();
    co_return std::move(*box->value);
}

} // namespace tovi
