/*
 * Gives tests a stored preference with scripted delay and failure, and a way to start a task and
 * see how it ended. A test sets the item's fields, passes a save or removal to launch, moves the
 * shared clock past the latency, and reads the counters and the Launched state.
 */
#pragma once

#include "base/Clock.h"
#include "base/Error.h"
#include "vpn/NEPreferenceItem.h"

#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tovi::test {

// A configuration whose save and removal take `latency` seconds of the
// shared clock and then fail with the scripted error, if any.
class ScriptedItem : public NEStoredPreference {
public:
    double latency = 0;
    std::optional<Error> saveError;
    std::optional<Error> removeError;
    std::optional<QUuid> id;
    // Counts started saves, while savesDone counts those that ended without error; during the
    // latency saves is ahead.
    int saves = 0;
    int savesDone = 0;
    int removes = 0;

    QCoro::Task<void> saveToPreferences() override {
        ++saves;
        if (latency > 0)
            co_await Clock::shared().sleep(latency);
        if (saveError)
            throw *saveError;
        ++savesDone;
    }
    QCoro::Task<void> removeFromPreferences() override {
        ++removes;
        if (latency > 0)
            co_await Clock::shared().sleep(latency);
        if (removeError)
            throw *removeError;
    }
    std::optional<QUuid> profileID() const override { return id; }
};

// A task started now and watched until it ends.
struct Launched {
    bool done = false;
    std::exception_ptr error;

    bool succeeded() const { return done && !error; }
    template <class E>
    bool failedWith() const {
        // A task still running counts as neither succeeded nor failed.
        if (!done || !error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E &) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

inline std::shared_ptr<Launched> launch(QCoro::Task<void> task) {
    auto state = std::make_shared<Launched>();
    // Task and state are passed as parameters because the coroutine frame keeps those; captures
    // would die with the temporary lambda while the task is suspended.
    [](QCoro::Task<void> t, std::shared_ptr<Launched> s) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    }(std::move(task), state);
    return state;
}

} // namespace tovi::test
