#pragma once

#include "fakes/FakeSupportServer.h"
#include "support/RealLoop.h"

#include <functional>
#include <optional>

namespace tovi::test {

// Sends `request` to a support fake that never answers, advances the manual
// clock to one second short of `timeout` (the request must still be running)
// and then to `timeout`; returns the error of type E it ended with.
template <typename E, typename Request>
std::optional<E> failureAfterSilence(FakeSupportServer &fake, const std::function<void(double)> &advance,
                                     double timeout, Request request) {
    HttpsFakeServer::Response silent;
    silent.silent = true;
    fake.script.push_back(silent);
    std::optional<E> error;
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await request();
        } catch (const E &e) {
            error = e;
        }
        done = true;
    };
    const qsizetype before = fake.requests().size();
    auto task = run();
    if (!waitUntil([&] { return fake.requests().size() == before + 1; }, 10))
        return std::nullopt;
    advance(timeout - 1);
    waitUntil([] { return false; }, 0.2);
    if (done)
        return std::nullopt;
    advance(1);
    waitUntil([&] { return done; }, 10);
    return error;
}

} // namespace tovi::test
