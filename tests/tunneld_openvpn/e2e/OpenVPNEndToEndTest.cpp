// The OpenVPN provider end to end: a real openvpn server in namespace A, the
// daemon in namespace B, the app-side client in this process. Needs root.
#include "OpenVPNLab.h"
#include "RawClient.h"
#include "fakes/FakePolkit.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "vpn/VPNMgr.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <sys/stat.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {


// Pid of the openvpn child that reads a configuration under `dir`, or 0.
pid_t openvpnPid(const QString &dir) {
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int n = pid.toInt(&ok);
        if (!ok)
            continue;
        QFile f(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> argv = f.readAll().split('\0');
        const qsizetype config = argv.indexOf("--config");
        if (!argv.isEmpty() && argv.first().endsWith("openvpn") && config > 0 && argv.value(config + 1).startsWith(QFile::encodeName(dir)))
            return pid_t(n);
    }
    return 0;
}

QString block(const QString &tag, const QString &pem) { return "<" + tag + ">\n" + pem.trimmed() + "\n</" + tag + ">\n"; }

class OpenVPNEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString skip = openVPNLabSkipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        SharedInstances::resetAll();
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
        QString why;
        daemon = startOpenVPNLab(lab, pki, dir.path(), originalResolv, &why);
        ASSERT_TRUE(daemon) << why.toStdString();
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        prefs = std::make_unique<DaemonVpnPreferences>(lab.socketPath);
    }
    void TearDown() override {
        managers.clear();
        prefs.reset();
        server.stop();
        SharedInstances::resetAll();
    }

    QString clientText(bool withCert, bool withPassword, const QString &extra = {}, const TestPki *with = nullptr) {
        const TestPki &k = with ? *with : pki;
        QString t = "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\nremote-cert-tls server\n"
                    "connect-retry 1\nverb 4\n" + extra + block("ca", k.caCert);
        if (withCert)
            t += block("cert", k.clientCert) + block("key", k.clientKey);
        if (withPassword)
            t += "auth-user-pass\n";
        return t;
    }

    std::shared_ptr<TunnelProviderManager> save(const QString &text, const QVariantMap &extra = {},
                                                const QString &profileId = "7D1A0C8E-0000-4000-8000-000000000001") {
        auto m = std::make_shared<TunnelProviderManager>(*prefs);
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
        p.serverAddress = QStringLiteral("198.18.0.1:1194");
        p.providerConfiguration = {{"ovpn", text}, {"profileId", profileId},
                                   {"allowLegacyCrypto", false}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            p.providerConfiguration.insert(it.key(), it.value());
        m->setProtocolConfiguration(p);
        m->setLocalizedDescription(QStringLiteral("OpenVPN - lab"));
        m->setEnabled(true);
        await(m->saveToPreferences());
        managers.append(m);
        return m;
    }

    // For states a tunnel stays in; states it passes through go by a StatusRecorder.
    bool waitStatus(TunnelProviderManager &m, VpnStatus s, double seconds = kStateTimeout) {
        return waitUntil([&] { return m.connection()->status() == s; }, seconds);
    }
    bool ping(int count = 3) {
        return lab.inB({"ping", "-c", QString::number(count), "-i", "0.2", "-W", "5", OpenVPNServer::serverTunnelAddress}, {}, 30000)
            .ok();
    }
    QByteArray resolvConf() {
        QFile f(dir.path() + "/resolv.conf");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::optional<Error> lastError(TunnelProviderManager &m) { return await(m.connection()->fetchLastDisconnectError()); }

    NetLab lab;
    OpenVPNServer server;
    QTemporaryDir dir;
    TestPki pki;
    QProcess *daemon = nullptr;
    std::unique_ptr<DaemonVpnPreferences> prefs;
    QList<std::shared_ptr<TunnelProviderManager>> managers;
    const QByteArray originalResolv = "nameserver 127.0.0.53\n";
};

} // namespace

TEST_F(OpenVPNEndToEndTest, ConnectsWithCertificatesReportsProgressCountsAndStops) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {true, false, {"dhcp-option DNS 198.19.200.53", "dhcp-option DOMAIN lab.test"}}, &why))
        << why.toStdString();
    auto m = save(clientText(true, false));
    await(m->connection()->start());

    // Progress while connecting: only texts the app knows, ending in "Connected".
    // Progress has no event, so it is sampled; the test asks only that what
    // it happens to see is known.
    QStringList seen;
    waitUntil([&] {
        if (auto p = message(m->connection(), '\x02'); p && !p->isEmpty()) {
            const QString t = QString::fromUtf8(*p);
            if (seen.isEmpty() || seen.last() != t)
                seen << t;
        }
        return m->connection()->status() == VpnStatus::connected;
    }, kStateTimeout);
    ASSERT_EQ(m->connection()->status(), VpnStatus::connected) << seen.join(" | ").toStdString();
    for (const QString &t : seen)
        EXPECT_TRUE(VPNMgr::knownProgressMessages().contains(t)) << t.toStdString();
    EXPECT_FALSE(seen.isEmpty());
    EXPECT_EQ(message(m->connection(), '\x02'), QByteArray("Connected"));
    EXPECT_EQ(message(m->connection(), '\x03'), QByteArray("connected"));
    EXPECT_EQ(message(m->connection(), '\x04'), QByteArray("\x00\x00", 2));

    // The management socket is private, the pushed DNS is in place.
    const QString runDir = dir.path() + "/run";
    bool socketPrivate = false;
    for (const QFileInfo &fi : QDir(runDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        struct stat st {};
        if (::stat(QFile::encodeName(fi.filePath() + "/mgmt.sock").constData(), &st) == 0)
            socketPrivate = (st.st_mode & 0777) == 0600 && st.st_uid == 0;
    }
    EXPECT_TRUE(socketPrivate);
    ASSERT_TRUE(waitUntil([&] { return resolvConf().contains("nameserver 198.19.200.53"); }, kStateTimeout)) << resolvConf().toStdString();
    EXPECT_TRUE(resolvConf().contains("lab.test"));

    ASSERT_TRUE(ping()) << "no traffic through the tunnel";
    ASSERT_TRUE(waitUntil([&] { auto c = counters(m->connection()); return c && c->rx > 0 && c->tx > 0; }, kStateTimeout));
    auto first = counters(m->connection());
    ASSERT_TRUE(first);
    ASSERT_TRUE(ping(5));
    ASSERT_TRUE(waitUntil([&] { auto c = counters(m->connection()); return c && c->rx > first->rx && c->tx > first->tx; }, kStateTimeout));
    auto second = counters(m->connection());
    EXPECT_EQ(second->epoch, first->epoch);

    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
    EXPECT_FALSE(lastError(*m).has_value());
    EXPECT_EQ(resolvConf(), originalResolv);
    EXPECT_FALSE(lab.inB({"ip", "link", "show", lab.daemonInterface()}).ok()) << "device left behind";
}

TEST_F(OpenVPNEndToEndTest, PasswordCheckedByTheServerWithProgressWhileItChecks) {
    QString why;
    OpenVPNServer::Options o{false, true, {}};
    // Progress has no event and is sampled: the slow check keeps the client
    // waiting long enough for a sample to land, also on a loaded machine.
    o.authDelaySeconds = 4;
    ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
    auto m = save(clientText(false, true), {{"username", OpenVPNServer::user}, {"password", OpenVPNServer::password}});
    await(m->connection()->start());
    QStringList seen;
    waitUntil([&] {
        if (auto p = message(m->connection(), '\x02'); p && !p->isEmpty() && (seen.isEmpty() || seen.last() != QString::fromUtf8(*p)))
            seen << QString::fromUtf8(*p);
        return m->connection()->status() == VpnStatus::connected;
    }, kStateTimeout);
    ASSERT_EQ(m->connection()->status(), VpnStatus::connected) << server.log().right(1500).toStdString();
    for (const QString &t : seen)
        EXPECT_TRUE(VPNMgr::knownProgressMessages().contains(t)) << t.toStdString();
    const QStringList waiting{"Waiting for server...", "Authenticating...", "Getting config..."};
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const QString &t) { return waiting.contains(t); }))
        << seen.join(" | ").toStdString();
    EXPECT_TRUE(ping(1));
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
    EXPECT_FALSE(lastError(*m).has_value());
}

TEST_F(OpenVPNEndToEndTest, WrongPasswordEndsDisconnectedWithCode10) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {false, true, {}}, &why)) << why.toStdString();
    auto m = save(clientText(false, true), {{"username", OpenVPNServer::user}, {"password", OpenVPNServer::password}});
    StatusRecorder rec(m->connection());
    // One-time start options win over the stored password.
    await(m->connection()->start({{"username", OpenVPNServer::user}, {"password", "wrong"}, {"pin", ""}, {"otp", ""}}));
    ASSERT_GE(rec.waitFor(VpnStatus::disconnected), 0) << rec.text();
    EXPECT_EQ(rec.seen().first(), VpnStatus::connecting) << rec.text();
    EXPECT_FALSE(rec.seen().contains(VpnStatus::connected)) << rec.text();
    auto err = lastError(*m);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->domain(), "app.tovi.openvpn");
    EXPECT_EQ(err->code(), 10);
    EXPECT_EQ(VPNMgr::openVPNErrorText(err->domain(), err->code()), "Auth failed");
    EXPECT_FALSE(err->message().contains("wrong"));
}

TEST_F(OpenVPNEndToEndTest, PushedRedirectGatewayShowsThrough0x04) {
    QString why;
    // The client namespace needs a default route for openvpn to redirect it.
    ASSERT_TRUE(lab.inB({"ip", "route", "add", "default", "via", "198.18.0.1"}).ok());
    ASSERT_TRUE(server.start(lab, pki, {true, false, {"redirect-gateway def1"}}, &why)) << why.toStdString();
    auto m = save(clientText(true, false));
    await(m->connection()->start());
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    ASSERT_TRUE(waitUntil([&] { auto r = message(m->connection(), '\x04'); return r && r->size() >= 2 && r->at(0) != 0; }, kStateTimeout));
    auto r = message(m->connection(), '\x04');
    ASSERT_TRUE(r && r->size() >= 2);
    EXPECT_EQ(r->at(0), 1);
    EXPECT_EQ(r->at(1), 0);
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
}

TEST_F(OpenVPNEndToEndTest, RefusesConfigurationsThatRunProgramsOrNameFiles) {
    struct Case {
        QString text;
        QString directive;
    } cases[] = {
        {clientText(true, false, "up /bin/sh\n"), "up"},
        {"client\ndev tun\nremote 198.18.0.1 1194\nca /etc/ssl/certs/ca.pem\n", "ca"},
    };
    for (const Case &c : cases) {
        try {
            save(c.text);
            ADD_FAILURE() << "accepted a configuration with " << c.directive.toStdString();
        } catch (const Error &e) {
            EXPECT_TRUE(e.message().contains("\"" + c.directive + "\"")) << e.message().toStdString();
        }
    }
}

TEST_F(OpenVPNEndToEndTest, ConnectsWithDirectivesOpenVPNWouldStumbleOver) {
    // Lines of exported profiles that openvpn 2.6 on Linux fails or warns on
    // (an account that does not exist, Windows-only and obsolete options),
    // and a file line that the inline block after it overrides.
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {true, false, {}}, &why)) << why.toStdString();
    auto m = save(clientText(true, false, "user nobody\ngroup tovi-no-such-group\nroute-method exe\nmax-routes 100\n"
                                          "http-proxy-retry\nsetenv opt block-outside-dns\nca ovpn-ca.crt\n"));
    m->connection()->start();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected)) << server.log().right(1500).toStdString();
    EXPECT_TRUE(ping());
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
}

TEST_F(OpenVPNEndToEndTest, StaticChallengeCarriesTheOneTimeCode) {
    QString why;
    OpenVPNServer::Options o{false, true, {}};
    o.acceptPassword = "SCRV1:" + QString::fromLatin1(QByteArray(OpenVPNServer::password).toBase64()) + ":" +
                       QString::fromLatin1(QByteArray("123456").toBase64());
    ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
    auto m = save(clientText(false, true, "static-challenge \"Enter OTP\" 1\n"));
    await(m->connection()->start({{"username", OpenVPNServer::user}, {"password", OpenVPNServer::password}, {"pin", ""}, {"otp", "123456"}}));
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected)) << server.log().right(1500).toStdString();
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
}

TEST_F(OpenVPNEndToEndTest, DynamicChallengeWithoutACodeEndsWithCode11) {
    QString why;
    OpenVPNServer::Options o{false, true, {}};
    o.dynamicChallenge = true;
    ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
    auto m = save(clientText(false, true), {{"username", OpenVPNServer::user}, {"password", OpenVPNServer::password}});
    StatusRecorder rec(m->connection());
    await(m->connection()->start());
    ASSERT_GE(rec.waitFor(VpnStatus::disconnected), 0) << rec.text();
    EXPECT_EQ(rec.seen().first(), VpnStatus::connecting) << rec.text();
    EXPECT_FALSE(rec.seen().contains(VpnStatus::connected)) << rec.text();
    auto err = lastError(*m);
    ASSERT_TRUE(err.has_value()) << server.log().right(1500).toStdString();
    EXPECT_EQ(err->domain(), "app.tovi.openvpn");
    EXPECT_EQ(err->code(), 11) << err->message().toStdString();
}

TEST_F(OpenVPNEndToEndTest, LegacyServerCryptoNeedsAllowLegacyCrypto) {
    QString why;
    TestPki legacy;
    ASSERT_TRUE(legacy.generate(dir.path() + "/legacy-pki", &why, true)) << why.toStdString();
    OpenVPNServer::Options o;
    o.legacyCrypto = true;
    ASSERT_TRUE(server.start(lab, legacy, o, &why)) << why.toStdString();

    auto strict = save(clientText(true, false, {}, &legacy));
    StatusRecorder rec(strict->connection());
    await(strict->connection()->start());
    // A refused handshake is retried and has no event of its own, so this
    // waits for as long as an allowed connection takes, with room to spare.
    waitUntil([&] { return rec.seen().contains(VpnStatus::connected); }, 8);
    EXPECT_FALSE(rec.seen().contains(VpnStatus::connected)) << "connected to a SHA-1/RSA-1024 server without permission";
    strict->connection()->stop();
    ASSERT_GE(rec.waitFor(VpnStatus::disconnected), 0) << rec.text();

    auto allowed = save(clientText(true, false, {}, &legacy), {{"allowLegacyCrypto", true}});
    await(allowed->connection()->start());
    ASSERT_TRUE(waitStatus(*allowed, VpnStatus::connected)) << server.log().right(1500).toStdString();
    EXPECT_TRUE(ping(1));
    allowed->connection()->stop();
    ASSERT_TRUE(waitStatus(*allowed, VpnStatus::disconnected));
}

TEST_F(OpenVPNEndToEndTest, ReassertsWhileOpenVPNReconnects) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {}, &why)) << why.toStdString();
    auto m = save(clientText(true, false));
    await(m->connection()->start());
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    StatusRecorder rec(m->connection());
    server.stop(); // the server tells the client to reconnect
    const qsizetype lost = rec.waitFor(VpnStatus::reasserting);
    ASSERT_GE(lost, 0) << rec.text();
    // It keeps trying while the server is down.
    EXPECT_EQ(message(m->connection(), '\x03'), QByteArray("reconnecting")) << rec.text();
    ASSERT_TRUE(server.start(lab, pki, {}, &why)) << why.toStdString();
    ASSERT_GE(rec.waitFor(VpnStatus::connected, lost), 0) << rec.text();
    EXPECT_FALSE(rec.seen().contains(VpnStatus::disconnected)) << rec.text();
    EXPECT_TRUE(ping(1));
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
}

TEST_F(OpenVPNEndToEndTest, StartingAnotherConfigurationStopsTheFirst) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {}, &why)) << why.toStdString();
    auto first = save(clientText(true, false));
    await(first->connection()->start());
    ASSERT_TRUE(waitStatus(*first, VpnStatus::connected));
    auto second = save(clientText(true, false), {}, "7D1A0C8E-0000-4000-8000-000000000002");
    await(second->connection()->start());
    ASSERT_TRUE(waitStatus(*first, VpnStatus::disconnected));
    ASSERT_TRUE(waitStatus(*second, VpnStatus::connected));
    EXPECT_FALSE(lastError(*first).has_value());
    second->connection()->stop();
    ASSERT_TRUE(waitStatus(*second, VpnStatus::disconnected));
}

TEST_F(OpenVPNEndToEndTest, OnDemandBringsTheTunnelBackAfterOpenVPNDies) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {}, &why)) << why.toStdString();
    auto m = std::make_shared<TunnelProviderManager>(*prefs);
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
    p.serverAddress = QStringLiteral("198.18.0.1:1194");
    p.providerConfiguration = {{"ovpn", clientText(true, false)}, {"profileId", "7D1A0C8E-0000-4000-8000-000000000003"}};
    m->setProtocolConfiguration(p);
    m->setEnabled(true);
    m->setOnDemandEnabled(true);
    m->setOnDemandRules({OnDemandRule{}});
    await(m->saveToPreferences());
    managers.append(m);
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    const pid_t first = openvpnPid(dir.path() + "/run");
    ASSERT_GT(first, 0);
    StatusRecorder died(m->connection());
    ::kill(first, SIGKILL);
    // Until the client has read of the death, status() still says connected.
    const qsizetype down = died.waitFor(VpnStatus::disconnected);
    ASSERT_GE(down, 0) << died.text();
    ASSERT_GE(died.waitFor(VpnStatus::connected, down), 0) << died.text();
    const pid_t second = openvpnPid(dir.path() + "/run");
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(ping(1));

    m->setOnDemandEnabled(false);
    m->setOnDemandRules({});
    await(m->saveToPreferences());
    StatusRecorder stopping(m->connection());
    m->connection()->stop();
    const qsizetype stopped = stopping.waitFor(VpnStatus::disconnected);
    ASSERT_GE(stopped, 0) << stopping.text();
    // Stays down: nothing would bring it back, so this can only wait a while
    // for a restart that must not come (On-Demand's would within a second).
    waitUntil([] { return false; }, 2);
    EXPECT_EQ(stopping.seen().size(), stopped + 1) << stopping.text();
}

// A configuration removed while its tunnel starts ends that start, and so
// does the daemon's own end (SIGTERM): no openvpn process, tun device,
// route, rule, resolver change or record is left, wherever the start was;
// after the daemon's end with its runtime directory gone too, as a stop of
// the unit drops it.
TEST_F(OpenVPNEndToEndTest, AStartEndedByItsRemovalOrTheDaemonsEndLeavesNothing) {
    // The client namespace needs a default route for openvpn to redirect it.
    ASSERT_TRUE(lab.inB({"ip", "route", "add", "default", "via", "198.18.0.1"}).ok());
    auto network = [&] {
        return lab.networkOfB("-br", [](const QByteArray &line) { return line.contains("fe80:"); });
    };
    const std::string before = network();
    enum class Point { noAnswerYet, passwordBeingChecked, justConnected };
    const std::pair<Point, const char *> points[] = {
        {Point::noAnswerYet, "openvpn started, no answer from the server yet"},
        {Point::passwordBeingChecked, "the server checking the password"},
        {Point::justConnected, "just connected, the pushed routes and resolver being set"},
    };
    enum class End { removed, daemonEnded };
    const QStringList pushes{"redirect-gateway def1", "dhcp-option DNS 198.19.200.53"};
    int n = 0;
    bool ended = false;
    for (const End end : {End::removed, End::daemonEnded})
        for (const auto &[point, what] : points) {
            SCOPED_TRACE(std::string(what) + (end == End::removed ? ", then removed" : ", then the daemon's end"));
            if (std::exchange(ended, false)) {
                // A daemon for this round, and an app side that talks to it.
                managers.clear();
                prefs.reset();
                QFile::remove(lab.socketPath);
                daemon = lab.startDaemon(tunneldBinary(), dir.path());
                ASSERT_TRUE(waitUntil([&] { return RawClient(lab.socketPath).call("hello").value("ok").toBool(); }, 10));
                prefs = std::make_unique<DaemonVpnPreferences>(lab.socketPath);
            }
            QString why;
            const bool password = point == Point::passwordBeingChecked;
            if (point != Point::noAnswerYet) {
                OpenVPNServer::Options o{!password, password, pushes};
                // Longer than the case: the start stays at the check.
                o.authDelaySeconds = password ? 120 : 0;
                ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
            }
            QVariantMap creds;
            if (password)
                creds = {{"username", OpenVPNServer::user}, {"password", OpenVPNServer::password}};
            auto m = save(clientText(!password, password), creds,
                          QStringLiteral("7D1A0C8E-0000-4000-8000-00000000010%1").arg(++n));
            StatusRecorder seen(m->connection());
            await(m->connection()->start());
            switch (point) {
            case Point::noAnswerYet:
                ASSERT_TRUE(waitUntil([&] { return openvpnPid(dir.path() + "/run") != 0; }, kStateTimeout));
                break;
            case Point::passwordBeingChecked:
                // Stays so while the server's check sleeps.
                ASSERT_TRUE(waitUntil([&] { return message(m->connection(), '\x02') == QByteArray("Authenticating..."); },
                                      kStateTimeout))
                    << server.log().right(1500).toStdString();
                break;
            case Point::justConnected: ASSERT_GE(seen.waitFor(VpnStatus::connected), 0) << seen.text(); break;
            }
            const QString id = m->configurationId();
            const qsizetype logged = lab.daemonLog().size();
            if (end == End::removed) {
                await(m->removeFromPreferences());
                EXPECT_TRUE(waitUntil(
                    [&] { return lab.daemonLog().mid(logged).contains("Tunnel " + id.toUtf8() + " of uid 0 ended for good"); },
                    kStateTimeout))
                    << lab.daemonLog().mid(logged).toStdString();
            } else {
                daemon->terminate();
                ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
                ended = true;
                ASSERT_TRUE(QDir(dir.path() + "/run").removeRecursively());
            }
            EXPECT_EQ(openvpnPid(dir.path() + "/run"), 0);
            EXPECT_EQ(network(), before);
            EXPECT_EQ(resolvConf(), originalResolv);
            EXPECT_TRUE(QDir(dir.path() + "/state/journal").entryList(QDir::Files).isEmpty());
            server.stop();
        }
}

// The routes openvpn adds carry the tunnel's own metric, so that another
// tunnel's route to the same destination sits beside it and takes over
// when either ends; a configuration's own `route-metric` still wins.
TEST_F(OpenVPNEndToEndTest, PushedRoutesCarryTheTunnelsOwnMetric) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {true, false, {"route 10.56.0.0 255.255.0.0"}}, &why)) << why.toStdString();
    auto routed = [&] { return QString::fromUtf8(lab.inB({"ip", "-4", "route", "show", "10.56.0.0/16"}).out).trimmed(); };
    const std::pair<QString, QString> cases[] = {{QString(), "metric 1"}, {"route-metric 500\n", "metric 500"}};
    for (const auto &[extra, metric] : cases) {
        SCOPED_TRACE(extra.toStdString());
        auto m = save(clientText(true, false, extra), {}, extra.isEmpty() ? "7D1A0C8E-0000-4000-8000-000000000011"
                                                                         : "7D1A0C8E-0000-4000-8000-000000000012");
        await(m->connection()->start());
        ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
        EXPECT_TRUE(waitUntil([&] { return !routed().isEmpty(); }, kStateTimeout));
        EXPECT_TRUE(routed().endsWith(metric)) << routed().toStdString();
        m->connection()->stop();
        ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
        EXPECT_EQ(routed(), "");
    }
}

// openvpn's routes may carry any metric its profile or server names, also
// the one the daemon would hand the next session. Another user's WireGuard
// tunnel that lists the same destinations (IPv4 and IPv6), started after
// openvpn's routes are in, still gets a route of its own for each, so that
// when openvpn's go (its server restarts, or the tunnel stops) the
// destination goes through the WireGuard tunnel at once.
//
// Measured once openvpn's IPv4 route is seen gone: `ip route get` of both
// families names the WireGuard interface, every one of 5 pings to 10.56.1.1
// (which both servers hold) is answered, and the WireGuard server counts
// more bytes from the client than before them.
TEST_F(OpenVPNEndToEndTest, AnotherUsersWireGuardRouteTakesOverWhenOpenVPNsAtItsMetricGoes) {
    QString why;
    const OpenVPNServer::Options served{true, false, {"route 10.56.0.0 255.255.0.0", "route-ipv6 fd56::/64"},
                                        QStringLiteral("correct horse"), false, false, 0, {"server-ipv6 fd00:200::/64"}};
    ASSERT_TRUE(server.start(lab, pki, served, &why)) << why.toStdString();
    ASSERT_TRUE(lab.inA({"ip", "address", "add", "10.56.1.1/32", "dev", "lo"}).ok());
    // Users in the group may start tunnels, as no polkit answers.
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(10000));
    QFile::remove(lab.socketPath);
    daemon = lab.startDaemon(tunneldBinary(), dir.path(),
                             {"--manager-group", "nogroup", "--bus-address", "unix:path=" + dir.path() + "/no-bus"});
    ASSERT_TRUE(waitUntil([&] { return RawClient(lab.socketPath).call("hello").value("ok").toBool(); }, 10));
    const int kWait = int(kStateTimeout * 1000);

    // nobody's OpenVPN tunnel, the first session (metric 1): its profile
    // puts its routes at 2, the number the next session would get.
    TunnelConfiguration ovpn;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
    p.serverAddress = QStringLiteral("198.18.0.1:1194");
    p.providerConfiguration = {{"ovpn", clientText(true, false, "route-metric 2\n")}, {"profileId", "ovpn-metric"},
                               {"allowLegacyCrypto", false}};
    ovpn.protocol = p;
    ovpn.enabled = true;
    auto asNobody = [&](const QString &op) {
        return runAs([&] {
            RawClient c(lab.socketPath);
            QString id = configIdOf(c, "ovpn-metric");
            if (id.isEmpty())
                id = c.save(ovpn).value("config").toMap().value("id").toString();
            if (!c.callOn(op, id).value("ok").toBool())
                return 1;
            return c.waitStatus(id, op == "start" ? VpnStatus::connected : VpnStatus::disconnected, kWait) ? 0 : 2;
        });
    };
    ASSERT_EQ(asNobody("start"), 0) << lab.daemonLog().toStdString();
    auto routes = [&](const char *family, const char *prefix) {
        return QString::fromUtf8(lab.inB({"ip", family, "route", "show", "exact", prefix}).out).trimmed();
    };
    // openvpn's tun device is the daemon's first interface.
    auto openvpnRouted = [&] { return routes("-4", "10.56.0.0/16").contains("dev " + lab.daemonInterface(0) + " "); };
    ASSERT_TRUE(waitUntil(openvpnRouted, kStateTimeout)) << routes("-4", "10.56.0.0/16").toStdString();
    ASSERT_TRUE(waitUntil([&] { return !routes("-6", "fd56::/64").isEmpty(); }, kStateTimeout));
    // openvpn puts its IPv6 routes at `route-metric` too.
    EXPECT_TRUE(routes("-6", "fd56::/64").contains(" metric 2")) << routes("-6", "fd56::/64").toStdString();

    // root's WireGuard tunnel to a peer that holds the same address.
    const KeyPair client = genKeyPair();
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const QString wg = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n[Peer]\nPublicKey = %3\n"
                                      "AllowedIPs = %4/32, 10.56.0.0/16, fd56::/64\nEndpoint = 198.18.0.1:%5\n")
                           .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, peer.tunnelAddress)
                           .arg(peer.port);
    RawClient root(lab.socketPath);
    const QString id = root.save(wireGuardRecord(wg, "wg-metric")).value("config").toMap().value("id").toString();
    ASSERT_TRUE(root.callOn("start", id).value("ok").toBool());
    ASSERT_TRUE(root.waitStatus(id, VpnStatus::connected, kWait));
    const QString ifname = lab.daemonInterface(1);
    for (const char *prefix : {"10.56.0.0/16", "fd56::/64"}) {
        const QString family = QString::fromLatin1(prefix).contains(':') ? "-6" : "-4";
        const QString shown = routes(qPrintable(family), prefix);
        EXPECT_TRUE(shown.contains("dev " + ifname)) << "the WireGuard tunnel holds no route of its own: " << shown.toStdString();
        for (const QString &line : shown.split('\n'))
            if (line.contains("dev " + ifname))
                EXPECT_FALSE(line.contains(" metric 2")) << line.toStdString();
    }

    auto carrier = [&](const char *family, const char *to) {
        const QList<QByteArray> words = lab.inB({"ip", family, "route", "get", to}).out.simplified().split(' ');
        const qsizetype at = words.indexOf("dev");
        return at < 0 ? QString() : QString::fromLatin1(words.value(at + 1));
    };
    auto received = [&] {
        return lab.inA({"wg", "show", peer.ifname, "transfer"}).out.simplified().split(' ').value(1).toULongLong();
    };
    auto carriedByWireGuard = [&](const char *when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(waitUntil([&] { return !openvpnRouted(); }, kStateTimeout)) << routes("-4", "10.56.0.0/16").toStdString();
        EXPECT_EQ(carrier("-4", "10.56.1.1"), ifname) << routes("-4", "10.56.0.0/16").toStdString();
        EXPECT_EQ(carrier("-6", "fd56::1"), ifname) << routes("-6", "fd56::/64").toStdString();
        const quint64 seen = received();
        const Cmd ping = lab.inB({"ping", "-c", "5", "-i", "0.2", "-W", "5", "10.56.1.1"}, {}, 30000);
        EXPECT_TRUE(ping.out.contains("5 received")) << ping.out.toStdString();
        EXPECT_GT(received(), seen) << "the WireGuard server saw none of it";
    };
    EXPECT_NE(carrier("-4", "10.56.1.1"), ifname) << "openvpn's lower metric holds it while both run";

    // Its server restarts: openvpn takes its routes down, and puts them back.
    server.stop();
    carriedByWireGuard("openvpn reconnecting");
    ASSERT_TRUE(server.start(lab, pki, served, &why)) << why.toStdString();
    ASSERT_TRUE(waitUntil(openvpnRouted, kStateTimeout)) << routes("-4", "10.56.0.0/16").toStdString();
    EXPECT_TRUE(routes("-4", "10.56.0.0/16").contains("dev " + ifname));
    EXPECT_TRUE(routes("-6", "fd56::/64").contains("dev " + ifname));

    ASSERT_EQ(asNobody("stop"), 0);
    carriedByWireGuard("openvpn stopped");

    root.callOn("stop", id);
    ASSERT_TRUE(root.waitStatus(id, VpnStatus::disconnected, kWait));
    EXPECT_EQ(routes("-4", "10.56.0.0/16"), "");
    EXPECT_EQ(routes("-6", "fd56::/64"), "");
}

namespace {

// Two people sharing one computer, both allowed to manage tunnels by polkit
// (a fake of ours on a private bus): user A runs OpenVPN, user B WireGuard.
class OpenVPNBesideAnotherUserTest : public OpenVPNEndToEndTest {
protected:
    void SetUp() override {
        OpenVPNEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const QString skip = bus.start();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ASSERT_TRUE(bus.servePolkit(authority));
        client = genKeyPair();
        userA = uid_t(64000 + 2 * (::getpid() % 500));
        userB = userA + 1;
        authority.allowed = {qint32(userA), qint32(userB)};
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(10000));
        QFile::remove(lab.socketPath);
        daemon = lab.startDaemon(tunneldBinary(), dir.path(),
                                 {"--manager-group", "tovi-e2e-no-such-group", "--bus-address", bus.address});
        ASSERT_TRUE(waitUntil([&] { return RawClient(lab.socketPath).call("hello").value("ok").toBool(); }, 10));
    }

    // `uid` saves `record` (once) and starts it, or stops it, until it is
    // so; 0 when every step passed, else the step that failed.
    int upAs(uid_t uid, const TunnelConfiguration &record) { return turn(uid, record, true); }
    int downAs(uid_t uid, const TunnelConfiguration &record) { return turn(uid, record, false); }
    int turn(uid_t uid, const TunnelConfiguration &record, bool up) {
        const int wait = int(kStateTimeout * 1000);
        return waitChild(startClientAs(uid, lab.socketPath, [&](RawClient &c) {
            const QString profile = *record.protocol->providerString("profileId");
            QString id = configIdOf(c, profile);
            if (id.isEmpty())
                id = c.save(record).value("config").toMap().value("id").toString();
            if (id.isEmpty())
                return 1;
            if (!c.callOn(up ? "start" : "stop", id).value("ok").toBool())
                return 2;
            return c.waitStatus(id, up ? VpnStatus::connected : VpnStatus::disconnected, wait) ? 0 : 3;
        }));
    }
    static TunnelConfiguration openVPNRecord(const QString &text, const QString &profile) {
        TunnelConfiguration c;
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
        p.serverAddress = QStringLiteral("198.18.0.1:1194");
        p.providerConfiguration = {{"ovpn", text}, {"profileId", profile}, {"allowLegacyCrypto", false}};
        c.protocol = p;
        c.enabled = true;
        return c;
    }

    // The case below: user A's OpenVPN routes 10.57.N.0/24 and fd57:N::/64
    // at metric N, N = 1..99, given by its profile or (`pushed`) its server.
    void sessionOfAllMetrics(bool pushed);

    test::FakeAuthority authority; // outlives the bus that serves it
    test::PrivateBus bus;
    uid_t userA = 0;
    uid_t userB = 0;
    KeyPair client; // of both WireGuard tunnels
};

} // namespace

// One OpenVPN session whose routes carry every metric from 1 to 99 takes
// no number from anyone: another user's WireGuard start and root's start
// run. The WireGuard tunnel lists two of openvpn's destinations, one at its
// own metric: in both orders of start, packets to each go through a tunnel
// that lists it, never in the clear (namespace B has a default route over
// the LAN, as a machine has), also once either tunnel ends. Where both
// routes carry one metric, IPv4 goes through openvpn's route, which openvpn
// puts in front, and IPv6 through the route added first.
//
// Each check: `ip route get` names the tunnel expected, and every ping is
// answered and counted by that tunnel's far end in namespace A.
void OpenVPNBesideAnotherUserTest::sessionOfAllMetrics(bool pushed) {
    QStringList routes;
    for (int n = 1; n <= 99; ++n)
        routes << QStringLiteral("route 10.57.%1.0 255.255.255.0 vpn_gateway %1").arg(n)
               << QStringLiteral("route-ipv6 fd57:%1::/64 fd00:200::1 %1").arg(n);
    OpenVPNServer::Options served;
    served.lines = {"server-ipv6 fd00:200::/64"};
    if (pushed)
        served.pushes = routes;
    QString why;
    ASSERT_TRUE(server.start(lab, pki, served, &why)) << why.toStdString();
    const QString veth = "tvb" + lab.sfx;
    const QList<QStringList> setUp{
        {"ip", "address", "add", "10.57.1.1/32", "dev", "lo"},
        {"ip", "address", "add", "10.57.2.1/32", "dev", "lo"},
        {"ip", "-6", "address", "add", "fd57:1::1/128", "dev", "lo"},
        {"ip", "-6", "address", "add", "fd57:2::1/128", "dev", "lo"},
        {"ip", "-6", "address", "add", "fd18::1/64", "dev", "tva" + lab.sfx, "nodad"},
    };
    for (const QStringList &step : setUp)
        ASSERT_TRUE(lab.inA(step).ok()) << step.join(' ').toStdString();
    // The way in the clear, which nothing here may take.
    for (const QStringList &step : QList<QStringList>{{"ip", "-6", "address", "add", "fd18::2/64", "dev", veth, "nodad"},
                                                      {"ip", "route", "add", "default", "via", "198.18.0.1", "metric", "100"},
                                                      {"ip", "-6", "route", "add", "default", "via", "fd18::1", "metric", "100"}})
        ASSERT_TRUE(lab.inB(step).ok()) << step.join(' ').toStdString();

    const TunnelConfiguration ovpn =
        openVPNRecord(clientText(true, false, pushed ? QString() : routes.join('\n') + '\n'), "ovpn-all-metrics");
    // User B's WireGuard peer, at private addresses (another user's tunnel runs).
    const NetLab::Peer peer = lab.addPeerAt(0, "10.61.0.1", "10.61.0.2", client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    ASSERT_TRUE(lab.inA({"ip", "-6", "address", "add", "fd19::1/64", "dev", peer.ifname, "nodad"}).ok());
    ASSERT_TRUE(lab.inA({"wg", "set", peer.ifname, "peer", client.publicKey, "allowed-ips", "10.61.0.2/32,fd19::2/128"}).ok());
    const TunnelConfiguration wg = wireGuardRecord(
        QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.61.0.2/32, fd19::2/128\n[Peer]\nPublicKey = %2\n"
                       "AllowedIPs = 10.61.0.1/32, fd19::1/128, 10.57.1.0/24, 10.57.2.0/24, fd57:1::/64, fd57:2::/64\n"
                       "Endpoint = 198.18.0.1:%3\n")
            .arg(client.privateKey, peer.keys.publicKey)
            .arg(peer.port),
        "wg-beside");
    // Root's small split tunnel to a peer of its own.
    const NetLab::Peer rootPeer = lab.addPeer(1, client.publicKey, &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    RawClient root(lab.socketPath);
    const QString rootId =
        root.save(wireGuardRecord(QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n[Peer]\nPublicKey = %3\n"
                                                 "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
                                      .arg(client.privateKey, rootPeer.clientAddress, rootPeer.keys.publicKey,
                                           rootPeer.tunnelAddress)
                                      .arg(rootPeer.port),
                                  "root-split"))
            .value("config")
            .toMap()
            .value("id")
            .toString();
    ASSERT_FALSE(rootId.isEmpty());

    // The daemon's interfaces in the order of first start; openvpn's far
    // end is the server's tun device.
    const QString ovpnIf = lab.daemonInterface(0);
    const QString wgIf = lab.daemonInterface(1);
    const QRegularExpressionMatch serverTun =
        QRegularExpression(R"(TUN/TAP device (\S+) opened)").match(QString::fromUtf8(server.log()));
    ASSERT_TRUE(serverTun.hasMatch()) << server.log().right(2000).toStdString();
    const QHash<QString, QString> farEnd{{ovpnIf, serverTun.captured(1)}, {wgIf, peer.ifname}};
    auto received = [&](const QString &ifname) {
        return lab.inA({"cat", "/sys/class/net/" + ifname + "/statistics/rx_packets"}).out.trimmed().toULongLong();
    };
    auto carrier = [&](const QString &to) {
        const QList<QByteArray> words =
            lab.inB({"ip", to.contains(':') ? "-6" : "-4", "route", "get", to}).out.simplified().split(' ');
        const qsizetype at = words.indexOf("dev");
        return at < 0 ? QString() : QString::fromLatin1(words.value(at + 1));
    };
    auto routesOf = [&](const QString &prefix) {
        return QString::fromUtf8(lab.inB({"ip", prefix.contains(':') ? "-6" : "-4", "route", "show", "exact", prefix}).out);
    };
    // Openvpn's routes are in once its last destination's are.
    auto openvpnRouted = [&] {
        return routesOf("10.57.99.0/24").contains("dev " + ovpnIf + " ") && routesOf("fd57:99::/64").contains("dev " + ovpnIf + " ");
    };
    // Where packets to 10.57.1.1, fd57:1::1, 10.57.2.1 and fd57:2::1 go.
    const QStringList destinations{"10.57.1.1", "fd57:1::1", "10.57.2.1", "fd57:2::1"};
    auto expectCarried = [&](const char *when, const QStringList &carriers) {
        SCOPED_TRACE(when);
        for (qsizetype i = 0; i < destinations.size(); ++i) {
            const QString &to = destinations[i];
            const QString prefix = to.contains(':') ? to.section(':', 0, 1) + "::/64" : to.section('.', 0, 2) + ".0/24";
            const QString shown = routesOf(prefix);
            ASSERT_EQ(carrier(to), carriers[i]) << to.toStdString() << " goes elsewhere; routes:\n" << shown.toStdString();
            const quint64 before = received(farEnd.value(carriers[i]));
            const Cmd ping = lab.inB({"ping", to.contains(':') ? "-6" : "-4", "-c", "3", "-i", "0.2", "-W", "5", to}, {}, 30000);
            EXPECT_TRUE(ping.out.contains("3 received")) << to.toStdString() << ": " << ping.out.toStdString();
            EXPECT_GE(received(farEnd.value(carriers[i])), before + 3) << to.toStdString() << " did not go through " << carriers[i].toStdString();
        }
    };
    const auto log = [&] { return lab.daemonLog().right(3000).toStdString(); };
    auto openVPNUp = [&] { return upAs(userA, ovpn) == 0 && waitUntil(openvpnRouted, kStateTimeout); };
    const QStringList allOpenVPN{ovpnIf, ovpnIf, ovpnIf, ovpnIf};
    const QStringList allWireGuard{wgIf, wgIf, wgIf, wgIf};

    // OpenVPN first (metric 1), its routes at 1..99 in; then B's WireGuard
    // tunnel gets 2, the lowest free number, which openvpn's 10.57.2.0/24
    // and fd57:2::/64 carry too, and root's tunnel 3.
    ASSERT_TRUE(openVPNUp()) << log() << routesOf("10.57.99.0/24").toStdString();
    ASSERT_EQ(upAs(userB, wg), 0) << "another user's start was refused: " << log();
    ASSERT_TRUE(root.callOn("start", rootId).value("ok").toBool()) << log();
    ASSERT_TRUE(root.waitStatus(rootId, VpnStatus::connected, int(kStateTimeout * 1000))) << log();
    EXPECT_TRUE(QRegularExpression("dev " + wgIf + " .*metric 2 *$", QRegularExpression::MultilineOption)
                    .match(routesOf("10.57.2.0/24"))
                    .hasMatch())
        << routesOf("10.57.2.0/24").toStdString();
    // openvpn's lower or first route of each metric carries.
    expectCarried("OpenVPN first", allOpenVPN);

    // openvpn's routes go: WireGuard's carry.
    if (pushed) {
        server.stop();
        ASSERT_TRUE(waitUntil([&] { return !routesOf("10.57.1.0/24").contains("dev " + ovpnIf); }, kStateTimeout));
        expectCarried("OpenVPN's server gone", allWireGuard);
        // Back, its server pushes the routes again, after WireGuard's.
        ASSERT_TRUE(server.start(lab, pki, served, &why)) << why.toStdString();
        ASSERT_TRUE(waitUntil(openvpnRouted, kStateTimeout)) << routesOf("10.57.99.0/24").toStdString();
    } else {
        ASSERT_EQ(downAs(userA, ovpn), 0) << log();
        expectCarried("OpenVPN stopped", allWireGuard);
        // Started again, its routes come after WireGuard's.
        ASSERT_TRUE(openVPNUp()) << log() << routesOf("10.57.99.0/24").toStdString();
    }
    // At metric 2 both: openvpn's IPv4 route in front, its IPv6 one behind.
    expectCarried("WireGuard first", {ovpnIf, ovpnIf, ovpnIf, wgIf});
    ASSERT_EQ(downAs(userB, wg), 0) << log();
    expectCarried("WireGuard stopped", allOpenVPN);

    // WireGuard after OpenVPN again, and WireGuard ends.
    ASSERT_EQ(upAs(userB, wg), 0) << log();
    expectCarried("OpenVPN first, again", allOpenVPN);
    ASSERT_EQ(downAs(userB, wg), 0) << log();
    expectCarried("WireGuard stopped again", allOpenVPN);

    // WireGuard first, alone: metric 1, which openvpn's 10.57.1.0/24 and
    // fd57:1::/64 carry once it runs again (at 2, the lowest no route carries).
    ASSERT_EQ(downAs(userA, ovpn), 0) << log();
    ASSERT_EQ(upAs(userB, wg), 0) << log();
    ASSERT_TRUE(openVPNUp()) << log() << routesOf("10.57.99.0/24").toStdString();
    expectCarried("WireGuard first, at metric 1", {ovpnIf, wgIf, wgIf, wgIf});
    ASSERT_EQ(downAs(userA, ovpn), 0) << log();
    expectCarried("OpenVPN stopped after WireGuard", allWireGuard);

    ASSERT_EQ(downAs(userB, wg), 0) << log();
    root.callOn("stop", rootId);
    ASSERT_TRUE(root.waitStatus(rootId, VpnStatus::disconnected, int(kStateTimeout * 1000)));
    for (const char *prefix : {"10.57.1.0/24", "fd57:1::/64", "10.57.2.0/24", "fd57:2::/64"})
        EXPECT_EQ(routesOf(prefix), "") << prefix;
}

TEST_F(OpenVPNBesideAnotherUserTest, AProfilesRoutesAtEveryMetricTakeNoOnesNumber) { sessionOfAllMetrics(false); }

TEST_F(OpenVPNBesideAnotherUserTest, AServersPushedRoutesAtEveryMetricTakeNoOnesNumber) { sessionOfAllMetrics(true); }

// ---- traffic statistics from openvpn's byte counts

#include "TrafficProbe.h"

TEST_F(OpenVPNEndToEndTest, ByteCountsGrowIntoTotalsRatesAndHistory) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {true, false, {}}, &why)) << why.toStdString();
    auto m = save(clientText(true, false));
    m->connection()->start();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::connected));
    ASSERT_TRUE(ping(1));

    TrafficHistory::Conns conns;
    const VPNConn record = connectedRecord("Lab OpenVPN");
    conns.insert(record.id, record);
    TrafficProbe probe(m->connection(), conns, record.id);
    auto *p = new QProcess;
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    p->start(tool("ip"), {"netns", "exec", lab.nsB, "ping", "-c", "60", "-i", "0.1", "-W", "5",
                          OpenVPNServer::serverTunnelAddress});
    // openvpn reports its byte counts every second: rates need two reports.
    ASSERT_TRUE(waitUntil([&] { return probe.movingPoints() >= 2; }, kStateTimeout))
        << "accepted " << probe.accepted << ", unanswered " << probe.unanswered;
    EXPECT_GT(probe.conn().traffic.bytesIn, 0u);
    EXPECT_GT(probe.conn().traffic.bytesOut, 0u);
    EXPECT_EQ(probe.epochs.size(), 1);
    EXPECT_TRUE(probe.history.hasData());
    EXPECT_TRUE(probe.history.latest().contains(TrafficHistory::SeriesKey::all()));
    m->connection()->stop();
    ASSERT_TRUE(waitStatus(*m, VpnStatus::disconnected));
}
