// The OpenVPN manager against the real daemon and a real openvpn server in
// network namespaces (see OpenVPNLab.h). Needs root.
#include "OpenVPNLab.h"

#include "support/ToviTest.h"

#include "app/AppState.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Wraps a PEM text as an inline file of an OpenVPN configuration. Trimming first leaves exactly
// one line break before the closing tag, whatever the PEM ends with.
QString block(const QString &tag, const QString &pem) { return "<" + tag + ">\n" + pem.trimmed() + "\n</" + tag + ">\n"; }

class OpenVPNMgrEndToEndTest : public test::ToviTest {
protected:
    // The skip comes before anything is set up. googletest still calls TearDown after a skip or a
    // failed assertion here, so TearDown cannot count on a manager.
    void SetUp() override {
        const QString skip = openVPNLabSkipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ToviTest::SetUp();
        // The daemon and the server are real processes, so the app's timers have to run in real
        // time too.
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        QString why;
        daemon = startOpenVPNLab(lab, pki, dir.path(), "nameserver 127.0.0.53\n", &why);
        ASSERT_TRUE(daemon) << why.toStdString();
        // A started process does not yet mean a listening one; the socket file is what the client
        // installed next connects to.
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
    }
    void TearDown() override {
        // Ends a tunnel that a test left up, also after a failed assertion. disconnect() may
        // return before the status has changed, so the status is awaited before the server goes
        // away.
        if (SharedInstances::exists<OpenVPNMgr>() && OpenVPNMgr::shared().status() != VPNConnStatus::disconnected) {
            test::await(OpenVPNMgr::shared().disconnect());
            waitUntil([] { return OpenVPNMgr::shared().status() == VPNConnStatus::disconnected; }, kStateTimeout);
        }
        server.stop();
        ToviTest::TearDown();
    }

    // Builds and stores a profile for the lab server. An empty passwordMode leaves the header line
    // out; extra takes whole configuration lines, each with its own line break, and lands before
    // the CA block.
    VPNProfile profile(const QString &passwordMode, const QString &extra = {}) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("lab");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.protocolType = VPNProtocol::openVPN;
        // The mode travels in a line that openvpn itself reads as a comment: "otp" gives #
        // {"password_mode": "otp"}.
        if (!passwordMode.isEmpty())
            p.rawConfig = QStringLiteral("# {\"password_mode\": \"%1\"}\n").arg(passwordMode);
        p.rawConfig += "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\nremote-cert-tls server\n"
                       "connect-retry 1\nverb 3\nauth-user-pass\n" + extra + block("ca", pki.caCert);
        // EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }
    OpenVPNMgr &mgr() {
        OpenVPNMgr &m = OpenVPNMgr::shared();
        test::await(m.waitForInitialLoad(10));
        return m;
    }
    // Returns when the manager's connect task ends, which is not yet a connected tunnel; tests
    // follow it with waitFor or a wait of their own.
    void connect(const VPNProfile &p, const VPNCreds &creds) {
        test::await(mgr().connect(p, creds, NEPreferenceGate::shared().takeLease(p.id)));
    }
    bool waitFor(VPNConnStatus s) {
        return waitUntil([&] { return OpenVPNMgr::shared().status() == s; }, kStateTimeout);
    }
    // Asks the preferences anew on each call, so a wait around it sees changes as they are made.
    // Gives the first configuration of the OpenVPN provider, or nullopt if there is none.
    std::optional<TunnelConfiguration> stored() {
        for (const auto &c : test::await(VpnPreferences::shared().loadConfigurations()))
            if (c.protocol && c.protocol->providerBundleIdentifier == QLatin1String(kOpenVPNProviderId))
                return c;
        return std::nullopt;
    }
    bool anyLogContains(const QString &text) {
        for (const QString &line : syslog().texts())
            if (line.contains(text))
                return true;
        return false;
    }

    // Members are destroyed in reverse order, so the lab outlives the server and the directory
    // that were used with it.
    NetLab lab;
    OpenVPNServer server;
    QTemporaryDir dir;
    TestPki pki;
    QProcess *daemon = nullptr;
};

TEST_F(OpenVPNMgrEndToEndTest, PasswordLoginConnectsWithProgressCountersAndOnDemand) {
    QString why;
    OpenVPNServer::Options o{false, true, {}};
    // Holds the login back for three seconds, which leaves time for the progress texts to be seen.
    o.authDelaySeconds = 3;
    ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
    const VPNProfile p = profile({});
    TrafficPollingMgr::shared().windowVisible = true;
    TrafficPollingMgr::shared().updateRateEpoch();
    ASSERT_TRUE(TrafficPollingMgr::shared().rateEpoch);

    // Gathers each text once over all changes, as the record may no longer hold the early ones
    // when the tunnel is up. One known text is enough below, since short stages can pass between
    // two signals.
    QStringList progress;
    QObject::connect(&AppState::shared(), &AppState::connsChanged, [&] {
        if (const auto c = AppState::shared().conn(p.id))
            for (const QString &t : c->progressMsgs)
                if (!progress.contains(t))
                    progress << t;
    });
    connect(p, {OpenVPNServer::user, OpenVPNServer::password, "", ""});
    ASSERT_TRUE(waitFor(VPNConnStatus::connected)) << server.log().right(1500).toStdString();
    const QStringList waiting{"Waiting for server...", "Authenticating...", "Getting config..."};
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](const QString &t) { return waiting.contains(t); }))
        << progress.join(" | ").toStdString();
    // The echo requests and their replies put bytes on the tunnel in both directions, which the
    // counters below wait for.
    ASSERT_TRUE(lab.inB({"ping", "-c", "3", "-i", "0.2", "-W", "5", OpenVPNServer::serverTunnelAddress}, {}, 30000).ok());
    EXPECT_TRUE(waitUntil([&] {
        const auto c = AppState::shared().conn(p.id);
        return c && c->traffic.bytesIn > 0 && c->traffic.bytesOut > 0;
    }, kStateTimeout));
    // On-Demand is not necessarily written by the time the status reads connected, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return stored() && stored()->onDemandEnabled; }, kStateTimeout));
    EXPECT_EQ(stored()->protocol->providerConfiguration.value("username").toString(), OpenVPNServer::user);

    test::await(mgr().disconnect());
    ASSERT_TRUE(waitFor(VPNConnStatus::disconnected));
    // With On-Demand left on, the daemon could bring the tunnel back after the user's stop; the
    // pause below gives such a restart time to show.
    EXPECT_FALSE(stored()->onDemandEnabled);
    EXPECT_FALSE(AppState::shared().conn(p.id));
    // The tunnel stays down.
    waitUntil([] { return false; }, 3);
    EXPECT_EQ(OpenVPNMgr::shared().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(anyLogContains(OpenVPNServer::password));
}

TEST_F(OpenVPNMgrEndToEndTest, StaticChallengeAnsweredWithTheOneTimeCode) {
    QString why;
    OpenVPNServer::Options o{false, true, {}};
    // The form of a static challenge reply: SCRV1, then password and code, each in Base64. The
    // code 123456 becomes MTIzNDU2. As this is the password the server accepts, a login without
    // the code fails.
    o.acceptPassword = "SCRV1:" + QString::fromLatin1(QByteArray(OpenVPNServer::password).toBase64()) + ":" +
                       QString::fromLatin1(QByteArray("123456").toBase64());
    ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
    const VPNProfile p = profile("otp", "static-challenge \"Enter OTP\" 1\n");
    connect(p, {OpenVPNServer::user, OpenVPNServer::password, "", "123456"});
    ASSERT_TRUE(waitFor(VPNConnStatus::connected)) << server.log().right(1500).toStdString();
    const QVariantMap cfg = stored()->protocol->providerConfiguration;
    // Nothing of a login with a one-time code may stay in the stored configuration, not even the
    // user name, which a plain password login does keep.
    for (const char *k : {"username", "password", "pin", "otp"})
        EXPECT_FALSE(cfg.contains(k)) << k;
    // Gives a late On-Demand write a second to arrive before its absence is checked.
    waitUntil([] { return false; }, 1);
    EXPECT_FALSE(stored()->onDemandEnabled);
    EXPECT_FALSE(anyLogContains("123456"));
    EXPECT_FALSE(anyLogContains(OpenVPNServer::password));
}

TEST_F(OpenVPNMgrEndToEndTest, DynamicChallengeAnsweredWithTheOneTimeCode) {
    QString why;
    OpenVPNServer::Options o{false, true, {}};
    o.dynamicChallenge = true;
    // The first login of a plain request carries the code after the password.
    o.acceptPassword = QString::fromLatin1(OpenVPNServer::password) + "123456";
    ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
    const VPNProfile p = profile("otp");
    connect(p, {OpenVPNServer::user, OpenVPNServer::password, "", "123456"});
    ASSERT_TRUE(waitFor(VPNConnStatus::connected))
        << server.log().right(1500).toStdString() << "\n"
        << syslog().texts().join("\n").right(3000).toStdString();
    EXPECT_FALSE(stored()->protocol->providerConfiguration.contains("otp"));
    EXPECT_FALSE(stored()->onDemandEnabled);
}

TEST_F(OpenVPNMgrEndToEndTest, WrongPasswordShowsAuthFailed) {
    QString why;
    ASSERT_TRUE(server.start(lab, pki, {false, true, {}}, &why)) << why.toStdString();
    const VPNProfile p = profile({});
    connect(p, {OpenVPNServer::user, "wrong password", "", ""});
    // Waits for the message and not for the status, which also reads disconnected before the
    // attempt has begun.
    EXPECT_TRUE(waitUntil([] { return OpenVPNMgr::shared().errorMsg() == QString("Auth failed"); }, kStateTimeout))
        << (OpenVPNMgr::shared().errorMsg() ? OpenVPNMgr::shared().errorMsg()->toStdString() : std::string("none"));
    EXPECT_EQ(OpenVPNMgr::shared().status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(AppState::shared().conn(VPNProtocol::openVPN));
    // The configuration stays stored after the refusal, but with On-Demand off, so the refused
    // login is not repeated on its own.
    EXPECT_FALSE(stored()->onDemandEnabled);
    EXPECT_FALSE(anyLogContains("wrong password"));
}

} // namespace
