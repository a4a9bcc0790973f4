#include "nodes/HostedWGConfig.h"

#include <QByteArray>
#include <QSet>
#include <algorithm>
#include <arpa/inet.h>

namespace tovi {

namespace {

bool isSpaceOrTab(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString trimmed(const QString &s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isSpaceOrTab(s.at(b)))
        ++b;
    while (e > b && isSpaceOrTab(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}

bool controlCharactersAllowed(const QString &text) {
    const QList<uint> scalars = text.toUcs4();
    for (qsizetype i = 0; i < scalars.size(); ++i) {
        const uint c = scalars.at(i);
        if (c == 0x09 || c == 0x0A)
            continue;
        if (c == 0x0D) {
            if (i + 1 < scalars.size() && scalars.at(i + 1) == 0x0A)
                continue;
            return false;
        }
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
            return false;
    }
    return true;
}

bool isKeyText(const QString &text) {
    const QByteArray ascii = text.toLatin1();
    if (QString::fromLatin1(ascii) != text)
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64() == ascii;
}

std::optional<qint64> parseInteger(const QString &text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j)
        if (text.at(j) < u'0' || text.at(j) > u'9')
            return std::nullopt;
    bool ok = false;
    const QString digits = (negative ? QStringLiteral("-") : QString()) + text.mid(i);
    const qint64 v = digits.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

bool isAddress(const QString &text, int family) {
    const QByteArray bytes = text.toUtf8();
    unsigned char buf[16];
    return inet_pton(family, bytes.constData(), buf) == 1;
}

bool isPrefix(const QString &text) {
    const QStringList parts = text.split(u'/');
    if (parts.size() != 2 || parts.at(1).isEmpty())
        return false;
    const auto n = parseInteger(parts.at(1));
    if (!n || *n < 0 || QString::number(*n) != parts.at(1))
        return false;
    if (isAddress(parts.at(0), AF_INET))
        return *n <= 32;
    return isAddress(parts.at(0), AF_INET6) && *n <= 128;
}

bool isPort(const QString &text) {
    const auto n = parseInteger(text);
    return !text.isEmpty() && n && QString::number(*n) == text && *n >= 1 && *n <= 65535;
}

bool isEndpoint(const QString &text) {
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0 || close + 2 >= text.size() || text.at(close + 1) != u':')
            return false;
        return isAddress(text.mid(1, close - 1), AF_INET6) && isPort(text.mid(close + 2));
    }
    const QStringList parts = text.split(u':');
    return parts.size() == 2 && isAddress(parts.at(0), AF_INET) && isPort(parts.at(1));
}

QStringList list(const QString &value) {
    QStringList out;
    for (const QString &piece : value.split(u',', Qt::SkipEmptyParts))
        out << trimmed(piece);
    return out;
}

// The line ends a text editor would honour, not only "\n".
bool isNewline(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QStringList splitAtNewlines(const QString &text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isNewline(text.at(i))) {
            lines << text.mid(start, i - start);
            start = i + 1;
        }
    }
    lines << text.mid(start);
    return lines;
}

QString trimmedOfNewlinesToo(const QString &s) {
    const auto drop = [](QChar c) { return isSpaceOrTab(c) || isNewline(c); };
    qsizetype b = 0, e = s.size();
    while (b < e && drop(s.at(b)))
        ++b;
    while (e > b && drop(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}

} // namespace

QString hostedwg::trimBlanks(const QString &text) { return trimmed(text); }
QStringList hostedwg::splitAtNewlines(const QString &text) { return tovi::splitAtNewlines(text); }

namespace {

std::optional<qint64> integerIn(const QString &text, qint64 lo, qint64 hi) {
    const auto n = parseInteger(text);
    if (!n || *n < lo || *n > hi)
        return std::nullopt;
    return n;
}

} // namespace

std::optional<HostedWGConfig> parseHostedWGConfig(const QString &text) {
    if (!controlCharactersAllowed(text))
        return std::nullopt;
    static const QSet<QString> interfaceKeys{"privatekey", "address", "dns", "mtu"};
    static const QSet<QString> peerKeys{"publickey", "presharedkey", "allowedips", "endpoint", "persistentkeepalive"};
    QHash<QString, QString> iface, peer;
    QHash<QString, QString> *section = nullptr;
    bool sawInterface = false, sawPeer = false;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        line = trimmed(line);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QString lower = line.toLower();
        if (lower == QLatin1String("[interface]") || lower == QLatin1String("[peer]")) {
            bool &seen = lower == QLatin1String("[peer]") ? sawPeer : sawInterface;
            if (seen)
                return std::nullopt;
            seen = true;
            section = lower == QLatin1String("[peer]") ? &peer : &iface;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!section || eq < 0)
            return std::nullopt;
        const QString key = trimmed(line.left(eq)).toLower();
        const QString value = trimmed(line.mid(eq + 1));
        const QSet<QString> &allowed = section == &peer ? peerKeys : interfaceKeys;
        if (value.isEmpty() || !allowed.contains(key) || section->contains(key))
            return std::nullopt;
        section->insert(key, value);
    }
    if (!sawInterface || !sawPeer)
        return std::nullopt;

    if (iface.contains("privatekey") && !isKeyText(iface.value("privatekey")))
        return std::nullopt;
    if (iface.contains("dns"))
        for (const QString &a : list(iface.value("dns")))
            if (!isAddress(a, AF_INET) && !isAddress(a, AF_INET6))
                return std::nullopt;
    if (iface.contains("mtu") && !integerIn(iface.value("mtu"), 576, 65535))
        return std::nullopt;
    const QStringList addresses = list(iface.value("address"));
    if (addresses.isEmpty())
        return std::nullopt;
    for (const QString &a : addresses)
        if (!isPrefix(a))
            return std::nullopt;

    HostedWGConfig out;
    out.addresses = addresses;
    if (!peer.contains("publickey") || !isKeyText(peer.value("publickey")))
        return std::nullopt;
    out.publicKey = peer.value("publickey");
    if (peer.contains("presharedkey")) {
        if (!isKeyText(peer.value("presharedkey")))
            return std::nullopt;
        out.presharedKey = peer.value("presharedkey");
    }
    out.allowedIPs = list(peer.value("allowedips"));
    for (const QString &a : std::as_const(out.allowedIPs))
        if (!isPrefix(a))
            return std::nullopt;
    if (peer.contains("endpoint")) {
        if (!isEndpoint(peer.value("endpoint")))
            return std::nullopt;
        out.endpoint = peer.value("endpoint");
    }
    if (peer.contains("persistentkeepalive")) {
        out.keepalive = integerIn(peer.value("persistentkeepalive"), 0, 65535);
        if (!out.keepalive)
            return std::nullopt;
    }
    return out;
}

QString stripPrivateKeyLines(const QString &text) {
    QStringList kept;
    for (const QString &line : splitAtNewlines(text))
        if (!trimmed(line).toLower().startsWith(QLatin1String("privatekey")))
            kept << line;
    return kept.join(u'\n');
}

bool isFullTunnelConfig(const QString &text) {
    for (const QString &line : splitAtNewlines(text)) {
        const QString test = trimmed(line).toLower();
        const qsizetype eq = line.indexOf(u'=');
        if (test.startsWith(QLatin1String("allowedips")) && eq >= 0
            && list(line.mid(eq + 1)).contains(QLatin1String("0.0.0.0/0")))
            return true;
    }
    return false;
}

bool hasIPv4OnlyDefaultRoute(const QString &text) {
    for (const QString &raw : text.split(u'\n')) {
        const QString line = trimmedOfNewlinesToo(raw);
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0 || trimmed(line.left(eq)).toLower() != QLatin1String("allowedips"))
            continue;
        const QStringList routes = list(line.mid(eq + 1));
        if (routes.contains(QLatin1String("0.0.0.0/0")) && !routes.contains(QLatin1String("::/0")))
            return true;
    }
    return false;
}

std::optional<QString> interfacePrivateKey(const QString &text) {
    if (!controlCharactersAllowed(text))
        return std::nullopt;
    QString section;
    std::optional<QString> candidate;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        line = trimmed(line);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            section = line.toLower();
            continue;
        }
        if (section != QLatin1String("[interface]"))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0 || trimmed(line.left(eq)).toLower() != QLatin1String("privatekey"))
            continue;
        if (candidate)
            return std::nullopt; // two keys: neither is the interface's
        candidate = trimmed(line.mid(eq + 1));
    }
    if (!candidate || !isKeyText(*candidate))
        return std::nullopt;
    return candidate;
}

namespace {
quint64 counter(const QString &text) {
    QString digits = text;
    if (digits.startsWith(u'+')) {
        digits.remove(0, 1);
    } else if (digits.startsWith(u'-')) {
        digits.remove(0, 1);
        // "-0…0" is zero; any other negative is unreadable.
        for (QChar c : std::as_const(digits))
            if (c != u'0')
                return 0;
    }
    if (digits.isEmpty())
        return 0;
    for (QChar c : std::as_const(digits))
        if (c < u'0' || c > u'9')
            return 0;
    bool ok = false;
    const quint64 v = digits.toULongLong(&ok, 10);
    return ok ? v : 0;
}
} // namespace

QHash<QString, WireGuardRuntimePeer> parseWireGuardPeers(const QString &text) {
    static const QLatin1String handshakeKey("last_handshake_time_sec=");
    static const QLatin1String keepaliveKey("persistent_keepalive_interval=");
    QHash<QString, WireGuardRuntimePeer> out;
    std::optional<QString> key;
    WireGuardRuntimePeer peer;
    for (const QString &raw : text.split(u'\n', Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1String("public_key="))) {
            if (key)
                out.insert(*key, peer);
            key = line.mid(11).toLower();
            peer = {};
        } else if (line.startsWith(QLatin1String("rx_bytes="))) {
            peer.received = counter(line.mid(9));
        } else if (line.startsWith(QLatin1String("tx_bytes="))) {
            peer.sent = counter(line.mid(9));
        } else if (line.startsWith(handshakeKey)) {
            peer.lastHandshake = counter(line.mid(handshakeKey.size()));
        } else if (line.startsWith(QLatin1String("allowed_ip="))) {
            peer.allowedIPs.append(line.mid(11));
        } else if (line.startsWith(keepaliveKey)) {
            peer.keepalive = int(std::min<quint64>(counter(line.mid(keepaliveKey.size())), 65535));
        }
    }
    if (key)
        out.insert(*key, peer);
    return out;
}

QHash<QString, std::pair<quint64, quint64>> parseWireGuardStats(const QString &text) {
    QHash<QString, std::pair<quint64, quint64>> out;
    const QHash<QString, WireGuardRuntimePeer> peers = parseWireGuardPeers(text);
    for (auto it = peers.cbegin(); it != peers.cend(); ++it)
        out.insert(it.key(), {it->received, it->sent});
    return out;
}

} // namespace tovi
