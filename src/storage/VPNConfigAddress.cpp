/*
 * Finds the server address in OpenVPN and WireGuard texts and swaps in a new one, leaving the rest
 * of each line as it was. For OpenVPN, the text is split at line feeds, tokenized, and the host
 * and port tokens of each remote line are replaced by their offsets. For WireGuard, the same is
 * done with the value range of each Endpoint line. New and existing addresses pass through the
 * same parser, and bad input leaves as a FailureError, which only the host name lookup turns into
 * an empty result.
 */
#include "storage/VPNConfigAddress.h"

#include <QStringView>
#include <arpa/inet.h>

namespace tovi::VPNConfigAddress {

namespace {

[[noreturn]] void fail(Failure f) {
    throw FailureError(f);
}

QString replaceRange(const QString &line, Range r, const QString &with) {
    QString out = line;
    out.replace(r.start, r.length(), with);
    return out;
}

bool isZoneChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '.'
        || u == '-';
}

// inet_pton stops at the first NUL, so text with one inside is refused beforehand; otherwise only
// the part before it would be checked.
bool validIPv6(const QString &text) {
    in6_addr addr{};
    const QByteArray bytes = text.toUtf8();
    if (bytes.contains('\0'))
        return false;
    return inet_pton(AF_INET6, bytes.constData(), &addr) == 1;
}

// Accepts a name, an IPv4 text or an unbracketed IPv6 text. A colon means IPv6, and only then may
// a zone follow: "fe80::1%eth0" is checked as "fe80::1" plus the zone "eth0", while "fe80::1%" and
// "name%eth0" fail.
void checkHost(const QString &host) {
    if (host.isEmpty())
        fail(Failure::invalidAddress);
    // rewrite() puts the host into the line without quotes, so characters that would split, quote
    // or comment out part of that line are refused.
    static const QString forbidden = QStringLiteral("[]#;\"'\\/=< >");
    for (QChar c : host)
        if (c.isSpace() || forbidden.contains(c))
            fail(Failure::invalidAddress);
    if (host.contains(u':')) {
        const QStringList parts = host.split(u'%');
        if (parts.size() > 2 || !validIPv6(parts.at(0)))
            fail(Failure::invalidAddress);
        if (parts.size() == 2) {
            if (parts.at(1).isEmpty())
                fail(Failure::invalidAddress);
            for (QChar c : parts.at(1))
                if (!isZoneChar(c))
                    fail(Failure::invalidAddress);
        }
    } else if (host.contains(u'%')) {
        fail(Failure::invalidAddress);
    }
}

// Five digits at most keep toInt() within range before the 1 to 65535 test. Leading zeros pass, so
// "00080" counts as 80 but stays as written.
void checkPort(const QString &port) {
    if (port.isEmpty() || port.size() > 5)
        fail(Failure::invalidAddress);
    for (QChar c : port)
        if (c < u'0' || c > u'9')
            fail(Failure::invalidAddress);
    const int n = port.toInt();
    if (n < 1 || n > 65535)
        fail(Failure::invalidAddress);
}

bool isBlank(char32_t c) {
    return c == U' ' || QChar::category(c) == QChar::Separator_Space;
}

QString trimWhitespace(const QString &s) {
    return s.trimmed(); // white space and line ends, CR included
}

} // namespace

const char *FailureError::what() const noexcept {
    return failure == Failure::invalidAddress ? "invalidAddress" : "invalidConfig";
}

bool isControlCharacter(char32_t c) {
    const auto cat = QChar::category(c);
    return cat == QChar::Other_Control || cat == QChar::Other_Format;
}

// Works on whole code points, so a surrogate pair reaches the predicate as one character rather
// than two halves.
bool containsAny(const QString &text, bool (*inSet)(char32_t)) {
    const auto ucs4 = text.toUcs4();
    for (char32_t c : ucs4)
        if (inSet(c))
            return true;
    return false;
}

// Splits one line into words, honouring quotes and backslashes. The ranges index the raw line, not
// the cleaned values: in `remote "a b" 1194` the second token has the value `a b` and the range 7
// to 12, so replacing it removes the quotes as well. An unclosed quote or a backslash at the very
// end throws invalidConfig.
QList<Token> tokenize(const QString &line) {
    QList<Token> tokens;
    bool escape = false;
    QChar quote;
    bool open = false;
    Token current;
    auto startToken = [&](qsizetype at) {
        if (!open) {
            open = true;
            current = Token{{}, {at, at}};
        }
    };
    auto endToken = [&](qsizetype endAt) {
        if (open) {
            current.range.end = endAt;
            tokens << current;
            open = false;
        }
    };
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (escape) {
            current.value += c;
            escape = false;
            continue;
        }
        if (c == u'\\') {
            if (i == line.size() - 1)
                fail(Failure::invalidConfig);
            escape = true;
            startToken(i);
            continue;
        }
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                current.value += c;
            continue;
        }
        if (c == u'"' || c == u'\'') {
            quote = c;
            startToken(i);
            continue;
        }
        // Reached only outside quotes and escapes. The comment sign ends the line even in the
        // middle of a word, and the endToken() after the loop closes that word just before it.
        if (c == u'#' || c == u';')
            break;
        if (c.isSpace()) {
            endToken(i);
            continue;
        }
        startToken(i);
        current.value += c;
    }
    if (!quote.isNull())
        fail(Failure::invalidConfig);
    endToken(i);
    return tokens;
}

// Control characters are refused before trimming, so a trailing CR or tab is an error here and
// callers must cut it off first. One colon separates host and port; several without brackets are
// read as a bare IPv6 host, so "2001:db8::1" has no port while "[2001:db8::1]:443" has one.
// "name:" gives a present but empty port, which checkPort() rejects.
HostPort parse(const QString &address) {
    if (containsAny(address, isControlCharacter))
        fail(Failure::invalidAddress);
    qsizetype b = 0, e = address.size();
    while (b < e && isBlank(address.at(b).unicode()))
        ++b;
    while (e > b && isBlank(address.at(e - 1).unicode()))
        --e;
    const QString text = address.mid(b, e - b);

    HostPort out;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            fail(Failure::invalidAddress);
        out.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                fail(Failure::invalidAddress);
            out.port = rest.mid(1);
        }
        if (!out.host.contains(u':'))
            fail(Failure::invalidAddress);
    } else if (text.count(u':') == 1) {
        const qsizetype colon = text.indexOf(u':');
        out.host = text.left(colon);
        out.port = text.mid(colon + 1);
    } else {
        out.host = text;
    }
    checkHost(out.host);
    if (out.port)
        checkPort(*out.port);
    return out;
}

QString hostPort(const QString &host, const std::optional<QString> &port) {
    if (!port)
        return host;
    if (host.contains(u':'))
        return u'[' + host + QStringLiteral("]:") + *port;
    return host + u':' + *port;
}

// Offsets refer to the full line, without surrounding white space or comment. For "Endpoint = a:1
// # x" the "#" is at 15 and the result is 11 to 14.
std::optional<Range> endpointValueRange(const QString &line) {
    qsizetype cut = line.indexOf(u'#');
    if (cut < 0)
        cut = line.size();
    if (cut == 0)
        return std::nullopt;
    const QStringView rest = QStringView(line).left(cut);
    const qsizetype eq = rest.indexOf(u'=');
    if (eq < 0)
        return std::nullopt;
    if (trimBlanksTabs(rest.left(eq).toString()).toLower() != QLatin1String("endpoint"))
        return std::nullopt;
    qsizetype b = eq + 1, e = cut;
    while (b < e && rest.at(b).isSpace())
        ++b;
    while (e > b && rest.at(e - 1).isSpace())
        --e;
    // An empty value still yields a range, of length zero, so that endpointHost() can tell an
    // empty Endpoint from a missing one.
    if (b == e)
        return Range{cut, cut};
    return Range{b, e};
}

std::optional<QString> endpointHost(const QString &config) {
    for (const QString &line : config.split(u'\n')) {
        if (const auto r = endpointValueRange(line))
            return line.mid(r->start, r->length());
    }
    return std::nullopt;
}

std::optional<QString> endpointHostName(const QString &config) {
    const auto value = endpointHost(config);
    if (!value || value->isEmpty())
        return std::nullopt;
    try {
        return parse(*value).host;
    } catch (const FailureError &) {
        return std::nullopt;
    }
}

// Takes the keyword, a host, and optionally a port and one more word, which is not examined. With
// only a host, a port glued to it as in "a:1194" is an error.
HostPort address(const QList<Token> &tokens) {
    if (tokens.size() < 2 || tokens.size() > 4)
        fail(Failure::invalidConfig);
    if (tokens.size() == 2) {
        HostPort hp = parse(tokens.at(1).value);
        if (hp.port)
            fail(Failure::invalidConfig);
        return hp;
    }
    QString host = tokens.at(1).value;
    // Without brackets, joining "::1" and "1194" would read as one longer IPv6 text; "[::1]:1194"
    // keeps them apart.
    if (host.contains(u':') && !host.startsWith(u'['))
        host = u'[' + host + u']';
    return parse(host + u':' + tokens.at(2).value);
}

// Collects remote lines at top level and inside connection blocks. Any other block is skipped up
// to its closing tag without tokenizing, because its content may hold quotes or backslashes that
// tokenize() would reject. Nested, unmatched or unclosed blocks throw.
QList<Remote> remotes(const QString &config) {
    QList<Remote> out;
    bool inConnection = false;
    QString skipping;
    const QStringList lines = config.split(u'\n');
    for (int index = 0; index < lines.size(); ++index) {
        const QString &line = lines.at(index);
        if (!skipping.isEmpty()) {
            if (trimWhitespace(line) == QStringLiteral("</") + skipping + u'>')
                skipping.clear();
            continue;
        }
        const QList<Token> tokens = tokenize(line);
        if (tokens.isEmpty())
            continue;
        const QString &first = tokens.at(0).value;
        if (first.startsWith(u'<') && first.endsWith(u'>')) {
            if (tokens.size() != 1)
                fail(Failure::invalidConfig);
            if (first == QLatin1String("<connection>")) {
                if (inConnection)
                    fail(Failure::invalidConfig);
                inConnection = true;
            } else if (first == QLatin1String("</connection>")) {
                if (!inConnection)
                    fail(Failure::invalidConfig);
                inConnection = false;
            } else if (first.startsWith(QLatin1String("</")) || first.size() <= 2) {
                fail(Failure::invalidConfig);
            } else {
                skipping = first.mid(1, first.size() - 2);
            }
            continue;
        }
        if (first == QLatin1String("remote")) {
            // Called only for its checks; a malformed remote line throws here, before rewrite()
            // changes anything.
            address(tokens);
            out << Remote{index, tokens};
        }
    }
    if (inConnection || !skipping.isEmpty())
        fail(Failure::invalidConfig);
    return out;
}

// Every remote or Endpoint line gets the new host, and the first one decides serverAddress. The
// work is done on copies, so a throw leaves the given profile unchanged.
VPNProfile rewrite(const VPNProfile &profile, const QString &addressText) {
    const HostPort next = parse(addressText);
    // Must split exactly as remotes() does, since Remote::index points into this list. A CR stays
    // at the end of its line and survives the join.
    QStringList lines = profile.rawConfig.split(u'\n');
    std::optional<QString> server;

    if (profile.protocolType == VPNProtocol::openVPN) {
        const QList<Remote> found = remotes(profile.rawConfig);
        if (found.isEmpty())
            fail(Failure::invalidConfig);
        for (const Remote &r : found) {
            const HostPort current = address(r.tokens);
            QString line = lines.at(r.index);
            // Later ranges first, so earlier offsets stay valid.
            if (next.port) {
                if (r.tokens.size() >= 3)
                    line = replaceRange(line, r.tokens.at(2).range, *next.port);
                else
                    line.insert(r.tokens.at(1).range.end, u' ' + *next.port);
            }
            line = replaceRange(line, r.tokens.at(1).range, next.host);
            lines[r.index] = line;
            if (!server)
                server = hostPort(next.host, next.port ? next.port : current.port);
        }
    } else {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const auto range = endpointValueRange(lines.at(i));
            if (!range)
                continue;
            const HostPort current = parse(lines.at(i).mid(range->start, range->length()));
            // Without a new port the line keeps its own: "a.example:51820" with the new address
            // "b.example" becomes "b.example:51820". If neither has one, the rewrite fails.
            const std::optional<QString> port = next.port ? next.port : current.port;
            if (!port)
                fail(Failure::invalidConfig);
            const QString value = hostPort(next.host, port);
            lines[i] = replaceRange(lines.at(i), *range, value);
            if (!server)
                server = value;
        }
        if (!server)
            fail(Failure::invalidConfig);
    }
    VPNProfile out = profile;
    out.serverAddress = *server;
    out.rawConfig = lines.join(u'\n');
    return out;
}

} // namespace tovi::VPNConfigAddress
