#pragma once

#include "base/Clock.h"

#include <QObject>
#include <QPointer>
#include <coroutine>
#include <memory>

namespace tovi {

namespace detail {

// The receiver is both the connection's context and the time-out's: once it
// is gone (with the wait), a delivery already queued is dropped by Qt and the
// time-out is skipped, so neither can reach a waiter that has moved on.
template <typename Sender, typename Signal>
class SignalWait {
public:
    SignalWait(Sender *sender, Signal signal, double seconds, Clock &clock)
        : m_sender(sender), m_signal(signal), m_seconds(seconds), m_clock(clock) {}
    // Moved only before it is awaited: the connection and the time-out refer
    // to where it then is.
    SignalWait(SignalWait &&) = default;
    SignalWait &operator=(SignalWait &&) = delete;
    ~SignalWait() { m_timer.cancel(); }

    bool await_ready() const noexcept { return !m_sender; }
    void await_suspend(std::coroutine_handle<> waiter) {
        m_receiver = std::make_unique<QObject>();
        // Queued: the waiter may delete the sender once resumed, which it
        // must not do inside the sender's own emission.
        QObject::connect(m_sender, m_signal, m_receiver.get(), [this, waiter] { end(waiter, true); },
                         Qt::QueuedConnection);
        if (m_seconds >= 0)
            m_timer = m_clock.after(m_seconds, [this, waiter] { end(waiter, false); }, m_receiver.get());
    }
    bool await_resume() {
        m_timer.cancel();
        m_receiver.reset();
        return m_arrived;
    }

private:
    void end(std::coroutine_handle<> waiter, bool arrived) {
        if (m_ended)
            return;
        m_ended = true;
        m_arrived = arrived;
        waiter.resume();
    }

    QPointer<Sender> m_sender;
    Signal m_signal;
    double m_seconds;
    Clock &m_clock;
    std::unique_ptr<QObject> m_receiver;
    TimerHandle m_timer;
    bool m_ended = false;
    bool m_arrived = false;
};

} // namespace detail

// Waits until `sender` emits `signal`, at most `seconds` on `clock` (without
// end when negative): true when the signal came, false on the time-out or
// when there is no sender. The waiter resumes once, from the event loop and
// never inside the emission; a delivery still queued when the time-out wins
// is dropped with the wait.
template <typename Sender, typename Signal>
detail::SignalWait<Sender, Signal> waitForSignal(Sender *sender, Signal signal, double seconds, Clock &clock) {
    return detail::SignalWait<Sender, Signal>(sender, signal, seconds, clock);
}

} // namespace tovi
