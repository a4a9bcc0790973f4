#pragma once

#include "base/Clock.h"

#include <QDateTime>
#include <QHash>
#include <QUuid>
#include <algorithm>
#include <optional>

namespace tovi {

// Per-key generations that tell a live connect-timeout timer from a
// superseded one. A key without an entry has generation 0.
class ConnTimeoutLedger {
public:
    // Starts a new generation for `key` and returns it; arm the timer with it.
    quint64 begin(const QUuid &key) { return ++generations[key]; }
    // Makes every timer armed so far for `key` stale.
    void cancel(const QUuid &key) { ++generations[key]; }
    quint64 generation(const QUuid &key) const { return generations.value(key, 0); }
    // Whether a timer armed with `generation` still applies when it fires.
    bool isCurrent(const QUuid &key, quint64 generation) const { return this->generation(key) == generation; }

    QHash<QUuid, quint64> generations;

    // What is left of `timeout` for an attempt that began at `startedAt`
    // (the tunnel's own start, when its service reports one; else now).
    static double timeLeft(const std::optional<QDateTime> &startedAt, double timeout) {
        if (!startedAt)
            return timeout;
        const double elapsed = double(startedAt->msecsTo(Clock::shared().now())) / 1000.0;
        return timeout - std::clamp(elapsed, 0.0, timeout);
    }
};

} // namespace tovi
