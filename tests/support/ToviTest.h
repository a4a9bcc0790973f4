#pragma once

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

namespace tovi::test {

// Base fixture: every shared instance is reset before and after each test,
// and the platform layer starts with in-memory fakes on a manual clock.
// Further fakes are installed with SharedInstances::install<T>().
class ToviTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    ManualClock &clock() { return *m_clock; }
    MemoryUserDefaults &defaults() { return *m_defaults; }
    MemorySystemLog &syslog() { return *m_syslog; }
    // A private directory that lives for the test (XDG_* point into it).
    QString tempPath() const { return m_temp->path(); }

    // The app log's messages ("app" category) without their timestamps.
    QStringList appMessages() const;
    // Runs posted events (queued slots, resumed coroutines) until idle.
    static void settle();
    // Advances the manual clock, firing due timers in order.
    void advance(double seconds) { m_clock->advance(seconds); }

private:
    ManualClock *m_clock = nullptr;
    MemoryUserDefaults *m_defaults = nullptr;
    MemorySystemLog *m_syslog = nullptr;
    std::unique_ptr<QTemporaryDir> m_temp;
};

// Runs a task to completion on the manual clock: settles, and advances the
// clock in `step` increments up to `limit` seconds while it is unfinished.
template <class T>
T runTask(QCoro::Task<T> task, ManualClock &clock, double limit = 3600, double step = 0.05) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto w = wrapper();
    for (double t = 0; !done && t <= limit; t += step) {
        QCoreApplication::processEvents();
        if (!done)
            clock.advance(step);
    }
    if (error)
        std::rethrow_exception(error);
    if (!done)
        throw std::runtime_error("task did not finish on the manual clock");
    return std::move(*result);
}

void runTask(QCoro::Task<void> task, ManualClock &clock, double limit = 3600, double step = 0.05);

} // namespace tovi::test
