/*
 * A counter request is stamped when sent and checked when its reply arrives, so a late reply isn't
 * booked on another session. begin() takes the stamp, record() compares it with the connection as
 * it is now.
 */
#include "traffic/TrafficCounterRequest.h"

#include "vpn/VPNConn.h"

namespace tovi {

TrafficCounterRequest TrafficCounterRequest::begin(const VPNConn &conn, double now,
                                                   const std::optional<QUuid> &rateEpoch) {
    return {conn.trafficRecord ? conn.trafficRecord->id : QUuid(), now, rateEpoch};
}

bool TrafficCounterRequest::record(VPNConn &conn, const VPNTraffic &raw, const QUuid &counterEpoch, double now,
                                   const std::optional<QUuid> &currentRateEpoch) const {
    VPNTrafficSession *session = conn.trafficRecord.get();
    if (!conn.status.is(VPNStatus::Kind::connected) || !session || session->id != sessionId)
        return false;
    if (sentAt < session->stats.startedAt || sentAt > now)
        return false;
    // A reply to an older request that overtook a newer one is dropped.
    if (session->lastRequest && !(*session->lastRequest < sentAt))
        return false;
    // Set before the statistics judge the sample, so even a reply they refuse shuts out those sent
    // at the same time or earlier.
    session->lastRequest = sentAt;
    // After an epoch change the counters are still offered, only without an epoch for the rate.
    const std::optional<QUuid> epoch = rateEpoch == currentRateEpoch ? rateEpoch : std::nullopt;
    if (!session->stats.record(raw, counterEpoch, now, epoch))
        return false;
    conn.traffic = session->stats.total;
    return true;
}

} // namespace tovi
