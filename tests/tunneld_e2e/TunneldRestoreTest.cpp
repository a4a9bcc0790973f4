// Routes and DNS left as found, also after the daemon is killed: a real
// daemon in namespace B with a LAN route and a resolv.conf file, a real
// WireGuard peer in namespace A. Needs root.
#include "LabTest.h"
#include "RawClient.h"
#include "ToolHold.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <iostream>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// What a kill leaves to be undone: rules, routes of every table, links.
struct NetworkState {
    QString rules4, rules6, routes4, routes6, links;
    bool operator==(const NetworkState &) const = default;
    std::string describe() const {
        return (rules4 + rules6 + routes4 + routes6 + links).toStdString();
    }
};
void PrintTo(const NetworkState &s, std::ostream *os) { *os << s.describe(); }

class TunneldRestoreTest : public LabTest {
protected:
    void SetUp() override {
        setUpLab(originalResolv);
        if (IsSkipped() || HasFatalFailure())
            return;
        // The home LAN: an interface with its on-link route.
        ASSERT_TRUE(lab.inB({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"}).ok());
        ASSERT_TRUE(lab.inB({"ip", "address", "add", "192.168.77.1/24", "dev", "lan0"}).ok());
        ASSERT_TRUE(lab.inB({"ip", "link", "set", "lan0p", "up"}).ok());
        ASSERT_TRUE(lab.inB({"ip", "link", "set", "lan0", "up"}).ok());
        // Readable by all and not root's: both must survive.
        ::chmod(QFile::encodeName(resolvPath).constData(), 0644);
        ASSERT_EQ(::chown(QFile::encodeName(resolvPath).constData(), 65534, 65534), 0);
        startDaemon();
    }

    void startDaemon(const QStringList &extra = {}) {
        QFile::remove(dir.path() + "/tunneld.sock");
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path(), extra);
        ASSERT_TRUE(waitUntil([&] { return RawClient(lab.socketPath).call("hello").value("ok").toBool(); }, 10));
    }
    // A daemon that runs `hold`'s stand-ins, with every tool run logged.
    void startHeldDaemon(const ToolHold &hold, const QStringList &extra = {}) {
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", hold.dir().toUtf8() + ':' + path);
        qputenv("TOVI_TUNNELD_TRACE", "1");
        startDaemon(extra);
        qunsetenv("TOVI_TUNNELD_TRACE");
        qputenv("PATH", path);
    }
    // A fresh daemon on WireGuard back-end `backend`, in place of SetUp's.
    void restartDaemonOn(const QString &backend) {
        lab.pinnedWireGuard = backend;
        restartDaemon();
    }
    // A fresh daemon started with `extra`, and the tools of `hold` before the
    // others on its PATH when given, in place of the one running.
    void restartDaemon(const QStringList &extra = {}, const ToolHold *hold = nullptr) {
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
        const QByteArray path = qgetenv("PATH");
        if (hold)
            qputenv("PATH", hold->dir().toUtf8() + ':' + path);
        startDaemon(extra);
        qputenv("PATH", path);
    }
    QString wgText(const NetLab::Peer &peer, const QString &allowed, const QString &extra = {}) {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n%3\n[Peer]\nPublicKey = %4\nAllowedIPs = %5\n"
                              "Endpoint = 198.18.0.1:%6\n")
            .arg(client.privateKey, peer.clientAddress, extra, peer.keys.publicKey, allowed)
            .arg(peer.port);
    }
    QString route(const QString &prefix) { return QString::fromUtf8(lab.inB({"ip", "route", "show", prefix}).out).trimmed(); }
    NetworkState networkState() {
        NetworkState s;
        s.rules4 = QString::fromUtf8(lab.inB({"ip", "-4", "rule", "show"}).out);
        s.rules6 = QString::fromUtf8(lab.inB({"ip", "-6", "rule", "show"}).out);
        s.routes4 = QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "table", "all"}).out);
        // Link-local addresses of the LAN come and go with its address
        // detection, on their own time.
        QStringList routes6;
        for (const QString &line : QString::fromUtf8(lab.inB({"ip", "-6", "route", "show", "table", "all"}).out).split('\n'))
            if (!line.contains("fe80:"))
                routes6 << line;
        s.routes6 = routes6.join('\n');
        s.links = QString::fromUtf8(lab.inB({"ip", "-br", "link", "show"}).out);
        return s;
    }
    // What the daemon recorded to undo: beside its state, which a stop of
    // the unit keeps.
    QStringList journal() { return QDir(dir.path() + "/state/journal").entryList(QDir::Files); }
    // Two servers, and 10.56.1.1 behind both, answering through either.
    std::pair<NetLab::Peer, NetLab::Peer> twoServers() {
        QString why;
        NetLab::Peer p0 = lab.addPeer(0, client.publicKey, &why);
        NetLab::Peer p1 = lab.addPeer(1, client.publicKey, &why);
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        EXPECT_TRUE(lab.inA({"ip", "address", "add", "10.56.1.1/32", "dev", "lo"}).ok());
        return {p0, p1};
    }
    // The IPv4 rules, sorted.
    QStringList ruleLines() {
        QStringList lines = QString::fromUtf8(lab.inB({"ip", "-4", "rule", "show"}).out).split('\n', Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }
    static QStringList without(QStringList all, const QStringList &some) {
        for (const QString &s : some)
            all.removeAll(s);
        return all;
    }
    static quint32 priorityOf(const QString &ruleLine) { return ruleLine.section(':', 0, 0).toUInt(); }
    // With a daemon of three rule pairs (32695…32700): full tunnel `id`
    // started with its pair at the bottom, 32696/32695, as another program's
    // rule held the top while it started; that rule is gone again.
    void startAtTheBottom(RawClient &c, const QString &id) {
        ASSERT_TRUE(lab.inB({"ip", "-4", "rule", "add", "priority", "32697", "from", "10.99.0.0/16", "table", "4242"}).ok());
        ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
        ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected, int(kStateTimeout * 1000)));
        ASSERT_TRUE(lab.inB({"ip", "-4", "rule", "del", "priority", "32697"}).ok());
        const QStringList lines = ruleLines();
        ASSERT_EQ(lines.filter(QRegularExpression("^3269[56]:")).size(), 2) << lines.join('\n').toStdString();
    }
    // The interface `ip route get` sends `destination` through; empty when none.
    QString carrier(const QString &destination) {
        const QList<QByteArray> words = lab.inB({"ip", "-4", "route", "get", destination}).out.simplified().split(' ');
        const qsizetype at = words.indexOf("dev");
        return at < 0 ? QString() : QString::fromLatin1(words.value(at + 1));
    }
    struct FileState {
        QByteArray content;
        mode_t mode = 0;
        uid_t uid = 0;
    };
    FileState resolvState() {
        FileState f;
        QFile in(resolvPath);
        if (in.open(QIODevice::ReadOnly))
            f.content = in.readAll();
        struct stat st {};
        if (::stat(QFile::encodeName(resolvPath).constData(), &st) == 0) {
            f.mode = st.st_mode & 07777;
            f.uid = st.st_uid;
        }
        return f;
    }

    QProcess *daemon = nullptr;
    const QByteArray originalResolv = "nameserver 192.168.77.53\n";
};

} // namespace

TEST_F(TunneldRestoreTest, ExistingRoutesAndTheResolversModeAreLeftAsFound) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const QString lanBefore = route("192.168.77.0/24");
    ASSERT_TRUE(lanBefore.contains("dev lan0")) << lanBefore.toStdString();

    // AllowedIPs with host bits that equal the LAN once normalised.
    RawClient c(lab.socketPath);
    const QCborMap saved = c.save(wireGuardRecord(
        wgText(peer, peer.tunnelAddress + "/32, 192.168.77.9/24", "DNS = 198.19.0.53"), "P1"));
    const QString id = saved.value("config").toMap().value("id").toString();
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected));

    // The tunnel's own sits beside it, at its own metric, for when it goes.
    EXPECT_TRUE(route("192.168.77.0/24").contains(lanBefore)) << "the LAN route was replaced";
    EXPECT_TRUE(QString::fromUtf8(lab.inB({"ip", "route", "get", "192.168.77.5"}).out).contains("dev lan0"));
    EXPECT_TRUE(route(peer.tunnelAddress).contains(lab.daemonInterface()));
    const FileState up = resolvState();
    EXPECT_TRUE(up.content.contains("nameserver 198.19.0.53")) << up.content.toStdString();
    EXPECT_EQ(up.mode, mode_t(0644));
    EXPECT_EQ(up.uid, uid_t(65534));

    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    EXPECT_EQ(route("192.168.77.0/24"), lanBefore) << "the LAN route went with the tunnel";
    EXPECT_TRUE(route(peer.tunnelAddress).isEmpty());
    const FileState after = resolvState();
    EXPECT_EQ(after.content, originalResolv);
    EXPECT_EQ(after.mode, mode_t(0644));
    EXPECT_EQ(after.uid, uid_t(65534));
}

TEST_F(TunneldRestoreTest, AnAddressOnTheLanIsRefused) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    RawClient c(lab.socketPath);
    const QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 192.168.77.20/32\n[Peer]\nPublicKey = %2\n"
                                        "AllowedIPs = %3/32\nEndpoint = 198.18.0.1:%4\n")
                             .arg(client.privateKey, peer.keys.publicKey, peer.tunnelAddress)
                             .arg(peer.port);
    const QString id = c.save(wireGuardRecord(text, "P1")).value("config").toMap().value("id").toString();
    c.callOn("start", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    const QCborMap err = c.callOn("lastError", id);
    EXPECT_TRUE(err.value("error").toMap().value("message").toString().contains("lan0"))
        << err.value("error").toMap().value("message").toString().toStdString();
    EXPECT_FALSE(lab.inB({"ip", "link", "show", lab.daemonInterface(0)}).ok());
}

TEST_F(TunneldRestoreTest, AKilledDaemonsChangesAreUndoneAtItsNextStart) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    RawClient c(lab.socketPath);
    const QCborMap saved = c.save(wireGuardRecord(wgText(peer, "0.0.0.0/0", "DNS = 198.19.0.53, lab.test"), "P1"));
    const QString id = saved.value("config").toMap().value("id").toString();
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected));
    ASSERT_TRUE(lab.inB({"ip", "rule"}).out.contains("suppress_prefixlength 0"));
    ASSERT_TRUE(resolvState().content.contains("198.19.0.53"));
    const QString runtime = dir.path() + "/run";
    EXPECT_FALSE(QDir(dir.path() + "/state/journal").entryList({"wg-*"}, QDir::Files).isEmpty()) << "nothing recorded";

    // A save cut short, then the crash.
    QFile half(dir.path() + "/state/0/configurations.json.tmp-4242");
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    half.write("{\"vers");
    half.close();
    ::kill(daemon->processId(), SIGKILL);
    ASSERT_TRUE(daemon->waitForFinished(5000));
    EXPECT_TRUE(resolvState().content.contains("198.19.0.53")) << "nothing to restore: the crash came too late";

    startDaemon();
    const FileState restored = resolvState();
    EXPECT_EQ(restored.content, originalResolv);
    EXPECT_EQ(restored.mode, mode_t(0644));
    EXPECT_EQ(restored.uid, uid_t(65534));
    const QString rules = QString::fromUtf8(lab.inB({"ip", "rule"}).out);
    EXPECT_FALSE(rules.contains("suppress_prefixlength")) << rules.toStdString();
    EXPECT_FALSE(rules.contains("fwmark")) << rules.toStdString();
    EXPECT_TRUE(waitUntil([&] { return !lab.inB({"ip", "link", "show", lab.daemonInterface(0)}).ok(); }, 5));
    EXPECT_EQ(QDir(runtime).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{});
    EXPECT_EQ(journal(), QStringList{});
    EXPECT_FALSE(half.exists());
    EXPECT_TRUE(route("192.168.77.0/24").contains("dev lan0"));

    // And the configuration is still there and starts again.
    RawClient again(lab.socketPath);
    ASSERT_TRUE(again.callOn("start", id).value("ok").toBool());
    EXPECT_TRUE(again.waitStatus(id, VpnStatus::connected));
    again.callOn("stop", id);
    EXPECT_TRUE(again.waitStatus(id, VpnStatus::disconnected));
    EXPECT_EQ(resolvState().content, originalResolv);
}

TEST_F(TunneldRestoreTest, AKilledWireGuardGosLeftoverSocketDoesNotStopTheRestart) {
    // Only wireguard-go has a process to kill and a control socket to leave.
    ASSERT_NO_FATAL_FAILURE(restartDaemonOn(QStringLiteral("userspace")));
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    RawClient c(lab.socketPath);
    const QString id = c.save(wireGuardRecord(wgText(peer, peer.tunnelAddress + "/32"), "P1", /*onDemand*/ true))
                           .value("config").toMap().value("id").toString();
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected));
    const QString ifname = lab.daemonInterface(0);
    const QString socket = "/var/run/wireguard/" + ifname + ".sock";
    const pid_t helper = NetLab::wireguardGoPid(ifname);
    ASSERT_GT(helper, 0);
    ::kill(helper, SIGKILL);
    // Killed, it cannot remove its control socket: what is left there is stale.
    ASSERT_TRUE(waitUntil([&] { return NetLab::wireguardGoPid(ifname) != helper; }, 5));
    // The first restart works: no start fails on the leftover (a failed one
    // would show as connecting → disconnected during its back-off).
    QList<VpnStatus> seen;
    ASSERT_TRUE(waitUntil([&] {
        const VpnStatus s = c.status(id);
        if (seen.isEmpty() || seen.last() != s)
            seen << s;
        const pid_t now = NetLab::wireguardGoPid(ifname);
        return now > 0 && now != helper && s == VpnStatus::connected;
    }, 15)) << "On-Demand did not bring the tunnel back";
    for (qsizetype i = 1; i < seen.size(); ++i)
        EXPECT_FALSE(seen[i - 1] == VpnStatus::connecting && seen[i] == VpnStatus::disconnected) << "a restart failed";
    EXPECT_TRUE(lab.inB({"ping", "-c", "1", "-W", "2", "-I", peer.clientAddress, peer.tunnelAddress}).ok());
    EXPECT_TRUE(QFileInfo::exists(socket));
    c.save([&] {
        TunnelConfiguration off = wireGuardRecord(wgText(peer, peer.tunnelAddress + "/32"), "P1");
        off.id = id;
        return off;
    }());
    c.callOn("stop", id);
    EXPECT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
}

TEST_F(TunneldRestoreTest, AKillAtAnyPointOfAFullTunnelsStartLeavesTheNetworkAsFound) {
    // CI runs a few; TOVI_KILL_LOOP_RUNS=40 (or more) by hand covers the
    // start finely enough to hit every step.
    const int runs = qEnvironmentVariableIsSet("TOVI_KILL_LOOP_RUNS") ? qEnvironmentVariableIntValue("TOVI_KILL_LOOP_RUNS") : 6;
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    auto state = [&] { return networkState(); };
    RawClient c(lab.socketPath);
    const QString id = c.save(wireGuardRecord(wgText(peer, "0.0.0.0/0, ::/0", "DNS = 198.19.0.53"), "P1"))
                           .value("config").toMap().value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    // How long a start takes here, to spread the kills over it.
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected));
    const qint64 startMs = std::max<qint64>(timer.elapsed(), 200);
    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    const NetworkState before = state();

    int notFound = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        RawClient r(lab.socketPath);
        ASSERT_TRUE(r.callOn("start", id).value("ok").toBool());
        const qint64 delayMs = startMs * run / std::max(1, runs - 1);
        ::usleep(useconds_t(delayMs * 1000));
        ::kill(daemon->processId(), SIGKILL);
        ASSERT_TRUE(daemon->waitForFinished(5000));
        startDaemon();
        const bool found = waitUntil([&] { return state() == before; }, 5);
        if (!found)
            ++notFound;
        EXPECT_TRUE(found) << "after a kill " << delayMs << " ms into the start:\n"
                           << state().describe() << "\nwas:\n" << before.describe();
        EXPECT_EQ(resolvState().content, originalResolv) << delayMs << " ms";
        EXPECT_EQ(journal(), QStringList{}) << delayMs << " ms";
    }
    std::cout << runs - notFound << " of " << runs << " kills left the network as found" << std::endl;
}

// A configuration removed while its tunnel starts ends that start, and what
// the start made goes with it, whatever step it had reached; so it does when
// the daemon is killed there instead, at the next start's recovery, also
// once a stop of the unit has dropped the runtime directory. Each step is
// caught by holding its tool, before the tool runs or after.
TEST_F(TunneldRestoreTest, AConfigurationRemovedAtAnyStepOfItsStartLeavesNothing) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ToolHold hold(dir.path() + "/tools", {"ip", "wg", "wireguard-go"});
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(10000));
    startHeldDaemon(hold);
    const NetworkState before = networkState();
    const QString backend = lab.wireGuardBackend();

    struct Step {
        const char *name;
        const char *tool;
        const char *pattern; // matched against the tool's arguments
        bool after;          // held once the tool has run, else before
        const char *only;    // the back-end it belongs to; null: both
    };
    const QList<Step> steps{
        {"the kernel interface being made", "ip", "link add dev *", false, "kernel"},
        {"the kernel interface made", "ip", "link add dev *", true, "kernel"},
        {"wireguard-go started, its interface not up yet", "wireguard-go", "*", false, "userspace"},
        {"the keys and peers being set", "wg", "setconf *", false, nullptr},
        {"the keys and peers set", "wg", "setconf *", true, nullptr},
        {"the addresses being added", "ip", "-force -batch -", false, nullptr},
        {"the addresses added and the link up", "ip", "-force -batch -", true, nullptr},
        {"the mark set", "wg", "set * fwmark *", true, nullptr},
        // Routes and rules go in one batch per family.
        {"the IPv4 default route and rules being added", "ip", "-4 -force -batch -", false, nullptr},
        {"the IPv4 default route and rules added", "ip", "-4 -force -batch -", true, nullptr},
        {"the IPv6 default route and rules being added", "ip", "-6 -force -batch -", false, nullptr},
        {"the last rule added", "ip", "-6 -force -batch -", true, nullptr},
    };
    enum class End { removed, daemonKilled };
    for (const Step &step : steps) {
        if (step.only && backend != QLatin1String(step.only)) {
            std::printf("Step \"%s\" left out: it belongs to the %s back-end\n", step.name, step.only);
            continue;
        }
        for (const End end : {End::removed, End::daemonKilled}) {
            const std::string what = std::string(step.name) + (end == End::removed ? ", then removed" : ", then kill -9");
            SCOPED_TRACE(what);
            RawClient c(lab.socketPath);
            const QString id = c.save(wireGuardRecord(wgText(peer, "0.0.0.0/0, ::/0", "DNS = 198.19.0.53"), "P1"))
                                   .value("config").toMap().value("id").toString();
            ASSERT_FALSE(id.isEmpty());
            hold.arm(step.tool, step.pattern, step.after);
            const qsizetype logged = lab.daemonLog().size();
            ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
            pid_t held = 0;
            QString args;
            ASSERT_TRUE(hold.waitHeld(held, args)) << lab.daemonLog().mid(logged).toStdString();
            // Written before the step changes anything. A daemon names each
            // start's interface anew.
            const QStringList noted = journal();
            ASSERT_EQ(noted.size(), 1) << noted.join(' ').toStdString();
            ASSERT_TRUE(noted[0].startsWith("wg-")) << noted[0].toStdString();
            const QString ifname = noted[0].mid(3).chopped(5);
            if (end == End::removed) {
                ASSERT_TRUE(c.callOn("remove", id).value("ok").toBool());
                // Held until the stop has done what it does without the
                // held run: ended, or waiting for that run.
                const QByteArray ended = "Tunnel " + id.toUtf8() + " of uid 0 ended for good";
                const QByteArray waits = "WireGuard interface " + ifname.toUtf8() + " ends once the change under way is done";
                EXPECT_TRUE(waitUntil(
                    [&] {
                        const QByteArray log = lab.daemonLog().mid(logged);
                        return log.contains(ended) || log.contains(waits);
                    },
                    kStateTimeout))
                    << lab.daemonLog().mid(logged).toStdString();
                hold.release();
                // The tunnel's end, and the daemon having seen the held run end.
                const QString ran = QStringLiteral(" ms %1 %2").arg(step.tool, args.split(' ').mid(0, 4).join(' '));
                // A helper process is not a tool run: it is not traced.
                const bool helper = QLatin1String(step.tool) == QLatin1String("wireguard-go");
                EXPECT_TRUE(waitUntil(
                    [&] {
                        const QByteArray log = lab.daemonLog().mid(logged);
                        return log.contains(ended) && (helper || log.contains(ran.toUtf8()));
                    },
                    kStateTimeout))
                    << lab.daemonLog().mid(logged).toStdString();
            } else {
                ::kill(daemon->processId(), SIGKILL);
                ASSERT_TRUE(daemon->waitForFinished(5000));
                ::kill(held, SIGKILL);
                // As a stop of the unit after the crash leaves it.
                ASSERT_TRUE(QDir(dir.path() + "/run").removeRecursively());
                startHeldDaemon(hold);
                RawClient r(lab.socketPath);
                ASSERT_TRUE(r.callOn("remove", id).value("ok").toBool());
            }
            const NetworkState after = networkState();
            EXPECT_EQ(after, before) << "left:\n" << after.describe() << "\nwas:\n" << before.describe();
            EXPECT_EQ(resolvState().content, originalResolv);
            EXPECT_EQ(journal(), QStringList{});
            // A helper whose daemon was killed ends on its own signal, a moment later.
            EXPECT_TRUE(waitUntil([&] { return NetLab::wireguardGoPid(ifname) == 0; }, kStateTimeout))
                << "wireguard-go " << NetLab::wireguardGoPid(ifname) << " outlived its tunnel";
            EXPECT_FALSE(QFileInfo::exists("/var/run/wireguard/" + ifname + ".sock"));
        }
    }
}

// A stop whose grace runs out at once kills the session in the middle of its
// start: the kill still lets the tool run under way end before it undoes what
// the start made, or what that run adds would stay.
TEST_F(TunneldRestoreTest, AStartKilledWhileAToolRunsLeavesNothingOnceTheRunEnds) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ToolHold hold(dir.path() + "/tools", {"ip"});
    auto network = [&] {
        return lab.networkOfB("-o", [](const QByteArray &line) { return line.startsWith("local fe80:"); });
    };
    const std::string before = network();
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(10000));
    startHeldDaemon(hold, {"--stop-grace", "0"});

    RawClient c(lab.socketPath);
    const QString id =
        c.save(wireGuardRecord(wgText(peer, "0.0.0.0/0, ::/0"), "P1")).value("config").toMap().value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    // The IPv4 default route and its rules, added in one run.
    hold.arm("ip", "-4 -force -batch -", false);
    const qsizetype logged = lab.daemonLog().size();
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    pid_t held = 0;
    QString args;
    ASSERT_TRUE(hold.waitHeld(held, args)) << lab.daemonLog().mid(logged).toStdString();
    c.callOn("stop", id);
    // Said by the stop, and again by the kill that follows it at once; a
    // kill that did not wait would have ended the tunnel instead.
    const QByteArray waits = "ends once the change under way is done";
    const QByteArray ended = "Tunnel " + id.toUtf8() + " of uid 0: disconnected";
    EXPECT_TRUE(waitUntil(
        [&] {
            const QByteArray log = lab.daemonLog().mid(logged);
            return log.count(waits) >= 2 || log.contains(ended);
        },
        kStateTimeout))
        << lab.daemonLog().mid(logged).toStdString();
    hold.release();
    const QByteArray ran = QStringLiteral(" ms ip %1").arg(args.split(' ').mid(0, 4).join(' ')).toUtf8();
    EXPECT_TRUE(waitUntil([&] { return lab.daemonLog().mid(logged).contains(ran); }, kStateTimeout))
        << lab.daemonLog().mid(logged).toStdString();
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    EXPECT_EQ(network(), before);
    EXPECT_EQ(journal(), QStringList{});
}

// The daemon's own end (SIGTERM, what a stop of the unit or of the machine
// sends) leaves nothing of a tunnel, also while a tool run of its start is
// held: what has not ended when the daemon stops waiting for its sessions
// is ended at its exit, the held run first, so that nothing it would add
// comes after, and then what the start made is undone. Nothing is left for
// a next start either: the runtime directory goes, as a stop of the unit
// drops it.
TEST_F(TunneldRestoreTest, TheDaemonsEndLeavesNothingAlsoAmidAToolRunOfAStart) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ToolHold hold(dir.path() + "/tools", {"ip", "wg"});
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(10000));
    const NetworkState before = networkState();
    const QString backend = lab.wireGuardBackend();
    struct Step {
        const char *name;
        const char *tool; // null: nothing held, the tunnel is up
        const char *pattern;
        bool after;
        const char *only;
    };
    const QList<Step> steps{
        {"the tunnel up", nullptr, nullptr, false, nullptr},
        {"the kernel interface made", "ip", "link add dev *", true, "kernel"},
        {"the keys and peers being set", "wg", "setconf *", false, nullptr},
        {"the keys and peers set", "wg", "setconf *", true, nullptr},
        {"the IPv4 default route and rules being added", "ip", "-4 -force -batch -", false, nullptr},
    };
    QString id;
    for (const Step &step : steps) {
        if (step.only && backend != QLatin1String(step.only)) {
            std::printf("Step \"%s\" left out: it belongs to the %s back-end\n", step.name, step.only);
            continue;
        }
        SCOPED_TRACE(step.name);
        // No grace: a held run outlasts the daemon's wait for its sessions.
        startHeldDaemon(hold, {"--stop-grace", "0"});
        RawClient c(lab.socketPath);
        if (id.isEmpty())
            id = c.save(wireGuardRecord(wgText(peer, "0.0.0.0/0, ::/0", "DNS = 198.19.0.53"), "P1"))
                     .value("config").toMap().value("id").toString();
        ASSERT_FALSE(id.isEmpty());
        const QString ifname = lab.daemonInterface(0);
        pid_t held = 0;
        if (step.tool)
            hold.arm(step.tool, step.pattern, step.after);
        ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
        if (step.tool) {
            QString args;
            ASSERT_TRUE(hold.waitHeld(held, args)) << lab.daemonLog().toStdString();
        } else {
            ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected));
        }
        const qsizetype logged = lab.daemonLog().size();
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
        ASSERT_TRUE(QDir(dir.path() + "/run").removeRecursively());
        if (held) {
            EXPECT_TRUE(waitUntil([&] { return ToolHold::ended(held); }, kStateTimeout)) << "the held run outlived the daemon";
            hold.release();
        }
        const NetworkState after = networkState();
        EXPECT_EQ(after, before) << "left:\n" << after.describe() << "\nwas:\n" << before.describe() << "\n"
                                 << lab.daemonLog().mid(logged).toStdString();
        EXPECT_EQ(NetLab::wireguardGoPid(ifname), 0);
        EXPECT_FALSE(QFileInfo::exists("/var/run/wireguard/" + ifname + ".sock"));
        EXPECT_EQ(resolvState().content, originalResolv);
        EXPECT_EQ(journal(), QStringList{});
    }
}

// A record written before the machine restarted names what went with that
// boot: an interface of that name, or a rule at that priority, is someone
// else's now. The next start drops such a record and leaves them alone, and
// undoes the same record of this boot.
TEST_F(TunneldRestoreTest, ARecordOfAnEarlierBootIsDroppedNotUndone) {
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(10000));
    QFile bootFile("/proc/sys/kernel/random/boot_id");
    ASSERT_TRUE(bootFile.open(QIODevice::ReadOnly));
    const QString thisBoot = QString::fromLatin1(bootFile.readAll().trimmed());
    const QString ifname = lab.daemonInterface(3);
    const QStringList rule{"-4", "rule", "add", "priority", "32650", "not", "fwmark", "51899", "table", "51899"};
    struct Round {
        const char *what;
        QString boot;
        bool undone;
    };
    const Round rounds[] = {{"an earlier boot", "00000000-0000-4000-8000-000000000000", false}, {"this boot", thisBoot, true}};
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.what);
        const NetworkState without = networkState();
        ASSERT_TRUE(lab.inB({"ip", "link", "add", ifname, "type", "veth", "peer", "name", ifname + "p"}).ok());
        ASSERT_TRUE(lab.inB(QStringList{"ip"} + rule).ok());
        const NetworkState with = networkState();
        const QStringList undo = rule.mid(0, 2) + QStringList{"del"} + rule.mid(3);
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/state/journal"));
        QFile record(dir.path() + "/state/journal/wg-" + ifname + ".json");
        ASSERT_TRUE(record.open(QIODevice::WriteOnly));
        record.write(QStringLiteral(R"({"kind":"wireguard","boot":"%1","interface":"%2","undo":[["%3"]]})")
                         .arg(round.boot, ifname, undo.join(R"(",")"))
                         .toUtf8());
        record.close();
        startDaemon();
        EXPECT_EQ(networkState(), round.undone ? without : with);
        EXPECT_EQ(journal(), QStringList{});
        lab.inB({"ip", "link", "del", ifname});
        lab.inB(QStringList{"ip"} + undo);
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(10000));
    }
}

TEST_F(TunneldRestoreTest, TheResolverIsRestoredAfterACrashAndAReboot) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    RawClient c(lab.socketPath);
    const QString id = c.save(wireGuardRecord(wgText(peer, peer.tunnelAddress + "/32", "DNS = 198.19.0.53"), "P1"))
                           .value("config").toMap().value("id").toString();
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected));
    ASSERT_TRUE(resolvState().content.contains("198.19.0.53"));
    ::kill(daemon->processId(), SIGKILL);
    ASSERT_TRUE(daemon->waitForFinished(5000));
    // A reboot, or a stop of the unit, empties the runtime directory.
    ASSERT_TRUE(QDir(dir.path() + "/run").removeRecursively());
    lab.inB({"ip", "link", "del", lab.daemonInterface(0)});

    startDaemon();
    const FileState restored = resolvState();
    EXPECT_EQ(restored.content, originalResolv);
    EXPECT_EQ(restored.mode, mode_t(0644));
    EXPECT_EQ(restored.uid, uid_t(65534));
    EXPECT_TRUE(QDir(dir.path() + "/state/journal").entryList(QDir::Files).isEmpty());
}

TEST_F(TunneldRestoreTest, AResolvConfWrittenByOthersSinceTheCrashIsLeftAlone) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    RawClient c(lab.socketPath);
    const QString id = c.save(wireGuardRecord(wgText(peer, peer.tunnelAddress + "/32", "DNS = 198.19.0.53"), "P1"))
                           .value("config").toMap().value("id").toString();
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected));
    ::kill(daemon->processId(), SIGKILL);
    ASSERT_TRUE(daemon->waitForFinished(5000));
    ASSERT_TRUE(QDir(dir.path() + "/run").removeRecursively());
    lab.inB({"ip", "link", "del", lab.daemonInterface(0)});
    // The network manager of the next boot wrote its own.
    const QByteArray fresh = "nameserver 192.168.77.1\n";
    QFile f(resolvPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(fresh);
    f.close();

    startDaemon();
    EXPECT_EQ(resolvState().content, fresh);
    EXPECT_TRUE(QDir(dir.path() + "/state/journal").entryList(QDir::Files).isEmpty());
}

// A tunnel of many routes ends without a trace whichever way it ends: a
// stop, a stop whose helper does not answer (killed after the grace), or a
// kill -9 of the daemon undone at its next start. Its routes go with its
// interface; what is left is its rules and, of a killed wireguard-go, its
// control socket.
TEST_F(TunneldRestoreTest, NothingIsLeftOfATunnelWith255RoutesHoweverItEnds) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    QStringList allowed{"0.0.0.0/0"};
    for (int i = 0; i < 254; ++i)
        allowed << QStringLiteral("10.200.%1.0/24").arg(i);
    const int kLongWait = int(kManyRoutesTimeout * 1000);
    const QString ifname = lab.daemonInterface(0);
    const QString socket = "/var/run/wireguard/" + ifname + ".sock";
    auto network = [&] {
        return lab.networkOfB("-o", [](const QByteArray &line) { return line.startsWith("local fe80:"); });
    };
    const std::string before = network();
    // A grace shorter than the stop's own wait for its helper, so that a
    // helper that does not answer meets the kill; every tool run logged.
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(10000));
    qputenv("TOVI_TUNNELD_TRACE", "1");
    startDaemon({"--stop-grace", "0.5"});
    qunsetenv("TOVI_TUNNELD_TRACE");
    enum class End { stop, stopWithHelperFrozen, daemonKilled };
    const std::pair<End, const char *> ends[] = {{End::stop, "a stop"},
                                                 {End::stopWithHelperFrozen, "a stop whose helper does not answer"},
                                                 {End::daemonKilled, "kill -9 of the daemon"}};
    QString id;
    for (const auto &[end, what] : ends) {
        if (end == End::stopWithHelperFrozen && lab.wireGuardBackend() == QLatin1String("kernel")) {
            std::printf("Step \"%s\" left out: the kernel back-end runs no helper process\n", what);
            continue;
        }
        RawClient c(lab.socketPath);
        if (id.isEmpty())
            id = c.save(wireGuardRecord(wgText(peer, allowed.join(", ")), "P1")).value("config").toMap().value("id").toString();
        ASSERT_TRUE(c.callOn("start", id).value("ok").toBool()) << what;
        ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected, kLongWait)) << what;
        ASSERT_GE(lab.inB({"ip", "route", "show", "dev", ifname}).out.count('\n'), 254) << what;
        switch (end) {
        case End::stop:
            c.callOn("stop", id);
            ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected, kLongWait)) << what;
            break;
        case End::stopWithHelperFrozen: {
            const pid_t helper = NetLab::wireguardGoPid(ifname);
            ASSERT_GT(helper, 0);
            ::kill(helper, SIGSTOP);
            c.callOn("stop", id);
            ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected, kLongWait)) << what;
            ::kill(helper, SIGCONT); // gone already, unless the kill missed it
            break;
        }
        case End::daemonKilled: {
            ::kill(daemon->processId(), SIGKILL);
            ASSERT_TRUE(daemon->waitForFinished(5000));
            const qsizetype logged = lab.daemonLog().size();
            qputenv("TOVI_TUNNELD_TRACE", "1");
            startDaemon({"--stop-grace", "0.5"});
            qunsetenv("TOVI_TUNNELD_TRACE");
            // Recovery runs a handful of tools, not one per route.
            const QByteArray recovery = lab.daemonLog().mid(logged);
            EXPECT_LE(recovery.count("trace tool:"), 4) << recovery.toStdString();
            break;
        }
        }
        EXPECT_EQ(network(), before) << "after " << what;
        EXPECT_FALSE(QFileInfo::exists(socket)) << "after " << what;
        EXPECT_EQ(journal(), QStringList{}) << "after " << what;
    }
}

// Two tunnels listing one destination both route it, each at its own
// metric: whichever stops, the other carries the destination on at once,
// and once both have stopped nothing of either is left.
TEST_F(TunneldRestoreTest, ADestinationTwoTunnelsListPassesToTheOtherWhenEitherStops) {
    const auto [p0, p1] = twoServers();
    ASSERT_FALSE(HasFailure());
    const int kWait = int(kStateTimeout * 1000);
    RawClient c(lab.socketPath);
    auto saved = [&](const NetLab::Peer &p, const QString &profile) {
        return c.save(wireGuardRecord(wgText(p, p.tunnelAddress + "/32, 10.56.0.0/16"), profile))
            .value("config").toMap().value("id").toString();
    };
    const QString a = saved(p0, "A");
    const QString b = saved(p1, "B");
    const QString ifA = lab.daemonInterface(0);
    const QString ifB = lab.daemonInterface(1);
    auto carrier = [&] { return this->carrier("10.56.1.1"); };
    // Bytes the server of `p` received from the client.
    auto received = [&](const NetLab::Peer &p) {
        return lab.inA({"wg", "show", p.ifname, "transfer"}).out.simplified().split(' ').value(1).toULongLong();
    };
    auto reaches = [&] { return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.56.1.1"}, {}, 30000).ok(); };
    const NetworkState before = networkState();
    for (const bool holderFirst : {true, false}) {
        SCOPED_TRACE(holderFirst ? "the holder stops first" : "the other one stops first");
        ASSERT_TRUE(c.callOn("start", a).value("ok").toBool());
        ASSERT_TRUE(c.waitStatus(a, VpnStatus::connected, kWait));
        ASSERT_TRUE(c.callOn("start", b).value("ok").toBool());
        ASSERT_TRUE(c.waitStatus(b, VpnStatus::connected, kWait));
        EXPECT_EQ(carrier(), ifA) << "the first to route it keeps it while both run";
        EXPECT_TRUE(reaches());

        const QString first = holderFirst ? a : b;
        const QString second = holderFirst ? b : a;
        const NetLab::Peer &secondPeer = holderFirst ? p1 : p0;
        c.callOn("stop", first);
        ASSERT_TRUE(c.waitStatus(first, VpnStatus::disconnected, kWait));
        EXPECT_EQ(c.status(second), VpnStatus::connected);
        EXPECT_EQ(carrier(), holderFirst ? ifB : ifA) << lab.inB({"ip", "-4", "route"}).out.toStdString();
        const quint64 seen = received(secondPeer);
        EXPECT_TRUE(reaches());
        EXPECT_GT(received(secondPeer), seen) << "the server of the tunnel that routes it saw none of it";

        c.callOn("stop", second);
        ASSERT_TRUE(c.waitStatus(second, VpnStatus::disconnected, kWait));
        EXPECT_EQ(carrier(), "");
        EXPECT_EQ(networkState(), before);
    }
}

// Another program's route with the tunnel's prefix and the very metric it
// holds, put in while the start is held before its route batch, does not
// keep the tunnel's own out: it goes in behind (IPv4 and IPv6), the other
// carries the destination while it is there, and the tunnel's takes over
// when it goes. The stop removes only the tunnel's.
TEST_F(TunneldRestoreTest, AnotherProgramsRouteAtTheTunnelsMetricLeavesItsOwnBehindIt) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ASSERT_TRUE(lab.inA({"ip", "address", "add", "10.56.1.1/32", "dev", "lo"}).ok());
    ToolHold hold(dir.path() + "/tools", {"ip"});
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(10000));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", hold.dir().toUtf8() + ':' + path);
    startDaemon();
    qputenv("PATH", path);

    RawClient c(lab.socketPath);
    const QString id = c.save(wireGuardRecord(wgText(peer, peer.tunnelAddress + "/32, 10.56.0.0/16, fd56::/64"), "P1"))
                           .value("config").toMap().value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    const QString ifname = lab.daemonInterface(0);
    // The first session on a machine without routes at 1-99 gets metric 1.
    const QString metric = "1";
    hold.arm("ip", "-4 -force -batch -", false);
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    pid_t held = 0;
    QString args;
    ASSERT_TRUE(hold.waitHeld(held, args));
    const QList<QStringList> others{{"ip", "-4", "route", "add", "10.56.0.0/16", "dev", "lan0", "metric", metric},
                                    {"ip", "-6", "route", "add", "fd56::/64", "dev", "lan0", "metric", metric}};
    for (const QStringList &add : others)
        ASSERT_TRUE(lab.inB(add).ok()) << add.join(' ').toStdString();
    hold.release();
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected, int(kStateTimeout * 1000))) << lab.daemonLog().toStdString();

    auto carrier = [&](const char *family, const char *to) {
        const QList<QByteArray> words = lab.inB({"ip", family, "route", "get", to}).out.simplified().split(' ');
        const qsizetype at = words.indexOf("dev");
        return at < 0 ? QString() : QString::fromLatin1(words.value(at + 1));
    };
    auto routes = [&](const char *family, const char *prefix) {
        return QString::fromUtf8(lab.inB({"ip", family, "route", "show", "exact", prefix}).out).trimmed();
    };
    struct Family {
        const char *flag, *prefix, *destination;
    };
    const Family families[] = {{"-4", "10.56.0.0/16", "10.56.1.1"}, {"-6", "fd56::/64", "fd56::1"}};
    for (const Family &f : families) {
        SCOPED_TRACE(f.flag);
        const QStringList lines = routes(f.flag, f.prefix).split('\n');
        ASSERT_EQ(lines.size(), 2) << routes(f.flag, f.prefix).toStdString();
        EXPECT_TRUE(lines[0].contains("dev lan0")) << "the other's came first and stays ahead";
        EXPECT_TRUE(lines[1].contains("dev " + ifname) && lines[1].contains("metric " + metric)) << lines[1].toStdString();
        EXPECT_EQ(carrier(f.flag, f.destination), "lan0");
    }

    // A live update that gives the interface more addresses moves the
    // tunnel's routes to a source: the other's, ahead, stays as it was, and
    // the tunnel's moved one sits behind it.
    QCborMap update;
    update.insert(QStringLiteral("config"), id);
    update.insert(QStringLiteral("data"),
                  QByteArray("\x03") + QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32, 10.77.0.2/32, "
                                                      "fd77::2/128, fd77::3/128\n[Peer]\nPublicKey = %3\nAllowedIPs = %4/32, "
                                                      "10.56.0.0/16, fd56::/64\nEndpoint = 198.18.0.1:%5\n")
                                           .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, peer.tunnelAddress)
                                           .arg(peer.port)
                                           .toUtf8());
    const QByteArray updated = c.call("message", update, 30000).value("reply").toByteArray();
    ASSERT_TRUE(updated.startsWith('\x01')) << updated.toStdString() << lab.daemonLog().toStdString();
    for (const Family &f : families) {
        SCOPED_TRACE(f.flag);
        const QStringList lines = routes(f.flag, f.prefix).split('\n');
        ASSERT_EQ(lines.size(), 2) << routes(f.flag, f.prefix).toStdString();
        EXPECT_TRUE(lines[0].contains("dev lan0") && !lines[0].contains(" src ")) << lines[0].toStdString();
        EXPECT_TRUE(lines[1].contains("dev " + ifname) && lines[1].contains(" src ")) << lines[1].toStdString();
    }

    for (QStringList del : others) {
        del[3] = "del";
        ASSERT_TRUE(lab.inB(del).ok());
    }
    for (const Family &f : families)
        EXPECT_EQ(carrier(f.flag, f.destination), ifname) << f.flag;
    const quint64 seen = lab.inA({"wg", "show", peer.ifname, "transfer"}).out.simplified().split(' ').value(1).toULongLong();
    EXPECT_TRUE(lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.56.1.1"}, {}, 30000).ok());
    EXPECT_GT(lab.inA({"wg", "show", peer.ifname, "transfer"}).out.simplified().split(' ').value(1).toULongLong(), seen)
        << "the tunnel's server saw none of it";

    // Put back (behind the tunnel's now), the other's stays when the tunnel stops.
    for (QStringList append : others) {
        append[3] = "append";
        ASSERT_TRUE(lab.inB(append).ok());
    }
    for (const Family &f : families)
        EXPECT_EQ(carrier(f.flag, f.destination), ifname) << f.flag;
    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected, int(kStateTimeout * 1000)));
    for (const Family &f : families)
        EXPECT_EQ(carrier(f.flag, f.destination), "lan0") << f.flag;
    EXPECT_EQ(journal(), QStringList{});
}

// Another program's rules alike a full tunnel's (`ip rule add` without a
// priority, as wg-quick adds them), there before the tunnel or added while
// it runs, are still there, at their own priorities, after the tunnel's end:
// a stop, or a kill -9 of the daemon and its next start.
TEST_F(TunneldRestoreTest, AnotherProgramsRulesAlikeAFullTunnelsOutliveIt) {
    QString why;
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const int kWait = int(kStateTimeout * 1000);
    QString id;
    {
        RawClient c(lab.socketPath);
        id = c.save(wireGuardRecord(wgText(peer, "0.0.0.0/0"), "P1")).value("config").toMap().value("id").toString();
    }
    auto rules = [&] { return ruleLines(); };
    auto text = [](const QStringList &lines) { return lines.join('\n').toStdString(); };
    QString table; // the tunnel's, learnt at its first run
    auto addForeign = [&] {
        EXPECT_TRUE(lab.inB({"ip", "-4", "rule", "add", "not", "fwmark", table, "table", table}).ok());
        EXPECT_TRUE(lab.inB({"ip", "-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"}).ok());
    };
    struct Round {
        const char *what;
        bool foreignFirst;
        bool killed;
    };
    const Round rounds[] = {{"added while the tunnel runs, then a stop", false, false},
                            {"there before the tunnel, then a stop", true, false},
                            {"added while the tunnel runs, then kill -9", false, true}};
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.what);
        const QStringList initial = rules();
        if (round.foreignFirst)
            addForeign();
        const QStringList withForeign = rules();
        RawClient c(lab.socketPath);
        ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
        ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected, kWait));
        const QStringList ours = without(rules(), withForeign);
        ASSERT_EQ(ours.size(), 2) << rules().join('\n').toStdString();
        if (table.isEmpty()) {
            for (const QString &r : ours)
                if (r.contains("fwmark"))
                    table = QRegularExpression(QStringLiteral("lookup (\\d+)")).match(r).captured(1);
            ASSERT_FALSE(table.isEmpty());
        }
        if (!round.foreignFirst)
            addForeign();
        const QStringList foreign = without(rules(), initial + ours);
        ASSERT_EQ(foreign.size(), 2) << rules().join('\n').toStdString();
        if (round.killed) {
            ::kill(daemon->processId(), SIGKILL);
            ASSERT_TRUE(daemon->waitForFinished(5000));
            startDaemon();
        } else {
            c.callOn("stop", id);
            ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected, kWait));
        }
        EXPECT_EQ(text(rules()), text(without(rules(), ours))) << "ours are gone";
        QStringList expected = initial + foreign;
        expected.sort();
        EXPECT_EQ(text(rules()), text(expected)) << "theirs are left, at their own priorities";
        for (const QString &r : foreign)
            lab.inB({"ip", "-4", "rule", "del", "priority", r.section(':', 0, 0)});
    }
}

// Rules another program adds without a priority while a full tunnel runs
// get the numbers just above its own: the next full tunnel's rules go above
// theirs, all of them its own, and it carries the traffic; its stop removes
// exactly its own.
TEST_F(TunneldRestoreTest, AFullTunnelStartedLastRanksAboveRulesAnotherProgramAddedWithoutAPriority) {
    const auto [p0, p1] = twoServers();
    ASSERT_FALSE(HasFailure());
    const int kWait = int(kStateTimeout * 1000);
    auto text = [](QStringList lines) {
        lines.sort();
        return lines.join('\n').toStdString();
    };
    RawClient c(lab.socketPath);
    const QString a = c.save(wireGuardRecord(wgText(p0, "0.0.0.0/0"), "A")).value("config").toMap().value("id").toString();
    const QString b = c.save(wireGuardRecord(wgText(p1, "0.0.0.0/0"), "B")).value("config").toMap().value("id").toString();
    ASSERT_TRUE(c.callOn("start", a).value("ok").toBool());
    ASSERT_TRUE(c.waitStatus(a, VpnStatus::connected, kWait));
    const QStringList withA = ruleLines();
    // As wg-quick adds them: alike a full tunnel's, no priority given.
    ASSERT_TRUE(lab.inB({"ip", "-4", "rule", "add", "not", "fwmark", "4242", "table", "4242"}).ok());
    ASSERT_TRUE(lab.inB({"ip", "-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"}).ok());
    const QStringList theirs = without(ruleLines(), withA);
    ASSERT_EQ(theirs.size(), 2) << text(ruleLines());

    ASSERT_TRUE(c.callOn("start", b).value("ok").toBool());
    ASSERT_TRUE(c.waitStatus(b, VpnStatus::connected, kWait));
    const QStringList ofB = without(ruleLines(), withA + theirs);
    ASSERT_EQ(ofB.size(), 2) << "its own two rules, none taken for theirs:\n" << text(ruleLines());
    for (const QString &mine : ofB)
        for (const QString &other : theirs)
            EXPECT_LT(priorityOf(mine), priorityOf(other)) << text(ruleLines());
    EXPECT_EQ(carrier("10.56.1.1"), lab.daemonInterface(1));
    EXPECT_TRUE(lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.56.1.1"}, {}, 30000).ok());

    c.callOn("stop", b);
    ASSERT_TRUE(c.waitStatus(b, VpnStatus::disconnected, kWait));
    EXPECT_EQ(text(ruleLines()), text(withA + theirs)) << "its own gone, theirs and the other tunnel's left";
    EXPECT_EQ(carrier("10.56.1.1"), lab.daemonInterface(0));
    for (const QString &r : theirs)
        lab.inB({"ip", "-4", "rule", "del", "priority", r.section(':', 0, 0)});
    c.callOn("stop", a);
    ASSERT_TRUE(c.waitStatus(a, VpnStatus::disconnected, kWait));
}

// In a range of three pairs, a full tunnel whose pair sits at the bottom is
// moved back to the top when a start finds no room: make-before-break, so
// its traffic loses no packet meanwhile, and a kill -9 amid the move leaves,
// after the next start, no rule of either pair.
TEST_F(TunneldRestoreTest, AFullTunnelsRulesMoveWithoutALostPacketAndAKillAmidTheMoveLeavesNone) {
    // Each move holds 2 s with both pairs in.
    const QStringList small{"--rule-pairs", "3", "--update-hold", "2"};
    restartDaemon(small);
    const auto [p0, p1] = twoServers();
    ASSERT_FALSE(HasFailure());
    const int kWait = int(kStateTimeout * 1000);
    QString a;
    QString b;
    {
        RawClient c(lab.socketPath);
        a = c.save(wireGuardRecord(wgText(p0, "0.0.0.0/0"), "A")).value("config").toMap().value("id").toString();
        b = c.save(wireGuardRecord(wgText(p1, "0.0.0.0/0"), "B")).value("config").toMap().value("id").toString();
    }
    const QStringList initial = ruleLines();
    auto priorities = [&] {
        QList<quint32> out;
        for (const QString &r : without(ruleLines(), initial))
            out << priorityOf(r);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "kill -9 amid the move" : "the move runs to its end");
        RawClient c(lab.socketPath);
        startAtTheBottom(c, a);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(priorities(), (QList<quint32>{32695, 32696})) << ruleLines().join('\n').toStdString();
        std::optional<PingStream> pings;
        if (!killed) {
            pings.emplace(lab, p0);
            ASSERT_TRUE(pings->waitForMore(20));
        }
        // B finds no room above A: it is refused, and A's pair is moved
        // back to the top meanwhile.
        const QCborMap refused = c.callOn("start", b);
        EXPECT_FALSE(refused.value("ok").toBool());
        EXPECT_EQ(refused.value("error").toMap().value("message").toString(), "Too many VPN tunnels are running");
        EXPECT_EQ(c.status(b), VpnStatus::disconnected);
        if (killed) {
            ASSERT_TRUE(waitUntil([&] { return priorities().size() == 4; }, kStateTimeout))
                << "both pairs in during the move: " << ruleLines().join('\n').toStdString();
            ::kill(daemon->processId(), SIGKILL);
            ASSERT_TRUE(daemon->waitForFinished(5000));
            startDaemon(small);
            EXPECT_EQ(ruleLines().join('\n').toStdString(), initial.join('\n').toStdString()) << "no rule of either pair is left";
            EXPECT_TRUE(journal().isEmpty());
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return priorities() == QList<quint32>{32699, 32700}; }, kStateTimeout))
            << ruleLines().join('\n').toStdString();
        EXPECT_EQ(c.status(a), VpnStatus::connected);
        ASSERT_TRUE(pings->waitForMore(20));
        EXPECT_EQ(pings->lost(), QList<int>{}) << "of " << pings->replies() << " pings";
        pings.reset();
        // Room above it again: B starts and takes the traffic.
        ASSERT_TRUE(c.callOn("start", b).value("ok").toBool());
        ASSERT_TRUE(c.waitStatus(b, VpnStatus::connected, kWait));
        EXPECT_EQ(priorities(), (QList<quint32>{32697, 32698, 32699, 32700}));
        EXPECT_EQ(carrier(p0.tunnelAddress), lab.daemonInterface(1));
        for (const QString &id : {a, b}) {
            c.callOn("stop", id);
            ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected, kWait));
        }
        EXPECT_EQ(ruleLines().join('\n').toStdString(), initial.join('\n').toStdString());
    }
}

// A move whose new place holds another program's rule alike one of the
// tunnel's (`ip rule add` of an identical rule fails, "File exists") takes
// back what it added of the new pair: the tunnel keeps its old pair whole,
// carries the traffic with it, and its stop takes that pair and leaves the
// other program's rule.
TEST_F(TunneldRestoreTest, AMoveWhoseNewPlaceHoldsARuleAlikeKeepsTheOldPair) {
    ToolHold hold(dir.path() + "/tools", {"ip"});
    restartDaemon({"--rule-pairs", "3"}, &hold);
    const auto [p0, p1] = twoServers();
    ASSERT_FALSE(HasFailure());
    const int kWait = int(kStateTimeout * 1000);
    auto text = [](const QStringList &lines) { return lines.join('\n').toStdString(); };
    RawClient c(lab.socketPath);
    const QString a = c.save(wireGuardRecord(wgText(p0, "0.0.0.0/0"), "A")).value("config").toMap().value("id").toString();
    const QString b = c.save(wireGuardRecord(wgText(p1, "0.0.0.0/0"), "B")).value("config").toMap().value("id").toString();
    const QStringList initial = ruleLines();
    startAtTheBottom(c, a);
    ASSERT_FALSE(HasFatalFailure());

    // B's refused start has A's pair moved to the top; the move is held
    // before its rules go in, and meanwhile the other program's rule comes.
    hold.arm("ip", "-4 -force -batch -", false);
    EXPECT_EQ(c.callOn("start", b).value("error").toMap().value("message").toString(), "Too many VPN tunnels are running");
    pid_t held = 0;
    QString args;
    ASSERT_TRUE(hold.waitHeld(held, args)) << lab.daemonLog().toStdString();
    const QStringList alike{"ip", "-4", "rule", "add", "priority", "32699", "table", "main", "suppress_prefixlength", "0"};
    ASSERT_TRUE(lab.inB(alike).ok());
    const QStringList withTheirs = ruleLines();
    hold.release();
    ASSERT_TRUE(waitUntil([&] { return lab.daemonLog().contains("its rules stay at priority 32696"); }, kStateTimeout))
        << lab.daemonLog().toStdString();
    EXPECT_EQ(text(ruleLines()), text(withTheirs)) << "A's pair as it was, and theirs";
    EXPECT_EQ(c.status(a), VpnStatus::connected);
    EXPECT_EQ(carrier("10.56.1.1"), lab.daemonInterface(0));
    EXPECT_TRUE(lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.56.1.1"}, {}, 30000).ok());

    c.callOn("stop", a);
    ASSERT_TRUE(c.waitStatus(a, VpnStatus::disconnected, kWait));
    QStringList expected = initial + withTheirs.filter(QRegularExpression("^32699:"));
    expected.sort();
    EXPECT_EQ(text(ruleLines()), text(expected)) << "its own pair gone, theirs left";
    ASSERT_TRUE(lab.inB({"ip", "-4", "rule", "del", "priority", "32699"}).ok());
    EXPECT_EQ(journal(), QStringList{});
}

// A live update and a move of the same tunnel's rules never overlap: an
// update that comes during a move waits for it and plans with the pair
// moved to; a move that comes during an update is made once the update is
// done. Here the update makes a full tunnel split, so its rules go: none
// may be left, at either pair.
TEST_F(TunneldRestoreTest, ALiveUpdateAndAMoveOfTheSameRulesNeverOverlap) {
    // Each move and each route batch of an update holds 2 s.
    restartDaemon({"--rule-pairs", "3", "--update-hold", "2"});
    const auto [p0, p1] = twoServers();
    ASSERT_FALSE(HasFailure());
    const int kWait = int(kStateTimeout * 1000);
    RawClient c(lab.socketPath);
    const QString a = c.save(wireGuardRecord(wgText(p0, "0.0.0.0/0"), "A")).value("config").toMap().value("id").toString();
    const QString b = c.save(wireGuardRecord(wgText(p1, "0.0.0.0/0"), "B")).value("config").toMap().value("id").toString();
    const QStringList initial = ruleLines();
    auto ours = [&] { return without(ruleLines(), initial).join('\n').toStdString(); };
    QCborMap update;
    update.insert(QStringLiteral("op"), QStringLiteral("message"));
    update.insert(QStringLiteral("config"), a);
    update.insert(QStringLiteral("data"), QByteArray("\x03") + wgText(p0, "10.56.1.1/32").toUtf8());
    auto moveAsked = [&] {
        EXPECT_EQ(c.callOn("start", b).value("error").toMap().value("message").toString(),
                  "Too many VPN tunnels are running");
    };
    for (const bool updateFirst : {false, true}) {
        SCOPED_TRACE(updateFirst ? "a move asked for during an update" : "an update sent during a move");
        startAtTheBottom(c, a);
        ASSERT_FALSE(HasFatalFailure());
        update.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + 120'000);
        QList<qint64> sent;
        if (updateFirst) {
            sent = c.sendAll({update});
            // Its first batch is in (the route to 10.56.1.1): it holds there.
            ASSERT_TRUE(waitUntil([&] { return route("10.56.1.1").contains(lab.daemonInterface(0)); }, kStateTimeout));
            moveAsked();
        } else {
            moveAsked();
            ASSERT_TRUE(waitUntil([&] { return without(ruleLines(), initial).size() == 4; }, kStateTimeout))
                << "both pairs in during the move: " << ruleLines().join('\n').toStdString();
            sent = c.sendAll({update});
        }
        ASSERT_EQ(sent.size(), 1);
        const QByteArray reply = c.replies(sent, 4 * kWait).value(0).value("reply").toByteArray();
        EXPECT_EQ(reply.toStdString(), "\x01");
        EXPECT_EQ(ours(), "") << "rules left of a split tunnel";
        EXPECT_EQ(c.status(a), VpnStatus::connected);
        EXPECT_EQ(carrier("10.56.1.1"), lab.daemonInterface(0));
        c.callOn("stop", a);
        ASSERT_TRUE(c.waitStatus(a, VpnStatus::disconnected, kWait));
        EXPECT_EQ(ours(), "");
    }
    EXPECT_EQ(journal(), QStringList{});
}

// The full tunnel switched between two, 300 times (the new one started,
// then the old one stopped), in a range of 16 pairs, so that the pairs are
// moved back many times over, the new tunnel often still starting when its
// turn comes: no start is refused, no move is, and the tunnel started last
// ranks above the other's rules and carries the traffic.
TEST_F(TunneldRestoreTest, SwitchingBetweenTwoFullTunnelsIsNeverRefused) {
    restartDaemon({"--rule-pairs", "16"});
    const auto [p0, p1] = twoServers();
    ASSERT_FALSE(HasFailure());
    const int kWait = int(kStateTimeout * 1000);
    RawClient c(lab.socketPath);
    const QString ids[] = {
        c.save(wireGuardRecord(wgText(p0, "0.0.0.0/0"), "A")).value("config").toMap().value("id").toString(),
        c.save(wireGuardRecord(wgText(p1, "0.0.0.0/0"), "B")).value("config").toMap().value("id").toString()};
    const QStringList initial = ruleLines();
    auto ours = [&] { return without(ruleLines(), initial); };
    // The table `ip route get` sends 10.56.1.1 to, and the interface.
    auto carried = [&](QString &ifname) {
        const QList<QByteArray> words = lab.inB({"ip", "-4", "route", "get", "10.56.1.1"}).out.simplified().split(' ');
        ifname = QString::fromLatin1(words.value(words.indexOf("dev") + 1));
        return words.indexOf("table") < 0 ? QString() : QString::fromLatin1(words.value(words.indexOf("table") + 1));
    };
    ASSERT_TRUE(c.callOn("start", ids[0]).value("ok").toBool());
    ASSERT_TRUE(c.waitEvent(ids[0], VpnStatus::connected, kWait));
    constexpr int kSwitches = 300;
    for (int i = 1; i <= kSwitches; ++i) {
        SCOPED_TRACE(i);
        const QString &starting = ids[i % 2];
        const QString &older = ids[(i + 1) % 2];
        const QCborMap r = c.callOn("start", starting);
        ASSERT_TRUE(r.value("ok").toBool()) << r.value("error").toMap().value("message").toString().toStdString();
        ASSERT_TRUE(c.waitEvent(starting, VpnStatus::connected, kWait));
        // Both run: the new one's rules rank above every other of ours, in
        // the range, and it carries the traffic.
        QString ifname;
        const QString table = carried(ifname);
        ASSERT_EQ(ifname, lab.daemonInterface(i % 2));
        const QStringList rules = ours(); // sorted: the lowest number first
        ASSERT_FALSE(rules.isEmpty());
        for (const QString &rule : rules)
            EXPECT_TRUE(priorityOf(rule) >= 32669 && priorityOf(rule) <= 32700) << rule.toStdString();
        const QString fwmark = rules.filter("not from all fwmark").value(0);
        EXPECT_TRUE(rules.first().contains("suppress_prefixlength 0") && fwmark.endsWith("lookup " + table) &&
                    priorityOf(fwmark) == priorityOf(rules.first()) + 1)
            << rules.join('\n').toStdString();
        if (i % 50 == 0) {
            EXPECT_TRUE(lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.56.1.1"}, {}, 30000).ok());
        }
        c.callOn("stop", older);
        ASSERT_TRUE(c.waitEvent(older, VpnStatus::disconnected, kWait));
        // Read as it comes: a full pipe would hold the daemon up.
        lab.daemonLog();
        for (const QString &rule : ours().filter("not from all fwmark"))
            EXPECT_TRUE(rule.endsWith("lookup " + table)) << "a rule of the stopped tunnel is left: " << rule.toStdString();
    }
    EXPECT_FALSE(lab.daemonLog().contains("its rules stay at priority")) << "a move was refused";
    c.callOn("stop", ids[kSwitches % 2]);
    ASSERT_TRUE(c.waitEvent(ids[kSwitches % 2], VpnStatus::disconnected, kWait));
    EXPECT_EQ(ours(), QStringList{});
    EXPECT_EQ(journal(), QStringList{});
}
