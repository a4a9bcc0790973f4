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

// Per-peer byte counts of the provider's runtime text: lower-cased
// "public_key=" value → (received, sent). Malformed counts read as 0.
QHash<QString, std::pair<quint64, quint64>> parseWireGuardStats(const QString &text);

} // namespace tovi
