/*
 * Checks how text from OpenVPN's management channel becomes typed messages, and how a credential
 * prompt becomes the commands that answer it. The parser tests feed single lines to
 * ManagementMessage::parse and look at the type and the fields filled for it. The line buffer
 * tests cover the step before parsing, where raw chunks are cut into lines. The credential tests
 * chain the pieces: a parsed request, the user's credentials and perhaps an earlier dynamic
 * challenge go into answerCredentialRequest, whose reply either gives a reason for not answering
 * or is turned into quoted commands.
 */
#include "openvpn/OpenVPNAuth.h"
#include "openvpn/OpenVPNManagement.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

using namespace tovi::openvpn;
using T = ManagementMessage::Type;

TEST(OpenVPNManagementParse, ReadsStateLines) {
    // Fields are found by position between commas, so the two empty ones after port 1194 must be
    // counted for fd00::2 to land in localIp6. The trailing CR LF must not end up in that last
    // field.
    auto m = ManagementMessage::parse(">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,fd00::2\r\n");
    EXPECT_EQ(m.type, T::State);
    EXPECT_EQ(m.time, 1700000000);
    EXPECT_EQ(m.stateName, "CONNECTED");
    EXPECT_EQ(m.detail, "SUCCESS");
    EXPECT_EQ(m.localIp, "10.8.0.2");
    EXPECT_EQ(m.remoteIp, "192.0.2.1");
    EXPECT_EQ(m.localIp6, "fd00::2");

    auto r = ManagementMessage::parse(">STATE:1700000001,RECONNECTING,ping-restart,,,,,");
    EXPECT_EQ(r.stateName, "RECONNECTING");
    EXPECT_EQ(r.detail, "ping-restart");
    // A state line without the expected fields is demoted to OtherRealtime, so code that handles
    // T::State can rely on time and stateName having been read.
    EXPECT_EQ(ManagementMessage::parse(">STATE:garbage").type, T::OtherRealtime);
}

TEST(OpenVPNManagementParse, ReadsByteCounts) {
    // This count is 2^64 - 1, the largest unsigned 64-bit value, so parsing through a signed or
    // floating type would fail here.
    auto m = ManagementMessage::parse(">BYTECOUNT:18446744073709551615,42");
    ASSERT_EQ(m.type, T::ByteCount);
    EXPECT_EQ(m.bytesIn, 18446744073709551615ULL);
    EXPECT_EQ(m.bytesOut, 42u);
    // Exactly two unsigned numbers are accepted. One field, letters, a minus sign or a third field
    // each reject the whole line, rather than yielding a partial count.
    for (const char *bad : {">BYTECOUNT:1", ">BYTECOUNT:a,b", ">BYTECOUNT:-1,2", ">BYTECOUNT:1,2,3"})
        EXPECT_EQ(ManagementMessage::parse(bad).type, T::OtherRealtime) << bad;
}

TEST(OpenVPNManagementParse, ReadsCredentialRequests) {
    auto plain = ManagementMessage::parse(">PASSWORD:Need 'Auth' username/password");
    EXPECT_EQ(plain.type, T::PasswordNeeded);
    EXPECT_EQ(plain.requestType, "Auth");
    EXPECT_TRUE(plain.wantsUsername);
    EXPECT_FALSE(plain.staticChallenge);

    // Only the first comma after SC: separates the echo flag from the prompt; later commas belong
    // to the text, as in "token PIN, now".
    auto sc = ManagementMessage::parse(">PASSWORD:Need 'Auth' username/password SC:1,Please enter token PIN, now");
    ASSERT_TRUE(sc.staticChallenge);
    EXPECT_TRUE(sc.staticChallenge->echo);
    EXPECT_EQ(sc.staticChallenge->text, "Please enter token PIN, now");
    auto sc0 = ManagementMessage::parse(">PASSWORD:Need 'Auth' username/password SC:0,Code");
    ASSERT_TRUE(sc0.staticChallenge);
    EXPECT_FALSE(sc0.staticChallenge->echo);

    auto key = ManagementMessage::parse(">PASSWORD:Need 'Private Key' password");
    EXPECT_EQ(key.requestType, "Private Key");
    EXPECT_FALSE(key.wantsUsername);
}

TEST(OpenVPNManagementParse, ReadsFailuresAndDynamicChallenges) {
    auto failed = ManagementMessage::parse(">PASSWORD:Verification Failed: 'Auth'");
    EXPECT_EQ(failed.type, T::PasswordFailed);
    EXPECT_EQ(failed.requestType, "Auth");
    EXPECT_FALSE(failed.dynamicChallenge);

    // The bracketed part splits at colons into flags, state id, Base64 user name and prompt. The
    // prompt comes last and keeps its own colons. Flag R sets responseRequired and E sets echo;
    // Y3Ix decodes to cr1.
    auto crv = ManagementMessage::parse(
        ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:Y3Ix:Please enter: token PIN']");
    ASSERT_TRUE(crv.dynamicChallenge);
    EXPECT_EQ(crv.dynamicChallenge->stateId, "Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l");
    EXPECT_EQ(crv.dynamicChallenge->username, "cr1");
    EXPECT_EQ(crv.dynamicChallenge->text, "Please enter: token PIN");
    EXPECT_TRUE(crv.dynamicChallenge->echo);
    EXPECT_TRUE(crv.dynamicChallenge->responseRequired);

    // The quoted part need not be a credential type: a custom reason from the server arrives in
    // the same place and is returned in requestType.
    auto custom = ManagementMessage::parse(">PASSWORD:Verification Failed: 'Account expired'");
    EXPECT_EQ(custom.requestType, "Account expired");

    auto token = ManagementMessage::parse(">PASSWORD:Auth-Token:c2VjcmV0");
    EXPECT_EQ(token.type, T::AuthToken);
    // The token itself is kept out of text, so code that prints text does not reveal it.
    EXPECT_TRUE(token.text.isEmpty());
}

TEST(OpenVPNManagementParse, DynamicChallengeNeedsAllFieldsAndValidBase64) {
    EXPECT_FALSE(parseDynamicChallenge("CRV1:R:state"));
    EXPECT_FALSE(parseDynamicChallenge("CRV1:R:state:***:text"));
    EXPECT_FALSE(parseDynamicChallenge("XRV1:R:s:Y3Ix:t"));
    // Empty fields are allowed as long as their colons are there: this has no flags, state id "s",
    // an empty user name and an empty prompt. "CRV1:R:state" above fails because fields are
    // absent, not empty.
    auto ok = parseDynamicChallenge("CRV1::s::");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->username, "");
    EXPECT_FALSE(ok->responseRequired);
}

TEST(OpenVPNManagementParse, ClassifiesOtherLines) {
    struct Case {
        const char *line;
        T type;
        // Null means the row checks only the type. Where text is given, it is what follows the
        // prefix, and for LOG what follows the time and flag fields too.
        const char *text;
    } cases[] = {
        {">HOLD:Waiting for hold release:0", T::Hold, "Waiting for hold release:0"},
        {">FATAL:Cannot open TUN/TAP dev /dev/net/tun", T::Fatal, "Cannot open TUN/TAP dev /dev/net/tun"},
        {">INFO:OpenVPN Management Interface Version 5", T::Info, "OpenVPN Management Interface Version 5"},
        {">NEED-OK:Need 'token-insertion-request' confirmation MSG:Insert", T::NeedOk, nullptr},
        {">NEED-STR:Need 'name' input MSG:Name", T::NeedStr, nullptr},
        {">LOG:1700000000,I,Initialization Sequence Completed", T::Log, "Initialization Sequence Completed"},
        {">SOMETHING:new", T::OtherRealtime, "new"},
        {"SUCCESS: hold release succeeded", T::Success, "hold release succeeded"},
        {"ERROR: unknown command", T::Error, "unknown command"},
        {"END", T::Response, "END"},
    };
    for (const Case &c : cases) {
        auto m = ManagementMessage::parse(c.line);
        EXPECT_EQ(m.type, c.type) << c.line;
        if (c.text) {
            EXPECT_EQ(m.text, c.text) << c.line;
        }
    }
    EXPECT_EQ(ManagementMessage::parse(">NEED-OK:Need 'x' confirmation").requestType, "x");
}

TEST(OpenVPNManagementLines, SplitsChunksAndDropsOverlongLines) {
    // The limit of 24 bytes is small enough for the 40-byte line below to exceed it, while the
    // longest valid line here, ">STATE:1,CONNECTED", needs 18.
    ManagementLineBuffer buf(24);
    EXPECT_TRUE(buf.append(">STATE:1,CONN").isEmpty());
    // One chunk can finish a pending line, hold a complete one and start another. The unfinished
    // ">HO" stays buffered until the next append completes it.
    auto lines = buf.append("ECTED\r\n>BYTECOUNT:1,2\n>HO");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], ">STATE:1,CONNECTED");
    EXPECT_EQ(lines[1], ">BYTECOUNT:1,2");
    EXPECT_EQ(buf.append("LD:x\r\n"), QList<QByteArray>{">HOLD:x"});
    // A runaway line is dropped whole, including the part after the limit.
    EXPECT_TRUE(buf.append(QByteArray(40, 'a')).isEmpty());
    // The memory held for an unfinished line stays bounded even though 40 bytes came in without a
    // line end.
    EXPECT_LE(buf.pending(), 24);
    // "tail" still belongs to the overlong line, so dropping lasts until its newline; only then
    // does "ok" count as a new line.
    EXPECT_EQ(buf.append("tail\nok\n"), QList<QByteArray>{"ok"});
}

TEST(OpenVPNManagementQuote, QuotesLikeTheConfigParser) {
    EXPECT_EQ(*quoteManagementArg("plain"), "\"plain\"");
    // Quotes and backslashes each get a backslash in front, while spaces need only the surrounding
    // quotes.
    EXPECT_EQ(*quoteManagementArg("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    EXPECT_EQ(*quoteManagementArg(""), "\"\"");
    // A management command ends at its newline, so a line break inside a value would split it into
    // two commands. Such values give no result instead of being altered.
    EXPECT_FALSE(quoteManagementArg("two\nlines"));
    EXPECT_FALSE(quoteManagementArg("cr\r"));
    EXPECT_FALSE(quoteManagementArg(QString("nul") + QChar(0)));
    // 255 characters is the longest accepted value and 256 the first refused. As x takes one byte
    // in UTF-8, this pair does not show whether characters or bytes are counted.
    EXPECT_TRUE(quoteManagementArg(QString(255, QLatin1Char('x'))));
    EXPECT_FALSE(quoteManagementArg(QString(256, QLatin1Char('x'))));
}

namespace {
ManagementMessage need(const char *line) { return ManagementMessage::parse(line); }
} // namespace

struct AuthCase {
    const char *name;
    // The initialisers below run in the order user name, password, PIN, one-time code.
    Credentials creds;
    const char *request;
    const char *challenge; // CRV1 text of an earlier failure, or null
    AuthReply::Outcome outcome;
    // Null in a row that sends means the user name is not compared, as for a private key, which
    // asks for a password only.
    const char *username;
    const char *password;
};

class OpenVPNCredentialCombination : public ::testing::TestWithParam<AuthCase> {};

TEST_P(OpenVPNCredentialCombination, AnswersWhatTheServerExpects) {
    const AuthCase &c = GetParam();
    std::optional<ManagementMessage::DynamicChallenge> pending;
    // If the challenge text failed to parse, pending would stay empty and the request would be
    // answered as a plain login, which the password comparison then catches.
    if (c.challenge)
        pending = parseDynamicChallenge(c.challenge);
    AuthReply r = answerCredentialRequest(c.creds, need(c.request), pending);
    ASSERT_EQ(r.outcome, c.outcome) << c.name;
    // Rows that expect no reply hold null for both strings, so there is nothing further to
    // compare.
    if (c.outcome != AuthReply::Outcome::Send)
        return;
    EXPECT_EQ(r.password, QString::fromUtf8(c.password)) << c.name;
    if (c.username) {
        EXPECT_EQ(r.username, QString::fromUtf8(c.username)) << c.name;
    }
}

static const char *kPlain = ">PASSWORD:Need 'Auth' username/password";
static const char *kStatic = ">PASSWORD:Need 'Auth' username/password SC:1,Enter OTP";

// A plain login joins the factors: secret, 1234 and 987654 give "secret1234987654". A static
// challenge sends password and response as separate Base64 parts; the one-time code is the
// response and the PIN stays with the password (bar12), but without a code the PIN becomes the
// response and is not appended. A dynamic challenge leaves out the password and takes the user
// name from the challenge, so "someone" is replaced by cr1. Without flag R an empty response may
// be sent.
INSTANTIATE_TEST_SUITE_P(Logins, OpenVPNCredentialCombination, ::testing::Values(
    AuthCase{"password only", {"alice", "secret", "", ""}, kPlain, nullptr, AuthReply::Outcome::Send, "alice", "secret"},
    AuthCase{"password + pin", {"alice", "secret", "1234", ""}, kPlain, nullptr, AuthReply::Outcome::Send, "alice", "secret1234"},
    AuthCase{"password + pin + otp", {"alice", "secret", "1234", "987654"}, kPlain, nullptr, AuthReply::Outcome::Send, "alice", "secret1234987654"},
    AuthCase{"otp only login", {"alice", "", "", "987654"}, kPlain, nullptr, AuthReply::Outcome::Send, "alice", "987654"},
    AuthCase{"nothing at all", {"", "", "", ""}, kPlain, nullptr, AuthReply::Outcome::MissingCredentials, nullptr, nullptr},
    AuthCase{"static challenge with otp", {"foo", "bar", "", "8675309"}, kStatic, nullptr, AuthReply::Outcome::Send, "foo", "SCRV1:YmFy:ODY3NTMwOQ=="},
    AuthCase{"static challenge keeps pin with password", {"foo", "bar", "12", "8675309"}, kStatic, nullptr, AuthReply::Outcome::Send, "foo", "SCRV1:YmFyMTI=:ODY3NTMwOQ=="},
    AuthCase{"static challenge answered by pin", {"foo", "bar", "8675309", ""}, kStatic, nullptr, AuthReply::Outcome::Send, "foo", "SCRV1:YmFy:ODY3NTMwOQ=="},
    AuthCase{"static challenge without factor", {"foo", "bar", "", ""}, kStatic, nullptr, AuthReply::Outcome::MissingSecondFactor, nullptr, nullptr},
    AuthCase{"dynamic challenge", {"someone", "bar", "", "8675309"}, kPlain, "CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:Y3Ix:PIN", AuthReply::Outcome::Send, "cr1", "CRV1::Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l::8675309"},
    AuthCase{"dynamic challenge answered by pin", {"x", "bar", "4321", ""}, kPlain, "CRV1:R:st:Y3Ix:PIN", AuthReply::Outcome::Send, "cr1", "CRV1::st::4321"},
    AuthCase{"dynamic challenge without factor", {"x", "bar", "", ""}, kPlain, "CRV1:R:st:Y3Ix:PIN", AuthReply::Outcome::MissingSecondFactor, nullptr, nullptr},
    AuthCase{"dynamic challenge, response optional", {"x", "bar", "", ""}, kPlain, "CRV1:E:st:Y3Ix:Press enter", AuthReply::Outcome::Send, "cr1", "CRV1::st::"},
    AuthCase{"private key passphrase", {"", "keypass", "", ""}, ">PASSWORD:Need 'Private Key' password", nullptr, AuthReply::Outcome::Send, nullptr, "keypass"},
    AuthCase{"private key without passphrase", {"u", "", "", ""}, ">PASSWORD:Need 'Private Key' password", nullptr, AuthReply::Outcome::MissingCredentials, nullptr, nullptr},
    AuthCase{"unknown request", {"u", "p", "", ""}, ">PASSWORD:Need 'HTTP Proxy' username/password", nullptr, AuthReply::Outcome::Unsupported, nullptr, nullptr},
    AuthCase{"line break in password", {"u", "p\nstate on", "", ""}, kPlain, nullptr, AuthReply::Outcome::Unsendable, nullptr, nullptr}),
    tovi::test::CaseNameFrom<&AuthCase::name>());

TEST(OpenVPNCredentialCommands, QuoteEveryValue) {
    // Without C++ escaping the values are al"ice and pa ss\, so both commands depend on quoting.
    // The user name command comes before the password command.
    AuthReply r = answerCredentialRequest({"al\"ice", "pa ss\\", "", ""}, need(kPlain), std::nullopt);
    ASSERT_EQ(r.outcome, AuthReply::Outcome::Send);
    EXPECT_EQ(r.commands(), (QList<QByteArray>{"username \"Auth\" \"al\\\"ice\"\n", "password \"Auth\" \"pa ss\\\\\"\n"}));

    AuthReply key = answerCredentialRequest({"", "k", "", ""}, need(">PASSWORD:Need 'Private Key' password"), std::nullopt);
    EXPECT_EQ(key.commands(), QList<QByteArray>{"password \"Private Key\" \"k\"\n"});

    // An empty user name is still sent as "" when the request wants one, unlike the private key
    // case above, which produces no username command. value(0) returns an empty array if the list
    // is empty, so a regression fails the comparison without an out-of-range access.
    AuthReply empty = answerCredentialRequest({"", "pw", "", ""}, need(kPlain), std::nullopt);
    EXPECT_EQ(empty.commands().value(0), "username \"Auth\" \"\"\n");
}
