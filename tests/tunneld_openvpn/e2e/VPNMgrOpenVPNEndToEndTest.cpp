// Connection control of OpenVPN profiles through VPNMgr, against the real
// daemon and a real openvpn server in network namespaces (see OpenVPNLab.h),
// also while the daemon goes away, comes back or holds a start. Needs root.
#include "OpenVPNLab.h"
#include "PublishedRecords.h"

#include "support/ToviTest.h"

#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"
#include "ui/main/MainVM.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

QString block(const QString &tag, const QString &pem) { return "<" + tag + ">\n" + pem.trimmed() + "\n</" + tag + ">\n"; }

class VPNMgrOpenVPNEndToEndTest : public test::ToviTest {
protected:
    // The app's timers run on the test's manual clock, its wall time set to now.
    virtual bool onManualClock() const { return false; }
    void SetUp() override {
        const QString skip = openVPNLabSkipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        ToviTest::SetUp();
        if (onManualClock())
            clock().setNow(QDateTime::currentDateTimeUtc());
        else
            SharedInstances::install<Clock>(std::make_unique<QtClock>());
        QString why;
        daemon = startOpenVPNLab(lab, pki, dir.path(), "nameserver 127.0.0.53\n", &why);
        ASSERT_TRUE(daemon) << why.toStdString();
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        ASSERT_TRUE(server.start(lab, pki, {false, true, {}}, &why)) << why.toStdString();
        vpn = &VPNMgr::shared();
        vpn->start();
        ASSERT_TRUE(waitUntil([] { return OpenVPNMgr::shared().initialLoadDone() && WireGuardMgr::shared().initialLoadDone(); },
                              kStateTimeout));
        p = profile();
    }
    void TearDown() override {
        if (vpn && daemon && daemon->state() == QProcess::Running) {
            test::await(vpn->disconnectAllAsync());
            waitUntil([] { return OpenVPNMgr::shared().status() == VPNConnStatus::disconnected; }, kStateTimeout);
        }
        server.stop();
        ToviTest::TearDown();
    }

    void stopDaemon() {
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
        QFile::remove(lab.socketPath);
    }
    void startDaemon(const QStringList &extra = {}) {
        daemon = lab.startDaemon(tunneldBinary(), dir.path(), extra);
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    }

    VPNProfile profile() {
        VPNProfile v;
        v.id = QUuid::createUuid();
        v.name = QStringLiteral("lab");
        v.serverAddress = QStringLiteral("198.18.0.1");
        v.protocolType = VPNProtocol::openVPN;
        v.rawConfig = "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\nremote-cert-tls server\n"
                      "connect-retry 1\nverb 3\nauth-user-pass\n" + block("ca", pki.caCert);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(v));
        return v;
    }
    static VPNCreds creds() { return {OpenVPNServer::user, OpenVPNServer::password, "", ""}; }
    bool connected() {
        const auto c = AppState::shared().conn(p.id);
        return vpn->status() == VPNConnStatus::connected && vpn->currProfile() && vpn->currProfile()->id == p.id && c &&
               c->status.is(VPNStatus::Kind::connected);
    }
    bool ping() {
        return lab.inB({"ping", "-c", "3", "-i", "0.2", "-W", "5", OpenVPNServer::serverTunnelAddress}, {}, 30000).ok();
    }
    std::optional<TunnelConfiguration> stored() {
        for (const auto &c : test::await(VpnPreferences::shared().loadConfigurations()))
            if (c.protocol && c.protocol->providerBundleIdentifier == QLatin1String(kOpenVPNProviderId))
                return c;
        return std::nullopt;
    }
    // A connection of our own to the stored OpenVPN configuration.
    std::shared_ptr<TunnelProviderManager> watch() {
        for (const auto &m : test::await(TunnelProviderManager::loadAllFromPreferences()))
            if (m->protocolConfiguration() &&
                m->protocolConfiguration()->providerBundleIdentifier == QLatin1String(kOpenVPNProviderId))
                return m;
        return nullptr;
    }
    bool bannerShown() { return vpn->errorMsg() == VPNMgr::serviceNotRespondingText(); }
    std::string why() {
        return vpn->errorMsg().value_or(QString()).toStdString() + "\n" + server.log().right(1500).toStdString() +
               "\n" + appMessages().join("\n").right(3000).toStdString();
    }
    void connectAndWait() {
        test::await(vpn->connect(p, creds()));
        ASSERT_TRUE(waitUntil([&] { return connected(); }, kStateTimeout)) << why();
    }

    NetLab lab;
    OpenVPNServer server;
    QTemporaryDir dir;
    TestPki pki;
    QProcess *daemon = nullptr;
    VPNMgr *vpn = nullptr;
    VPNProfile p;
};

// The app on the manual clock, and restarted as a relaunch finds the daemon.
class VPNMgrOpenVPNRestartTest : public VPNMgrOpenVPNEndToEndTest {
protected:
    bool onManualClock() const override { return true; }

    // A new client of the same daemon, new records and new managers; what the
    // daemon runs stays as it is.
    void restartApp() {
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        SharedInstances::install<AppState>(std::make_unique<AppState>());
        SharedInstances::install<WireGuardMgr>(std::make_unique<WireGuardMgr>());
        SharedInstances::install<OpenVPNMgr>(std::make_unique<OpenVPNMgr>());
        vpn = &SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>());
        vpn->start();
        ASSERT_TRUE(waitUntil(
            [] { return OpenVPNMgr::shared().initialLoadDone() && WireGuardMgr::shared().initialLoadDone(); },
            kStateTimeout));
    }
    // A first connect to a server that never answers: connecting, nothing more.
    void connectToNowhere() {
        p.rawConfig.replace(QStringLiteral("remote 198.18.0.1 1194"), QStringLiteral("remote 198.18.0.77 1194"));
        ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        test::await(vpn->connect(p, creds()));
        ASSERT_TRUE(waitUntil([&] { return recordIs(VPNStatus::Kind::connecting); }, kStateTimeout)) << why();
        ASSERT_TRUE(OpenVPNMgr::shared().hasConnTimeout());
    }
    bool recordIs(VPNStatus::Kind k) {
        const auto c = AppState::shared().conn(p.id);
        return c && c->status.is(k);
    }
    // Manual time in steps, each one's provider messages answered before the next.
    void advanceAnswered(double seconds) {
        for (double left = seconds; left > 0; left -= 1.0) {
            advance(std::min(1.0, left));
            VPNProviderRequestGate &gate = OpenVPNMgr::shared().requestGate();
            ASSERT_TRUE(waitUntil(
                [&] {
                    for (const auto c : VPNProviderRequestGate::allChannels)
                        if (gate.pendingCount(c) > 0)
                            return false;
                    return true;
                },
                kStateTimeout));
        }
    }
};

// Every aggregate status VPNMgr publishes from now on, in order.
class PublishedRecorder {
public:
    explicit PublishedRecorder(VPNMgr *vpn) {
        QObject::connect(vpn, &VPNMgr::statusChanged, &m_context, [this, vpn] { seen << vpn->status(); });
    }
    QList<VPNConnStatus> seen;

private:
    QObject m_context;
};

} // namespace

TEST_F(VPNMgrOpenVPNEndToEndTest, ConnectsPingsAndStopsOneProfileForGood) {
    connectAndWait();
    EXPECT_TRUE(ping());
    ASSERT_TRUE(waitUntil([&] { return stored() && stored()->onDemandEnabled; }, kStateTimeout));
    const auto own = watch();
    ASSERT_TRUE(own);

    vpn->disconnect(p);
    ASSERT_TRUE(waitUntil([&] { return own->connection()->status() == VpnStatus::disconnected; }, kStateTimeout));
    ASSERT_TRUE(waitUntil([&] { return vpn->status() == VPNConnStatus::disconnected; }, kStateTimeout));
    EXPECT_FALSE(stored()->onDemandEnabled);
    EXPECT_FALSE(AppState::shared().conn(p.id));
    StatusRecorder after(own->connection());
    EXPECT_FALSE(waitUntil([&] { return !after.seen().isEmpty(); }, 3)) << after.text();
    EXPECT_FALSE(ping());
}

TEST_F(VPNMgrOpenVPNEndToEndTest, AStoppedDaemonIsShownWithinTheRequestTimeoutAndReadAgainWhenBack) {
    connectAndWait();
    ASSERT_TRUE(waitUntil([&] { return stored() && stored()->onDemandEnabled; }, kStateTimeout));

    PublishedRecorder published(vpn);
    stopDaemon();
    EXPECT_TRUE(waitUntil([&] { return bannerShown(); }, DaemonVpnPreferences::requestTimeout)) << why();
    // The tunnel's drop, reported as the daemon stopped, may show as a
    // reconnect for a moment; it ends with the service, not after it.
    EXPECT_TRUE(waitUntil([&] { return vpn->status() == VPNConnStatus::disconnected; },
                          DaemonVpnPreferences::requestTimeout));
    ASSERT_FALSE(published.seen.isEmpty());
    EXPECT_EQ(published.seen.last(), VPNConnStatus::disconnected) << "no endless reconnecting";
    EXPECT_FALSE(AppState::shared().conn(p.id));

    // The user never turned it off: the daemon brings it back and the app
    // follows.
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return connected(); }, kStateTimeout)) << why();
    EXPECT_FALSE(vpn->errorMsg());
    EXPECT_TRUE(ping());

    // A Quick Connect of the running tunnel is a no-op; the manager itself
    // adopts it with no timeout left armed.
    test::await(vpn->connect(p, creds()));
    test::await(OpenVPNMgr::shared().connect(p, creds(), NEPreferenceGate::shared().takeLease(p.id)));
    ASSERT_TRUE(waitUntil([&] { return connected(); }, kStateTimeout)) << why();
    EXPECT_FALSE(OpenVPNMgr::shared().hasConnTimeout());
    EXPECT_FALSE(vpn->errorMsg());
    EXPECT_TRUE(ping());
}

TEST_F(VPNMgrOpenVPNEndToEndTest, DisconnectAllWhileTheDaemonIsAwayHoldsWhenItReturns) {
    connectAndWait();
    ASSERT_TRUE(waitUntil([&] { return stored() && stored()->onDemandEnabled; }, kStateTimeout));
    stopDaemon();
    ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, DaemonVpnPreferences::requestTimeout)) << why();

    vpn->disconnectAll();
    ASSERT_TRUE(waitUntil([&] { return PendingStops::contains(p.id); }, kStateTimeout));

    PublishedRecorder published(vpn);
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return !PendingStops::contains(p.id); }, kStateTimeout)) << why();
    EXPECT_FALSE(stored()->onDemandEnabled);
    const auto own = watch();
    ASSERT_TRUE(own);
    ASSERT_TRUE(waitUntil([&] { return own->connection()->status() == VpnStatus::disconnected; }, kStateTimeout));
    StatusRecorder after(own->connection());
    EXPECT_FALSE(waitUntil([&] { return !after.seen().isEmpty(); }, 3)) << after.text();
    EXPECT_FALSE(ping());
    EXPECT_FALSE(AppState::shared().conn(p.id));
    EXPECT_EQ(vpn->status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(published.seen.contains(VPNConnStatus::connected)) << "never shown as adopted";
    EXPECT_FALSE(vpn->errorMsg());
}

TEST_F(VPNMgrOpenVPNEndToEndTest, ADisconnectDuringAHeldStartWins) {
    stopDaemon();
    startDaemon({"--start-hold", "3"});
    ASSERT_TRUE(waitUntil([&] { return !vpn->errorMsg(); }, kStateTimeout)) << why();
    bool connectDone = false;
    QCoro::connect(vpn->connect(p, creds()), vpn, [&] { connectDone = true; });
    // Saved (On-Demand off) and started; the daemon holds the start.
    ASSERT_TRUE(waitUntil([&] { return OpenVPNMgr::shared().status() == VPNConnStatus::connecting; }, kStateTimeout));
    const auto own = watch();
    ASSERT_TRUE(own);
    StatusRecorder seen(own->connection());

    vpn->disconnect(p);
    // The user's stop is written although nothing runs yet: the daemon
    // answers the held start as cancelled, and it never brings the tunnel up.
    ASSERT_TRUE(waitUntil([&] { return connectDone; }, kStateTimeout));
    // Past the hold.
    EXPECT_FALSE(waitUntil([&] { return own->connection()->status() != VpnStatus::disconnected; }, 4)) << seen.text();
    EXPECT_FALSE(seen.seen().contains(VpnStatus::connecting)) << seen.text();
    EXPECT_FALSE(stored()->onDemandEnabled);
    EXPECT_FALSE(ping());
    EXPECT_FALSE(AppState::shared().conn(p.id));
    EXPECT_EQ(vpn->status(), VPNConnStatus::disconnected);
}

TEST_F(VPNMgrOpenVPNRestartTest, AFirstConnectFoundAtLaunchIsEndedByItsTimeout) {
    connectToNowhere();
    // The daemon tells when the tunnel started.
    const std::optional<QDateTime> started = watch()->connection()->times().startedAt;
    ASSERT_TRUE(started);
    EXPECT_LE(qAbs(started->secsTo(QDateTime::currentDateTimeUtc())), 60);

    // The app comes back 12 s into the tunnel's run: 18 s of the time-out are left.
    const int away = 12;
    clock().setNow(started->addSecs(away));
    restartApp();
    const auto own = watch();
    ASSERT_TRUE(own);
    PublishedRecords published(p.id);
    ASSERT_TRUE(waitUntil([&] { return recordIs(VPNStatus::Kind::connecting); }, kStateTimeout)) << why();
    EXPECT_TRUE(OpenVPNMgr::shared().hasConnTimeout()) << "the restored first connect has an end";
    advanceAnswered(OpenVPNMgr::connTimeoutSeconds - away - 1);
    EXPECT_TRUE(recordIs(VPNStatus::Kind::connecting)) << published.text();
    const qsizetype beforeTimeout = published.seen().size();

    advanceAnswered(1.1);
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(p.id); }, kStateTimeout)) << published.text();
    EXPECT_EQ(OpenVPNMgr::shared().errorMsg(), VPNMgr::connectTimeoutText(true, QStringLiteral("OpenVPN"), 30));
    ASSERT_TRUE(waitUntil([&] { return vpn->errorMsg() == OpenVPNMgr::shared().errorMsg(); }, kStateTimeout));
    EXPECT_GE(published.indexOf([](const auto &e) { return !e.record; }), beforeTimeout) << published.text();
    ASSERT_TRUE(waitUntil([&] { return own->connection()->status() == VpnStatus::disconnected; }, kStateTimeout));
    EXPECT_FALSE(stored()->onDemandEnabled);
    EXPECT_EQ(OpenVPNMgr::shared().status(), VPNConnStatus::disconnected);
}

TEST_F(VPNMgrOpenVPNRestartTest, ATunnelOnDemandBringsBackIsNotTimedOutAtLaunch) {
    connectToNowhere();
    // On-Demand on, as for an established tunnel that dropped: the daemon keeps trying.
    auto own = watch();
    ASSERT_TRUE(own);
    own->setOnDemandEnabled(true);
    own->setOnDemandRules({OnDemandRule{}});
    test::await(own->saveToPreferences());

    restartApp();
    PublishedRecords published(p.id);
    ASSERT_TRUE(waitUntil([&] { return recordIs(VPNStatus::Kind::connecting); }, kStateTimeout)) << why();
    EXPECT_FALSE(OpenVPNMgr::shared().hasConnTimeout());
    advanceAnswered(OpenVPNMgr::connTimeoutSeconds + 5);
    EXPECT_TRUE(recordIs(VPNStatus::Kind::connecting)) << published.text();
    EXPECT_EQ(published.indexOf([](const auto &e) { return e.showsEnded(); }), -1) << published.text();
    EXPECT_TRUE(stored()->onDemandEnabled) << "the user's On-Demand is left on";
    EXPECT_FALSE(OpenVPNMgr::shared().errorMsg());
}

TEST_F(VPNMgrOpenVPNRestartTest, AStopThePausedDaemonHasNotMadeReadsDisconnectingFromTheClickUntilItHas) {
    connectAndWait();
    ASSERT_TRUE(waitUntil([&] { return stored() && stored()->onDemandEnabled; }, kStateTimeout));
    PublishedRecords published(p.id);

    PausedProcess paused(daemon->processId());
    ASSERT_TRUE(paused.paused());
    vpn->disconnectAll();
    ASSERT_TRUE(waitUntil([&] { return recordIs(VPNStatus::Kind::disconnecting); }, kStateTimeout))
        << published.text();
    EXPECT_EQ(published.seen().size(), 2) << "disconnecting from the click: " << published.text();
    EXPECT_EQ(AppState::shared().overallStatus(), VPNStatus::disconnecting());
    EXPECT_TRUE(ping());
    // The client gives the daemon up as not answering; 22 s later the card's
    // Disconnect.
    advance(DaemonVpnPreferences::requestTimeout + 0.1);
    ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kStateTimeout)) << why();
    advance(22 - DaemonVpnPreferences::requestTimeout);
    const auto asked = [this] { return appMessages().filter(QStringLiteral("Disconnecting OpenVPN")).size(); };
    const qsizetype before = asked();
    vpn->disconnect(p);
    ASSERT_TRUE(waitUntil([&] { return asked() > before; }, kStateTimeout));
    EXPECT_TRUE(recordIs(VPNStatus::Kind::disconnecting)) << published.text();
    advance(47);
    EXPECT_TRUE(ping());
    const qsizetype lastAnswered = published.seen().size();
    EXPECT_EQ(published.indexOf([](const auto &e) { return e.showsEnded(); }), -1) << published.text();
    EXPECT_TRUE(recordIs(VPNStatus::Kind::disconnecting));

    paused.resume();
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(p.id); }, kStateTimeout)) << published.text();
    EXPECT_FALSE(ping());
    EXPECT_TRUE(published.seen().last().showsEnded()) << published.text();
    EXPECT_GE(published.indexOf([](const auto &e) { return e.showsEnded(); }), lastAnswered) << published.text();
    ASSERT_TRUE(waitUntil([&] { return stored() && !stored()->onDemandEnabled; }, kStateTimeout));
    EXPECT_EQ(OpenVPNMgr::shared().status(), VPNConnStatus::disconnected);
}

// A Fully Quit once the app took the paused daemon for silent: the app
// writes its stop, with On-Demand off, and ends before the daemon reads it;
// once the daemon goes on the tunnel is down for good, and the stop stays
// owed for the next launch.
TEST_F(VPNMgrOpenVPNRestartTest, AFullyQuitAppsStopIsCarriedOutWhenThePausedDaemonGoesOn) {
    connectAndWait();
    ASSERT_TRUE(waitUntil([&] { return stored() && stored()->onDemandEnabled; }, kStateTimeout));

    PausedProcess paused(daemon->processId());
    ASSERT_TRUE(paused.paused());
    QCoro::connect(VpnPreferences::shared().loadConfigurations(), vpn, [](auto) {});
    advance(DaemonVpnPreferences::requestTimeout + 0.1);
    ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kStateTimeout)) << why();
    // What the status bar's Fully Quit waits for before the app ends.
    bool stopsAsked = false;
    QCoro::connect(vpn->disconnectAllAsync(), vpn, [&] { stopsAsked = true; });
    for (int i = 0; i < 120 && !waitUntil([&] { return stopsAsked; }, 0.2); ++i)
        advance(0.5);
    ASSERT_TRUE(stopsAsked);
    EXPECT_TRUE(PendingStops::contains(p.id));
    // The app ends; the daemon reads what it wrote whenever it goes on. The
    // objects that stand in for it from here on reach no daemon, so that
    // nothing of theirs applies the owed stop.
    SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(dir.path() + "/nobody.sock"));
    SharedInstances::install<AppState>(std::make_unique<AppState>());
    SharedInstances::install<WireGuardMgr>(std::make_unique<WireGuardMgr>());
    SharedInstances::install<OpenVPNMgr>(std::make_unique<OpenVPNMgr>());
    vpn = &SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>());
    EXPECT_TRUE(ping());

    paused.resume();
    DaemonVpnPreferences watcher(lab.socketPath);
    std::shared_ptr<TunnelProviderManager> own;
    for (const auto &m : test::await(watcher.loadAll()))
        if (m->protocolConfiguration() &&
            m->protocolConfiguration()->providerBundleIdentifier == QLatin1String(kOpenVPNProviderId))
            own = m;
    ASSERT_TRUE(own);
    ASSERT_TRUE(waitUntil([&] { return own->connection()->status() == VpnStatus::disconnected; }, kStateTimeout));
    test::await(own->loadFromPreferences());
    EXPECT_FALSE(own->isOnDemandEnabled());
    EXPECT_FALSE(waitUntil([&] { return own->connection()->status() != VpnStatus::disconnected; }, 3));
    EXPECT_FALSE(ping());
    EXPECT_TRUE(PendingStops::contains(p.id));
}

// Tovi started before the tunnel service, self-contained: the service found
// not running, then started. The window's Connect opens the credential form
// and connects without a restart; the service banner's conditions clear.
TEST_F(VPNMgrOpenVPNRestartTest, AServiceStartedAfterTheAppTakesTheWindowsConnect) {
    stopDaemon();
    SharedInstances::install<SystemExtMgr>(std::make_unique<SystemExtMgr>(true));
    restartApp();
    MainVM vm;
    for (const QString &id : {SystemExtMgr::wireGuardId, SystemExtMgr::openVPNId})
        SystemExtMgr::shared().requestActivation(id);
    ASSERT_TRUE(waitUntil([&] { return bannerShown() && SystemExtMgr::shared().activationSettled(); }, kStateTimeout))
        << why();
    vm.select(p);
    vm.connect();
    EXPECT_FALSE(vm.showAuthSheet());
    EXPECT_EQ(vm.errorMsg(), VPNMgr::serviceNotRespondingText());

    startDaemon();
    // The client retries on the app's clock.
    const auto ready = [] { return VPNMgr::isServiceReady(); };
    for (int i = 0; i < 60 && !waitUntil(ready, 0.2); ++i)
        advance(0.5);
    ASSERT_TRUE(ready()) << why();
    EXPECT_TRUE(SystemExtMgr::shared().isActivated());
    EXPECT_TRUE(waitUntil([&] { return !vm.errorMsg() && !vpn->errorMsg(); }, kStateTimeout))
        << vm.errorMsg().value_or("").toStdString() << " / " << why();

    PublishedRecords published(p.id);
    vm.connect();
    ASSERT_TRUE(vm.showAuthSheet());
    // What the credential form hands over.
    vm.connect(p, creds());
    ASSERT_TRUE(waitUntil([&] { return connected(); }, kStateTimeout)) << why() << published.text();
    EXPECT_TRUE(ping());
    EXPECT_FALSE(vm.errorMsg());
}
