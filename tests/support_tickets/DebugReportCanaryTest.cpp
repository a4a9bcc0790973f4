/*
 * Runs flows that handle secrets with known secret values, then searches the log text, the
 * uploaded report and, in the two larger tests, the system log for those values in several
 * encodings. Each test follows the same path: plant the secrets, run the flows, collect the log,
 * upload it to the fake support service and search. Checks that the log is not empty, or that
 * expected lines are in it, come before the search, because a flow that stopped early would make
 * the absence of its secret meaningless. The logger is shared, so its text has to be taken after
 * the last flow.
 */
#include "support/TicketPushMgr.h"
#include "support/debug/DebugReportAPI.h"
#include "support/feedback/FeedbackVM.h"
#include "support/feedback/TicketAPI.h"

#include "fakes/FakeNodeService.h"
#include "fakes/SupportServiceTest.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include "app/APITokenFile.h"
#include "app/AppDelegate.h"
#include "base/AppInfo.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedPeerRegistration.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "vpn/WireGuardMgr.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/WsMgr.h"
#include "companion/services/QV2FASvc.h"
#include "import/ProfileImporter.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/ProfileStorage.h"
#include "support/about/AboutPage.h"
#include "support/debug/DebugLogSender.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

using namespace tovi;
using namespace tovi::test;

// The debug report is the in-memory log: no secret that a flow handled may
// reach it. Each flow that handles secrets and logs near them joins here.
class DebugReportCanaryTest : public SupportServiceTest {
protected:
    // Every form a secret could take in a log line.
    static QList<QByteArray> forms(const QByteArray &secret) {
        // Catches raw bytes, hex dumps and both Base64 alphabets. For the text ab these are ab,
        // 6162, 6162, YWI= and YWI; upper-case hex differs once a digit is a letter.
        return {secret, secret.toHex(), secret.toHex().toUpper(), secret.toBase64(),
                secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)};
    }
    // The ticket flows through the real logger: a list load, a new ticket
    // and, when `failing`, a list load that cannot be read.
    void runTicketFlows(bool failing) {
        auto vm = FeedbackVM::create(TicketAPI::shared());
        await(vm->loadTickets());
        vm->setTitle("t");
        vm->setContent("c");
        // makeSubmission yields nothing for an empty form, so the two setters must run before it
        // is dereferenced.
        await(vm->submit(*vm->makeSubmission()));
        if (failing) {
            // Queued last, so that the broken JSON answers this list load and not a request of the
            // submission above.
            fake.script.push_back(FakeSupportServer::json("{"));
            await(vm->loadTickets());
        }
        settle();
    }
    // No form of `secret` in any of `texts`.
    static void expectAbsent(const QByteArray &secret, const QList<QByteArray> &texts) {
        // An empty secret would fail here, since every text contains the empty string; secrets
        // that may be empty have to be left out by the caller.
        for (const QByteArray &form : forms(secret))
            for (const QByteArray &text : texts)
                EXPECT_FALSE(text.contains(form)) << form.constData();
    }
};

TEST_F(DebugReportCanaryTest, SupportFlowsLeaveNoPushTokenInTheReport) {
    const QByteArray pushToken = QByteArray::fromHex("c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00");
    TicketPushMgr::shared().didRegister(pushToken);

    runTicketFlows(true);

    QStringList lines;
    for (const LogEntry &e : AppLogger::shared().recentLogs())
        lines << AppLogger::formatTimestamp(e.timestamp) + u' ' + e.msg;
    const QString logs = lines.join(u'\n');
    ASSERT_FALSE(logs.isEmpty());
    await(DebugReportAPI::shared().send(logs, "0.1.0 (0.1.0)", "", ""));
    const QByteArray body = fake.requests().constLast().body;
    EXPECT_EQ(fake.requests().constLast().path, "/debug");
    expectAbsent(pushToken, {logs.toUtf8(), body});
}

namespace {

// A one-time-code service that answers every fetch with `code`.
QV2FASvc::Deps codeService(const QString &code, const QByteArray &accountKey) {
    // Fixed answers let fetchCode run to its end without a network: the session generation stays
    // at 1, the socket reports disconnected and its calls do nothing, so the code can arrive
    // through action alone.
    QV2FASvc::Deps d;
    d.fileList = [](std::optional<QString>) -> QCoro::Task<QV2FASvc::Deps::Reply> {
        co_return QV2FASvc::Deps::Reply(MsgValue::Map{});
    };
    // The coroutine reads code from the closure, not from its own frame, so the Deps object
    // holding this lambda must live until the task has finished.
    d.action = [code](QString, MsgValue::Map) -> QCoro::Task<QV2FASvc::Deps::Reply> {
        co_return QV2FASvc::Deps::Reply(MsgValue::Map{{"status", "done"}, {"totp_data", code}});
    };
    d.capabilities = [] { return QSet<QString>{QStringLiteral("ap")}; };
    d.sessionGeneration = [] { return qint64(1); };
    d.hasNumericId = [] { return true; };
    d.accountKeyAvailable = [] { return true; };
    // The ciphertext is ignored and the planted key itself is returned, which puts the account key
    // into the service's hands as well.
    d.decryptWithAccountKey = [accountKey](const QByteArray &) -> std::optional<QByteArray> { return accountKey; };
    d.ensureAccountKey = [](bool) -> QCoro::Task<AccountKeyEnsureResult> { co_return AccountKeyEnsureResult::present; };
    d.wsState = [] { return WsState::disconnected; };
    d.wsConnect = [] {};
    d.wsDisconnect = [] {};
    d.wsShouldReconnect = [] { return false; };
    return d;
}

} // namespace

// Every secret a landed flow handles, planted where that flow meets it; the
// Logs tab's text and the uploaded report must hold none of them.
TEST_F(DebugReportCanaryTest, NoPlantedSecretReachesTheLogsTextOrTheUpload) {
    defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    QTemporaryDir home(QDir::tempPath() + "/canaryhome-XXXXXX");
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    auto &vpn = static_cast<FakeVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    Q_UNUSED(vpn);

    // Kept as raw bytes while the configuration carries Base64 text; forms() encodes it again, so
    // the written spelling is searched for too.
    const QByteArray wgKey = QByteArray::fromBase64("eEanKS6ceSd6ZEl4hVaN0rDvJpM7mQeoCzpUbzl2lW8=");
    const QByteArray ovpnPassword = "Canary-Pass-5521";
    const QByteArray pin = "739146";
    const QByteArray otp = "582016";
    const QByteArray pushToken = QByteArray::fromHex("feedc0de0badcafefeedc0de0badcafefeedc0de0badcafefeedc0de0badcafe");
    const QByteArray accountKey = QByteArray::fromHex("a11ce0a11ce0a11ce0a11ce0a11ce0a11ce0a11ce0a11ce0a11ce0a11ce0aaaa");

    // WireGuard: import a profile holding the private key and store it, and
    // import a damaged one holding it too.
    const QByteArray wgText = "[Interface]\nPrivateKey = " + wgKey.toBase64() +
                              "\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                              "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\n";
    // The file name gives the profile its name, and the log line searched for below ends in that
    // name.
    const QString wgPath = home.filePath("home.conf");
    {
        QFile f(wgPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(wgText);
    }
    const auto imported = ProfileImporter::importProfileSync(wgPath);
    ASSERT_EQ(imported.kind, ProfileImportResult::Kind::success);
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(imported.profile));
    {
        QFile f(home.filePath("broken.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Interface]\nPrivateKey = " + wgKey.toBase64() + "\nPostUp = id\n");
    }
    // The outcome is not checked: what matters is what the importer logs about a file that has the
    // key but no peer section and a PostUp line.
    ProfileImporter::importProfileSync(home.filePath("broken.conf"));

    // OpenVPN: a connect with user name, password, PIN and one-time code.
    VPNProfile ovpn;
    ovpn.id = QUuid::createUuid();
    ovpn.name = "office";
    ovpn.serverAddress = "127.0.0.1";
    ovpn.protocolType = VPNProtocol::openVPN;
    ovpn.rawConfig = "client\ndev tun\nremote 127.0.0.1 1194 udp\nauth-user-pass\n";
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(ovpn));
    OpenVPNMgr &openvpn = OpenVPNMgr::shared();
    runTask(openvpn.waitForInitialLoad(10), clock());
    runTask(openvpn.connect(ovpn,
                            VPNCreds{"alice", QString::fromUtf8(ovpnPassword), QString::fromUtf8(pin),
                                     QString::fromUtf8(otp)},
                            NEPreferenceGate::shared().takeLease(ovpn.id)),
            clock());
    settle();

    // Companion: the pairing identity and the account key, then a one-time code.
    CryptoMgr &crypto = CryptoMgr::shared();
    crypto.appCapabilities = {QStringLiteral("ap")};
    crypto.currVeskId = QStringLiteral("V1");
    crypto.currAppId = QStringLiteral("A1");
    // Has to succeed: a key that was not adopted would be absent from the log for the wrong
    // reason. The generation passed is the current one.
    EXPECT_TRUE(crypto.adoptAccountKey(accountKey, crypto.sessionGeneration()));
    crypto.restoreAccountKey();
    QV2FASvc codes(codeService(QString::fromUtf8(otp), accountKey));
    // Getting the planted code back shows that it went through the service.
    EXPECT_EQ(runTask(codes.fetchCode(QStringLiteral("f1")), clock(), 200), QString::fromUtf8(otp));

    // The API token: made, then used by a URL command, right and wrong.
    const auto made = APITokenFile::generateAndWrite();
    ASSERT_TRUE(made.ok());
    const QByteArray apiToken = made.token().toUtf8();
    // Tried before the setting allows commands, after it does, and with one character too many.
    // The last holds the whole token as its beginning, so a log of refused tokens would be found
    // as well.
    AppDelegate::handleURL("tovi://connect?token=" + made.token());
    defaults().setValue(AppDelegate::allowAPICallKey, true);
    AppDelegate::handleURL("tovi://connect?token=" + made.token());
    AppDelegate::handleURL("tovi://connect?token=" + made.token() + "x");

    // Push: a device token, and the ticket flows whose bodies could carry it.
    TicketPushMgr::shared().didRegister(pushToken);
    runTicketFlows(true);

    // Taken after the last flow, so that each of them has logged by now.
    const QString logs = logsText(AppLogger::shared().recentLogs());
    // The flows ran and logged.
    for (const char *line : {"[Importer] Import successful: home", "Connecting OpenVPN: office",
                             "[URL] Received command: connect", "[Push] Device registration completed"})
        EXPECT_TRUE(logs.contains(QLatin1String(line))) << line;
    DebugLogSender::shared().identity = [] { return std::pair<QString, QString>{"V1", "Nick"}; };
    DebugLogSender::shared().send(logs);
    // send() starts the upload without waiting for it; the result is read once isSending falls.
    ASSERT_TRUE(waitUntil([] { return !DebugLogSender::shared().isSending(); }, 20));
    ASSERT_TRUE(DebugLogSender::shared().sentCode());
    const QByteArray body = fake.requests().constLast().body;
    EXPECT_EQ(fake.requests().constLast().path, "/debug");
    // Read after the upload, so it also covers what the sender writes to the system log.
    const QByteArray system = syslog().texts().join(u'\n').toUtf8();

    const QList<std::pair<const char *, QByteArray>> secrets{
        {"WireGuard private key", wgKey}, {"OpenVPN password", ovpnPassword}, {"PIN", pin},     {"OTP", otp},
        {"API token", apiToken},          {"push token", pushToken},          {"account key", accountKey}};
    for (const auto &[name, secret] : secrets) {
        SCOPED_TRACE(name);
        expectAbsent(secret, {logs.toUtf8(), body, system});
    }
    qputenv("HOME", oldHome);
}

// The node service flows: signed requests, peer registration with its
// configuration, failures with bodies. No signature header, request or reply
// body, configuration or key may reach the logs or the report.
TEST_F(DebugReportCanaryTest, NodeServiceFlowsLeaveNoSignatureBodyOrKeyInTheReport) {
    defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    FakeNodeService nodes;
    ASSERT_TRUE(nodes.start());
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::nodeService), nodes.origin());
    CryptoMgr &crypto = CryptoMgr::shared();
    // The fake is told this device's public key below, so an identity is made when there is none;
    // one that exists is kept.
    if (!crypto.signPk())
        ASSERT_TRUE(crypto.generatePairingIdentity());
    crypto.saveAppPairing("A1", "V1", "N", "n", {"sso"});
    nodes.registerDevice("V1", "A1", *crypto.signPk());
    nodes.addNode(QJsonObject{{"id", 7}, {"name", "Home"}});

    const QByteArray clientKey = "Q2FuYXJ5LWNsaWVudC1rZXktMDAwMDAwMDAwMDAwMDA=";
    const QByteArray confKey = "Q2FuYXJ5LXBlZXItcHJpdmF0ZS1rZXktMTExMTExMTE=";
    const QByteArray bodySecret = "canary-reply-body-4417";
    ToviAPI &api = ToviAPI::shared();
    api.isOffline = [] { return false; };
    // Several of these calls are meant to fail. The exception is swallowed so that the sequence
    // goes on; what happened is judged from the log lines and the requests seen.
    const auto attempt = [](auto task) {
        try {
            await(std::move(task));
        } catch (const std::exception &) {
        }
    };

    attempt(api.listNodes());
    // Each scripted reply is queued right before the call it should answer. This one carries a
    // private key inside a configuration.
    nodes.script.push_back(FakeNodeService::json(
        R"({"_res":"ok","peer_id":"p1","conf":"[Interface]\nPrivateKey = )" + confKey + R"(\n","synced":false})"));
    attempt(api.addPeer(7, {{"client_pk", QString::fromLatin1(clientKey)}, {"device_id", "D"}}, "V1"));
    // The secret sits in the id, where the node added above has a number, so a message quoting the
    // bad value would show it.
    nodes.script.push_back(FakeNodeService::json(R"({"_res":"ok","list":[{"id":")" + bodySecret + R"("}]})"));
    attempt(api.listNodes());
    // Here the secret travels both ways: as the new name in the request and within the error page
    // of the reply.
    nodes.script.push_back(FakeNodeService::json("<html>" + bodySecret + "</html>", 500));
    attempt(api.renameNode(7, QString::fromLatin1(bodySecret)));
    nodes.script.push_back(FakeNodeService::errorBody("auth_replayed", 403));
    attempt(api.listACL(7));
    nodes.script.push_back(FakeNodeService::json(R"({"_res":"ok","conf":")" + confKey + R"("})"));
    attempt(api.addPeer(7, {{"client_pk", QString::fromLatin1(clientKey)}}, "V1"));
    // Six calls were made above, so fewer than six requests means that one never got out.
    ASSERT_GE(nodes.seen.size(), 6);

    // The hosted registration: a configuration with a preshared key, the
    // device key refused once and rotated, the stored record written.
    const QByteArray pskKey = "Q2FuYXJ5LXByZXNoYXJlZC1rZXktMjIyMjIyMjIyMjI=";
    (void)WireGuardMgr::shared();
    settle(); // its first load, so the rotation need not wait on the clock
    const QByteArray firstDeviceKey = ensureHostedDeviceKey().toLatin1();
    // The fake counts the first public key as taken, which forces the registration to rotate the
    // device key and thus to handle two private keys.
    nodes.keysInUse = {*hostedDevicePublicKey()};
    nodes.peerSynced = true;
    nodes.peerConf = QStringLiteral("[Interface]\nAddress = 10.0.7.2/32\n[Peer]\nPublicKey = %1\nPresharedKey = %2\n"
                                    "AllowedIPs = 10.0.7.1/32\n")
                         .arg(QString::fromLatin1(clientKey), QString::fromLatin1(pskKey));
    attempt(registerPeer(7, {}));
    const QByteArray secondDeviceKey = hostedDevicePrivateKey().toLatin1();
    ASSERT_NE(firstDeviceKey, secondDeviceKey);
    ASSERT_TRUE(loadStoredRegistration(7, defaults()).has_value());

    const QString logs = logsText(AppLogger::shared().recentLogs());
    // Lines left by the decoding failure and the replayed request; they show that the failing
    // paths were taken.
    for (const char *line : {"[ToviAPI] Decoding failed: ", "[ToviAPI] Server error: auth_replayed",
                             "[ToviAPI] Request rejected as replayed"})
        EXPECT_TRUE(logs.contains(QLatin1String(line))) << line;
    await(DebugReportAPI::shared().send(logs, "0.1.0 (0.1.0)", "", ""));
    const QByteArray report = fake.requests().constLast().body;
    const QByteArray system = syslog().texts().join(u'\n').toUtf8();

    QList<std::pair<QByteArray, QByteArray>> secrets{{"client key", clientKey},
                                                     {"conf key", confKey},
                                                     {"reply body", bodySecret},
                                                     {"signing seed", *crypto.signSk()},
                                                     {"signing public key", *crypto.signPk()},
                                                     {"preshared key", pskKey},
                                                     {"device key", firstDeviceKey},
                                                     {"rotated device key", secondDeviceKey},
                                                     {"defaults file", defaults().value(hostedRegistrationKey(7)).toByteArray()}};
    // Each request adds its own header value, signature and body. The signature is decoded to raw
    // bytes first, so that forms() can find it in hex too.
    for (const FakeNodeService::Seen &s : nodes.seen) {
        secrets.append({"X-Auth", s.request.headers.value("x-auth")});
        if (s.auth)
            secrets.append({"signature", QByteArray::fromBase64(s.auth->value("sign").toString().toLatin1())});
        // Requests without a body are skipped: the empty string is part of every text.
        if (!s.request.body.isEmpty())
            secrets.append({"request body", s.request.body});
    }
    for (const auto &[name, secret] : secrets) {
        SCOPED_TRACE(name.constData());
        expectAbsent(secret, {logs.toUtf8(), report, system});
    }
    // Even the header's name must be missing, since it would be a sign of logged headers.
    for (const QByteArray &text : {logs.toUtf8(), report, system})
        EXPECT_FALSE(text.contains("X-Auth"));
}
