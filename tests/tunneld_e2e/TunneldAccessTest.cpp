// Who may change the network, end to end: a real daemon in namespace B, a
// real WireGuard peer in namespace A, and a second caller that really runs
// as nobody. Needs root.
#include "HeldDnsServer.h"
#include "LabTest.h"
#include "RawClient.h"
#include "ToolHold.h"
#include "fakes/FakePolkit.h"

#include <QCborArray>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <grp.h>
#include <poll.h>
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
        // Ending one's own tunnel is asked of no one; nothing runs here.
        if (!c.callOn("stop", id).value("ok").toBool())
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

namespace {

// Two people sharing one computer, both allowed to manage tunnels: two
// throw-away uids that polkit (a fake of ours on a private bus) lets in.
// User A runs a full tunnel to peer 0, user B split tunnels to peer 1.
class TwoUsersTest : public TunneldAccessTest {
protected:
    void SetUp() override {
        TunneldAccessTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const QString skip = bus.start();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ASSERT_TRUE(bus.servePolkit(authority));
        userA = uid_t(62000 + 2 * (::getpid() % 1000));
        userB = userA + 1;
        authority.allowed = {qint32(userA), qint32(userB)};
        beforeDaemon();
        if (IsSkipped() || HasFatalFailure())
            return;
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path(),
                                 {"--manager-group", "tovi-e2e-no-such-group", "--bus-address", bus.address});
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        QString why;
        p0 = lab.addPeer(0, client.publicKey, &why);
        p1 = lab.addPeer(1, client.publicKey, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    }

    // Runs `body` as `uid` on a connection of its own; the text it returns,
    // empty when it failed.
    QString textFrom(uid_t uid, const std::function<QString(RawClient &)> &body) {
        int out[2];
        if (::pipe(out) != 0)
            return {};
        const int step = as(uid, [&](RawClient &c) {
            ::close(out[0]);
            const QByteArray text = body(c).toUtf8();
            return ::write(out[1], text.constData(), size_t(text.size())) == text.size() ? 0 : 1;
        });
        ::close(out[1]);
        char buf[256] = {};
        const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
        ::close(out[0]);
        return step == 0 && n > 0 ? QString::fromUtf8(buf, int(n)) : QString();
    }
    // What a case needs in place before the daemon starts.
    virtual void beforeDaemon() {}
    void expectTablesPassedOver(const QList<QStringList> &taken, const QList<std::pair<QStringList, QString>> &kept);

    // Runs `body` as `uid` on a connection of its own; 0 when every step
    // passed, else the step that failed.
    int as(uid_t uid, const std::function<int(RawClient &)> &body) { return waitChild(startAs(uid, body)); }
    // The same in the background: the child's pid, for waitChild().
    pid_t startAs(uid_t uid, const std::function<int(RawClient &)> &body) {
        return startClientAs(uid, lab.socketPath, body);
    }
    QString text(const NetLab::Peer &peer, const QString &address, const QString &allowed, const QString &extra = {}) {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n%3\n[Peer]\nPublicKey = %4\nAllowedIPs = %5\n"
                              "Endpoint = 198.18.0.1:%6\n")
            .arg(client.privateKey, address, extra, peer.keys.publicKey, allowed)
            .arg(peer.port);
    }
    // A's full tunnel: every route through peer 0, and its name server. Its
    // address is a private one, as beside another user's tunnel it must be
    // (these tests need no traffic through it).
    QString fullText() { return text(p0, "10.60.0.2/32", "0.0.0.0/0", "DNS = 10.64.0.1"); }
    // Saves and starts `profile`; the start's reply.
    static QCborMap saveAndStart(RawClient &c, const QString &wg, const QString &profile) {
        const QString id = c.save(wireGuardRecord(wg, profile)).value("config").toMap().value("id").toString();
        return id.isEmpty() ? QCborMap{} : c.callOn("start", id);
    }
    static QByteArray update(RawClient &c, const QString &profile, const QString &wg) {
        QCborMap args;
        args.insert(QStringLiteral("config"), configIdOf(c, profile));
        args.insert(QStringLiteral("data"), QByteArray("\x03") + wg.toUtf8());
        return c.call("message", args).value("reply").toByteArray();
    }
    static bool refused(const QByteArray &reply, const char *why) {
        return reply.startsWith('\x00') && reply.contains(why);
    }
    // Where a packet to `address` leaves namespace B.
    QString route(const QString &address) { return QString::fromUtf8(lab.inB({"ip", "route", "get", address}).out); }
    // A's full tunnel comes up (interface 0).
    void startFullTunnelOfA() {
        const QString full = fullText();
        ASSERT_EQ(as(userA, [&](RawClient &c) {
                      if (!saveAndStart(c, full, "A").value("ok").toBool())
                          return 1;
                      return c.waitStatus(configIdOf(c, "A"), VpnStatus::connected) ? 0 : 2;
                  }),
                  0);
        ASSERT_TRUE(route("8.8.8.8").contains(lab.daemonInterface(0))) << route("8.8.8.8").toStdString();
    }

    // A user's stop with On-Demand off, as the app writes it.
    static QCborMap userStop(const QString &key, const QString &value) {
        QCborMap stop;
        stop.insert(QStringLiteral("op"), QStringLiteral("stop"));
        stop.insert(key, value);
        stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
        stop.insert(QStringLiteral("onDemand"), false);
        return stop;
    }
    // The configuration's On-Demand as the daemon keeps it; nullopt when unknown.
    static std::optional<bool> onDemandOf(RawClient &c, const QString &id) {
        const QCborMap got = c.callOn("get", id);
        const auto config = tunnelproto::configFromCbor(got.value("config").toMap());
        return config ? std::optional(config->onDemandEnabled) : std::nullopt;
    }

    test::FakeAuthority authority; // outlives the bus that serves it
    test::PrivateBus bus;
    QProcess *daemon = nullptr;
    uid_t userA = 0;
    uid_t userB = 0;
    NetLab::Peer p0;
    NetLab::Peer p1;
};

// Every public /8 but 0/8, as one AllowedIPs value; `except` left out too.
QString slash8s(int except = -1) {
    QStringList out;
    for (int i = 1; i < 256; ++i)
        if (i != except)
            out << QStringLiteral("%1.0.0.0/8").arg(i);
    return out.join(", ");
}

QString globalUnicastSlash8s() {
    QStringList out;
    for (int i = 0x20; i <= 0x3f; ++i)
        out << QStringLiteral("%1::/8").arg(i << 8, 0, 16);
    return out.join(", ");
}

} // namespace

TEST_F(TwoUsersTest, ManySlash8sNeverTakeAnotherUsersFullTunnel) {
    startFullTunnelOfA();
    const QString moreThanASplitTunnel = "your VPNs together would route more of the public internet than may go beside it";
    struct Case {
        QString address;
        QString allowed;
    };
    const QList<Case> wide = {
        {"10.77.1.2/32", slash8s()},
        {"10.77.1.2/32", slash8s(198)}, // all but A's endpoint's
        {"fd77::2/128", globalUnicastSlash8s()},
    };
    const int step = as(userB, [&](RawClient &c) {
        int n = 0;
        for (const Case &k : wide) {
            const QCborMap r = saveAndStart(c, text(p1, k.address, k.allowed), QStringLiteral("W%1").arg(++n));
            if (r.value("ok").toBool() || !errorOf(r).contains(moreThanASplitTunnel))
                return n;
        }
        // A split tunnel with a company's public /16 and a public host starts;
        // the wide set by a live update is refused and changes nothing.
        const QString split = "198.19.1.1/32, 203.0.0.0/16, 8.8.4.4/32";
        if (!saveAndStart(c, text(p1, "10.77.1.2/32", split), "S").value("ok").toBool())
            return 10;
        if (!c.waitStatus(configIdOf(c, "S"), VpnStatus::connected))
            return 11;
        if (!refused(update(c, "S", text(p1, "10.77.1.2/32", split + ", " + slash8s())), "more of the public internet"))
            return 12;
        // Another public /16 and host, and a private network, by a live update.
        if (!update(c, "S", text(p1, "10.77.1.2/32", split + ", 10.88.0.0/16, 203.1.0.0/16, 9.9.9.9/32")).startsWith('\x01'))
            return 13;
        return 0;
    });
    EXPECT_EQ(step, 0) << "B's probe failed at step " << step;
    const QString bIf = lab.daemonInterface(1);
    EXPECT_TRUE(route("8.8.8.8").contains(lab.daemonInterface(0))) << route("8.8.8.8").toStdString();
    for (const char *viaB : {"203.0.7.7", "8.8.4.4", "203.1.7.7", "9.9.9.9"})
        EXPECT_TRUE(route(viaB).contains(bIf)) << viaB << ": " << route(viaB).toStdString();
    EXPECT_FALSE(lab.inB({"ip", "route", "show"}).out.contains("1.0.0.0/8"));
    EXPECT_FALSE(lab.inB({"ip", "-6", "route", "show"}).out.contains("2000::/8"));

    // A's full tunnel still starts beside B's split tunnel, and A hears of B's routes.
    const int again = as(userA, [&](RawClient &c) {
        const QString id = configIdOf(c, "A");
        if (c.status(id) != VpnStatus::connected)
            return 1;
        c.callOn("stop", id);
        if (!c.waitStatus(id, VpnStatus::disconnected))
            return 2;
        const QCborMap r = c.callOn("start", id);
        if (!r.value("ok").toBool())
            return 3;
        const QString notice = r.value("notice").toString();
        // Public networks only: the private one is no way around A's tunnel.
        if (!notice.contains("203.0.0.0/16") || !notice.contains("8.8.4.4/32") || notice.contains("10.88.0.0/16"))
            return 4;
        return c.waitStatus(id, VpnStatus::connected) ? 0 : 5;
    });
    EXPECT_EQ(again, 0) << "A's restart failed at step " << again;
}

namespace {

enum class Service { healthy, pausedUntilTheSenderHasGone };

// A's On-Demand tunnel, started while polkit allowed A, and then polkit
// refuses A. The app's Fully Quit writes a user's stop and ends without
// waiting for the answer.
class OwnStopTest : public TwoUsersTest, public ::testing::WithParamInterface<Service> {};

} // namespace

TEST_P(OwnStopTest, AUsersStopFromAProcessThatHasEndedIsCarriedOut) {
    const QString wg = text(p0, "10.60.0.2/32", p0.tunnelAddress + "/32");
    const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString id;
    {
        // The pipe carries the configuration's id out of A's process.
        int ids[2];
        ASSERT_EQ(::pipe(ids), 0);
        const int step = as(userA, [&](RawClient &c) {
            ::close(ids[0]);
            const QCborMap saved = c.save(wireGuardRecord(wg, profile, /*onDemand*/ true));
            const QString mine = saved.value("config").toMap().value("id").toString();
            if (mine.isEmpty())
                return 1;
            if (!c.waitEvent(mine, VpnStatus::connected, int(kStateTimeout * 1000)))
                return 2;
            const QByteArray out = mine.toUtf8();
            return ::write(ids[1], out.constData(), size_t(out.size())) == out.size() ? 0 : 3;
        });
        ::close(ids[1]);
        char buf[256] = {};
        const ssize_t n = ::read(ids[0], buf, sizeof buf - 1);
        ::close(ids[0]);
        ASSERT_EQ(step, 0) << "A's start failed at step " << step << "\n" << lab.daemonLog().toStdString();
        ASSERT_GT(n, 0);
        id = QString::fromUtf8(buf, int(n));
    }
    ASSERT_TRUE(tunnelInterfaceExists());
    authority.allowed.remove(qint32(userA));
    const qsizetype checks = authority.checks.size();

    // Another user's stop finds no such configuration, by id or by profile.
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!c.call("stop", userStop("config", id)).value("ok").toBool())
                      return 1;
                  return c.call("stop", userStop("profile", profile)).value("ok").toBool() ? 0 : 2;
              }),
              0);
    ASSERT_EQ(as(userA, [&](RawClient &c) {
                  if (c.status(id) != VpnStatus::connected)
                      return 1;
                  return onDemandOf(c, id) == true ? 0 : 2;
              }),
              0)
        << "another user's stop reached A's tunnel";

    // A process of A's that stays, to hear the tunnel end.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t watcher = startAs(userA, [&](RawClient &c) {
        ::close(ready[0]);
        if (c.status(id) != VpnStatus::connected)
            return 1;
        if (::write(ready[1], "r", 1) != 1)
            return 2;
        if (!c.waitEvent(id, VpnStatus::disconnected, int(kStateTimeout * 1000)))
            return 3;
        return onDemandOf(c, id) == false ? 0 : 4;
    });
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1) << "A's watcher did not start";
    ::close(ready[0]);

    std::optional<PausedProcess> paused;
    if (GetParam() == Service::pausedUntilTheSenderHasGone) {
        paused.emplace(daemon->processId());
        ASSERT_TRUE(paused->paused());
    }
    // Written, and gone: nobody waits for the answer.
    const QCborMap stop = userStop("config", id);
    EXPECT_EQ(as(userA, [&](RawClient &c) { return c.sendAll({stop}).size() == 1 ? 0 : 1; }), 0);
    if (paused)
        paused->resume();

    EXPECT_EQ(waitChild(watcher), 0) << lab.daemonLog().toStdString();
    EXPECT_FALSE(tunnelInterfaceExists());
    EXPECT_FALSE(lab.daemonLog().contains("Refused \"stop\"")) << lab.daemonLog().toStdString();
    EXPECT_EQ(authority.checks.size(), checks) << "polkit was asked about a stop";
}

INSTANTIATE_TEST_SUITE_P(Service, OwnStopTest,
                         ::testing::Values(Service::healthy, Service::pausedUntilTheSenderHasGone),
                         [](const auto &info) {
                             return info.param == Service::healthy ? std::string("Healthy")
                                                                   : std::string("PausedUntilTheSenderHasGone");
                         });

namespace {
enum class Overtaken { heldPermission, pausedService };

// A start, and a save that switches On-Demand on, that A wrote before A's
// own stop on the same connection, while polkit held its answer or the
// daemon was paused: the stop cancels them, however late polkit says yes,
// and no tunnel comes up.
class StopFirstTest : public TwoUsersTest, public ::testing::WithParamInterface<Overtaken> {
protected:
    // A's request and stop written together; the request's reply code
    // (0 for ok), or -1 when a step failed.
    int writeThenStop(const QCborMap &request, const QString &id) {
        std::optional<PausedProcess> paused;
        if (GetParam() == Overtaken::pausedService) {
            paused.emplace(daemon->processId());
            if (!paused->paused())
                return -1;
        }
        authority.holdAnswers = GetParam() == Overtaken::heldPermission;
        int code[2];
        if (::pipe(code) != 0)
            return -1;
        const pid_t writer = startAs(userA, [&](RawClient &c) {
            ::close(code[0]);
            QCborMap sent = request;
            sent.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
            sent.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + 60'000);
            const QList<qint64> ids = c.sendAll({sent, userStop("config", id)});
            if (ids.size() != 2)
                return 1;
            const QList<QCborMap> replies = c.replies(ids);
            if (!replies[1].value("ok").toBool())
                return 2;
            const qint8 got = replies[0].value("ok").toBool()
                                  ? 0
                                  : qint8(tunnelproto::errorFromCbor(replies[0].value("error").toMap()).code());
            return ::write(code[1], &got, 1) == 1 ? 0 : 3;
        });
        ::close(code[1]);
        if (paused) {
            // Long enough that the stop's send time is well before the daemon reads either.
            ::usleep(300'000);
            paused->resume();
        }
        const int step = waitChild(writer);
        qint8 got = -1;
        if (::read(code[0], &got, 1) != 1 || step != 0)
            got = -1;
        ::close(code[0]);
        // polkit says yes now; a later request's answer comes after it.
        authority.holdAnswers = false;
        authority.release();
        const int marker = as(userA, [&](RawClient &c) {
            TunnelConfiguration off = wireGuardRecord(text(p0, "10.60.0.2/32", p0.tunnelAddress + "/32"), "off");
            off.enabled = false;
            const QString offId = c.save(off).value("config").toMap().value("id").toString();
            return !offId.isEmpty() && c.callOn("start", offId).value("error").isMap() ? 0 : 1;
        });
        return marker == 0 ? got : -1;
    }
};
} // namespace

TEST_P(StopFirstTest, AUsersStopCancelsTheStartAndOnDemandSwitchWrittenBeforeIt) {
    const QString wg = text(p0, "10.60.0.2/32", p0.tunnelAddress + "/32");
    struct Case {
        const char *name;
        bool onDemandSave;
    };
    for (const Case &k : {Case{"start", false}, Case{"save with On-Demand on", true}}) {
        SCOPED_TRACE(k.name);
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = textFrom(userA, [&](RawClient &c) {
            return c.save(wireGuardRecord(wg, profile)).value("config").toMap().value("id").toString();
        });
        ASSERT_FALSE(id.isEmpty());
        QCborMap request;
        if (k.onDemandSave) {
            TunnelConfiguration on = wireGuardRecord(wg, profile, /*onDemand*/ true);
            on.id = id;
            request.insert(QStringLiteral("op"), QStringLiteral("save"));
            request.insert(QStringLiteral("config"), tunnelproto::configToCbor(on));
        } else {
            request.insert(QStringLiteral("op"), QStringLiteral("start"));
            request.insert(QStringLiteral("config"), id);
        }

        EXPECT_EQ(writeThenStop(request, id), int(vpnerr::requestCancelled)) << lab.daemonLog().toStdString();
        EXPECT_EQ(as(userA, [&](RawClient &c) {
                      if (c.status(id) != VpnStatus::disconnected)
                          return 1;
                      return onDemandOf(c, id) == false ? 0 : 2;
                  }),
                  0);
        EXPECT_FALSE(tunnelInterfaceExists());
        EXPECT_FALSE(lab.daemonLog().contains(QStringLiteral("Tunnel %1 of uid %2: connecting").arg(id).arg(userA).toUtf8()))
            << lab.daemonLog().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Overtaken, StopFirstTest,
                         ::testing::Values(Overtaken::heldPermission, Overtaken::pausedService),
                         [](const auto &info) {
                             return info.param == Overtaken::heldPermission ? std::string("HeldPermission")
                                                                            : std::string("PausedService");
                         });

// A stop the app's previous run wrote, read first, then the relaunched
// app's Connect on a connection of its own: the start runs.
TEST_F(TwoUsersTest, AStartSentAfterAnOwedStopRuns) {
    const QString wg = text(p0, "10.60.0.2/32", p0.tunnelAddress + "/32");
    ASSERT_EQ(as(userA, [&](RawClient &c) {
                  const QString id = c.save(wireGuardRecord(wg, "owed")).value("config").toMap().value("id").toString();
                  return !id.isEmpty() && c.callAll({userStop("config", id)}).value(0).value("ok").toBool() ? 0 : 1;
              }),
              0);
    ASSERT_EQ(as(userA, [&](RawClient &c) {
                  const QString id = configIdOf(c, "owed");
                  QCborMap start;
                  start.insert(QStringLiteral("config"), id);
                  start.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
                  start.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + 10'000);
                  if (!c.call("start", start).value("ok").toBool())
                      return 1;
                  return c.waitEvent(id, VpnStatus::connected, int(kStateTimeout * 1000)) ? 0 : 2;
              }),
              0)
        << lab.daemonLog().toStdString();
    EXPECT_TRUE(tunnelInterfaceExists());
}

namespace {
// Private /24s, as a long split-tunnel list: enough that the daemon weighs
// the text on a worker for a while.
QString manyPrivateNetworks(int count) {
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QStringLiteral("10.%1.%2.0/24").arg(100 + i / 256).arg(i % 256);
    return out.join(QStringLiteral(", "));
}
QCborMap sentNow(QCborMap request) {
    request.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
    request.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + 10'000);
    return request;
}

enum class Reading { paused, onItsWorker };

// A first connect's save (On-Demand on, nothing stored of its profile yet)
// on one connection, and the user's stop by profile written after it on
// another, as a relaunched app's Fully Quit writes it beside what an
// earlier instance left: with the daemon paused while both are written, or
// with the save large enough to be weighed on a worker while the stop is
// read.
class FirstSaveStopTest : public TwoUsersTest, public ::testing::WithParamInterface<Reading> {};
} // namespace

TEST_P(FirstSaveStopTest, AStopByProfileLeavesNothingOfAFirstSaveWrittenBeforeIt) {
    const bool onItsWorker = GetParam() == Reading::onItsWorker;
    const QString allowed = p0.tunnelAddress + "/32" + (onItsWorker ? ", " + manyPrivateNetworks(9000) : QString());
    const QString wg = text(p0, "10.60.0.2/32", allowed);
    const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qsizetype checks = authority.checks.size();
    std::optional<PausedProcess> paused;
    if (!onItsWorker) {
        paused.emplace(daemon->processId());
        ASSERT_TRUE(paused->paused());
    }
    int code[2];
    ASSERT_EQ(::pipe(code), 0);
    const pid_t writer = startAs(userA, [&](RawClient &saver) {
        ::close(code[0]);
        RawClient stopper(lab.socketPath);
        if (!stopper.isConnected())
            return 1;
        QCborMap save;
        save.insert(QStringLiteral("op"), QStringLiteral("save"));
        save.insert(QStringLiteral("config"), tunnelproto::configToCbor(wireGuardRecord(wg, profile, /*onDemand*/ true)));
        const QList<qint64> saved = saver.sendAll({sentNow(save)});
        if (saved.size() != 1)
            return 2;
        if (!onItsWorker)
            ::usleep(50'000);
        const QList<qint64> stopped = stopper.sendAll({userStop("profile", profile)});
        if (stopped.size() != 1 || !stopper.replies(stopped).value(0).value("ok").toBool())
            return 3;
        const QCborMap reply = saver.replies(saved).value(0);
        const qint8 got = reply.value("ok").toBool()
                              ? 0
                              : qint8(tunnelproto::errorFromCbor(reply.value("error").toMap()).code());
        return ::write(code[1], &got, 1) == 1 ? 0 : 4;
    });
    ::close(code[1]);
    if (paused) {
        // Long enough that both were sent well before the daemon reads either.
        ::usleep(300'000);
        paused->resume();
    }
    ASSERT_EQ(waitChild(writer), 0) << lab.daemonLog().toStdString();
    qint8 got = -1;
    ASSERT_EQ(::read(code[0], &got, 1), 1);
    ::close(code[0]);
    // Cancelled; or, where the save was carried out before the stop was
    // read, ended by it with On-Demand off.
    EXPECT_TRUE(got == qint8(vpnerr::requestCancelled) || got == 0) << int(got);
    if (got == qint8(vpnerr::requestCancelled))
        EXPECT_EQ(authority.checks.size(), checks) << "polkit was asked about a cancelled save";
    EXPECT_EQ(as(userA, [&](RawClient &c) {
                  const QString id = configIdOf(c, profile);
                  if (id.isEmpty())
                      return 0;
                  if (!c.waitStatus(id, VpnStatus::disconnected, int(kStateTimeout * 1000)))
                      return 1;
                  return onDemandOf(c, id) == false ? 0 : 2;
              }),
              0)
        << lab.daemonLog().toStdString();
    EXPECT_FALSE(tunnelInterfaceExists());
}

INSTANTIATE_TEST_SUITE_P(Reading, FirstSaveStopTest, ::testing::Values(Reading::paused, Reading::onItsWorker),
                         [](const auto &info) {
                             return info.param == Reading::paused ? std::string("Paused") : std::string("OnItsWorker");
                         });

// A tunnel up; on one connection a large save of another configuration and
// then the user's stop of the tunnel, on another a start of it written just
// after: the start, read first, finds the run up and keeps it from the stop
// written before it.
TEST_F(TwoUsersTest, AStartWrittenAfterAStopKeepsTheRunItFinds) {
    const QString wg = text(p0, "10.60.0.2/32", p0.tunnelAddress + "/32");
    const QString big = text(p1, "10.61.0.2/32", p1.tunnelAddress + "/32, " + manyPrivateNetworks(9000));
    const QString id = textFrom(userA, [&](RawClient &c) {
        const QCborMap started = saveAndStart(c, wg, "up");
        const QString mine = configIdOf(c, "up");
        return started.value("ok").toBool() && c.waitEvent(mine, VpnStatus::connected, int(kStateTimeout * 1000))
                   ? mine
                   : QString();
    });
    ASSERT_FALSE(id.isEmpty()) << lab.daemonLog().toStdString();
    EXPECT_EQ(as(userA, [&](RawClient &first) {
                  RawClient second(lab.socketPath);
                  if (!second.isConnected())
                      return 1;
                  QCborMap save;
                  save.insert(QStringLiteral("op"), QStringLiteral("save"));
                  save.insert(QStringLiteral("config"), tunnelproto::configToCbor(wireGuardRecord(big, "big")));
                  const QList<qint64> written = first.sendAll({sentNow(save), userStop("config", id)});
                  ::usleep(5000);
                  QCborMap start;
                  start.insert(QStringLiteral("op"), QStringLiteral("start"));
                  start.insert(QStringLiteral("config"), id);
                  const QList<qint64> again = second.sendAll({sentNow(start)});
                  if (written.size() != 2 || again.size() != 1)
                      return 2;
                  if (!second.replies(again).value(0).value("ok").toBool())
                      return 3;
                  const QList<QCborMap> replies = first.replies(written);
                  if (!replies.value(0).value("ok").toBool() || !replies.value(1).value("ok").toBool())
                      return 4;
                  return second.waitStatus(id, VpnStatus::connected, int(kStateTimeout * 1000)) ? 0 : 5;
              }),
              0)
        << lab.daemonLog().toStdString();
    EXPECT_TRUE(tunnelInterfaceExists());
}

// The other order: B's /8s are there first (all but 10/8). A's full tunnel
// is not kept down by them; A is told which networks its traffic misses.
TEST_F(TwoUsersTest, AFullTunnelStartsBesideAnotherUsersRoutesAndSaysSo) {
    const QString wide = text(p1, "10.77.1.2/32", slash8s(10));
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!saveAndStart(c, wide, "W").value("ok").toBool())
                      return 1;
                  return c.waitStatus(configIdOf(c, "W"), VpnStatus::connected, int(kManyRoutesTimeout * 1000)) ? 0 : 2;
              }),
              0);
    const QString full = fullText();
    const int step = as(userA, [&](RawClient &c) {
        const QCborMap r = saveAndStart(c, full, "A");
        if (!r.value("ok").toBool())
            return 1;
        const QString notice = r.value("notice").toString();
        if (!notice.startsWith("Traffic to 1.0.0.0/8, 2.0.0.0/8") || !notice.contains("leaves through another user's VPN"))
            return 2;
        return c.waitStatus(configIdOf(c, "A"), VpnStatus::connected) ? 0 : 3;
    });
    EXPECT_EQ(step, 0) << "A's probe failed at step " << step;
    EXPECT_TRUE(lab.daemonLog().contains("leaves through another user's VPN")) << "the daemon did not log it";
}

// An address on a tunnel is local for the whole machine: a live update
// passes the same address checks as a start, with the same reason.
TEST_F(TwoUsersTest, ALiveUpdateRunsTheAddressChecksOfAStart) {
    ASSERT_TRUE(lab.inB({"ip", "address", "add", "10.77.0.1/24", "dev", "tvb" + lab.sfx}).ok()) << "no LAN";
    const QString inUse = "is already in use on this computer's network";
    const int step = as(userB, [&](RawClient &c) {
        if (!saveAndStart(c, text(p1, "10.66.0.2/32", "198.19.1.1/32"), "S").value("ok").toBool())
            return 1;
        if (!c.waitStatus(configIdOf(c, "S"), VpnStatus::connected))
            return 2;
        const QByteArray lanHost = update(c, "S", text(p1, "10.66.0.2/32, 10.77.0.5/32", "198.19.1.1/32"));
        if (!refused(lanHost, "The address 10.77.0.5 on tvb"))
            return 3;
        const QByteArray local = update(c, "S", text(p1, "10.66.0.2/32, 10.77.0.1/32", "198.19.1.1/32"));
        if (!refused(local, "The address 10.77.0.1 on tvb"))
            return 4;
        // The start of the same address fails with the same text.
        if (!saveAndStart(c, text(p1, "10.77.0.5/32", "198.19.1.1/32"), "L").value("ok").toBool())
            return 5;
        const QString id = configIdOf(c, "L");
        if (!c.waitStatus(id, VpnStatus::disconnected))
            return 6;
        const QCborMap last = c.callOn("lastError", id).value("error").toMap();
        if (last.value("message").toString() != QString::fromUtf8(lanHost.mid(1)) || last.value("code").toInteger() != 10)
            return 7;
        return c.status(configIdOf(c, "S")) == VpnStatus::connected ? 0 : 8;
    });
    EXPECT_EQ(step, 0) << "B's probe failed at step " << step;
    const QString onB = QString::fromUtf8(lab.inB({"ip", "-o", "address", "show", "dev", lab.daemonInterface(0)}).out);
    EXPECT_TRUE(onB.contains("10.66.0.2")) << onB.toStdString();
    EXPECT_FALSE(onB.contains("10.77.0.")) << onB.toStdString();
    EXPECT_TRUE(route("10.77.0.5").contains("tvb" + lab.sfx)) << route("10.77.0.5").toStdString();
}

TEST_F(TwoUsersTest, NoTunnelTakesAnotherUsersNameServer) {
    startFullTunnelOfA();
    const int step = as(userB, [&](RawClient &c) {
        const QCborMap r = saveAndStart(c, text(p1, "10.64.0.1/32", "198.19.1.1/32"), "D");
        if (r.value("ok").toBool() || !errorOf(r).contains("would take the name server 10.64.0.1"))
            return 1;
        if (!saveAndStart(c, text(p1, "10.66.0.2/32", "198.19.1.1/32"), "S").value("ok").toBool())
            return 2;
        if (!c.waitStatus(configIdOf(c, "S"), VpnStatus::connected))
            return 3;
        if (!refused(update(c, "S", text(p1, "10.66.0.2/32, 10.64.0.1/32", "198.19.1.1/32")),
                     "would take the name server 10.64.0.1"))
            return 4;
        return 0;
    });
    EXPECT_EQ(step, 0) << "B's probe failed at step " << step;
    EXPECT_FALSE(lab.inB({"ip", "address", "show"}).out.contains("10.64.0.1"));
    EXPECT_TRUE(resolvContent().contains("10.64.0.1")) << "A's resolver is not in place";
}

// The kernel puts each interface address's network into the main table,
// whatever `Table` says: a short prefix would take A's traffic as surely as
// a route. A private address with its small private network stays fine.
TEST_F(TwoUsersTest, AnAddressNetworkNeverTakesAnotherUsersFullTunnel) {
    startFullTunnelOfA();
    const char *allOfIt = "carries all its traffic";
    struct Case {
        QString address;
        QString allowed;
        QString extra;
    };
    const QList<Case> wide = {
        {"172.16.0.1/1", "0.0.0.0/0", "Table = off"},
        {"100.64.0.1/2, 172.16.0.1/1", "0.0.0.0/0", "Table = off"},
        {"172.16.0.1/1", "10.201.9.0/24", ""}, // the automatic table, private routes
    };
    const int step = as(userB, [&](RawClient &c) {
        int n = 0;
        for (const Case &k : wide) {
            const QCborMap r = saveAndStart(c, text(p1, k.address, k.allowed, k.extra), QStringLiteral("W%1").arg(++n));
            if (r.value("ok").toBool() || !errorOf(r).contains(allOfIt))
                return n;
        }
        if (!saveAndStart(c, text(p1, "10.201.2.2/24", "198.19.1.1/32"), "S").value("ok").toBool())
            return 10;
        if (!c.waitStatus(configIdOf(c, "S"), VpnStatus::connected))
            return 11;
        for (const Case &k : wide)
            if (!refused(update(c, "S", text(p1, "10.201.2.2/24, " + k.address, k.allowed, k.extra)), allOfIt))
                return 12 + int(&k - wide.data());
        return c.status(configIdOf(c, "S")) == VpnStatus::connected ? 0 : 20;
    });
    EXPECT_EQ(step, 0) << "B's probe failed at step " << step;
    const QString table = QString::fromUtf8(lab.inB({"ip", "route", "show"}).out);
    EXPECT_FALSE(table.contains("128.0.0.0/1") || table.contains("64.0.0.0/2")) << table.toStdString();
    EXPECT_FALSE(lab.inB({"ip", "address", "show"}).out.contains("172.16.0.1"));
    for (const char *viaA : {"203.0.113.5", "1.1.1.1", "172.16.0.9"})
        EXPECT_TRUE(route(viaA).contains(lab.daemonInterface(0))) << viaA << ": " << route(viaA).toStdString();
    EXPECT_TRUE(route("10.201.2.9").contains(lab.daemonInterface(1))) << route("10.201.2.9").toStdString();
}

// Many tunnels, each well under the bound, are weighed together: once B's
// sum passes it, the next tunnel or a live update that adds to it is refused.
TEST_F(TwoUsersTest, StackedTunnelsNeverTakeAnotherUsersFullTunnel) {
    startFullTunnelOfA();
    const char *over = "your VPNs together would route more of the public internet than may go beside it";
    // Eight public /11s fill one /8: the bound itself.
    QStringList eighths;
    for (int i = 0; i < 8; ++i)
        eighths << QStringLiteral("11.%1.0.0/11").arg(i * 32);
    const int step = as(userB, [&](RawClient &c) {
        for (int i = 0; i < eighths.size(); ++i) {
            const QString profile = QStringLiteral("T%1").arg(i);
            const QString address = QStringLiteral("10.77.%1.2/32").arg(i);
            const QString routes = QStringLiteral("%1, 10.78.%2.0/24").arg(eighths[i]).arg(i); // private ones count for nothing
            if (!saveAndStart(c, text(p1, address, routes), profile).value("ok").toBool())
                return 1 + i;
            if (!c.waitStatus(configIdOf(c, profile), VpnStatus::connected))
                return 20 + i;
        }
        const QCborMap more = saveAndStart(c, text(p1, "10.77.9.2/32", "12.0.0.0/11"), "More");
        if (more.value("ok").toBool() || !errorOf(more).contains(over))
            return 40;
        const QCborMap byAddress = saveAndStart(c, text(p1, "172.16.0.1/11", "10.79.0.0/16"), "ByAddress");
        if (byAddress.value("ok").toBool() || !errorOf(byAddress).contains(over))
            return 41;
        if (!refused(update(c, "T0", text(p1, "10.77.0.2/32", eighths[0] + ", 12.0.0.0/24")), over))
            return 42;
        // What B already routes, again, adds nothing.
        if (!saveAndStart(c, text(p1, "10.77.10.2/32", "11.0.0.0/8"), "Again").value("ok").toBool())
            return 43;
        return 0;
    });
    EXPECT_EQ(step, 0) << "B's probe failed at step " << step;
    const QString table = QString::fromUtf8(lab.inB({"ip", "route", "show"}).out);
    EXPECT_FALSE(table.contains("12.0.0.0") || table.contains("172.0.0.0/11")) << table.toStdString();
    for (const char *viaA : {"12.0.0.9", "8.8.8.8", "172.0.0.9"})
        EXPECT_TRUE(route(viaA).contains(lab.daemonInterface(0))) << viaA << ": " << route(viaA).toStdString();
    EXPECT_FALSE(route("11.200.0.9").contains(lab.daemonInterface(0))) << route("11.200.0.9").toStdString();
}

// B's address networks were there first and take most of the internet; A's
// full tunnel is not kept down by them, and A is told of each of them.
TEST_F(TwoUsersTest, AFullTunnelIsToldOfAnotherUsersAddressNetworks) {
    const QString prefixes = "128.0.0.1/1, 64.0.0.1/2, 32.0.0.1/3, 16.0.0.1/4, 4.0.0.1/6, 2.0.0.1/7, 1.0.0.1/8, 2000::1/3";
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!saveAndStart(c, text(p1, prefixes, "198.19.1.1/32", "Table = off"), "W").value("ok").toBool())
                      return 1;
                  return c.waitStatus(configIdOf(c, "W"), VpnStatus::connected) ? 0 : 2;
              }),
              0);
    ASSERT_TRUE(route("203.0.113.5").contains(lab.daemonInterface(0))) << "B's networks are not in place";
    const QString full = fullText();
    const QString named = "Traffic to 128.0.0.0/1, 64.0.0.0/2, 32.0.0.0/3, 16.0.0.0/4, 4.0.0.0/6, 2.0.0.0/7, 1.0.0.0/8, "
                          "2000::/3 leaves through another user's VPN";
    const int step = as(userA, [&](RawClient &c) {
        const QCborMap r = saveAndStart(c, full, "A");
        if (!r.value("ok").toBool())
            return 1;
        if (!r.value("notice").toString().startsWith(named))
            return 2;
        const QString id = configIdOf(c, "A");
        c.callOn("stop", id);
        if (!c.waitStatus(id, VpnStatus::disconnected))
            return 3;
        // And on every start.
        return c.callOn("start", id).value("notice").toString().startsWith(named) ? 0 : 4;
    });
    EXPECT_EQ(step, 0) << "A's probe failed at step " << step;
}

// A save changes what a running tunnel's next start runs, not what its live
// updates are weighed, permitted and timed as: B saves one field the checks
// read (the provider among them) into each running split tunnel, then sends
// an update that would take A's traffic or resolver.
TEST_F(TwoUsersTest, ASaveWhileATunnelRunsNeverEasesTheChecksOfItsLiveUpdates) {
    startFullTunnelOfA();
    const QString takeOver = "Another user's VPN is active";
    const QString over = "your VPNs together would route more of the public internet than may go beside it";
    const QString host = "198.19.1.1/32";
    QStringList upperQuarter; // 64.0.0.0/2 as /8s: no default-route claim, but far too much
    for (int i = 64; i < 128; ++i)
        upperQuarter << QStringLiteral("%1.0.0.0/8").arg(i);
    auto address = [](int n) { return QStringLiteral("10.77.%1.2/32").arg(n); };
    struct Case {
        const char *field;
        QString running;
        std::optional<QString> saved; // none: an OpenVPN configuration
        QString update;
        QString refusal;
    };
    const QList<Case> cases = {
        {"provider", text(p1, address(1), host), std::nullopt,
         text(p1, address(1), "0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1", "DNS = 10.201.2.1"), takeOver},
        {"AllowedIPs", text(p1, address(2), host), text(p1, address(2), host + ", " + slash8s(10)),
         text(p1, address(2), host + ", " + slash8s(10)), over},
        // Off the main table while it runs.
        {"Table", text(p1, address(3), host + ", " + slash8s(10), "Table = off"),
         text(p1, address(3), host + ", " + slash8s(10)), text(p1, address(3), host + ", " + slash8s(10)), over},
        {"DNS", text(p1, address(4), host), text(p1, address(4), host, "DNS = 10.201.2.1"),
         text(p1, address(4), host, "DNS = 10.201.2.1"), takeOver},
        // The network of 64.0.0.1/2 holds all of the update's routes.
        {"Address", text(p1, address(5), host), text(p1, address(5) + ", 64.0.0.1/2", host),
         text(p1, address(5), host + ", " + upperQuarter.join(", ")), over},
    };
    auto profile = [](const Case &k) { return QStringLiteral("F-%1").arg(QString::fromLatin1(k.field)); };
    // The update's reply; with `late`, one whose sender gave up 5 s ago.
    auto send = [](RawClient &c, const QString &id, const QString &wg, bool late) {
        QCborMap args;
        args.insert(QStringLiteral("config"), id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + wg.toUtf8());
        if (late)
            args.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() - 5000);
        return c.call("message", args).value("reply").toByteArray();
    };
    const int step = as(userB, [&](RawClient &c) {
        int n = 0;
        for (const Case &k : cases) {
            n += 10;
            if (!saveAndStart(c, k.running, profile(k)).value("ok").toBool())
                return n + 1;
            const QString id = configIdOf(c, profile(k));
            if (!c.waitStatus(id, VpnStatus::connected))
                return n + 2;
            TunnelConfiguration record = wireGuardRecord(k.saved.value_or(QString()), profile(k));
            record.id = id;
            if (!k.saved) {
                record.protocol->providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
                record.protocol->providerConfiguration = {
                    {"ovpn", "client\ndev tun\nremote 198.18.0.1 1194\nnobind\n"}, {"profileId", profile(k)}};
            }
            if (!c.save(record).value("ok").toBool() || c.status(id) != VpnStatus::connected)
                return n + 3;
            if (!refused(send(c, id, k.update, false), k.refusal.toUtf8().constData()))
                return n + 4;
            if (!refused(send(c, id, k.update, true), "The request came after the app stopped waiting for it"))
                return n + 5;
        }
        return 0;
    });
    ASSERT_EQ(step, 0) << "B's probe failed at step " << step;

    authority.allowed.remove(qint32(userB));
    const int unpermitted = as(userB, [&](RawClient &c) {
        int n = 0;
        for (const Case &k : cases) {
            ++n;
            const QString id = configIdOf(c, profile(k));
            if (!refused(send(c, id, k.update, false), "Not permitted to change this computer's network"))
                return n;
            if (c.status(id) != VpnStatus::connected)
                return 10 + n;
        }
        return 0;
    });
    EXPECT_EQ(unpermitted, 0) << "B's probe out of the manager group failed at step " << unpermitted;

    for (const char *viaA : {"8.8.8.8", "1.1.1.1", "64.0.0.9"})
        EXPECT_TRUE(route(viaA).contains(lab.daemonInterface(0))) << viaA << ": " << route(viaA).toStdString();
    const QString table = QString::fromUtf8(lab.inB({"ip", "route", "show"}).out);
    EXPECT_FALSE(table.contains("0.0.0.0/1") || table.contains("128.0.0.0/1") || table.contains("1.0.0.0/8") ||
                 table.contains("64.0.0.0/8"))
        << table.toStdString();
    EXPECT_FALSE(lab.inB({"ip", "-6", "route", "show"}).out.contains("8000::/1"));
    EXPECT_FALSE(lab.inB({"ip", "address", "show"}).out.contains("64.0.0.1"));
    EXPECT_TRUE(resolvContent().contains("10.64.0.1")) << resolvContent().toStdString();
    EXPECT_FALSE(resolvContent().contains("10.201.2.1")) << resolvContent().toStdString();
}

// A tunnel that comes to carry all traffic by a live update or by On-Demand
// is told of B's public routes as a start is, and the daemon logs both.
TEST_F(TwoUsersTest, ATunnelMadeFullByALiveUpdateOrOnDemandIsToldOfAnotherUsersRoutes) {
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!saveAndStart(c, text(p1, "10.77.1.2/32", "8.0.0.0/8"), "B").value("ok").toBool())
                      return 1;
                  return c.waitStatus(configIdOf(c, "B"), VpnStatus::connected) ? 0 : 2;
              }),
              0);
    const QString full = fullText();
    const QString split = text(p0, "10.60.0.2/32", "198.19.0.1/32");
    const QString named = "Traffic to 8.0.0.0/8 leaves through another user's VPN on this computer";
    const int step = as(userA, [&](RawClient &c) {
        const QCborMap started = saveAndStart(c, split, "S");
        if (!started.value("ok").toBool() || started.contains(QStringLiteral("notice")))
            return 1;
        const QString id = configIdOf(c, "S");
        if (!c.waitStatus(id, VpnStatus::connected))
            return 2;
        QCborMap args;
        args.insert(QStringLiteral("config"), id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + full.toUtf8());
        const QCborMap updated = c.call("message", args);
        if (!updated.value("reply").toByteArray().startsWith('\x01'))
            return 3;
        if (!updated.value("notice").toString().startsWith(named))
            return 4;
        c.callOn("stop", id);
        if (!c.waitStatus(id, VpnStatus::disconnected))
            return 5;
        const QString onDemand = c.save(wireGuardRecord(full, "D", /*onDemand*/ true)).value("config").toMap().value("id").toString();
        QCborMap first;
        if (onDemand.isEmpty() || !c.waitEvent(onDemand, VpnStatus::connecting, 15000, &first))
            return 6;
        if (!first.value("notice").toString().startsWith(named))
            return 7;
        return c.waitStatus(onDemand, VpnStatus::connected) ? 0 : 8;
    });
    EXPECT_EQ(step, 0) << "A's probe failed at step " << step;
    EXPECT_EQ(lab.daemonLog().count("Traffic to 8.0.0.0/8 leaves through another user's VPN"), 2) << "the daemon did not log both";
}

// A's full tunnel, up before B's live update comes to route a public /8
// beside it, hears of it: a status event with the notice, which the daemon
// logs too.
TEST_F(TwoUsersTest, AFullTunnelIsToldWhenAnotherUsersLiveUpdateComesToRouteAPublicNetwork) {
    const QString before = text(p1, "10.77.1.2/32", "10.88.0.0/16");
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!saveAndStart(c, before, "B").value("ok").toBool())
                      return 1;
                  return c.waitStatus(configIdOf(c, "B"), VpnStatus::connected) ? 0 : 2;
              }),
              0);
    const QString full = fullText();
    const QString named = "Traffic to 9.0.0.0/8 leaves through another user's VPN on this computer";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // A stays connected and listens, on the connection it started from.
    const pid_t a = startAs(userA, [&](RawClient &c) {
        ::close(ready[0]);
        const QCborMap started = saveAndStart(c, full, "A");
        if (!started.value("ok").toBool() || started.contains(QStringLiteral("notice")))
            return 1;
        const QString id = configIdOf(c, "A");
        QCborMap event;
        if (!c.waitEvent(id, VpnStatus::connected, int(kStateTimeout * 1000), &event) ||
            event.contains(QStringLiteral("notice")))
            return 2;
        if (::write(ready[1], "r", 1) != 1)
            return 3;
        if (!c.waitEvent(id, VpnStatus::connected, int(kStateTimeout * 1000), &event))
            return 4;
        return event.value("notice").toString().startsWith(named) ? 0 : 5;
    });
    ::close(ready[1]);
    // Serving the fake polkit meanwhile, which A's start asks.
    bool up = false;
    QElapsedTimer waited;
    waited.start();
    while (!up && waited.elapsed() < kStateTimeout * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        if (::poll(&p, 1, 10) == 1)
            up = ::read(ready[0], &byte, 1) == 1;
        if (p.revents & POLLHUP)
            break;
    }
    ::close(ready[0]);
    ASSERT_TRUE(up) << "A's full tunnel did not come up: step " << waitChild(a);

    const QString after = text(p1, "10.77.1.2/32", "10.88.0.0/16, 9.0.0.0/8");
    EXPECT_EQ(as(userB, [&](RawClient &c) { return update(c, "B", after).startsWith('\x01') ? 0 : 1; }), 0)
        << "B's update was not taken";
    const int step = waitChild(a);
    EXPECT_EQ(step, 0) << "A's probe failed at step " << step;
    EXPECT_EQ(lab.daemonLog().count(named.toUtf8()), 1) << "the daemon did not log it";
    EXPECT_TRUE(route("9.9.9.9").contains(lab.daemonInterface(0))) << route("9.9.9.9").toStdString();
}

namespace {

// The tables the daemon's full tunnels route through, from the rules that
// send everything without their mark there.
QStringList automaticTables(NetLab &lab) {
    QStringList out;
    for (const char *family : {"-4", "-6"})
        for (const QString &line : QString::fromUtf8(lab.inB({"ip", family, "rule", "show"}).out).split('\n'))
            if (line.contains("not from all fwmark")) {
                const QStringList words = line.simplified().split(' ');
                out << words.value(words.indexOf("lookup") + 1);
            }
    out.removeDuplicates();
    return out;
}

} // namespace

// A routing table serves one tunnel: an empty numbered table and a full
// tunnel's automatic one never meet, whichever comes first, and A's traffic
// stays on A's interface.
TEST_F(TwoUsersTest, ARoutingTableServesOneTunnelWhicheverComesFirst) {
    const QString slash1s = "0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1";
    auto numbered = [&](const QString &table, const QString &allowed) {
        QString t = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.77.1.2/32\nTable = %2\n[Peer]\nPublicKey = %3\n"
                                   "Endpoint = 198.18.0.1:%4\n")
                        .arg(client.privateKey, table, p1.keys.publicKey)
                        .arg(p1.port);
        if (!allowed.isEmpty())
            t += "AllowedIPs = " + allowed + "\n";
        return t;
    };
    const QString ifB = lab.daemonInterface(0);
    const QString ifA = lab.daemonInterface(1);
    auto leavesThroughA = [&] {
        for (const char *address : {"8.8.8.8", "1.1.1.1"})
            EXPECT_TRUE(route(address).contains(ifA)) << address << ": " << route(address).toStdString();
        EXPECT_FALSE(route("2001:db8::8").contains(ifB)) << route("2001:db8::8").toStdString();
    };

    // B's empty table first.
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!saveAndStart(c, numbered("51820", {}), "B").value("ok").toBool())
                      return 1;
                  return c.waitStatus(configIdOf(c, "B"), VpnStatus::connected) ? 0 : 2;
              }),
              0);
    const QString full = fullText();
    for (const bool reconnect : {false, true}) {
        ASSERT_EQ(as(userA, [&](RawClient &c) {
                      if (!reconnect)
                          return saveAndStart(c, full, "A").value("ok").toBool() &&
                                         c.waitStatus(configIdOf(c, "A"), VpnStatus::connected)
                                     ? 0
                                     : 1;
                      const QString id = configIdOf(c, "A");
                      c.callOn("stop", id);
                      if (!c.waitStatus(id, VpnStatus::disconnected))
                          return 2;
                      return c.callOn("start", id).value("ok").toBool() && c.waitStatus(id, VpnStatus::connected) ? 0 : 3;
                  }),
                  0)
            << (reconnect ? "reconnect" : "start");
        const QStringList tables = automaticTables(lab);
        EXPECT_EQ(tables.size(), 1) << tables.join(' ').toStdString();
        EXPECT_FALSE(tables.contains("51820")) << (reconnect ? "reconnect" : "start");
        leavesThroughA();
    }
    // B's own table takes B's routes; nobody looks them up but B.
    ASSERT_EQ(as(userB, [&](RawClient &c) { return update(c, "B", numbered("51820", slash1s)).startsWith('\x01') ? 0 : 1; }), 0);
    const QString tableB = QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "table", "51820"}).out);
    EXPECT_TRUE(tableB.contains("0.0.0.0/1") && !tableB.contains(ifA)) << tableB.toStdString();
    leavesThroughA();
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  c.callOn("stop", configIdOf(c, "B"));
                  return c.waitStatus(configIdOf(c, "B"), VpnStatus::disconnected) ? 0 : 1;
              }),
              0);

    // A's table first: B may neither start with it nor move into it.
    ASSERT_EQ(as(userA, [&](RawClient &c) {
                  const QString id = configIdOf(c, "A");
                  c.callOn("stop", id);
                  if (!c.waitStatus(id, VpnStatus::disconnected))
                      return 1;
                  return c.callOn("start", id).value("ok").toBool() && c.waitStatus(id, VpnStatus::connected) ? 0 : 2;
              }),
              0);
    const QStringList tables = automaticTables(lab);
    ASSERT_EQ(tables.size(), 1) << tables.join(' ').toStdString();
    const QString tableA = tables.first();
    const QString inUse = "Routing table " + tableA + " is used by another VPN tunnel";
    const int step = as(userB, [&](RawClient &c) {
        const QCborMap start = saveAndStart(c, numbered(tableA, slash1s), "T");
        if (start.value("ok").toBool() || !errorOf(start).contains(inUse))
            return 1;
        if (!saveAndStart(c, text(p1, "10.77.1.2/32", "198.19.1.1/32"), "S").value("ok").toBool() ||
            !c.waitStatus(configIdOf(c, "S"), VpnStatus::connected))
            return 2;
        if (!refused(update(c, "S", numbered(tableA, slash1s)), inUse.toUtf8().constData()))
            return 3;
        return 0;
    });
    EXPECT_EQ(step, 0) << "B's probe failed at step " << step;
    const QString inTableA = QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "table", tableA}).out);
    EXPECT_FALSE(inTableA.contains("0.0.0.0/1") || inTableA.contains(ifB)) << inTableA.toStdString();
    leavesThroughA();
}

// A numbered table is checked at every live update, changed or not: its own
// routes are no reason to refuse, another program's are.
TEST_F(TwoUsersTest, ANumberedTableIsCheckedAtEveryLiveUpdate) {
    auto numbered = [&](const QString &allowed) {
        return text(p1, "10.77.1.2/32", allowed, "Table = 51830");
    };
    const int step = as(userB, [&](RawClient &c) {
        if (!saveAndStart(c, numbered("198.19.1.1/32"), "N").value("ok").toBool() ||
            !c.waitStatus(configIdOf(c, "N"), VpnStatus::connected))
            return 1;
        return update(c, "N", numbered("198.19.1.1/32, 198.19.1.2/32")).startsWith('\x01') ? 0 : 2;
    });
    ASSERT_EQ(step, 0) << "B's probe failed at step " << step;
    ASSERT_TRUE(lab.inB({"ip", "-4", "route", "add", "blackhole", "198.19.250.0/24", "table", "51830"}).ok());
    EXPECT_EQ(as(userB, [&](RawClient &c) {
                  return refused(update(c, "N", numbered("198.19.1.1/32")), "Routing table 51830 is already in use") ? 0 : 1;
              }),
              0);
    const QString table = QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "table", "51830"}).out);
    EXPECT_TRUE(table.contains("198.19.1.2") && table.contains("198.19.250.0/24")) << table.toStdString();
}

// Tables 51820 and 51821 are another program's (`taken`, run in namespace
// B): A's full tunnel gets another, and after its stop each `kept` command's
// output still holds its text.
void TwoUsersTest::expectTablesPassedOver(const QList<QStringList> &taken, const QList<std::pair<QStringList, QString>> &kept) {
    for (const QStringList &command : taken)
        ASSERT_TRUE(lab.inB(command).ok()) << command.join(' ').toStdString();
    startFullTunnelOfA();
    const QStringList tables = automaticTables(lab);
    ASSERT_EQ(tables.size(), 1) << tables.join(' ').toStdString();
    EXPECT_NE(tables.first(), "51820");
    EXPECT_NE(tables.first(), "51821");
    ASSERT_EQ(as(userA, [&](RawClient &c) {
                  c.callOn("stop", configIdOf(c, "A"));
                  return c.waitStatus(configIdOf(c, "A"), VpnStatus::disconnected) ? 0 : 1;
              }),
              0);
    for (const auto &[command, text] : kept)
        EXPECT_TRUE(lab.inB(command).out.contains(text.toUtf8())) << command.join(' ').toStdString();
}

// Routes that other software keeps in a table keep it from being handed out.
TEST_F(TwoUsersTest, AnAutomaticTableIsNeverOneWithOtherRoutes) {
    expectTablesPassedOver({{"ip", "-4", "route", "add", "blackhole", "198.19.250.0/24", "table", "51820"},
                            {"ip", "-6", "route", "add", "blackhole", "2001:db8:250::/48", "table", "51821"}},
                           {{{"ip", "-4", "route", "show", "table", "51820"}, "198.19.250.0/24"},
                            {{"ip", "-6", "route", "show", "table", "51821"}, "2001:db8:250::/48"}});
    EXPECT_TRUE(automaticTables(lab).isEmpty());
}

// A tunnel at the route bound holds nobody up: A's hellos are answered all
// through B's start, live update and stop of one, beside A's full tunnel.
// The limit leaves room for a busy machine; bench_tunneld_route_fairness
// measures the real figure.
TEST_F(TwoUsersTest, AnotherUsersTunnelAtTheRouteBoundHoldsNobodyUp) {
    startFullTunnelOfA();
    constexpr int kRouteBound = 10000; // the daemon's bound on AllowedIPs entries
    // Scaled where the whole machine is emulated (the kernel guest).
    const qint64 slowestHelloMs = 2000 * std::max(1, qEnvironmentVariableIntValue("TOVI_TEST_SLOWDOWN"));
    auto routes = [&](int second) {
        QStringList out{p1.tunnelAddress + "/32"};
        for (int i = 0; out.size() < kRouteBound; ++i)
            out << QStringLiteral("10.%1.%2.%3/32").arg(second).arg(i / 256).arg(i % 256);
        return out.join(", ");
    };
    const QString first = text(p1, "10.77.1.2/32", routes(200));
    const QString second = text(p1, "10.77.1.2/32", routes(201));

    int stop[2];
    int result[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(result), 0);
    const QString socket = lab.socketPath;
    // A's hellos until the test closes `stop`; then the slowest (ms) and how many.
    const pid_t hellos = netlab::startAs([&] {
        ::close(stop[1]);
        ::close(result[0]);
        RawClient c(socket);
        qint64 out[2] = {0, 0};
        for (;;) {
            pollfd ended{stop[0], POLLIN, 0};
            if (::poll(&ended, 1, 0) > 0)
                break;
            QElapsedTimer t;
            t.start();
            if (!c.call("hello", {}, 20000).value("ok").toBool())
                return 1;
            out[0] = std::max(out[0], t.elapsed());
            ++out[1];
            ::usleep(5000);
        }
        return ::write(result[1], out, sizeof out) == ssize_t(sizeof out) ? 0 : 2;
    }, userA);
    ::close(stop[0]);
    ::close(result[1]);

    const int step = as(userB, [&](RawClient &c) {
        if (!saveAndStart(c, first, "BIG").value("ok").toBool())
            return 1;
        const QString id = configIdOf(c, "BIG");
        if (!c.waitStatus(id, VpnStatus::connected, int(kManyRoutesTimeout * 1000)))
            return 2;
        if (!update(c, "BIG", second).startsWith('\x01'))
            return 3;
        c.callOn("stop", id);
        return c.waitStatus(id, VpnStatus::disconnected, int(kManyRoutesTimeout * 1000)) ? 0 : 4;
    });
    ::close(stop[1]);
    qint64 got[2] = {-1, 0};
    const bool told = ::read(result[0], got, sizeof got) == ssize_t(sizeof got);
    ::close(result[0]);
    EXPECT_EQ(waitChild(hellos), 0) << "A's hellos failed";
    EXPECT_EQ(step, 0) << "B's tunnel failed at step " << step;
    ASSERT_TRUE(told);
    EXPECT_GT(got[1], 0) << "no hello was answered";
    EXPECT_LT(got[0], slowestHelloMs) << "A's slowest hello took " << got[0] << " ms, of " << got[1] << " hellos";
    const QString left = QString::fromUtf8(lab.inB({"ip", "route", "show"}).out);
    EXPECT_FALSE(left.contains("10.200.") || left.contains("10.201.")) << "B's routes outlived its tunnel";
}

namespace {

// The daemon looks names up through a DNS server of the test's own, in
// namespace B, that answers only when the test lets it.
class TwoUsersLateAnswerTest : public TwoUsersTest {
protected:
    static constexpr const char *kName = "late.lab.test";

    void beforeDaemon() override {
        if (tool("unshare").isEmpty())
            GTEST_SKIP() << "missing tool unshare";
        ASSERT_TRUE(dns.start(lab, dir.path(), kName)) << dns.heard().toStdString();
    }
    void TearDown() override {
        dns.stop();
        TwoUsersTest::TearDown();
    }

    HeldDnsServer dns;
};

} // namespace

// B's live update passes its first check while A's tunnel is down, then
// waits for its endpoint's look-up; A's full tunnel starts meanwhile. The
// update is weighed again before it changes anything, and refused.
TEST_F(TwoUsersLateAnswerTest, ALiveUpdateIsWeighedAgainAfterItsLookups) {
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!saveAndStart(c, text(p1, "10.77.1.2/32", "198.19.1.1/32"), "S").value("ok").toBool())
                      return 1;
                  return c.waitStatus(configIdOf(c, "S"), VpnStatus::connected) ? 0 : 2;
              }),
              0);
    const QString wide = text(p1, "10.77.1.2/32", "198.19.1.1/32, " + slash8s()).replace("198.18.0.1:", QString(kName) + ":");
    const pid_t b = startAs(userB, [&](RawClient &c) {
        const QByteArray reply = update(c, "S", wide);
        if (reply.contains("looked up"))
            return 2; // the look-up ran out before A's start came: the case proves nothing
        return refused(reply, "your VPNs together would route more") ? 0 : 1;
    });
    ASSERT_TRUE(waitUntil([&] { return dns.said(kName); }, kStateTimeout)) << "the look-up never came";
    const QString full = fullText();
    ASSERT_EQ(as(userA, [&](RawClient &c) { return saveAndStart(c, full, "A").value("ok").toBool() ? 0 : 1; }), 0);
    ASSERT_TRUE(dns.release());
    EXPECT_EQ(waitChild(b), 0) << "B's update was not refused when it applied";
    EXPECT_EQ(as(userA, [&](RawClient &c) { return c.waitStatus(configIdOf(c, "A"), VpnStatus::connected) ? 0 : 1; }), 0);
    EXPECT_FALSE(lab.inB({"ip", "route", "show"}).out.contains("1.0.0.0/8"));
    // B's tunnel came up first, as interface 0.
    EXPECT_TRUE(route("8.8.8.8").contains(lab.daemonInterface(1))) << route("8.8.8.8").toStdString();
    EXPECT_TRUE(route("198.19.1.1").contains(lab.daemonInterface(0))) << route("198.19.1.1").toStdString();
}

namespace {

// Another program, as root, writes routes beside the daemon: into the table
// a tunnel was handed, while that tunnel's endpoint name is looked up.
class ForeignRouteTest : public TwoUsersLateAnswerTest {
protected:
    static constexpr const char *kRefusal = "Routing table 51820 holds a route this tunnel did not add";

    void beforeDaemon() override {
        TwoUsersLateAnswerTest::beforeDaemon();
        ASSERT_TRUE(lab.inB({"ip", "link", "add", "foreign0", "type", "veth", "peer", "name", "foreign1"}).ok());
        ASSERT_TRUE(lab.inB({"ip", "link", "set", "foreign0", "up"}).ok());
        ASSERT_TRUE(lab.inB({"ip", "link", "set", "foreign1", "up"}).ok());
    }
    QByteArray table51820() { return lab.inB({"ip", "-4", "route", "show", "table", "51820"}).out; }
    // Puts `foreign` into table 51820 (named before any next hop).
    void putIn(QStringList foreign) {
        const qsizetype hops = foreign.indexOf("nexthop");
        foreign.insert(hops < 0 ? foreign.size() : hops, "table");
        foreign.insert(hops < 0 ? foreign.size() : hops + 1, "51820");
        ASSERT_TRUE(lab.inB(QStringList{"ip", "-4", "route", "add"} + foreign).ok()) << foreign.join(' ').toStdString();
        m_foreign = table51820();
    }
    // Puts `route` into table 51820 once the look-up has come, then lets it be answered.
    void putInWhileHeld(const QStringList &foreign) {
        ASSERT_TRUE(waitUntil([&] { return dns.said(kName); }, kStateTimeout)) << "the look-up never came";
        putIn(foreign);
        ASSERT_TRUE(dns.release());
    }
    // Nothing of a default route of the daemon's is left: no rule, no route
    // of its in 51820, which holds the other program's route alone.
    void onlyTheForeignRouteIsLeft(const QString &why) {
        for (const char *family : {"-4", "-6"}) {
            const QString rules = QString::fromUtf8(lab.inB({"ip", family, "rule", "show"}).out);
            EXPECT_FALSE(rules.contains("fwmark") || rules.contains("suppress_prefixlength")) << why.toStdString() << "\n"
                                                                                               << rules.toStdString();
        }
        ASSERT_FALSE(m_foreign.trimmed().isEmpty());
        EXPECT_EQ(table51820(), m_foreign) << why.toStdString();
        EXPECT_TRUE(lab.inB({"ip", "-6", "route", "show", "table", "51820"}).out.trimmed().isEmpty()) << why.toStdString();
    }
    // A's start in the background, to fail naming the table.
    pid_t startFailingFullTunnel(const QString &full) {
        return startAs(userA, [&](RawClient &c) {
            if (!saveAndStart(c, full, "A").value("ok").toBool())
                return 1;
            const QString id = configIdOf(c, "A");
            if (!c.waitStatus(id, VpnStatus::disconnected, 120000))
                return 2;
            const QString last = c.callOn("lastError", id).value("error").toMap().value("message").toString();
            return last.contains(kRefusal) ? 0 : 3;
        });
    }
    // What a failed start of A must leave: no interface, no route of A's.
    void nothingOfTheStartIsLeft() {
        EXPECT_FALSE(lab.inB({"ip", "link", "show", lab.daemonInterface(0)}).ok()) << "the tunnel's interface stayed";
        onlyTheForeignRouteIsLeft("start");
        EXPECT_FALSE(route("8.8.8.8").contains(lab.daemonInterface(0))) << route("8.8.8.8").toStdString();
    }
    void aStartFailsAndLeavesNothing(const QStringList &foreign) {
        const pid_t a = startFailingFullTunnel(fullText().replace("198.18.0.1:", QString(kName) + ":"));
        putInWhileHeld(foreign);
        EXPECT_EQ(waitChild(a), 0) << "A's start did not fail naming the table\n" << lab.daemonLog().toStdString();
        nothingOfTheStartIsLeft();
    }

    QByteArray m_foreign; // table 51820 as the other program left it
};

// The same, where the other program's route is one no out interface of the
// tunnel's can be read from.
struct ForeignKind {
    const char *name;
    const char *route;
};
class ForeignRouteKindTest : public ForeignRouteTest, public ::testing::WithParamInterface<ForeignKind> {};

// The other program writes once the tunnel's route batch is about to run:
// the route metric has been handed out by then.
class ForeignRouteAtTheBatchTest : public ForeignRouteTest {
protected:
    void beforeDaemon() override {
        ForeignRouteTest::beforeDaemon();
        m_path = qgetenv("PATH");
        qputenv("PATH", hold.dir().toUtf8() + ':' + m_path);
    }
    void TearDown() override {
        hold.release();
        qputenv("PATH", m_path);
        ForeignRouteTest::TearDown();
    }

    ToolHold hold{dir.path() + "/tools", {"ip"}};
    QByteArray m_path;
};

} // namespace

// A default route without a metric is asked before the tunnel's, which has
// one: the tunnel would run behind it.
TEST_F(ForeignRouteTest, AStartRefusesARouteInFrontOfItsOwn) { aStartFailsAndLeavesNothing({"default", "dev", "foreign0"}); }

// A blackhole, an unreachable route or one of several next hops names no
// single out interface: none of them is the tunnel's.
TEST_P(ForeignRouteKindTest, AStartRefusesARouteWithNoSingleOutInterface) {
    aStartFailsAndLeavesNothing(QString::fromLatin1(GetParam().route).split(' '));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignRouteKindTest,
                         ::testing::Values(ForeignKind{"Blackhole", "blackhole default"},
                                           ForeignKind{"Unreachable", "unreachable default"},
                                           ForeignKind{"Multipath", "default nexthop dev foreign0 nexthop dev foreign1"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The other program's route has the very prefix and metric of the tunnel's
// own default route: the tunnel's add is met by "File exists", which is no
// reason to take that route for the tunnel's.
TEST_F(ForeignRouteAtTheBatchTest, AStartRefusesARouteItsOwnAddMeets) {
    qputenv("PATH", m_path);
    hold.arm("ip", "-4 -force -batch -", false);
    const pid_t a = startFailingFullTunnel(fullText());
    pid_t held = 0;
    QString args;
    ASSERT_TRUE(hold.waitHeld(held, args)) << lab.daemonLog().toStdString();
    // The metric the daemon handed the tunnel, from what it recorded to take back.
    QByteArray recorded;
    for (const QString &f : QDir(dir.path() + "/state/journal").entryList(QDir::Files)) {
        QFile file(dir.path() + "/state/journal/" + f);
        if (file.open(QIODevice::ReadOnly))
            recorded += file.readAll();
    }
    const QRegularExpressionMatch metric =
        QRegularExpression(R"re("table","51820","metric","(\d+)")re").match(QString::fromUtf8(recorded));
    ASSERT_TRUE(metric.hasMatch()) << recorded.toStdString();
    putIn({"default", "dev", "foreign0", "metric", metric.captured(1)});
    hold.release();
    EXPECT_EQ(waitChild(a), 0) << "A's start did not fail naming the table\n" << lab.daemonLog().toStdString();
    // Met by the add itself, not only by the table read after it.
    EXPECT_FALSE(lab.daemonLog().contains("kept what was there")) << lab.daemonLog().toStdString();
    nothingOfTheStartIsLeft();
}

// One of another metric collides with nothing and sits beside the tunnel's.
TEST_F(ForeignRouteTest, AStartRefusesARouteBesideItsOwn) {
    aStartFailsAndLeavesNothing({"default", "dev", "foreign0", "metric", "5"});
}

// A live update that brings the default route fails the same way and is
// taken back: the tunnel goes on as it was.
TEST_F(ForeignRouteTest, ALiveUpdateRefusesARouteBesideItsOwn) {
    const QString split = text(p1, "10.77.1.2/32", "198.19.1.1/32");
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  if (!saveAndStart(c, split, "S").value("ok").toBool())
                      return 1;
                  return c.waitStatus(configIdOf(c, "S"), VpnStatus::connected) ? 0 : 2;
              }),
              0);
    const QString full = text(p1, "10.77.1.2/32", "198.19.1.1/32, 0.0.0.0/0").replace("198.18.0.1:", QString(kName) + ":");
    const pid_t b = startAs(userB, [&](RawClient &c) { return refused(update(c, "S", full), kRefusal) ? 0 : 1; });
    putInWhileHeld({"default", "dev", "foreign0", "metric", "5"});
    EXPECT_EQ(waitChild(b), 0) << "B's update was not refused naming the table";
    onlyTheForeignRouteIsLeft("update");
    const QString ifB = lab.daemonInterface(0);
    EXPECT_TRUE(route("198.19.1.1").contains(ifB)) << route("198.19.1.1").toStdString();
    EXPECT_FALSE(route("8.8.8.8").contains(ifB)) << route("8.8.8.8").toStdString();
    ASSERT_EQ(as(userB, [&](RawClient &c) {
                  c.callOn("stop", configIdOf(c, "S"));
                  return c.waitStatus(configIdOf(c, "S"), VpnStatus::disconnected) ? 0 : 1;
              }),
              0);
    onlyTheForeignRouteIsLeft("stop");
}

// A table that another program's rule sends traffic to is that program's,
// routes or none: the tunnel gets another and works.
TEST_F(TwoUsersTest, AnAutomaticTableIsNeverOneARuleNames) {
    expectTablesPassedOver({{"ip", "-4", "rule", "add", "from", "198.19.99.0/24", "table", "51820"},
                            {"ip", "-6", "rule", "add", "from", "2001:db8:99::/48", "table", "51821"}},
                           {{{"ip", "-4", "rule", "show"}, "lookup 51820"}, {{"ip", "-6", "rule", "show"}, "lookup 51821"}});
}
