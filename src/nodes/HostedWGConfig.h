#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace tovi {

// The WireGuard client configuration a self-hosted node hands out, in the
// wg-quick layout: one [Interface] and one [Peer] section.
struct HostedWGConfig {
    QStringList addresses;
    QString publicKey; // the node's key, Base64 as written
    std::optional<QString> presharedKey;
    QStringList allowedIPs;
    std::optional<QString> endpoint;
    std::optional<qint64> keepalive;
    bool operator==(const HostedWGConfig &) const = default;
};

// The record when `text` is a valid hosted configuration (strict grammar:
// known keys only, each once, canonical Base64 keys, literal addresses and
// prefixes, no host names); nothing otherwise, without saying why.
std::optional<HostedWGConfig> parseHostedWGConfig(const QString &text);

// The text without its private-key lines (any section). Lines are split at
// every newline character (a CR LF pair leaves an empty line between) and
// joined with "\n"; other lines are kept as written.
QString stripPrivateKeyLines(const QString &text);

// Some AllowedIPs line, in any section, lists "0.0.0.0/0".
bool isFullTunnelConfig(const QString &text);

// Some AllowedIPs line lists "0.0.0.0/0" without "::/0".
bool hasIPv4OnlyDefaultRoute(const QString &text);

// The one canonical PrivateKey of the [Interface] section; nothing when it is
// missing, repeated, not a key or the text holds forbidden control characters.
std::optional<QString> interfacePrivateKey(const QString &text);

// Text helpers of the configuration rules, shared with the renderers.
namespace hostedwg {
// Spaces and tabs (every Unicode space separator) removed at both ends; line
// breaks stay.
QString trimBlanks(const QString &text);
// Lines split at every newline character: U+000A to U+000D, U+0085, U+2028
// and U+2029. A CR LF pair gives an empty line between its two characters.
QStringList splitAtNewlines(const QString &text);
} // namespace hostedwg

// One peer of the provider's runtime text.
struct WireGuardRuntimePeer {
    quint64 received = 0;
    quint64 sent = 0;
    quint64 lastHandshake = 0; // seconds since 1970; 0: no handshake yet
    QStringList allowedIPs;    // as "allowed_ip=" lists them
    int keepalive = 0;         // PersistentKeepalive in seconds; 0: off
    bool operator==(const WireGuardRuntimePeer &) const = default;
};
// The peers of the provider's runtime text: lower-cased "public_key=" value
// → counters, last handshake, routes and keepalive. Malformed numbers read as 0.
QHash<QString, WireGuardRuntimePeer> parseWireGuardPeers(const QString &text);

// Per-peer byte counts of the provider's runtime text: lower-cased
// "public_key=" value → (received, sent). Malformed counts read as 0.
QHash<QString, std::pair<quint64, quint64>> parseWireGuardStats(const QString &text);

} // namespace tovi
