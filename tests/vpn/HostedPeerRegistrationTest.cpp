/*
 * Runs registerPeer against a scripted node service and checks its result, the stored records, the
 * device key and the shared tunnel. A test sets the service's answer, then uses registerNode to
 * run a registration to its end or registerInto to leave it running while the clock moves. When
 * the service reports the key in use, the path under test goes through a check of the shared
 * tunnel, a second check in the coordinator's queue, removal of an idle shared configuration, the
 * rotation and one more request. A stored tunnel has to be in place before loaded(), which lets
 * the manager find it.
 */
#include "WireGuardTestSupport.h"
#include "fakes/FakeToviAPI.h"

#include "companion/CryptoMgr.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "storage/Keychain.h"

using namespace tovi;
using namespace tovi::test;

namespace {

using PeerAddResp = ToviAPI::PeerAddResp;

// The configuration in each accepted reply, and also the one storeRegistration saves. Tests that
// must tell old records from new ones therefore compare the environment or the key.
const QString nodeConf = QStringLiteral("[Interface]\nAddress = 10.0.7.2/32\n[Peer]\n"
                                        "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                        "AllowedIPs = 10.0.7.1/32\nEndpoint = 192.0.2.7:51820\n");

// registerPeer against a scripted node service, with the shared tunnel's
// state in WireGuardMgr and the tunnel service faked.
class HostedPeerRegistrationTest : public WireGuardMgrTest {
protected:
    void SetUp() override {
        WireGuardMgrTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        api = &static_cast<FakeToviAPI &>(SharedInstances::install<ToviAPI>(std::make_unique<FakeToviAPI>()));
        // The same V1 is saved with the pairing below and is expected back as expectedVeskId in
        // the recorded peer call.
        api->replyVault(QStringLiteral("V1"));
        app(); // before the pairing: nothing to restore, no session check
        CryptoMgr &c = CryptoMgr::shared();
        ASSERT_TRUE(c.generatePairingIdentity());
        c.saveAppPairing(QStringLiteral("A1"), QStringLiteral("V1"), QStringLiteral("N"), QStringLiteral("n"),
                         {QStringLiteral("sso")});
        ASSERT_TRUE(app().login(QStringLiteral("n")));
        ensureHostedDeviceKey();
        // Remembered before a test can rotate the key, so that later comparisons show whether a
        // rotation took place.
        firstKey = *hostedDevicePublicKey();
    }

    // "client_pk_in_use" for the keys in `refused`, else a reply.
    void answer(QSet<QString> refused, bool synced = true, std::function<void()> meanwhile = {}) {
        api->peerAnswer = [refused, synced, meanwhile](qint64, const ToviAPI::Body &body) -> PeerAddResp {
            // Runs before the answer is decided, with the request already sent. A test uses it to
            // switch the server or rotate the key in the middle of a registration.
            if (meanwhile)
                meanwhile();
            if (refused.contains(body.value(QStringLiteral("client_pk"))))
                throw ToviAPI::ToviAPIError::reqFailed(409, QStringLiteral("client_pk_in_use"));
            return PeerAddResp{QStringLiteral("ok"), QStringLiteral("peer-1"), nodeConf, synced};
        };
    }
    void failWith(const QString &code, int status = 403) {
        api->peerAnswer = [code, status](qint64, const ToviAPI::Body &) -> PeerAddResp {
            throw ToviAPI::ToviAPIError::reqFailed(status, code);
        };
    }
    // Keys in request order, refused requests included, so a retry shows up as a second entry.
    QStringList registeredKeys() const {
        QStringList keys;
        for (const FakeToviAPI::PeerCall &c : api->peerCalls)
            keys << c.body.value(QStringLiteral("client_pk"));
        return keys;
    }

    // Holds either the result or the exception of a registration. While both are empty the
    // registration is still running, which is what the polling loops test for.
    struct Outcome {
        std::optional<HostedPeerRegistrationResult> result;
        std::exception_ptr error;
        std::optional<qint64> errorCode() const {
            try {
                if (error)
                    std::rethrow_exception(error);
            } catch (const Error &e) {
                // Gives the code of an Error. No exception, or one of another type, gives nullopt,
                // so a comparison with a code fails instead of throwing.
                return e.code();
            } catch (...) {
            }
            return std::nullopt;
        }
    };
    // A registration left running while the test moves the clock.
    static QCoro::Task<void> registerInto(qint64 node, Outcome *out) {
        try {
            out->result = co_await registerPeer(node, {});
        } catch (...) {
            // Kept for the test to inspect, since nobody awaits this task while the clock is being
            // moved. The Outcome behind out must outlive the task.
            out->error = std::current_exception();
        }
    }
    Outcome registerNode(qint64 node, std::function<bool()> intent = {}) {
        Outcome o;
        try {
            // Drives the manual clock itself, so delays inside the registration pass without the
            // test advancing time.
            o.result = runTask(registerPeer(node, std::move(intent)), clock(), 60);
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    }
    void storeRegistration(qint64 node, const QString &env) {
        // Saved under firstKey whatever the device key is now, so a record written after a
        // rotation can be told apart by its clientPk.
        saveStoredRegistration({env, firstKey, nodeConf, false}, hostedRegistrationKey(node), defaults());
    }
    QString storeShared(VpnStatus status) {
        // Puts the configuration into the fake tunnel service and not into the manager. The
        // manager learns of it when it loads, and the returned id lets a test check whether it was
        // removed.
        return fake->addConfiguration(wgConfiguration(uuidText(WireGuardMgr::hostedSharedProfileId())), status);
    }
    // A hosted member of `node` that the shared tunnel carries or takes in.
    VPNProfile addCandidate(qint64 node, VPNConnStatus status) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Node %1").arg(node);
        p.protocolType = VPNProtocol::wireGuard;
        p.hostedNodeId = node;
        // Written straight into the manager's tables, so the member has its status without any
        // connection being started. Call it after loaded() when the test loads first.
        mgr().profiles.insert(p.id, p);
        mgr().statuses.insert(p.id, status);
        return p;
    }
    // Counts the log line by its exact text, so a change to that message in the registration code
    // must be made here too.
    int rotations() const { return int(appMessages().count(QStringLiteral("[HostedWG] Rotated hosted device key after the server reported it in use"))); }

    FakeToviAPI *api = nullptr;
    QString firstKey;
};

TEST_F(HostedPeerRegistrationTest, SyncedReplyIsStoredAndItsKeyRecorded) {
    loaded();
    answer({});
    const Outcome o = registerNode(7);
    ASSERT_TRUE(o.result);
    // The result is a pair: the reply in first, and in second the public key that the service
    // accepted.
    EXPECT_EQ(o.result->second, firstKey);
    EXPECT_EQ(o.result->first.conf, nodeConf);
    ASSERT_EQ(api->peerCalls.size(), 1);
    const FakeToviAPI::PeerCall &call = api->peerCalls.first();
    EXPECT_EQ(call.nodeId, 7);
    EXPECT_EQ(call.expectedVeskId, QStringLiteral("V1"));
    EXPECT_EQ(call.body.keys(), (QStringList{"client_pk", "device_id", "name"}));
    EXPECT_EQ(call.body.value("name"), hostedPeerDeviceName());
    EXPECT_EQ(defaults().value(hostedClientPkKey(7)).toString(), firstKey);
    EXPECT_EQ(loadStoredRegistration(7, defaults()),
              (HostedStoredRegistration{QStringLiteral("PROD"), firstKey, nodeConf, false}));
}

TEST_F(HostedPeerRegistrationTest, RecordsFollowTheReplyAndTheEnvironment) {
    struct Case {
        const char *name;
        bool synced;
        QString storedEnv;
        bool serverSwitchedDuringRequest;
        bool storedAfter;       // a record for node 7 exists afterwards
        bool replacedByReply;   // ... and it is the reply's
    };
    // The requests start under PROD. An unsynced reply deletes a PROD record for the node but
    // leaves a DEV one, and a reply that arrives after the switch to DEV is not stored under
    // either environment.
    const Case cases[] = {
        {"synced replaces", true, "PROD", false, true, true},
        {"unsynced removes the same environment's", false, "PROD", false, false, false},
        {"unsynced keeps the other environment's", false, "DEV", false, true, false},
        {"synced after a server switch saves nothing", true, "", true, false, false},
    };
    loaded();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so records, the recorded key and the server choice are put
        // back before each of them.
        removeAllStoredRegistrations(defaults());
        defaults().remove(hostedClientPkKey(7));
        api->setUseDevServer(false);
        if (!c.storedEnv.isEmpty())
            storeRegistration(7, c.storedEnv);
        answer({}, c.synced, [this, c] {
            if (c.serverSwitchedDuringRequest)
                api->setUseDevServer(true);
        });
        const Outcome o = registerNode(7);
        ASSERT_TRUE(o.result);
        const auto stored = loadStoredRegistration(7, defaults());
        EXPECT_EQ(stored.has_value(), c.storedAfter);
        if (stored)
            EXPECT_EQ(stored->env, c.replacedByReply ? QStringLiteral("PROD") : c.storedEnv);
        // Holds in all four cases: the accepted key is noted even when the reply leaves no stored
        // registration.
        EXPECT_EQ(defaults().value(hostedClientPkKey(7)).toString(), firstKey) << "the accepted key is recorded";
    }
}

TEST_F(HostedPeerRegistrationTest, RefusalsRemoveTheRecordsTheyConcern) {
    struct Case {
        const char *name;
        QString code;
        bool scopeChanges;
        bool node7Kept;
        bool node9Kept;
        bool devKept;
    };
    // An account refusal removes all three records, including the DEV one, unless the server was
    // switched during the request. A refusal of the node removes node 7 alone, and an unknown code
    // removes nothing.
    const Case cases[] = {
        {"account refused", "auth_required", false, false, false, false},
        {"account refused after a server switch", "auth_required", true, true, true, true},
        {"node refused", "node_locked", false, false, true, true},
        {"unknown code: retry", "server_busy", false, true, true, true},
    };
    loaded();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api->setUseDevServer(false);
        // Node 7 is the one that registers, node 9 is another node in the same environment, and
        // node 11 belongs to the other environment.
        storeRegistration(7, "PROD");
        storeRegistration(9, "PROD");
        storeRegistration(11, "DEV");
        failWith(c.code);
        if (c.scopeChanges) {
            const auto fail = api->peerAnswer;
            api->peerAnswer = [this, fail](qint64 n, const ToviAPI::Body &b) {
                // Switches the server before the refusal is thrown, so the error belongs to a
                // scope that is no longer current and must not delete records.
                api->setUseDevServer(true);
                return fail(n, b);
            };
        }
        const Outcome o = registerNode(7);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(loadStoredRegistration(7, defaults()).has_value(), c.node7Kept);
        EXPECT_EQ(loadStoredRegistration(9, defaults()).has_value(), c.node9Kept);
        EXPECT_EQ(loadStoredRegistration(11, defaults()).has_value(), c.devKept);
    }
}

// "client_pk_in_use": the key is rotated only while the shared tunnel is down
// and carries no other node.
TEST_F(HostedPeerRegistrationTest, KeyInUseRotatesOnlyWhenTheSharedTunnelAllows) {
    enum class Tunnel { none, storedIdle, connectedThisNodeOnly, otherNodeConnecting, keyRotatedMeanwhile };
    struct Case {
        const char *name;
        Tunnel tunnel;
        bool rotated;
        bool sharedRemoved;
    };
    // In the last case the tunnel is connected, so the registration could not rotate by itself. It
    // still succeeds, because the device key no longer equals the refused one and a second request
    // with the new key is enough.
    const Case cases[] = {
        {"no shared configuration", Tunnel::none, true, false},
        {"stored, not running", Tunnel::storedIdle, true, true},
        {"connected with this node's member only", Tunnel::connectedThisNodeOnly, false, false},
        {"another node's member connecting", Tunnel::otherNodeConnecting, false, false},
        {"key already rotated by another registration", Tunnel::keyRotatedMeanwhile, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world per case: the registration changes the key store.
        TearDown();
        // Stored tunnels must follow this call and precede loaded(), while candidates are added
        // after it.
        SetUp();
        QString sharedId;
        if (c.tunnel == Tunnel::storedIdle)
            sharedId = storeShared(VpnStatus::disconnected);
        if (c.tunnel == Tunnel::connectedThisNodeOnly || c.tunnel == Tunnel::keyRotatedMeanwhile)
            sharedId = storeShared(VpnStatus::connected);
        loaded();
        if (c.tunnel == Tunnel::connectedThisNodeOnly || c.tunnel == Tunnel::keyRotatedMeanwhile)
            addCandidate(7, VPNConnStatus::connected);
        if (c.tunnel == Tunnel::otherNodeConnecting)
            addCandidate(8, VPNConnStatus::connecting);
        // A marker for the manager's admitted keys. It disappears when the registration carries
        // out the rotation and stays when the key was rotated elsewhere.
        mgr().hostedMembership.admittedKeys.insert(QUuid::createUuid(), firstKey);
        storeRegistration(7, "PROD");
        const QString refused = firstKey;
        answer({refused}, true, [c, refused] {
            // Compares with the refused key so that the rotation happens during the first request
            // and not again during the retry, which already carries the new key.
            if (c.tunnel == Tunnel::keyRotatedMeanwhile && hostedDevicePublicKey() == refused)
                rotateHostedDeviceKey(refused);
        });

        const Outcome o = registerNode(7);
        const QString keyNow = *hostedDevicePublicKey();
        if (c.rotated) {
            ASSERT_TRUE(o.result);
            EXPECT_NE(keyNow, firstKey);
            EXPECT_EQ(o.result->second, keyNow);
            // The first request is refused and the second carries the rotated key. Both the node's
            // recorded key and its stored registration must then name the new one.
            EXPECT_EQ(registeredKeys(), (QStringList{firstKey, keyNow}));
            EXPECT_EQ(defaults().value(hostedClientPkKey(7)).toString(), keyNow);
            EXPECT_EQ(loadStoredRegistration(7, defaults())->clientPk, keyNow);
            EXPECT_EQ(rotations(), 1);
        } else {
            // Code 6 is how a registration ends when the busy shared tunnel forbids the rotation.
            // No second request is sent.
            EXPECT_EQ(o.errorCode(), std::optional<qint64>(6));
            EXPECT_EQ(keyNow, firstKey);
            EXPECT_EQ(registeredKeys(), QStringList{firstKey});
            EXPECT_TRUE(appMessages().contains(
                "[HostedPeerRegistration] Device key in use by another account; shared tunnel busy, not rotating: node#7"));
            EXPECT_FALSE(loadStoredRegistration(7, defaults()).has_value()) << "refused for the node";
            EXPECT_FALSE(defaults().value(hostedClientPkKey(7)).isValid());
        }
        // The id is empty in the cases that stored no shared configuration, so there is nothing to
        // look up.
        if (!sharedId.isEmpty())
            EXPECT_EQ(fake->stored(sharedId).has_value(), !c.sharedRemoved);
        EXPECT_EQ(mgr().managers.contains(WireGuardMgr::hostedSharedProfileId()), !c.sharedRemoved && !sharedId.isEmpty());
        EXPECT_EQ(appMessages().contains(
                      "Removed persisted hosted shared WireGuard configuration before rotating the device key"),
                  c.sharedRemoved);
        // The marker is cleared just in the two cases where the registration itself rotated: no
        // shared configuration, and one stored but not running.
        EXPECT_EQ(mgr().hostedMembership.admittedKeys.isEmpty(), c.rotated && c.tunnel != Tunnel::keyRotatedMeanwhile);
    }
}

// The shared tunnel counts as idle only while it is down or absent: one
// coming up or going down still carries the device key.
TEST_F(HostedPeerRegistrationTest, TheSharedTunnelIsIdleOnlyWhileDownOrAbsent) {
    struct Case {
        const char *name;
        std::optional<VpnStatus> status;
        bool idle;
    };
    const Case cases[] = {
        {"no shared configuration", std::nullopt, true},
        {"disconnected", VpnStatus::disconnected, true},
        {"connecting", VpnStatus::connecting, false},
        {"connected", VpnStatus::connected, false},
        {"reasserting", VpnStatus::reasserting, false},
        {"disconnecting", VpnStatus::disconnecting, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once and runs TearDown once more at the end. Tearing
        // down first in each round keeps the pairs matched.
        TearDown();
        SetUp();
        if (c.status)
            storeShared(*c.status);
        loaded();
        // No members are added in this test, so the second value stays 0 and the tunnel's status
        // alone decides the first.
        EXPECT_EQ(mgr().hostedSharedUsage(7), (WireGuardMgr::HostedSharedUsage{c.idle, 0}));
    }
}

// The rotation decided before queueing is decided again in the queue: the
// shared tunnel may have been found running meanwhile, or another node's
// member may have started joining.
TEST_F(HostedPeerRegistrationTest, TheRotationIsCheckedAgainInsideTheQueue) {
    enum class Meanwhile { firstLoadFindsTheTunnelRunning, anotherNodeJoins };
    for (const Meanwhile m : {Meanwhile::firstLoadFindsTheTunnelRunning, Meanwhile::anotherNodeJoins}) {
        SCOPED_TRACE(m == Meanwhile::firstLoadFindsTheTunnelRunning ? "before the first load" : "another node joining");
        TearDown();
        SetUp();
        // Shared between the test and the queued task, which keeps the queue occupied until the
        // test sets it to false.
        auto holding = std::make_shared<bool>(false);
        if (m == Meanwhile::firstLoadFindsTheTunnelRunning) {
            storeShared(VpnStatus::connected);
            // loaded() is left out on purpose here: the first check must run while the manager
            // does not yet know of the connected tunnel.
            fake->setLatency(1); // the first load is still running when the node answers
        } else {
            loaded();
            // The queue is busy while the node answers.
            *holding = true;
        }
        answer({firstKey});
        Outcome o;
        std::optional<QCoro::Task<void>> blocker;
        if (*holding)
            blocker.emplace(HostedSharedCoordinator::shared().enqueue([holding]() -> QCoro::Task<void> {
                // Sleeps on the manual clock, so the queue is released only after the flag is
                // cleared and the test has advanced time again.
                while (*holding)
                    co_await Clock::shared().sleep(0.05);
            }));
        auto t = registerInto(7, &o);
        // Steps up to 5 seconds, 100 times 0.05, until the rotation waits in the queue or the
        // registration has ended.
        for (int i = 0; i < 100 && HostedSharedCoordinator::shared().waiting() == 0 && !(o.result || o.error); ++i) {
            advance(0.05);
            settle();
        }
        if (*holding) {
            ASSERT_EQ(HostedSharedCoordinator::shared().waiting(), 1) << "the rotation waits in the queue";
            // Added after the first check has passed and before the queue is released, so only the
            // second check can see this member.
            addCandidate(8, VPNConnStatus::connecting);
            *holding = false;
        }
        // Allows up to 20 more seconds, 400 times 0.05, and stops as soon as a result or an error
        // is there.
        for (int i = 0; i < 400 && !(o.result || o.error); ++i) {
            advance(0.05);
            settle();
        }
        EXPECT_EQ(o.errorCode(), std::optional<qint64>(6));
        EXPECT_EQ(*hostedDevicePublicKey(), firstKey);
        EXPECT_EQ(rotations(), 0);
        // This line comes from the check inside the queue. Together with the absence of the
        // earlier check's line it proves which of the two stopped the rotation.
        EXPECT_TRUE(appMessages().contains(
            "[HostedPeerRegistration] Shared tunnel busy after loading its configuration; not rotating: node#7"));
        EXPECT_FALSE(appMessages().contains(
            "[HostedPeerRegistration] Device key in use by another account; shared tunnel busy, not rotating: node#7"))
            << "the first check let it through";
    }
}

TEST_F(HostedPeerRegistrationTest, TwoRefusedRegistrationsRotateOnce) {
    loaded();
    answer({firstKey});
    // The delay keeps both requests under way at once, so both carry firstKey and both are refused
    // before either can rotate.
    api->peerDelay = 1;
    Outcome a, b;
    auto ta = registerInto(7, &a);
    auto tb = registerInto(8, &b);
    const auto done = [](const Outcome &o) { return o.result || o.error; };
    for (int i = 0; i < 100 && !(done(a) && done(b)); ++i) {
        advance(0.1);
        settle();
    }
    ASSERT_TRUE(a.result);
    ASSERT_TRUE(b.result);
    const QString keyNow = *hostedDevicePublicKey();
    EXPECT_NE(keyNow, firstKey);
    EXPECT_EQ(a.result->second, keyNow);
    EXPECT_EQ(b.result->second, keyNow);
    // Two refused requests come first, then two accepted ones. The registration that reaches the
    // queue second finds the key already changed and goes straight to its retry.
    EXPECT_EQ(registeredKeys(), (QStringList{firstKey, firstKey, keyNow, keyNow}));
    EXPECT_EQ(rotations(), 1);
}

TEST_F(HostedPeerRegistrationTest, SecondRefusalAfterARotationIsTheServicesAnswer) {
    loaded();
    // Refuses whatever key is sent, so the rotated key is turned down as well.
    api->peerAnswer = [](qint64, const ToviAPI::Body &) -> PeerAddResp {
        throw ToviAPI::ToviAPIError::reqFailed(409, QStringLiteral("client_pk_in_use"));
    };
    const Outcome o = registerNode(7);
    ASSERT_TRUE(o.error);
    // One retry and no more: the second refusal is passed to the caller instead of starting
    // another rotation, and it is classified as worth trying again later.
    EXPECT_EQ(registeredKeys().size(), 2);
    EXPECT_EQ(rotations(), 1);
    EXPECT_EQ(int(HostedRefreshFailure::classify(o.error).rejectionScope()),
              int(HostedRefreshFailure::RejectionScope::retry));
}

// The gate's failures leave the key as it is.
TEST_F(HostedPeerRegistrationTest, GateFailuresKeepTheKey) {
    struct Case {
        const char *name;
        bool storedShared;
        QString failingOp;
        QString logLine;
        QString message;
    };
    // The same test error is injected in both cases. A failed load is reported with a message of
    // its own, while a failed removal reaches the caller with the injected text.
    const Case cases[] = {
        {"configurations cannot be read", false, "loadAll",
         "Hosted shared WireGuard state unknown (load failed); not rotating the device key", "Configuration invalid"},
        {"removal refused", true, "remove", "", "removal refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.storedShared)
            storeShared(VpnStatus::disconnected);
        loaded();
        // Set after loaded(), so the failure hits the operation that the registration performs and
        // not the fixture's own load.
        fake->failNext(c.failingOp, Error(QStringLiteral("test"), 3, QStringLiteral("removal refused")));
        answer({firstKey});
        const Outcome o = registerNode(7);
        ASSERT_TRUE(o.error);
        try {
            std::rethrow_exception(o.error);
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), c.message);
        }
        if (!c.logLine.isEmpty())
            EXPECT_TRUE(appMessages().contains(c.logLine));
        EXPECT_EQ(*hostedDevicePublicKey(), firstKey);
        // A single request shows that the registration stopped at the gate. Trying again with the
        // unchanged key would just be refused once more.
        EXPECT_EQ(registeredKeys(), QStringList{firstKey});
        EXPECT_EQ(rotations(), 0);
    }
}

TEST_F(HostedPeerRegistrationTest, StaleRegistrationsEndCancelled) {
    loaded();
    answer({});
    // The intent callback returns false, so the registration ends as cancelled before a request is
    // sent.
    EXPECT_EQ(HostedRefreshFailure::classify(registerNode(7, [] { return false; }).error).kind,
              HostedRefreshFailure::Kind::cancelled);
    EXPECT_TRUE(api->peerCalls.isEmpty());

    // Signed out while the request runs: the answer is dropped, nothing is written.
    api->peerDelay = 2;
    Outcome o;
    auto t = registerInto(7, &o);
    advance(0.5);
    settle();
    // Started at 0.5 seconds while the reply is due after 2, so the registry closes with the
    // request still out. It is not awaited here because the loop below has to move the clock.
    auto drain = HostedPeerRegistry::shared().closeAndDrain(5);
    // Up to 4 seconds more, which takes the clock past the moment the reply arrives.
    for (int i = 0; i < 40 && !(o.result || o.error); ++i) {
        advance(0.1);
        settle();
    }
    EXPECT_EQ(HostedRefreshFailure::classify(o.error).kind, HostedRefreshFailure::Kind::cancelled);
    // The service would have accepted this request, so a missing record and a missing key show
    // that the late reply was dropped.
    EXPECT_FALSE(loadStoredRegistration(7, defaults()).has_value());
    EXPECT_FALSE(defaults().value(hostedClientPkKey(7)).isValid());
}

} // namespace
