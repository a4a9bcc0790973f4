#pragma once

#include <QString>
#include <optional>

class QJsonObject;

namespace tovi {

// A self-hosted node as the node service lists it. Equality covers every
// field, so a freshly loaded list can be compared with the one on screen.
struct HostedNode {
    qint64 id = 0;
    QString name;
    QString nodeType; // "public", "vip", "vip2": the service's own nodes; "private" for an invitation without one
    std::optional<QString> uid;
    std::optional<QString> serverAddr;
    std::optional<QString> proto;
    QString countryCode;
    QString online = QStringLiteral("offline");
    std::optional<QString> status;
    std::optional<qint64> tsA;
    std::optional<QString> region;
    std::optional<qint64> priority;
    std::optional<QString> geoCC;
    std::optional<QString> geoCity;
    std::optional<QString> geoContinent;
    std::optional<QString> serverPk;
    std::optional<QString> hostname;
    std::optional<QString> osInfo;
    std::optional<QString> confV;
    bool isInvite = false;
    std::optional<QString> ownerUid;

    // A node of the service itself rather than of a user.
    bool isOfficial() const {
        return nodeType == QLatin1String("public") || nodeType == QLatin1String("vip") || nodeType == QLatin1String("vip2");
    }
    // Another user's node that was shared with the signed-in user.
    bool isSharedByOthers() const;
    // The same, for the given signed-in user id.
    bool isSharedByOthers(const std::optional<QString> &signedInUid) const;
    // Regional-indicator letters of the geo country code; empty without one.
    QString flagEmoji() const;

    // Reads a node object; none when "id" is missing or a member has the
    // wrong JSON type. `error` gets a short reason naming the key, never a value.
    static std::optional<HostedNode> decode(const QJsonObject &object, QString *error = nullptr);
    // Required fields always, optional ones only when present.
    QJsonObject encode() const;

    bool operator==(const HostedNode &) const = default;
};

} // namespace tovi
