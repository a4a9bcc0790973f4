/*
 * Provides timers, delays and the current time over either Qt or a virtual timeline. after() and
 * every() fill a TimerState and pass it to the clock's arm(), which schedules it and sets disarm;
 * when due, the clock hands it to fire(), which runs the callback. A TimerHandle shares that
 * state, so cancel() works the same for both clocks. SleepAwaiter races such a timer against a
 * cancellation token to resume a coroutine.
 */
#include "base/Clock.h"

#include "base/Shared.h"

#include <QCoreApplication>
#include <QTimer>
#include <cmath>
#include <ctime>

namespace tovi {

void TimerHandle::cancel() {
    if (!m_state || !m_state->active)
        return;
    m_state->active = false;
    if (m_state->disarm)
        std::exchange(m_state->disarm, nullptr)();
    m_state->fn = nullptr;
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
    // Whichever comes first resumes; the other is disarmed.
    m_timer = m_clock->after(m_seconds, [this, h] {
        if (m_done)
            return;
        m_done = true;
        m_reg.reset();
        // Resuming may destroy this awaiter, so it comes last, after m_done is set and the other
        // side is disarmed.
        h.resume();
    });
    m_reg = m_token.onCancel([this, h] {
        if (m_done)
            return;
        m_done = true;
        m_timer.cancel();
        h.resume();
    });
}

void SleepAwaiter::await_resume() {
    m_reg.reset();
    // The token decides the outcome, not the callback that resumed. A token cancelled before the
    // wait also throws here, since await_ready() then skips the suspension and no timer is armed.
    if (m_token.isCancelled())
        throw CancellationError();
}

Clock &Clock::shared() {
    return SharedInstances::get<Clock>([] { return std::make_unique<QtClock>(); });
}

Clock &Clock::realTime() {
    static QtClock clock;
    return clock;
}

TimerHandle Clock::after(double seconds, std::function<void()> fn, QObject *context) {
    auto s = std::make_shared<detail::TimerState>();
    s->fn = std::move(fn);
    // A QPointer is null both when no context was given and when it has been destroyed; the flag
    // lets fire() tell these apart.
    s->hasContext = context != nullptr;
    s->context = context;
    arm(s, std::max(0.0, seconds));
    return TimerHandle(s);
}

TimerHandle Clock::every(double seconds, std::function<void()> fn, QObject *context, double tolerance) {
    auto s = std::make_shared<detail::TimerState>();
    s->fn = std::move(fn);
    s->repeating = true;
    // The floor of 1 ms keeps virtual time moving: with an interval of 0, ManualClock::advance()
    // would re-arm the timer at the same instant and never finish.
    s->interval = std::max(0.001, seconds);
    s->tolerance = std::max(0.0, tolerance);
    s->hasContext = context != nullptr;
    s->context = context;
    arm(s, s->interval);
    return TimerHandle(s);
}

void Clock::fire(const std::shared_ptr<detail::TimerState> &state) {
    if (!state->active)
        return;
    if (state->hasContext && !state->context) {
        TimerHandle(state).cancel();
        return;
    }
    // Kept alive here even if it cancels its own timer. A one-shot's closure
    // is let go once it ran: what it holds may hold its handle in turn.
    std::function<void()> fn;
    if (!state->repeating) {
        // Cleared before the callback runs, so inside it isActive() is already false and cancel()
        // does nothing.
        state->active = false;
        state->disarm = nullptr;
        fn = std::exchange(state->fn, nullptr);
    } else {
        fn = state->fn;
    }
    if (fn)
        fn();
}

// ---- QtClock

QDateTime QtClock::now() const { return QDateTime::currentDateTime(); }

double QtClock::monotonicSeconds() const {
    timespec ts{};
    // CLOCK_BOOTTIME includes time spent suspended, which CLOCK_MONOTONIC leaves out on Linux.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void QtClock::arm(const std::shared_ptr<detail::TimerState> &state, double seconds) {
    auto *timer = new QTimer;
    // A coarse timer may fire up to 5 % early or late, which stays inside any
    // tolerance of a tenth of the interval, and lets the system batch wake-ups.
    timer->setTimerType(state->tolerance > 0 ? Qt::CoarseTimer : Qt::PreciseTimer);
    timer->setSingleShot(!state->repeating);
    // QTimer takes int milliseconds, so the delay is capped before the cast, at about 24.8 days.
    // Fractions are cut off: 0.0015 s becomes 1 ms.
    timer->setInterval(int(std::min(seconds * 1000.0, double(INT_MAX))));
    std::weak_ptr<detail::TimerState> weak = state;
    const bool repeating = state->repeating;
    const int repeatMs = int(std::min(state->interval * 1000.0, double(INT_MAX)));
    // A one-shot timer is kept until it fires or is cancelled, as the manual
    // clock keeps it: callers may let its handle go.
    std::shared_ptr<detail::TimerState> kept = repeating ? nullptr : state;
    QObject::connect(timer, &QTimer::timeout, timer, [weak, kept, timer, repeating, repeatMs] {
        auto s = kept ? kept : weak.lock();
        // Only a repeating timer can get here: its state is held by handles alone, and once the
        // last is gone the next timeout disposes of the QTimer.
        if (!s) {
            timer->deleteLater();
            return;
        }
        if (repeating)
            timer->setInterval(repeatMs);
        else
            timer->deleteLater();
        fire(s);
    });
    state->disarm = [timer] {
        timer->stop();
        timer->deleteLater();
    };
    timer->start();
}

// ---- ManualClock

ManualClock::ManualClock()
    : m_wallOrigin(QDateTime(QDate(2026, 1, 15), QTime(9, 0, 0), Qt::UTC)) {}

QDateTime ManualClock::now() const {
    // Example: 90.5 virtual seconds after construction this gives 09:01:30.500.
    return m_wallOrigin.addMSecs(qint64(std::llround((m_mono - m_monoOrigin) * 1000.0)));
}

void ManualClock::setNow(const QDateTime &wall) {
    m_wallOrigin = wall;
    // Rebasing moves the wall time only; the monotonic time and the due times of armed timers stay
    // as they are.
    m_monoOrigin = m_mono;
}

void ManualClock::arm(const std::shared_ptr<detail::TimerState> &state, double seconds) {
    auto key = std::make_pair(m_mono + seconds, m_seq++);
    m_timers->emplace(key, state);
    std::weak_ptr<detail::TimerState> weak = state;
    std::weak_ptr<TimerMap> timers = m_timers;
    // The map owns the state and the state owns this closure, so strong pointers here would form a
    // cycle. The search goes by state, not key, because a repeating timer gets a new key at each
    // firing.
    state->disarm = [timers, weak] {
        auto map = timers.lock();
        auto self = weak.lock();
        if (!map || !self)
            return;
        for (auto it = map->begin(); it != map->end(); ++it) {
            if (it->second == self) {
                map->erase(it);
                return;
            }
        }
    };
}

static void drainPostedEvents() {
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Example: with a 1 s repeating timer armed at 1000, advance(2.5) fires it at 1001 and 1002,
// leaves it due at 1003 and ends at 1002.5. The 1e-9 slack absorbs rounding in summed due times.
// The first timer is looked up afresh each round because callbacks may arm or cancel others.
void ManualClock::advance(double seconds) {
    const double target = m_mono + std::max(0.0, seconds);
    drainPostedEvents();
    for (;;) {
        auto it = m_timers->begin();
        if (it == m_timers->end() || it->first.first > target + 1e-9)
            break;
        auto state = it->second;
        m_mono = std::max(m_mono, it->first.first);
        m_timers->erase(it);
        if (state->repeating && state->active) {
            // Re-armed before firing, so a callback that cancels its own timer finds this entry
            // and removes it.
            m_timers->emplace(std::make_pair(m_mono + state->interval, m_seq++), state);
        } else {
            state->disarm = nullptr;
        }
        fire(state);
        drainPostedEvents();
    }
    m_mono = target;
    drainPostedEvents();
}

int ManualClock::pendingTimers() const { return int(m_timers->size()); }

QList<ManualClock::ArmedTimer> ManualClock::armedTimers() const {
    QList<ArmedTimer> out;
    for (const auto &[key, state] : *m_timers)
        out << ArmedTimer{key.first - m_mono, state->repeating ? state->interval : 0.0, state->tolerance};
    return out;
}

double ManualClock::nextDueIn() const {
    if (m_timers->empty())
        return -1;
    return m_timers->begin()->first.first - m_mono;
}

} // namespace tovi
