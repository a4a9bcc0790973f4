#pragma once

// Waiting on the real event loop, for tests whose peer is real (a daemon, a
// bus, a socket served by another thread): wall time, never the manual
// clock, so that no timer of the code under test fires while the peer works.
// Header-only so that the benchmarks can use it too.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace tovi::test {

// Processes events until `pred` holds or `seconds` pass.
inline bool waitUntil(const std::function<bool()> &pred, double seconds) {
    QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Runs a task to completion on the real event loop, for at most `seconds`.
template <class T>
T await(QCoro::Task<T> task, double seconds = 20) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto t = body();
    if (!waitUntil([&] { return done; }, seconds))
        throw std::runtime_error("task did not finish");
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void await(QCoro::Task<void> task, double seconds = 20) {
    auto wrap = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    await<bool>(wrap(std::move(task)), seconds);
}

} // namespace tovi::test
