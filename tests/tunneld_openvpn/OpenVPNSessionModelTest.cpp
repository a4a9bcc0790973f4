/*
 * Drives SessionModel through whole OpenVPN sessions without a process or socket. Driver parses
 * text lines, hands them to the model and gathers the commands and stop requests that come back,
 * while the tests read phase, status word, progress text and failure from the model itself. The
 * model keeps state between lines, such as whether it was ever connected, a pending challenge and
 * the first failure, so the order of the lines is part of each scenario. A session ends with
 * onProcessExited, which settles the final result. The last tests cover the binary replies for
 * traffic counters and full-tunnel flags.
 */
#include "openvpn/OpenVPNSessionModel.h"
#include "vpn/VPNMgr.h"
#include "support/CaseName.h"

#include <QtEndian>
#include <gtest/gtest.h>

using namespace tovi::openvpn;
using Phase = SessionModel::Phase;

namespace {

// Feeds management lines and collects every command the model sends.
struct Driver {
    SessionModel model;
    QList<QByteArray> sent;
    bool stop = false;
    // Construction already reports the management channel as ready, so sent starts with the
    // opening commands; tests that compare later commands clear it first. The body runs after sent
    // and stop are initialised, which take needs.
    explicit Driver(Credentials c = {}) : model(std::move(c)) { take(model.onManagementReady()); }
    void take(const SessionModel::Output &o) {
        sent += o.commands;
        // Once set, stop remains set, so a test can check it after several lines without knowing
        // which one asked for the stop.
        stop = stop || o.stopProcess;
    }
    Driver &feed(const char *line) {
        take(model.onMessage(ManagementMessage::parse(line)));
        return *this;
    }
    Driver &state(const char *name, const char *detail = "") {
        // The commas after the detail stand for empty address fields: state("AUTH") feeds
        // ">STATE:1700000000,AUTH,,,,,,". The temporary array lives until feed returns, so the
        // pointer stays valid while the line is parsed.
        return feed(QByteArray(">STATE:1700000000,") .append(name).append(',').append(detail).append(",,,,,").constData());
    }
};

} // namespace

TEST(OpenVPNSessionModel, EveryProgressTextIsOneTheAppKnows) {
    const auto &known = tovi::VPNMgr::knownProgressMessages();
    // The fixed count makes adding or removing a progress text a deliberate change here, and the
    // loop then demands that VPNMgr knows each one.
    EXPECT_EQ(progress::all().size(), 21);
    for (const QString &t : progress::all())
        EXPECT_TRUE(known.contains(t)) << t.toStdString();
    for (int code : {1, 2, 3, 4, 7, 10, 11, 12, 21, 30, 100, 999})
        EXPECT_TRUE(known.contains(progressForFailure(code))) << code;
}

TEST(OpenVPNSessionModel, StartsByAskingForStateAndCountsAndReleasingTheHold) {
    Driver d;
    // The hold is released last, because openvpn waits until then; subscribing first means its
    // early state changes are not missed.
    EXPECT_EQ(d.sent, (QList<QByteArray>{"state on\n", "log on\n", "bytecount 1\n", "hold release\n"}));
    d.sent.clear();
    // A later hold gets its own release, without repeating the subscriptions. Left unanswered,
    // openvpn would keep waiting.
    d.feed(">HOLD:Waiting for hold release:0");
    EXPECT_EQ(d.sent, QList<QByteArray>{"hold release\n"});
}

TEST(OpenVPNSessionModel, MapsStatesToProgressAndStatusWords) {
    Driver d;
    struct Step {
        const char *state;
        const char *detail;
        QString progressText;
        const char *word;
    } steps[] = {
        {"RESOLVE", "", progress::connectingToServer, "connecting"},
        {"TCP_CONNECT", "", progress::connectingToServer, "connecting"},
        {"WAIT", "", progress::waitingForServer, "connecting"},
        {"AUTH", "", progress::authenticating, "connecting"},
        {"GET_CONFIG", "", progress::gettingConfig, "connecting"},
        {"ASSIGN_IP", "", progress::assigningIp, "connecting"},
        {"ADD_ROUTES", "", progress::settingRoutes, "connecting"},
        {"CONNECTED", "SUCCESS", progress::connected, "connected"},
        {"RECONNECTING", "SIGUSR1", progress::reconnecting, "reconnecting"},
        {"CONNECTING", "", progress::connectingToServer, "reconnecting"},
        {"RECONNECTING", "ping-restart", progress::connectionTimeout, "reconnecting"},
        {"CONNECTED", "SUCCESS", progress::connected, "connected"},
        {"EXITING", "SIGTERM", progress::disconnecting, "disconnecting"},
    };
    // All steps run on one model, so rows depend on those before them: CONNECTING reads
    // "reconnecting" only because CONNECTED came earlier. The detail matters too, as ping-restart
    // shows a timeout where SIGUSR1 shows a plain reconnect.
    for (const Step &s : steps) {
        d.state(s.state, s.detail);
        EXPECT_EQ(d.model.progressText(), s.progressText) << s.state;
        EXPECT_EQ(d.model.statusWord(), s.word) << s.state;
    }
    d.model.onProcessExited(0, false);
    EXPECT_EQ(d.model.phase(), Phase::Disconnected);
    EXPECT_EQ(d.model.statusWord(), "disconnected");
    EXPECT_FALSE(d.model.failure());
}

TEST(OpenVPNSessionModel, ReportsConnectedOnceAndReconnectBeforeFirstConnectStaysConnecting) {
    Driver d;
    // Until the first CONNECTED a retry is still part of connecting, so the status word does not
    // change, though the progress text gives the cause.
    d.state("RECONNECTING", "tls-error");
    EXPECT_EQ(d.model.statusWord(), "connecting");
    EXPECT_EQ(d.model.progressText(), progress::transportError);
    // The model is called directly because Driver keeps only commands and the stop flag and would
    // lose connectedNow.
    auto out = d.model.onMessage(ManagementMessage::parse(">STATE:1,CONNECTED,SUCCESS,10.8.0.2,,,,,"));
    EXPECT_TRUE(out.connectedNow);
    // A repeated CONNECTED line must not raise connectedNow again, so work tied to it is done once
    // per connection.
    out = d.model.onMessage(ManagementMessage::parse(">STATE:1,CONNECTED,SUCCESS,10.8.0.2,,,,,"));
    EXPECT_FALSE(out.connectedNow);
}

TEST(OpenVPNSessionModel, AnswersCredentialRequestsAndFailsOnRefusal) {
    Driver d({"alice", "wrong", "", ""});
    d.state("AUTH");
    d.sent.clear();
    d.feed(">PASSWORD:Need 'Auth' username/password");
    EXPECT_EQ(d.sent, (QList<QByteArray>{"username \"Auth\" \"alice\"\n", "password \"Auth\" \"wrong\"\n"}));
    EXPECT_FALSE(d.stop);
    // Without a bracketed challenge this is a final refusal, so the model asks for the process to
    // be stopped instead of trying the same password again.
    d.feed(">PASSWORD:Verification Failed: 'Auth'");
    EXPECT_TRUE(d.stop);
    ASSERT_TRUE(d.model.failure());
    EXPECT_EQ(d.model.failure()->code, AuthFailed);
    EXPECT_EQ(d.model.statusWord(), "error");
    EXPECT_EQ(d.model.progressText(), progress::authFailed);
    // Later lines and the exit keep the first failure.
    d.state("EXITING", "SIGTERM");
    // Exit code 1 would by itself suggest a process failure; keeping the first failure preserves
    // the real cause for the user.
    d.model.onProcessExited(1, false);
    EXPECT_EQ(d.model.failure()->code, AuthFailed);
    EXPECT_EQ(tovi::VPNMgr::openVPNErrorText(errorDomain, d.model.failure()->code), "Auth failed");
}

TEST(OpenVPNSessionModel, AnswersADynamicChallengeAfterTheRestart) {
    Driver d({"alice", "secret", "", "123456"});
    d.feed(">PASSWORD:Need 'Auth' username/password");
    // A verification failure that carries a challenge is a further login step, not a refusal. The
    // model remembers it and waits for the next credential request, which comes after the
    // reconnect.
    d.feed(">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:sid42:YWxpY2U=:Enter code']");
    EXPECT_FALSE(d.stop);
    EXPECT_EQ(d.model.progressText(), progress::respondingToChallenge);
    d.state("RECONNECTING", "auth-failure");
    EXPECT_FALSE(d.stop);
    d.sent.clear();
    d.feed(">PASSWORD:Need 'Auth' username/password");
    // The answer carries the state id and the one-time code; the password "secret" is not in it.
    EXPECT_EQ(d.sent, (QList<QByteArray>{"username \"Auth\" \"alice\"\n", "password \"Auth\" \"CRV1::sid42::123456\"\n"}));
    // AUTH normally shows the authenticating text, but while the challenge is being answered the
    // more specific message stays.
    d.state("AUTH");
    EXPECT_EQ(d.model.progressText(), progress::respondingToChallenge);
    d.state("CONNECTED", "SUCCESS");
    EXPECT_EQ(d.model.statusWord(), "connected");
}

TEST(OpenVPNSessionModel, AChallengeWithoutPinOrCodeFailsWithCode11) {
    Driver d({"alice", "secret", "", ""});
    // Neither PIN nor one-time code is set, so the prompt cannot be answered and the session stops
    // instead of sending an incomplete login.
    d.feed(">PASSWORD:Need 'Auth' username/password SC:1,OTP");
    EXPECT_TRUE(d.stop);
    EXPECT_EQ(d.model.failure()->code, SecondFactorRequired);
    EXPECT_EQ(tovi::VPNMgr::openVPNErrorText(errorDomain, SecondFactorRequired), "PIN or OTP required");

    Driver dyn({"alice", "secret", "", ""});
    // Flag R makes a response mandatory. The challenge arrives first and the request that needs
    // its answer second, so the failure is checked after both.
    dyn.feed(">PASSWORD:Verification Failed: 'Auth' ['CRV1:R:sid:YWxpY2U=:Enter code']");
    dyn.feed(">PASSWORD:Need 'Auth' username/password");
    EXPECT_EQ(dyn.model.failure()->code, SecondFactorRequired);
}

struct EndCase {
    const char *name;
    // Whole management lines, fed in order before the exit, so a row can mix state changes with
    // FATAL messages.
    QList<const char *> lines;
    int exitCode;
    int expectedCode; // 0 = clean end
};

class OpenVPNSessionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(OpenVPNSessionEnds, CarryTheRightCode) {
    const EndCase &c = GetParam();
    Driver d({"u", "p", "", ""});
    for (const char *l : c.lines)
        d.feed(l);
    d.model.onProcessExited(c.exitCode, false);
    // A clean end means no failure is recorded at all, not a failure with code 0.
    if (c.expectedCode == 0) {
        EXPECT_FALSE(d.model.failure()) << c.name;
        return;
    }
    ASSERT_TRUE(d.model.failure()) << c.name;
    EXPECT_EQ(d.model.failure()->code, c.expectedCode) << c.name;
    EXPECT_EQ(d.model.statusWord(), "error");
    EXPECT_TRUE(tovi::VPNMgr::knownProgressMessages().contains(d.model.progressText()));
}

// The reason openvpn gave outweighs the exit code: a server restart or ping exit is a failure even
// with exit code 0, while EXITING with SIGTERM and code 0 is clean. FATAL lines are sorted by
// their text, with ProcessFailed for what is not recognised. An exit with code 1 after CONNECTED,
// with no reason given, is also ProcessFailed.
INSTANTIATE_TEST_SUITE_P(Sessions, OpenVPNSessionEnds, ::testing::Values(
    EndCase{"server restart", {">STATE:1,CONNECTED,SUCCESS,,,,,,", ">STATE:2,EXITING,exit-with-notification,,,,,"}, 0, ServerDisconnected},
    EndCase{"server reset", {">STATE:1,CONNECTED,SUCCESS,,,,,,", ">STATE:2,EXITING,server-pushed-connection-reset,,,,,"}, 0, ServerDisconnected},
    EndCase{"server halt", {">STATE:1,CONNECTED,SUCCESS,,,,,,", ">STATE:2,RECONNECTING,server-pushed-halt,,,,,"}, 0, ServerError},
    EndCase{"ping exit", {">STATE:1,CONNECTED,SUCCESS,,,,,,", ">STATE:2,EXITING,ping-exit,,,,,"}, 0, PingTimeout},
    EndCase{"tls failure then exit", {">STATE:1,RECONNECTING,tls-error,,,,,"}, 1, ConnectTimeout},
    EndCase{"tun failure", {">FATAL:Cannot open TUN/TAP dev /dev/net/tun: No such file"}, 1, TunnelSetupFailed},
    EndCase{"options error", {">FATAL:Options error: bad cipher"}, 1, ConfigParseFailed},
    EndCase{"other fatal", {">FATAL:something odd"}, 1, ProcessFailed},
    EndCase{"unexpected exit", {">STATE:1,CONNECTED,SUCCESS,,,,,,"}, 1, ProcessFailed},
    EndCase{"plain exit after EXITING", {">STATE:1,CONNECTED,SUCCESS,,,,,,", ">STATE:2,EXITING,SIGTERM,,,,,"}, 0, 0}),
    tovi::test::CaseNameFrom<&EndCase::name>());

TEST(OpenVPNSessionModel, OptionsErrorsPrintedBeforeTheManagementChannelCountAsParseFailures) {
    SessionModel m;
    // No management line has arrived at this point, so the cause can only come from the output
    // lines passed with the exit.
    m.onProcessExited(1, false, {"Options error: Unrecognized option or missing or extra parameter(s) in x.conf:4: foo"});
    ASSERT_TRUE(m.failure());
    EXPECT_EQ(m.failure()->code, ConfigParseFailed);
    EXPECT_EQ(m.progressText(), progress::configParseFailed);
}

TEST(OpenVPNSessionModel, AStopWeAskedForEndsCleanly) {
    Driver d;
    d.state("CONNECTED", "SUCCESS");
    // The status changes at once, before openvpn confirms with EXITING, and the later exit then
    // ends in "disconnected" without a failure.
    d.model.onStopRequested();
    EXPECT_EQ(d.model.statusWord(), "disconnecting");
    EXPECT_EQ(d.model.progressText(), progress::disconnecting);
    d.state("EXITING", "SIGTERM");
    d.model.onProcessExited(0, false);
    EXPECT_EQ(d.model.statusWord(), "disconnected");
    EXPECT_EQ(d.model.progressText(), progress::disconnected);
    EXPECT_FALSE(d.model.failure());
}

TEST(OpenVPNSessionModel, CountersKeepTheirEpochUntilTheyRestart) {
    Driver d;
    const QUuid first = d.model.counterEpoch();
    d.feed(">BYTECOUNT:100,50");
    d.feed(">BYTECOUNT:300,70");
    EXPECT_EQ(d.model.counterEpoch(), first);
    QByteArray reply = d.model.countersReply();
    // The reply is 16 bytes of epoch in RFC 4122 order, then bytes in at offset 16 and bytes out
    // at offset 24, both little-endian 64-bit. The size is asserted first because the reads below
    // use raw offsets.
    ASSERT_EQ(reply.size(), 32);
    EXPECT_EQ(QUuid::fromRfc4122(reply.left(16)), first);
    EXPECT_EQ(qFromLittleEndian<quint64>(reply.constData() + 16), 300u);
    EXPECT_EQ(qFromLittleEndian<quint64>(reply.constData() + 24), 70u);
    // One falling counter is enough for a new epoch: bytes in drops from 300 to 10 although bytes
    // out grows from 70 to 80.
    d.feed(">BYTECOUNT:10,80"); // openvpn restarted its counters
    EXPECT_NE(d.model.counterEpoch(), first);
    // The new count replaces the old one and is not added to it; the changed epoch tells the
    // reader that the two cannot be subtracted.
    EXPECT_EQ(d.model.bytesIn(), 10u);
    EXPECT_NE(SessionModel().counterEpoch(), SessionModel().counterEpoch());
}

TEST(OpenVPNSessionModel, FullTunnelFlagsFollowTheRoutes) {
    struct Case {
        QStringList v4, v6;
        bool ipv4, ipv6;
    } cases[] = {
        {{"10.8.0.0/24"}, {}, false, false},
        {{"0.0.0.0/1", "128.0.0.0/1", "10.8.0.0/24"}, {}, true, false},
        {{"0.0.0.0/1"}, {}, false, false},
        {{"default"}, {"2000::/4", "3000::/4", "fc00::/7"}, true, true},
        {{}, {"::/3", "2000::/4", "3000::/4"}, false, true},
        {{}, {"fd00::/64"}, false, false},
    };
    for (const Case &c : cases) {
        FullTunnel t = fullTunnelFromRoutes(c.v4, c.v6);
        EXPECT_EQ(t.ipv4, c.ipv4) << c.v4.join(',').toStdString();
        EXPECT_EQ(t.ipv6, c.ipv6) << c.v6.join(',').toStdString();
        EXPECT_EQ(t.reply().size(), 2);
    }
    // Byte 0 is IPv4 and byte 1 is IPv6. The explicit length is needed because the literal
    // contains a zero byte, where QByteArray would otherwise stop.
    EXPECT_EQ((FullTunnel{true, false}.reply()), QByteArray("\x01\x00", 2));
}
