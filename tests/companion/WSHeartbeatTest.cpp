/*
 * Covers the WebSocket ping in two layers, then the signature on connect tokens. WSHeartbeat is a
 * plain state value: start() opens a request with a deadline, and later events move it on, with
 * true from sendCompleted() or expire() meaning that the connection counts as lost.
 * WSHeartbeatDriver adds the sending, a timer and the timeout callback, so its test moves the
 * manual clock. The signature test compares WsMgr with stored vectors and then goes through a
 * manager with its own keys.
 */
#include "companion/WSHeartbeat.h"
#include "companion/WsMgr.h"

#include "support/ToviTest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace tovi;

namespace {
using Req = WSHeartbeat::Request;

// Compares a whole state at once. In the states tested here, a request is current exactly while
// its send or its reply is still outstanding.
struct Flags {
    bool hasCurrent, sending, awaitingReply;
    bool operator==(const Flags &) const = default;
};
Flags flags(const WSHeartbeat &h) { return {h.current.has_value(), h.sending, h.awaitingReply}; }
} // namespace

TEST(WSHeartbeatValue, StateMachine) {
    WSHeartbeat h;
    EXPECT_EQ(flags(h), (Flags{false, false, false}));
    const auto r = h.start(100, 10);
    ASSERT_TRUE(r);
    // The deadline is absolute: start time 100 plus the 10 second limit.
    EXPECT_EQ(r->deadline, 110);
    EXPECT_EQ(flags(h), (Flags{true, true, true}));
    EXPECT_EQ(h.start(101, 10), std::nullopt); // one in flight at most
    EXPECT_EQ(h.current, r);

    // Shares the deadline 110 with the real request and differs only in its id, so results are
    // matched by request: even expire() at 200 leaves the current one alone.
    const Req other{QUuid::createUuid(), 110};
    EXPECT_FALSE(h.sendCompleted(other, true));
    EXPECT_FALSE(h.expire(other, 200));
    // Just before the deadline nothing is lost; the table below shows that 110 itself already
    // counts.
    EXPECT_FALSE(h.expire(*r, 109.9));
    EXPECT_EQ(flags(h), (Flags{true, true, true}));

    // started → waiting → idle on the reply
    EXPECT_FALSE(h.sendCompleted(*r, false));
    EXPECT_EQ(flags(h), (Flags{true, false, true}));
    EXPECT_FALSE(h.sendCompleted(*r, false)); // the send step finishes once
    h.replyReceived();
    EXPECT_EQ(flags(h), (Flags{false, false, false}));
    h.replyReceived(); // a late reply finds nothing
    EXPECT_EQ(flags(h), (Flags{false, false, false}));
}

TEST(WSHeartbeatValue, TransitionsByCase) {
    struct Case {
        const char *name;
        std::function<bool(WSHeartbeat &, const Req &)> steps; // returns the last step's result
        bool result;
        Flags after;
    };
    // A request ends once both its send and its reply are done, in either order. A reply during
    // the send clears only awaitingReply, and if that send then fails, the reply has already
    // proved the connection alive. A send still unfinished at 110 counts as lost even after a
    // reply.
    const Case cases[] = {
        {"send fails while awaiting the reply: lost", [](WSHeartbeat &h, const Req &r) { return h.sendCompleted(r, true); },
         true, {false, false, false}},
        {"reply while sending keeps the request",
         [](WSHeartbeat &h, const Req &) {
             h.replyReceived();
             return false;
         },
         false, {true, true, false}},
        {"reply first, then a failed send: no loss",
         [](WSHeartbeat &h, const Req &r) {
             h.replyReceived();
             return h.sendCompleted(r, true);
         },
         false, {false, false, false}},
        {"reply first, then the deadline: lost",
         [](WSHeartbeat &h, const Req &r) {
             h.replyReceived();
             return h.expire(r, 110);
         },
         true, {false, false, false}},
        {"sent, no reply by the deadline: lost",
         [](WSHeartbeat &h, const Req &r) {
             h.sendCompleted(r, false);
             return h.expire(r, 110);
         },
         true, {false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WSHeartbeat h;
        // A fresh value has nothing in flight, so start() cannot refuse and the result can be
        // dereferenced. The deadline is again 110.
        const Req r = *h.start(100, 10);
        EXPECT_EQ(c.steps(h, r), c.result);
        EXPECT_EQ(flags(h), c.after);
    }
}

class WSHeartbeatDriverTest : public test::ToviTest {};

TEST_F(WSHeartbeatDriverTest, BeginOnceDeadlineOnTheMonotonicClockAndReset) {
    WSHeartbeatDriver d;
    int sends = 0, timeouts = 0;
    // Keeps the completion callback, so the test decides when a send finishes, even after the
    // driver was reset.
    WSHeartbeatDriver::SendDone held;
    auto send = [&](WSHeartbeatDriver::SendDone done) {
        ++sends;
        held = std::move(done);
    };
    EXPECT_TRUE(d.begin(10, [] { return true; }, send, [&] { ++timeouts; }));
    EXPECT_FALSE(d.begin(10, [] { return true; }, send, [&] { ++timeouts; }));
    settle();
    EXPECT_EQ(sends, 1);
    // No error, so the send worked, but no reply follows. The timeout is then due 10 seconds after
    // the start: not at 9.9, but once the last 0.1 is added.
    held(std::nullopt);
    advance(9.9);
    EXPECT_EQ(timeouts, 0);
    advance(0.1);
    EXPECT_EQ(timeouts, 1);
    EXPECT_TRUE(d.isIdle());

    // Reset during a ping: idle, no deadline left, the late send result records nothing.
    EXPECT_TRUE(d.begin(10, [] { return true; }, send, [&] { ++timeouts; }));
    settle();
    d.reset();
    EXPECT_TRUE(d.isIdle());
    // Calls the callback of the ping that was reset: its failure may neither reach the idle driver
    // nor be logged.
    held(Error("x", 1));
    // Twice the limit, so a deadline left over from before the reset would have fired by now.
    advance(20);
    EXPECT_EQ(timeouts, 1);
    EXPECT_TRUE(syslog().texts("app").filter("Failed to send ping").isEmpty());

    // A ping whose connection is no longer current sends nothing and never times out.
    bool current = true;
    EXPECT_TRUE(d.begin(10, [&] { return current; }, send, [&] { ++timeouts; }));
    // Changes after begin() has accepted the ping but before the queued send runs, so the
    // condition has to be checked again at that point. sends stays at 2, the two earlier pings.
    current = false;
    settle();
    EXPECT_EQ(sends, 2);
    advance(20);
    EXPECT_EQ(timeouts, 1);
}

// ---------------------------------------------------------------------------
// The connect signature is libsodium's combined Ed25519 output.

TEST(ConnectTokenSignature, ReproducesTheEd25519Vectors) {
    QFile f(TOVI_SOURCE_DIR "/tests/companion/vectors/libsodium-vectors.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject ed = QJsonDocument::fromJson(f.readAll()).object()["crypto_sign_ed25519"].toObject();
    int checked = 0;
    for (const char *set : {"rfc8032", "libsodium_sign_c_first64"}) {
        for (const auto &cv : ed[set].toObject()["cases"].toArray()) {
            const QJsonObject c = cv.toObject();
            auto hex = [&](const char *k) { return QByteArray::fromHex(c[k].toString().toLatin1()); };
            const auto out = WsMgr::signCombined(hex("message"), hex("seed"), hex("public_key"));
            ASSERT_TRUE(out);
            // Combined output is the signature followed by the message itself. Both sides are
            // compared as hex to keep a failure readable.
            EXPECT_EQ(out->toHex(), (hex("signature") + hex("message")).toHex()) << set << " " << checked;
            ++checked;
        }
    }
    // Keeps the loops from passing on nothing: a missing or renamed set reads as an empty JSON
    // array and would be skipped silently.
    EXPECT_EQ(checked, 69);

    // Through the manager: standard Base64 of signature + UTF-8 message.
    const QJsonObject t1 = ed["rfc8032"].toObject()["cases"].toArray()[0].toObject();
    WsMgr::Link link;
    // Captures t1 by reference, so t1 has to outlive the manager that calls this.
    link.signingKeys = [&]() -> std::optional<std::pair<QByteArray, QByteArray>> {
        return std::make_pair(QByteArray::fromHex(t1["seed"].toString().toLatin1()),
                              QByteArray::fromHex(t1["public_key"].toString().toLatin1()));
    };
    WsMgr ws(link);
    // The first vector signs an empty message, hence the empty token; the expected text is the
    // Base64 of the signature alone.
    EXPECT_EQ(ws.signConnectToken(QString()),
              QString::fromLatin1(QByteArray::fromHex(t1["signed_message"].toString().toLatin1()).toBase64()));
    // A seed of 31 bytes instead of 32 is refused before signing.
    EXPECT_EQ(WsMgr::signCombined("m", QByteArray(31, 'x'), QByteArray(32, 'y')), std::nullopt);
    WsMgr::Link none;
    none.signingKeys = [] { return std::optional<std::pair<QByteArray, QByteArray>>(); };
    // Without signing keys there is no result at all, so the caller cannot mistake an unsigned
    // token for a signed one.
    EXPECT_EQ(WsMgr(none).signConnectToken("app.1.2"), std::nullopt);
}
