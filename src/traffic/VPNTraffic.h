#pragma once

#include <QUuid>
#include <QtGlobal>
#include <memory>
#include <optional>

namespace tovi {

// Byte counters of one connection.
struct VPNTraffic {
    quint64 bytesIn = 0;
    quint64 bytesOut = 0;
    bool operator==(const VPNTraffic &) const = default;
};

// Statistics of one traffic session. Times are seconds on the traffic clock
// (Clock::monotonicSeconds(), one origin for the process).
struct VPNTrafficStats {
    double startedAt = 0;
    // Absent until the session took its first counter sample.
    std::optional<double> firstSampleAt;
    VPNTraffic total;
};

// One traffic session; connection records share it by reference, so copies
// of a record see the same statistics.
class VPNTrafficSession {
public:
    explicit VPNTrafficSession(double startedAt) : id(QUuid::createUuid()) { stats.startedAt = startedAt; }

    QUuid id;
    VPNTrafficStats stats;
    // Sending time of the last counter request applied to this session.
    std::optional<double> lastRequest;
};

// Seconds on the traffic clock.
double trafficClockNow();

} // namespace tovi
