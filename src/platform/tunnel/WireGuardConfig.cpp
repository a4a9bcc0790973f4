/*
 * Turns wg-quick style text into a checked structure and writes that structure back out as text.
 * parse() walks the lines in order, remembers the current section, resolves a key to its
 * allow-listed spelling and hands the value to a shape check such as isKey(), normaliseCidr() or
 * parseNumber(); the first problem ends it with an error and no configuration. parse() and
 * forbiddenLines() share the forbidden-key helpers, so both refuse in the same words. On the way
 * out, toText() writes the interface part itself and takes the peer part from toWgSetconf(). The
 * only state kept between calls is constant key lists and compiled patterns.
 */
#include "platform/tunnel/WireGuardConfig.h"

#include <QHostAddress>
#include <algorithm>
#include <QRegularExpression>

namespace tovi {

namespace wireguard {

// Checks the length, then the alphabet, then decodes. 32 bytes encode to 44 Base64 characters with
// exactly one "=" at the end: 11 groups of 3 bytes make 33, less one for the padding. Unpadded
// text and text ending in "==" are refused.
bool isKey(const QString &text) {
    if (text.size() != 44 || !text.endsWith(QLatin1Char('=')))
        return false;
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9+/]{43}=$"));
    if (!re.match(text).hasMatch())
        return false;
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32;
}

// The isKey() check comes first because the plain fromBase64() call below skips characters it does
// not know instead of failing. A valid key gives 64 hex digits.
QString keyToHex(const QString &base64) {
    if (!isKey(base64))
        return {};
    return QString::fromLatin1(QByteArray::fromBase64(base64.toLatin1()).toHex());
}

// Normalises first, so the slash and the prefix can be relied on below; a bare address counts as a
// single host (/32 or /128) and comes back as that.
QString networkOf(const QString &cidr) {
    const auto n = normaliseCidr(cidr);
    if (!n)
        return {};
    const qsizetype slash = n->indexOf(QLatin1Char('/'));
    const int prefix = n->mid(slash + 1).toInt();
    QHostAddress addr(n->left(slash));
    if (addr.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
        addr.setAddress(addr.toIPv4Address() & mask);
    } else {
        Q_IPV6ADDR bytes = addr.toIPv6Address();
        for (int i = 0; i < 16; ++i) {
            // The number of prefix bits that fall into byte i, from 0 to 8. With /61, bytes 0 to 6
            // keep 8 bits, byte 7 keeps 61 - 56 = 5 and the rest keep none.
            const int keep = std::clamp(prefix - i * 8, 0, 8);
            // Shifting 0xff00 right and taking the low byte yields a mask with the top `keep` bits
            // set: 5 gives 0x07f8, cut to 0xf8; 0 gives 0x00 and 8 gives 0xff.
            bytes[i] &= quint8(0xff00 >> keep);
        }
        addr.setAddress(bytes);
    }
    return addr.toString() + QLatin1Char('/') + QString::number(prefix);
}

std::optional<QString> normaliseCidr(const QString &text, bool requirePrefix) {
    const QString t = text.trimmed();
    const qsizetype slash = t.indexOf(QLatin1Char('/'));
    const QString addrText = slash < 0 ? t : t.left(slash);
    // A "%" introduces an IPv6 scope such as an interface name, which QHostAddress would accept;
    // it has no place in a CIDR.
    if (addrText.isEmpty() || addrText.contains(QLatin1Char('%')))
        return std::nullopt;
    QHostAddress addr;
    if (!addr.setAddress(addrText))
        return std::nullopt;
    const bool v4 = addr.protocol() == QAbstractSocket::IPv4Protocol;
    if (!v4 && addr.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    // Dotted quads only: QHostAddress also accepts forms like "10.1" or "1".
    if (v4 && addrText.count(QLatin1Char('.')) != 3)
        return std::nullopt;
    const int maxPrefix = v4 ? 32 : 128;
    // Without a slash the full length stands, so a bare address means exactly one host.
    int prefix = maxPrefix;
    if (slash >= 0) {
        const QString p = t.mid(slash + 1);
        // At most three digits, so toInt() cannot overflow. This also refuses an empty prefix, a
        // sign, a space after the slash and a second slash ("24/5").
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
        if (!digits.match(p).hasMatch())
            return std::nullopt;
        prefix = p.toInt();
        if (prefix > maxPrefix)
            return std::nullopt;
    } else if (requirePrefix) {
        return std::nullopt;
    }
    return addr.toString() + QLatin1Char('/') + QString::number(prefix);
}

// Splits the text into host and port by its form, checks the host in the matching branch and the
// port at the end for both. The host is only checked for shape; no name is looked up.
bool isEndpoint(const QString &text) {
    QString host;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        // For "[fd00::1]:51820" the closing bracket is at index 8, so the host is the 7 characters
        // from index 1 and the port starts at index 10. mid() past the end gives an empty string,
        // so "[fd00::1]" without a port fails the colon test.
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || text.mid(close + 1, 1) != QLatin1String(":"))
            return false;
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
        QHostAddress a;
        if (!a.setAddress(host) || a.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        // The last colon separates the port. An IPv6 address without brackets leaves colons in the
        // host part, which the host pattern refuses, so it cannot be split in the wrong place.
        // Index 0 would mean an empty host.
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
            return false;
        host = text.left(colon);
        port = text.mid(colon + 1);
        static const QRegularExpression hostRe(
            QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*\\.?$"));
        if (host.size() > 253 || !hostRe.match(host).hasMatch())
            return false;
    }
    static const QRegularExpression portRe(QStringLiteral("^[0-9]{1,5}$"));
    if (!portRe.match(port).hasMatch())
        return false;
    // Five digits can reach 99999, hence the range check. Port 0 is refused here, as a peer cannot
    // be reached on it, though ListenPort accepts it.
    const int p = port.toInt();
    return p >= 1 && p <= 65535;
}

} // namespace wireguard

QString WireGuardPeer::publicKeyHex() const { return wireguard::keyToHex(publicKey); }

// Matched without regard to case by forbiddenKey(), whose result is the spelling given here. These
// names must stay out of the two allow-lists below.
const QStringList &WireGuardConfig::forbiddenKeys() {
    static const QStringList keys{QStringLiteral("PreUp"), QStringLiteral("PostUp"), QStringLiteral("PreDown"),
                                  QStringLiteral("PostDown"), QStringLiteral("SaveConfig")};
    return keys;
}

// Allow-list for [Interface]. parse() needs a branch for each name here: one added without a
// branch would be accepted and its value silently dropped.
const QStringList &WireGuardConfig::interfaceKeys() {
    static const QStringList keys{QStringLiteral("PrivateKey"), QStringLiteral("ListenPort"), QStringLiteral("FwMark"),
                                  QStringLiteral("Address"),    QStringLiteral("DNS"),        QStringLiteral("MTU"),
                                  QStringLiteral("Table")};
    return keys;
}

// Allow-list for [Peer], with the same tie to the branches in parse().
const QStringList &WireGuardConfig::peerKeys() {
    static const QStringList keys{QStringLiteral("PublicKey"), QStringLiteral("PresharedKey"),
                                  QStringLiteral("AllowedIPs"), QStringLiteral("Endpoint"),
                                  QStringLiteral("PersistentKeepalive")};
    return keys;
}

namespace {

// Returns the spelling from the list, so "privatekey" becomes "PrivateKey" and parse() can compare
// keys exactly afterwards. Empty means the key is unknown in that section.
QString canonicalKey(const QString &key, const QStringList &allowed) {
    for (const QString &k : allowed)
        if (k.compare(key, Qt::CaseInsensitive) == 0)
            return k;
    return {};
}

// Reads a whole number within min and max, both included. Text that matches neither pattern leaves
// `ok` false and so ends as no value.
std::optional<qint64> parseNumber(const QString &v, qint64 min, qint64 max, bool allowHex = false) {
    bool ok = false;
    qint64 n = 0;
    // A sign and leading zeros as a self-hosted node may write them ("+25",
    // "-0", "0001420"); the value itself stays within ten digits.
    static const QRegularExpression dec(QStringLiteral("^([+-]?)0*([0-9]{1,10})$"));
    static const QRegularExpression hex(QStringLiteral("^0[xX][0-9A-Fa-f]{1,8}$"));
    if (const auto m = dec.match(v); m.hasMatch()) {
        n = m.captured(2).toLongLong(&ok, 10);
        // The sign is not part of the captured digits, so a negative number must be refused here
        // or "-5" would be read as 5. "-0" passes as 0.
        if (m.captured(1) == QLatin1String("-") && n != 0)
            return std::nullopt;
    } else if (allowHex && hex.match(v).hasMatch())
        n = v.mid(2).toLongLong(&ok, 16);
    if (!ok || n < min || n > max)
        return std::nullopt;
    return n;
}

// Drops empty and blank items, so "a, ,b," gives a and b. A value of only commas or blanks gives
// an empty list, and the caller decides whether that is an error.
QStringList splitList(const QString &v) {
    QStringList out;
    for (const QString &part : v.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString t = part.trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

// Accepts underscores, which the host pattern in isEndpoint() does not. Commas and spaces cannot
// match, so toText() can join the entries with commas and parse() can split them again.
bool isSearchDomain(const QString &v) {
    static const QRegularExpression re(
        QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,62}))*\\.?$"));
    return v.size() <= 253 && re.match(v).hasMatch();
}

QString forbiddenKey(const QString &rawKey) {
    for (const QString &f : WireGuardConfig::forbiddenKeys())
        if (f.compare(rawKey, Qt::CaseInsensitive) == 0)
            return f;
    return {};
}

WireGuardConfigError forbiddenError(int lineNo, const QString &key) {
    return WireGuardConfigError{
        lineNo, key,
        QStringLiteral("Line %1: the key \"%2\" is not allowed (it would run commands or write files)").arg(lineNo).arg(key)};
}

} // namespace

// Reads lines the way parse() does: cut at "#", split at the first "=", trim the key. A
// commented-out "#PostUp = x" is therefore not reported. Sections play no part, and other mistakes
// in the text do not stop the scan.
QList<WireGuardConfigError> WireGuardConfig::forbiddenLines(const QString &text) {
    QList<WireGuardConfigError> out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (const qsizetype hash = line.indexOf(QLatin1Char('#')); hash >= 0)
            line.truncate(hash);
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        if (const QString f = forbiddenKey(line.left(eq).trimmed()); !f.isEmpty())
            out.append(forbiddenError(i + 1, f));
    }
    return out;
}

// Fills a local configuration and hands it over only at the very end, so a refused text never
// yields a partly filled one. A repeated single-value key overwrites the earlier value, while
// Address, DNS and AllowedIPs add to their lists.
WireGuardConfig::Result WireGuardConfig::parse(const QString &text) {
    Result result;
    WireGuardConfig cfg;
    enum class Section { None, Interface, Peer } section = Section::None;
    bool seenInterface = false;
    int peerLine = 0;

    auto fail = [&](int line, const QString &key, const QString &message) {
        result.error = WireGuardConfigError{line, key, message};
        return result;
    };
    // last() is valid here because the section only becomes Peer together with an append to the
    // list. The check must run before a new section starts and once more after the loop, or the
    // final peer would go unchecked.
    auto checkPeerComplete = [&]() -> bool { return section != Section::Peer || !cfg.peers.last().publicKey.isEmpty(); };

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Cutting at any "#" cannot damage a key, since Base64 does not use that character.
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;

        if (line.startsWith(QLatin1Char('['))) {
            if (!checkPeerComplete())
                return fail(peerLine, QStringLiteral("PublicKey"),
                            QStringLiteral("The [Peer] section on line %1 has no PublicKey").arg(peerLine));
            const QString name = line.toLower();
            if (name == QLatin1String("[interface]")) {
                if (seenInterface)
                    return fail(lineNo, {}, QStringLiteral("Line %1: a second [Interface] section is not allowed").arg(lineNo));
                seenInterface = true;
                section = Section::Interface;
            } else if (name == QLatin1String("[peer]")) {
                section = Section::Peer;
                peerLine = lineNo;
                cfg.peers.append(WireGuardPeer{});
            } else {
                return fail(lineNo, {}, QStringLiteral("Line %1: unknown section").arg(lineNo));
            }
            continue;
        }

        // The first "=" separates key and value, so the "=" that ends a Base64 key stays in the
        // value.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return fail(lineNo, {}, QStringLiteral("Line %1 is not of the form Key = Value").arg(lineNo));
        const QString rawKey = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();

        // Comes before the section and allow-list checks, so such a key gets this specific message
        // wherever it stands, and the same one forbiddenLines() gives.
        if (const QString f = forbiddenKey(rawKey); !f.isEmpty()) {
            const WireGuardConfigError e = forbiddenError(lineNo, f);
            return fail(e.line, e.key, e.message);
        }

        if (section == Section::None)
            return fail(lineNo, {}, QStringLiteral("Line %1: a key stands outside of any section").arg(lineNo));

        const bool inInterface = section == Section::Interface;
        // The list depends on the section, so Endpoint under [Interface] counts as unknown.
        const QString key = canonicalKey(rawKey, inInterface ? interfaceKeys() : peerKeys());
        // A stray line may be a pasted secret: only name what looks like a key name.
        static const QRegularExpression keyName(QStringLiteral("^[A-Za-z][A-Za-z0-9_-]{0,31}$"));
        // The error's key stays empty here as well. A pasted WireGuard key alone on a line has its
        // "=" last, which leaves 43 characters as the supposed key name, more than the 32 the
        // pattern allows.
        if (key.isEmpty() && !keyName.match(rawKey).hasMatch())
            return fail(lineNo, {},
                        QStringLiteral("Line %1: unknown key in [%2]")
                            .arg(lineNo)
                            .arg(inInterface ? QStringLiteral("Interface") : QStringLiteral("Peer")));
        if (key.isEmpty())
            return fail(lineNo, rawKey,
                        QStringLiteral("Line %1: unknown key \"%2\" in [%3]")
                            .arg(lineNo)
                            .arg(rawKey, inInterface ? QStringLiteral("Interface") : QStringLiteral("Peer")));

        // Passing both texts in one arg() call keeps a "%1" inside a quoted value from being taken
        // for a placeholder. For private and preshared keys `what` must not quote the value, as it
        // is a secret.
        auto bad = [&](const QString &what) {
            return fail(lineNo, key, QStringLiteral("Line %1: invalid value for \"%2\": %3").arg(lineNo).arg(key, what));
        };

        if (inInterface) {
            WireGuardInterface &itf = cfg.interface;
            if (key == QLatin1String("PrivateKey")) {
                if (!wireguard::isKey(value))
                    return bad(QStringLiteral("not a WireGuard key"));
                itf.privateKey = value;
            } else if (key == QLatin1String("ListenPort")) {
                auto n = parseNumber(value, 0, 65535);
                if (!n)
                    return bad(QStringLiteral("expected a port number"));
                itf.listenPort = int(*n);
            } else if (key == QLatin1String("FwMark")) {
                if (value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
                    itf.fwMark.reset();
                } else {
                    // The only key that may be written in hex: "0x10" is stored as 16 and written
                    // back in decimal. The upper limit is the largest quint32, so the cast below
                    // loses nothing.
                    auto n = parseNumber(value, 0, 0xffffffffLL, true);
                    if (!n)
                        return bad(QStringLiteral("expected a number or off"));
                    // 0 and "off" mean the same and are both stored as absent, so that equal
                    // configurations compare equal. Either one also clears a mark set by an
                    // earlier line.
                    if (*n == 0)
                        itf.fwMark.reset();
                    else
                        itf.fwMark = quint32(*n);
                }
            } else if (key == QLatin1String("Address")) {
                const QStringList items = splitList(value);
                if (items.isEmpty())
                    return bad(QStringLiteral("expected an address"));
                for (const QString &a : items) {
                    auto c = wireguard::normaliseCidr(a);
                    if (!c)
                        return bad(QStringLiteral("\"%1\" is not an address").arg(a));
                    itf.addresses << *c;
                }
            } else if (key == QLatin1String("DNS")) {
                const QStringList items = splitList(value);
                if (items.isEmpty())
                    return bad(QStringLiteral("expected a DNS server"));
                // Digits and dots only is a mistyped address, not a search
                // domain: taking it as one would leave the tunnel without a resolver.
                static const QRegularExpression addressShaped(QStringLiteral("^[0-9.]+$"));
                for (const QString &d : items) {
                    QHostAddress a;
                    const bool parsed = !d.contains(QLatin1Char('%')) && a.setAddress(d) &&
                        (a.protocol() == QAbstractSocket::IPv6Protocol || d.count(QLatin1Char('.')) == 3);
                    if (!parsed && addressShaped.match(d).hasMatch())
                        return bad(QStringLiteral("\"%1\" is not a valid address").arg(d));
                    if (parsed)
                        itf.dnsServers << a.toString();
                    else if (isSearchDomain(d))
                        itf.dnsSearch << d;
                    else
                        return bad(QStringLiteral("\"%1\" is neither an address nor a domain").arg(d));
                }
            } else if (key == QLatin1String("MTU")) {
                auto n = parseNumber(value, 576, 65535);
                if (!n)
                    return bad(QStringLiteral("expected a number from 576 to 65535"));
                itf.mtu = int(*n);
            } else if (key == QLatin1String("Table")) {
                const QString v = value.toLower();
                if (v == QLatin1String("off") || v == QLatin1String("auto")) {
                    itf.table = v;
                } else {
                    // The number is stored as text again, so "007" becomes "7". 0 and 0xffffffff
                    // lie outside the range, and table names other than off and auto are refused.
                    auto n = parseNumber(value, 1, 0xfffffffeLL);
                    if (!n)
                        return bad(QStringLiteral("expected off, auto or a table number"));
                    itf.table = QString::number(*n);
                }
            }
        } else {
            WireGuardPeer &peer = cfg.peers.last();
            if (key == QLatin1String("PublicKey")) {
                if (!wireguard::isKey(value))
                    return bad(QStringLiteral("not a WireGuard key"));
                peer.publicKey = value;
            } else if (key == QLatin1String("PresharedKey")) {
                if (!wireguard::isKey(value))
                    return bad(QStringLiteral("not a WireGuard key"));
                peer.presharedKey = value;
            } else if (key == QLatin1String("AllowedIPs")) {
                // Unlike Address, an empty list is accepted here: the peer then simply has no
                // ranges.
                for (const QString &a : splitList(value)) {
                    auto c = wireguard::normaliseCidr(a);
                    if (!c)
                        return bad(QStringLiteral("\"%1\" is not an address range").arg(a));
                    peer.allowedIPs << *c;
                }
            } else if (key == QLatin1String("Endpoint")) {
                if (!wireguard::isEndpoint(value))
                    return bad(QStringLiteral("expected host:port"));
                peer.endpoint = value;
            } else if (key == QLatin1String("PersistentKeepalive")) {
                if (value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
                    peer.persistentKeepalive.reset();
                } else {
                    auto n = parseNumber(value, 0, 65535);
                    if (!n)
                        return bad(QStringLiteral("expected a number of seconds or off"));
                    if (*n == 0)
                        peer.persistentKeepalive.reset();
                    else
                        peer.persistentKeepalive = int(*n);
                }
            }
        }
    }
    if (!checkPeerComplete())
        return fail(peerLine, QStringLiteral("PublicKey"),
                    QStringLiteral("The [Peer] section on line %1 has no PublicKey").arg(peerLine));
    // Also catches empty text. Only the section itself is required; a missing PrivateKey is not an
    // error and leaves the field empty.
    if (!seenInterface)
        return fail(0, {}, QStringLiteral("The configuration has no [Interface] section"));
    result.config = std::move(cfg);
    return result;
}

// Relies on the normalised form, in which a prefix is always present. The slash in the suffix
// matters: "/10" ends in "0" too but does not match.
bool WireGuardConfig::routesDefault() const {
    for (const WireGuardPeer &p : peers)
        for (const QString &a : p.allowedIPs)
            if (a.endsWith(QLatin1String("/0")))
                return true;
    return false;
}

// Writes only fields that are set, so an absent value leaves its line out. PublicKey is written
// without a test because parse() lets no peer through without one. The result holds the private
// and preshared keys in clear text.
QByteArray WireGuardConfig::toWgSetconf() const {
    QByteArray out = "[Interface]\n";
    if (!interface.privateKey.isEmpty())
        out += "PrivateKey = " + interface.privateKey.toLatin1() + "\n";
    if (interface.listenPort)
        out += "ListenPort = " + QByteArray::number(*interface.listenPort) + "\n";
    if (interface.fwMark)
        out += "FwMark = " + QByteArray::number(*interface.fwMark) + "\n";
    for (const WireGuardPeer &p : peers) {
        // The blank line before the header is part of the format toText() searches for; change
        // both together.
        out += "\n[Peer]\nPublicKey = " + p.publicKey.toLatin1() + "\n";
        if (!p.presharedKey.isEmpty())
            out += "PresharedKey = " + p.presharedKey.toLatin1() + "\n";
        if (!p.allowedIPs.isEmpty())
            out += "AllowedIPs = " + p.allowedIPs.join(QStringLiteral(", ")).toLatin1() + "\n";
        if (!p.endpoint.isEmpty())
            out += "Endpoint = " + p.endpoint.toLatin1() + "\n";
        if (p.persistentKeepalive)
            out += "PersistentKeepalive = " + QByteArray::number(*p.persistentKeepalive) + "\n";
    }
    return out;
}

// parse() reads the result back into the same values. Comments, key order and the original
// spelling of numbers are not kept.
QString WireGuardConfig::toText() const {
    QString out = QStringLiteral("[Interface]\n");
    if (!interface.privateKey.isEmpty())
        out += QStringLiteral("PrivateKey = ") + interface.privateKey + QLatin1Char('\n');
    if (!interface.addresses.isEmpty())
        out += QStringLiteral("Address = ") + interface.addresses.join(QStringLiteral(", ")) + QLatin1Char('\n');
    if (interface.listenPort)
        out += QStringLiteral("ListenPort = %1\n").arg(*interface.listenPort);
    if (interface.fwMark)
        out += QStringLiteral("FwMark = %1\n").arg(*interface.fwMark);
    // Servers and search domains share one DNS line; parse() tells them apart again by their form.
    if (!interface.dnsServers.isEmpty() || !interface.dnsSearch.isEmpty())
        out += QStringLiteral("DNS = ") + (interface.dnsServers + interface.dnsSearch).join(QStringLiteral(", ")) +
               QLatin1Char('\n');
    if (interface.mtu)
        out += QStringLiteral("MTU = %1\n").arg(*interface.mtu);
    if (!interface.table.isEmpty())
        out += QStringLiteral("Table = ") + interface.table + QLatin1Char('\n');
    const QByteArray setconf = toWgSetconf();
    // Skips the [Interface] part of the other output, which is already written above with more
    // keys. Without peers the search gives -1 and nothing is added.
    const qsizetype firstPeer = setconf.indexOf("\n[Peer]");
    if (firstPeer >= 0)
        out += QString::fromLatin1(setconf.mid(firstPeer));
    return out;
}

} // namespace tovi
