// Connection control against a real tovi-tunneld: VPNMgr over the real
// WireGuard manager, wireguard-go peers in the namespace lab. Needs root.
#include "LabTest.h"
#include "PublishedRecords.h"

#include "app/APITokenFile.h"
#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/NEPreferenceStore.h"
#include "vpn/VPNMgr.h"
#include "vpn/PendingStops.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"
#include "ui/main/MainVM.h"

#include <QPointer>
#include <algorithm>
#include <csignal>

using namespace tovi;
using namespace tovi::netlab;

namespace {

class VPNMgrEndToEndTest : public LabTest {
protected:
    // The app's timers run on a manual clock, its wall time set to now.
    virtual bool onManualClock() const { return false; }
    void SetUp() override {
        setUpLab("nameserver 127.0.0.53\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        if (onManualClock()) {
            auto manual = std::make_unique<ManualClock>();
            manual->setNow(QDateTime::currentDateTimeUtc());
            clock = manual.get();
            SharedInstances::install<Clock>(std::move(manual));
        }
        SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        startDaemon();
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        QString why;
        for (int i = 0; i < 2; ++i) {
            peers << lab.addPeer(i, client.publicKey, &why);
            ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        }
        vpn = &VPNMgr::shared();
        vpn->start();
        ASSERT_TRUE(waitUntil([] { return WireGuardMgr::shared().initialLoadDone(); }, kStateTimeout));
    }
    void startDaemon(const QStringList &extra = {}) {
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path(), extra);
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    }
    void stopDaemon() {
        daemon->terminate();
        ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
        QFile::remove(lab.socketPath);
    }

    VPNProfile addProfile(const QString &name, const NetLab::Peer &peer) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.rawConfig = profileConfig(peer);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return *ProfileStorage::shared().profile(p.id);
    }
    bool recordIs(const QUuid &id, VPNStatus::Kind k) {
        const auto c = AppState::shared().conn(id);
        return c && c->status.is(k);
    }
    bool connectedTo(const VPNProfile &p) {
        return vpn->status() == VPNConnStatus::connected && vpn->currProfile() && vpn->currProfile()->id == p.id &&
               recordIs(p.id, VPNStatus::Kind::connected);
    }
    bool ping(const NetLab::Peer &peer) {
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "-I", peer.clientAddress, peer.tunnelAddress}, {},
                       30000)
            .ok();
    }
    VpnConnection *connection(const QUuid &id) {
        const auto m = WireGuardMgr::shared().managers.value(id);
        return m ? m->connection() : nullptr;
    }
    QList<TunnelConfiguration> stored() { return await(VpnPreferences::shared().loadConfigurations()); }
    std::string why() { return vpn->errorMsg().value_or(QString()).toStdString(); }

    bool bannerShown() { return vpn->errorMsg() == VPNMgr::serviceNotRespondingText(); }
    bool onDemandOff() {
        const QList<TunnelConfiguration> all = stored();
        return std::none_of(all.cbegin(), all.cend(), [](const TunnelConfiguration &c) { return c.onDemandEnabled; });
    }
    // A connection of our own to the stored configuration of `p`, whose
    // statuses the recorder follows.
    std::shared_ptr<TunnelProviderManager> watch(const VPNProfile &p) {
        for (const auto &m : await(TunnelProviderManager::loadAllFromPreferences()))
            if (m->profileID() == p.id)
                return m;
        return nullptr;
    }

    QProcess *daemon = nullptr;
    QList<NetLab::Peer> peers;
    VPNMgr *vpn = nullptr;
    ManualClock *clock = nullptr; // set on the manual clock
};

class VPNMgrManualClockTest : public VPNMgrEndToEndTest {
protected:
    bool onManualClock() const override { return true; }

    // The app as a launch makes it: a new client of the daemon, new records
    // and managers, in the self-contained layout or the packaged one. What
    // the daemon runs stays as it is. startManagers() then does what the
    // launch does.
    void relaunch(bool selfContained) {
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        SharedInstances::install<SystemExtMgr>(std::make_unique<SystemExtMgr>(selfContained));
        SharedInstances::install<AppState>(std::make_unique<AppState>());
        SharedInstances::install<WireGuardMgr>(std::make_unique<WireGuardMgr>());
        SharedInstances::install<OpenVPNMgr>(std::make_unique<OpenVPNMgr>());
        vpn = &SharedInstances::install<VPNMgr>(std::make_unique<VPNMgr>());
    }
    void startManagers() {
        if (SystemExtMgr::shared().isDMGMode())
            for (const QString &id : {SystemExtMgr::wireGuardId, SystemExtMgr::openVPNId})
                SystemExtMgr::shared().requestActivation(id);
        vpn->start();
        AppState::shared().autoReconnectIfNeeded();
    }
    // Manual time in half seconds, each step's events handled before the next.
    void runFor(double seconds) {
        for (double left = seconds; left > 0; left -= 0.5) {
            clock->advance(std::min(0.5, left));
            for (int i = 0; i < 4; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    // Manual time until `pred` holds, at most `seconds` of it.
    bool runUntil(const std::function<bool()> &pred, double seconds) {
        for (double t = 0; t < seconds; t += 0.5) {
            if (waitUntil(pred, 0.2))
                return true;
            clock->advance(0.5);
        }
        return waitUntil(pred, 1);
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

TEST_F(VPNMgrEndToEndTest, ConnectsSwitchesAndStopsForGood) {
    const VPNProfile a = addProfile("A", peers[0]);
    const VPNProfile b = addProfile("B", peers[1]);

    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    EXPECT_TRUE(vpn->connectedAt());
    EXPECT_TRUE(ping(peers[0]));
    // A poll after the ping brings the tunnel's 0x01 counters into the record.
    ASSERT_TRUE(waitUntil(
        [&] {
            // One request at a time: the next poll once the last one has its answer.
            if (WireGuardMgr::shared().trafficRequests.pendingCount(VPNProviderRequestGate::Channel::traffic) == 0)
                TrafficPollingMgr::shared().pollers.value(TrafficPollingMgr::Provider::wireGuard)();
            return AppState::shared().conn(a.id)->traffic.bytesIn > 0;
        },
        kStateTimeout));
    EXPECT_GT(AppState::shared().conn(a.id)->traffic.bytesOut, 0u);

    // A second ordinary profile stops the first before it starts.
    QPointer<VpnConnection> first = connection(a.id);
    await(vpn->connect(b));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(b); }, kStateTimeout)) << why();
    EXPECT_FALSE(AppState::shared().conn(a.id));
    EXPECT_TRUE(!first || first->status() == VpnStatus::disconnected);
    EXPECT_TRUE(ping(peers[1]));
    EXPECT_FALSE(ping(peers[0]));

    QPointer<VpnConnection> second = connection(b.id);
    await(vpn->disconnectAllAsync());
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().conns().isEmpty(); }, kStateTimeout));
    // Also with no OpenVPN tunnel at all, whose stop reports nothing.
    ASSERT_TRUE(waitUntil([&] { return vpn->status() == VPNConnStatus::disconnected; }, kStateTimeout));
    EXPECT_FALSE(vpn->currProfile());
    for (const TunnelConfiguration &c : stored())
        EXPECT_FALSE(c.onDemandEnabled) << c.localizedDescription.toStdString();
    // Nothing brings either tunnel back.
    const auto up = [](const QPointer<VpnConnection> &c) { return c && c->status() != VpnStatus::disconnected; };
    EXPECT_FALSE(waitUntil([&] { return up(first) || up(second); }, 3));
    EXPECT_FALSE(ping(peers[1]));

    EXPECT_TRUE(await(SystemNEPreferenceStore::removeAll()));
    EXPECT_TRUE(stored().isEmpty());
    EXPECT_FALSE(NEPreferenceGate::shared().isFrozen);
}

TEST_F(VPNMgrEndToEndTest, AStoppedDaemonFailsTheConnectAndTheNextOneWorks) {
    const VPNProfile a = addProfile("A", peers[0]);
    stopDaemon();
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return vpn->errorMsg().has_value(); }, kStateTimeout));
    // The one service text, whether the manager's failure or VPNMgr's own
    // notice of the missing service is shown.
    EXPECT_TRUE(waitUntil([&] { return vpn->errorMsg() == VPNMgr::serviceNotRespondingText(); }, kStateTimeout))
        << why();
    EXPECT_EQ(NEPreferenceGate::shared().inFlightSaves(), 0);
    EXPECT_NE(vpn->status(), VPNConnStatus::connected);

    // Removal with the daemon gone reports failure and lifts its freeze.
    EXPECT_FALSE(await(SystemNEPreferenceStore::removeAll()));
    EXPECT_FALSE(NEPreferenceGate::shared().isFrozen);

    startDaemon();
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    EXPECT_TRUE(ping(peers[0]));
    await(vpn->disconnectAllAsync());
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().conns().isEmpty(); }, kStateTimeout));
}

TEST_F(VPNMgrEndToEndTest, AStoppedDaemonIsShownWithinTheRequestTimeoutAndReadAgainWhenBack) {
    const VPNProfile a = addProfile("A", peers[0]);
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();

    PublishedRecorder published(vpn);
    stopDaemon();
    EXPECT_TRUE(waitUntil([&] { return bannerShown(); }, DaemonVpnPreferences::requestTimeout)) << why();
    // The tunnel's drop, reported as the daemon stopped, may show as a
    // reconnect for a moment; it ends with the service, not after it.
    EXPECT_TRUE(waitUntil([&] { return vpn->status() == VPNConnStatus::disconnected; },
                          DaemonVpnPreferences::requestTimeout));
    ASSERT_FALSE(published.seen.isEmpty());
    EXPECT_EQ(published.seen.last(), VPNConnStatus::disconnected) << "no endless reconnecting";
    EXPECT_FALSE(AppState::shared().conn(a.id));

    // The user never turned it off: the daemon brings it back, and the app
    // follows within one status round of its return.
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    EXPECT_FALSE(vpn->errorMsg());
    EXPECT_TRUE(ping(peers[0]));

    // A Quick Connect of the running tunnel is a no-op, and the manager
    // itself adopts it instead of waiting for a change that never comes.
    await(vpn->connect(a));
    await(WireGuardMgr::shared().connect(a, NEPreferenceGate::shared().takeLease(a.id)));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    EXPECT_FALSE(WireGuardMgr::shared().connTimeoutTimers.contains(a.id)) << "a timeout still armed";
    EXPECT_FALSE(vpn->errorMsg());
    EXPECT_TRUE(ping(peers[0]));

    await(vpn->disconnectAllAsync());
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().conns().isEmpty(); }, kStateTimeout));
}

TEST_F(VPNMgrEndToEndTest, DisconnectAllWhileTheDaemonIsAwayHoldsWhenItReturns) {
    const VPNProfile a = addProfile("A", peers[0]);
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    stopDaemon();
    ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, DaemonVpnPreferences::requestTimeout)) << why();

    vpn->disconnectAll();
    ASSERT_TRUE(waitUntil([&] { return PendingStops::contains(a.id); }, kStateTimeout));
    ASSERT_TRUE(waitUntil([&] { return vpn->status() == VPNConnStatus::disconnected; }, kStateTimeout));

    // The daemon restarts the tunnel (On-Demand is still on in its store);
    // the app's pending stop ends it and turns On-Demand off.
    PublishedRecorder published(vpn);
    startDaemon();
    ASSERT_TRUE(waitUntil([&] { return !PendingStops::contains(a.id); }, kStateTimeout)) << why();
    EXPECT_TRUE(onDemandOff());
    const auto own = watch(a);
    ASSERT_TRUE(own);
    ASSERT_TRUE(waitUntil([&] { return own->connection()->status() == VpnStatus::disconnected; }, kStateTimeout));
    // Its announcement, already on its way, is this stop's.
    QCoreApplication::sendPostedEvents();
    StatusRecorder after(own->connection());
    EXPECT_FALSE(waitUntil([&] { return !after.seen().isEmpty(); }, 3)) << after.text();
    EXPECT_FALSE(ping(peers[0]));
    EXPECT_FALSE(AppState::shared().conn(a.id));
    EXPECT_EQ(vpn->status(), VPNConnStatus::disconnected);
    EXPECT_FALSE(published.seen.contains(VPNConnStatus::connected)) << "never shown as adopted";
    EXPECT_FALSE(vpn->errorMsg());
}

TEST_F(VPNMgrEndToEndTest, ADisconnectDuringAHeldStartWins) {
    stopDaemon();
    startDaemon({"--start-hold", "3"});
    ASSERT_TRUE(waitUntil([&] { return !bannerShown(); }, kStateTimeout)) << why();
    const VPNProfile a = addProfile("A", peers[0]);
    bool connectDone = false;
    QCoro::connect(vpn->connect(a), vpn, [&] { connectDone = true; });
    // Saved (On-Demand on) and started; the daemon holds the start. The
    // record reads connecting from before the save: the start is written
    // in the turn that tells the save is done.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<LogEntry> logs = AppLogger::shared().recentLogs();
            return std::any_of(logs.cbegin(), logs.cend(), [](const LogEntry &e) {
                return e.msg.contains(QStringLiteral("Saved WireGuard configuration with On-Demand enabled: A"));
            });
        },
        kStateTimeout));
    EXPECT_EQ(WireGuardMgr::shared().statuses.value(a.id), VPNConnStatus::connecting);
    const auto own = watch(a);
    ASSERT_TRUE(own);
    StatusRecorder seen(own->connection());

    vpn->disconnect(a);
    // The daemon answers the held start as cancelled by the stop: the
    // connect ends at once, and the held start never brings the tunnel back.
    ASSERT_TRUE(waitUntil([&] { return connectDone; }, kStateTimeout));
    ASSERT_TRUE(waitUntil([&] { return seen.seen().contains(VpnStatus::disconnected) &&
                                       own->connection()->status() == VpnStatus::disconnected; },
                          kStateTimeout))
        << seen.text();
    EXPECT_TRUE(onDemandOff());
    // Past the hold.
    EXPECT_FALSE(waitUntil([&] { return own->connection()->status() != VpnStatus::disconnected; }, 3)) << seen.text();
    EXPECT_FALSE(seen.seen().contains(VpnStatus::connecting)) << seen.text();
    EXPECT_FALSE(ping(peers[0]));
    EXPECT_FALSE(AppState::shared().conn(a.id));
    EXPECT_EQ(vpn->status(), VPNConnStatus::disconnected);
}

TEST_F(VPNMgrManualClockTest, AStopThePausedDaemonHasNotMadeIsShownAsDisconnectingUntilItHas) {
    const VPNProfile a = addProfile("A", peers[0]);
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    PublishedRecords published(a.id);

    PausedProcess paused(daemon->processId());
    ASSERT_TRUE(paused.paused());
    vpn->disconnectAll();
    ASSERT_TRUE(waitUntil([&] { return recordIs(a.id, VPNStatus::Kind::disconnecting); }, kStateTimeout))
        << published.text();
    EXPECT_EQ(AppState::shared().overallStatus(), VPNStatus::disconnecting());
    // The tunnel still carries traffic, also once the client has given the
    // daemon up as not answering, and long after.
    EXPECT_TRUE(ping(peers[0]));
    clock->advance(DaemonVpnPreferences::requestTimeout + 0.1);
    ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kStateTimeout)) << why();
    clock->advance(60);
    EXPECT_TRUE(ping(peers[0]));
    const qsizetype lastAnswered = published.seen().size();
    EXPECT_EQ(published.indexOf([](const auto &e) { return e.showsEnded(); }), -1) << published.text();
    EXPECT_TRUE(recordIs(a.id, VPNStatus::Kind::disconnecting));

    paused.resume();
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(a.id); }, kStateTimeout)) << published.text();
    EXPECT_FALSE(ping(peers[0]));
    EXPECT_TRUE(published.seen().last().showsEnded()) << published.text();
    EXPECT_GE(published.indexOf([](const auto &e) { return e.showsEnded(); }), lastAnswered) << published.text();
    EXPECT_TRUE(onDemandOff());
    EXPECT_EQ(vpn->status(), VPNConnStatus::disconnected);
}

// Two configurations saved beside the running one: a stop, from "Disconnect
// All" or from the card, reads Disconnecting... from the click, while the
// daemon answers none of the saves, and waits for none of them.
TEST_F(VPNMgrManualClockTest, AStopBesideOtherSavedConfigurationsReadsDisconnectingFromTheClick) {
    const VPNProfile a = addProfile("A", peers[0]);
    const VPNProfile b = addProfile("B", peers[1]);
    const VPNProfile c = addProfile("C", peers[0]);
    for (const VPNProfile &saved : {a, b}) {
        await(vpn->connect(saved));
        ASSERT_TRUE(waitUntil([&] { return connectedTo(saved); }, kStateTimeout)) << why();
        vpn->disconnect(saved);
        ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(saved.id); }, kStateTimeout)) << why();
    }
    const QList<std::pair<const char *, std::function<void()>>> clicks{
        {"Disconnect All", [&] { vpn->disconnectAll(); }},
        {"the card's Disconnect", [&] { vpn->disconnect(c); }},
    };
    for (const auto &[name, click] : clicks) {
        SCOPED_TRACE(name);
        await(vpn->connect(c));
        ASSERT_TRUE(waitUntil([&] { return connectedTo(c); }, kStateTimeout)) << why();
        ASSERT_EQ(stored().size(), 3);
        PublishedRecords published(c.id);

        PausedProcess paused(daemon->processId());
        ASSERT_TRUE(paused.paused());
        click();
        // No time passes on the app's clock: no save is answered, none times out.
        ASSERT_TRUE(waitUntil([&] { return recordIs(c.id, VPNStatus::Kind::disconnecting); }, kStateTimeout))
            << published.text();
        EXPECT_EQ(AppState::shared().overallStatus(), VPNStatus::disconnecting());
        EXPECT_EQ(published.seen().size(), 2) << published.text();
        EXPECT_TRUE(ping(peers[0]));
        EXPECT_EQ(published.indexOf([](const auto &e) { return e.showsEnded(); }), -1) << published.text();

        paused.resume();
        ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(c.id); }, kStateTimeout)) << published.text();
        EXPECT_FALSE(ping(peers[0]));
        EXPECT_TRUE(onDemandOff());
        ASSERT_TRUE(waitUntil([&] { return vpn->status() == VPNConnStatus::disconnected; }, kStateTimeout));
    }
}
// Tovi started at login before the tunnel service: the service found not
// running, then started. The window's Connect works without a restart and
// the service banner's conditions clear, in the self-contained layout (whose
// activation is asked again once the service answers) and the packaged one.
class ServiceStartedAfterTheAppTest : public VPNMgrManualClockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServiceStartedAfterTheAppTest, TheWindowsConnectWorksWithoutARestart) {
    const bool selfContained = GetParam();
    const VPNProfile a = addProfile("A", peers[0]);
    stopDaemon();
    relaunch(selfContained);
    MainVM vm;
    startManagers();
    // Refused at once: the banner as ever, and no wait for an answer.
    ASSERT_TRUE(waitUntil(
        [&] { return bannerShown() && (!selfContained || SystemExtMgr::shared().activationSettled()); },
        kStateTimeout))
        << why();
    EXPECT_TRUE(VpnPreferences::shared().isServiceStateKnown());
    EXPECT_FALSE(SystemExtMgr::shared().isActivated());
    vm.select(a);
    vm.connect();
    EXPECT_EQ(vm.errorMsg(), VPNMgr::serviceNotRespondingText());
    EXPECT_FALSE(AppState::shared().conn(a.id));

    PublishedRecords published(a.id);
    startDaemon();
    // The client retries on the app's clock.
    ASSERT_TRUE(runUntil([] { return VPNMgr::isServiceReady(); }, 30)) << why();
    EXPECT_EQ(SystemExtMgr::shared().isActivated(), selfContained);
    EXPECT_TRUE(waitUntil([&] { return !vm.errorMsg() && !vpn->errorMsg(); }, kStateTimeout))
        << vm.errorMsg().value_or("").toStdString() << " / " << why();

    vm.connect();
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why() << published.text();
    EXPECT_TRUE(ping(peers[0]));
    EXPECT_FALSE(vm.errorMsg());
    await(vpn->disconnectAllAsync());
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().conns().isEmpty(); }, kStateTimeout));
}

INSTANTIATE_TEST_SUITE_P(Layout, ServiceStartedAfterTheAppTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "SelfContained" : "Packaged"; });

// A tunnel On-Demand keeps up, the daemon paused, the app started anew. While
// the daemon is silent the app claims nothing and starts nothing; whenever it
// goes on, the tunnel still runs and is shown connected.
class LaunchBesidePausedServiceTest : public VPNMgrManualClockTest, public ::testing::WithParamInterface<double> {};

TEST_P(LaunchBesidePausedServiceTest, TheRunningTunnelIsAdoptedWhenTheServiceGoesOn) {
    const double resumeAt = GetParam();
    const VPNProfile a = addProfile("A", peers[0]);
    await(vpn->connect(a));
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    ASSERT_TRUE(ping(peers[0]));

    PausedProcess paused(daemon->processId());
    ASSERT_TRUE(paused.paused());
    relaunch(false);
    PublishedRecords published(a.id);
    startManagers();

    for (double t = 0; t < resumeAt; t += 0.5) {
        runFor(0.5);
        ASSERT_FALSE(VpnPreferences::shared().isServiceStateKnown()) << "at +" << t;
        ASSERT_FALSE(VPNMgr::isServiceReady());
        ASSERT_FALSE(AppState::shared().conn(a.id)) << "at +" << t << ": " << published.text();
        // Neither the launch reconnect nor anything else started a connect.
        ASSERT_EQ(vpn->connectTokens().current, 0) << "at +" << t;
    }
    // Past the service time-out the banner tells why nothing moves.
    if (resumeAt > DaemonVpnPreferences::requestTimeout) {
        EXPECT_TRUE(bannerShown()) << why();
    }
    EXPECT_TRUE(ping(peers[0]));

    paused.resume();
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why() << "\n" << published.text();
    EXPECT_TRUE(ping(peers[0]));
    // The window's and the tray's connects are taken again.
    EXPECT_TRUE(VPNMgr::isServiceReady());
    // Whatever the silence left armed has its time, and ends nothing.
    runFor(60);
    EXPECT_TRUE(waitUntil([&] { return connectedTo(a); }, 2)) << published.text();
    EXPECT_TRUE(ping(peers[0]));
    EXPECT_FALSE(onDemandOff());
    EXPECT_FALSE(bannerShown());
    EXPECT_EQ(vpn->connectTokens().current, 0) << "the running tunnel is adopted, not connected again";
    // Nothing was ever published as ended: no record until the service
    // answered, then the tunnel as it runs.
    EXPECT_EQ(published.indexOf([](const auto &e) {
        return e.record && (*e.record == VPNStatus::Kind::disconnected || *e.record == VPNStatus::Kind::error);
    }),
              -1)
        << published.text();
    const qsizetype shown = published.indexOf([](const auto &e) { return e.record.has_value(); });
    ASSERT_GE(shown, 0);
    EXPECT_EQ(published.indexOf([](const auto &e) { return e.showsEnded(); }, shown), -1) << published.text();
}

INSTANTIATE_TEST_SUITE_P(ResumedAt, LaunchBesidePausedServiceTest, ::testing::Values(5.0, 20.0, 37.0, 60.0),
                         [](const auto &info) { return "Plus" + std::to_string(int(info.param)) + "s"; });

// A tovi://connect while the daemon is paused: at a launch it has not
// answered yet, after the app found it silent, or before anything noticed.
// Each ends with the service banner in the window and no tunnel; once the
// daemon goes on the banner goes and the same command connects.
enum class PausedAt { launch, noticed, unnoticed };

class URLConnectUnderPausedServiceTest : public VPNMgrManualClockTest, public ::testing::WithParamInterface<PausedAt> {
protected:
    void SetUp() override {
        VPNMgrManualClockTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The token file lives under HOME: a folder of the test's own.
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(dir.path()));
        const auto written = APITokenFile::generateAndWrite();
        ASSERT_TRUE(written.ok());
        m_token = written.token();
        UserDefaults::shared().setValue(AppDelegate::allowAPICallKey, true);
    }
    void TearDown() override {
        if (!m_oldHome.isNull())
            qputenv("HOME", m_oldHome);
        VPNMgrManualClockTest::TearDown();
    }
    void connectByURL() { AppDelegate::handleURL(QStringLiteral("tovi://connect?token=") + m_token); }

private:
    QByteArray m_oldHome;
    QString m_token;
};

TEST_P(URLConnectUnderPausedServiceTest, EndsWithTheServiceBannerAndConnectsOnceTheServiceGoesOn) {
    const PausedAt at = GetParam();
    const VPNProfile a = addProfile("A", peers[0]);
    UserDefaults::shared().setValue(AppState::lastConnProfileIdKey, uuidText(a.id));
    // Left off by the user: no launch reconnect of its own.
    UserDefaults::shared().setValue(AppState::manualDisconnectKey, true);
    std::optional<PausedProcess> paused;
    if (at == PausedAt::launch) {
        paused.emplace(daemon->processId());
        relaunch(false);
    }
    MainVM window;
    if (at == PausedAt::launch)
        startManagers();
    if (at != PausedAt::launch)
        paused.emplace(daemon->processId());
    ASSERT_TRUE(paused->paused());
    if (at == PausedAt::noticed) {
        // A read that goes unanswered past the request time-out.
        QCoro::connect(VpnPreferences::shared().loadConfigurations(), vpn, [](auto) {});
        runFor(DaemonVpnPreferences::requestTimeout + 0.5);
        ASSERT_TRUE(waitUntil([] { return !VpnPreferences::shared().isServiceAvailable(); }, kStateTimeout));
    }
    const qint64 tokens = vpn->connectTokens().current;

    connectByURL();
    if (at == PausedAt::unnoticed) {
        // Taken, as the window's Connect would be: its own request finds the daemon silent.
        EXPECT_EQ(vpn->connectTokens().current, tokens + 1);
        runFor(DaemonVpnPreferences::requestTimeout + 0.5);
    } else {
        EXPECT_EQ(vpn->connectTokens().current, tokens) << "refused: nothing goes to a silent service";
    }
    ASSERT_TRUE(waitUntil([&] { return window.errorMsg() == VPNMgr::serviceNotRespondingText(); }, kStateTimeout))
        << window.errorMsg().value_or(QStringLiteral("no banner")).toStdString();
    EXPECT_FALSE(connectedTo(a));

    paused->resume();
    ASSERT_TRUE(runUntil([] { return VPNMgr::isServiceReady(); }, 30)) << why();
    ASSERT_TRUE(waitUntil([&] { return !window.errorMsg(); }, kStateTimeout)) << window.errorMsg()->toStdString();
    // What the silence left undone is not carried out late.
    runFor(2);
    EXPECT_FALSE(AppState::shared().conn(a.id));
    EXPECT_FALSE(ping(peers[0]));

    connectByURL();
    ASSERT_TRUE(waitUntil([&] { return connectedTo(a); }, kStateTimeout)) << why();
    EXPECT_TRUE(ping(peers[0]));
    EXPECT_FALSE(window.errorMsg());
    await(vpn->disconnectAllAsync());
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().conns().isEmpty(); }, kStateTimeout));
}

INSTANTIATE_TEST_SUITE_P(Paused, URLConnectUnderPausedServiceTest,
                         ::testing::Values(PausedAt::launch, PausedAt::noticed, PausedAt::unnoticed),
                         [](const auto &info) {
                             switch (info.param) {
                             case PausedAt::launch: return std::string("AtLaunch");
                             case PausedAt::noticed: return std::string("Noticed");
                             case PausedAt::unnoticed: return std::string("NotYetNoticed");
                             }
                             return std::string();
                         });
