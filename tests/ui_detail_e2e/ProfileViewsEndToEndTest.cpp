// The main window's profile card and the floating credential panel driving
// real tunnels: tovi-tunneld in namespace B, WireGuard peers and an OpenVPN
// server in namespace A (see NetLab.h and OpenVPNLab.h). Needs root.
#include "OpenVPNLab.h"
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"
#include "ui/detail/AuthPanelMgr.h"
#include "ui/detail/widgets/AuthFormV.h"
#include "ui/detail/widgets/AuthPanelWindow.h"
#include "ui/detail/widgets/ProfileCardV.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ConnTrafficText.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Trimming drops the PEM's own outer line breaks, and the single newline added back keeps the
// closing tag at the start of its own line.
QString block(const QString &tag, const QString &pem) { return "<" + tag + ">\n" + pem.trimmed() + "\n</" + tag + ">\n"; }

// The app's own wiring on real time: connection control over the daemon.
class ProfileViewsEndToEndTest : public test::ToviTest {
protected:
    // Call this once the daemon's socket exists, because the preferences are built on its path and
    // have to be installed before VPNMgr starts. A failed ASSERT leaves only this helper, so both
    // fixtures call it as the last step of SetUp.
    void startApp() {
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        AuthPanelMgr::hostFactory() = [] { return std::make_unique<AuthPanelWindowHost>(); };
        VPNMgr::shared().start();
        ASSERT_TRUE(waitUntil([] { return WireGuardMgr::shared().initialLoadDone(); }, kStateTimeout));
    }
    // GoogleTest runs TearDown even when SetUp skipped or failed, so there may be no VPNMgr to
    // disconnect.
    void TearDown() override {
        if (SharedInstances::exists<VPNMgr>()) {
            await(VPNMgr::shared().disconnectAllAsync());
            // The result is not asserted: a tunnel that stays up past the timeout must not keep
            // the rest of the cleanup from running.
            waitUntil([] { return AppState::shared().conns().isEmpty(); }, kStateTimeout);
        }
        // The factory is reached through a static accessor and would otherwise carry over into the
        // next test.
        AuthPanelMgr::hostFactory() = nullptr;
        ToviTest::TearDown();
    }
    // Looks the record up afresh on each call. A missing record gives false for every kind, so a
    // negated check also passes when there is no record at all.
    static bool statusIs(const VPNProfile &p, VPNStatus::Kind k) {
        const auto c = AppState::shared().conn(p.id);
        return c && c->status.is(k);
    }
    // Sends a real press and release to the widget's centre, so the widget's own mouse handling
    // takes part. The widget must not be null, as its rect is read here.
    static void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

    NetLab lab;
    // Qt creates this directory for the owner alone and removes it with the fixture.
    QTemporaryDir dir;
};

// One WireGuard peer with a key pair made afresh for each test. The app is started last, against a
// daemon that already listens.
class CardEndToEndTest : public ProfileViewsEndToEndTest {
protected:
    void SetUp() override {
        const QString skip = NetLab::skipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ToviTest::SetUp();
        // Handshakes and state changes happen in real time here, so timers need the real clock
        // before the managers start.
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        QString why;
        ASSERT_TRUE(lab.setUp(&why)) << why.toStdString();
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QFile resolv(dir.path() + "/resolv.conf");
        ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
        resolv.write("nameserver 127.0.0.53\n");
        resolv.close();
        // The keys come before the peer, which is registered under the client's public key; the
        // private half goes into the profile.
        client = genKeyPair();
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        peer = lab.addPeer(0, client.publicKey, &why);
        // Any text in why counts as a failure, so this relies on the successful lab setup above
        // having left it empty.
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        startApp();
    }
    // Returns the profile as storage holds it, not the local copy, so the tests work with what was
    // really saved.
    VPNProfile addProfile() {
        VPNProfile p;
        p.id = QUuid::createUuid();
        // The ampersand and angle brackets are characters that Qt texts can take for a mnemonic or
        // markup.
        p.name = QStringLiteral("Lab & <peer>");
        p.serverAddress = QStringLiteral("198.18.0.1");
        // The first arg call fills places 1 to 4 in one pass and leaves place 5 for the port. The
        // /32 in AllowedIPs sends only the peer's tunnel address through the tunnel, while the
        // endpoint stays outside it.
        p.rawConfig = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\n"
                                     "AllowedIPs = %4/32\nEndpoint = 198.18.0.1:%5\n")
                          .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, peer.tunnelAddress)
                          .arg(peer.port);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return *ProfileStorage::shared().profile(p.id);
    }
    // Binding to the client's tunnel address makes this a test of the tunnel itself: once the
    // interface is gone the address is too, and the ping fails. One reply out of the two packets
    // is enough for success.
    bool ping() {
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "-I", peer.clientAddress, peer.tunnelAddress}, {}, 30000)
            .ok();
    }
    KeyPair client;
    NetLab::Peer peer;
    QProcess *daemon = nullptr;
};

// Follows one connection from click to removal, checking the app's record, the card's widgets and
// real packets at each stage.
TEST_F(CardEndToEndTest, ConnectFromTheCardShowsGrowingBytesAndDisconnectTakesItDown) {
    const VPNProfile p = addProfile();
    MainVM vm;
    int taps = 0;
    ProfileCardV card(p, vm, AppState::shared(), [&] { ++taps; });
    card.resize(440, ProfileCardV::rowHeight);
    card.show();
    click(card.findChild<QAbstractButton *>(QStringLiteral("cardConnect")));
    ASSERT_TRUE(waitUntil([&] { return statusIs(p, VPNStatus::Kind::connected); }, kStateTimeout))
        << vm.errorMsg().value_or(QString()).toStdString();
    auto *disconnect = card.findChild<QAbstractButton *>(QStringLiteral("cardDisconnect"));
    // The record changes first and the card follows, so the button gets a short wait of its own.
    ASSERT_TRUE(waitUntil([&] { return disconnect->isVisible(); }, 5));
    auto *traffic = card.findChild<ConnTrafficText *>(QStringLiteral("cardTraffic"));
    ASSERT_TRUE(ping());
    // The poller's next tick brings the counters after the ping into the card.
    auto downText = [&]() -> QString {
        // Without a download part the result is empty, which the wait below reads as no counters
        // shown yet.
        for (const TrafficDisplay::Part &part : traffic->parts())
            if (part.first == TrafficDisplay::Direction::down)
                return part.second;
        return {};
    };
    // Runs the WireGuard poller directly instead of waiting for its timer. The waits call this
    // over and over, so the pending check keeps a new request from being sent while one is still
    // open.
    auto poll = [&] {
        if (WireGuardMgr::shared().trafficRequests.pendingCount(VPNProviderRequestGate::Channel::traffic) == 0)
            TrafficPollingMgr::shared().pollers.value(TrafficPollingMgr::Provider::wireGuard)();
    };
    ASSERT_TRUE(waitUntil([&] { poll(); return !downText().isEmpty(); }, kStateTimeout));
    // The baseline is taken before the second ping, so the next wait proves that the counter grows
    // and was not just set once.
    const quint64 first = AppState::shared().conn(p.id)->traffic.bytesIn;
    ASSERT_TRUE(ping());
    ASSERT_TRUE(waitUntil([&] { poll(); return AppState::shared().conn(p.id)->traffic.bytesIn > first; }, kStateTimeout));
    // Lets queued updates reach the widget before its text is compared with the record.
    QCoreApplication::processEvents();
    EXPECT_EQ(traffic->parts(),
              TrafficDisplay::byteParts(AppState::shared().conn(p.id)->traffic.bytesIn,
                                        AppState::shared().conn(p.id)->traffic.bytesOut));

    click(disconnect);
    // A disconnect has to remove the record entirely; a record left with a disconnected status
    // would not pass.
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(p.id); }, kStateTimeout));
    EXPECT_TRUE(waitUntil([&] { return card.findChild<QAbstractButton *>(QStringLiteral("cardConnect"))->isVisible(); }, 5));
    EXPECT_FALSE(ping());
    // Clicks on the two buttons must not also count as a tap on the card.
    EXPECT_EQ(taps, 0);
}

// The daemon goes away after the app has started and loaded, so the failure first meets the user
// at the connect click.
TEST_F(CardEndToEndTest, WithTheDaemonGoneAConnectShowsTheErrorAndTheCardReturnsToConnect) {
    const VPNProfile p = addProfile();
    daemon->terminate();
    // The timeout is in seconds and Qt expects milliseconds.
    ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
    QFile::remove(lab.socketPath);
    MainVM vm;
    ProfileCardV card(p, vm, AppState::shared(), [] {});
    card.resize(440, ProfileCardV::rowHeight);
    card.show();
    auto *connect = card.findChild<QAbstractButton *>(QStringLiteral("cardConnect"));
    click(connect);
    ASSERT_TRUE(waitUntil([&] { return vm.errorMsg().has_value(); }, kStateTimeout));
    // Having no record also satisfies this wait; the failure text prints -1 in that case.
    EXPECT_TRUE(waitUntil([&] { return connect->isVisible() && !statusIs(p, VPNStatus::Kind::connecting); }, kStateTimeout))
        << "record: " << (AppState::shared().conn(p.id) ? int(AppState::shared().conn(p.id)->status.kind()) : -1);
    EXPECT_FALSE(statusIs(p, VPNStatus::Kind::connected));
}

// An OpenVPN server that asks for a password but no client certificate, matching a profile that
// carries only the CA.
class PanelEndToEndTest : public ProfileViewsEndToEndTest {
protected:
    void SetUp() override {
        const QString skip = openVPNLabSkipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ToviTest::SetUp();
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        QString why;
        daemon = startOpenVPNLab(lab, pki, dir.path(), "nameserver 127.0.0.53\n", &why);
        ASSERT_TRUE(daemon) << why.toStdString();
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        OpenVPNServer::Options o;
        o.requireClientCert = false;
        // Without the password check the wrong-password test would connect.
        o.checkPassword = true;
        ASSERT_TRUE(server.start(lab, pki, o, &why)) << why.toStdString();
        startApp();
    }
    void TearDown() override {
        // Disconnects while the server is still running, and only then stops it.
        ProfileViewsEndToEndTest::TearDown();
        server.stop();
    }
    VPNProfile addProfile() {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Office lab");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.protocolType = VPNProtocol::openVPN;
        // The auth-user-pass line names no file, so the credentials have to come from the panel's
        // form.
        p.rawConfig = "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\nremote-cert-tls server\n"
                      "connect-retry 1\nverb 3\nauth-user-pass\n" + block("ca", pki.caCert);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return *ProfileStorage::shared().profile(p.id);
    }
    // Only a visible panel counts, since a closed one may still exist as a hidden widget. Null
    // therefore means closed to the callers.
    AuthPanelV *panelWindow() {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *panel = qobject_cast<AuthPanelV *>(w); panel && panel->isVisible())
                return panel;
        return nullptr;
    }
    // Key clicks add to what a field already holds, so the form has to be empty at this point.
    void submit(AuthPanelV *panel, const QString &password) {
        AuthFormV *form = panel->form();
        QTest::keyClicks(form->field(AuthFormV::Field::username), QString::fromLatin1(OpenVPNServer::user));
        QTest::keyClicks(form->field(AuthFormV::Field::pswd), password);
        click(form->findChild<QAbstractButton *>(QStringLiteral("authSubmit")));
    }
    bool anyLogContains(const QString &text) {
        for (const QString &line : syslog().texts())
            if (line.contains(text))
                return true;
        return false;
    }
    TestPki pki;
    OpenVPNServer server;
    QProcess *daemon = nullptr;
};

TEST_F(PanelEndToEndTest, ThePanelAsTheTrayOpensItConnectsAPasswordProfile) {
    const VPNProfile p = addProfile();
    AuthPanelMgr::shared().show(p); // what the tray's pick does
    // There is no wait here: show must have the panel on screen by the time it returns.
    AuthPanelV *panel = panelWindow();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->errorBanner()->isVisible());
    submit(panel, QString::fromLatin1(OpenVPNServer::password));
    EXPECT_TRUE(waitUntil([&] { return !panelWindow(); }, 5)) << "a submit closes the panel";
    ASSERT_TRUE(waitUntil([&] { return statusIs(p, VPNStatus::Kind::connected); }, kStateTimeout))
        << syslog().texts().join("\n").right(3000).toStdString();
    EXPECT_FALSE(panelWindow());
    EXPECT_TRUE(lab.inB({"ping", "-c", "1", "-W", "5", OpenVPNServer::serverTunnelAddress}, {}, 20000).ok());
    // The password typed into the form must not turn up in any log line.
    EXPECT_FALSE(anyLogContains(QString::fromLatin1(OpenVPNServer::password)));
}

TEST_F(PanelEndToEndTest, AWrongPasswordShowsTheErrorInThePanelAndLeavesNothingConnected) {
    const VPNProfile p = addProfile();
    AuthPanelMgr::shared().show(p);
    AuthPanelV *panel = panelWindow();
    ASSERT_TRUE(panel);
    submit(panel, QStringLiteral("wrong password"));
    AuthPanelV *again = nullptr;
    // The submitted panel closes and one with an error comes up later, so the pointer is fetched
    // again on every pass instead of reusing the first.
    ASSERT_TRUE(waitUntil([&] { return (again = panelWindow()) && again->errorBanner()->isVisible(); }, kStateTimeout))
        << syslog().texts().join("\n").right(3000).toStdString();
    // "Connection failed" comes first; the daemon's reason for the end is
    // fetched after it and replaces it.
    EXPECT_TRUE(waitUntil([&] { return again->errorBanner()->msg() == QStringLiteral("Auth failed"); }, kStateTimeout))
        << again->errorBanner()->msg().toStdString();
    EXPECT_TRUE(AuthPanelMgr::shared().vm().showAuthSheet()) << "a fresh form to try again";
    EXPECT_TRUE(waitUntil([] { return OpenVPNMgr::shared().status() == VPNConnStatus::disconnected; }, kStateTimeout));
    // Either no OpenVPN record or an inactive one is accepted.
    EXPECT_FALSE(AppState::shared().conn(VPNProtocol::openVPN) &&
                 AppState::shared().conn(VPNProtocol::openVPN)->status.isActive());
    EXPECT_FALSE(anyLogContains(QStringLiteral("wrong password")));
    // Cancel closes it for good.
    click(again->form()->findChild<QAbstractButton *>(QStringLiteral("authCancel")));
    EXPECT_TRUE(waitUntil([&] { return !panelWindow(); }, 5));
}

} // namespace
