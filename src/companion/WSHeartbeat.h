#pragma once

#include "base/Clock.h"
#include "base/Error.h"

#include <QObject>
#include <QUuid>
#include <functional>
#include <optional>

namespace tovi {

// Bookkeeping of the one ping in flight: a plain value, no side effects.
// A request clears only when its send step has finished and its reply has
// arrived, or when it fails or expires.
struct WSHeartbeat {
    struct Request {
        QUuid id;
        double deadline = 0; // Clock::monotonicSeconds()
        bool operator==(const Request &) const = default;
    };

    std::optional<Request> current;
    bool sending = false;
    bool awaitingReply = false;

    std::optional<Request> start(double now, double timeout);
    // True when a failed send must count as a lost heartbeat.
    bool sendCompleted(const Request &request, bool failed);
    void replyReceived();
    // True when `request` is current and its deadline has passed.
    bool expire(const Request &request, double now);

private:
    void clear();
};

// Drives WSHeartbeat for WsMgr: owns the deadline timer, starts the send and
// reports a lost heartbeat. Main thread only.
class WSHeartbeatDriver : public QObject {
public:
    using SendDone = std::function<void(std::optional<Error>)>;
    // Sends the ping frame and calls back once the send step has finished.
    using Send = std::function<void(SendDone)>;

    WSHeartbeat heartbeat;

    bool isIdle() const { return !heartbeat.current.has_value(); }
    // Starts one ping; false when one is already in flight. `isCurrent` says
    // whether the ping's connection is still the current one; `onTimeout`
    // runs when the heartbeat is lost (deadline passed or send failed).
    bool begin(double timeout, std::function<bool()> isCurrent, Send send, std::function<void()> onTimeout);
    void cancelTimeoutIfIdle();
    void reset();

private:
    void armDeadline(const WSHeartbeat::Request &request, const std::function<bool()> &isCurrent,
                     const std::function<void()> &onTimeout);
    TimerHandle m_timeoutTask;
};

} // namespace tovi
