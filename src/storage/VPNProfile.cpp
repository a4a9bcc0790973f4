/*
 * Converts VPN profiles to and from JSON and works out from the raw configuration text how a
 * profile logs in, what it routes and whether it can run beside another. The text scans share one
 * line splitter and one trimmer, and the resulting tunnel mode feeds both the label and the
 * coexistence check. Decoding also records whether the legacy-crypto setting was present in the
 * data; the merge functions rely on that mark to decide when an earlier choice replaces a default.
 */
#include "storage/VPNProfile.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QRegularExpression>

// GCC 12 misreads copies of std::optional<QString> members as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tovi {

namespace {

bool isHex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

void setError(QString *error, const QString &text) {
    if (error)
        *error = text;
}

} // namespace

bool isNewlineChar(QChar c) {
    switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// The shape is checked first, 36 characters with dashes at 8, 13, 18 and 23, because QUuid also
// takes other forms. Either letter case is accepted.
std::optional<QUuid> parseUUID(const QString &text) {
    if (text.size() != 36)
        return std::nullopt;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text.at(i);
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? c != u'-' : !isHex(c))
            return std::nullopt;
    }
    const QUuid id = QUuid::fromString(text);
    // fromString() reports failure as a null id, so the null result counts as valid only when the
    // text really spells the all-zero UUID.
    if (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

QString uuidText(const QUuid &id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// These spellings are the stored form and must match those in vpnProtocolFromRaw(), which compares
// case-sensitively; otherwise written profiles could not be read back.
QString vpnProtocolRawValue(VPNProtocol p) {
    return p == VPNProtocol::wireGuard ? QStringLiteral("WireGuard") : QStringLiteral("OpenVPN");
}

std::optional<VPNProtocol> vpnProtocolFromRaw(const QString &raw) {
    if (raw == QLatin1String("WireGuard"))
        return VPNProtocol::wireGuard;
    if (raw == QLatin1String("OpenVPN"))
        return VPNProtocol::openVPN;
    return std::nullopt;
}

// The result has at least one entry: empty text gives one empty line, and "a" followed by a line
// feed gives "a" and an empty line.
QStringList splitAtNewlines(const QString &text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isNewlineChar(text.at(i))) {
            lines << text.mid(start, i - start);
            start = i + 1;
        }
    }
    lines << text.mid(start);
    return lines;
}

QString trimBlanksTabs(const QString &text) {
    qsizetype b = 0, e = text.size();
    while (b < e && (text.at(b) == u' ' || text.at(b) == u'\t'))
        ++b;
    while (e > b && (text.at(e - 1) == u' ' || text.at(e - 1) == u'\t'))
        --e;
    return text.mid(b, e - b);
}

// Stops at the first problem, so *error names one fault only, and a partly filled profile is never
// returned. The protocol has to be decoded before the legacy-crypto default, which depends on it.
std::optional<VPNProfile> VPNProfile::fromJson(const QJsonValue &value, QString *error) {
    if (!value.isObject()) {
        setError(error, QStringLiteral("profile is not an object"));
        return std::nullopt;
    }
    const QJsonObject o = value.toObject();
    VPNProfile p;

    auto requireString = [&](const char *key, QString &out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isString()) {
            setError(error, QStringLiteral("\"%1\" missing or not a string").arg(QLatin1String(key)));
            return false;
        }
        out = v.toString();
        return true;
    };
    auto requireBool = [&](const char *key, bool &out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isBool()) {
            setError(error, QStringLiteral("\"%1\" missing or not a Bool").arg(QLatin1String(key)));
            return false;
        }
        out = v.toBool();
        return true;
    };
    // Absent and null both mean "not given"; any other non-matching type fails.
    auto optionalBool = [&](const char *key, std::optional<bool> &out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return true;
        if (!v.isBool()) {
            setError(error, QStringLiteral("\"%1\" is not a Bool").arg(QLatin1String(key)));
            return false;
        }
        out = v.toBool();
        return true;
    };

    QString idText, protoText;
    if (!requireString("id", idText))
        return std::nullopt;
    const auto id = parseUUID(idText);
    if (!id) {
        setError(error, QStringLiteral("\"id\" is not a UUID"));
        return std::nullopt;
    }
    p.id = *id;
    if (!requireString("name", p.name) || !requireString("serverAddress", p.serverAddress)
        || !requireString("protocolType", protoText))
        return std::nullopt;
    const auto proto = vpnProtocolFromRaw(protoText);
    if (!proto) {
        setError(error, QStringLiteral("\"protocolType\" is not a known protocol"));
        return std::nullopt;
    }
    p.protocolType = *proto;
    if (!requireBool("isBuiltIn", p.isBuiltIn) || !requireString("rawConfig", p.rawConfig))
        return std::nullopt;

    // Absent or null leaves the field empty. A whole number such as 7 gives 7 with both fallbacks,
    // while 1.5 gives 0 and then 1, and the mismatch rejects it.
    const QJsonValue node = o.value(QLatin1String("hostedNodeId"));
    if (!node.isUndefined() && !node.isNull()) {
        // toInteger() falls back to its argument for non-integral numbers.
        if (!node.isDouble() || node.toInteger(0) != node.toInteger(1)) {
            setError(error, QStringLiteral("\"hostedNodeId\" is not an integer"));
            return std::nullopt;
        }
        const qint64 n = node.toInteger();
        p.hostedNodeId = n;
    }
    const QJsonValue twoFA = o.value(QLatin1String("twoFAFileId"));
    if (!twoFA.isUndefined() && !twoFA.isNull()) {
        if (!twoFA.isString()) {
            setError(error, QStringLiteral("\"twoFAFileId\" is not a string"));
            return std::nullopt;
        }
        p.twoFAFileId = twoFA.toString();
    }
    std::optional<bool> certExpired, legacy;
    if (!optionalBool("allowCertExpired", certExpired) || !optionalBool("allowLegacyCrypto", legacy))
        return std::nullopt;
    p.allowCertExpired = certExpired.value_or(false);
    // When no value is given, OpenVPN profiles default to true and WireGuard profiles to false.
    p.allowLegacyCrypto = legacy.value_or(p.protocolType == VPNProtocol::openVPN);
    // A present key counts as explicit even when its value is null.
    p.hasExplicitLegacyCrypto = o.contains(QLatin1String("allowLegacyCrypto"));
    return p;
}

// Unset optional fields are left out rather than written as null. allowLegacyCrypto is always
// written, so a profile that is saved and decoded again counts as having an explicit value.
QJsonObject VPNProfile::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("id"), uuidText(id));
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("serverAddress"), serverAddress);
    o.insert(QStringLiteral("protocolType"), vpnProtocolRawValue(protocolType));
    o.insert(QStringLiteral("isBuiltIn"), isBuiltIn);
    o.insert(QStringLiteral("rawConfig"), rawConfig);
    if (hostedNodeId)
        o.insert(QStringLiteral("hostedNodeId"), QJsonValue(*hostedNodeId));
    if (twoFAFileId)
        o.insert(QStringLiteral("twoFAFileId"), *twoFAFileId);
    o.insert(QStringLiteral("allowCertExpired"), allowCertExpired);
    o.insert(QStringLiteral("allowLegacyCrypto"), allowLegacyCrypto);
    return o;
}

bool VPNProfile::operator==(const VPNProfile &o) const {
    return id == o.id && name == o.name && serverAddress == o.serverAddress && protocolType == o.protocolType
        && isBuiltIn == o.isBuiltIn && rawConfig == o.rawConfig && hostedNodeId == o.hostedNodeId
        && twoFAFileId == o.twoFAFileId && allowCertExpired == o.allowCertExpired
        && allowLegacyCrypto == o.allowLegacyCrypto;
}

// Hashing the id alone agrees with operator==, since equal profiles have equal ids. Differing
// profiles with the same id merely share a hash value.
size_t qHash(const VPNProfile &p, size_t seed) noexcept {
    return qHash(p.id, seed);
}

// Reads only the comment lines at the top: empty lines are passed over and the first line not
// starting with "#" ends the search. A line that mentions the key without a quoted, non-empty
// value is skipped and the scan goes on.
std::optional<QString> VPNProfile::passwordModeHeader(const QString &rawConfig) {
    static const QRegularExpression re(QStringLiteral("\"password_mode\":\\s*\"([^\"]+)\""));
    for (const QString &line : splitAtNewlines(rawConfig)) {
        if (line.isEmpty())
            continue;
        if (!line.startsWith(u'#'))
            return std::nullopt;
        if (!line.contains(QLatin1String("password_mode")))
            continue;
        const auto m = re.match(line);
        if (m.hasMatch()) {
            QString v = m.captured(1);
            // Colons are dropped from the value, so "pin:" is returned as "pin" and matches the
            // names tested in authMode().
            v.remove(u':');
            return trimBlanksTabs(v);
        }
    }
    return std::nullopt;
}

// No result means that no login is asked for: the profile is not OpenVPN or its text lacks
// auth-user-pass. A missing or unknown header value falls back to a plain password.
std::optional<VPNAuthMode> VPNProfile::authMode() const {
    if (protocolType != VPNProtocol::openVPN)
        return std::nullopt;
    if (!rawConfig.contains(QLatin1String("auth-user-pass")))
        return std::nullopt;
    const auto header = passwordModeHeader(rawConfig);
    if (!header)
        return VPNAuthMode::password;
    if (*header == QLatin1String("otp_pin"))
        return VPNAuthMode::otpPin;
    if (*header == QLatin1String("pin"))
        return VPNAuthMode::pin;
    if (*header == QLatin1String("otp"))
        return VPNAuthMode::otp;
    return VPNAuthMode::password;
}

TunnelMode VPNProfile::tunnelMode() const {
    return protocolType == VPNProtocol::wireGuard ? wireGuardTunnelMode() : openVPNTunnelMode();
}

// Gathers the AllowedIPs values of all lines before judging them, because the two halves of an
// address space may stand on different lines.
TunnelMode VPNProfile::wireGuardTunnelMode() const {
    QStringList values;
    for (const QString &raw : splitAtNewlines(rawConfig)) {
        const QString line = trimBlanksTabs(raw);
        if (!line.toLower().startsWith(QLatin1String("allowedips")))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        for (const QString &piece : line.mid(eq + 1).split(u',', Qt::SkipEmptyParts)) {
            const QString v = trimBlanksTabs(piece);
            if (!v.isEmpty())
                values << v;
        }
    }
    const bool v4 = values.contains(QLatin1String("0.0.0.0/0"))
        || (values.contains(QLatin1String("0.0.0.0/1")) && values.contains(QLatin1String("128.0.0.0/1")));
    const bool v6 = values.contains(QLatin1String("::/0"))
        || (values.contains(QLatin1String("::/1")) && values.contains(QLatin1String("8000::/1")));
    if (v4 && v6)
        return TunnelMode::full();
    if (v4)
        return TunnelMode::fullIPv4Only();
    return TunnelMode::split(values);
}

// A redirect-gateway line makes the tunnel full whatever routes were collected, so the scan stops
// there.
TunnelMode VPNProfile::openVPNTunnelMode() const {
    QStringList routes;
    bool full = false;
    for (const QString &raw : splitAtNewlines(rawConfig)) {
        const QString line = trimBlanksTabs(raw);
        if (line.startsWith(QLatin1String("redirect-gateway"))
            || line.startsWith(QLatin1String("push \"redirect-gateway"))) {
            full = true;
            break;
        }
        // The blank after the word keeps out other directives that begin the same way, such as
        // route-gateway.
        if (!line.startsWith(QLatin1String("route ")))
            continue;
        static const QRegularExpression sep(QStringLiteral("[ \\t]"));
        const QStringList words = line.split(sep);
        if (words.size() < 3)
            continue;
        if (const auto prefix = routePrefix(words.at(1), words.at(2)))
            routes << *prefix;
    }
    return full ? TunnelMode::full() : TunnelMode::split(routes);
}

std::optional<QString> VPNProfile::routePrefix(const QString &network, const QString &mask) {
    const QStringList parts = mask.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    int bits = 0;
    for (const QString &part : parts) {
        if (part.isEmpty())
            return std::nullopt;
        // Leading zeros are allowed ("0255" is 255); the value stays capped
        // while it is read, so no length of digits can overflow it.
        int n = 0;
        for (QChar c : part) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            n = n * 10 + (c.unicode() - u'0');
            if (n > 255)
                return std::nullopt;
        }
        bits += __builtin_popcount(unsigned(n));
    }
    return network + u'/' + QString::number(bits);
}

QString VPNProfile::tunnelModeLabel() const {
    return tunnelModeLabel(tunnelMode());
}

// A split tunnel shows its number of routes, as in "Split Tunnel (3)", and no number when the list
// is empty. The literal texts are the translation keys, so changing one detaches its translations.
QString VPNProfile::tunnelModeLabel(const TunnelMode &mode) {
    switch (mode.kind) {
    case TunnelMode::Kind::full:
        return QCoreApplication::translate("VPNProfile", "Full Tunnel");
    case TunnelMode::Kind::fullIPv4Only:
        return QCoreApplication::translate("VPNProfile", "Full Tunnel (IPv4 only)");
    case TunnelMode::Kind::split:
        break;
    }
    const QString split = QCoreApplication::translate("VPNProfile", "Split Tunnel");
    if (mode.routes.isEmpty())
        return split;
    return split + QStringLiteral(" (") + QString::number(mode.routes.size()) + u')';
}

// The order of candidates is their priority: the first with the same id and an explicit setting
// wins, while empty entries and those holding a mere default are passed over. Only the
// legacy-crypto value is taken over, and it is marked explicit so that later merges keep it.
std::optional<VPNProfile> VPNProfile::preservingLegacyCrypto(const std::optional<VPNProfile> &incoming,
                                                             const QList<std::optional<VPNProfile>> &candidates) {
    if (!incoming || incoming->hasExplicitLegacyCrypto)
        return incoming;
    for (const auto &c : candidates) {
        if (c && c->id == incoming->id && c->hasExplicitLegacyCrypto) {
            std::optional<VPNProfile> out = incoming;
            out->allowLegacyCrypto = c->allowLegacyCrypto;
            out->hasExplicitLegacyCrypto = true;
            return out;
        }
    }
    return incoming;
}

// The result has the profiles of remote in the same order; profiles found only in local do not
// appear. Local data contributes nothing but an explicit legacy-crypto setting.
QList<VPNProfile> VPNProfile::mergeRemote(const QList<VPNProfile> &remote, const QList<VPNProfile> &local) {
    // Points into local, so the loop below must take its elements by reference; pointers to copies
    // would dangle. If an id occurs twice, the first entry is kept.
    QHash<QUuid, const VPNProfile *> byId;
    for (const VPNProfile &p : local)
        if (!byId.contains(p.id))
            byId.insert(p.id, &p);
    QList<VPNProfile> out;
    out.reserve(remote.size());
    for (const VPNProfile &r : remote) {
        VPNProfile merged = r;
        const VPNProfile *l = byId.value(r.id);
        // Same rule as preservingLegacyCrypto with the one local candidate.
        if (!r.hasExplicitLegacyCrypto && l && l->hasExplicitLegacyCrypto) {
            merged.allowLegacyCrypto = l->allowLegacyCrypto;
            merged.hasExplicitLegacyCrypto = true;
        }
        out << merged;
    }
    return out;
}

// No result means the stored entry is already a Bool with this value, so the caller has nothing to
// save. A missing entry or one of another type is replaced in the returned copy; the given map
// stays as it is.
std::optional<QVariantMap> withAllowLegacyCrypto(const QVariantMap &providerConfig, bool allow) {
    const QVariant v = providerConfig.value(QStringLiteral("allowLegacyCrypto"));
    if (v.typeId() == QMetaType::Bool && v.toBool() == allow)
        return std::nullopt;
    QVariantMap out = providerConfig;
    out.insert(QStringLiteral("allowLegacyCrypto"), allow);
    return out;
}

// Matters only when legacy crypto is off. It then returns true unless the map holds an actual Bool
// false, so a missing map, a missing key, another type and a stored true all count as needing the
// entry.
bool needsLegacyCryptoDefault(const std::optional<QVariantMap> &providerConfig, bool allowLegacyCrypto) {
    if (allowLegacyCrypto)
        return false;
    if (!providerConfig)
        return true;
    const QVariant v = providerConfig->value(QStringLiteral("allowLegacyCrypto"));
    return !(v.typeId() == QMetaType::Bool && !v.toBool());
}

bool VPNProfile::canCoexist(const VPNProfile &with) const {
    if (protocolType == VPNProtocol::openVPN && with.protocolType == VPNProtocol::openVPN)
        return false;
    if (protocolType == VPNProtocol::wireGuard && with.protocolType == VPNProtocol::wireGuard)
        return hostedNodeId.has_value() && with.hostedNodeId.has_value();
    // The two checks above have dealt with equal protocols, so exactly one side is OpenVPN here.
    // Picking that side makes the answer the same whichever profile is asked.
    const VPNProfile &ovpn = protocolType == VPNProtocol::openVPN ? *this : with;
    return ovpn.openVPNTunnelMode().isSplit();
}

} // namespace tovi
