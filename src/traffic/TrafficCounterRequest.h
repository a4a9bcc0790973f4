#pragma once

#include "traffic/VPNTraffic.h"

#include <QUuid>
#include <optional>

namespace tovi {

struct VPNConn;

// What a tunnel manager remembers of one counter request, and the checks it
// makes before a reply goes into the statistics. Both tunnel managers share
// it: they send a request per connected record from their poller, decode the
// reply (TrafficPollingMgr::parseBinaryCounters or parseTextCounters) and
// call record(); when that accepted the sample they store the record back if
// its total changed and call TrafficPollingMgr::publishRefresh().
struct TrafficCounterRequest {
    QUuid sessionId;
    double sentAt = 0;                 // traffic clock
    std::optional<QUuid> rateEpoch;    // the poller's, at send time

    static TrafficCounterRequest begin(const VPNConn &conn, double now, const std::optional<QUuid> &rateEpoch);

    // Records the reply's raw counters into `conn`'s session when the record
    // is still connected with the same session, the send time lies between
    // the session's start and `now`, and no newer request was recorded. The
    // rate epoch counts only while it is still the poller's current one.
    // True when the sample was accepted; `conn.traffic` then holds the total.
    bool record(VPNConn &conn, const VPNTraffic &raw, const QUuid &counterEpoch, double now,
                const std::optional<QUuid> &currentRateEpoch) const;
};

} // namespace tovi
