#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovi {

// Why a WireGuard configuration text was refused: the offending key (empty
// for structural problems), its 1-based line (0 when not tied to a line) and
// a readable message that names both.
struct WireGuardConfigError {
    int line = 0;
    QString key;
    QString message;
};

struct WireGuardPeer {
    QString publicKey;    // Base64, 32 bytes
    QString presharedKey; // Base64, 32 bytes, or empty
    QStringList allowedIPs; // normalised CIDR texts ("10.0.0.0/24")
    QString endpoint;     // "host:port" or "[v6]:port", or empty
    std::optional<int> persistentKeepalive; // seconds; absent = off

    // Lower-case hex of the public key, as WireGuard's runtime interface writes it.
    QString publicKeyHex() const;
    bool operator==(const WireGuardPeer &) const = default;
};

struct WireGuardInterface {
    QString privateKey;              // Base64, 32 bytes, or empty when the text has none
    std::optional<int> listenPort;
    std::optional<quint32> fwMark;   // absent = off
    QStringList addresses;           // CIDR texts; a bare address gets /32 or /128
    QStringList dnsServers;          // IP addresses
    QStringList dnsSearch;           // DNS entries that are not addresses
    std::optional<int> mtu;
    QString table;                   // "", "auto", "off" or a decimal table number
    bool operator==(const WireGuardInterface &) const = default;
};

// A WireGuard configuration in the wg-quick text format, limited to an
// allow-list of keys. The text comes from outside (imported files, the app's
// saved configuration), and the daemon that applies it runs as root, so every
// key that would run a command or write a file is refused, and so is every
// key we do not know. Values are checked for shape, so nothing that reaches
// `wg` or `ip` can carry a line break or a stray argument.
struct WireGuardConfig {
    WireGuardInterface interface;
    QList<WireGuardPeer> peers;

    struct Result;
    static Result parse(const QString &text);

    // Keys that run programs or write files; always refused.
    static const QStringList &forbiddenKeys();
    // Every line of `text` that sets a forbidden key, in file order, with
    // the message parse() would give for it (parse() stops at the first).
    static QList<WireGuardConfigError> forbiddenLines(const QString &text);
    static const QStringList &interfaceKeys();
    static const QStringList &peerKeys();

    // True when some peer routes the IPv4 or IPv6 default route.
    bool routesDefault() const;

    // The configuration for `wg setconf`/`wg syncconf`: keys, ports and peers,
    // without the wg-quick-only keys (Address, DNS, MTU, Table).
    QByteArray toWgSetconf() const;

    // The configuration again in wg-quick form (normalised values).
    QString toText() const;

    bool operator==(const WireGuardConfig &) const = default;
};

struct WireGuardConfig::Result {
    std::optional<WireGuardConfig> config;
    WireGuardConfigError error;
    bool ok() const { return config.has_value(); }
};

namespace wireguard {
// True when `text` is Base64 of exactly 32 bytes (a WireGuard key).
bool isKey(const QString &text);
// Lower-case hex of a Base64 key; empty when it is not a key.
QString keyToHex(const QString &base64);
// Normalised "addr/prefix" when `text` is an address with optional prefix.
std::optional<QString> normaliseCidr(const QString &text, bool requirePrefix = false);
// The network of a CIDR: host bits cleared, as `wg` stores allowed IPs
// ("10.0.0.5/24" → "10.0.0.0/24"); empty when `cidr` is not one.
QString networkOf(const QString &cidr);
// True for "host:port" or "[v6]:port" with a plausible host name or address.
bool isEndpoint(const QString &text);
} // namespace wireguard

} // namespace tovi
