#include "support/ToviTest.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/URLCommand.h"
#include "companion/CryptoMgr.h"
#include "fakes/FakeToviAPI.h"
#include "fakes/RecordingConnectSeams.h"
#include "nodes/manage/HostedVM.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "platform/LaunchAtLogin.h"
#include "platform/TerminationHold.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/ProfileStorage.h"
#include "ui/detail/AuthPanelMgr.h"
#include "ui/main/ContentViewModel.h"
#include "vpn/VPNMgr.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace tovi {
namespace {

using Kind = URLCommandResult::Kind;
using Failure = APITokenFile::Failure;

// Sixty-four lower-case hex digits, so the upper-case, 63 and 65 character cases below each differ
// from it in one respect only.
const QString token = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

using test::RecordingAuthPanel;
using test::RecordingHostedVM;

TEST(URLCommandParse, SchemeHostAndItemsAsWritten) {
    // Scheme and host keep their letter case, which QUrl would lower, so that later checks can
    // insist on the exact spelling. "%2B" is decoded to "+", while a bare "+" is not turned into a
    // blank. An item without "=" has no value, which is not the same as the empty value of
    // "empty=". Both `id` items are kept, in order, which gives five.
    const RawCommandURL u = parseCommandURL("TOVI://Connect?token=a%2Bb&id=+12&flag&empty=&id=3#frag");
    EXPECT_EQ(u.scheme, "TOVI");
    EXPECT_EQ(u.host, "Connect");
    ASSERT_EQ(u.items.size(), 5);
    EXPECT_EQ(u.items[0].value, QString("a+b"));
    EXPECT_EQ(u.items[1].value, QString("+12")); // "+" stays a sign
    EXPECT_EQ(u.items[2].name, "flag");
    EXPECT_FALSE(u.items[2].value.has_value());
    EXPECT_EQ(u.items[3].value, QString(""));
    EXPECT_TRUE(parseCommandURL("no scheme here").scheme.isEmpty());
    // Without "//" there is no host part, and so no command.
    EXPECT_TRUE(parseCommandURL("tovi:connect").host.isEmpty());
    EXPECT_TRUE(parseCommandURL("tovi://").items.isEmpty());
}

TEST(URLCommandParse, NodeIds) {
    // An optional sign followed by ASCII digits, within the range of qint64. One past either end
    // gives no id instead of the nearest limit, and blanks around the number are not trimmed.
    const struct {
        const char *text;
        std::optional<qint64> id;
    } cases[] = {
        {"12", 12}, {"-5", -5}, {"+7", 7}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", {}}, {"-9223372036854775809", {}},
        {"", {}}, {"-", {}}, {"abc", {}}, {"1.5", {}}, {" 1", {}}, {"1 ", {}}, {"0x10", {}}, {"١٢", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(APITokenFile::parseNodeId(QString::fromUtf8(c.text)), c.id) << c.text;
}

TEST(URLCommandEvaluate, Table) {
    using Items = QList<URLQueryItem>;
    const URLQueryItem tok{"token", token};
    // The token file is checked first, then the token, then the command: a wrong token with
    // "status" is rejected, not reported as unknown. Only the first item of a name counts, so id
    // "x" followed by id "4" does not reach node 4. An id that is no valid number falls back to
    // the last used profile. In the connectNode rows `Failure::badContent` only fills the field
    // before the node id; those commands are not rejected.
    const struct {
        const char *name;
        QString command;
        Items items;
        std::optional<Failure> fileFailure;
        URLCommandResult expected;
        QStringList calls;
    } cases[] = {
        {"last used", "connect", {tok}, {}, {Kind::handled}, {"last"}},
        {"node", "connect", {{"id", "12"}, tok}, {}, {Kind::connectNode, Failure::badContent, 12}, {"node 12"}},
        {"negative node", "connect", {tok, {"id", "-5"}}, {}, {Kind::connectNode, Failure::badContent, -5}, {"node -5"}},
        {"letters id", "connect", {tok, {"id", "ab"}}, {}, {Kind::handled}, {"last"}},
        {"empty id", "connect", {tok, {"id", ""}}, {}, {Kind::handled}, {"last"}},
        {"id without value", "connect", {tok, {"id", std::nullopt}}, {}, {Kind::handled}, {"last"}},
        {"fraction id", "connect", {tok, {"id", "1.5"}}, {}, {Kind::handled}, {"last"}},
        {"overflow id", "connect", {tok, {"id", "99999999999999999999"}}, {}, {Kind::handled}, {"last"}},
        {"first id counts", "connect", {tok, {"id", "x"}, {"id", "4"}}, {}, {Kind::handled}, {"last"}},
        {"other command", "status", {tok}, {}, {Kind::unknown}, {}},
        {"upper-case command", "CONNECT", {tok}, {}, {Kind::unknown}, {}},
        {"wrong token before command", "status", {{"token", QString(64, 'f')}}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"upper-case token", "connect", {{"token", token.toUpper()}}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"63 chars", "connect", {{"token", token.left(63)}}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"65 chars", "connect", {{"token", token + "0"}}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"empty token", "connect", {{"token", ""}}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"token without value", "connect", {{"token", std::nullopt}}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"capital T", "connect", {{"Token", token}}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"first token counts", "connect", {{"token", "x"}, tok}, {}, URLCommandResult::rejected(Failure::badContent), {}},
        {"no file", "connect", {tok}, Failure::missing, URLCommandResult::rejected(Failure::missing), {}},
        {"no file, no token", "connect", {}, Failure::missing, URLCommandResult::rejected(Failure::missing), {}},
        {"mode 0644", "connect", {tok}, Failure::wrongMode, URLCommandResult::rejected(Failure::wrongMode), {}},
    };
    for (const auto &c : cases) {
        QStringList calls;
        URLCommandActions a;
        a.connectNode = [&](qint64 id) { calls << QString("node %1").arg(id); };
        a.connectLastUsed = [&] { calls << "last"; };
        a.readToken = [&]() -> APITokenFile::TokenResult {
            if (c.fileFailure)
                return *c.fileFailure;
            return token;
        };
        EXPECT_TRUE(APITokenFile::evaluateURLCommand(c.command, c.items, a) == c.expected) << c.name;
        // An empty list matters as much as a filled one: a rejected or unknown command must not
        // have run an action.
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// The delegate's side: scheme, permission switch, log lines, connect by node.
class URLHandlingTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        SharedInstances::install<ToviAPI>(std::make_unique<test::FakeToviAPI>());
        SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
        hosted = &static_cast<RecordingHostedVM &>(
            SharedInstances::install<HostedVM>(std::make_unique<RecordingHostedVM>()));
        panel = &static_cast<RecordingAuthPanel &>(
            SharedInstances::install<AuthPanelMgr>(std::make_unique<RecordingAuthPanel>()));
        // The last used profile asks for a password: connecting it opens the panel.
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = "last";
        p.protocolType = VPNProtocol::openVPN;
        p.rawConfig = "client\nauth-user-pass\n";
        ProfileStorage::shared().addOrUpdate(p);
        defaults().setValue(AppState::lastConnProfileIdKey, uuidText(p.id));
        // The token file belongs to the home directory, so a new empty one lets each test begin
        // without a token and leaves the real one untouched. The old value is read before it is
        // overwritten, and TearDown puts it back.
        m_home = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/urlhome-XXXXXX");
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_home->path()));
    }
    void TearDown() override {
        qputenv("HOME", m_oldHome);
        ToviTest::TearDown();
    }
    // The switch is off until a test calls this.
    void allow() { defaults().setValue(AppDelegate::allowAPICallKey, true); }
    // Makes a new token and writes it to the file. On failure the test is marked as failed but
    // goes on with an empty string.
    QString writeToken() {
        const auto r = APITokenFile::generateAndWrite();
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.token() : QString();
    }
    void logIn() {
        ASSERT_TRUE(test::logInForTest());
    }
    // Only builds the profile; the caller has to store it before `connectNode` can find it.
    static VPNProfile nodeProfile(const QString &name, qint64 node) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = name + ".example";
        p.hostedNodeId = node;
        return p;
    }
    QStringList urlLines() {
        QStringList out;
        for (const QString &m : appMessages())
            if (m.startsWith("[URL]"))
                out << m;
        return out;
    }
    // Joins both logs, so the search for a leaked token covers the events as well as the app
    // lines.
    QString allLogText() { return syslog().texts("app").join('\n') + syslog().texts("events").join('\n'); }

    RecordingHostedVM *hosted = nullptr;
    RecordingAuthPanel *panel = nullptr;

private:
    std::unique_ptr<QTemporaryDir> m_home;
    QByteArray m_oldHome;
};

TEST_F(URLHandlingTest, SchemeMustBeExactlyTovi) {
    allow();
    const QString t = writeToken();
    // The switch is on and the token is right, so the scheme alone stops these. They are ignored
    // without a log line.
    for (const QString &u : {"TOVI://connect?token=" + t, "Tovi://connect?token=" + t, "https://connect?token=" + t})
        AppDelegate::handleURL(u);
    EXPECT_TRUE(urlLines().isEmpty());
    EXPECT_TRUE(panel->shown.isEmpty());
}

TEST_F(URLHandlingTest, DisabledSwitchLogsTheCommandOnly) {
    const QString t = writeToken();
    // The token is right, yet the switch ends the matter first. The log names the command and
    // nothing else of the URL.
    AppDelegate::handleURL("tovi://connect?token=" + t);
    EXPECT_EQ(urlLines(), QStringList{"[URL] API calls disabled; ignoring command: connect"});
    EXPECT_TRUE(panel->shown.isEmpty());
}

TEST_F(URLHandlingTest, OutcomesAreLoggedWithoutTokenOrURL) {
    AppDelegate::handleURL("tovi://connect?token=" + token); // no file yet, switch off
    allow();
    AppDelegate::handleURL("tovi://connect?token=" + token);
    const QString t = writeToken();
    // The file now holds `t`, so the fixed token has the right form but the wrong content.
    AppDelegate::handleURL("tovi://connect?token=" + token);
    AppDelegate::handleURL("tovi://CONNECT?token=" + t);
    AppDelegate::handleURL("tovi://connect?token=" + t);
    // The connect is tried before the outcome is logged, which is why "Not logged in" stands ahead
    // of the last "Received command" in the list below.
    AppDelegate::handleURL("tovi://connect?token=" + t + "&id=5");
    EXPECT_EQ(urlLines(), (QStringList{
                              "[URL] API calls disabled; ignoring command: connect",
                              "[URL] Rejected command connect: token_file_missing",
                              "[URL] Rejected command connect: token_file_bad_content",
                              "[URL] Unknown command: CONNECT",
                              "[URL] Received command: connect",
                              "[URL] Not logged in; ignoring Node#5 connect request",
                              "[URL] Received command: connect",
                          }));
    EXPECT_EQ(panel->shown, QStringList{"last"});
    const QString logs = allLogText();
    EXPECT_FALSE(logs.contains(t));
    EXPECT_FALSE(logs.contains(token));
    EXPECT_FALSE(logs.contains("tovi://"));
}

TEST_F(URLHandlingTest, ConnectNodeRules) {
    logIn();
    ProfileStorage &store = ProfileStorage::shared();
    store.addOrUpdate(nodeProfile("first", 9));
    // Two profiles share node 9; the one stored first is taken.
    store.addOrUpdate(nodeProfile("second", 9));
    const VPNProfile busy = nodeProfile("busy", 4);
    store.addOrUpdate(busy);
    AppState &s = AppState::shared();
    s.startConn(busy); // connecting

    // Called directly, without a URL, so neither the switch nor a token plays a part here.
    AppDelegate::connectNode(9);
    AppDelegate::connectNode(4);
    AppDelegate::connectNode(77);
    s.updateStatus(VPNStatus::error("x"), busy.id);
    // An error status no longer counts as an active connection, so the node that was refused a
    // moment ago is now connected.
    AppDelegate::connectNode(4);
    settle();
    EXPECT_EQ(urlLines(), (QStringList{
                              "[URL] Connecting Node#9: first",
                              "[URL] Node#4 already has an active connection; ignoring connect request",
                              "[URL] Node#77 has no saved profile; connect once in the app first",
                              "[URL] Connecting Node#4: busy",
                          }));
    EXPECT_EQ(hosted->connected, (QStringList{"first", "busy"}));
}

// A connect the tunnel service cannot take now (not answered since launch,
// as beside a paused service, or not running) is refused as the window's
// Connect is: the window shows the service banner at once, nothing is
// started or asked for, and the banner goes once the service is ready.
struct RefusalCase {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    bool answeredBefore; // false: launched beside a service that has not answered yet
    bool byNode;
};

class URLConnectRefusalTest : public URLHandlingTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(URLConnectRefusalTest, TheWindowShowsTheServiceBannerUntilTheServiceIsReady) {
    const RefusalCase &c = GetParam();
    auto &prefs = static_cast<FakeVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>(c.answeredBefore)));
    SharedInstances::install<LoginItemService>(std::make_unique<FakeLoginItemService>());
    allow();
    const QString t = writeToken();
    logIn();
    // Without the rule both would reach connection control.
    VPNProfile last;
    // Takes the place of the fixture's last used profile. It needs no password, so the login panel
    // cannot be what holds the connect back.
    last.id = QUuid::createUuid();
    last.name = "wireguard";
    last.rawConfig = "[Interface]\nAddress = 10.0.0.2/32\n";
    ProfileStorage::shared().addOrUpdate(last);
    defaults().setValue(AppState::lastConnProfileIdKey, uuidText(last.id));
    ProfileStorage::shared().addOrUpdate(nodeProfile("node", 9));
    ContentViewModel window(MainVMDeps::live(), HostedVM::shared());
    settle();
    // The window has already seen the service running when it goes away, unlike the launch cases,
    // where no answer has come at all.
    if (c.answeredBefore)
        prefs.setServiceRunning(false);
    settle();
    // Drops the calls made while setting up, so the "save" and "start" checks see only what the
    // URL causes.
    prefs.clearCalls();

    AppDelegate::handleURL("tovi://connect?token=" + t + (c.byNode ? "&id=9" : ""));
    settle();
    EXPECT_EQ(window.vm().errorMsg(), VPNMgr::serviceNotRespondingText());
    const auto banners = window.banners();
    ASSERT_EQ(banners.size(), 1);
    EXPECT_EQ(banners.first().kind, ContentViewModel::Banner::Kind::mainWarning);
    EXPECT_TRUE(hosted->connected.isEmpty());
    EXPECT_TRUE(panel->shown.isEmpty());
    // This line marks a connect that reached connection control; the end of the test expects it
    // for the same profile once the service is ready.
    EXPECT_FALSE(appMessages().contains("Connecting VPN: wireguard (WireGuard)"));
    EXPECT_TRUE(prefs.callsOf("save").isEmpty());
    EXPECT_TRUE(prefs.callsOf("start").isEmpty());
    EXPECT_TRUE(urlLines().contains(QString("[URL] Tunnel service not ready; ignoring connect: ") +
                                    (c.byNode ? "Node#9" : "last used profile")))
        << urlLines().join('\n').toStdString();

    // Each case recovers in its own way: a service that went away runs again, and one that was
    // silent since launch answers for the first time.
    if (c.answeredBefore)
        prefs.setServiceRunning(true);
    else
        prefs.answered();
    settle();
    EXPECT_FALSE(window.vm().errorMsg());
    EXPECT_TRUE(window.banners().isEmpty());
    EXPECT_FALSE(VPNMgr::shared().errorMsg());
    // Taken now.
    AppDelegate::handleURL("tovi://connect?token=" + t + (c.byNode ? "&id=9" : ""));
    // The URL is the same as before, token included: a refused connect does not use the token up.
    settle();
    if (c.byNode)
        EXPECT_EQ(hosted->connected, QStringList{"node"});
    else
        EXPECT_TRUE(appMessages().contains("Connecting VPN: wireguard (WireGuard)"));
}

// Two ways of not being ready times two targets give four cases.
INSTANTIATE_TEST_SUITE_P(Service, URLConnectRefusalTest,
                         testing::Values(RefusalCase{"LastUsedAtLaunch", false, false},
                                         RefusalCase{"NodeAtLaunch", false, true},
                                         RefusalCase{"LastUsedServiceGone", true, false},
                                         RefusalCase{"NodeServiceGone", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tovi
