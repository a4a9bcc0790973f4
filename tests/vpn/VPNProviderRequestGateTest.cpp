/*
 * Checks the bookkeeping that holds back a second provider message while one is out on the same
 * session, and tells current replies from late ones. The fixture owns the gate, records the events
 * it raises in order, and keeps the managers whose sessions serve as transports. A test calls
 * begin, keeps the returned request, moves the clock with advance, closes the request with end and
 * compares the recorded events. Clearing the recorder between steps limits a comparison to the
 * step under test. The closing tests cover the scope wrapper, the enum texts and an exchange with
 * the fake preferences.
 */
#include "platform/vpn/FakeVpnPreferences.h"
#include "support/ToviTest.h"
#include "vpn/VPNProviderRequestGate.h"

using namespace tovi;
using namespace tovi::test;

using Gate = VPNProviderRequestGate;
using Channel = Gate::Channel;
using Kind = Gate::EventKind;
using Reason = Gate::StillPendingReason;
using Outcome = Gate::Outcome;

namespace {

const QUuid profileA = QUuid::fromString(QStringLiteral("{11111111-1111-4111-8111-111111111111}"));
const QUuid profileB = QUuid::fromString(QStringLiteral("{22222222-2222-4222-8222-222222222222}"));

class VPNProviderRequestGateTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Installed before a test creates a manager. The last test relies on this when it casts
        // the shared instance back to the fake.
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>());
        gate.onEvent = [this](const Gate::Event &e) { events.push_back(e); };
    }
    // A tunnel session object; deleting its manager deallocates it.
    VpnConnection *newTransport() {
        // The returned pointer is not owned by the caller and is valid only while its entry in
        // managers lives. Growing the vector moves the unique_ptr, not the manager, so earlier
        // sessions keep their addresses.
        managers.push_back(std::make_unique<TunnelProviderManager>());
        return managers.back()->connection();
    }
    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const Gate::Event &e : events)
            out.push_back(e.kind);
        return out;
    }
    Gate gate;
    std::vector<Gate::Event> events;
    std::vector<std::unique_ptr<TunnelProviderManager>> managers;
};

} // namespace

TEST_F(VPNProviderRequestGateTest, BeginSendsAndAReplyOnTheSameTransportIsCurrent) {
    VpnConnection *t = newTransport();
    const auto r = gate.begin(Channel::traffic, t, profileA);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->channel, Channel::traffic);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::sent());
    // Exact comparison works because the test clock stands still between begin and the event.
    EXPECT_EQ(events[0].age, 0.0);
    EXPECT_EQ(events[0].transport.data(), t);
    EXPECT_EQ(events[0].transportTag, Gate::transportTag(t));

    advance(0.4);
    // True means the reply may be used: the request was pending, its epoch is still the channel's,
    // and the session passed here is the one it was sent on.
    EXPECT_TRUE(gate.end(*r, Outcome::reply, t));
    EXPECT_EQ(events.back().kind, Kind::ended(Outcome::reply));
    EXPECT_NEAR(events.back().age, 0.4, 1e-9);
    EXPECT_EQ(gate.pendingCount(Channel::traffic), 0);
}

TEST_F(VPNProviderRequestGateTest, SecondBeginOnABusyTransportIsRefusedAndReportedOnceAfterSixtySeconds) {
    VpnConnection *t = newTransport();
    ASSERT_TRUE(gate.begin(Channel::traffic, t, profileA));
    events.clear();

    EXPECT_FALSE(gate.begin(Channel::traffic, t, profileA));
    EXPECT_TRUE(events.empty());
    advance(59.9);
    EXPECT_FALSE(gate.begin(Channel::traffic, t, profileA));
    EXPECT_TRUE(events.empty());
    // 59.9 + 0.1 brings the age to 60, which already counts as long outstanding; at 59.9 the
    // refusal was silent.
    advance(0.1);
    EXPECT_FALSE(gate.begin(Channel::traffic, t, profileA));
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::stillPending(Reason::longOutstanding)});
    EXPECT_NEAR(events[0].age, 60.0, 1e-9);
    advance(60);
    EXPECT_FALSE(gate.begin(Channel::traffic, t, profileA));
    EXPECT_EQ(events.size(), 1u); // at most once per request

    // Other channels are independent.
    EXPECT_TRUE(gate.begin(Channel::progress, t, QStringLiteral("openVPN")));
}

TEST_F(VPNProviderRequestGateTest, ReplacedTransportOfTheSameSlotLeavesTheOldRequestLate) {
    VpnConnection *oldT = newTransport();
    VpnConnection *newT = newTransport();
    const auto old = gate.begin(Channel::traffic, oldT, profileA);
    events.clear();

    // Same slot but another session, so begin does not refuse. It first reports the old request as
    // replaced and then sends the new one.
    const auto fresh = gate.begin(Channel::traffic, newT, profileA);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::stillPending(Reason::transportReplaced), Kind::sent()}));
    EXPECT_EQ(events[0].requestID, old->id);
    // Being replaced does not remove the old request; it stays pending until its own end arrives.
    EXPECT_EQ(gate.pendingCount(Channel::traffic), 2);

    // A third request on the new transport after the first ended: the old
    // one was reported already and is not reported again.
    EXPECT_TRUE(gate.end(*fresh, Outcome::reply, newT));
    events.clear();
    ASSERT_TRUE(gate.begin(Channel::traffic, newT, profileA));
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::sent()});

    events.clear();
    EXPECT_FALSE(gate.end(*old, Outcome::reply, newT)); // caller now uses the new session
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::lateEnd(Outcome::reply)});
}

TEST_F(VPNProviderRequestGateTest, TwoProfilesHaveRequestsOutAtTheSameTime) {
    VpnConnection *a = newTransport();
    VpnConnection *b = newTransport();
    const auto ra = gate.begin(Channel::traffic, a, profileA);
    const auto rb = gate.begin(Channel::traffic, b, profileB);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::sent(), Kind::sent()}));
    // Ended in the reverse order of sending, so neither request may depend on the other being
    // finished first.
    EXPECT_TRUE(gate.end(*rb, Outcome::reply, b));
    EXPECT_TRUE(gate.end(*ra, Outcome::reply, a));
}

TEST_F(VPNProviderRequestGateTest, NewEpochMakesEarlierRepliesLate) {
    VpnConnection *t = newTransport();
    const auto before = gate.begin(Channel::traffic, t, profileA);
    // Besides reporting the pending request, this gives the channel a new epoch. The request keeps
    // the epoch it was begun with.
    gate.reportStillPending(Channel::traffic, Reason::pollStopped);
    EXPECT_EQ(events.back().kind, Kind::stillPending(Reason::pollStopped));
    // The session is unchanged, so the old epoch alone makes this reply late.
    EXPECT_FALSE(gate.end(*before, Outcome::reply, t));
    EXPECT_EQ(events.back().kind, Kind::lateEnd(Outcome::reply));

    const auto after = gate.begin(Channel::traffic, t, profileA);
    EXPECT_NE(after->epoch, before->epoch);
    EXPECT_TRUE(gate.end(*after, Outcome::reply, t));
    EXPECT_EQ(events.back().kind, Kind::ended(Outcome::reply));
}

TEST_F(VPNProviderRequestGateTest, EachReasonIsReportedOncePerRequest) {
    VpnConnection *t = newTransport();
    gate.begin(Channel::route, t, QStringLiteral("openVPN"));
    events.clear();
    gate.reportStillPending(Channel::route, Reason::pollStopped);
    gate.reportStillPending(Channel::route, Reason::pollStopped);
    EXPECT_EQ(events.size(), 1u);
    // The once-only rule counts per reason, so a request already reported as pollStopped can still
    // be reported as scopeChanged.
    gate.reportStillPending(Channel::route, Reason::scopeChanged);
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::stillPending(Reason::pollStopped),
                                          Kind::stillPending(Reason::scopeChanged)}));
    // A channel without requests still gets a new epoch.
    const QUuid epoch = gate.epochs.at(Channel::route);
    gate.reportStillPending(Channel::internalState, Reason::pollStopped);
    EXPECT_TRUE(gate.epochs.count(Channel::internalState));
    // Renewal is confined to the named channel. Otherwise stopping one poll would make replies on
    // the other channels late.
    EXPECT_EQ(gate.epochs.at(Channel::route), epoch);
}

TEST_F(VPNProviderRequestGateTest, EndOfAnUnknownRequestIsFalseAndSilent) {
    VpnConnection *t = newTransport();
    const auto r = gate.begin(Channel::traffic, t, profileA);
    EXPECT_TRUE(gate.end(*r, Outcome::reply, t));
    events.clear();
    EXPECT_FALSE(gate.end(*r, Outcome::reply, t));
    // A made-up request on a channel that never had one: the lookup has to cope with a missing
    // channel as well as a missing id.
    EXPECT_FALSE(gate.end(Gate::Request{QUuid::createUuid(), Channel::progress, QUuid::createUuid()}, Outcome::reply, t));
    EXPECT_TRUE(events.empty());
}

TEST_F(VPNProviderRequestGateTest, FailedSendEndsTheRequestSoTheNextTickCanSend) {
    VpnConnection *t = newTransport();
    const auto r = gate.begin(Channel::traffic, t, profileA);
    // The outcome does not affect the result: a failed send on the current session still returns
    // true, and it frees the slot for the begin below.
    EXPECT_TRUE(gate.end(*r, Outcome::thrown, t));
    EXPECT_EQ(events.back().kind, Kind::ended(Outcome::thrown));
    EXPECT_TRUE(gate.begin(Channel::traffic, t, profileA));
}

TEST_F(VPNProviderRequestGateTest, ReplyWithoutTransportOrFromAnotherIsNotCurrent) {
    VpnConnection *t = newTransport();
    VpnConnection *other = newTransport();
    const auto r1 = gate.begin(Channel::traffic, t, profileA);
    EXPECT_FALSE(gate.end(*r1, Outcome::nilReply, nullptr));
    // The event is a plain end although the call returned false, so the event kind cannot stand in
    // for the return value.
    EXPECT_EQ(events.back().kind, Kind::ended(Outcome::nilReply));
    // The refused reply still closed r1; had it stayed pending, this begin would be refused and r2
    // would be empty.
    const auto r2 = gate.begin(Channel::traffic, t, profileA);
    EXPECT_FALSE(gate.end(*r2, Outcome::reply, other));
}

TEST_F(VPNProviderRequestGateTest, DeallocatedTransportIsPrunedByTheNextBegin) {
    VpnConnection *gone = newTransport();
    const auto old = gate.begin(Channel::traffic, gone, profileA);
    // Taken while the session exists, because gone dangles after the reset below and must not be
    // used again.
    const QString tag = Gate::transportTag(gone);
    managers.front().reset();
    advance(2);

    // Left in place by a renewal...
    gate.reportStillPending(Channel::traffic, Reason::pollStopped);
    EXPECT_EQ(gate.pendingCount(Channel::traffic), 1);
    events.clear();

    // ...and pruned by the next begin, which goes on.
    VpnConnection *t = newTransport();
    // The allocator may give the new session the address of the deleted one, so a gate that
    // compared raw addresses alone could take this transport for a busy one.
    ASSERT_TRUE(gate.begin(Channel::traffic, t, profileA));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::transportDeallocated());
    EXPECT_EQ(events[0].requestID, old->id);
    // The tag outlives the session, so the event still identifies it although its transport
    // pointer is null.
    EXPECT_EQ(events[0].transportTag, tag);
    EXPECT_NEAR(events[0].age, 2.0, 1e-9);
    EXPECT_TRUE(events[0].transport.isNull());
    EXPECT_EQ(events[1].kind, Kind::sent());
    EXPECT_EQ(gate.pendingCount(Channel::traffic), 1);
    events.clear();
    EXPECT_FALSE(gate.end(*old, Outcome::reply, t)); // pruned: nothing to end
    EXPECT_TRUE(events.empty());
}

TEST_F(VPNProviderRequestGateTest, ReplyAfterTheTransportWentIsNotCurrent) {
    VpnConnection *t = newTransport();
    const auto r = gate.begin(Channel::traffic, t, profileA);
    managers.front().reset();
    // Both the remembered session and the one passed in are null by now. Two nulls must not count
    // as a match, or a reply from a vanished session would pass as current.
    EXPECT_FALSE(gate.end(*r, Outcome::nilReply, nullptr));
    EXPECT_EQ(events.back().kind, Kind::ended(Outcome::nilReply));
    EXPECT_TRUE(events.back().transport.isNull());
}

TEST_F(VPNProviderRequestGateTest, TransportTagIsLowerCaseHex) {
    VpnConnection *t = newTransport();
    const QString tag = Gate::transportTag(t);
    EXPECT_FALSE(tag.isEmpty());
    EXPECT_LE(tag.size(), 8);
    EXPECT_EQ(tag, tag.toLower());
    // No zero padding: 0x00ab would give "ab". The size check lets a lone "0" through.
    EXPECT_FALSE(tag.size() > 1 && tag.startsWith(u'0'));
}

// ---- scope

TEST_F(VPNProviderRequestGateTest, ScopeChangeRenewsAllFourChannelsInOrder) {
    // The scope has a gate of its own, so the fixture's recorder does not see these events and a
    // separate one is attached.
    VPNProviderRequestScope<TunnelProviderManager> scope;
    std::vector<Gate::Event> seen;
    scope.gate.onEvent = [&](const Gate::Event &e) { seen.push_back(e); };
    auto manager = std::make_shared<TunnelProviderManager>();
    VpnConnection *t = manager->connection();
    scope.setManager(manager);
    scope.setProfileID(profileA);
    // One request per channel, because a renewal raises events only for pending requests; this
    // makes all four renewals visible.
    for (Channel c : Gate::allChannels)
        ASSERT_TRUE(scope.gate.begin(c, t, QStringLiteral("openVPN")));
    seen.clear();

    scope.setProfileID(profileA); // same value: nothing
    scope.setManager(manager);
    EXPECT_TRUE(seen.empty());

    scope.setProfileID(std::nullopt);
    ASSERT_EQ(seen.size(), 4u);
    std::vector<Channel> order;
    for (const Gate::Event &e : seen) {
        EXPECT_EQ(e.kind, Kind::stillPending(Reason::scopeChanged));
        order.push_back(e.channel);
    }
    EXPECT_EQ(order, (std::vector<Channel>{Channel::progress, Channel::internalState, Channel::route, Channel::traffic}));

    // Another manager object renews the epochs again, even for the same profile.
    const QUuid trafficEpoch = scope.gate.epochs.at(Channel::traffic);
    // The four requests were already reported as scopeChanged and would not be reported again, so
    // the test looks at the epoch instead of the events.
    scope.setManager(std::make_shared<TunnelProviderManager>());
    EXPECT_NE(scope.gate.epochs.at(Channel::traffic), trafficEpoch);
}

TEST(ProviderRequestRawValues, MatchTheLogTexts) {
    EXPECT_EQ(rawValue(Channel::internalState), "internalState");
    EXPECT_EQ(rawValue(Outcome::nilReply), "nilReply");
    EXPECT_EQ(rawValue(Reason::transportReplaced), "transportReplaced");
    EXPECT_EQ(rawValue(Reason::longOutstanding), "longOutstanding");
}

// The calling pattern against the tunnel service: a provider that goes away
// answers nothing, the request ends as nilReply, and the next tick can send.
TEST_F(VPNProviderRequestGateTest, RequestsEndAsNilReplyWhenTheServiceDropsThem) {
    auto &fake = static_cast<FakeVpnPreferences &>(VpnPreferences::shared());
    TunnelConfiguration c;
    c.enabled = true;
    fake.addConfiguration(c, VpnStatus::connected);
    // Kept in a named variable because the session taken from it lives only as long as its
    // manager.
    const auto all = runTask(VpnPreferences::shared().loadAll(), clock());
    VpnConnection *t = all.first()->connection();
    fake.setHoldReplies(true);

    // Empty until the reply handler has run, which separates "not called yet" from "called and not
    // current".
    std::optional<bool> usable;
    const auto r = gate.begin(Channel::traffic, t, profileA);
    ASSERT_TRUE(r);
    // The handler captures locals by reference, so it has to run before the test returns;
    // dropReplies and settle below see to that.
    t->sendProviderMessage(QByteArray(1, '\x01'), [&](std::optional<QByteArray> reply) {
        usable = gate.end(*r, reply ? Outcome::reply : Outcome::nilReply, t);
    });
    EXPECT_FALSE(gate.begin(Channel::traffic, t, profileA)); // still out
    fake.dropReplies();
    settle();
    ASSERT_TRUE(usable.has_value());
    EXPECT_TRUE(*usable); // current, but carries nothing
    EXPECT_EQ(events.back().kind, Kind::ended(Outcome::nilReply));
    EXPECT_TRUE(gate.begin(Channel::traffic, t, profileA));
}
