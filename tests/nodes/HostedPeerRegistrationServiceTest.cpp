/*
 * Runs registerPeer() through the real client against a fake node service and checks what remains
 * in the defaults, the keychain and the log. SetUp pairs the device, adds two nodes and makes a
 * device key; a test then scripts the service's answers and drives one registration to a result or
 * a classified failure. Stored records are read back afterwards, since the outcome decides whether
 * they are written, dropped or left alone. The last two tests change the surroundings while a
 * request is running, by a server switch and by a drain of the shared registry.
 */
#include "NodeServiceTest.h"

#include "nodes/HostedDeviceKey.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/DeviceId.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>

using namespace tovi;
using namespace tovi::test;

namespace {

// Kept apart from the configuration so that the tests can search stored bytes and log lines for
// it.
const QString psk = QStringLiteral("cHJlc2hhcmVkLWtleS1wcmVzaGFyZWQta2V5LXByZXM=");
// Contains a preshared key, so storing it has to go through the keychain as well as the defaults.
const QString nodeConf = QStringLiteral("[Interface]\nAddress = 10.0.7.2/32\n[Peer]\n"
                                        "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                        "PresharedKey = ")
                         + psk + QStringLiteral("\nAllowedIPs = 10.0.7.1/32\nEndpoint = 192.0.2.7:51820\n");

// The peer registration through the real client, signed, against the fake
// node service on loopback.
class HostedPeerRegistrationServiceTest : public NodeServiceTest {
protected:
    // The key is read only after ensureHostedDeviceKey(), because the dereference needs one to
    // exist. The peer fields are what the fake answers with when a test scripts nothing else.
    void SetUp() override {
        NodeServiceTest::SetUp();
        api();
        pair();
        prod.addNode(QJsonObject{{"id", 7}, {"name", "Home"}});
        prod.addNode(QJsonObject{{"id", 9}, {"name", "Office"}});
        prod.peerConf = nodeConf;
        prod.peerSynced = true;
        ensureHostedDeviceKey();
        firstKey = *hostedDevicePublicKey();
    }
    // Goes through the real save, so the record's preshared key lands in the keychain and a later
    // removal has both parts to take away.
    void storeRegistration(qint64 node) {
        saveStoredRegistration({QStringLiteral("PROD"), firstKey, nodeConf, false}, hostedRegistrationKey(node),
                               UserDefaults::shared());
    }
    // Gives nothing when the record is absent, and also when it is there but its preshared key
    // cannot be put back.
    std::optional<HostedStoredRegistration> stored(qint64 node) {
        return loadStoredRegistration(node, UserDefaults::shared());
    }
    // The registration's outcome: its result, or the failure it ended with.
    struct Outcome {
        // registerNode() fills exactly one of the two, so a test asserts the one it expects before
        // it dereferences it.
        std::optional<HostedPeerRegistrationResult> result;
        std::optional<HostedRefreshFailure> failure;
    };
    Outcome registerNode(qint64 node, double virtualLimit = 120) {
        Outcome o;
        try {
            // Cancellation is caught below like any other exception and shows up as a failure of
            // kind cancelled, not as an exception in the test.
            o.result = drive(registerPeer(node, {}), virtualLimit);
        } catch (...) {
            o.failure = HostedRefreshFailure::classify(std::current_exception());
        }
        return o;
    }
    // The device key as SetUp made it; after a rotation it is the old key, which is what the
    // rotation test compares with.
    QString firstKey;
};

TEST_F(HostedPeerRegistrationServiceTest, ASignedRegistrationIsStoredWithItsSecretsKept) {
    const Outcome o = registerNode(7);
    ASSERT_TRUE(o.result);
    EXPECT_TRUE(o.result->first.synced);
    EXPECT_EQ(o.result->second, firstKey);

    ASSERT_EQ(prod.seen.size(), 1);
    const FakeNodeService::Seen &seen = prod.seen.first();
    EXPECT_EQ(seen.verdict, "ok");
    EXPECT_EQ(seen.request.method, "POST");
    EXPECT_EQ(seen.request.target, "/api/nodes/7/peer");
    const QJsonObject body = prod.bodyOf(0);
    // Objects compare equal whatever the order or spacing of the sent text, so the raw body is
    // checked separately below.
    EXPECT_EQ(body, (QJsonObject{{"device_id", platformDeviceId()},
                                 {"name", hostedPeerDeviceName()},
                                 {"client_pk", firstKey}}));
    EXPECT_TRUE(seen.request.body.startsWith("{\"client_pk\":")) << "compact JSON";

    // Equal to the full configuration, preshared key included, although the next line finds no
    // such key in the raw bytes: loading has put it back.
    EXPECT_EQ(stored(7), (HostedStoredRegistration{QStringLiteral("PROD"), firstKey, nodeConf, false}));
    EXPECT_FALSE(defaults().value(hostedRegistrationKey(7)).toByteArray().contains(psk.toLatin1()));
    EXPECT_EQ(defaults().value(hostedClientPkKey(7)).toString(), firstKey);
    for (const QString &line : appMessages()) {
        EXPECT_FALSE(line.contains(psk)) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("PublicKey ="))) << "no configuration in the log";
    }
}

// A node that has not applied the peer yet: the stored registration of this
// environment no longer holds; the development server's stays.
TEST_F(HostedPeerRegistrationServiceTest, AnUnsyncedReplyDropsOnlyThisEnvironmentsRecord) {
    storeRegistration(7);
    saveStoredRegistration({QStringLiteral("DEV"), firstKey, nodeConf, false}, hostedRegistrationKey(9),
                           UserDefaults::shared());
    prod.peerSynced = false;
    const Outcome o = registerNode(7);
    ASSERT_TRUE(o.result);
    EXPECT_FALSE(o.result->first.synced);
    EXPECT_FALSE(stored(7).has_value());
    // The keychain entry has to go together with the record, or a secret would outlast the
    // registration it belongs to.
    EXPECT_FALSE(Keychain::shared().data(QStringLiteral("hosted_registration_psk.7")).has_value());

    prod.peerSynced = false;
    // Copies raw bytes only: the matching preshared key stays in the keychain under node 9.
    // Loading node 7 could therefore not rebuild the record, which is why the check below asks for
    // the raw value and not for stored(7).
    defaults().setValue(hostedRegistrationKey(7), defaults().value(hostedRegistrationKey(9)));
    // The record under node 7 is now the development server's: kept.
    registerNode(7);
    EXPECT_TRUE(defaults().value(hostedRegistrationKey(7)).isValid());
    // Neither reply in this test was synced, so the client key is noted regardless of that flag.
    EXPECT_EQ(defaults().value(hostedClientPkKey(7)).toString(), firstKey);
}

TEST_F(HostedPeerRegistrationServiceTest, AKeyInUseAtTheServiceIsRotatedAndTheNewOneRegistered) {
    // Refuses only the first key, so a second request can succeed only with a rotated one.
    prod.keysInUse = {firstKey};
    const Outcome o = registerNode(7);
    ASSERT_TRUE(o.result);
    // Read again after the registration, because the rotation replaced the device key meanwhile.
    const QString newKey = *hostedDevicePublicKey();
    EXPECT_NE(newKey, firstKey);
    EXPECT_EQ(o.result->second, newKey);
    ASSERT_EQ(prod.seen.size(), 2);
    EXPECT_EQ(prod.seen[0].verdict, "ok");
    // Both requests get the same verdict, the refused one included; that the key was in use shows
    // in the second request and its new key.
    EXPECT_EQ(prod.seen[1].verdict, "ok");
    EXPECT_EQ(prod.bodyOf(1).value("client_pk").toString(), newKey);
    EXPECT_EQ(stored(7)->clientPk, newKey);
}

// Failures of the service and of the way to it: classified, and the stored
// registrations touched only as the refusal says.
TEST_F(HostedPeerRegistrationServiceTest, FailuresAreClassifiedAndTouchOnlyTheirRecords) {
    using Scope = HostedRefreshFailure::RejectionScope;
    struct Case {
        const char *name;
        QList<HttpsFakeServer::Response> script;
        Scope scope;
        bool node7Kept;
        bool node9Kept;
        // Upper limit for a jump of the virtual clock once the request has arrived; the silent
        // case needs 31 to reach the timer that ends a request nobody answers.
        double jumpMax = 5;
    };
    // The body would be a complete, synced reply if it were delivered whole, so only the cut can
    // make this case fail.
    HttpsFakeServer::Response cut = FakeNodeService::json(R"({"_res":"ok","peer_id":"p","conf":"x","synced":true})");
    cut.cutAfter = 10;
    HttpsFakeServer::Response silent;
    silent.silent = true;
    // The scope decides which records survive: retry keeps both, node drops the record of node 7,
    // account drops both. The last case needs two answers, as the first refusal leads to a
    // rotation and a second call; that call is refused too, and the records still stay.
    const Case cases[] = {
        {"5xx with a code", {FakeNodeService::errorBody("server_error", 502)}, Scope::retry, true, true},
        {"5xx without a body", {FakeNodeService::json("", 503)}, Scope::retry, true, true},
        {"undecodable body", {FakeNodeService::json("{")}, Scope::retry, true, true},
        {"wrongly typed body", {FakeNodeService::json(R"({"_res":"ok","peer_id":"p","conf":5,"synced":true})")},
         Scope::retry, true, true},
        {"cut connection", {cut}, Scope::retry, true, true},
        {"never answers", {silent}, Scope::retry, true, true, 31},
        {"node refuses", {FakeNodeService::errorBody("node_locked", 403)}, Scope::node, false, true},
        {"account refused", {FakeNodeService::errorBody("user_not_found", 403)}, Scope::account, false, false},
        {"key in use on both calls",
         {FakeNodeService::errorBody("client_pk_in_use", 409), FakeNodeService::errorBody("client_pk_in_use", 409)},
         Scope::retry, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew for each case, since an earlier one may have removed either record.
        storeRegistration(7);
        storeRegistration(9);
        prod.script.assign(c.script.begin(), c.script.end());
        // The request's own timers may be jumped to only once it has arrived.
        jumpMax = 5;
        prod.onRequest = [this, &c](const HttpsFakeServer::Request &) { jumpMax = c.jumpMax; };
        const Outcome o = registerNode(7);
        ASSERT_TRUE(o.failure);
        EXPECT_EQ(int(o.failure->rejectionScope()), int(c.scope));
        EXPECT_EQ(stored(7).has_value(), c.node7Kept);
        EXPECT_EQ(stored(9).has_value(), c.node9Kept);
        // An empty script shows that each scripted answer was fetched, so in the last case that
        // the second call really took place.
        EXPECT_TRUE(prod.script.empty());
    }
    // The hook refers to a loop variable that is gone by now, so it must not stay installed.
    prod.onRequest = {};
}

// A server switch while the request runs: its scope is gone, so is its result.
TEST_F(HostedPeerRegistrationServiceTest, NothingIsStoredOnceTheRequestScopeChanged) {
    // The switch happens when the request arrives and the service still answers normally; the
    // registration succeeds there but must be dropped here.
    prod.onRequest = [this](const HttpsFakeServer::Request &) { api().setUseDevServer(true); };
    const Outcome o = registerNode(7);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, HostedRefreshFailure::Kind::cancelled);
    EXPECT_FALSE(stored(7).has_value());
    EXPECT_FALSE(defaults().value(hostedClientPkKey(7)).isValid());
}

// Signing out while the node service keeps the request: the drain waits its
// 5 s, cancels, and the request ends at once; nothing is written.
TEST_F(HostedPeerRegistrationServiceTest, ASignOutDrainsARequestTheServiceNeverAnswers) {
    HttpsFakeServer::Response silent;
    silent.silent = true;
    prod.script.push_back(silent);
    std::optional<Outcome> out;
    // Started as a coroutine of its own, not through registerNode(), because the drain has to run
    // while the registration is still waiting. The lambda and out are declared before the task,
    // which uses both until it ends.
    auto body = [&]() -> QCoro::Task<void> {
        Outcome o;
        try {
            o.result = co_await registerPeer(7, {});
        } catch (...) {
            o.failure = HostedRefreshFailure::classify(std::current_exception());
        }
        out = o;
    };
    auto t = body();
    // Draining earlier could find nothing in flight and would then prove nothing about a request
    // under way.
    ASSERT_TRUE(waitUntil([&] { return !prod.seen.isEmpty(); }, 10));

    const double t0 = clock().monotonicSeconds();
    // False means that the time ran out and the drain had to cancel.
    EXPECT_FALSE(drive(HostedPeerRegistry::shared().closeAndDrain(5)));
    EXPECT_NEAR(clock().monotonicSeconds() - t0, 5, 0.1) << "no request timer was waited out";
    // The drain may return before the cancelled caller has stored its outcome, so that is waited
    // for separately.
    ASSERT_TRUE(waitUntil([&] { return out.has_value(); }, 5));
    ASSERT_TRUE(out->failure);
    EXPECT_EQ(out->failure->kind, HostedRefreshFailure::Kind::cancelled);
    EXPECT_FALSE(stored(7).has_value());
    EXPECT_FALSE(defaults().value(hostedClientPkKey(7)).isValid());
}

} // namespace
