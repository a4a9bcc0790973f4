#pragma once

#include <QHash>
#include <QUuid>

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
};

} // namespace tovi
