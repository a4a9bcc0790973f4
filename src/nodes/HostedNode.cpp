/*
 * Converts a node between the service's JSON and HostedNode, and derives sharing and a flag from
 * the fields. decode() reads the keys one by one, gives up at the first that fails, and only then
 * fills in defaults for absent members. encode() writes the resulting fields under the same keys,
 * so its output can hold members the service had left out.
 */
#include "nodes/HostedNode.h"

#include "app/AppState.h"
#include "nodes/NodeJson.h"

#include <QJsonObject>

namespace tovi {

using namespace nodejson;

bool HostedNode::isSharedByOthers() const { return isSharedByOthers(AppState::shared().uid()); }

bool HostedNode::isSharedByOthers(const std::optional<QString> &me) const {
    // The service's own nodes are ruled out first, whatever uid they carry.
    if (nodeType == QLatin1String("public") || nodeType == QLatin1String("vip") || nodeType == QLatin1String("vip2"))
        return false;
    if (!uid || uid->isEmpty())
        return false;
    // With nobody signed in, a user's node counts as shared by someone else.
    return !me || *me != *uid;
}

QString HostedNode::flagEmoji() const {
    if (!geoCC || geoCC->isEmpty())
        return {};
    QString out;
    for (const char32_t c : geoCC->toUpper().toUcs4()) {
        // Shifts a capital letter to its regional indicator: 'D' is 68 and gives 127465 (U+1F1E9),
        // so "DE" becomes the two symbols shown as one flag. The upper-casing above matters, as
        // small letters would land outside that range.
        const char32_t flag = c + 127397;
        if (flag < 0x110000 && !(flag >= 0xD800 && flag <= 0xDFFF))
            out += QString::fromUcs4(&flag, 1);
    }
    return out;
}

std::optional<HostedNode> HostedNode::decode(const QJsonObject &o, QString *error) {
    HostedNode n;
    // These locals stand in for fields that are not optional in the struct, so that an absent
    // member can still be told from an empty one when the defaults are chosen.
    std::optional<QString> name, nodeType, countryCode, online;
    std::optional<bool> invite;
    if (!reqInteger(o, QStringLiteral("id"), n.id, error) || !optString(o, QStringLiteral("name"), name, error)
        || !optBool(o, QStringLiteral("invite"), invite, error)
        || !optString(o, QStringLiteral("owner_uid"), n.ownerUid, error)
        || !optString(o, QStringLiteral("node_type"), nodeType, error)
        || !optString(o, QStringLiteral("uid"), n.uid, error)
        || !optString(o, QStringLiteral("server_addr"), n.serverAddr, error)
        || !optString(o, QStringLiteral("protocol"), n.proto, error)
        || !optString(o, QStringLiteral("country_code"), countryCode, error)
        || !optString(o, QStringLiteral("online"), online, error)
        || !optString(o, QStringLiteral("status"), n.status, error)
        || !optInteger(o, QStringLiteral("ts_a"), n.tsA, error)
        || !optString(o, QStringLiteral("region"), n.region, error)
        || !optInteger(o, QStringLiteral("priority"), n.priority, error)
        || !optString(o, QStringLiteral("geo_cc"), n.geoCC, error)
        || !optString(o, QStringLiteral("geo_city"), n.geoCity, error)
        || !optString(o, QStringLiteral("geo_continent"), n.geoContinent, error)
        || !optString(o, QStringLiteral("server_pk"), n.serverPk, error)
        || !optString(o, QStringLiteral("hostname"), n.hostname, error)
        || !optString(o, QStringLiteral("os_info"), n.osInfo, error)
        || !optString(o, QStringLiteral("conf_v"), n.confV, error))
        return std::nullopt;
    n.name = name.value_or(QString());
    n.isInvite = invite.value_or(false);
    // Depends on isInvite, so it comes after it. An explicit type wins even for an invitation;
    // with neither, the type is empty and the node is not official.
    n.nodeType = nodeType ? *nodeType : (n.isInvite ? QStringLiteral("private") : QString());
    // Lets isSharedByOthers() work for an entry that names only its owner. A uid that is present
    // but empty is kept.
    if (!n.uid)
        n.uid = n.ownerUid;
    n.countryCode = countryCode.value_or(QString());
    n.online = online.value_or(QStringLiteral("offline"));
    return n;
}

QJsonObject HostedNode::encode() const {
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("online"), online);
    o.insert(QStringLiteral("node_type"), nodeType);
    o.insert(QStringLiteral("country_code"), countryCode);
    o.insert(QStringLiteral("invite"), isInvite);
    // Generic because the optionals hold either text or integers. An absent value leaves its key
    // out instead of writing null.
    const auto put = [&o](const char *key, const auto &value) {
        if (value)
            o.insert(QLatin1String(key), *value);
    };
    put("uid", uid);
    put("server_addr", serverAddr);
    put("protocol", proto);
    put("status", status);
    put("ts_a", tsA);
    put("region", region);
    put("priority", priority);
    put("geo_cc", geoCC);
    put("geo_city", geoCity);
    put("geo_continent", geoContinent);
    put("server_pk", serverPk);
    put("hostname", hostname);
    put("os_info", osInfo);
    put("conf_v", confV);
    put("owner_uid", ownerUid);
    return o;
}

} // namespace tovi
