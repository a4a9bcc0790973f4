// Live updates that take longer than the daemon's message time-out, end to
// end: an update is held after each route batch (--update-hold), and the
// update is answered with what became of it, done, or given up at its
// deadline and taken back whole. One whose deadline passes while its
// endpoint is looked up changes nothing. Needs root.
#include "HeldDnsServer.h"
#include "LabTest.h"
#include "RawClient.h"
#include "ToolHold.h"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

const QByteArray kLate = "The request came after the app stopped waiting for it; nothing was changed";

// Root's split tunnel to peer 0 through a daemon started with `extra`.
class SlowUpdateTest : public LabTest {
protected:
    void SetUp() override { setUpLab("nameserver 127.0.0.53\n"); }

    void startTunnel(const QStringList &extra, const QStringList &routes, const QStringList &addresses = {}) {
        lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path(), extra);
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        QString why;
        peer = lab.addPeer(0, client.publicKey, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        root = std::make_unique<RawClient>(lab.socketPath);
        id = root->save(wireGuardRecord(text(routes, addresses), "P")).value("config").toMap().value("id").toString();
        ASSERT_FALSE(id.isEmpty());
        ASSERT_TRUE(root->callOn("start", id).value("ok").toBool());
        ASSERT_TRUE(root->waitStatus(id, VpnStatus::connected, int(kStateTimeout * 1000)));
    }
    QString text(const QStringList &routes, const QStringList &addresses = {},
                 const QString &endpointHost = QStringLiteral("198.18.0.1")) const {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n\n[Peer]\nPublicKey = %3\n"
                              "AllowedIPs = %4\nEndpoint = %5:%6\n")
            .arg(client.privateKey, (QStringList{"198.19.0.2/32"} + addresses).join(", "), peer.keys.publicKey,
                 (QStringList{peer.tunnelAddress + "/32"} + routes).join(", "), endpointHost)
            .arg(peer.port);
    }
    // The reply to a live update to `wg` that its sender waits for until `deadline`.
    QByteArray update(const QString &wg, qint64 deadline) {
        QCborMap args;
        args.insert(QStringLiteral("config"), id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + wg.toUtf8());
        args.insert(QLatin1String(tunnelproto::kDeadlineKey), deadline);
        return root->call("message", args, int(kStateTimeout * 1000) * 2).value("reply").toByteArray();
    }
    // What a live update may change: addresses, routes, rules, and the
    // peers' allowed IPs and endpoints (in any order: a peer put back comes last).
    std::string network() {
        const QString ifname = lab.daemonInterface(0);
        QList<QByteArray> allowed = lab.inB({"wg", "show", ifname, "allowed-ips"}).out.simplified().split(' ');
        std::sort(allowed.begin(), allowed.end());
        QList<QByteArray> endpoints = lab.inB({"wg", "show", ifname, "endpoints"}).out.split('\n');
        std::sort(endpoints.begin(), endpoints.end());
        return (lab.inB({"ip", "-4", "-brief", "address", "show", "dev", ifname}).out +
                lab.inB({"ip", "-4", "route", "show", "table", "all"}).out + lab.inB({"ip", "-4", "rule"}).out +
                allowed.join(' ') + '\n' + endpoints.join('\n'))
            .toStdString();
    }
    bool daemonLogged(const QByteArray &line) {
        return waitUntil([&] { return lab.daemonLog().contains(line); }, kStateTimeout);
    }

    NetLab::Peer peer;
    std::unique_ptr<RawClient> root;
    QString id;
};

// Each batch held this long: two of them outlast the daemon's 10 s message
// time-out.
const QString kHold = QStringLiteral("8");

} // namespace

TEST_F(SlowUpdateTest, AnUpdateOutlastingTheMessageTimeOutIsAnsweredWithItsOutcome) {
    startTunnel({"--update-hold", kHold}, {"10.88.0.0/24"});
    if (HasFatalFailure())
        return;

    // Both batches held, done well before its deadline: answered as done.
    const QByteArray done =
        update(text({"10.88.1.0/24", "10.88.2.0/24"}, {"10.89.0.2/32"}), tunnelproto::bootClockMs() + 120'000);
    EXPECT_EQ(done, QByteArray("\x01")) << done.toStdString();
    const QByteArray routes = lab.inB({"ip", "-4", "route", "show"}).out;
    EXPECT_TRUE(routes.contains("10.88.1.0/24") && routes.contains("10.88.2.0/24")) << routes.toStdString();
    EXPECT_FALSE(routes.contains("10.88.0.0/24")) << routes.toStdString();

    // Its deadline falls while the update is held after the batch that
    // removed 10.88.1/24 and 10.88.2/24, the batch that added 10.88.3/24
    // before it: answered as failed at the deadline, and everything it did
    // is taken back, what it removed included; the address it drops stays.
    const std::string before = network();
    const qint64 deadline = tunnelproto::bootClockMs() + 12'000;
    const QByteArray failed = update(text({"10.88.3.0/24"}), deadline);
    EXPECT_TRUE(failed.startsWith('\x00') && failed.contains("did not finish before the app stopped waiting"))
        << failed.toStdString();
    EXPECT_GE(tunnelproto::bootClockMs(), deadline) << "answered before its sender stopped waiting";
    ASSERT_TRUE(daemonLogged("kept its configuration; the update failed")) << "the update was never taken back";
    EXPECT_EQ(network(), before);
    EXPECT_EQ(root->status(id), VpnStatus::connected);
    EXPECT_TRUE(lab.wireGuardBackendProblem().empty()) << lab.wireGuardBackendProblem();
}

// The last step of an update removes the peers, then the addresses, that
// are no longer wanted. A deadline that passes while it runs takes the
// update back whole all the same: the peer and the address return.
TEST_F(SlowUpdateTest, ADeadlinePassingDuringTheLastStepTakesTheUpdateBack) {
    ToolHold hold(dir.path() + "/tools", {"ip", "wg"});
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", hold.dir().toUtf8() + ':' + path);
    startTunnel({}, {}, {"10.89.0.2/32"});
    qputenv("PATH", path);
    if (HasFatalFailure())
        return;
    QString why;
    const NetLab::Peer second = lab.addPeer(1, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const QString secondPeer = QStringLiteral("\n[Peer]\nPublicKey = %1\nAllowedIPs = %2/32\nEndpoint = 198.18.0.1:%3\n")
                                   .arg(second.keys.publicKey, second.tunnelAddress)
                                   .arg(second.port);
    const QString both = text({}, {"10.89.0.2/32"}) + secondPeer;
    const QString one = text({});
    ASSERT_EQ(update(both, tunnelproto::bootClockMs() + 120'000), QByteArray("\x01"));
    const std::string before = network();
    ASSERT_NE(before.find(second.keys.publicKey.toStdString()), std::string::npos) << before;

    struct Case {
        const char *name;
        const char *tool;
        QString pattern;
    };
    const QList<Case> cases{
        {"during the peer's removal", "wg", QStringLiteral("set * peer %1 remove").arg(second.keys.publicKey)},
        {"during the address's removal", "ip", "-4 address del 10.89.0.2/32 *"},
    };
    const QByteArray takenBack = "kept its configuration; the update failed";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype logged = lab.daemonLog().count(takenBack);
        // Held once it has removed what it came for.
        hold.arm(c.tool, c.pattern, true);
        // Far enough out that a busy machine reaches the step before it.
        const qint64 deadline = tunnelproto::bootClockMs() + 15'000;
        QCborMap args;
        args.insert(QStringLiteral("op"), QStringLiteral("message"));
        args.insert(QStringLiteral("config"), id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + one.toUtf8());
        args.insert(QLatin1String(tunnelproto::kDeadlineKey), deadline);
        const QList<qint64> sent = root->sendAll({args});
        ASSERT_EQ(sent.size(), 1);
        pid_t held = 0;
        QString heldArgs;
        ASSERT_TRUE(hold.waitHeld(held, heldArgs)) << lab.daemonLog().toStdString();
        const QByteArray failed = root->replies(sent, int(kStateTimeout * 1000)).value(0).value("reply").toByteArray();
        EXPECT_TRUE(failed.startsWith('\x00') && failed.contains("did not finish before the app stopped waiting"))
            << failed.toStdString();
        EXPECT_GE(tunnelproto::bootClockMs(), deadline) << "answered before its sender stopped waiting";
        hold.release();
        ASSERT_TRUE(waitUntil([&] { return lab.daemonLog().count(takenBack) > logged; }, kStateTimeout))
            << "the update was never taken back";
        EXPECT_EQ(network(), before);
        EXPECT_EQ(root->status(id), VpnStatus::connected);
    }
    EXPECT_TRUE(lab.wireGuardBackendProblem().empty()) << lab.wireGuardBackendProblem();
}

// A full tunnel's update to a split one is given up after it took the
// default route out of the tunnel's table, where another program then puts
// one of its own. Putting the tunnel's back, the undo reads the table again
// and finds the other's: the tunnel ends with that error rather than run
// behind it, and the other's route stays.
TEST_F(SlowUpdateTest, AnUndoThatFindsAnotherRouteInTheTunnelsTableEndsTheTunnel) {
    ToolHold hold(dir.path() + "/tools", {"ip"});
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", hold.dir().toUtf8() + ':' + path);
    startTunnel({}, {"0.0.0.0/0"});
    qputenv("PATH", path);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(lab.inB({"ip", "link", "add", "foreign0", "type", "veth", "peer", "name", "foreign1"}).ok());
    for (const char *link : {"foreign0", "foreign1"})
        ASSERT_TRUE(lab.inB({"ip", "link", "set", link, "up"}).ok());
    // The table the daemon handed out, from the tunnel's default route.
    const QString ifname = lab.daemonInterface(0);
    const QString routes = QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "table", "all", "dev", ifname}).out);
    QString table;
    for (const QString &line : routes.split('\n'))
        if (line.startsWith("default ") || line.startsWith("0.0.0.0/0 "))
            table = line.section(" table ", 1).section(' ', 0, 0);
    ASSERT_FALSE(table.isEmpty()) << routes.toStdString();

    // Held once the update has taken out what it no longer wants.
    hold.arm("ip", "-4 -force -batch -", true);
    QCborMap args;
    args.insert(QStringLiteral("op"), QStringLiteral("message"));
    args.insert(QStringLiteral("config"), id);
    args.insert(QStringLiteral("data"), QByteArray("\x03") + text({}).toUtf8());
    args.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + 15'000);
    const QList<qint64> sent = root->sendAll({args});
    ASSERT_EQ(sent.size(), 1);
    pid_t held = 0;
    QString heldArgs;
    ASSERT_TRUE(hold.waitHeld(held, heldArgs)) << lab.daemonLog().toStdString();
    ASSERT_TRUE(lab.inB({"ip", "-4", "route", "show", "table", table}).out.trimmed().isEmpty())
        << "the held run was not the one that took the default route out";
    ASSERT_TRUE(lab.inB({"ip", "-4", "route", "add", "default", "dev", "foreign0", "table", table}).ok());
    const QByteArray foreign = lab.inB({"ip", "-4", "route", "show", "table", table}).out;
    const QByteArray failed = root->replies(sent, int(kStateTimeout * 1000)).value(0).value("reply").toByteArray();
    EXPECT_TRUE(failed.startsWith('\x00') && failed.contains("did not finish before the app stopped waiting"))
        << failed.toStdString();
    hold.release();
    ASSERT_TRUE(root->waitStatus(id, VpnStatus::disconnected, int(kStateTimeout * 1000)));
    const QString last = root->callOn("lastError", id).value("error").toMap().value("message").toString();
    EXPECT_TRUE(last.contains(QStringLiteral("Routing table %1 holds a route this tunnel did not add").arg(table)))
        << last.toStdString();
    EXPECT_FALSE(lab.daemonLog().contains("kept its configuration; the update failed")) << lab.daemonLog().toStdString();
    EXPECT_EQ(lab.inB({"ip", "-4", "route", "show", "table", table}).out, foreign);
}

namespace {

// The daemon looks names up through a DNS server of the test's own, in
// namespace B, that answers only when the test lets it.
class LateLookupTest : public SlowUpdateTest {
protected:
    static constexpr const char *kName = "late.lab.test";

    void SetUp() override {
        SlowUpdateTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (tool("unshare").isEmpty())
            GTEST_SKIP() << "missing tool unshare";
        ASSERT_TRUE(dns.start(lab, dir.path(), kName)) << dns.heard().toStdString();
    }
    void TearDown() override {
        dns.stop();
        SlowUpdateTest::TearDown();
    }

    HeldDnsServer dns;
};

} // namespace

// The answer comes at the deadline while the name is still looked up; once
// the look-up ends, the update's last check refuses it.
TEST_F(LateLookupTest, AnUpdateWhoseDeadlinePassesInItsLookUpsChangesNothing) {
    startTunnel({}, {});
    if (HasFatalFailure())
        return;
    const std::string before = network();
    const QByteArray reply =
        update(text({"10.88.9.0/24"}, {}, QString::fromLatin1(kName)), tunnelproto::bootClockMs() + 2'000);
    EXPECT_EQ(reply, QByteArray(1, '\x00') + kLate);
    ASSERT_TRUE(waitUntil([&] { return dns.said(kName); }, kStateTimeout))
        << "the update was refused before its look-up";
    ASSERT_TRUE(dns.release());
    ASSERT_TRUE(daemonLogged("Refused \"message\" of uid 0: it came after the app stopped waiting for it"))
        << "the update's last check never came";
    EXPECT_EQ(network(), before);
    EXPECT_EQ(root->status(id), VpnStatus::connected);
}
