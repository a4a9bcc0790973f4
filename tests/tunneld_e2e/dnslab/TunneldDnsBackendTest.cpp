// The DNS back-ends desktops use, against the real services: a real daemon
// in namespace B with systemd-resolved (resolvectl) or Debian's resolvconf
// running there too, a real WireGuard peer in namespace A with a DNS server
// of ours behind it, and the LAN's DNS server on A's side of the veth,
// outside the tunnel. Both servers know www.lab.test, with different
// addresses, so every lookup says which one answered. Needs root.
#include "DnsLab.h"
#include "LabTest.h"
#include "OpenVPNLab.h"
#include "RawClient.h"
#include "ToolHold.h"

#include <QDir>
#include <csignal>
#include <gtest/gtest.h>

// Readable failures: gtest finds these next to the Qt types.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << '[' << l.join(QStringLiteral(", ")).toStdString() << ']'; }
QT_END_NAMESPACE

using namespace tovi;
using namespace tovi::netlab;

namespace {

const QString kName = QStringLiteral("www.lab.test");
const QString kTunnelServer = QStringLiteral("198.19.0.53");
const QString kTunnelAnswer = QStringLiteral("198.19.0.80");
const QString kLanServer = QStringLiteral("198.18.0.1");
const QString kLanAnswer = QStringLiteral("198.18.0.80");
// Absolute, so no search domain is tried after its NXDOMAIN.
const QString kElsewhere = QStringLiteral("elsewhere.example.");
const QString kLanPrinter = QStringLiteral("printer.home.arpa.");

class TunneldDnsBackendTest : public LabTest, public ::testing::WithParamInterface<DnsLab::Kind> {
protected:
    void SetUp() override {
        setUpLab("");
        if (IsSkipped() || HasFatalFailure())
            return;
        dns = std::make_unique<DnsLab>(lab, GetParam(), dir.path());
        const QString skip = dns->start();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        QString why;
        peer = lab.addPeer(0, client.publicKey, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        ASSERT_TRUE(lab.inA({"ip", "address", "add", kTunnelServer + "/32", "dev", peer.ifname}).ok());
        lan = std::make_unique<DnsResponder>(lab, kLanServer, kName, kLanAnswer);
        tunnel = std::make_unique<DnsResponder>(lab, kTunnelServer, kName, kTunnelAnswer);
        ASSERT_TRUE(lan->ready() && tunnel->ready()) << "lab-dns-responder did not start";
        ASSERT_TRUE(dns->setLanDns(QStringLiteral("tvb") + lab.sfx, kLanServer, QStringLiteral("home.arpa")));
        ASSERT_EQ(dns->lookup(kName), kLanAnswer) << "the LAN's resolver does not answer: " << dns->state().toStdString();
        before = dns->state();
        lab.launchInB = dns->launcher();
    }

    void startDaemon(const QString &backend, const QStringList &extra = {}) {
        QFile::remove(dir.path() + "/tunneld.sock");
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path(), QStringList{"--dns-backend", backend} + extra);
        ASSERT_TRUE(waitUntil([&] { return RawClient(lab.socketPath).call("hello").value("ok").toBool(); }, 10));
    }
    void startDaemon() { startDaemon(DnsLab::backendName(GetParam())); }

    QString wgText(const QString &allowed, const QString &dnsLine) const {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n%3\n[Peer]\nPublicKey = %4\nAllowedIPs = %5\n"
                              "Endpoint = 198.18.0.1:%6\n")
            .arg(client.privateKey, peer.clientAddress, dnsLine, peer.keys.publicKey, allowed)
            .arg(peer.port);
    }

    // Saves and starts `text`; its id once connected, else empty.
    QString connect(RawClient &c, const QString &text) {
        const QString id = c.save(wireGuardRecord(text, "P1")).value("config").toMap().value("id").toString();
        if (!c.callOn("start", id).value("ok").toBool() || !c.waitStatus(id, VpnStatus::connected, 30000))
            return {};
        return id;
    }

    bool resolved() const { return GetParam() == DnsLab::Kind::resolved; }
    QString ifname() const { return lab.daemonInterface(0); }
    bool journalEmpty() const { return QDir(dir.path() + "/state/journal").entryList(QDir::Files).isEmpty(); }
    QStringList dnsRecords() const { return QDir(dir.path() + "/state/journal").entryList({"dns-*"}, QDir::Files); }

    // The tunnel's servers are the ones the service uses for everything.
    void expectTunnelTakesEverything() {
        if (resolved()) {
            EXPECT_EQ(dns->linkServers(ifname()), QStringList{kTunnelServer});
            EXPECT_TRUE(dns->linkDomains(ifname()).contains("~.")) << dns->state().toStdString();
        } else {
            const QStringList servers = dns->resolvConfServers();
            ASSERT_FALSE(servers.isEmpty());
            EXPECT_EQ(servers.first(), kTunnelServer) << "the LAN's server comes first: " << dns->resolvConf().toStdString();
        }
        lan->asked();
        tunnel->asked();
        EXPECT_EQ(dns->lookup(kName), kTunnelAnswer);
        EXPECT_TRUE(dns->lookup(kElsewhere).isEmpty());
        EXPECT_TRUE(tunnel->asked().contains(kName));
        EXPECT_EQ(lan->asked(), QStringList{}) << "lookups left the tunnel";
    }

    // Nothing of the tunnel's is left; the LAN's server answers again.
    void expectAsFound() {
        EXPECT_EQ(dns->state(), before);
        EXPECT_EQ(dns->lookup(kName), kLanAnswer);
        EXPECT_TRUE(journalEmpty());
    }

    std::unique_ptr<DnsLab> dns;
    std::unique_ptr<DnsResponder> lan;
    std::unique_ptr<DnsResponder> tunnel;
    NetLab::Peer peer;
    QProcess *daemon = nullptr;
    QString before;
};

std::string kindName(const ::testing::TestParamInfo<DnsLab::Kind> &info) {
    return DnsLab::backendName(info.param).toStdString();
}

} // namespace

TEST_P(TunneldDnsBackendTest, AFullTunnelTakesEveryLookupAndLeavesTheSystemAsFound) {
    startDaemon();
    RawClient c(lab.socketPath);
    const QString id = connect(c, wgText("0.0.0.0/0", "DNS = " + kTunnelServer + ", lab.test"));
    ASSERT_FALSE(id.isEmpty());
    expectTunnelTakesEverything();
    if (resolved())
        EXPECT_TRUE(dns->linkDomains(ifname()).contains("lab.test"));
    else
        EXPECT_TRUE(dns->resolvConf().contains("lab.test")) << dns->resolvConf().toStdString();

    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    expectAsFound();
}

TEST_P(TunneldDnsBackendTest, ASplitTunnelGetsOnlyItsDomainsWhereTheServiceRoutesByDomain) {
    startDaemon();
    RawClient c(lab.socketPath);
    const QString id = connect(c, wgText("198.19.0.0/24", "DNS = " + kTunnelServer + ", lab.test"));
    ASSERT_FALSE(id.isEmpty());
    lan->asked();
    tunnel->asked();
    EXPECT_EQ(dns->lookup(kName), kTunnelAnswer);
    EXPECT_TRUE(dns->lookup(kLanPrinter).isEmpty());
    EXPECT_TRUE(dns->lookup(kElsewhere).isEmpty());
    const QStringList tunnelAsked = tunnel->asked();
    const QStringList lanAsked = lan->asked();
    EXPECT_TRUE(tunnelAsked.contains(kName));
    if (resolved()) {
        EXPECT_EQ(dns->linkServers(ifname()), QStringList{kTunnelServer});
        EXPECT_EQ(dns->linkDomains(ifname()), QStringList{"lab.test"});
        // Names outside the tunnel's domain stay with the LAN.
        EXPECT_FALSE(lanAsked.contains(kName)) << lanAsked.join(' ').toStdString();
        EXPECT_TRUE(lanAsked.contains("printer.home.arpa")) << lanAsked.join(' ').toStdString();
        EXPECT_TRUE(lanAsked.contains("elsewhere.example")) << lanAsked.join(' ').toStdString();
        EXPECT_FALSE(tunnelAsked.contains("printer.home.arpa")) << tunnelAsked.join(' ').toStdString();
        EXPECT_FALSE(tunnelAsked.contains("elsewhere.example")) << tunnelAsked.join(' ').toStdString();
    } else {
        // resolv.conf has no per-domain servers: the tunnel's comes first,
        // with its search domain, and the LAN's stays listed after it.
        const QStringList servers = dns->resolvConfServers();
        EXPECT_EQ(servers, (QStringList{kTunnelServer, kLanServer})) << dns->resolvConf().toStdString();
        EXPECT_TRUE(dns->resolvConf().contains("lab.test"));
    }

    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    expectAsFound();
}

TEST_P(TunneldDnsBackendTest, LiveUpdatesChangeWhichLookupsTheTunnelGetsAndCanTakeItsServersAway) {
    startDaemon();
    RawClient c(lab.socketPath);
    const QString dnsLine = "DNS = " + kTunnelServer + ", lab.test";
    const QString id = connect(c, wgText("0.0.0.0/0", dnsLine));
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(dns->lookup(kName), kTunnelAnswer);
    auto update = [&](const QString &text) {
        QCborMap m;
        m.insert(QStringLiteral("config"), id);
        m.insert(QStringLiteral("data"), QByteArray(1, '\x03') + text.toUtf8());
        return c.call("message", m).value("reply").toByteArray();
    };

    // Full to split, the same DNS: only the tunnel's domain stays with it.
    QByteArray reply = update(wgText("198.19.0.0/24", dnsLine));
    ASSERT_TRUE(reply.startsWith('\x01')) << reply.mid(1).toStdString();
    if (resolved()) {
        EXPECT_EQ(dns->linkDomains(ifname()), QStringList{"lab.test"});
        lan->asked();
        EXPECT_TRUE(dns->lookup(kElsewhere).isEmpty());
        EXPECT_TRUE(lan->asked().contains("elsewhere.example"));
    }
    EXPECT_EQ(dns->lookup(kName), kTunnelAnswer);

    reply = update(wgText("0.0.0.0/0", {}));
    ASSERT_TRUE(reply.startsWith('\x01')) << reply.mid(1).toStdString();
    EXPECT_EQ(c.status(id), VpnStatus::connected);
    // The interface stays; only what was set on it goes.
    if (resolved()) {
        EXPECT_EQ(dns->linkServers(ifname()), QStringList{});
        EXPECT_EQ(dns->linkDomains(ifname()), QStringList{});
    } else {
        EXPECT_EQ(dns->state(), before);
    }
    EXPECT_EQ(dns->lookup(kName), kLanAnswer);
    EXPECT_EQ(dnsRecords(), QStringList{});

    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    expectAsFound();
}

TEST_P(TunneldDnsBackendTest, AKilledDaemonsDnsIsUndoneAtItsNextStart) {
    startDaemon();
    RawClient c(lab.socketPath);
    const QString id = connect(c, wgText("0.0.0.0/0", "DNS = " + kTunnelServer + ", lab.test"));
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(dns->lookup(kName), kTunnelAnswer);
    EXPECT_FALSE(journalEmpty()) << "nothing recorded";

    ::kill(daemon->processId(), SIGKILL);
    ASSERT_TRUE(daemon->waitForFinished(5000));
    // resolved forgets a link's settings with the link, which wireguard-go
    // takes along when it dies with the daemon; a resolvconf record stays.
    if (!resolved()) {
        EXPECT_EQ(dns->resolvConfServers().value(0), kTunnelServer) << "nothing to restore: the crash came too late";
    }

    startDaemon();
    EXPECT_TRUE(waitUntil([&] { return !lab.inB({"ip", "link", "show", ifname()}).ok(); }, 5));
    expectAsFound();

    // And it runs again as before.
    RawClient again(lab.socketPath);
    ASSERT_TRUE(again.callOn("start", id).value("ok").toBool());
    ASSERT_TRUE(again.waitStatus(id, VpnStatus::connected, 30000));
    expectTunnelTakesEverything();
    again.callOn("stop", id);
    ASSERT_TRUE(again.waitStatus(id, VpnStatus::disconnected));
    expectAsFound();
}

// What a shutdown of the machine or of the service does: the daemon's own
// end leaves the resolver as found, with the tunnel up and while its
// resolver change is under way (the back-end's tool held): that run ends
// with the daemon, and what it may have set is taken back.
TEST_P(TunneldDnsBackendTest, ADaemonToldToStopLeavesDnsAsFound) {
    // As the daemon finds it in the lab's own /usr.
    const QString tool = resolved() ? "resolvectl" : "resolvconf";
    ToolHold hold(dir.path() + "/tools", {tool}, {{tool, resolved() ? "/usr/bin/resolvectl" : "/usr/sbin/resolvconf"}});
    for (const bool amidTheChange : {false, true}) {
        SCOPED_TRACE(amidTheChange ? "amid the resolver change" : "the tunnel up");
        pid_t held = 0;
        if (!amidTheChange) {
            startDaemon();
            RawClient c(lab.socketPath);
            ASSERT_FALSE(connect(c, wgText("0.0.0.0/0", "DNS = " + kTunnelServer + ", lab.test")).isEmpty());
            ASSERT_EQ(dns->lookup(kName), kTunnelAnswer);
        } else {
            const QByteArray path = qgetenv("PATH");
            qputenv("PATH", hold.dir().toUtf8() + ':' + path);
            // No grace: the held run outlasts the daemon's wait for its sessions.
            startDaemon(DnsLab::backendName(GetParam()), {"--stop-grace", "0"});
            qputenv("PATH", path);
            hold.arm(tool, resolved() ? "dns *" : "-a *", false);
            RawClient c(lab.socketPath);
            const QString id = c.save(wireGuardRecord(wgText("0.0.0.0/0", "DNS = " + kTunnelServer + ", lab.test"), "P1"))
                                   .value("config").toMap().value("id").toString();
            ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
            QString args;
            ASSERT_TRUE(hold.waitHeld(held, args)) << lab.daemonLog().toStdString();
        }
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(30000));
        // As a stop of the unit leaves it.
        ASSERT_TRUE(QDir(dir.path() + "/run").removeRecursively());
        if (held) {
            EXPECT_TRUE(waitUntil([&] { return ToolHold::ended(held); }, kStateTimeout)) << "the held run outlived the daemon";
            hold.release();
        }
        EXPECT_FALSE(lab.inB({"ip", "link", "show", ifname()}).ok());
        EXPECT_EQ(dns->state(), before);
        EXPECT_EQ(dns->lookup(kName), kLanAnswer);
        // What the grace did not end, the daemon's exit undid: no record is left.
        EXPECT_TRUE(journalEmpty());
    }
}

TEST_P(TunneldDnsBackendTest, AutoPicksTheServiceTheMachineRuns) {
    startDaemon(QStringLiteral("auto"));
    RawClient c(lab.socketPath);
    const QString id = connect(c, wgText("0.0.0.0/0", "DNS = " + kTunnelServer));
    ASSERT_FALSE(id.isEmpty());
    expectTunnelTakesEverything();
    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected));
    expectAsFound();
}

TEST_P(TunneldDnsBackendTest, OpenVPNsPushedServerTakesEveryLookupOfAFullTunnel) {
    const QString skip = openVPNLabSkipReason();
    if (!skip.isEmpty())
        GTEST_SKIP() << skip.toStdString();
    TestPki pki;
    QString why;
    ASSERT_TRUE(pki.generate(dir.path() + "/pki", &why)) << why.toStdString();
    // openvpn redirects a default route only where there is one.
    ASSERT_TRUE(lab.inB({"ip", "route", "add", "default", "via", kLanServer}).ok());
    const QString pushedServer = QStringLiteral("198.19.200.53");
    ASSERT_TRUE(lab.inA({"ip", "address", "add", pushedServer + "/32", "dev", "lo"}).ok());
    DnsResponder pushed(lab, pushedServer, kName, kTunnelAnswer);
    ASSERT_TRUE(pushed.ready());
    OpenVPNServer server;
    ASSERT_TRUE(server.start(lab, pki, {true, false, {"redirect-gateway def1", "dhcp-option DNS " + pushedServer}}, &why))
        << why.toStdString();
    startDaemon();

    TunnelConfiguration record;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
    p.serverAddress = QStringLiteral("198.18.0.1:1194");
    const QString text = "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" +
                         pki.caCert.trimmed() + "\n</ca>\n<cert>\n" + pki.clientCert.trimmed() + "\n</cert>\n<key>\n" +
                         pki.clientKey.trimmed() + "\n</key>\n";
    p.providerConfiguration = {{"ovpn", text}, {"profileId", "P2"}, {"allowLegacyCrypto", false}};
    record.protocol = p;
    record.localizedDescription = QStringLiteral("OpenVPN - lab");
    record.enabled = true;
    RawClient c(lab.socketPath);
    const QString id = c.save(record).value("config").toMap().value("id").toString();
    ASSERT_TRUE(c.callOn("start", id).value("ok").toBool());
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::connected, 45000)) << server.log().right(2000).toStdString();
    // DNS follows the connected state: the pushed options are read then.
    // The link's servers, domains and default route are set one resolvectl
    // run after the other: the last is waited for.
    ASSERT_TRUE(waitUntil([&] {
        return resolved() ? dns->linkDefaultRoute(ifname()) == QLatin1String("yes")
                          : dns->resolvConfServers().value(0) == pushedServer;
    }, kStateTimeout)) << dns->state().toStdString();
    if (resolved()) {
        EXPECT_EQ(dns->linkServers(ifname()), QStringList{pushedServer});
        EXPECT_TRUE(dns->linkDomains(ifname()).contains("~.")) << dns->state().toStdString();
    }

    lan->asked();
    pushed.asked();
    EXPECT_EQ(dns->lookup(kName), kTunnelAnswer);
    EXPECT_TRUE(dns->lookup(kElsewhere).isEmpty());
    EXPECT_TRUE(pushed.asked().contains(kName));
    EXPECT_EQ(lan->asked(), QStringList{}) << "lookups left the tunnel";

    c.callOn("stop", id);
    ASSERT_TRUE(c.waitStatus(id, VpnStatus::disconnected, 30000));
    expectAsFound();
}

INSTANTIATE_TEST_SUITE_P(Services, TunneldDnsBackendTest,
                         ::testing::Values(DnsLab::Kind::resolved, DnsLab::Kind::resolvconf), kindName);
