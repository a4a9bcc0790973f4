/*
 * Runs the tunnel manager and its connection against a fake preferences store installed as the
 * shared instance, then checks the CBOR form of a configuration and the frame reader. Tests that
 * need a stored entry make one through savedManager, finish coroutines with runTask, and call
 * settle where a queued notification, status step or reply must arrive before it is checked.
 * Status belongs to the stored configuration, not to one manager, so several tests hold two
 * managers on the same entry and compare what each sees. The last three tests use no fixture, as
 * they need neither the store nor the clock.
 */
#include "platform/vpn/FakeVpnPreferences.h"
#include "support/ToviTest.h"


using namespace tovi;
using tovi::test::runTask;

namespace {

// Counts a connection's status notifications.
struct StatusSpy {
    // The lambda captures this, so the spy must stay where it was built. ctx is the connection's
    // context object: when the spy dies, Qt drops the connection and no later signal can touch n.
    explicit StatusSpy(VpnConnection *c) {
        QObject::connect(c, &VpnConnection::statusChanged, &ctx, [this] { ++n; });
    }
    int count() const { return n; }
    QObject ctx;
    int n = 0;
};

// Builds a complete configuration. The profileId matters most: a first save with an id already in
// the store lands on the existing entry, so tests that want two entries must pass different ids.
TunnelConfiguration wgConfig(const QString &profileId, bool onDemand = true) {
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    p.serverAddress = QStringLiteral("vpn.example.com");
    p.providerConfiguration = {{"wgConfig", QStringLiteral("[Interface]\n")}, {"profileId", profileId}};
    c.protocol = p;
    c.localizedDescription = QStringLiteral("WireGuard - test");
    c.enabled = true;
    c.onDemandEnabled = onDemand;
    // One default rule is enough for the CBOR round trip test, which expects exactly one rule and
    // keepsTunnelUp() to be true after decoding.
    if (onDemand)
        c.onDemandRules = {OnDemandRule{}};
    return c;
}

class VpnPreferencesTest : public tovi::test::ToviTest {
protected:
    void SetUp() override {
        // The base set-up runs first, then the store is replaced for this test. The downcast holds
        // because the installed object was created as a FakeVpnPreferences in the same expression;
        // fake is only a borrowed pointer to it.
        ToviTest::SetUp();
        fake = &static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    }
    // Copies the fields of wgConfig into a new manager one by one and saves it. On return the
    // manager has a configuration id and its connection reads disconnected. The save also leaves
    // one "save" in the fake's record, which tests that compare ops() must count.
    std::shared_ptr<TunnelProviderManager> savedManager(const QString &profileId = QStringLiteral("P1")) {
        auto m = std::make_shared<TunnelProviderManager>();
        const TunnelConfiguration c = wgConfig(profileId);
        m->setProtocolConfiguration(c.protocol);
        m->setLocalizedDescription(c.localizedDescription);
        m->setEnabled(true);
        m->setOnDemandEnabled(true);
        m->setOnDemandRules(c.onDemandRules);
        runTask(m->saveToPreferences(), clock());
        return m;
    }
    FakeVpnPreferences *fake = nullptr;
};

} // namespace

// A manager that was never saved has no stored entry to act on. start reports this through its
// task, sendProviderMessage throws from the call itself, and stop does nothing. The empty call
// list shows that all three end before the store records anything.
TEST_F(VpnPreferencesTest, UnsavedManagerIsInvalidAndRefusesStartAndMessages) {
    TunnelProviderManager m;
    EXPECT_EQ(m.connection()->status(), VpnStatus::invalid);
    EXPECT_THROW(runTask(m.connection()->start(), clock()), Error);
    EXPECT_THROW(m.connection()->sendProviderMessage("\x01", [](auto) {}), Error);
    m.connection()->stop(); // harmless
    EXPECT_TRUE(fake->calls().isEmpty());
}

TEST_F(VpnPreferencesTest, SaveCreatesThenUpdatesOneEntry) {
    auto m = savedManager();
    ASSERT_FALSE(m->configurationId().isEmpty());
    EXPECT_EQ(fake->stored().size(), 1);
    EXPECT_EQ(m->connection()->status(), VpnStatus::disconnected);

    // The second save comes from a manager that already has an id, so it must change the stored
    // entry in place: the size stays 1 and the flag flips.
    m->setOnDemandEnabled(false);
    runTask(m->saveToPreferences(), clock());
    ASSERT_EQ(fake->stored().size(), 1);
    EXPECT_FALSE(fake->stored().first().onDemandEnabled);
}

TEST_F(VpnPreferencesTest, FirstSaveForKnownProfileIdTakesOverTheEntry) {
    auto a = savedManager(QStringLiteral("P1"));
    // b has no id of its own yet, so only the profile id "P1" can tie it to the entry that a
    // created. It must take over that id and not add a second entry.
    auto b = savedManager(QStringLiteral("P1"));
    EXPECT_EQ(a->configurationId(), b->configurationId());
    EXPECT_EQ(fake->stored().size(), 1);
}

TEST_F(VpnPreferencesTest, SaveSnapshotsFieldsAtTheCall) {
    // With one second of latency the save is still under way when the description changes below.
    // Without the delay it could finish first and the test would prove nothing.
    fake->setLatency(1.0);
    auto m = std::make_shared<TunnelProviderManager>();
    m->setProtocolConfiguration(wgConfig("P1").protocol);
    m->setLocalizedDescription(QStringLiteral("before"));
    bool done = false;
    // The lambda needs a name: its captures live in the closure object and not in the coroutine
    // frame, so the closure has to outlive the suspended coroutine.
    auto body = [&]() -> QCoro::Task<void> {
        co_await m->saveToPreferences();
        done = true;
    };
    // A QCoro task starts running at the call, so saveToPreferences has been entered before the
    // next line sets "after". Moving that line up would put the new text into the snapshot.
    auto task = body();
    m->setLocalizedDescription(QStringLiteral("after"));
    advance(1.1);
    settle();
    ASSERT_TRUE(done);
    EXPECT_EQ(fake->stored().first().localizedDescription, "before");
    EXPECT_EQ(m->localizedDescription(), "after"); // the caller's later change stays
}

TEST_F(VpnPreferencesTest, LoadAllGivesFreshObjectsInStableOrder) {
    fake->addConfiguration(wgConfig("A"));
    fake->addConfiguration(wgConfig("B"));
    fake->addConfiguration(wgConfig("C"));
    auto first = runTask(TunnelProviderManager::loadAllFromPreferences(), clock());
    auto second = runTask(TunnelProviderManager::loadAllFromPreferences(), clock());
    ASSERT_EQ(first.size(), 3);
    ASSERT_EQ(second.size(), 3);
    // Each load must build new managers and new connections, while the ids at each index stay
    // equal. Index 1 is "B" because entries come back in the order they were added.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(first[i].get(), second[i].get());
        EXPECT_NE(first[i]->connection(), second[i]->connection());
        EXPECT_EQ(first[i]->configurationId(), second[i]->configurationId());
    }
    EXPECT_EQ(first[1]->protocolConfiguration()->providerString("profileId"), "B");
}

TEST_F(VpnPreferencesTest, LoadRereadsIntoTheSameObjectAndFailsWhenGone) {
    auto m = savedManager();
    VpnConnection *conn = m->connection();
    // A second manager on the same entry plays the other writer. Once it saves "renamed", m still
    // holds the old text until it loads again.
    auto other = runTask(TunnelProviderManager::loadAllFromPreferences(), clock()).first();
    other->setLocalizedDescription(QStringLiteral("renamed"));
    runTask(other->saveToPreferences(), clock());

    runTask(m->loadFromPreferences(), clock());
    EXPECT_EQ(m->localizedDescription(), "renamed");
    EXPECT_EQ(m->connection(), conn); // identity holds across loads

    runTask(other->removeFromPreferences(), clock());
    // With the entry gone, loading fails and does not keep the old fields as if they were current;
    // the connection turns invalid as well.
    EXPECT_THROW(runTask(m->loadFromPreferences(), clock()), Error);
    EXPECT_EQ(m->connection()->status(), VpnStatus::invalid);
}

TEST_F(VpnPreferencesTest, StatusChangeReachesEveryLiveConnectionOfTheConfiguration) {
    auto a = savedManager(QStringLiteral("P1"));
    auto b = runTask(TunnelProviderManager::loadAllFromPreferences(), clock()).first();
    auto unrelated = savedManager(QStringLiteral("P2"));
    StatusSpy spyA(a->connection());
    StatusSpy spyB(b->connection());
    StatusSpy spyOther(unrelated->connection());
    QList<VpnConnection *> global;
    QObject ctx;
    QObject::connect(&VpnPreferences::shared(), &VpnPreferences::statusDidChange, &ctx,
                     [&](VpnConnection *c) { global << c; });

    // Holding the tunnel in connecting limits this start to one status change, so the exact counts
    // below are meaningful. In the default mode it would go on to connected.
    fake->setStartMode(FakeVpnPreferences::StartMode::stayConnecting);
    runTask(a->connection()->start(), clock());
    EXPECT_EQ(b->connection()->status(), VpnStatus::connecting); // visible at once
    EXPECT_EQ(spyA.count(), 0);                                  // notification comes later
    settle();
    EXPECT_EQ(spyA.count(), 1);
    EXPECT_EQ(spyB.count(), 1);
    EXPECT_EQ(spyOther.count(), 0);
    // One change gives one global signal for each live connection of P1, hence two, and none for
    // P2. The assertion also guards the indexing below. The pair is compared as a set because the
    // order between connections is not promised here.
    ASSERT_EQ(global.count(), 2);
    QSet<VpnConnection *> objects{global[0], global[1]};
    EXPECT_EQ(objects, (QSet<VpnConnection *>{a->connection(), b->connection()}));

    // A dropped manager gets nothing and breaks nothing.
    b.reset();
    // b is gone, so this single change from connecting to connected must raise a's count from 1 to
    // 2 without touching the dropped connection.
    fake->setStatus(a->configurationId(), VpnStatus::connected);
    settle();
    EXPECT_EQ(spyA.count(), 2);
}

TEST_F(VpnPreferencesTest, StartOfRunningTunnelIsQuiet) {
    auto m = savedManager();
    runTask(m->connection()->start(), clock());
    settle();
    ASSERT_EQ(m->connection()->status(), VpnStatus::connected);
    // Attached only after the tunnel is connected, so the changes of the first start are not
    // counted and any later notification must come from the second start.
    StatusSpy spy(m->connection());
    EXPECT_NO_THROW(runTask(m->connection()->start(), clock()));
    settle();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(m->connection()->status(), VpnStatus::connected);
}

TEST_F(VpnPreferencesTest, StartRefusals) {
    auto m = savedManager();
    // The flag is saved before the start, so the manager and the stored entry agree that the
    // configuration is disabled.
    m->setEnabled(false);
    runTask(m->saveToPreferences(), clock());
    EXPECT_THROW(runTask(m->connection()->start(), clock()), Error);

    m->setEnabled(true);
    runTask(m->saveToPreferences(), clock());
    fake->failNext("start", vpnerr::make(vpnerr::connectionFailed, "no"));
    // A try block instead of EXPECT_THROW, because the error code has to be checked too. FAIL()
    // ends the test if start returns normally.
    try {
        runTask(m->connection()->start(), clock());
        FAIL() << "start should throw";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::connectionFailed);
    }
    EXPECT_NO_THROW(runTask(m->connection()->start(), clock())); // scripted failure was for one call
}

TEST_F(VpnPreferencesTest, StopEndsDisconnectedAndCanBeHeldInDisconnecting) {
    auto m = savedManager();
    runTask(m->connection()->start(), clock());
    settle();
    // stop shows disconnecting at once, but disconnected arrives only after settle. In
    // stayDisconnecting mode, used further down, settle changes nothing and the tunnel remains in
    // between.
    m->connection()->stop();
    EXPECT_EQ(m->connection()->status(), VpnStatus::disconnecting);
    settle();
    EXPECT_EQ(m->connection()->status(), VpnStatus::disconnected);

    runTask(m->connection()->start(), clock());
    settle();
    fake->setStopMode(FakeVpnPreferences::StopMode::stayDisconnecting);
    m->connection()->stop();
    settle();
    EXPECT_EQ(m->connection()->status(), VpnStatus::disconnecting);
}

TEST_F(VpnPreferencesTest, RemoveMakesEveryConnectionInvalid) {
    auto m = savedManager();
    auto copy = runTask(TunnelProviderManager::loadAllFromPreferences(), clock()).first();
    runTask(m->connection()->start(), clock());
    settle();
    // Watches the copy, not the manager that removes the entry. The test asks for at least one
    // notification, since the number of steps from connected to invalid is left open.
    StatusSpy spy(copy->connection());
    runTask(m->removeFromPreferences(), clock());
    settle();
    EXPECT_EQ(copy->connection()->status(), VpnStatus::invalid);
    EXPECT_GE(spy.count(), 1);
    EXPECT_TRUE(fake->stored().isEmpty());
}

TEST_F(VpnPreferencesTest, ProviderRepliesRunExactlyOnce) {
    auto m = savedManager();
    runTask(m->connection()->start(), clock());
    settle();
    // Answers only the one-byte message 01, with 32 bytes; anything else gets nullopt. Both
    // outcomes must still run the reply callback, in the order the messages were sent.
    fake->setMessageHandler([](const QString &, const QByteArray &msg) -> std::optional<QByteArray> {
        if (msg == "\x01")
            return QByteArray(32, 'x');
        return std::nullopt;
    });

    QList<std::optional<QByteArray>> replies;
    m->connection()->sendProviderMessage("\x01", [&](auto r) { replies << r; });
    m->connection()->sendProviderMessage("\x09", [&](auto r) { replies << r; });
    EXPECT_TRUE(replies.isEmpty()); // never inside the send call
    settle();
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(replies[0]->size(), 32);
    EXPECT_FALSE(replies[1].has_value());

    // The provider dies with requests out: each is answered with no reply.
    replies.clear();
    fake->setHoldReplies(true);
    m->connection()->sendProviderMessage("\x01", [&](auto r) { replies << r; });
    m->connection()->sendProviderMessage("\x01", [&](auto r) { replies << r; });
    settle();
    EXPECT_TRUE(replies.isEmpty());
    // The held requests are answered inside this call, so both replies are checked without another
    // settle.
    fake->dropReplies();
    ASSERT_EQ(replies.size(), 2);
    EXPECT_FALSE(replies[0].has_value());
    EXPECT_FALSE(replies[1].has_value());
}

TEST_F(VpnPreferencesTest, MessageToStoppedTunnelIsRefusedAtOnce) {
    auto m = savedManager();
    bool called = false;
    EXPECT_THROW(m->connection()->sendProviderMessage("\x01", [&](auto) { called = true; }), Error);
    // Gives a wrongly queued reply the chance to arrive: a send that threw must not run its
    // callback later either.
    settle();
    EXPECT_FALSE(called);
}

TEST_F(VpnPreferencesTest, LastDisconnectErrorAndCallRecord) {
    auto m = savedManager();
    fake->setLastDisconnectError(m->configurationId(), vpnerr::make(vpnerr::connectionFailed, "gone"));
    auto e = runTask(m->connection()->fetchLastDisconnectError(), clock());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "gone");
    runTask(m->connection()->start(QVariantMap{{"otp", "123456"}}), clock());
    // The exact order of the record: "save" comes from savedManager, "lastError" from the fetch
    // and "start" from the line above. Scripting the fake's error adds no entry.
    EXPECT_EQ(fake->ops(), (QStringList{"save", "lastError", "start"}));
    EXPECT_EQ(fake->callsOf("start").first().options.value("otp"), "123456");
}

TEST(TunnelProviderProtocolTest, TypedReadersTreatWrongTypesAsAbsent) {
    TunnelProviderProtocol p;
    // QVariant itself would turn 42 into "42" and true into "true". The readers must look at the
    // stored type instead, so a value of the wrong type reads as if the key were missing.
    p.providerConfiguration = {{"profileId", 42}, {"hostedShared", true}, {"wgConfig", QStringLiteral("x")}};
    EXPECT_FALSE(p.providerString("profileId").has_value());
    EXPECT_FALSE(p.providerString("hostedShared").has_value());
    EXPECT_EQ(p.providerBool("hostedShared"), true);
    EXPECT_FALSE(p.providerBool("wgConfig").has_value());
    EXPECT_FALSE(p.providerString("missing").has_value());
}

TEST(TunnelProtocolTest, ConfigurationRoundTripsThroughCbor) {
    // Beyond text, the map gets a bool and a 64-bit integer, as each must keep its value through
    // the encoding. The rule count and keepsTunnelUp() rest on the on-demand default of wgConfig.
    TunnelConfiguration c = wgConfig("P1");
    c.id = QStringLiteral("abc");
    c.protocol->providerConfiguration.insert("hostedShared", true);
    c.protocol->providerConfiguration.insert("n", qint64(7));
    auto back = tunnelproto::configFromCbor(tunnelproto::configToCbor(c));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, c.id);
    EXPECT_EQ(back->protocol->providerBool("hostedShared"), true);
    EXPECT_EQ(back->protocol->providerString("wgConfig"), "[Interface]\n");
    EXPECT_EQ(back->protocol->providerConfiguration.value("n").toLongLong(), 7);
    EXPECT_EQ(back->onDemandRules.size(), 1);
    EXPECT_TRUE(back->keepsTunnelUp());
}

TEST(TunnelProtocolTest, FrameReaderCutsFramesAndRefusesOversizedOnes) {
    QCborMap a;
    a.insert(QStringLiteral("op"), QStringLiteral("list"));
    const QByteArray bytes = tunnelproto::encodeFrame(a) + tunnelproto::encodeFrame(a);
    tunnelproto::FrameReader r;
    QCborMap out;
    // Three bytes are fewer than the four-byte length that opens a frame, so the reader cannot
    // even tell the size. After the rest is appended both frames sit in the buffer; next() cuts
    // one per call, and the third call finds nothing left.
    r.append(bytes.left(3));
    EXPECT_EQ(r.next(out), tunnelproto::FrameReader::State::needMore);
    r.append(bytes.mid(3));
    EXPECT_EQ(r.next(out), tunnelproto::FrameReader::State::frame);
    EXPECT_EQ(out.value(QStringLiteral("op")).toString(), "list");
    EXPECT_EQ(r.next(out), tunnelproto::FrameReader::State::frame);
    EXPECT_EQ(r.next(out), tunnelproto::FrameReader::State::needMore);

    struct Bad {
        const char *name;
        QByteArray bytes;
    };
    // The header announces 0x00200001, that is 2097153 bytes, with no payload behind it. The
    // reader must refuse on the length alone and not wait for the data.
    const QByteArray huge = QByteArray::fromHex("00200001");
    const QByteArray notMap = QByteArray::fromHex("0000000101"); // CBOR integer 1
    const QByteArray garbage = QByteArray::fromHex("00000002ffff");
    const QByteArray zero = QByteArray::fromHex("00000000");
    for (const Bad &b : {Bad{"huge", huge}, Bad{"notMap", notMap}, Bad{"garbage", garbage}, Bad{"zero", zero}}) {
        // Each case needs its own reader, because malformed is final: the valid frame appended
        // afterwards must not bring it back, since the start of the next frame can no longer be
        // known.
        tunnelproto::FrameReader br;
        br.append(b.bytes);
        EXPECT_EQ(br.next(out), tunnelproto::FrameReader::State::malformed) << b.name;
        br.append(tunnelproto::encodeFrame(a));
        EXPECT_EQ(br.next(out), tunnelproto::FrameReader::State::malformed) << b.name << " stays broken";
    }
}
