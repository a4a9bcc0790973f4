/*
 * Checks which replies to a traffic counter request may change a connection. A test opens a
 * request with begin, may then alter the connection or the request, and hands the reply to record
 * with its arrival time and the rate epoch of that moment. The return value and the connection's
 * traffic show whether the reply was taken.
 */
#include "TrafficFixtures.h"
#include "traffic/TrafficCounterRequest.h"

#include <gtest/gtest.h>

using namespace tovi;
using tovi::test::makeConn;

namespace {

TEST(TrafficCounterRequest, RecordsOnlyRepliesThatStillBelongToTheSession) {
    const QUuid counter = QUuid::createUuid(), rate = QUuid::createUuid();
    struct Case {
        const char *name;
        std::function<void(VPNConn &, TrafficCounterRequest &)> change;
        bool accepted;
    } cases[] = {
        {"current", [](VPNConn &, TrafficCounterRequest &) {}, true},
        {"no longer connected", [](VPNConn &c, TrafficCounterRequest &) { c.status = VPNStatus::disconnecting(); }, false},
        {"a new session", [](VPNConn &c, TrafficCounterRequest &) { c.trafficRecord = std::make_shared<VPNTrafficSession>(10); }, false},
        {"sent before the session", [](VPNConn &, TrafficCounterRequest &r) { r.sentAt = 9; }, false},
        {"sent after now", [](VPNConn &, TrafficCounterRequest &r) { r.sentAt = 21; }, false},
        {"a newer request was recorded", [](VPNConn &c, TrafficCounterRequest &) { c.trafficRecord->lastRequest = 15; }, false},
    };
    for (const Case &c : cases) {
        // The session starts at 10, the request leaves at 15 and the reply arrives at 20, so a
        // sentAt of 9 or 21 falls just outside. A lastRequest of 15 equals sentAt: a tie is
        // already refused.
        VPNConn conn = makeConn("A", VPNStatus::connected("s"), 10);
        auto req = TrafficCounterRequest::begin(conn, 15, rate);
        c.change(conn, req);
        EXPECT_EQ(req.record(conn, {100, 10}, counter, 20, rate), c.accepted) << c.name;
        EXPECT_EQ(conn.traffic, (c.accepted ? VPNTraffic{100, 10} : VPNTraffic{})) << c.name;
    }
}

TEST(TrafficCounterRequest, RateEpochCountsOnlyWhileCurrent) {
    const QUuid counter = QUuid::createUuid(), rate = QUuid::createUuid();
    VPNConn conn = makeConn("A", VPNStatus::connected("s"), 0);
    ASSERT_TRUE(TrafficCounterRequest::begin(conn, 1, rate).record(conn, {0, 0}, counter, 1.1, rate));
    // The epoch ended between send and reply: accepted without a rate.
    auto req = TrafficCounterRequest::begin(conn, 2, rate);
    ASSERT_TRUE(req.record(conn, {500, 50}, counter, 2.1, QUuid::createUuid()));
    EXPECT_FALSE(conn.trafficRecord->stats.sampledRate);
    // The send time 2 is kept, not the arrival time 2.1, which lets the repeat below be
    // recognised.
    EXPECT_EQ(conn.trafficRecord->lastRequest, 2.0);
    // The same request twice: the second is dropped.
    EXPECT_FALSE(req.record(conn, {600, 60}, counter, 2.2, rate));
}

} // namespace
