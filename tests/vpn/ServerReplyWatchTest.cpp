/*
 * Feeds a ServerReplyWatch with cumulative byte counters and checks when it decides that the
 * server has stopped answering. Sent bytes beyond what keepalives can explain, with nothing
 * received, start a wait; if the wait lasts 15 s without a received byte, the server is marked as
 * not replying, and the next received byte removes the mark. The watch compares a sample with what
 * it saw before, so the steps of a case must be fed in time order to the same object. A second
 * table pins down how many sent bytes pass as keepalives.
 */
#include "vpn/ServerReplyWatch.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

// A sealed packet without payload; the allowance rows below make it 32 bytes.
constexpr quint64 kKeepalive = ServerReplyWatch::keepaliveBytes;
constexpr quint64 kInitiation = 148; // a handshake initiation
constexpr quint64 kResponse = 92;    // its response
// WireGuard pads the 84 bytes to 96 and adds 32 bytes of header and tag, which gives 128.
constexpr quint64 kPing = 128;       // an 84-byte ping, sealed

// One sample: the counters at `at` and what the watch should say then.
struct Step {
    // Seconds on the caller's clock; the watch is handed the time and reads none itself.
    double at;
    quint64 received;
    quint64 sent;
    bool noReply = false;
    // Set just on the sample that starts a wait, not on later samples of the same wait.
    bool looks = false; // a wait starts: the watch asks to look again in 15 s
    QUuid epoch = {};
};

struct Case {
    const char *name;
    QList<int> keepalives;
    QList<Step> steps;
};

// The value does not matter as long as it differs from the null epoch that the other steps use.
const QUuid kRestarted = QUuid::createUuid();

TEST(ServerReplyWatchTest, judgesTheServerByWhatComesBack) {
    // The end of the wait is inclusive. Unanswered data at 2 s is not yet marked at 16.5 s but is
    // at 17 s, and later samples do not push that moment back.
    const double wait = ServerReplyWatch::noReplyAfterSeconds;
    // The first sample is judged too: 148 bytes sent and none received start a wait at once, as
    // 148 exceeds the 64 allowed for a 25 s keepalive. Three keepalives in a minute are 96 bytes
    // against 128 allowed, so they start none. A restart does not reset a running wait: it began
    // at 1 s, the epoch changes at 2 s, and the mark still comes at 16 s.
    const QList<Case> cases{
        {"answered: our data and the server's data back",
         {0},
         {{0, 2000, 1000}, {1, 2000, 1000 + kPing, false, true}, {2, 2000 + kPing, 1000 + kPing}, {60, 2000 + kPing, 1000 + kPing}}},
        {"answered by the server's passive keepalive, 10 s after our data",
         {0},
         {{0, 500, 500}, {1, 500, 500 + kPing, false, true}, {11, 500 + kKeepalive, 500 + kPing}, {30, 500 + kKeepalive, 500 + kPing}}},
        {"never answered: handshake initiations and no byte back",
         {25},
         {{0, 0, kInitiation, false, true},
          {5, 0, 2 * kInitiation},
          {wait - 0.1, 0, 3 * kInitiation},
          {wait, 0, 4 * kInitiation, true},
          {wait + 30, 0, 9 * kInitiation, true}}},
        {"stopped answering: marked 15 s after the first sample with unanswered data, gone when it answers again",
         {0},
         {{0, 4000, 3000},
          {1, 4100, 3100},
          {2, 4100, 3100 + kPing, false, true},
          {3, 4100, 3100 + 2 * kPing},
          {2 + wait - 0.5, 4100, 3100 + 10 * kPing},
          {2 + wait, 4100, 3100 + 11 * kPing, true},
          {2 + wait + 20, 4100, 3100 + 11 * kPing + kInitiation, true},
          {2 + wait + 21, 4100 + kResponse, 3100 + 11 * kPing + kInitiation},
          {2 + wait + 22, 4100 + kResponse, 3100 + 12 * kPing + kInitiation, false, true}}},
        {"keepalive-only growth at one-second polls",
         {25},
         {{0, kResponse, kInitiation + kKeepalive},
          {1, kResponse, kInitiation + 2 * kKeepalive},
          {26, kResponse, kInitiation + 3 * kKeepalive},
          {27, kResponse, kInitiation + 3 * kKeepalive},
          {51, kResponse, kInitiation + 4 * kKeepalive},
          {80, kResponse, kInitiation + 4 * kKeepalive}}},
        {"keepalive-only growth at one-minute polls, three keepalives a minute",
         {25},
         {{0, kResponse, kInitiation}, {60, kResponse, kInitiation + 3 * kKeepalive},
          {120, kResponse, kInitiation + 6 * kKeepalive}, {300, kResponse, kInitiation + 13 * kKeepalive}}},
        {"two peers' keepalives at once",
         {25, 25},
         {{0, 2 * kResponse, 2 * kInitiation}, {1, 2 * kResponse, 2 * kInitiation + 2 * kKeepalive},
          {30, 2 * kResponse, 2 * kInitiation + 4 * kKeepalive}}},
        {"our passive keepalive after the server's one unanswered packet",
         {0},
         {{0, 400, 400}, {5, 400 + kPing, 400}, {16, 400 + kPing, 400 + kKeepalive}, {60, 400 + kPing, 400 + kKeepalive}}},
        {"idle: nothing moves, however long",
         {0},
         {{0, 0, 0}, {wait * 2, 0, 0}, {600, 0, 0}}},
        {"idle after traffic",
         {25},
         {{0, 900, 700}, {60, 900, 700}, {600, 900, 700}}},
        {"answered within the wait: no mark, and the next silence waits anew",
         {0},
         {{0, 100, 100},
          {1, 100, 100 + kPing, false, true},
          {wait - 1, 100 + kPing, 100 + kPing},
          {wait + 5, 100 + kPing, 100 + 2 * kPing, false, true},
          {2 * wait + 4, 100 + kPing, 100 + 3 * kPing},
          {2 * wait + 5, 100 + kPing, 100 + 3 * kPing, true}}},
        {"counters that start again (a restarted tunnel) count from zero",
         {0},
         {{0, 5000, 5000},
          {1, 5000, 5000 + kPing, false, true},
          {2, 0, kInitiation, false, false, kRestarted},
          {1 + wait, 0, 2 * kInitiation, true, false, kRestarted},
          {1 + wait + 1, kResponse, 2 * kInitiation + kPing, false, false, kRestarted}}},
    };
    for (const Case &c : cases) {
        // The watch carries its counters and its wait from step to step, so each case needs a
        // fresh one.
        ServerReplyWatch w(c.keepalives);
        for (qsizetype i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            const ServerReplyWatch::Result r = w.note({s.epoch, s.received, s.sent, s.at});
            EXPECT_EQ(r.noReply, s.noReply) << c.name << ", step " << i;
            // The stored verdict must agree with the one just returned, since callers can read
            // either.
            EXPECT_EQ(w.noReply(), s.noReply) << c.name << ", step " << i;
            EXPECT_EQ(r.lookAt.has_value(), s.looks) << c.name << ", step " << i;
            if (r.lookAt) {
                EXPECT_DOUBLE_EQ(*r.lookAt, s.at + wait) << c.name << ", step " << i;
            }
        }
    }
}

TEST(ServerReplyWatchTest, keepalivesAllowedPerPeerAndInterval) {
    struct Row {
        QList<int> keepalives;
        double seconds;
        quint64 bytes;
    };
    // The rows fit 32 * (floor(seconds / interval) + 2) for a peer with an interval, and a flat 32
    // for one without. {25, 0} over 60 s gives 4 * 32 + 32 = 160, and {1} over 3.5 s gives 5 * 32
    // = 160. With no peers at all, 32 bytes are still allowed.
    for (const Row &r : QList<Row>{{{0}, 0, 32},
                                   {{0}, 600, 32},
                                   {{25}, 0, 64},
                                   {{25}, 1, 64},
                                   {{25}, 60, 128},
                                   {{25, 0}, 60, 160},
                                   {{1}, 3.5, 160},
                                   {{}, 60, 32}})
        EXPECT_EQ(ServerReplyWatch(r.keepalives).keepaliveAllowance(r.seconds), r.bytes)
            << r.keepalives.size() << " peers, " << r.seconds << " s";
}

} // namespace
} // namespace tovi
