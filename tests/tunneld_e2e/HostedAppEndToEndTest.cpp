// The real `tovi` joining a self-hosted node to the shared tunnel of a real
// tovi-tunneld: at launch, as the reconnect of the last used profile, and on
// a `tovi://connect` handed over by a second `tovi`. The app is paired and
// signed in beforehand through its own stores on disk; the node service is
// the fake on loopback, trusted by the app through a certificate folder of
// its own mount namespace. Needs root.
#include "NetLab.h"
#include "nodes/NodeServiceTest.h"

#include "app/APITokenFile.h"
#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/ProfileStorage.h"
#include "storage/VPNProfile.h"

#include <QDir>
#include <QJsonDocument>
#include <QNetworkInformation>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

class HostedAppEndToEndTest : public test::NodeServiceTest {
protected:
    void SetUp() override {
        NodeServiceTest::SetUp();
        const QString skip = NetLab::skipReason();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        if (!QFileInfo(QStringLiteral("/etc/ssl/certs")).isDir())
            GTEST_SKIP() << "no /etc/ssl/certs to stand in for";
        for (const char *t : {"unshare", "mount", "openssl"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(t)).isEmpty())
                GTEST_SKIP() << "missing tool " << t;
        // The app under test holds each node-service request until Qt finds
        // a network; without a default route it never does.
        if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)
            && QNetworkInformation::instance()->reachability() == QNetworkInformation::Reachability::Disconnected)
            GTEST_SKIP() << "Qt finds this machine offline (no default route): the app would wait for a network "
                            "before every node-service request";
        QString why;
        ASSERT_TRUE(lab.setUp(&why)) << why.toStdString();
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);

        // HOME holds the API token file, in a folder only we can write.
        oldHome = qgetenv("HOME");
        home = tempPath() + QStringLiteral("/home");
        ASSERT_TRUE(QDir().mkpath(home));
        QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("HOME", QFile::encodeName(home));
        QDir().mkpath(tempPath() + QStringLiteral("/run"));
        QFile::setPermissions(tempPath() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The app's own stores, where the `tovi` started below reads them.
        UserDefaults &d =
            SharedInstances::install<UserDefaults>(std::make_unique<FileUserDefaults>(FileUserDefaults::defaultPath()));
        SharedInstances::install<SecretBackend>(std::make_unique<FileSecretBackend>(FileSecretBackend::defaultPath()));
        d.setValue(SecretBackend::settingKey, QStringLiteral("file"));
        d.setValue(Keychain::legacyMigrationDoneKey, true);
        d.setValue(AppInfo::settingKey(AppInfo::Service::nodeService), prod.origin());
        d.setValue(AppInfo::settingKey(AppInfo::Service::nodeServiceDev), dev.origin());
        writeTrustedCertificate();
    }

    void TearDown() override {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(10000)) {
                app.kill();
                app.waitForFinished(5000);
            }
        }
        if (!oldHome.isNull())
            qputenv("HOME", oldHome);
        NodeServiceTest::TearDown();
    }

    // The fake's certificate under the name OpenSSL looks a root up by.
    void writeTrustedCertificate() {
        certs = tempPath() + QStringLiteral("/certs");
        ASSERT_TRUE(QDir().mkpath(certs));
        const QString pem = certs + QStringLiteral("/node-service.pem");
        QFile f(pem);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::HttpsFakeServer::certificate().toPem());
        f.close();
        const Cmd hash = run(QStandardPaths::findExecutable("openssl"), {"x509", "-hash", "-noout", "-in", pem});
        ASSERT_TRUE(hash.ok()) << hash.err.toStdString();
        ASSERT_TRUE(QFile::copy(pem, certs + "/" + QString::fromLatin1(hash.out.trimmed()) + ".0"));
    }

    // Paired and signed in, one node in the lab taking in whatever key is
    // registered with it, its saved profile from an earlier session (with no
    // configuration yet, so a connect must register first) as the last used
    // one, and the daemon running. The test process then lets go of the
    // stores: from here on they are the app's.
    void prepare(bool launchReconnect) {
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        pair();
        ASSERT_TRUE(AppState::shared().login(QStringLiteral("n")));
        ensureHostedDeviceKey();
        devicePublicKey = hostedDevicePublicKey().value_or(QString());
        ASSERT_FALSE(devicePublicKey.isEmpty());
        QString why;
        node = lab.addPeerAt(1, QStringLiteral("10.0.1.1"), QStringLiteral("10.0.1.2"), {}, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        prod.addNode(QJsonObject{{"id", 1}, {"name", "node1"}, {"uid", "V1"}});
        prod.nodePeerConf.insert(1, nodeConf(node, 1));
        prod.peerSynced = true;
        prod.onRequest = [this](const test::HttpsFakeServer::Request &r) {
            const QStringList parts = r.path.split('/', Qt::SkipEmptyParts);
            if (r.method == "POST" && parts.size() == 4 && parts[2] == "1" && parts[3] == "peer")
                EXPECT_TRUE(lab.allowClient(node, QJsonDocument::fromJson(r.body).object().value("client_pk").toString()));
        };

        UserDefaults &d = UserDefaults::shared();
        d.setValue(hostedRouteModeKeyPrefix + QStringLiteral("1"), hostedRouteModeSSHOnly);
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = QStringLiteral("Node 1");
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.hostedNodeId = 1;
        ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        d.setValue(AppState::lastConnProfileIdKey, uuidText(p.id));
        d.setValue(AppState::manualDisconnectKey, !launchReconnect);
        d.setValue(AppDelegate::allowAPICallKey, true);
        const APITokenFile::TokenResult made = APITokenFile::generateAndWrite();
        ASSERT_TRUE(made.ok());
        token = made.token();
        settle();

        // Nothing of this process writes the app's files any more.
        SharedInstances::resetAll();
        SharedInstances::install<Clock>(std::make_unique<QtClock>());
        SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());

        QFile resolv(dir.path() + "/resolv.conf");
        ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
        resolv.write("nameserver 198.18.0.1\n");
        resolv.close();
        lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path());
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
    }

    QProcessEnvironment appEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", tempPath() + "/run");
        env.insert("XDG_CONFIG_HOME", tempPath() + "/config");
        env.insert("XDG_DATA_HOME", tempPath() + "/data");
        env.insert("HOME", home);
        env.insert("TOVI_TUNNELD_SOCKET", lab.socketPath);
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("JOURNAL_STREAM");
        return env;
    }

    // `tovi` with `args` in a mount namespace whose system certificates are
    // the fake's alone.
    void startInLab(QProcess &p, const QStringList &args) {
        p.setProcessEnvironment(appEnvironment());
        p.start(QStandardPaths::findExecutable("unshare"),
                QStringList{"--mount", "--propagation", "private", "--", "sh", "-c",
                            "mount --bind \"$1\" /etc/ssl/certs && shift && exec \"$@\"", "sh", certs,
                            QStringLiteral(TOVI_EXECUTABLE)} +
                    args);
    }

    void launchApp() {
        QObject::connect(&app, &QProcess::readyReadStandardError, &app,
                         [this] { appLog += QString::fromUtf8(app.readAllStandardError()); });
        startInLab(app, {});
        ASSERT_TRUE(app.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return appLog.contains("[AppDelegate] App launch completed"); }, 30))
            << appLog.toStdString();
    }

    int runSecond(const QStringList &args) {
        QProcess second;
        startInLab(second, args);
        if (!second.waitForFinished(15000))
            return -1;
        return second.exitCode();
    }

    bool pingFromB(const QString &address) {
        return lab.inB({"ping", "-c", "2", "-i", "0.2", "-W", "5", address}, {}, 30000).ok();
    }
    QStringList sharedPeers() {
        for (int n = 0; n < 8; ++n)
            if (lab.inB({"wg", "show", lab.daemonInterface(n), "public-key"}).ok())
                return lab.peerKeysInB(lab.daemonInterface(n));
        return {};
    }

    // The node was registered with this device's key, joined and answers.
    void expectJoined() {
        EXPECT_TRUE(waitUntil([&] { return sharedPeers().contains(node.keys.publicKey); }, kStateTimeout))
            << appLog.toStdString() << lab.daemonLog().toStdString();
        EXPECT_TRUE(waitUntil([&] { return pingFromB("10.0.1.1"); }, kStateTimeout));
        ASSERT_FALSE(prod.peers.isEmpty());
        for (const auto &peer : prod.peers)
            EXPECT_EQ(peer.body.value("client_pk").toString(), devicePublicKey);
    }

    NetLab lab;
    QTemporaryDir dir;
    NetLab::Peer node;
    QString devicePublicKey, token, home, certs, appLog;
    QByteArray oldHome;
    QProcess app;
};

} // namespace

// The node list the main window loads at launch may register the saved
// profile before the reconnect gets to it; either way the reconnect joins.
TEST_F(HostedAppEndToEndTest, TheLaunchReconnectJoinsTheLastUsedNode) {
    prepare(true);
    launchApp();
    EXPECT_TRUE(waitUntil([&] { return appLog.contains("Connecting hosted WireGuard peer: "); }, kStateTimeout))
        << appLog.toStdString();
    expectJoined();
    EXPECT_FALSE(appLog.contains("[URL]"));
}

TEST_F(HostedAppEndToEndTest, AConnectLinkFromASecondInstanceJoinsTheNode) {
    prepare(false);
    launchApp();
    // The user disconnected last time: the list refresh brings the saved
    // profile up to date, and nothing connects until asked.
    ASSERT_TRUE(waitUntil([&] { return appLog.contains("[HostedVM] Refreshed hosted profile configuration: node1"); },
                          kStateTimeout))
        << appLog.toStdString();
    EXPECT_FALSE(appLog.contains("Connecting VPN: "));
    EXPECT_TRUE(sharedPeers().isEmpty());

    EXPECT_EQ(runSecond({"tovi://connect?id=1&token=" + token}), 0);
    EXPECT_TRUE(waitUntil([&] { return appLog.contains("[URL] Connecting Node#1: "); }, kStateTimeout))
        << appLog.toStdString();
    expectJoined();
    EXPECT_FALSE(appLog.contains(token)) << "the token never reaches the log";
}
