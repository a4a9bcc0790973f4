// Saved hosted profiles kept in step with their nodes: the staleness test,
// the refresh after a list load, and the quick connect every saved node
// profile is connected through.
#include "HostedVMTestSupport.h"

#include "nodes/HostedListRefresh.h"
#include "nodes/HostedMember.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/ProfileSecretStore.h"
#include "vpn/WireGuardMgr.h"

namespace tovi::test {
namespace {

// The server key that nodeConf also carries, so a listed node agrees with its saved profile until
// a test changes the address or the key.
const QString kServerKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// A node as the list gives it, matching nodeConf(id).
HostedNode listedNode(qint64 id, const QString &name = {}) {
    HostedNode n = makeNode(id, name.isEmpty() ? QStringLiteral("Node %1").arg(id) : name);
    n.serverAddr = QStringLiteral("192.0.2.%1").arg(id % 256);
    n.serverPk = kServerKey;
    return n;
}

class HostedVMRefreshTest : public HostedVMTest {
protected:
    // Stores the device key a node was last registered with. A profile whose record is missing or
    // differs from the present device key counts as stale.
    void recordClientKey(qint64 nodeId, const QString &key) { defaults().setValue(hostedClientPkKey(nodeId), key); }
    // Reads the optional without a check, so a device key must exist already; the tests call this
    // only once signed in.
    QString deviceKey() { return *hostedDevicePublicKey(); }
    QStringList connects() const {
        QStringList out;
        for (const QString &c : tunnels.calls)
            if (c.startsWith("wg connect "))
                out << c.mid(11);
        return out;
    }
    // Runs the whole coroutine on the test's clock and returns its result. A test that has to act
    // while the connect is waiting starts the task itself instead.
    bool quickConnect(const VPNProfile &p) { return runTask(HostedVM::shared().prepareHostedProfileConnect(p), clock()); }
};

TEST_F(HostedVMRefreshTest, WgConfigValue) {
    // Covers the rules in one text: keys match in any case, spaces and the carriage return are
    // trimmed, only the first "=" separates, so "abc=" keeps its own, and the first of two equal
    // keys wins.
    const QString text = QStringLiteral("[Peer]\n  publicKey =  abc= \r\nPublicKey = second\nEndpoint=h:1\n");
    EXPECT_EQ(wgConfigValue("PUBLICKEY", text), QStringLiteral("abc="));
    EXPECT_EQ(wgConfigValue("endpoint", text), QStringLiteral("h:1"));
    EXPECT_EQ(wgConfigValue("dns", text), std::nullopt);
}

TEST_F(HostedVMRefreshTest, NeedsHostedRefresh) {
    signIn();
    struct Case {
        const char *name;
        std::optional<QString> recorded; // none: no record
        std::optional<QString> serverAddr;
        std::optional<QString> serverPk;
        QString endpoint;
        bool stale;
    };
    const QString own = deviceKey();
    // A well-formed key, 32 bytes in base64, so this case is stale because the key differs and not
    // because it cannot be read.
    const QString other = QString::fromLatin1(QByteArray(32, 'o').toBase64());
    // A missing or blank value from the node says nothing about a change, so it is not stale,
    // while a missing or empty key record is. An IPv6 host is compared without the brackets its
    // endpoint has.
    const QList<Case> cases{
        {"unchanged node and key", own, "192.0.2.7", kServerKey, "192.0.2.7:51820", false},
        {"white space around both values", own, " 192.0.2.7 \n", "\t" + kServerKey + " ", "192.0.2.7:51820", false},
        {"no key record", std::nullopt, "192.0.2.7", kServerKey, "192.0.2.7:51820", true},
        {"empty key record", QString(), "192.0.2.7", kServerKey, "192.0.2.7:51820", true},
        {"registered with another key", other, "192.0.2.7", kServerKey, "192.0.2.7:51820", true},
        {"changed address", own, "192.0.2.8", kServerKey, "192.0.2.7:51820", true},
        {"changed server key", own, "192.0.2.7", other, "192.0.2.7:51820", true},
        {"node gives neither", own, std::nullopt, QString("  "), "192.0.2.7:51820", false},
        {"IPv6 endpoint, same host", own, "2001:db8::7", kServerKey, "[2001:db8::7]:51820", false},
        {"IPv6 endpoint, other host", own, "2001:db8::8", kServerKey, "[2001:db8::7]:51820", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is not rebuilt between these cases, so the record has to be removed when a
        // case wants none; otherwise the one from the case before would remain.
        if (c.recorded)
            recordClientKey(7, *c.recorded);
        else
            defaults().remove(hostedClientPkKey(7));
        VPNProfile p;
        p.hostedNodeId = 7;
        p.rawConfig = QString(nodeConf(7)).replace("192.0.2.7:51820", c.endpoint);
        HostedNode n = makeNode(7, "N");
        n.serverAddr = c.serverAddr;
        n.serverPk = c.serverPk;
        EXPECT_EQ(needsHostedRefresh(p, n), c.stale);
    }
}

// The node's address compared with the saved Endpoint's host alone: an
// unchanged node is never registered again, however often the list loads.
TEST_F(HostedVMRefreshTest, AnUnchangedNodeIsNeverRegisteredAgain) {
    saveHostedProfile(7, "Home");
    signIn();
    recordClientKey(7, deviceKey());
    api->nodes = {listedNode(7)};
    HostedVM::shared().setWindowVisible(true);
    pass(200, 5);
    // Makes sure the list was really loaded several times, since the absence of registrations
    // proves nothing after a single load.
    EXPECT_GE(api->listCalls, 3);
    EXPECT_TRUE(api->peerCalls.isEmpty());
    EXPECT_EQ(logged("[HostedVM] Refreshed hosted profile configuration"), 0);
}

TEST_F(HostedVMRefreshTest, ListLoadRefreshesStaleProfilesOnly) {
    // Four profiles for four outcomes: the first is refreshed, the second has moved but its node
    // is locked, the third has no node in the list, and the fourth is registered but not yet
    // synced.
    const VPNProfile moved = saveHostedProfile(1, "Moved");
    const VPNProfile locked = saveHostedProfile(2, "Locked");
    const VPNProfile gone = saveHostedProfile(3, "Gone");
    const VPNProfile waiting = saveHostedProfile(4, "Waiting");
    HostedNode n1 = listedNode(1, "Moved");
    n1.serverAddr = QStringLiteral("192.0.2.99");
    HostedNode n2 = listedNode(2, "Locked");
    n2.serverAddr = QStringLiteral("192.0.2.99");
    n2.status = QStringLiteral("locked");
    HostedNode n4 = listedNode(4, "Waiting");
    n4.serverPk = QStringLiteral("changed");
    synced.insert(1, true);
    QString moved1 = nodeConf(1);
    moved1.replace("192.0.2.1:", "192.0.2.99:");
    api->peerAnswer = [&](qint64 id, const ToviAPI::Body &) {
        return ToviAPI::PeerAddResp{"ok", "peer", id == 1 ? moved1 : nodeConf(id), synced.value(id, false)};
    };
    signIn();
    // With the present key recorded for every node, staleness can come only from the changed
    // address or server key.
    for (qint64 id : {1, 2, 3, 4})
        recordClientKey(id, deviceKey());
    api->nodes = {n1, n2, n4};
    HostedVM &vm = HostedVM::shared();
    vm.setWindowVisible(true);
    pass(3);
    ASSERT_GE(api->peerCalls.size(), 2);
    // Only the first two requests are compared, because node 4 is not synced and may be asked
    // again while it is polled.
    EXPECT_EQ(peerAsks().mid(0, 2), (QList<qint64>{1, 4}));
    EXPECT_FALSE(peerAsks().contains(2)) << "locked";
    EXPECT_FALSE(peerAsks().contains(3)) << "not listed";
    const VPNProfile saved = *ProfileStorage::shared().profile(moved.id);
    EXPECT_EQ(saved.serverAddress, QStringLiteral("192.0.2.99")) << "the host alone";
    EXPECT_TRUE(saved.rawConfig.contains("192.0.2.99:51820"));
    EXPECT_FALSE(saved.rawConfig.contains("PrivateKey"));
    EXPECT_EQ(logged("[HostedVM] Refreshed hosted profile configuration: Moved"), 1);
    EXPECT_EQ(ProfileStorage::shared().profile(locked.id)->rawConfig, locked.rawConfig);
    EXPECT_EQ(ProfileStorage::shared().profile(gone.id)->rawConfig, gone.rawConfig);
    // Not synced yet: left as it was, the node polled.
    EXPECT_EQ(ProfileStorage::shared().profile(waiting.id)->rawConfig, waiting.rawConfig);
    // The fallback is true, so the check passes only if an entry for node 4 exists and says false;
    // a missing entry would fail it.
    EXPECT_EQ(vm.peerSyncStates().value(4, true), false);
    EXPECT_TRUE(vm.isSyncPolling());
    // A profile is marked only while its refresh runs. The mark must go in the unsynced case too,
    // not just after a success.
    EXPECT_TRUE(vm.reconcilingProfileIds.isEmpty());
}

TEST_F(HostedVMRefreshTest, ARegistrationUnderARotatedKeyIsDiscarded) {
    const VPNProfile p = saveHostedProfile(1, "Home");
    synced.insert(1, true);
    api->peerAnswer = [&](qint64 id, const ToviAPI::Body &) {
        // The device key changes while the node answers.
        rotateHostedDeviceKey(*hostedDevicePublicKey());
        return ToviAPI::PeerAddResp{"ok", "peer", nodeConf(id), true};
    };
    HostedVM &vm = shownWith({listedNode(1, "Home")});
    vm.listRefresh().refresh(true);
    pass(3);
    // At least one, not exactly one: the profile stays stale after a discarded reply, so the
    // second list load can register and discard again.
    EXPECT_GE(logged("[HostedVM] Discarding hosted refresh registered with a superseded device key: Home"), 1);
    EXPECT_EQ(ProfileStorage::shared().profile(p.id)->rawConfig, p.rawConfig);
}

TEST_F(HostedVMRefreshTest, AQuickConnectDuringTheListRefreshSharesItsRegistration) {
    const VPNProfile p = saveHostedProfile(1, "Home");
    synced.insert(1, true);
    // Keeps the registration open long enough for the quick connect to arrive in the middle of it.
    // After the short pass below, one request is out and the profile is still marked as being
    // refreshed.
    api->peerDelay = 5;
    api->listScript.push_back({0, [] { return QList<HostedNode>{listedNode(1, "Home")}; }});
    HostedVM &vm = shownWith({listedNode(1, "Home")});
    pass(1);
    ASSERT_EQ(api->peerCalls.size(), 1);
    ASSERT_TRUE(vm.reconcilingProfileIds.contains(p.id));
    bool result = false;
    bool done = false;
    // The lambda has a name because its captures live in the lambda object and not in the
    // coroutine. A temporary would be gone at the first suspension, while the task still writes
    // result and done.
    const auto body = [&]() -> QCoro::Task<void> {
        result = co_await vm.prepareHostedProfileConnect(p);
        done = true;
    };
    auto task = body();
    pass(10);
    ASSERT_TRUE(done);
    EXPECT_TRUE(result);
    // Still the one request from the list refresh: the connect waited for that registration
    // instead of starting another, and its shared task is removed once finished.
    EXPECT_EQ(api->peerCalls.size(), 1);
    EXPECT_EQ(connects(), QStringList{"Home"});
    EXPECT_TRUE(HostedVM::refreshTasks().isEmpty());
}

// A refreshed profile the store does not take: the banner says so, the saved
// profile and the tunnel keep what they had, and the next profile is still
// refreshed. The node keeps the registration it gave.
TEST_F(HostedVMRefreshTest, ARefreshTheStoreRefusesAppliesNothing) {
    // The two ways the save can fail: the keychain turns down a write, or the profile is no longer
    // there to be updated.
    enum class Refusal { keychainWrite, profileRemoved };
    struct Case {
        const char *name;
        Refusal refusal;
    };
    const QString retry = QStringLiteral("Unable to save configuration securely. Please retry.");
    const QList<Case> cases{
        // The store's own text, written by the refused save.
        {"the keychain refuses the write", Refusal::keychainWrite},
        // The store has no text for it; an older refusal's must not show.
        {"the profile was removed while registering", Refusal::profileRemoved},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Fetched again in each round, after SetUp, so that the failure set below acts on the
        // backend this round uses. The cast relies on the fixture installing a memory backend.
        auto &secrets = static_cast<MemorySecretBackend &>(SecretBackend::shared());
        const VPNProfile home = saveHostedProfile(1, "Home"), office = saveHostedProfile(2, "Office");
        if (c.refusal == Refusal::profileRemoved) {
            // An import that met a keyring still locked since the start.
            secrets.readStatus = SecretStatus::locked;
            // A new keychain is installed after the locked status is set, so that it meets the
            // lock on its own first read. The refused import then leaves an older error text in
            // the store.
            SharedInstances::install<Keychain>(std::make_unique<Keychain>());
            VPNProfile imported;
            imported.id = QUuid::createUuid();
            imported.name = QStringLiteral("Imported");
            imported.protocolType = VPNProtocol::wireGuard;
            imported.rawConfig = QStringLiteral("[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n");
            ASSERT_FALSE(ProfileStorage::shared().addOrUpdate(imported));
            ASSERT_EQ(ProfileStorage::shared().errorMsg(), ProfileSecretStore::keyringUnavailableText());
            // Unlocks the backend again, so the only thing that can refuse the later save is the
            // missing profile.
            secrets.readStatus.reset();
        }
        // Both nodes moved; the first one's reply carries a preshared key,
        // which the profile store keeps in the keychain.
        const auto moved = [](qint64 id) {
            return QString(nodeConf(id)).replace(QStringLiteral("192.0.2.%1:").arg(id),
                                                 QStringLiteral("192.0.2.%1:").arg(100 + id));
        };
        const QString homeConf = moved(1) + QStringLiteral("PresharedKey = cHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHNrcHM=\n");
        api->peerAnswer = [&](qint64 id, const ToviAPI::Body &) {
            // One write passes and the next one fails, which is the profile's preshared key. Only
            // one failure is set, so saving Office afterwards works.
            if (id == 1 && c.refusal == Refusal::keychainWrite)
                secrets.writesBeforeOneFailure = 1; // the registration's own write goes through
            // Deletes the profile between the request and its reply, when the refresh has already
            // started with its own copy of it.
            if (id == 1 && c.refusal == Refusal::profileRemoved)
                ProfileStorage::shared().deleteProfile(home);
            return ToviAPI::PeerAddResp{"ok", "peer", id == 1 ? homeConf : moved(id), true};
        };
        HostedNode n1 = listedNode(1, "Home"), n2 = listedNode(2, "Office");
        n1.serverAddr = QStringLiteral("192.0.2.101");
        n2.serverAddr = QStringLiteral("192.0.2.102");
        HostedVM &vm = shownWith({n1, n2});
        pass(3);

        EXPECT_EQ(peerAsks().mid(0, 2), (QList<qint64>{1, 2}));
        // The banner text is the same for both refusals. In the removed case this also shows that
        // the keyring text left by the import is not mistaken for the reason.
        EXPECT_EQ(vm.errorMsg(), retry);
        EXPECT_EQ(vm.bannerError.source, HostedErrorSource::other());
        EXPECT_EQ(logged("[HostedVM] Refreshed hosted profile configuration: Home"), 0);
        if (c.refusal == Refusal::keychainWrite) {
            EXPECT_EQ(logged("Failed to save profile secrets: "), 1);
            EXPECT_EQ(ProfileStorage::shared().profile(home.id)->rawConfig, home.rawConfig);
            EXPECT_EQ(ProfileStorage::shared().profile(home.id)->serverAddress, home.serverAddress);
        } else {
            // Looks for the node id and not the old profile id, so a profile added back under a
            // new id would be found as well.
            for (const VPNProfile &p : ProfileStorage::shared().profiles())
                EXPECT_NE(p.hostedNodeId, std::optional<qint64>(1)) << "not brought back";
        }
        // Not handed to the shared tunnel either.
        for (const VPNProfile &p : WireGuardMgr::shared().profiles)
            EXPECT_NE(p.hostedNodeId, std::optional<qint64>(1));
        // The node has the new peer; its registration is kept for the next connect.
        const std::optional<HostedStoredRegistration> stored = loadStoredRegistration(1, defaults());
        // The registration is stored apart from the profile, so it survives the refused save. It
        // has the new endpoint and the present device key.
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->conf.contains("192.0.2.101:51820"));
        EXPECT_EQ(stored->clientPk, deviceKey());
        // The next profile is refreshed all the same.
        EXPECT_EQ(logged("[HostedVM] Refreshed hosted profile configuration: Office"), 1);
        EXPECT_TRUE(ProfileStorage::shared().profile(office.id)->rawConfig.contains("192.0.2.102:51820"));
        ASSERT_TRUE(WireGuardMgr::shared().profiles.contains(office.id));
        // The tunnel manager must hold the refreshed text and not merely an entry for Office,
        // which could still be the old configuration.
        EXPECT_TRUE(WireGuardMgr::shared().profiles.value(office.id).rawConfig.contains("192.0.2.102:51820"));
        EXPECT_TRUE(vm.reconcilingProfileIds.isEmpty());
    }
}

TEST_F(HostedVMRefreshTest, QuickConnectOutcomes) {
    enum class Setup { plain, notHosted, signedOut, registryClosed, stored, listFails, nodeMissing, invitation, unsynced,
                       supersededKey, stale };
    // What a case expects: result is what the connect returns, connected whether the tunnel was
    // asked to connect, and refreshedConfig whether the saved profile now has the new address. A
    // null logLine means that no line is checked.
    struct Case {
        const char *name;
        Setup setup;
        bool result;
        bool connected;
        const char *logLine;
        bool refreshedConfig = false;
    };
    // A refresh that fails, waits for sync or is discarded does not block: the connect goes on and
    // leaves the rest to the connection flow. No session, a node not in the list or an open
    // invitation stops it before the tunnel is asked.
    const QList<Case> cases{
        {"unchanged node", Setup::plain, true, true, nullptr},
        {"not hosted", Setup::notHosted, false, false, nullptr},
        {"signed out", Setup::signedOut, false, false, "[HostedVM] Not logged in; ignoring hosted profile connection: Home"},
        {"registry closed", Setup::registryClosed, false, false,
         "[HostedVM] Session expired; cancelling hosted profile connection: Home"},
        {"stored registration", Setup::stored, true, true, nullptr},
        {"list fails", Setup::listFails, true, true,
         "[HostedVM] Hosted Quick Connect refresh failed; deferring to connection flow: "},
        {"node missing", Setup::nodeMissing, false, false, "[HostedVM] Quick Connect could not find hosted node: 1"},
        {"invitation", Setup::invitation, false, false,
         "[HostedVM] Invitation not accepted; ignoring hosted profile connection: node#1"},
        {"unsynced", Setup::unsynced, true, true,
         "[HostedVM] Hosted profile refresh waiting for peer sync; connection flow will retry: 1"},
        {"superseded key", Setup::supersededKey, true, true,
         "[HostedVM] Discarding hosted refresh registered with a superseded device key: Home"},
        {"stale profile", Setup::stale, true, true, "[HostedVM] Refreshed hosted profile before connecting: Home", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        signIn();
        // A copy of the saved profile. Taking away its node id for the not-hosted case leaves the
        // stored one as it is.
        VPNProfile p = saveHostedProfile(1, "Home");
        HostedNode n = listedNode(1, "Home");
        recordClientKey(1, deviceKey());
        api->nodes = {n};
        synced.insert(1, true);
        QString fresh = nodeConf(1);
        fresh.replace("192.0.2.1:", "192.0.2.50:");
        api->peerAnswer = [&](qint64 id, const ToviAPI::Body &) {
            if (c.setup == Setup::supersededKey)
                rotateHostedDeviceKey(*hostedDevicePublicKey());
            return ToviAPI::PeerAddResp{"ok", "peer", fresh, synced.value(id, false)};
        };
        switch (c.setup) {
        case Setup::plain:
            break;
        case Setup::notHosted:
            p.hostedNodeId.reset();
            break;
        case Setup::signedOut:
            signOut();
            break;
        // The braces give the locker its own scope, which C++ needs for the jump to later cases
        // and which frees the lock before the connect runs. A stored registration is also present,
        // to show that it does not get past a closed registry.
        case Setup::registryClosed: {
            saveStoredRegistration({hostedRegistrationEnv(), deviceKey(), nodeConf(1), false}, hostedRegistrationKey(1),
                                   defaults());
            QMutexLocker l(&HostedPeerRegistry::shared().lock);
            HostedPeerRegistry::shared().closed = true;
            break;
        }
        case Setup::stored:
            saveStoredRegistration({hostedRegistrationEnv(), deviceKey(), nodeConf(1), false}, hostedRegistrationKey(1),
                                   defaults());
            break;
        case Setup::listFails:
            api->listScript.push_back({0, []() -> QList<HostedNode> {
                                           throw ToviAPI::ToviAPIError::reqFailed(503, std::nullopt);
                                       }});
            break;
        case Setup::nodeMissing:
            api->nodes = {listedNode(2)};
            break;
        case Setup::invitation:
            api->nodes.first().isInvite = true;
            break;
        case Setup::unsynced:
            // Replaces the true set above and then falls through, because the node must also have
            // moved: an unchanged one would not be registered, and its sync state would never
            // matter.
            synced.insert(1, false);
            [[fallthrough]];
        case Setup::supersededKey:
        case Setup::stale:
            api->nodes.first().serverAddr = QStringLiteral("192.0.2.50");
            break;
        }
        EXPECT_EQ(quickConnect(p), c.result);
        EXPECT_EQ(connects(), c.connected ? QStringList{"Home"} : QStringList{});
        if (c.logLine)
            EXPECT_EQ(logged(c.logLine), 1);
        if (c.setup == Setup::stored) {
            // A usable stored registration is enough by itself, so the connect asks the server for
            // neither the list nor a registration.
            EXPECT_EQ(api->listCalls, 0);
            EXPECT_TRUE(api->peerCalls.isEmpty());
        }
        // Set once the node is known to be there, or for a stored registration.
        EXPECT_EQ(defaults().contains(QStringLiteral("tovi.nodeActivity.1")),
                  (c.connected && c.setup != Setup::listFails) || c.setup == Setup::registryClosed);
        // The node is remembered as waiting for sync, so that the need outlasts this connect.
        if (c.setup == Setup::unsynced)
            EXPECT_TRUE(HostedNodeDefaults::loadPeerSyncNeededNodeIds().contains(1));
        // Checks the optional first, so a profile that is gone counts as not refreshed instead of
        // being read.
        const bool refreshed = ProfileStorage::shared().profile(p.id) &&
                               ProfileStorage::shared().profile(p.id)->rawConfig.contains("192.0.2.50");
        EXPECT_EQ(refreshed, c.refreshedConfig);
        if (c.refreshedConfig) {
            // The connect was called with p, which still has the old address, so the prepared
            // entry must come from the refreshed profile and not from the argument.
            ASSERT_TRUE(WireGuardMgr::shared().preparedHostedProfiles.contains(p.id));
            EXPECT_TRUE(WireGuardMgr::shared().preparedHostedProfiles.value(p.id).profile.rawConfig.contains("192.0.2.50"));
        }
    }
}

} // namespace
} // namespace tovi::test
