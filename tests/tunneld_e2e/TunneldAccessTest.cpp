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

    const QString full = wgText(p1, "198.19.1.2/32", true);
    const QString split = wgText(p1, "198.19.1.2/32", false);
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
