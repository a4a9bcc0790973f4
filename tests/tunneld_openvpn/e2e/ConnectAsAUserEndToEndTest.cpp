// A Connect of a user other than root whose permission answer comes later
// than the app waits: the app, run as that user in a child process, against
// the real daemon, a fake polkit that holds its answer 20 s and then says
// yes, and a WireGuard peer or an OpenVPN server in the namespace lab. Needs
// root.
#include "AppChild.h"
#include "LabTest.h"
#include "OpenVPNLab.h"

#include "platform/vpn/DaemonVpnPreferences.h"
#include "vpn/VPNMgr.h"

#include <QTimer>

using namespace tovi;
using namespace tovi::netlab;

namespace {

QString block(const QString &tag, const QString &pem) { return "<" + tag + ">\n" + pem.trimmed() + "\n</" + tag + ">\n"; }

class ConnectAsAUserTest : public LabTest, public ::testing::WithParamInterface<VPNProtocol> {
protected:
    void SetUp() override {
        const QString skip = openVPNLabSkipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        setUpLab("nameserver 127.0.0.53\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        const QString noUser = user.setUp(dir.path());
        if (!noUser.isEmpty())
            GTEST_SKIP() << noUser.toStdString();
        QString why;
        ASSERT_TRUE(pki.generate(dir.path() + "/pki", &why)) << why.toStdString();
        daemon = lab.startDaemon(tunneldBinary(), dir.path(), user.daemonArgs());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        if (openVPN()) {
            OpenVPNServer::Options password;
            password.requireClientCert = false;
            password.checkPassword = true;
            ASSERT_TRUE(server.start(lab, pki, password, &why)) << why.toStdString();
        } else {
            peer = lab.addPeer(0, client.publicKey, &why);
            ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        }
    }
    void TearDown() override {
        user.app.kill();
        server.stop();
        LabTest::TearDown();
    }

    bool openVPN() const { return GetParam() == VPNProtocol::openVPN; }
    VPNProfile profile() {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("lab");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.protocolType = GetParam();
        p.rawConfig = openVPN() ? "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\nremote-cert-tls server\n"
                                  "connect-retry 1\nverb 3\nauth-user-pass\n" + block("ca", pki.caCert)
                                : profileConfig(peer);
        return p;
    }
    QByteArray connectCommand(const VPNProfile &p) const {
        QByteArray line = "connect " + p.id.toString(QUuid::WithoutBraces).toUtf8();
        if (openVPN())
            line += QByteArray(" ") + OpenVPNServer::user + " " + OpenVPNServer::password;
        return line;
    }
    // The tunnel carries traffic.
    bool ping() {
        const QStringList probe = openVPN()
                                      ? QStringList{"ping", "-c", "2", "-i", "0.2", "-W", "5",
                                                    OpenVPNServer::serverTunnelAddress}
                                      : QStringList{"ping", "-c", "2", "-i", "0.2", "-W", "5", "-I",
                                                    peer.clientAddress, peer.tunnelAddress};
        return lab.inB(probe, {}, 30000).ok();
    }
    // The last line the child said of `what` ("banner", "record").
    std::string last(const QString &what) {
        const QStringList said = user.app.lines(what);
        return said.isEmpty() ? std::string("(nothing)") : said.last().toStdString();
    }
    std::string what() {
        return ("said:\n" + user.app.heard + "\napp log:\n" + user.app.log.right(3000) + "\ndaemon log:\n" +
                QString::fromUtf8(lab.daemonLog()).right(3000))
            .toStdString();
    }

    PolkitUser user;
    TestPki pki;
    OpenVPNServer server;
    NetLab::Peer peer;
    QProcess *daemon = nullptr;
};

} // namespace

// The service answers all along: the window never says it does not. The
// Connect reads Connecting... while polkit holds its answer, and ends with
// the text that says the permission did not come in time, which stays; the
// yes that comes after brings nothing up. The next Connect, answered at
// once, connects.
TEST_P(ConnectAsAUserTest, APermissionAnswerLaterThanTheAppWaitsIsSaidPlainly) {
    const VPNProfile p = profile();
    ASSERT_TRUE(user.addProfiles({p}));
    ASSERT_TRUE(user.start(lab.socketPath)) << what();

    user.authority.holdAnswers = true;
    bool answered = false;
    QTimer::singleShot(20'000, [&] {
        user.authority.holdAnswers = false;
        user.authority.release();
        answered = true;
    });
    ASSERT_TRUE(user.app.tell(connectCommand(p), "connect ended", DaemonVpnPreferences::requestTimeout + 5)) << what();
    EXPECT_FALSE(answered) << "the Connect waited for polkit";
    EXPECT_TRUE(user.app.lines("record").contains("connecting")) << what();
    EXPECT_EQ(last("record"), "none") << what();
    EXPECT_EQ(last("banner"), VPNMgr::permissionTimedOutText().toStdString()) << what();

    ASSERT_TRUE(waitUntil([&] { return answered; }, 25)) << what();
    // polkit's yes came after the daemon gave the request up.
    EXPECT_FALSE(waitUntil([&] { return last("record") != "none"; }, 3)) << what();
    EXPECT_FALSE(ping());
    EXPECT_EQ(last("banner"), VPNMgr::permissionTimedOutText().toStdString()) << what();
    EXPECT_FALSE(user.app.lines("banner").contains(VPNMgr::serviceNotRespondingText().simplified())) << what();

    ASSERT_TRUE(user.app.tell(connectCommand(p), "connect ended")) << what();
    ASSERT_TRUE(user.app.waitForLine("record connected", kStateTimeout)) << what();
    EXPECT_TRUE(ping());
    EXPECT_FALSE(user.app.lines("banner").contains(VPNMgr::serviceNotRespondingText().simplified())) << what();
    ASSERT_TRUE(user.app.tell("quit", "terminated")) << what();
}

INSTANTIATE_TEST_SUITE_P(Protocol, ConnectAsAUserTest, ::testing::Values(VPNProtocol::wireGuard, VPNProtocol::openVPN),
                         [](const auto &info) {
                             return info.param == VPNProtocol::openVPN ? std::string("OpenVPN")
                                                                       : std::string("WireGuard");
                         });
