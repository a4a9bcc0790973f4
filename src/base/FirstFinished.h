#pragma once

#include "base/Cancellation.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tovi {

// Runs the children concurrently and gives the result of the first one to
// finish, whatever it is. The others are then cancelled through their token,
// and this returns only once every child has ended. A child that throws
// counts as finishing with `T{}`. Cancelling `outer` cancels every child.
template <typename T>
using FirstFinishedChild = std::function<QCoro::Task<T>(CancellationToken)>;

namespace detail {
template <typename T>
struct FirstFinishedState {
    CancellationSource source;
    std::optional<T> result;
    int running = 0;
    std::coroutine_handle<> waiter;
};

template <typename T>
QCoro::Task<void> runFirstFinishedChild(std::shared_ptr<FirstFinishedState<T>> st, FirstFinishedChild<T> child) {
    T value{};
    try {
        value = co_await child(st->source.token());
    } catch (...) {
        value = T{};
    }
    if (!st->result) {
        st->result = std::move(value);
        st->source.cancel();
    }
    if (--st->running == 0 && st->waiter)
        std::exchange(st->waiter, {}).resume();
}

template <typename T>
struct AllEndedAwaiter {
    std::shared_ptr<FirstFinishedState<T>> st;
    bool await_ready() const noexcept { return st->running == 0; }
    void await_suspend(std::coroutine_handle<> h) { st->waiter = h; }
    void await_resume() const noexcept {}
};
} // namespace detail

template <typename T>
QCoro::Task<T> firstFinished(std::vector<FirstFinishedChild<T>> children, CancellationToken outer = {}) {
    auto st = std::make_shared<detail::FirstFinishedState<T>>();
    if (children.empty())
        co_return T{};
    const CancellationRegistration reg = outer.onCancel([st] { st->source.cancel(); });
    st->running = int(children.size());
    for (auto &child : children)
        (void)detail::runFirstFinishedChild<T>(st, std::move(child));
    // Named: GCC 12 mishandles temporaries that live across a co_await.
    detail::AllEndedAwaiter<T> allEnded{st};
    co_await allEnded;
    co_return std::move(*st->result);
}

} // namespace tovi
