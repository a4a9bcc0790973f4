/*
 * Checks the reader, policy and writer for openvpn profiles. parse() turns text into directives by
 * openvpn's own word and block rules, check() adds the policy and stops at the first refusal,
 * review() gathers the refusals and the directives left out, and render() turns directives back
 * into text. The guiding rule is that this parser and openvpn must read the same text alike,
 * otherwise a forbidden directive could hide in something that looks harmless. Tables of cases
 * drive the shared test bodies, and the rendering tests close the circle by reading the written
 * text again.
 */
#include "platform/tunnel/OpenVPNDirectives.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

using namespace tovi;
using EK = OpenVPNDirectiveError::Kind;

namespace {

// Parses a text expected to hold exactly one directive. The expectations do not stop the test, so
// value(0) is used: with an empty list it yields a default directive and the caller's comparisons
// still run.
OpenVPNDirective only(const QString &text) {
    auto r = OpenVPNDirectives::parse(text);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message.toStdString() : "");
    EXPECT_EQ(r.directives.size(), 1);
    return r.directives.value(0);
}

} // namespace

// The line doubles as the source of the test's name, here and in the other tables through their
// own text field.
struct TokenCase {
    const char *line;
    const char *name;
    QStringList args;
};

class OpenVPNTokenizing : public ::testing::TestWithParam<TokenCase> {};

TEST_P(OpenVPNTokenizing, SplitsLikeOpenVPN) {
    const TokenCase &c = GetParam();
    // Goes through parse(), so that word splitting is tested without the policy having a say.
    OpenVPNDirective d = only(QString::fromUtf8(c.line));
    EXPECT_EQ(d.name, QString::fromUtf8(c.name));
    EXPECT_EQ(d.args, c.args) << c.line;
}

// A # or ; starts a comment only at the beginning of a word: host#x stays whole, while "host #x y"
// ends after host. Single quotes keep a backslash as it is; in double quotes and outside quotes it
// escapes the next character. An empty quoted word still counts as an argument. The byte order
// mark is a separate literal because the c of client would otherwise be read as another hex digit
// of the escape.
INSTANTIATE_TEST_SUITE_P(Lines, OpenVPNTokenizing, ::testing::Values(
    TokenCase{"remote vpn.example.net 1194 udp", "remote", {"vpn.example.net", "1194", "udp"}},
    TokenCase{"remote \"my host\" 1194", "remote", {"my host", "1194"}},
    TokenCase{"remote 'a b\\c'", "remote", {"a b\\c"}},
    TokenCase{"remote a\\ b", "remote", {"a b"}},
    TokenCase{"remote \"a\\\"b\"", "remote", {"a\"b"}},
    TokenCase{"remote \"a\\\\b\"", "remote", {"a\\b"}},
    TokenCase{"remote host#x", "remote", {"host#x"}},
    TokenCase{"remote host #x y", "remote", {"host"}},
    TokenCase{"remote host ;x", "remote", {"host"}},
    TokenCase{"  \tremote   host  ", "remote", {"host"}},
    TokenCase{"remote host\r", "remote", {"host"}},
    TokenCase{"--remote host", "remote", {"host"}},
    TokenCase{"verify-x509-name \"\" name", "verify-x509-name", {"", "name"}},
    TokenCase{"dev tun", "dev", {"tun"}},
    TokenCase{"\xEF\xBB\xBF" "client", "client", {}}),
    tovi::test::CaseNameFrom<&TokenCase::line>());

TEST(OpenVPNDirectivesParse, KeepsByteOrderMarksInsideTheText) {
    // Only the mark opening line 1 is skipped; elsewhere openvpn sees its bytes.
    const QString bom(QChar(0xFEFF));
    // Marks stand in four places: one opens the text, two precede host and one begins the block.
    // Only the first may disappear, so the argument keeps both of its marks and the block keeps
    // its own.
    auto r = OpenVPNDirectives::parse(bom + "client\nremote " + bom + bom + "host\n<ca>\n" + bom + "x\n</ca>\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.directives.size(), 3);
    EXPECT_EQ(r.directives[0].name, "client");
    EXPECT_EQ(r.directives[1].args, QStringList{bom + bom + "host"});
    EXPECT_EQ(r.directives[2].inlineText(), bom + "x\n");
    // Writing and reading again must not lose a mark either, since the skipping applies to the
    // first line of the text alone.
    auto again = OpenVPNDirectives::parse(OpenVPNDirectives::render(r.directives).text);
    EXPECT_EQ(again.directives[1].args, r.directives[1].args);
    EXPECT_EQ(again.directives[2].inlineText(), r.directives[2].inlineText());
}

TEST(OpenVPNDirectivesParse, SkipsCommentsAndBlankLinesAndCountsLines) {
    auto r = OpenVPNDirectives::parse("# comment\n; other\n\n   \nclient\r\n  # indented\nnobind\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.directives.size(), 2);
    EXPECT_EQ(r.directives[0].name, "client");
    EXPECT_EQ(r.directives[0].line, 5);
    EXPECT_EQ(r.directives[1].line, 7);
}

TEST(OpenVPNDirectivesParse, ReadsInlineBlocksWithTheirText) {
    // The closing tag may be indented and may have words after it; both blocks here end properly.
    // If either form were missed, the block would swallow the directives that follow it.
    auto r = OpenVPNDirectives::parse(
        "client\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n  </ca>\n"
        "<tls-auth>\nkey\n</tls-auth> trailing words\nkey-direction 1\n");
    ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
    ASSERT_EQ(r.directives.size(), 4);
    EXPECT_EQ(r.directives[1].name, "ca");
    EXPECT_TRUE(r.directives[1].isInline);
    EXPECT_EQ(r.directives[1].line, 2);
    // The text keeps its line breaks, including the last one before the closing tag, and leaves
    // out both tags.
    EXPECT_EQ(r.directives[1].inlineText(), "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(r.directives[2].inlineText(), "key\n");
    EXPECT_EQ(r.directives[3].name, "key-direction");
    EXPECT_EQ(r.directives[3].line, 10);
}

TEST(OpenVPNDirectivesParse, AnInlineBlockHidesDirectiveLikeLines) {
    // Inside a block only the closing tag counts: "up" here is certificate text.
    auto r = OpenVPNDirectives::check("<ca>\nup /bin/sh\n# not a comment\n</ca>\n");
    ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
    ASSERT_EQ(r.directives.size(), 1);
    // Even the line beginning with # survives, because comments are not stripped inside a block.
    EXPECT_EQ(r.directives[0].inlineText(), "up /bin/sh\n# not a comment\n");
}

TEST(OpenVPNDirectivesParse, ParsesConnectionBlocksIntoChildren) {
    // A connection block is the exception among blocks: its lines are parsed as directives and
    // stored as children, and the comment in it is dropped.
    auto r = OpenVPNDirectives::parse("client\n<connection>\nremote a.example 1194 udp\n# c\nnobind\n</connection>\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.directives.size(), 2);
    const OpenVPNDirective &c = r.directives[1];
    EXPECT_EQ(c.name, "connection");
    ASSERT_EQ(c.children.size(), 2);
    EXPECT_EQ(c.children[0].name, "remote");
    EXPECT_EQ(c.children[0].line, 3);
    EXPECT_EQ(c.children[1].line, 5);
}

// The needle is a fragment of the expected message, which leaves the rest of the wording free to
// change.
struct SyntaxCase {
    const char *text;
    int line;
    const char *needle;
};

class OpenVPNSyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(OpenVPNSyntaxErrors, AreRefusedWithTheLine) {
    const SyntaxCase &c = GetParam();
    // Both entry points must fail in the same way: a text that cannot be split into words is a
    // syntax error before the policy is asked.
    for (auto r : {OpenVPNDirectives::parse(QString::fromUtf8(c.text)), OpenVPNDirectives::check(QString::fromUtf8(c.text))}) {
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error->kind, EK::Syntax);
        EXPECT_EQ(r.error->line, c.line);
        // The line is given twice, as a field for callers and as a prefix for the reader, and the
        // two have to agree.
        EXPECT_TRUE(r.error->message.startsWith(QStringLiteral("Line %1: ").arg(c.line))) << r.error->message.toStdString();
        EXPECT_TRUE(r.error->message.contains(QString::fromUtf8(c.needle))) << r.error->message.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, OpenVPNSyntaxErrors, ::testing::Values(
    SyntaxCase{"client\nremote \"open", 2, "quotation"},
    SyntaxCase{"remote 'open\n", 1, "quotation"},
    SyntaxCase{"client\n\nremote a\\x", 3, "backslash"},
    SyntaxCase{"remote a\\", 1, "escape"},
    SyntaxCase{"client\n<ca>\nAAAA\n", 2, "</ca>"},
    SyntaxCase{"<connection>\nremote \"x\n</connection>\n", 2, "quotation"},
    SyntaxCase{"client\nremote a b c d e f g h i j k l m n o p\n", 2, "words"}),
    tovi::test::CaseNameFrom<&SyntaxCase::text>());

TEST(OpenVPNDirectivesParse, RefusesNulAndOverlongLines) {
    // The NUL is appended as a QChar because a C string literal would end there.
    auto nul = OpenVPNDirectives::parse(QString("client\nremote a") + QChar(0) + "b\n");
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error->line, 2);

    // "remote " takes 7 bytes, so this argument fills the line to exactly maxLineBytes. The next
    // check adds a single letter and must fail, which fixes the limit as inclusive.
    const QString longArg(OpenVPNDirectives::maxLineBytes - 7, QLatin1Char('a'));
    EXPECT_TRUE(OpenVPNDirectives::parse("remote " + longArg).ok()); // exactly the limit
    auto tooLong = OpenVPNDirectives::parse("client\nremote " + longArg + "a");
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error->line, 2);
    EXPECT_EQ(tooLong.error->kind, EK::Syntax);
    // A long comment is not a directive and is dropped anyway.
    EXPECT_TRUE(OpenVPNDirectives::parse("# " + QString(400, QLatin1Char('x')) + "\nclient\n").ok());
}

// The directive field is the name the error must carry. It can differ from the first word of the
// text: "setenv opt up /bin/sh" is reported as up.
struct PolicyCase {
    const char *text;
    EK kind;
    const char *directive;
    int line;
    const char *needle;
};

class OpenVPNPolicyRefusals : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(OpenVPNPolicyRefusals, NameTheDirectiveAndLine) {
    const PolicyCase &c = GetParam();
    // check() is used because parse() has no policy; many of these texts are perfectly
    // well-formed.
    auto r = OpenVPNDirectives::check(QString::fromUtf8(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error->kind, c.kind) << c.text;
    EXPECT_EQ(r.error->directive, QString::fromUtf8(c.directive));
    EXPECT_EQ(r.error->line, c.line);
    // The name must appear in quotes, so a short one like "up" or "cd" is not found by chance
    // inside another word.
    EXPECT_TRUE(r.error->message.contains(QStringLiteral("\"%1\"").arg(c.directive))) << r.error->message.toStdString();
    EXPECT_TRUE(r.error->message.contains(QString::fromUtf8(c.needle))) << r.error->message.toStdString();
}

// Some cases show ways around the policy that must stay shut. ignore-unknown-option cannot excuse
// up, because up is a known name. A new name starting with management- is refused without being
// listed. Names are case-sensitive, so UP is merely unknown. An [inline] marker without its block
// is treated like a file name. In a connection block dev is refused although it is allowed at the
// top level. "lport 080" is a valid number, 80, and therefore forbidden and not a syntax error,
// unlike 0x50.
INSTANTIATE_TEST_SUITE_P(Texts, OpenVPNPolicyRefusals, ::testing::Values(
    PolicyCase{"client\nup /etc/openvpn/up.sh\n", EK::Forbidden, "up", 2, "runs a program"},
    PolicyCase{"client\n--down /x\n", EK::Forbidden, "down", 2, "runs a program"},
    PolicyCase{"route-up x\n", EK::Forbidden, "route-up", 1, "runs a program"},
    PolicyCase{"route-pre-down x\n", EK::Forbidden, "route-pre-down", 1, "runs a program"},
    PolicyCase{"ipchange x\n", EK::Forbidden, "ipchange", 1, "runs a program"},
    PolicyCase{"tls-verify x\n", EK::Forbidden, "tls-verify", 1, "runs a program"},
    PolicyCase{"auth-user-pass-verify x via-env\n", EK::Forbidden, "auth-user-pass-verify", 1, "runs a program"},
    PolicyCase{"client-connect x\n", EK::Forbidden, "client-connect", 1, "runs a program"},
    PolicyCase{"client-disconnect x\n", EK::Forbidden, "client-disconnect", 1, "runs a program"},
    PolicyCase{"learn-address x\n", EK::Forbidden, "learn-address", 1, "runs a program"},
    PolicyCase{"script-security 2\n", EK::Forbidden, "script-security", 1, "runs a program"},
    PolicyCase{"iproute /bin/ip\n", EK::Forbidden, "iproute", 1, "runs a program"},
    PolicyCase{"plugin /usr/lib/x.so\n", EK::Forbidden, "plugin", 1, "loads code"},
    PolicyCase{"providers legacy default\n", EK::Forbidden, "providers", 1, "loads code"},
    PolicyCase{"engine dynamic\n", EK::Forbidden, "engine", 1, "loads code"},
    PolicyCase{"management 127.0.0.1 7505\n", EK::Forbidden, "management", 1, "management channel"},
    PolicyCase{"management-hold\n", EK::Forbidden, "management-hold", 1, "management channel"},
    PolicyCase{"management-anything-new\n", EK::Forbidden, "management-anything-new", 1, "management channel"},
    PolicyCase{"log /tmp/x\n", EK::Forbidden, "log", 1, "writes a file"},
    PolicyCase{"log-append /tmp/x\n", EK::Forbidden, "log-append", 1, "writes a file"},
    PolicyCase{"status /tmp/x\n", EK::Forbidden, "status", 1, "writes a file"},
    PolicyCase{"writepid /run/x\n", EK::Forbidden, "writepid", 1, "writes a file"},
    PolicyCase{"cd /etc\n", EK::Forbidden, "cd", 1, "process"},
    PolicyCase{"chroot /x\n", EK::Forbidden, "chroot", 1, "process"},
    PolicyCase{"config other.conf\n", EK::Forbidden, "config", 1, "process"},
    PolicyCase{"daemon\n", EK::Forbidden, "daemon", 1, "process"},
    PolicyCase{"setenv LD_PRELOAD /tmp/x.so\n", EK::Forbidden, "setenv", 1, "process"},
    PolicyCase{"setenv opt up /bin/sh\n", EK::Forbidden, "up", 1, "runs a program"},
    PolicyCase{"setenv opt ca ca.crt\n", EK::FilePath, "ca", 1, "<ca>"},
    PolicyCase{"ignore-unknown-option up\nup /bin/sh\n", EK::Forbidden, "up", 2, "runs a program"},
    PolicyCase{"<ca>\nCA\n</ca>\nca ca.crt\n", EK::FilePath, "ca", 4, "<ca>"},
    PolicyCase{"tls-remote server\n", EK::Unknown, "tls-remote", 1, "not a supported"},
    PolicyCase{"http-proxy p 8080 creds.txt\nhttp-proxy-user-pass creds.txt\n", EK::FilePath, "http-proxy", 1, "credentials file"},
    PolicyCase{"setenv FORWARD_COMPATIBLE 1\n", EK::Forbidden, "setenv", 1, "process"},
    PolicyCase{"setenv UV_ID\n", EK::Forbidden, "setenv", 1, "process"},
    PolicyCase{"setenv UV_ID a b\n", EK::Forbidden, "setenv", 1, "process"},
    PolicyCase{"setenv-safe UV_ID a\n", EK::Forbidden, "setenv-safe", 1, "process"},
    PolicyCase{"<connection>\nremote a 1194\nsetenv UV_ID x\n</connection>\n", EK::Unknown, "setenv", 3, "<connection>"},
    PolicyCase{"tmp-dir /tmp\n", EK::Forbidden, "tmp-dir", 1, "process"},
    PolicyCase{"<up>\n/bin/sh\n</up>\n", EK::Forbidden, "up", 1, "runs a program"},
    PolicyCase{"ca ca.crt\n", EK::FilePath, "ca", 1, "<ca>"},
    PolicyCase{"cert /etc/c.crt\n", EK::FilePath, "cert", 1, "<cert>"},
    PolicyCase{"key k.key\n", EK::FilePath, "key", 1, "<key>"},
    PolicyCase{"tls-auth ta.key 1\n", EK::FilePath, "tls-auth", 1, "<tls-auth>"},
    PolicyCase{"tls-crypt tc.key\n", EK::FilePath, "tls-crypt", 1, "<tls-crypt>"},
    PolicyCase{"tls-crypt-v2 v2.key\n", EK::FilePath, "tls-crypt-v2", 1, "<tls-crypt-v2>"},
    PolicyCase{"secret static.key\n", EK::FilePath, "secret", 1, "<secret>"},
    PolicyCase{"dh dh.pem\n", EK::FilePath, "dh", 1, "<dh>"},
    PolicyCase{"crl-verify crl.pem\n", EK::FilePath, "crl-verify", 1, "<crl-verify>"},
    PolicyCase{"crl-verify /etc/crl dir\n", EK::FilePath, "crl-verify", 1, "<crl-verify>"},
    PolicyCase{"auth-user-pass /etc/creds\n", EK::FilePath, "auth-user-pass", 1, "<auth-user-pass>"},
    PolicyCase{"askpass /etc/pass\n", EK::FilePath, "askpass", 1, "leave the argument out"},
    PolicyCase{"<askpass>\npw\n</askpass>\n", EK::Syntax, "askpass", 1, "inline"},
    PolicyCase{"pkcs12 id.p12\n", EK::FilePath, "pkcs12", 1, "<pkcs12>"},
    PolicyCase{"ca [inline]\n", EK::FilePath, "ca", 1, "<ca>"},
    PolicyCase{"http-proxy proxy 8080 /etc/proxy-creds\n", EK::FilePath, "http-proxy", 1, "credentials file"},
    PolicyCase{"socks-proxy proxy 1080 /etc/creds\n", EK::FilePath, "socks-proxy", 1, "credentials file"},
    PolicyCase{"server 10.8.0.0 255.255.255.0\n", EK::Unknown, "server", 1, "not a supported"},
    PolicyCase{"UP /bin/sh\n", EK::Unknown, "UP", 1, "not a supported"},
    PolicyCase{"<connection>\nremote a 1194\nup /bin/sh\n</connection>\n", EK::Forbidden, "up", 3, "runs a program"},
    PolicyCase{"<connection>\nremote a 1194\ndev tun\n</connection>\n", EK::Unknown, "dev", 3, "<connection>"},
    PolicyCase{"connection\n", EK::Syntax, "connection", 1, "<connection>"},
    PolicyCase{"<remote>\nx\n</remote>\n", EK::Syntax, "remote", 1, "inline"},
    PolicyCase{"client\nlport domain\n", EK::Syntax, "lport", 2, "decimal"},
    PolicyCase{"lport 0x50\n", EK::Syntax, "lport", 1, "decimal"},
    PolicyCase{"port https\n", EK::Syntax, "port", 1, "decimal"},
    PolicyCase{"rport 1e3\n", EK::Syntax, "rport", 1, "decimal"},
    PolicyCase{"port 65536\n", EK::Syntax, "port", 1, "decimal"},
    PolicyCase{"<connection>\nremote a 1194\nlport ssh\n</connection>\n", EK::Syntax, "lport", 3, "decimal"},
    PolicyCase{"lport 080\n", EK::Forbidden, "lport", 1, "privileged"}),
    tovi::test::CaseNameFrom<&PolicyCase::text>());

TEST(OpenVPNDirectivesCheck, AcceptsATypicalClientConfiguration) {
    const char *text =
        "client\n"
        "dev tun\n"
        "proto udp\n"
        "remote vpn.example.net 1194\n"
        "resolv-retry infinite\n"
        "nobind\n"
        "persist-key\n"
        "persist-tun\n"
        "remote-cert-tls server\n"
        "cipher AES-256-GCM\n"
        "data-ciphers AES-256-GCM:AES-128-GCM\n"
        "auth SHA256\n"
        "auth-user-pass\n"
        "static-challenge \"Enter OTP\" 1\n"
        "redirect-gateway def1\n"
        "dhcp-option DNS 10.8.0.1\n"
        "verb 3\n"
        "key-direction 1\n"
        "<ca>\nCA\n</ca>\n"
        "<cert>\nCERT\n</cert>\n"
        "<key>\nKEY\n</key>\n"
        "<tls-auth>\nTA\n</tls-auth>\n"
        "<connection>\nremote backup.example.net 443 tcp\n</connection>\n";
    auto r = OpenVPNDirectives::check(text);
    ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
    // The total is 18 plain directives, the four blocks ca, cert, key and tls-auth, and one
    // connection block. The remote inside that block is a child and does not add to it.
    EXPECT_EQ(r.directives.size(), 23);
}

TEST(OpenVPNDirectivesCheck, AcceptsPromptsAndInlineCredentials) {
    // These are the accepted counterparts of refused forms: auth-user-pass and askpass without a
    // file ask the user, "auto" and "none" are keywords and not file names, and setenv takes
    // exactly one value for the permitted variables. The quoted "blue sky" counts as one value.
    for (const char *text : {"auth-user-pass\n", "askpass\n", "<auth-user-pass>\nuser\npass\n</auth-user-pass>\n",
                             "http-proxy proxy 8080 auto\n", "http-proxy proxy 8080\n<http-proxy-user-pass>\nu\np\n</http-proxy-user-pass>\n",
                             "<connection>\nremote a 1194\nhttp-proxy p 8080\n</connection>\n",
                             "peer-fingerprint AA:BB:CC\n", "<peer-fingerprint>\nAA:BB:CC\n</peer-fingerprint>\n", "dh none\n",
                             "setenv UV_ID 0123abcd\n", "setenv UV_NAME \"blue sky\"\n", "setenv CLIENT_CERT 0\n"}) {
        auto r = OpenVPNDirectives::check(text);
        EXPECT_TRUE(r.ok()) << text << ": " << (r.error ? r.error->message.toStdString() : "");
    }
}

TEST(OpenVPNDirectivesCheck, DropsInlineMarkersThatHaveTheirBlock) {
    // Older profiles write a marker line besides the block itself. The marker is dropped when its
    // block exists, in either letter case, so four entries become two and openvpn does not meet
    // the same option twice.
    auto r = OpenVPNDirectives::check("ca [inline]\n<ca>\nCA\n</ca>\ncert [INLINE]\n<cert>\nC\n</cert>\n");
    ASSERT_TRUE(r.ok()) << r.error->message.toStdString();
    ASSERT_EQ(r.directives.size(), 2);
    EXPECT_TRUE(r.directives[0].isInline);
    EXPECT_TRUE(r.directives[1].isInline);
}

TEST(OpenVPNDirectivesCheck, ReportsTheFirstRefusalInFileOrder) {
    // Both ca and up would be refused, for different reasons. The earlier line decides, not the
    // graver reason, so a user can work through a profile from top to bottom.
    auto r = OpenVPNDirectives::check("client\nca ca.crt\nup /x\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->directive, "ca");
    // One message is compared in full, because users read it as it stands.
    EXPECT_EQ(r.error->message, "Line 2: \"ca\" names a file; only an inline <ca> block is accepted");
}

TEST(OpenVPNDirectivesKinds, ListsAgreeWithKind) {
    // The published lists and kind() have to tell the same story, or a caller relying on a list
    // would expect a different verdict from the one check() gives. A forbidden name must also have
    // a reason, since refusal messages explain themselves.
    for (const QString &n : OpenVPNDirectives::forbiddenDirectives()) {
        EXPECT_EQ(OpenVPNDirectives::kind(n), OpenVPNDirectives::Kind::Forbidden) << n.toStdString();
        EXPECT_FALSE(OpenVPNDirectives::forbiddenReason(n).isEmpty());
    }
    for (const QString &n : OpenVPNDirectives::fileDirectives())
        EXPECT_EQ(OpenVPNDirectives::kind(n), OpenVPNDirectives::Kind::InlineOnly) << n.toStdString();
    for (const QString &n : OpenVPNDirectives::allowedDirectives())
        EXPECT_EQ(OpenVPNDirectives::kind(n), OpenVPNDirectives::Kind::Allowed) << n.toStdString();
    EXPECT_TRUE(OpenVPNDirectives::inlineTags().contains("connection"));
    // An unlisted name is Unknown, which check() refuses, so a directive has to be allowed
    // explicitly before it is accepted.
    EXPECT_EQ(OpenVPNDirectives::kind("no-such-directive"), OpenVPNDirectives::Kind::Unknown);
}

TEST(OpenVPNDirectivesRender, RoundTripsThroughTheParser) {
    // The text gathers what is hard to write back: spaces, quotes and a backslash in one argument,
    // # and ; inside quotes, an indented and an empty line in a block, and a block nested in a
    // connection.
    const QString text =
        "client\nremote \"my host\" 1194\nverify-x509-name 'CN=a \"b\" \\c' name\nstatic-challenge \"PIN #1; please\" 1\n"
        "<ca>\nline one\n  indented\n\n</ca>\n<connection>\nremote b 443 tcp\n<http-proxy-user-pass>\nu\np\n</http-proxy-user-pass>\n</connection>\n";
    auto first = OpenVPNDirectives::check(text);
    ASSERT_TRUE(first.ok()) << first.error->message.toStdString();
    auto rendered = OpenVPNDirectives::render(first.directives);
    ASSERT_TRUE(rendered.ok()) << rendered.error->message.toStdString();
    // The rendered text goes through check() again, so it must satisfy the policy as well as the
    // syntax.
    auto again = OpenVPNDirectives::check(rendered.text);
    ASSERT_TRUE(again.ok()) << again.error->message.toStdString();
    ASSERT_EQ(again.directives.size(), first.directives.size());
    for (qsizetype i = 0; i < first.directives.size(); ++i) {
        EXPECT_EQ(again.directives[i].name, first.directives[i].name);
        EXPECT_EQ(again.directives[i].isInline, first.directives[i].isInline);
        // A connection keeps its contents in children, so comparing its arguments would prove
        // nothing about them. The other directives, inline ones included, are compared by their
        // arguments.
        if (first.directives[i].name == "connection") {
            ASSERT_EQ(again.directives[i].children.size(), first.directives[i].children.size());
            for (qsizetype k = 0; k < first.directives[i].children.size(); ++k) {
                EXPECT_EQ(again.directives[i].children[k].name, first.directives[i].children[k].name);
                EXPECT_EQ(again.directives[i].children[k].args, first.directives[i].children[k].args);
            }
        } else {
            EXPECT_EQ(again.directives[i].args, first.directives[i].args);
        }
    }
    // The writer puts arguments in double quotes and escapes quotes and backslashes. The
    // single-quoted CN=a "b" \c comes out as "CN=a \"b\" \\c", which reads back to the same value.
    EXPECT_TRUE(rendered.text.contains("verify-x509-name \"CN=a \\\"b\\\" \\\\c\" \"name\"\n")) << rendered.text.toStdString();
}

TEST(OpenVPNDirectivesRender, RefusesWhatOpenVPNWouldReadDifferently) {
    // Builds directives by hand, because the parser would never produce most of these. For an
    // inline one the first argument is the block's text. The line is fixed at 4 so that the error
    // check at the end can recognise it.
    auto make = [](QString name, QStringList args, bool isInline = false) {
        OpenVPNDirective d;
        d.name = std::move(name);
        d.args = std::move(args);
        d.isInline = isInline;
        d.line = 4;
        return d;
    };
    // A 255-byte chunk boundary right before "</ca>" would end openvpn's block early.
    const QString sneaky = QString(255, QLatin1Char('A')) + "</ca>\nup /bin/sh\n";
    // The 255 letters fill the first chunk and "</ca>" heads the second. openvpn would close the
    // block there and take "up /bin/sh" for a directive of its own.
    EXPECT_FALSE(OpenVPNDirectives::render({make("ca", {sneaky}, true)}).ok());
    // An indented closing tag ends a block just as well, so it may not occur in the text either.
    EXPECT_FALSE(OpenVPNDirectives::render({make("ca", {"x\n </ca>\n"}, true)}).ok());
    // Long lines inside a block are fine when no chunk starts with the tag.
    EXPECT_TRUE(OpenVPNDirectives::render({make("pkcs12", {QString(600, QLatin1Char('B')) + "\n"}, true)}).ok());
    // Outside a block the length limit applies to the written line, and 300 letters exceed it.
    EXPECT_FALSE(OpenVPNDirectives::render({make("remote", {QString(300, QLatin1Char('h'))})}).ok());
    // A name in angle brackets would be read back as the opening tag of a block.
    EXPECT_FALSE(OpenVPNDirectives::render({make("<up>", {})}).ok());
    // Leading dashes are stripped on reading, so this would come back as plain up.
    EXPECT_FALSE(OpenVPNDirectives::render({make("--up", {"x"})}).ok());
    // A line break in an argument would start a second line, here one that runs a program.
    EXPECT_FALSE(OpenVPNDirectives::render({make("remote", {"a\nup /bin/sh"})}).ok());
    QStringList many;
    // The name is a word too, so maxTokens arguments make one word more than the limit allows.
    for (int i = 0; i < OpenVPNDirectives::maxTokens; ++i)
        many << "x";
    EXPECT_FALSE(OpenVPNDirectives::render({make("remote", many)}).ok());
    auto err = OpenVPNDirectives::render({make("remote", {QString(300, QLatin1Char('h'))})}).error;
    ASSERT_TRUE(err);
    // The error passes on the position and name from the directive itself, which leads the user
    // back to the profile and not to the generated text.
    EXPECT_EQ(err->line, 4);
    EXPECT_EQ(err->directive, "remote");
}

// A case may span several lines, as the one with a ca block does. The reason is a fragment of the
// explanation shown for leaving the directive out.
struct DroppedCase {
    const char *line;
    const char *directive;
    const char *reason;
};

class OpenVPNDroppedDirectives : public ::testing::TestWithParam<DroppedCase> {};

// Harmless directives of real profiles that openvpn 2.6 on Linux warns about,
// refuses, or that the daemon decides itself: accepted, never handed on.
TEST_P(OpenVPNDroppedDirectives, AreAcceptedAndLeftOut) {
    const DroppedCase &c = GetParam();
    const QString text = QStringLiteral("client\nremote vpn.example 1194\n") + QString::fromUtf8(c.line) + "\nnobind\n";
    const auto rv = OpenVPNDirectives::review(text);
    ASSERT_TRUE(rv.ok()) << c.line << ": " << rv.errors.value(0).message.toStdString();
    ASSERT_EQ(rv.dropped.size(), 1) << c.line;
    EXPECT_EQ(rv.dropped[0].directive, QString::fromUtf8(c.directive));
    EXPECT_EQ(rv.dropped[0].line, 3);
    EXPECT_TRUE(rv.dropped[0].reason.contains(QString::fromUtf8(c.reason))) << rv.dropped[0].reason.toStdString();
    QStringList kept;
    // Blocks are skipped in this list because the ca case rightly keeps its inline block; only the
    // line naming a file is gone.
    for (const OpenVPNDirective &d : rv.directives)
        if (!d.isInline)
            kept << d.name;
    EXPECT_EQ(kept, (QStringList{"client", "remote", "nobind"}));
    // What is merely dropped must not count as a refusal, so the stricter-sounding check() accepts
    // the same text.
    EXPECT_TRUE(OpenVPNDirectives::check(text).ok());
}

INSTANTIATE_TEST_SUITE_P(Lines, OpenVPNDroppedDirectives, ::testing::Values(
    DroppedCase{"user nobody", "user", "own privileges"},
    DroppedCase{"group openvpn", "group", "own privileges"},
    DroppedCase{"down-pre", "down-pre", "up or down script"},
    DroppedCase{"up-restart", "up-restart", "up or down script"},
    DroppedCase{"max-routes 1000", "max-routes", "obsolete"},
    DroppedCase{"http-proxy-retry", "http-proxy-retry", "obsolete"},
    DroppedCase{"socks-proxy-retry", "socks-proxy-retry", "obsolete"},
    DroppedCase{"tun-ipv6", "tun-ipv6", "obsolete"},
    DroppedCase{"ncp-disable", "ncp-disable", "obsolete"},
    DroppedCase{"key-method 2", "key-method", "obsolete"},
    DroppedCase{"route-method exe", "route-method", "Windows"},
    DroppedCase{"block-outside-dns", "block-outside-dns", "Windows"},
    DroppedCase{"register-dns", "register-dns", "Windows"},
    DroppedCase{"ip-win32 dynamic", "ip-win32", "Windows"},
    DroppedCase{"setenv opt block-outside-dns", "block-outside-dns", "Windows"},
    DroppedCase{"setenv opt some-future-option 1", "some-future-option", "setenv opt"},
    DroppedCase{"ca ca.crt\n<ca>\nCA\n</ca>", "ca", "overridden by the <ca> block on line 4"}),
    tovi::test::CaseNameFrom<&DroppedCase::line>());

TEST(OpenVPNDirectivesCheck, AcceptsHarmlessDirectivesOpenVPNKnows) {
    auto rv = OpenVPNDirectives::review("client\nroute-delay 2 10\nkeying-material-exporter EXPORTER-vendor 32\n"
                                        "setenv opt tls-version-min 1.2 or-highest\n");
    ASSERT_TRUE(rv.ok()) << rv.errors.value(0).message.toStdString();
    // Nothing is dropped, so the four directives reach openvpn, with the last one already
    // unwrapped from its "setenv opt" prefix.
    EXPECT_TRUE(rv.dropped.isEmpty());
    ASSERT_EQ(rv.directives.size(), 4);
    // "setenv opt X" is X to openvpn.
    EXPECT_EQ(rv.directives[3].name, "tls-version-min");
    // Both words behind the option name have to move along, or the minimum version would lose its
    // or-highest.
    EXPECT_EQ(rv.directives[3].args, (QStringList{"1.2", "or-highest"}));
}

TEST(OpenVPNDirectivesCheck, UpDelayIsKeptForItsEffectOnTheDevice) {
    // It holds back opening the tun device until the peer answers, scripts or not.
    auto rv = OpenVPNDirectives::review("client\nremote vpn.example 1194\nup-delay\ndown-pre\n");
    ASSERT_TRUE(rv.ok()) << rv.errors.value(0).message.toStdString();
    const auto rendered = OpenVPNDirectives::render(rv.directives);
    ASSERT_TRUE(rendered.ok());
    // The surrounding line breaks make this match a whole line, so the directive stands alone and
    // without arguments.
    EXPECT_TRUE(rendered.text.contains("\nup-delay\n")) << rendered.text.toStdString();
    EXPECT_FALSE(rendered.text.contains("down-pre")) << rendered.text.toStdString();
}

TEST(OpenVPNDirectivesCheck, IgnoreUnknownOptionCoversOnlyLaterUnknownDirectives) {
    // One directive may name several options; fancy-feature and other are both dropped when they
    // turn up later, with or without arguments.
    auto rv = OpenVPNDirectives::review("client\nignore-unknown-option fancy-feature other\nfancy-feature on\nother\n");
    ASSERT_TRUE(rv.ok()) << rv.errors.value(0).message.toStdString();
    // Two entries, not three: ignore-unknown-option itself is not listed as dropped.
    ASSERT_EQ(rv.dropped.size(), 2);
    EXPECT_EQ(rv.dropped[0].directive, "fancy-feature");
    EXPECT_TRUE(rv.dropped[0].reason.contains("ignore-unknown-option"));
    // Named after its use: openvpn has already refused it.
    auto before = OpenVPNDirectives::review("client\nfancy-feature on\nignore-unknown-option fancy-feature\n");
    ASSERT_EQ(before.errors.size(), 1);
    EXPECT_EQ(before.errors[0].directive, "fancy-feature");
}

TEST(OpenVPNDirectivesCheck, ReviewCollectsEveryRefusalWithItsLine) {
    auto rv = OpenVPNDirectives::review("client\nscript-security 2\nup /etc/up.sh\ndown /etc/down.sh\n"
                                        "<connection>\nremote a 1194\nplugin x.so\n</connection>\n");
    QStringList seen;
    for (const OpenVPNDirectiveError &e : rv.errors)
        seen << QStringLiteral("%1@%2").arg(e.directive).arg(e.line);
    EXPECT_EQ(seen, (QStringList{"script-security@2", "up@3", "down@4", "plugin@7"}));
    // check() still names the first only.
    EXPECT_EQ(OpenVPNDirectives::check("client\nscript-security 2\nup x\n").error->directive, "script-security");
}

TEST(OpenVPNDirectivesCheck, ProxyCredentialsFileGivesWayToTheInlineBlock) {
    // openvpn sends credentials only when the proxy line asks for them; with
    // the block it takes them from there and never opens the named file.
    auto rv = OpenVPNDirectives::review("client\nhttp-proxy proxy.example 3128 /home/u/proxy.txt basic\n"
                                        "<http-proxy-user-pass>\nuser\npass\n</http-proxy-user-pass>\n");
    ASSERT_TRUE(rv.ok()) << rv.errors.value(0).message.toStdString();
    ASSERT_EQ(rv.directives.size(), 3);
    // The file name is replaced by stdin and not just removed. Arguments go by position: without a
    // word in third place, basic would move up and be taken for the source of the credentials.
    EXPECT_EQ(rv.directives[1].args, (QStringList{"proxy.example", "3128", "stdin", "basic"}));
}

TEST(OpenVPNDirectivesParse, ReadsTextOutsideTheBasicPlaneAndLoneSurrogates) {
    // Four-byte characters and a lone surrogate (written as U+FFFD) take
    // their exact room in the UTF-8 form openvpn would read.
    const QString text = QStringLiteral("remote h") + QString::fromUtf8("\xF0\x9F\x98\x80") + QChar(0xD800) + QStringLiteral("x 1194\n<ca>\n")
        + QString::fromUtf8("\xC3\xA9\xE2\x82\xAC") + QStringLiteral("\n</ca>\n");
    auto r = OpenVPNDirectives::parse(text);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.directives.size(), 2);
    // The lone surrogate cannot be encoded, so the argument holds the replacement character while
    // its neighbours stay intact.
    EXPECT_EQ(r.directives[0].args.value(0), QString::fromUtf8("h\xF0\x9F\x98\x80\xEF\xBF\xBDx"));
    // A two-byte and a three-byte character cover the remaining lengths, this time in block text,
    // which is read apart from ordinary words.
    EXPECT_EQ(r.directives[1].inlineText(), QString::fromUtf8("\xC3\xA9\xE2\x82\xAC\n"));
}
