// Who may change the network, end to end: a real daemon in namespace B, a
// real WireGuard peer in namespace A, and a second caller that really runs
// as nobody. Needs root.
#include "LabTest.h"
#include "RawClient.h"

#include <QCborArray>
#include <QTemporaryDir>
#include <grp.h>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

class TunneldAccessTest : public LabTest {
protected:
    void SetUp() override { setUpLab("nameserver 127.0.0.53\n"); }

    // No polkit authority answers at this address: the manager group decides.
    void startDaemon(const QString &managerGroup) {
        lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path(),
                        {"--manager-group", managerGroup, "--bus-address", "unix:path=" + dir.path() + "/no-bus"});
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    }
    QString wgText(const NetLab::Peer &peer, const QString &address, bool full, const QString &extra = {}) {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n%3\n[Peer]\nPublicKey = %4\nAllowedIPs = %5\n"
                              "Endpoint = 198.18.0.1:%6\n")
            .arg(client.privateKey, address, extra, peer.keys.publicKey,
                 full ? QStringLiteral("0.0.0.0/0") : peer.tunnelAddress + QStringLiteral("/32"))
            .arg(peer.port);
    }
    bool tunnelInterfaceExists() { return lab.inB({"ip", "link", "show", lab.daemonInterface(0)}).ok(); }
};

const QString kNotPermitted = QStringLiteral("Not permitted to change this computer's network");

QString errorOf(const QCborMap &r) { return r.value("error").toMap().value("message").toString(); }

} // namespace

TEST_F(TunneldAccessTest, NobodyCannotStartOrKeepUpTunnelsWithoutPermission) {
    startDaemon(QStringLiteral("tovi-e2e-no-such-group"));
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const QString text = wgText(peer, "198.19.0.2/32", /*full*/ true, "DNS = 198.19.0.53");
    const QString socket = lab.socketPath;

    const int step = runAs([&] {
        RawClient c(socket);
        if (!c.isConnected())
            return 1;
        const QCborMap saved = c.save(wireGuardRecord(text, "P1"));
        if (!saved.value("ok").toBool())
            return 2; // saving one's own configuration stays open
        const QString id = saved.value("config").toMap().value("id").toString();
        const QCborMap start = c.callOn("start", id);
        if (start.value("ok").toBool() || errorOf(start) != kNotPermitted)
            return 3;
        if (c.callOn("stop", id).value("ok").toBool())
            return 4;
        const QCborMap od = c.save(wireGuardRecord(text, "P2", /*onDemand*/ true));
        if (od.value("ok").toBool() || errorOf(od) != kNotPermitted)
            return 5;
        if (c.call("list").value("configs").toArray().size() != 1)
            return 6;
        return 0;
    });
    EXPECT_EQ(step, 0) << "nobody's probe failed at step " << step;
    EXPECT_FALSE(tunnelInterfaceExists());
    EXPECT_EQ(resolvContent(), "nameserver 127.0.0.53\n");
}

TEST_F(TunneldAccessTest, AManagerNeverOverridesAnotherUsersFullTunnel) {
    // nobody's primary group is nogroup: here nobody may manage tunnels.
    startDaemon(QStringLiteral("nogroup"));
    QString why;
    const NetLab::Peer p0 = lab.addPeer(0, client.publicKey, &why);
    const NetLab::Peer p1 = lab.addPeer(1, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();

    RawClient root(lab.socketPath);
    const QCborMap saved = root.save(wireGuardRecord(wgText(p0, "198.19.0.2/32", true, "DNS = 198.19.0.53"), "R"));
    const QString rootId = saved.value("config").toMap().value("id").toString();
    const QCborMap started = root.callOn("start", rootId);
    ASSERT_TRUE(started.value("ok").toBool()) << errorOf(started).toStdString() << errorOf(saved).toStdString();
    ASSERT_TRUE(root.waitStatus(rootId, VpnStatus::connected));

    // While root's tunnel is up a private address is the one nobody may use.
    const QString full = wgText(p1, "10.77.1.2/32", true);
    const QString split = wgText(p1, "10.77.1.2/32", false);
    const QString socket = lab.socketPath;
    const int step = runAs([&] {
        RawClient c(socket);
        const QString a = c.save(wireGuardRecord(full, "F")).value("config").toMap().value("id").toString();
        const QCborMap r = c.callOn("start", a);
        if (r.value("ok").toBool() || !errorOf(r).contains("Another user's VPN is active"))
            return 1;
        const QString b = c.save(wireGuardRecord(split, "S")).value("config").toMap().value("id").toString();
        if (!c.callOn("start", b).value("ok").toBool())
            return 2;
        if (!c.waitStatus(b, VpnStatus::connected))
            return 3;
        c.callOn("stop", b);
        if (!c.waitStatus(b, VpnStatus::disconnected))
            return 4;
        return 0;
    });
    EXPECT_EQ(step, 0) << "nobody's probe failed at step " << step;
    EXPECT_EQ(root.status(rootId), VpnStatus::connected);
    EXPECT_TRUE(resolvContent().contains("198.19.0.53")) << "root's resolver was replaced";
    root.callOn("stop", rootId);
    EXPECT_TRUE(root.waitStatus(rootId, VpnStatus::disconnected));
}

TEST_F(TunneldAccessTest, NoWayAroundAnotherUsersFullTunnel) {
    startDaemon(QStringLiteral("nogroup"));
    QString why;
    const NetLab::Peer p0 = lab.addPeer(0, client.publicKey, &why);
    const NetLab::Peer p1 = lab.addPeer(1, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();

    RawClient root(lab.socketPath);
    const QCborMap saved = root.save(wireGuardRecord(wgText(p0, "198.19.0.2/32", true, "DNS = 198.19.0.53"), "R"));
    const QString rootId = saved.value("config").toMap().value("id").toString();
    ASSERT_TRUE(root.callOn("start", rootId).value("ok").toBool()) << errorOf(saved).toStdString();
    ASSERT_TRUE(root.waitStatus(rootId, VpnStatus::connected));
    const QString rootIf = lab.daemonInterface(0);
    // Where a packet to an address outside every lab network goes.
    auto outbound = [&] { return QString::fromUtf8(lab.inB({"ip", "route", "get", "198.19.200.1"}).out); };
    ASSERT_TRUE(outbound().contains(rootIf)) << outbound().toStdString();

    auto text = [&](const QString &address, const QString &allowed, const QString &extra = {}) {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n%3\n[Peer]\nPublicKey = %4\nAllowedIPs = %5\n"
                              "Endpoint = 198.18.0.1:%6\n")
            .arg(client.privateKey, address, extra, p1.keys.publicKey, allowed)
            .arg(p1.port);
    };
    struct Case {
        QString text;
        const char *refusal;
    };
    const QList<Case> cases = {
        {text("10.77.1.2/32", "0.0.0.0/1, 128.0.0.0/1"), "Another user's VPN is active"},
        {text("fd77::2/128", "::/1, 8000::/1"), "Another user's VPN is active"},
        {text("10.77.1.2/32", "0.0.0.0/2, 64.0.0.0/2, 128.0.0.0/1", "DNS = 198.19.1.53"), "Another user's VPN is active"},
        {text("203.0.113.7/32", "198.19.1.1/32"), "not a private address"},
        {text("198.19.0.2/32", "198.19.1.1/32"), "not a private address"},
    };
    const QString socket = lab.socketPath;
    const int step = runAs([&] {
        RawClient c(socket);
        int n = 0;
        for (const Case &k : cases) {
            ++n;
            const QString id = c.save(wireGuardRecord(k.text, QStringLiteral("C%1").arg(n))).value("config").toMap().value("id").toString();
            const QCborMap r = c.callOn("start", id);
            if (id.isEmpty() || r.value("ok").toBool() || !errorOf(r).contains(QString::fromLatin1(k.refusal)))
                return n;
        }
        // A split tunnel on a private address comes up...
        const QString split = text("10.77.1.2/32", "198.19.1.1/32");
        const QCborMap s = c.save(wireGuardRecord(split, "Q"));
        TunnelConfiguration record = wireGuardRecord(text("10.77.1.2/32", "0.0.0.0/0", "DNS = 198.19.1.53"), "Q");
        record.id = s.value("config").toMap().value("id").toString();
        if (!c.callOn("start", record.id).value("ok").toBool() || !c.waitStatus(record.id, VpnStatus::connected))
            return 20;
        // ...and stop, a save into a full tunnel with DNS and a start in one
        // write do not bring that full tunnel up behind the checks.
        QCborMap stop;
        stop.insert(QStringLiteral("op"), QStringLiteral("stop"));
        stop.insert(QStringLiteral("config"), record.id);
        QCborMap save;
        save.insert(QStringLiteral("op"), QStringLiteral("save"));
        save.insert(QStringLiteral("config"), tunnelproto::configToCbor(record));
        QCborMap start = stop;
        start.insert(QStringLiteral("op"), QStringLiteral("start"));
        const QList<QCborMap> replies = c.callAll({stop, save, start});
        if (replies.size() != 3 || !replies[1].value("ok").toBool())
            return 21;
        if (!c.waitStatus(record.id, VpnStatus::disconnected))
            return 22;
        ::usleep(500000);
        if (c.status(record.id) != VpnStatus::disconnected)
            return 23;
        const QCborMap last = c.callOn("lastError", record.id);
        if (!last.value("error").toMap().value("message").toString().contains("Another user's VPN is active"))
            return 24;
        return 0;
    });
    EXPECT_EQ(step, 0) << "nobody's probe failed at step " << step;
    EXPECT_EQ(root.status(rootId), VpnStatus::connected);
    EXPECT_TRUE(outbound().contains(rootIf)) << outbound().toStdString();
    const QString routes4 = QString::fromUtf8(lab.inB({"ip", "-4", "route", "show"}).out);
    const QString routes6 = QString::fromUtf8(lab.inB({"ip", "-6", "route", "show"}).out);
    EXPECT_FALSE(routes4.contains("0.0.0.0/1") || routes4.contains("128.0.0.0/1") || routes4.contains("/2 ")) << routes4.toStdString();
    EXPECT_FALSE(routes6.contains("::/1") || routes6.contains("8000::/1")) << routes6.toStdString();
    EXPECT_FALSE(lab.inB({"ip", "address", "show"}).out.contains("203.0.113.7"));
    EXPECT_TRUE(resolvContent().contains("198.19.0.53")) << "root's resolver was replaced";
    root.callOn("stop", rootId);
    EXPECT_TRUE(root.waitStatus(rootId, VpnStatus::disconnected));
}
