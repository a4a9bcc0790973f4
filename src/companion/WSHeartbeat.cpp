/*
 * Watches a connection with one ping at a time; a ping is lost when its send fails before a reply
 * or when its deadline passes. The driver asks the value type to start a request, arms the
 * deadline, then queues the send. The send callback, the reply and the timer report back to that
 * value, which decides whether the request is done. The send callback and the timer carry their
 * own copy of the request and compare it with the current one, so an old ping cannot end a newer
 * one.
 */
#include "companion/WSHeartbeat.h"

#include "storage/AppLogger.h"

#include <QPointer>

namespace tovi {

std::optional<WSHeartbeat::Request> WSHeartbeat::start(double now, double timeout) {
    if (current)
        return std::nullopt;
    // The fresh UUID keeps two pings apart even when their deadlines are equal; now = 100 and
    // timeout = 10 give a deadline of 110.
    current = Request{QUuid::createUuid(), now + timeout};
    sending = true;
    awaitingReply = true;
    return current;
}

void WSHeartbeat::clear() {
    current.reset();
    sending = false;
    awaitingReply = false;
}

bool WSHeartbeat::sendCompleted(const Request &request, bool failed) {
    if (current != request || !sending)
        return false;
    sending = false;
    if (awaitingReply) {
        if (failed) {
            clear();
            return true;
        }
        return false;
    }
    // The reply came while the frame was still being sent.
    clear();
    // Even a failed send is no loss here, since the reply has already arrived.
    return false;
}

void WSHeartbeat::replyReceived() {
    if (!current)
        return;
    awaitingReply = false;
    // While the send is unfinished the request stays current, so start() still refuses a second
    // ping.
    if (!sending)
        clear();
}

bool WSHeartbeat::expire(const Request &request, double now) {
    if (current != request || now < request.deadline)
        return false;
    clear();
    return true;
}

bool WSHeartbeatDriver::begin(double timeout, std::function<bool()> isCurrent, Send send,
                              std::function<void()> onTimeout) {
    Clock &clock = Clock::shared();
    const auto request = heartbeat.start(clock.monotonicSeconds(), timeout);
    if (!request)
        return false;
    m_timeoutTask.cancel();
    // Armed before the send is queued, so a send that never calls back still runs into the
    // deadline.
    armDeadline(*request, isCurrent, onTimeout);

    // The send runs as its own main-thread step, after begin() has returned.
    QPointer<WSHeartbeatDriver> self(this);
    const WSHeartbeat::Request req = *request;
    QMetaObject::invokeMethod(
        this,
        [self, req, isCurrent, send, onTimeout] {
            if (!self || !isCurrent() || self->heartbeat.current != req)
                return;
            send([self, req, isCurrent, onTimeout](std::optional<Error> error) {
                if (!self || !isCurrent() || self->heartbeat.current != req)
                    return;
                if (!error) {
                    self->heartbeat.sendCompleted(req, false);
                    self->cancelTimeoutIfIdle();
                    return;
                }
                AppLogger::error(QStringLiteral("[WS] Failed to send ping: ") + errDesc(*error));
                const bool lost = self->heartbeat.sendCompleted(req, true);
                // Must follow sendCompleted(): the timer is cancelled only once the request has
                // been cleared.
                self->cancelTimeoutIfIdle();
                if (lost)
                    onTimeout();
            });
        },
        Qt::QueuedConnection);
    return true;
}

void WSHeartbeatDriver::armDeadline(const WSHeartbeat::Request &request, const std::function<bool()> &isCurrent,
                                    const std::function<void()> &onTimeout) {
    Clock &clock = Clock::shared();
    const double wait = std::max(0.0, request.deadline - clock.monotonicSeconds());
    QPointer<WSHeartbeatDriver> self(this);
    m_timeoutTask = clock.after(
        wait,
        [self, request, isCurrent, onTimeout] {
            if (!self || !isCurrent())
                return;
            if (self->heartbeat.expire(request, Clock::shared().monotonicSeconds())) {
                AppLogger::warning(QStringLiteral("[WS] Heartbeat timed out"));
                onTimeout();
            } else if (self->heartbeat.current == request) {
                // A system timer may fire a hair early; wait out the rest.
                self->armDeadline(request, isCurrent, onTimeout);
            }
        },
        this);
}

void WSHeartbeatDriver::cancelTimeoutIfIdle() {
    if (isIdle())
        m_timeoutTask.cancel();
}

void WSHeartbeatDriver::reset() {
    m_timeoutTask.cancel();
    heartbeat = WSHeartbeat();
}

} // namespace tovi
