/*
 * Gives tests a world in which hosted profiles share one tunnel, and the means to read back what
 * happened there. Setup signs in and scripts two fakes: the API answers a peer request with a
 * configuration derived from the node number, and the tunnel service answers live messages from
 * the configuration it is running. Tests store nodes, launch connects as background tasks and step
 * the clock until they end. The stored and the running configuration are separate records, so a
 * test can make them differ and watch how the app reacts.
 */
#pragma once
// Hosted members of the shared tunnel on the manual clock: a signed-in
// vault with its device key, a scripted node service and the tunnel service
// faked with the daemon's On-Demand.
#include "WireGuardTestSupport.h"
#include "fakes/FakeToviAPI.h"

#include "companion/CryptoMgr.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "storage/Keychain.h"

#include <list>

namespace tovi::test {

class HostedSharedTest : public WireGuardMgrTest {
protected:
    // Also called by hand from twoJoinedAfresh, so it must be able to run again after a TearDown
    // within the same test.
    void SetUp() override {
        WireGuardMgrTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        // SharedInstances owns the fake; `api` only borrows it and is assigned anew by each setup.
        api = &static_cast<FakeToviAPI &>(SharedInstances::install<ToviAPI>(std::make_unique<FakeToviAPI>()));
        api->replyVault(QStringLiteral("V1"));
        app();
        CryptoMgr &c = CryptoMgr::shared();
        ASSERT_TRUE(c.generatePairingIdentity());
        c.saveAppPairing(QStringLiteral("A1"), QStringLiteral("V1"), QStringLiteral("N"), QStringLiteral("n"),
                         {QStringLiteral("sso")});
        ASSERT_TRUE(app().login(QStringLiteral("n")));
        // The key has to exist before the next line, which dereferences the optional public key
        // without checking it.
        ensureHostedDeviceKey();
        deviceKey = *hostedDevicePublicKey();
        fake->setOnDemandKeepsUp(true);
        // The lambda reads `unsynced` when a request arrives, so a test can add or remove nodes
        // between two connects. A node in the set still gets its full configuration; only the last
        // field turns false.
        api->peerAnswer = [this](qint64 node, const ToviAPI::Body &) {
            return ToviAPI::PeerAddResp{QStringLiteral("ok"), QStringLiteral("peer"), nodeConf(node),
                                        !unsynced.contains(node)};
        };
        // The tunnel runs what it started with until a live update it
        // accepts replaces that; 0x02 lists the peers it runs.
        fake->setMessageHandler([this](const QString &id, const QByteArray &m) -> std::optional<QByteArray> {
            // The new configuration text follows the 0x03 byte. It replaces the running text only
            // if the tunnel runs and `updateReply` starts with 0x01; with another reply, or none,
            // the old text keeps running. `now` is a local copy, hence the setRunning call. The
            // stored configuration is not touched.
            if (m.startsWith('\x03')) {
                std::optional<TunnelConfiguration> now = fake->running(id);
                if (now && now->protocol && updateReply && updateReply->startsWith('\x01')) {
                    now->protocol->providerConfiguration.insert("wgConfig", QString::fromUtf8(m.mid(1)));
                    fake->setRunning(id, *now);
                }
                return updateReply;
            }
            // Only the single byte 0x02 counts as a runtime query. With `runtimeAnswers` off it
            // gets no reply, just like an unknown message.
            if (m == QByteArray(1, '\x02') && runtimeAnswers)
                return runtimeOf(id);
            return std::nullopt;
        });
    }
    void TearDown() override {
        // The task handles go first, while the manager and the fakes that the tasks work with are
        // still in place.
        running.clear();
        WireGuardMgrTest::TearDown();
    }

    // The key is one byte repeated 32 times, so it can be recognised in a dump: node 1 gives 32
    // bytes of 0x41, in Base64 "QUFB" ten times and then "QUE=". Different small node numbers give
    // different keys.
    static QString nodeKey(qint64 n) { return QString::fromLatin1(QByteArray(32, char(0x40 + n)).toBase64()); }
    static QString nodeConf(qint64 n) {
        return QStringLiteral("[Interface]\nAddress = 10.0.%1.2/32\n[Peer]\nPublicKey = %2\nAllowedIPs = 10.0.%1.0/24\n"
                              "Endpoint = 198.18.0.1:%3\n")
            .arg(n)
            .arg(nodeKey(n))
            .arg(51820 + n);
    }

    // A stored hosted profile of node `n`; SSH only routes the node's
    // gateway alone, otherwise both default routes.
    VPNProfile addNode(qint64 n, bool sshOnly = true) {
        // The stored route mode and the `sshOnly` passed to hostedClientConfig below come from the
        // same argument, so setting and configuration text agree.
        defaults().setValue(hostedRouteModeKeyPrefix + QString::number(n),
                            sshOnly ? hostedRouteModeSSHOnly : hostedRouteModeFullTunnel);
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Node %1").arg(n);
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.protocolType = VPNProtocol::wireGuard;
        p.hostedNodeId = n;
        p.rawConfig = stripPrivateKeyLines(hostedClientConfig(nodeConf(n), n, sshOnly));
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        // Returns the profile as storage holds it rather than the local `p`, so later comparisons
        // see what the app sees.
        return *ProfileStorage::shared().profile(p.id);
    }

    // Starts a task and keeps it running in the background.
    std::shared_ptr<bool> launch(QCoro::Task<void> task) {
        // The flag is shared because the coroutine and the caller may each outlive the other. It
        // turns true after an exception too, so it says that the task ended, not that it
        // succeeded.
        auto done = std::make_shared<bool>(false);
        // Task and flag are passed as parameters, which live in the coroutine frame. Captures
        // would belong to the temporary lambda and be gone after the first suspension.
        running.push_back([](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<void> {
            try {
                co_await std::move(t);
            } catch (...) {
            }
            *d = true;
        }(std::move(task), done));
        return done;
    }
    std::shared_ptr<bool> startConnect(const VPNProfile &p) { return launch(mgr().connect(p, lease(p.id))); }
    // Runs the clock until `done` or `limit` seconds have passed.
    bool runUntil(const std::function<bool()> &done, double limit = 120) {
        // Small steps let timers fire one after another, with queued events handled before each
        // check. The default limit makes about 2400 steps.
        for (double t = 0; t <= limit; t += 0.05) {
            QCoreApplication::processEvents();
            if (done())
                return true;
            advance(0.05);
        }
        // One more look, as the last advance may have completed the work.
        return done();
    }
    void join(const VPNProfile &p) {
        const auto done = startConnect(p);
        ASSERT_TRUE(runUntil([&] { return *done; }));
        settle();
    }
    // A fresh world for one case of a table: nodes 1 and 2 joined.
    std::pair<VPNProfile, VPNProfile> twoJoinedAfresh() {
        // Only what SetUp assigns is renewed. `unsynced`, `updateReply`, `runtimeAnswers` and
        // `runtimeEpoch` keep the values of the previous case.
        TearDown();
        SetUp();
        loaded();
        const VPNProfile a = addNode(1), b = addNode(2);
        join(a);
        join(b);
        return {a, b};
    }
    void leave(const VPNProfile &p) {
        runTask(mgr().disconnect(p.id, true), clock());
        settle();
    }

    // The 0x02 text of what the tunnel `id` runs: its peers and their routes.
    std::optional<QByteArray> runtimeOf(const QString &id) const {
        const std::optional<TunnelConfiguration> now = fake->running(id);
        if (!now || !now->protocol)
            return std::nullopt;
        QByteArray out = "tovi_counter_epoch=" + runtimeEpoch.toString(QUuid::WithoutBraces).toUpper().toLatin1() + "\n";
        bool inPeer = false;
        for (const QString &raw : now->protocol->providerString("wgConfig").value_or(QString()).split('\n')) {
            const QString line = raw.trimmed();
            if (line.startsWith('['))
                inPeer = line == QStringLiteral("[Peer]");
            // Section 1 onwards keeps everything after the first equals sign, so the padding at
            // the end of a Base64 key survives.
            const QString value = line.section('=', 1).trimmed();
            // Keys leave in hex: node 1 becomes public_key= followed by 41 repeated 32 times.
            // Output follows the order of the text, so the routes come after the key of their
            // peer.
            if (inPeer && line.startsWith(QStringLiteral("PublicKey")))
                out += "public_key=" + QByteArray::fromBase64(value.toLatin1()).toHex() + "\nrx_bytes=0\ntx_bytes=0\n";
            if (inPeer && line.startsWith(QStringLiteral("AllowedIPs")))
                for (const QString &ip : value.split(','))
                    out += "allowed_ip=" + ip.trimmed().toLatin1() + "\n";
        }
        return out;
    }
    // The peers the shared tunnel runs, by their node's Base64 key.
    QStringList runningPeers() const {
        QStringList keys;
        const std::optional<QByteArray> text = runtimeOf(sharedId());
        // Turns the hex keys back into Base64 and sorts them, which makes the list directly
        // comparable with keysOf.
        for (const QString &hex : parseWireGuardStats(QString::fromLatin1(text.value_or(QByteArray()))).keys())
            keys << QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toBase64());
        keys.sort();
        return keys;
    }

    // The shared tunnel runs `members` whatever its record lists.
    void runOnly(const QList<VPNProfile> &members) {
        // Needs a stored shared configuration with a protocol. Only the running side is replaced.
        TunnelConfiguration c = shared();
        c.protocol->providerConfiguration.insert("wgConfig", hostedProfileConfig(members));
        fake->setRunning(sharedId(), c);
    }
    static QStringList keysOf(const QList<VPNProfile> &members) {
        QStringList keys;
        for (const VPNProfile &p : members)
            keys << nodeKey(*p.hostedNodeId);
        keys.sort();
        return keys;
    }

    // A new app on the same service and stored data.
    void restartApp() {
        // Old tasks are dropped before the objects they were started on are replaced.
        running.clear();
        SharedInstances::install<HostedSharedCoordinator>(std::make_unique<HostedSharedCoordinator>());
        SharedInstances::install<NEPreferenceGate>(std::make_unique<NEPreferenceGate>());
        SharedInstances::install<WireGuardMgr>(std::make_unique<WireGuardMgr>());
        SharedInstances::install<AppState>(std::make_unique<AppState>());
        ASSERT_TRUE(app().login(QStringLiteral("n")));
        settle();
    }

    QString sharedId() const { return storedId(WireGuardMgr::hostedSharedProfileId()); }
    TunnelConfiguration shared() const { return fake->stored(sharedId()).value_or(TunnelConfiguration{}); }
    QString sharedText(const QString &key) const {
        const TunnelConfiguration c = shared();
        return c.protocol ? c.protocol->providerString(key).value_or(QString()) : QString();
    }
    VpnStatus sharedStatus() const { return fake->status(sharedId()); }
    QList<QByteArray> updates() const {
        QList<QByteArray> out;
        for (const FakeVpnPreferences::Call &c : fake->callsOf("message"))
            if (c.message.startsWith('\x03'))
                out << c.message;
        return out;
    }
    // The shared tunnel's calls, without traffic polling and loads.
    QStringList sharedOps() const {
        // Saves are split by their On-Demand flag, so a test can see when it was switched in
        // relation to start, stop and live updates.
        QStringList out;
        for (const FakeVpnPreferences::Call &c : fake->calls()) {
            if (c.op == "message" && !c.message.startsWith('\x03'))
                continue;
            if (c.op == "save")
                out << (c.config.onDemandEnabled ? "save+od" : "save-od");
            else if (c.op != "loadAll" && c.op != "lastError")
                out << c.op;
        }
        return out;
    }
    // Sorting makes the text independent of the order in which members joined.
    static QString idsText(QList<QUuid> ids) {
        QStringList t;
        for (const QUuid &id : ids)
            t << uuidText(id);
        t.sort();
        return t.join(',');
    }

    // A shared configuration the service kept from an earlier run.
    QString storeShared(const QList<VPNProfile> &members, VpnStatus status, const QString &ids = {},
                        std::optional<QString> text = {}) {
        TunnelConfiguration c = wgConfiguration(QStringLiteral("00000000-0000-4000-8000-000000000001"));
        QList<QUuid> list;
        for (const VPNProfile &p : members)
            list << p.id;
        // `text` has three forms: left out, the configuration is built from the members; a string
        // is stored as given; a null string removes the key altogether.
        c.protocol->providerConfiguration.insert("wgConfig", text.value_or(hostedProfileConfig(members)));
        if (text && text->isNull())
            c.protocol->providerConfiguration.remove("wgConfig");
        c.protocol->providerConfiguration.insert("hostedShared", true);
        // Tests for null, not for empty, so a caller can store an empty id list on purpose.
        c.protocol->providerConfiguration.insert("hostedProfileIds", ids.isNull() ? idsText(list) : ids);
        return fake->addConfiguration(c, status);
    }

    FakeToviAPI *api = nullptr;
    QString deviceKey;
    QSet<qint64> unsynced;
    std::optional<QByteArray> updateReply = QByteArray(1, '\x01');
    bool runtimeAnswers = true;
    QUuid runtimeEpoch = QUuid::createUuid();
    std::list<QCoro::Task<void>> running;
};

} // namespace tovi::test
