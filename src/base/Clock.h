#pragma once

#include "base/Cancellation.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>

class QObject;

namespace tovi {

class Clock;

namespace detail {
struct TimerState {
    std::function<void()> fn;
    double interval = 0;
    // How late a repeating timer may fire; lets the system batch wake-ups.
    double tolerance = 0;
    bool repeating = false;
    bool hasContext = false;
    QPointer<QObject> context;
    bool active = true;
    std::function<void()> disarm; // set by the clock that armed it
};
} // namespace detail

// A one-shot or repeating timer. Copies refer to the same timer; letting the
// handle go does not cancel it, cancel() does.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> s) : m_state(std::move(s)) {}
    void cancel();
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<detail::TimerState> m_state;
};

// `co_await clock.sleep(s, token)`: resumes after `s` seconds of this clock's
// time, or throws CancellationError when the token is cancelled first.
class SleepAwaiter {
public:
    SleepAwaiter(Clock *clock, double seconds, CancellationToken token)
        : m_clock(clock), m_seconds(seconds), m_token(std::move(token)) {}
    bool await_ready() const noexcept { return m_token.isCancelled(); }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume();

private:
    Clock *m_clock;
    double m_seconds;
    CancellationToken m_token;
    TimerHandle m_timer;
    CancellationRegistration m_reg;
    bool m_done = false;
};

// Every "now", timer, delay and timeout goes through this object, so that
// tests can swap in ManualClock and run minutes of behaviour in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;
    static Clock &shared();
    // Real time, whatever clock is installed: for time-outs of real child
    // processes, which a test's manual clock does not pace.
    static Clock &realTime();

    virtual QDateTime now() const = 0;
    // Seconds on a clock that never goes back and keeps counting across
    // suspend; one origin for the whole process.
    virtual double monotonicSeconds() const = 0;

    // Timers fire on the thread that armed them. With a context object, the
    // callback is skipped once the context is gone.
    TimerHandle after(double seconds, std::function<void()> fn, QObject *context = nullptr);
    // A tolerance above zero lets each firing come up to that much late, so
    // that an idle app wakes the CPU less often.
    TimerHandle every(double seconds, std::function<void()> fn, QObject *context = nullptr, double tolerance = 0);
    SleepAwaiter sleep(double seconds, CancellationToken token = {}) { return SleepAwaiter(this, seconds, std::move(token)); }

protected:
    // Arms `state` to fire after `seconds`; a repeating timer then fires every
    // `state->interval`. Must set `state->disarm`.
    virtual void arm(const std::shared_ptr<detail::TimerState> &state, double seconds) = 0;
    static void fire(const std::shared_ptr<detail::TimerState> &state);
};

// The app's clock: Qt timers and the system clocks.
class QtClock : public Clock {
public:
    QDateTime now() const override;
    double monotonicSeconds() const override;

protected:
    void arm(const std::shared_ptr<detail::TimerState> &state, double seconds) override;
};

// Virtual time for tests. Nothing happens until advance(), which fires due
// timers in time order (ties in arming order) with the clock set to each
// timer's due time, and lets posted events run after each one so that
// resumed coroutines and queued slots make progress.
class ManualClock : public Clock {
public:
    ManualClock();
    QDateTime now() const override;
    double monotonicSeconds() const override { return m_mono; }

    void advance(double seconds);
    void setNow(const QDateTime &wall);
    int pendingTimers() const;
    struct ArmedTimer {
        double dueIn = 0;
        double interval = 0; // 0 for a one-shot timer
        double tolerance = 0;
    };
    // The armed timers, soonest first.
    QList<ArmedTimer> armedTimers() const;
    // Seconds until the next armed timer, or a negative value when none.
    double nextDueIn() const;

protected:
    void arm(const std::shared_ptr<detail::TimerState> &state, double seconds) override;

private:
    QDateTime m_wallOrigin;
    double m_monoOrigin = 1000.0;
    double m_mono = 1000.0;
    quint64 m_seq = 0;
    using TimerMap = std::map<std::pair<double, quint64>, std::shared_ptr<detail::TimerState>>;
    // Shared so that a handle cancelled after the clock is gone stays harmless.
    std::shared_ptr<TimerMap> m_timers = std::make_shared<TimerMap>();
};

} // namespace tovi
