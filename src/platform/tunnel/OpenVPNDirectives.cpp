#include "platform/tunnel/OpenVPNDirectives.h"

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>

namespace tovi {

namespace {

// openvpn reads a file line with fgets() into 256 bytes and treats a line of
// 255 bytes (newline included) as too long, so 253 bytes plus "\n" is the
// longest directive line it takes whole. Inline content is read in 255-byte
// chunks, each checked for the closing tag.
constexpr int kChunkBytes = 255;

// C isspace() in the "C" locale, plus NUL as openvpn's space() has it.
bool cSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

struct Tokenized {
    QList<QByteArray> tokens;
    QString error; // empty when the line parsed
};

// openvpn's parse_line(): tokens split at whitespace, "…" and '…' group,
// a backslash escapes the next character outside single quotes (only "\\",
// "\"" and whitespace may follow it), and ";" or "#" starts a comment only
// where a token would start.
Tokenized tokenizeLine(QByteArrayView line) {
    enum State { Initial, Quoted, Unquoted, Done, SQuoted };
    Tokenized out;
    State state = Initial;
    bool backslash = false;
    QByteArray parm;
    const qsizetype n = line.size();
    for (qsizetype i = 0; i <= n; ++i) {
        const char in = i < n ? line.at(i) : '\0';
        char o = 0;
        if (!backslash && in == '\\' && state != SQuoted) {
            backslash = true;
        } else {
            if (state == Initial) {
                if (!cSpace(in)) {
                    if (in == ';' || in == '#')
                        break;
                    if (!backslash && in == '"')
                        state = Quoted;
                    else if (!backslash && in == '\'')
                        state = SQuoted;
                    else {
                        o = in;
                        state = Unquoted;
                    }
                }
            } else if (state == Unquoted) {
                if (!backslash && cSpace(in))
                    state = Done;
                else
                    o = in;
            } else if (state == Quoted) {
                if (!backslash && in == '"')
                    state = Done;
                else
                    o = in;
            } else if (state == SQuoted) {
                if (in == '\'')
                    state = Done;
                else
                    o = in;
            }
            if (state == Done) {
                out.tokens.append(parm);
                parm.clear();
                state = Initial;
            }
            if (backslash && o && !(o == '\\' || o == '"' || cSpace(o))) {
                out.error = QStringLiteral("bad backslash escape");
                return out;
            }
            backslash = false;
        }
        if (o)
            parm.append(o);
    }
    if (state == Quoted)
        out.error = QStringLiteral("no closing quotation (\")");
    else if (state == SQuoted)
        out.error = QStringLiteral("no closing quotation (')");
    else if (state != Initial && out.error.isEmpty())
        out.error = QStringLiteral("unfinished escape at the end of the line");
    return out;
}

// UTF-8 to text keeping a leading U+FEFF: QString::fromUtf8 drops one, and
// openvpn would see those bytes.
QString decode(QByteArrayView bytes) {
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return dec.decode(bytes);
}

OpenVPNDirectiveError makeError(OpenVPNDirectiveError::Kind kind, const QString &directive, int line, const QString &what) {
    OpenVPNDirectiveError e;
    e.kind = kind;
    e.directive = directive;
    e.line = line;
    e.message = line > 0 ? QStringLiteral("Line %1: %2").arg(line).arg(what) : what;
    return e;
}

OpenVPNDirectiveError syntaxError(int line, const QString &what) {
    return makeError(OpenVPNDirectiveError::Kind::Syntax, QString(), line, what);
}

QByteArrayView leftTrimmedC(QByteArrayView b) {
    qsizetype i = 0;
    while (i < b.size() && cSpace(b.at(i)) && b.at(i) != '\0')
        ++i;
    return b.sliced(i);
}

// Parses `lines` (without their "\n"); `firstLine` is the file line number of
// lines[0]. At file level a UTF-8 byte-order mark on line 1 is skipped, as
// openvpn does, and <connection> blocks are parsed again for their directives.
// The lines are views into the caller's text, which outlives the parse.
// Directive names repeat (a profile may hold thousands of "route" lines):
// one shared string per name keeps a large profile's parse small.
using NameCache = QHash<QByteArray, QString>;

QString sharedName(NameCache &names, const QByteArray &raw) {
    auto it = names.constFind(raw);
    if (it != names.constEnd())
        return *it;
    QString name = decode(raw);
    if (names.size() < 256)
        names.insert(raw, name);
    return name;
}

// About how many directives the lines hold (an inline block counts once),
// so a large profile's list is allocated once at its size.
qsizetype estimateDirectives(const QList<QByteArrayView> &lines) {
    qsizetype n = 0;
    QByteArrayView openTag; // inside a block: its tag
    for (QByteArrayView line : lines) {
        line = line.trimmed();
        if (!openTag.isEmpty()) {
            if (line.startsWith("</") && line.sliced(2).startsWith(openTag) && line.size() > openTag.size() + 2
                && line.at(openTag.size() + 2) == '>')
                openTag = {};
            continue;
        }
        if (line.isEmpty() || line.front() == '#' || line.front() == ';')
            continue;
        ++n;
        if (line.size() > 2 && line.front() == '<' && line.back() == '>' && line.at(1) != '/' && !line.contains(' '))
            openTag = line.sliced(1, line.size() - 2);
    }
    return n;
}

OpenVPNDirectives::Result parseLines(const QList<QByteArrayView> &lines, int firstLine, bool fileLevel, NameCache &names) {
    OpenVPNDirectives::Result result;
    result.directives.reserve(estimateDirectives(lines));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int lineNo = firstLine + int(i);
        QByteArrayView raw = lines.at(i);
        if (fileLevel && i == 0 && raw.startsWith("\xEF\xBB\xBF"))
            raw = raw.sliced(3);
        Tokenized tok = tokenizeLine(raw);
        if (!tok.error.isEmpty()) {
            result.error = syntaxError(lineNo, tok.error);
            return result;
        }
        if (tok.tokens.isEmpty())
            continue;
        if (raw.size() > OpenVPNDirectives::maxLineBytes) {
            result.error = syntaxError(lineNo, QStringLiteral("the line is longer than %1 bytes").arg(OpenVPNDirectives::maxLineBytes));
            return result;
        }
        if (tok.tokens.size() > OpenVPNDirectives::maxTokens) {
            result.error = syntaxError(lineNo, QStringLiteral("more than %1 words on one line").arg(OpenVPNDirectives::maxTokens));
            return result;
        }
        QByteArray first = tok.tokens.first();
        if (first.startsWith("--"))
            first = first.mid(2);
        OpenVPNDirective d;
        d.line = lineNo;
        if (tok.tokens.size() == 1 && first.size() >= 2 && first.startsWith('<') && first.endsWith('>')) {
            const QByteArray tag = first.mid(1, first.size() - 2);
            const QByteArray closeTag = "</" + tag + ">";
            qsizetype j = i + 1;
            bool closed = false;
            for (; j < lines.size(); ++j) {
                if (leftTrimmedC(lines.at(j)).startsWith(closeTag)) {
                    closed = true;
                    break;
                }
            }
            // The block's lines lie one after another in the text, each
            // followed by its "\n" (a closing line comes after them).
            QByteArrayView content;
            if (closed && j > i + 1)
                content = QByteArrayView(lines.at(i + 1).data(), lines.at(j - 1).data() + lines.at(j - 1).size() + 1 - lines.at(i + 1).data());
            d.name = decode(tag);
            if (!closed) {
                result.error = makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, lineNo,
                    QStringLiteral("the <%1> block has no closing </%1> tag").arg(d.name));
                return result;
            }
            d.isInline = true;
            d.args = QStringList{decode(content)};
            if (fileLevel && tag == "connection") {
                OpenVPNDirectives::Result inner = parseLines(lines.mid(i + 1, j - i - 1), lineNo + 1, false, names);
                if (inner.error) {
                    result.error = inner.error;
                    return result;
                }
                d.children = inner.directives;
            }
            i = j;
        } else {
            d.name = sharedName(names, first);
            d.args.reserve(tok.tokens.size() - 1);
            for (qsizetype k = 1; k < tok.tokens.size(); ++k)
                d.args.append(decode(tok.tokens.at(k)));
        }
        result.directives.append(std::move(d));
    }
    return result;
}

struct Tables {
    QSet<QString> allowed;
    QSet<QString> inlineOnly;
    QHash<QString, QString> forbidden; // name -> reason
    QHash<QString, QString> dropped; // name -> reason
    QSet<QString> connectionOk;
    QStringList allowedList, inlineList, forbiddenList, droppedList, inlineTags;
};

const Tables &tables() {
    static const Tables t = [] {
        Tables t;
        t.allowedList = {
            // role and connection
            "client", "pull", "tls-client", "remote", "remote-random", "remote-random-hostname", "proto",
            "proto-force", "port", "rport", "lport", "bind", "nobind", "local", "float", "connect-retry",
            "connect-retry-max", "connect-timeout", "server-poll-timeout", "resolv-retry", "explicit-exit-notify",
            "http-proxy", "http-proxy-option", "socks-proxy", "allow-pull-fqdn", "disable-dco", "mark",
            // device and link
            "dev", "dev-type", "topology", "tun-mtu", "tun-mtu-extra", "link-mtu", "mtu-disc", "fragment",
            "mssfix", "txqueuelen", "sndbuf", "rcvbuf", "fast-io", "passtos",
            // liveness and sessions
            "keepalive", "ping", "ping-exit", "ping-restart", "ping-timer-rem", "inactive", "persist-key",
            "persist-tun", "persist-remote-ip", "persist-local-ip", "hand-window", "tran-window", "reneg-sec",
            "reneg-bytes", "reneg-pkts", "single-session", "tls-timeout", "tls-exit",
            // logging verbosity (the daemon sets its own)
            "verb", "mute", "mute-replay-warnings", "replay-window",
            // compression
            "comp-lzo", "compress", "allow-compression", "comp-noadapt",
            // cryptography
            "cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers", "auth", "tls-cipher",
            "tls-ciphersuites", "tls-groups", "tls-version-min", "tls-version-max", "tls-cert-profile",
            "ecdh-curve", "key-direction", "remote-cert-tls", "remote-cert-ku", "remote-cert-eku", "ns-cert-type",
            "verify-x509-name", "verify-hash", "peer-fingerprint", "auth-nocache", "auth-retry", "static-challenge", "push-peer-info",
            "keying-material-exporter",
            // addresses, routes and DNS
            "ifconfig", "ifconfig-ipv6", "ifconfig-noexec", "route", "route-ipv6", "route-gateway",
            "route-ipv6-gateway", "route-metric", "route-delay", "up-delay", "route-nopull", "route-noexec",
            "redirect-gateway", "redirect-private", "block-ipv6", "dhcp-option", "dns",
            "pull-filter", "ignore-unknown-option",
        };
        t.inlineList = {
            "ca", "cert", "key", "extra-certs", "pkcs12", "tls-auth", "tls-crypt", "tls-crypt-v2", "secret",
            "dh", "crl-verify", "auth-user-pass", "askpass", "http-proxy-user-pass",
        };
        const QString runs = QStringLiteral("it runs a program");
        const QString loads = QStringLiteral("it loads code into openvpn");
        const QString mgmt = QStringLiteral("it opens a management channel");
        const QString writes = QStringLiteral("it writes a file");
        const QString process = QStringLiteral("it changes how the openvpn process runs");
        const QList<std::pair<QStringList, QString>> forbidden = {
            {{"up", "down", "route-up", "route-pre-down", "ipchange",
              "tls-verify", "auth-user-pass-verify", "client-connect", "client-disconnect", "learn-address",
              "script-security", "iproute", "dns-updown"},
             runs},
            {{"plugin", "engine", "providers", "pkcs11-providers", "pkcs11-id", "pkcs11-id-management"}, loads},
            {{"management", "management-client", "management-hold", "management-query-passwords",
              "management-query-proxy", "management-query-remote", "management-forget-disconnect",
              "management-signal", "management-client-auth", "management-client-pf", "management-log-cache",
              "management-up-down", "management-client-user", "management-client-group",
              "management-external-key", "management-external-cert"},
             mgmt},
            {{"log", "log-append", "status", "status-version", "writepid", "replay-persist", "tls-export-cert",
              "genkey", "ifconfig-pool-persist", "syslog"},
             writes},
            {{"cd", "chroot", "config", "daemon", "inetd", "setenv", "setenv-safe", "tmp-dir", "dev-node",
              "capath", "mktun", "rmtun"},
             process},
        };
        for (const auto &[names, reason] : forbidden)
            for (const QString &n : names) {
                t.forbidden.insert(n, reason);
                t.forbiddenList.append(n);
            }
        // Accepted in a profile, never handed to openvpn: 2.6 warns about or
        // refuses these on Linux, or the daemon decides the matter itself.
        const QString obsolete = QStringLiteral("obsolete; openvpn 2.6 ignores or refuses it");
        const QString windows = QStringLiteral("Windows only");
        const QList<std::pair<QStringList, QString>> dropped = {
            {{"user", "group"}, QStringLiteral("the tunnel daemon runs openvpn with its own privileges")},
            // They only change when or how often an up/down script runs,
            // and scripts are refused.
            {{"down-pre", "up-restart"}, QStringLiteral("it only matters with an up or down script")},
            {{"max-routes", "http-proxy-retry", "socks-proxy-retry", "tun-ipv6", "ncp-disable", "key-method"}, obsolete},
            {{"route-method", "ip-win32", "dhcp-renew", "dhcp-release", "dhcp-pre-release", "register-dns", "tap-sleep",
              "show-net-up", "win-sys", "block-outside-dns", "allow-nonadmin", "windows-driver", "msg-channel", "pause-exit",
              "service"},
             windows},
        };
        for (const auto &[names, reason] : dropped)
            for (const QString &n : names) {
                t.dropped.insert(n, reason);
                t.droppedList.append(n);
            }
        t.allowed = QSet<QString>(t.allowedList.begin(), t.allowedList.end());
        t.inlineOnly = QSet<QString>(t.inlineList.begin(), t.inlineList.end());
        t.inlineTags = t.inlineList;
        t.inlineTags.append(QStringLiteral("peer-fingerprint"));
        t.inlineTags.append(QStringLiteral("connection"));
        t.connectionOk = {
            "remote", "proto", "port", "rport", "lport", "bind", "nobind", "local", "float", "connect-retry",
            "connect-retry-max", "connect-timeout", "server-poll-timeout", "explicit-exit-notify", "http-proxy",
            "http-proxy-option", "socks-proxy", "http-proxy-user-pass", "link-mtu", "tun-mtu", "tun-mtu-extra",
            "mtu-disc", "fragment", "mssfix",
        };
        return t;
    }();
    return t;
}

// Prompts (answered over the daemon's management channel) rather than files.
bool bareIsPrompt(const QString &name) {
    return name == QLatin1String("auth-user-pass") || name == QLatin1String("askpass");
}

QString quoteArg(const QString &arg) {
    QString q = arg;
    q.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    q.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

std::optional<OpenVPNDirectiveError> renderInto(const QList<OpenVPNDirective> &directives, QByteArray &out, bool nested) {
    static const QRegularExpression nameRe(QStringLiteral("^[a-z0-9][a-z0-9-]*$"));
    for (const OpenVPNDirective &d : directives) {
        if (!nameRe.match(d.name).hasMatch())
            return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line, QStringLiteral("\"%1\" is not a directive name").arg(d.name));
        if (d.isInline) {
            QByteArray content;
            if (!d.children.isEmpty() || d.name == QLatin1String("connection")) {
                if (nested)
                    return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line, QStringLiteral("nested <connection> blocks are not supported"));
                if (auto err = renderInto(d.children, content, true))
                    return err;
            } else {
                content = d.inlineText().toUtf8();
                if (!content.isEmpty() && !content.endsWith('\n'))
                    content += '\n';
            }
            if (content.contains('\0'))
                return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line, QStringLiteral("the <%1> block holds a NUL character").arg(d.name));
            const QByteArray closeTag = "</" + d.name.toUtf8() + ">";
            for (const QByteArray &line : content.split('\n')) {
                if (line.isEmpty())
                    continue;
                const QByteArray withNl = line + '\n';
                if (nested && line.size() > OpenVPNDirectives::maxLineBytes)
                    return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line,
                        QStringLiteral("a line of the <%1> block is longer than %2 bytes").arg(d.name).arg(OpenVPNDirectives::maxLineBytes));
                // openvpn looks for the closing tag at the start of every chunk it reads.
                for (qsizetype at = 0; at < withNl.size(); at += kChunkBytes) {
                    if (leftTrimmedC(withNl.mid(at, kChunkBytes)).startsWith(closeTag))
                        return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line,
                            QStringLiteral("the <%1> block holds its own closing tag").arg(d.name));
                }
            }
            out += "<" + d.name.toUtf8() + ">\n" + content + closeTag + "\n";
            continue;
        }
        if (d.args.size() + 1 > OpenVPNDirectives::maxTokens)
            return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line, QStringLiteral("\"%1\" has too many arguments").arg(d.name));
        QString line = d.name;
        for (const QString &a : d.args) {
            if (a.contains(QLatin1Char('\n')) || a.contains(QChar(0)))
                return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line, QStringLiteral("an argument of \"%1\" holds a line break").arg(d.name));
            line += QLatin1Char(' ') + quoteArg(a);
        }
        const QByteArray bytes = line.toUtf8();
        if (bytes.size() > OpenVPNDirectives::maxLineBytes)
            return makeError(OpenVPNDirectiveError::Kind::Syntax, d.name, d.line,
                QStringLiteral("\"%1\" is longer than %2 bytes").arg(d.name).arg(OpenVPNDirectives::maxLineBytes));
        out += bytes + '\n';
    }
    return std::nullopt;
}

} // namespace

OpenVPNDirectives::Result OpenVPNDirectives::parse(const QString &text) {
    // Encoded into a buffer of the exact size: toUtf8() would reserve three
    // bytes a character for as long as the parse runs.
    qsizetype utf8Size = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            utf8Size += 4;
            ++i;
        } else {
            utf8Size += c < 0x80 ? 1 : c < 0x800 ? 2 : 3; // a lone surrogate becomes U+FFFD
        }
    }
    QByteArray data(utf8Size, Qt::Uninitialized);
    QStringEncoder encoder(QStringEncoder::Utf8);
    data.truncate(encoder.appendToBuffer(data.data(), text) - data.constData());
    if (const qsizetype nul = data.indexOf('\0'); nul >= 0) {
        Result r;
        r.error = syntaxError(int(QByteArrayView(data).first(nul).count('\n')) + 1, QStringLiteral("the line holds a NUL character"));
        return r;
    }
    QList<QByteArrayView> lines;
    lines.reserve(data.count('\n') + 1);
    for (qsizetype at = 0; at < data.size();) {
        qsizetype end = data.indexOf('\n', at);
        if (end < 0)
            end = data.size();
        lines.append(QByteArrayView(data).sliced(at, end - at));
        at = end + 1;
    }
    NameCache names;
    return parseLines(lines, 1, true, names);
}

OpenVPNDirectives::Kind OpenVPNDirectives::kind(const QString &name) {
    const Tables &t = tables();
    if (t.forbidden.contains(name) || name.startsWith(QLatin1String("management")))
        return Kind::Forbidden;
    if (t.inlineOnly.contains(name) || name == QLatin1String("connection"))
        return Kind::InlineOnly;
    if (t.dropped.contains(name))
        return Kind::Dropped;
    if (t.allowed.contains(name))
        return Kind::Allowed;
    return Kind::Unknown;
}

QString OpenVPNDirectives::forbiddenReason(const QString &name) {
    const Tables &t = tables();
    if (auto it = t.forbidden.constFind(name); it != t.forbidden.constEnd())
        return *it;
    if (name.startsWith(QLatin1String("management")))
        return QStringLiteral("it opens a management channel");
    return {};
}

// Exported profiles carry a few variables that only inform the server: UV_*
// travel as peer info, CLIENT_CERT tells a client no certificate is needed.
// With scripts and plugins refused nothing else reads them; any other name
// could steer the openvpn process and stays refused.
static bool isInformationalSetenv(const OpenVPNDirective &d) {
    if (d.name != QLatin1String("setenv") || d.isInline || d.args.size() != 2)
        return false;
    static const QRegularExpression peerInfo(QStringLiteral("^UV_[A-Za-z0-9_]{1,64}$"));
    return peerInfo.match(d.args.at(0)).hasMatch() || d.args.at(0) == QLatin1String("CLIENT_CERT");
}

namespace {
bool isDecimalPort(const QString &text) {
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return text.toUInt() <= 65535;
}
} // namespace

std::optional<OpenVPNDirectiveError> OpenVPNDirectives::checkDirective(const OpenVPNDirective &d, bool inConnection) {
    using EK = OpenVPNDirectiveError::Kind;
    if (isInformationalSetenv(d)) {
        if (inConnection)
            return makeError(EK::Unknown, d.name, d.line, QStringLiteral("\"%1\" is not allowed inside a <connection> block").arg(d.name));
        return std::nullopt;
    }
    switch (kind(d.name)) {
    case Kind::Forbidden:
        return makeError(EK::Forbidden, d.name, d.line, QStringLiteral("\"%1\" is not allowed: %2").arg(d.name, forbiddenReason(d.name)));
    case Kind::Dropped:
        return std::nullopt;
    case Kind::Unknown:
        return makeError(EK::Unknown, d.name, d.line, QStringLiteral("\"%1\" is not a supported client directive").arg(d.name));
    case Kind::InlineOnly:
        if (d.name == QLatin1String("connection")) {
            if (!d.isInline)
                return makeError(EK::Syntax, d.name, d.line, QStringLiteral("\"connection\" must be a <connection> block"));
            if (inConnection)
                return makeError(EK::Syntax, d.name, d.line, QStringLiteral("<connection> blocks cannot be nested"));
            for (const OpenVPNDirective &c : d.children)
                if (auto err = checkDirective(c, true))
                    return err;
            return std::nullopt;
        }
        // openvpn takes the key passphrase only from a file or a prompt.
        if (d.name == QLatin1String("askpass")) {
            if (d.isInline)
                return makeError(EK::Syntax, d.name, d.line, QStringLiteral("\"askpass\" cannot be an inline block"));
            if (!d.args.isEmpty())
                return makeError(EK::FilePath, d.name, d.line,
                    QStringLiteral("\"askpass\" names a file; leave the argument out and the passphrase is asked for"));
            break;
        }
        // "dh none" turns Diffie-Hellman off; it names no file.
        if (d.name == QLatin1String("dh") && d.args == QStringList{QStringLiteral("none")})
            break;
        if (!d.isInline && !(d.args.isEmpty() && bareIsPrompt(d.name)))
            return makeError(EK::FilePath, d.name, d.line,
                QStringLiteral("\"%1\" names a file; only an inline <%1> block is accepted").arg(d.name));
        break;
    case Kind::Allowed:
        // Fingerprints come as arguments or as a block of them, never as a file.
        if (d.isInline && d.name != QLatin1String("peer-fingerprint"))
            return makeError(EK::Syntax, d.name, d.line, QStringLiteral("\"%1\" cannot be an inline block").arg(d.name));
        // The proxy directives may name a credentials file in their third argument.
        if (namesProxyCredentialsFile(d))
            return makeError(EK::FilePath, d.name, d.line,
                QStringLiteral("\"http-proxy\" names a credentials file; use an inline <http-proxy-user-pass> block"));
        if (d.name == QLatin1String("socks-proxy") && d.args.size() >= 3)
            return makeError(EK::FilePath, d.name, d.line, QStringLiteral("\"socks-proxy\" names a credentials file"));
        // openvpn would also take a service name ("domain") or "0x50", and
        // bind whatever port that names: the checks below see numbers only.
        if ((d.name == QLatin1String("lport") || d.name == QLatin1String("port") || d.name == QLatin1String("rport"))
            && !d.args.isEmpty() && !isDecimalPort(d.args.first()))
            return makeError(EK::Syntax, d.name, d.line,
                QStringLiteral("\"%1\" takes a port number from 0 to 65535 in decimal digits, not \"%2\"")
                    .arg(d.name, d.args.first().left(40)));
        // openvpn runs as root: a local port below 1024 would take a system service's place.
        if (d.name == QLatin1String("lport") && !d.args.isEmpty() && d.args.first().toUInt() > 0 && d.args.first().toUInt() < 1024)
            return makeError(EK::Forbidden, d.name, d.line,
                QStringLiteral("\"lport\" %1 is a privileged port; use 1024 or above").arg(d.args.first()));
        break;
    }
    if (inConnection && !tables().connectionOk.contains(d.name))
        return makeError(EK::Unknown, d.name, d.line, QStringLiteral("\"%1\" is not allowed inside a <connection> block").arg(d.name));
    return std::nullopt;
}

namespace {

bool isInlineMarker(const OpenVPNDirective &d) {
    return !d.isInline && d.args.size() == 1 && d.args.first().compare(QLatin1String("[inline]"), Qt::CaseInsensitive) == 0;
}

// A line of a file-taking directive that names a file (not a prompt, not
// "dh none", not a marker).
bool namesFileArgument(const OpenVPNDirective &d) {
    if (d.isInline || d.args.isEmpty() || OpenVPNDirectives::kind(d.name) != OpenVPNDirectives::Kind::InlineOnly
        || d.name == QLatin1String("connection"))
        return false;
    if (d.name == QLatin1String("dh") && d.args == QStringList{QStringLiteral("none")})
        return false;
    return !isInlineMarker(d);
}

struct Reviewer {
    OpenVPNDirectives::Review &out;
    bool keep; // false: only the problems and what is dropped are wanted
    QSet<QString> ignoredUnknown; // names given to ignore-unknown-option so far

    void add(QList<OpenVPNDirective> &kept, OpenVPNDirective &&d) {
        if (keep)
            kept.append(std::move(d));
    }

    void drop(const OpenVPNDirective &d, const QString &reason) { out.dropped.append({d.name, d.line, reason}); }

    // Reviews one level (the file, or one <connection> block) into `kept`.
    void run(const QList<OpenVPNDirective> &list, bool inConnection, QList<OpenVPNDirective> &kept) {
        QHash<QString, int> lastBlockLine; // tag -> line of its last block on this level
        for (const OpenVPNDirective &d : list)
            if (d.isInline)
                lastBlockLine.insert(d.name, d.line);
        for (OpenVPNDirective d : list) {
            if (d.name == QLatin1String("setenv") && !d.isInline && d.args.size() >= 2 && d.args.at(0) == QLatin1String("opt")) {
                // "setenv opt X …" is X, which openvpn skips when it does not know it.
                OpenVPNDirective inner = d;
                inner.name = d.args.at(1).startsWith(QLatin1String("--")) ? d.args.at(1).mid(2) : d.args.at(1);
                inner.args = d.args.mid(2);
                const auto k = OpenVPNDirectives::kind(inner.name);
                if (k == OpenVPNDirectives::Kind::Unknown) {
                    drop(inner, QStringLiteral("marked optional with \"setenv opt\" and not supported"));
                    continue;
                }
                d = inner;
            }
            if (d.name == QLatin1String("ignore-unknown-option") && !d.isInline)
                for (const QString &a : d.args)
                    ignoredUnknown.insert(a);
            // Some exporters write "ca [inline]" next to the <ca> block. openvpn
            // would look for a file of that name, so the marker line goes.
            if (isInlineMarker(d) && OpenVPNDirectives::kind(d.name) == OpenVPNDirectives::Kind::InlineOnly
                && lastBlockLine.contains(d.name))
                continue;
            const auto k = OpenVPNDirectives::kind(d.name);
            if (k == OpenVPNDirectives::Kind::Dropped) {
                drop(d, OpenVPNDirectives::droppedReason(d.name));
                continue;
            }
            if (k == OpenVPNDirectives::Kind::Unknown && ignoredUnknown.contains(d.name)) {
                drop(d, QStringLiteral("named by \"ignore-unknown-option\" and not supported"));
                continue;
            }
            // openvpn uses the last of two definitions, so a file line that a
            // later block of the same directive overrides is never opened.
            if (namesFileArgument(d) && lastBlockLine.value(d.name) > d.line) {
                drop(d, QStringLiteral("overridden by the <%1> block on line %2").arg(d.name).arg(lastBlockLine.value(d.name)));
                continue;
            }
            // With inline proxy credentials openvpn never opens the named
            // file; the third argument only turns on sending them.
            if (OpenVPNDirectives::namesProxyCredentialsFile(d) && lastBlockLine.contains(QStringLiteral("http-proxy-user-pass"))) {
                d.args[2] = QStringLiteral("stdin");
                add(kept, std::move(d));
                continue;
            }
            if (d.isInline && d.name == QLatin1String("connection") && !inConnection) {
                OpenVPNDirective block = d;
                block.children.clear();
                run(d.children, true, block.children);
                add(kept, std::move(block));
                continue;
            }
            if (auto err = OpenVPNDirectives::checkDirective(d, inConnection)) {
                out.errors.append(*err);
                continue;
            }
            add(kept, std::move(d));
        }
    }
};

} // namespace

OpenVPNDirectives::Review OpenVPNDirectives::review(const QString &text) {
    return review(parse(text));
}

OpenVPNDirectives::Review OpenVPNDirectives::review(const Result &parsed, bool keepDirectives) {
    Review out;
    if (!parsed.ok()) {
        out.errors.append(*parsed.error);
        return out;
    }
    Reviewer reviewer{out, keepDirectives, {}};
    reviewer.run(parsed.directives, false, out.directives);
    return out;
}

OpenVPNDirectives::Result OpenVPNDirectives::check(const QString &text) {
    Review rv = review(text);
    Result r;
    if (!rv.ok())
        r.error = rv.errors.first();
    else
        r.directives = std::move(rv.directives);
    return r;
}

const QStringList &OpenVPNDirectives::allowedDirectives() { return tables().allowedList; }
const QStringList &OpenVPNDirectives::forbiddenDirectives() { return tables().forbiddenList; }
const QStringList &OpenVPNDirectives::droppedDirectives() { return tables().droppedList; }

bool OpenVPNDirectives::namesProxyCredentialsFile(const OpenVPNDirective &d) {
    return d.name == QLatin1String("http-proxy") && !d.isInline && d.args.size() >= 3
        && d.args.at(2) != QLatin1String("auto") && d.args.at(2) != QLatin1String("auto-nct");
}

QString OpenVPNDirectives::droppedReason(const QString &name) {
    return tables().dropped.value(name);
}
const QStringList &OpenVPNDirectives::fileDirectives() { return tables().inlineList; }
const QStringList &OpenVPNDirectives::inlineTags() { return tables().inlineTags; }

OpenVPNDirectives::Rendered OpenVPNDirectives::render(const QList<OpenVPNDirective> &directives) {
    Rendered r;
    QByteArray out;
    if (auto err = renderInto(directives, out, false)) {
        r.error = err;
        return r;
    }
    r.text = QString::fromUtf8(out);
    return r;
}

} // namespace tovi
