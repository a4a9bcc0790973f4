/*
 * Produces WireGuard configuration text for hosted nodes in two ways. hostedClientConfig() edits
 * one node's text line by line and then adds required lines it did not meet, while
 * hostedProfileConfig() parses the texts of several profiles and writes one new configuration from
 * them. Both put in the key from hostedDevicePrivateKey(), which must exist beforehand: it is only
 * read here, and its errors pass through to the caller.
 */
#include "nodes/HostedClientConfig.h"

#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "platform/UserDefaults.h"
#include "storage/ProfileSecretStore.h"
#include "storage/VPNProfile.h"

#include <QCoreApplication>
#include <QSet>
#include <algorithm>
#include <arpa/inet.h>

namespace tovi {

namespace {

const QString kFullTunnelRoutes = QStringLiteral("0.0.0.0/0, ::/0");
const QString kDefaultDNSLine = QStringLiteral("DNS = 1.1.1.1, 8.8.8.8");
constexpr qint64 kDefaultKeepalive = 25;

Error configInvalid() {
    return hostedWGError(hostedwg::configInvalid, QCoreApplication::translate("HostedWG", "Node configuration invalid"));
}

QString testForm(const QString &line) { return hostedwg::trimBlanks(line).toLower(); }

bool isIPv4(const QString &address) {
    const QByteArray bytes = address.toUtf8();
    unsigned char buf[4];
    return inet_pton(AF_INET, bytes.constData(), buf) == 1;
}

} // namespace

bool isHostedSSHOnly(qint64 nodeId) {
    const auto mode = UserDefaults::shared().string(hostedRouteModeKeyPrefix + QString::number(nodeId));
    return mode && *mode == hostedRouteModeSSHOnly;
}

// Id 0 wraps to the largest unsigned value in the subtraction and is turned down, and so is 65536,
// which gives 65535 and exceeds the limit.
std::optional<QString> hostedGatewayAddress(qint64 nodeId) {
    // Unsigned, so both ends of the 64-bit range fall outside without overflow.
    if (quint64(nodeId) - 1u > 65534u)
        return std::nullopt;
    return QStringLiteral("10.%1.%2.1").arg(nodeId >> 8).arg(nodeId & 255);
}

QString normalizeHostedAddressLine(const QString &line) {
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
        return line;
    QStringList entries;
    for (const QString &piece : line.mid(eq + 1).split(u',', Qt::SkipEmptyParts)) {
        QString entry = hostedwg::trimBlanks(piece);
        // Only a real IPv4 address becomes a host route: an IPv4-mapped IPv6
        // entry also holds dots, and as an IPv6 /32 it would route a vast
        // range into the tunnel.
        const QStringList parts = entry.split(u'/', Qt::SkipEmptyParts);
        if (!parts.isEmpty() && isIPv4(parts.first()))
            entry = parts.first() + QStringLiteral("/32");
        entries << entry;
    }
    return QStringLiteral("Address = ") + entries.join(QStringLiteral(", "));
}

QString hostedClientConfig(const QString &text, qint64 nodeId, bool sshOnly) {
    // The parse is only a check: its result is dropped, and the edit works on the text so that
    // other lines survive.
    if (!parseHostedWGConfig(text))
        throw configInvalid();
    // Read before the node id is checked, so a missing key is reported first. A gateway is
    // demanded for a full tunnel too, though only the SSH mode writes it.
    const QString deviceKey = hostedDevicePrivateKey();
    const auto gateway = hostedGatewayAddress(nodeId);
    if (!gateway)
        throw hostedWGError(hostedwg::requiresLogin, QStringLiteral("Hosted node id invalid"));
    const QString privateKeyLine = QStringLiteral("PrivateKey = ") + deviceKey;
    const QString routesLine =
        QStringLiteral("AllowedIPs = ") + (sshOnly ? *gateway + QStringLiteral("/32") : kFullTunnelRoutes);

    QStringList out;
    std::optional<qsizetype> interfacePos, addressPos;
    bool wroteKey = false, wroteRoutes = false, keptDNS = false;
    for (const QString &line : hostedwg::splitAtNewlines(text)) {
        const QString test = testForm(line);
        if (test == QLatin1String("[interface]")) {
            interfacePos = out.size();
            out << line;
        } else if (test.startsWith(QLatin1String("privatekey"))) {
            out << privateKeyLine;
            wroteKey = true;
        } else if (test.startsWith(QLatin1String("allowedips"))) {
            out << routesLine;
            wroteRoutes = true;
        } else if (test.startsWith(QLatin1String("dns"))) {
            if (!sshOnly) {
                out << line;
                keptDNS = true;
            }
        } else if (test.startsWith(QLatin1String("address"))) {
            addressPos = out.size();
            out << normalizeHostedAddressLine(line);
        } else {
            out << line;
        }
    }
    // Placed right below the last [Interface] line seen, or at the very top if there was none.
    if (!wroteKey)
        out.insert(std::min(interfacePos ? *interfacePos + 1 : 0, out.size()), privateKeyLine);
    // Goes below the first [Peer] line; without a peer no route line is added.
    if (!wroteRoutes) {
        const auto peer = std::find_if(out.begin(), out.end(),
                                       [](const QString &l) { return testForm(l) == QLatin1String("[peer]"); });
        if (peer != out.end())
            out.insert(peer - out.begin() + 1, routesLine);
    }
    // Needs an Address line to be placed by, and is added only if a full tunnel found no DNS line
    // of its own.
    if (!sshOnly && addressPos && !keptDNS)
        out.insert(std::min(*addressPos + 1, out.size()), kDefaultDNSLine);
    return out.join(u'\n');
}

// The [Peer] heading is left to the caller. An absent optional value leaves out its line, except
// keepalive, which is then written as 25.
QStringList renderHostedPeerLines(const HostedWGConfig &config) {
    QStringList lines{QStringLiteral("PublicKey = ") + config.publicKey};
    if (config.presharedKey)
        lines << QStringLiteral("PresharedKey = ") + *config.presharedKey;
    if (config.endpoint)
        lines << QStringLiteral("Endpoint = ") + *config.endpoint;
    if (!config.allowedIPs.isEmpty())
        lines << QStringLiteral("AllowedIPs = ") + config.allowedIPs.join(QStringLiteral(", "));
    lines << QStringLiteral("PersistentKeepalive = ") + QString::number(config.keepalive.value_or(kDefaultKeepalive));
    return lines;
}

// All or nothing: one hosted WireGuard profile whose text cannot be restored or parsed stops the
// whole configuration. The device key comes first, so its absence is reported even for an empty
// list.
QString hostedProfileConfig(const QList<VPNProfile> &profiles) {
    const QString deviceKey = hostedDevicePrivateKey();
    struct Member {
        qint64 nodeId;
        QString idText;
        HostedWGConfig config;
    };
    QList<Member> members;
    for (const VPNProfile &p : profiles) {
        if (!p.hostedNodeId || p.protocolType != VPNProtocol::wireGuard)
            continue;
        const auto text = ProfileSecretStore::resolveWireGuardConfig(p);
        if (!text)
            throw hostedWGError(hostedwg::saveFailed, QStringLiteral("Hosted WireGuard secrets unavailable"));
        const auto config = parseHostedWGConfig(*text);
        if (!config)
            throw configInvalid();
        members.append({*p.hostedNodeId, p.id.toString(QUuid::WithoutBraces).toUpper(), *config});
    }
    // Makes the result independent of the order passed in. That matters because the first member
    // with a shared key supplies the peer block; the id text settles equal node ids.
    std::stable_sort(members.begin(), members.end(), [](const Member &a, const Member &b) {
        return a.nodeId != b.nodeId ? a.nodeId < b.nodeId : a.idText < b.idText;
    });

    QStringList addresses;
    QSet<QString> renderedKeys;
    bool fullTunnel = false;
    QList<QStringList> blocks;
    for (Member &m : members) {
        // Addresses and the full-tunnel flag are gathered before the duplicate check, so a node
        // whose key is already rendered still adds its own.
        for (const QString &a : std::as_const(m.config.addresses))
            if (!addresses.contains(a))
                addresses << a;
        const bool ipv4Default = m.config.allowedIPs.contains(QLatin1String("0.0.0.0/0"));
        fullTunnel = fullTunnel || ipv4Default;
        // Nodes that share a key are one WireGuard peer.
        if (renderedKeys.contains(m.config.publicKey))
            continue;
        renderedKeys.insert(m.config.publicKey);
        // An IPv4 default route gets its IPv6 counterpart, so the peer takes both families.
        if (ipv4Default && !m.config.allowedIPs.contains(QLatin1String("::/0")))
            m.config.allowedIPs << QStringLiteral("::/0");
        blocks << renderHostedPeerLines(m.config);
    }

    QStringList lines{QStringLiteral("[Interface]"), QStringLiteral("PrivateKey = ") + deviceKey};
    if (!addresses.isEmpty())
        lines << QStringLiteral("Address = ") + addresses.join(QStringLiteral(", "));
    if (fullTunnel)
        lines << kDefaultDNSLine;
    for (const QStringList &block : std::as_const(blocks))
        lines << QString() << QStringLiteral("[Peer]") << block;
    return lines.join(u'\n');
}

} // namespace tovi
