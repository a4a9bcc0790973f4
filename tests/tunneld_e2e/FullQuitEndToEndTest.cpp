// Fully Quit of the app, run as a child process (quitchild/), while the real
// tovi-tunneld hangs (SIGSTOP): with the hang noticed, not yet noticed, and
// during a launch it has not answered. Once the daemon goes on, no tunnel of
// the user's is up; until then the stop stays owed. Needs root.
#include "AppChild.h"
#include "LabTest.h"
#include "RawClient.h"

#include "app/AppState.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "vpn/PendingStops.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"

#include <csignal>

using namespace tovi;
using namespace tovi::netlab;

namespace {

class FullQuitEndToEndTest : public LabTest {
protected:
    void SetUp() override {
        setUpLab("nameserver 127.0.0.53\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        defaultsPath = dir.path() + "/defaults.json";
        secretsPath = dir.path() + "/secrets.json";
        // The app's own stores, which the child reads and writes next.
        SharedInstances::install<UserDefaults>(std::make_unique<FileUserDefaults>(defaultsPath));
        SharedInstances::install<SecretBackend>(std::make_unique<FileSecretBackend>(secretsPath));
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
        QString why;
        peer = lab.addPeer(0, client.publicKey, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        VPNMgr::shared().start();
        ASSERT_TRUE(waitUntil([] { return WireGuardMgr::shared().initialLoadDone(); }, kStateTimeout));
    }
    void TearDown() override {
        child.kill();
        LabTest::TearDown();
    }

    VPNProfile addProfile(const QString &name) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.rawConfig = profileConfig(peer);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return *ProfileStorage::shared().profile(p.id);
    }
    bool connected(const VPNProfile &p) {
        const auto c = AppState::shared().conn(p.id);
        return c && c->status.is(VPNStatus::Kind::connected);
    }
    void connect(const VPNProfile &p) {
        await(VPNMgr::shared().connect(p));
        ASSERT_TRUE(waitUntil([&] { return connected(p); }, kStateTimeout));
    }
    bool ping() {
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", "-I", peer.clientAddress, peer.tunnelAddress}, {},
                       30000)
            .ok();
    }

    // This process lets go of the app: from here on its stores are the
    // child's, and what the daemon runs is watched over a client of its own.
    void handOver() {
        SharedInstances::resetAll();
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
        SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
    }

    void startChild() {
        ASSERT_TRUE(child.start(defaultsPath, secretsPath, lab.socketPath)) << child.log.toStdString();
    }
    // Sends `command` and waits for the child's `answer`.
    void tell(const QByteArray &command, const QString &answer) {
        ASSERT_TRUE(child.tell(command, answer))
            << command.toStdString() << ": " << child.said.toStdString() << "\n" << child.log.toStdString();
    }
    void quitChild() {
        tell("quit", "terminated");
        ASSERT_TRUE(waitUntil([&] { return child.process().state() == QProcess::NotRunning; }, kStateTimeout));
        EXPECT_EQ(child.process().exitCode(), 0) << child.log.toStdString();
    }

    // The stops the app left owed, as its stores on disk hold them.
    QStringList owed() const { return FileUserDefaults(defaultsPath).value(PendingStops::key).toStringList(); }
    static QString text(const QUuid &id) { return id.toString(QUuid::WithoutBraces); }

    std::shared_ptr<TunnelProviderManager> watch(const VPNProfile &p) {
        for (const auto &m : await(TunnelProviderManager::loadAllFromPreferences()))
            if (m->profileID() == p.id)
                return m;
        return nullptr;
    }
    // Down, with On-Demand off, and nothing brings it back.
    void expectStoppedForGood(const VPNProfile &p) {
        const auto own = watch(p);
        ASSERT_TRUE(own);
        ASSERT_TRUE(waitUntil([&] { return own->connection()->status() == VpnStatus::disconnected; }, kStateTimeout))
            << lab.daemonLog().toStdString();
        // status() reads a change at once and announces it on the next turn:
        // that announcement is this change, not a later one.
        QCoreApplication::sendPostedEvents();
        StatusRecorder after(own->connection());
        EXPECT_FALSE(waitUntil([&] { return !after.seen().isEmpty(); }, 3)) << after.text();
        const auto stored = watch(p);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->isOnDemandEnabled());
        EXPECT_FALSE(ping());
    }

    QProcess *daemon = nullptr;
    NetLab::Peer peer;
    QString defaultsPath, secretsPath;
    AppChild child;
};

enum class Moment { hangNoticed, hangNotYetNoticed, launchUnanswered };

class FullQuitUnderAHungServiceTest : public FullQuitEndToEndTest, public ::testing::WithParamInterface<Moment> {};

TEST_P(FullQuitUnderAHungServiceTest, StopsTheTunnelOnceTheServiceGoesOn) {
    const VPNProfile p = addProfile("A");
    connect(p);
    ASSERT_TRUE(ping());
    handOver();

    std::optional<PausedProcess> paused;
    if (GetParam() == Moment::launchUnanswered) {
        paused.emplace(daemon->processId());
        ASSERT_TRUE(paused->paused());
        startChild();
    } else {
        startChild();
        tell("loaded", "loaded");
        paused.emplace(daemon->processId());
        ASSERT_TRUE(paused->paused());
        if (GetParam() == Moment::hangNoticed)
            tell("notice", "noticed");
        else
            tell("advance 2", "advanced");
    }
    quitChild();

    // The app is gone; the hung daemon still runs the tunnel, which is owed
    // a stop, the shared tunnel's too.
    EXPECT_TRUE(owed().contains(text(p.id), Qt::CaseInsensitive)) << owed().join(",").toStdString();
    EXPECT_TRUE(owed().contains(text(WireGuardMgr::hostedSharedProfileId()), Qt::CaseInsensitive));
    EXPECT_TRUE(ping());

    paused->resume();
    expectStoppedForGood(p);
    // Still owed: the next launch applies it first.
    EXPECT_TRUE(owed().contains(text(p.id), Qt::CaseInsensitive));
}

INSTANTIATE_TEST_SUITE_P(Moments, FullQuitUnderAHungServiceTest,
                         ::testing::Values(Moment::hangNoticed, Moment::hangNotYetNoticed, Moment::launchUnanswered),
                         [](const auto &info) {
                             switch (info.param) {
                             case Moment::hangNoticed: return std::string("HangNoticed");
                             case Moment::hangNotYetNoticed: return std::string("HangNotYetNoticed");
                             case Moment::launchUnanswered: return std::string("LaunchUnanswered");
                             }
                             return std::string();
                         });

// The service stopped before the Fully Quit and started after it: its
// tunnel comes back with On-Demand, the stop stays owed, and the next launch
// applies it before anything else.
TEST_F(FullQuitEndToEndTest, AStopOwedWhileTheServiceWasStoppedIsAppliedAtTheNextLaunch) {
    const VPNProfile p = addProfile("A");
    connect(p);
    handOver();
    startChild();
    tell("loaded", "loaded");
    daemon->terminate();
    ASSERT_TRUE(daemon->waitForFinished(int(kStateTimeout * 1000)));
    QFile::remove(lab.socketPath);
    quitChild();
    EXPECT_TRUE(owed().contains(text(p.id), Qt::CaseInsensitive)) << owed().join(",").toStdString();

    daemon = lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
    ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(lab.socketPath));
    const auto own = watch(p);
    ASSERT_TRUE(own);
    ASSERT_TRUE(waitUntil([&] { return own->connection()->status() == VpnStatus::connected; }, kStateTimeout))
        << "On-Demand brings it back\n" << lab.daemonLog().toStdString();

    startChild();
    tell("applied", "applied");
    expectStoppedForGood(p);
    quitChild();
}

// A stop read after the tunnel was started again, as when the relaunched
// app's requests are read before the old app's stop, leaves the new run and
// its On-Demand; one sent after the new run began ends it.
TEST_F(FullQuitEndToEndTest, AnOldStopLeavesARunStartedAfterIt) {
    const VPNProfile p = addProfile("A");
    connect(p);
    const qint64 oldStopSent = tunnelproto::bootClockMs();
    VPNMgr::shared().disconnect(p);
    ASSERT_TRUE(waitUntil([&] { return !AppState::shared().conn(p.id); }, kStateTimeout));
    connect(p);
    ASSERT_TRUE(ping());

    RawClient raw(lab.socketPath);
    ASSERT_TRUE(raw.isConnected());
    const auto userStop = [&](qint64 sentAt) {
        QCborMap args;
        args.insert(QStringLiteral("profile"), text(p.id));
        args.insert(QLatin1String(tunnelproto::kSentAtKey), sentAt);
        // Its sender gave up long ago: no matter.
        args.insert(QLatin1String(tunnelproto::kDeadlineKey), sentAt);
        args.insert(QStringLiteral("onDemand"), false);
        return raw.call(QStringLiteral("stop"), args);
    };
    EXPECT_TRUE(userStop(oldStopSent).value("ok").toBool());
    const auto own = watch(p);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->isOnDemandEnabled());
    EXPECT_EQ(own->connection()->status(), VpnStatus::connected);
    StatusRecorder seen(own->connection());
    EXPECT_FALSE(waitUntil([&] { return !seen.seen().isEmpty(); }, 3)) << seen.text();
    EXPECT_TRUE(ping());
    EXPECT_TRUE(connected(p));

    EXPECT_TRUE(userStop(tunnelproto::bootClockMs()).value("ok").toBool());
    EXPECT_GE(seen.waitFor(VpnStatus::disconnected), 0) << seen.text();
    handOver();
    expectStoppedForGood(p);
}

} // namespace
