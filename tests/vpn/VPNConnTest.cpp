/*
 * Checks the small building blocks around a VPN connection: status values and their duration text,
 * the mapping of service numbers and OpenVPN error codes, and the record that AppState-like code
 * keeps per connection. Most are pure functions tested by tables of input and expected text. The
 * record tests concern the shared traffic session, whose pointer serves as its identity: a new
 * attempt has to replace a used session, while an untouched one is kept.
 */
#include "support/ToviTest.h"

#include "storage/AppLogger.h"
#include "vpn/VPNConn.h"
#include "vpn/VPNMgr.h"

namespace tovi {
namespace {

using test::ToviTest;

TEST(VPNStatusDuration, formatsElapsedTime) {
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    struct Case {
        // Milliseconds are cut off, not rounded: 3599.999 s is still 59:59. Hours appear from 3600
        // s without a leading zero and run past a day, so 93,789 s is 26:03:09. A negative span
        // shows as zero.
        qint64 elapsedMs;
        const char *text;
    } cases[] = {
        {0, "00:00"},
        {999, "00:00"},
        {5 * 60'000 + 7'000, "05:07"},
        {3599'000, "59:59"},
        {3599'999, "59:59"},
        {3600'000, "1:00:00"},
        {(26 * 3600 + 3 * 60 + 9) * 1000LL, "26:03:09"},
        {-90'000, "00:00"}, // start in the future
    };
    for (const auto &c : cases)
        EXPECT_EQ(VPNStatus::durationText(start, start.addMSecs(c.elapsedMs)), QString::fromLatin1(c.text))
            << c.elapsedMs;
}

TEST(VPNStatusValue, equalityComparesCaseAndText) {
    EXPECT_EQ(VPNStatus::connected("a"), VPNStatus::connected("a"));
    EXPECT_NE(VPNStatus::connected("a"), VPNStatus::connected("b"));
    // The same text under another case is a different status.
    EXPECT_NE(VPNStatus::error("a"), VPNStatus::connected("a"));
    EXPECT_EQ(VPNStatus::connecting(), VPNStatus::connecting());
    // A tunnel on its way down still counts as active, whereas a failed one does not.
    EXPECT_TRUE(VPNStatus::disconnecting().isActive());
    EXPECT_FALSE(VPNStatus::error("x").isActive());
    EXPECT_FALSE(VPNStatus::disconnected().isActive());
}

TEST(VPNConnStatusRaw, mapsServiceNumbersAndRejectsOthers) {
    EXPECT_EQ(vpnConnStatusFromRaw(0), VPNConnStatus::invalid);
    EXPECT_EQ(vpnConnStatusFromRaw(1), VPNConnStatus::disconnected);
    EXPECT_EQ(vpnConnStatusFromRaw(2), VPNConnStatus::connecting);
    EXPECT_EQ(vpnConnStatusFromRaw(3), VPNConnStatus::connected);
    EXPECT_EQ(vpnConnStatusFromRaw(4), VPNConnStatus::reasserting);
    EXPECT_EQ(vpnConnStatusFromRaw(5), VPNConnStatus::disconnecting);
    // Numbers outside 0 to 5 fall back to invalid, so an unknown value from the service cannot
    // pass for a real state.
    EXPECT_EQ(vpnConnStatusFromRaw(6), VPNConnStatus::invalid);
    EXPECT_EQ(vpnConnStatusFromRaw(-1), VPNConnStatus::invalid);
    EXPECT_EQ(vpnConnStatusName(VPNConnStatus::reasserting), "reasserting");
}

TEST(OpenVPNErrorText, mapsDomainAndCode) {
    struct Case {
        // The domain must match exactly, including its case, before the code is looked at. Code
        // 100 is a server error in the OpenVPN domain but gives the general text under the
        // WireGuard one, and so does an unlisted code such as 5.
        const char *domain;
        qint64 code;
        const char *text;
    } cases[] = {
        {"app.tovi.openvpn", 3, "Config parse failed"},   {"app.tovi.openvpn", 4, "Config parse failed"},
        {"app.tovi.openvpn", 7, "Connection timeout"},    {"app.tovi.openvpn", 21, "Connection timeout"},
        {"app.tovi.openvpn", 10, "Auth failed"},          {"app.tovi.openvpn", 11, "PIN or OTP required"},
        {"app.tovi.openvpn", 30, "Server disconnected"},  {"app.tovi.openvpn", 100, "Server reported an error"},
        {"app.tovi.openvpn", 5, "Connection failed"},     {"app.tovi.wireguard", 100, "Connection failed"},
        {"APP.TOVI.OPENVPN", 10, "Connection failed"},    {"", 0, "Connection failed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VPNMgr::openVPNErrorText(c.domain, c.code), QString::fromLatin1(c.text)) << c.domain << c.code;
}

TEST(KnownProgressMessages, exactMembership) {
    const auto &set = VPNMgr::knownProgressMessages();
    EXPECT_EQ(set.size(), 21);
    EXPECT_TRUE(set.contains("Connecting to server..."));
    EXPECT_TRUE(set.contains("Client init failed"));
    EXPECT_FALSE(set.contains("Connecting to server"));
    EXPECT_FALSE(set.contains("connected"));
    // Three full stops and the single ellipsis character are different strings. Whoever rewords a
    // progress message has to change the set with it.
    EXPECT_FALSE(set.contains("Connecting to server\u2026"));
}

class ConnectTimeoutTextTest : public ToviTest {};

TEST_F(ConnectTimeoutTextTest, logsAndReturnsTextPerSituation) {
    struct Case {
        // This flag decides the text shown to the user. The bundle flag changes only the log line,
        // which is why the last two cases share one text.
        bool reached;
        bool inBundle;
        const char *protocol;
        // The log shows whole seconds, cut off: 30.9 is written as 30s.
        double timeout;
        const char *line;
        const char *text;
    } cases[] = {
        {true, true, "OpenVPN", 30, "OpenVPN connection timed out (30s); extension responded but connection failed",
         "Connection timeout"},
        {false, true, "WireGuard", 30, "WireGuard extension did not respond (30s); system extension may require approval",
         "VPN tunnel service not responding. Please start tovi-tunneld.service and make sure you are allowed to use it."},
        {false, false, "WireGuard", 30.9, "WireGuard extension did not respond (30s); extension may not have started",
         "VPN tunnel service not responding. Please start tovi-tunneld.service and make sure you are allowed to use it."},
    };
    for (const auto &c : cases) {
        syslog().clear();
        EXPECT_EQ(VPNMgr::connectTimeoutText(c.reached, c.protocol, c.timeout, c.inBundle), QString::fromUtf8(c.text));
        const auto lines = syslog().lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].type, LogType::Error);
        EXPECT_TRUE(lines[0].text.endsWith(QString::fromLatin1(c.line))) << lines[0].text.toStdString();
    }
}

VPNProfile profile() {
    VPNProfile p;
    // A fresh id per call means two results differ even though their names are equal.
    p.id = QUuid::createUuid();
    p.name = "office";
    return p;
}

TEST(VPNConnRecord, beginSessionKeepsUntouchedSession) {
    VPNConn c{QUuid::createUuid(), profile(), VPNStatus::connecting(), {}, std::make_shared<VPNTrafficSession>(10.0),
              std::nullopt, {}};
    auto before = c.trafficRecord;
    // The session has neither a connected time nor a sample, so it still counts as new. It is kept
    // with its start at 10.0, and the 20.0 passed here is ignored.
    EXPECT_FALSE(c.beginSessionIfNeeded(20.0));
    EXPECT_EQ(c.trafficRecord.get(), before.get());
}

TEST(VPNConnRecord, beginSessionReplacesUsedOrConnectedSession) {
    const QDateTime at = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    struct Case {
        bool connected;
        bool sampled;
    } cases[] = {{true, false}, {false, true}, {true, true}};
    // Either sign of use is enough by itself: a connected time on the record or a first sample in
    // the session.
    for (const auto &k : cases) {
        VPNConn c{QUuid::createUuid(), profile(), VPNStatus::connected("s"), {5, 6},
                  std::make_shared<VPNTrafficSession>(10.0), std::nullopt, {}};
        if (k.connected)
            c.connectedAt = at;
        if (k.sampled)
            c.trafficRecord->stats.firstSampleAt = 11.0;
        // Holding a second reference keeps the old session alive, so the new one cannot be given
        // the same address and the pointer comparison stays meaningful.
        auto before = c.trafficRecord;
        EXPECT_TRUE(c.beginSessionIfNeeded(42.0));
        EXPECT_NE(c.trafficRecord.get(), before.get());
        EXPECT_EQ(c.trafficRecord->stats.startedAt, 42.0);
        // The byte counts 5 and 6 and the connected time belonged to the old session and have to
        // go with it.
        EXPECT_EQ(c.traffic, VPNTraffic{});
        EXPECT_FALSE(c.connectedAt.has_value());
    }
}

TEST(VPNConnRecord, equalityUsesSessionIdentity) {
    VPNConn a{QUuid::createUuid(), profile(), VPNStatus::connecting(), {}, std::make_shared<VPNTrafficSession>(1.0),
              std::nullopt, {"x"}};
    // Copying the record copies the pointer, so both records share one session.
    VPNConn b = a;
    EXPECT_EQ(a, b);
    // A copy of the session has the same contents at another address, which already makes the
    // records unequal.
    b.trafficRecord = std::make_shared<VPNTrafficSession>(*a.trafficRecord);
    EXPECT_NE(a, b);
    VPNConn c = a;
    c.progressMsgs = {"y"};
    EXPECT_NE(a, c);
}

} // namespace
} // namespace tovi
