#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>
#include <optional>

namespace tovi {

// Profile ids are written as 36-character upper-case UUID text everywhere
// (JSON, keychain entry names, user-defaults keys). QUuid alone accepts braces
// and other shapes and prints lower case, so all id text goes through these.
std::optional<QUuid> parseUUID(const QString &text);
QString uuidText(const QUuid &id);

enum class VPNProtocol { wireGuard, openVPN };
QString vpnProtocolRawValue(VPNProtocol p);
std::optional<VPNProtocol> vpnProtocolFromRaw(const QString &raw);

// What an OpenVPN login asks for.
enum class VPNAuthMode { password, otpPin, pin, otp };

struct TunnelMode {
    enum class Kind { full, fullIPv4Only, split };
    Kind kind = Kind::split;
    QStringList routes; // split only

    static TunnelMode full() { return {Kind::full, {}}; }
    static TunnelMode fullIPv4Only() { return {Kind::fullIPv4Only, {}}; }
    static TunnelMode split(QStringList routes) { return {Kind::split, std::move(routes)}; }
    bool isSplit() const { return kind == Kind::split; }
    bool operator==(const TunnelMode &) const = default;
};

struct VPNProfile {
    QUuid id;
    QString name;
    QString serverAddress;
    VPNProtocol protocolType = VPNProtocol::wireGuard;
    bool isBuiltIn = false;
    QString rawConfig;
    std::optional<qint64> hostedNodeId;
    std::optional<QString> twoFAFileId;
    bool allowCertExpired = false;
    bool allowLegacyCrypto = false;
    // Not coded: whether allowLegacyCrypto came from data or a user choice
    // rather than the protocol default.
    bool hasExplicitLegacyCrypto = false;

    // JSON codec. Decoding fails (nullopt, reason in *error) on a missing
    // required key, a wrongly typed value, a bad id or an unknown protocol.
    static std::optional<VPNProfile> fromJson(const QJsonValue &value, QString *error = nullptr);
    QJsonObject toJson() const;

    // Equality over the ten coded fields; hasExplicitLegacyCrypto is ignored.
    bool operator==(const VPNProfile &o) const;
    bool operator!=(const VPNProfile &o) const { return !(*this == o); }

    bool isHosted() const { return hostedNodeId.has_value(); }

    std::optional<VPNAuthMode> authMode() const;
    // The "password_mode" value of the leading comment header, if any.
    static std::optional<QString> passwordModeHeader(const QString &rawConfig);

    TunnelMode tunnelMode() const;
    // Whether both profiles may be connected at once (symmetric): never two
    // OpenVPN tunnels; two WireGuard tunnels only when both are hosted; an
    // OpenVPN tunnel beside WireGuard only when it routes split.
    bool canCoexist(const VPNProfile &with) const;
    TunnelMode wireGuardTunnelMode() const;
    TunnelMode openVPNTunnelMode() const;
    QString tunnelModeLabel() const;
    static QString tunnelModeLabel(const TunnelMode &mode);
    static std::optional<QString> routePrefix(const QString &network, const QString &mask);

    // Keeps an explicit legacy-crypto choice when a profile arrives without one.
    static std::optional<VPNProfile> preservingLegacyCrypto(const std::optional<VPNProfile> &incoming,
                                                            const QList<std::optional<VPNProfile>> &candidates);
    static QList<VPNProfile> mergeRemote(const QList<VPNProfile> &remote, const QList<VPNProfile> &local);
};

size_t qHash(const VPNProfile &p, size_t seed = 0) noexcept;

// Provider-configuration helpers for the legacy-crypto entry of a saved
// OpenVPN configuration.
std::optional<QVariantMap> withAllowLegacyCrypto(const QVariantMap &providerConfig, bool allow);
bool needsLegacyCryptoDefault(const std::optional<QVariantMap> &providerConfig, bool allowLegacyCrypto);

// Splits at every newline character (CR, LF, VT, FF, NEL, LS, PS); a CR LF
// pair leaves an empty line between.
QStringList splitAtNewlines(const QString &text);
bool isNewlineChar(QChar c);
// The lines of splitAtNewlines() one by one, until `f` returns false; for
// scans that need only the first few lines of a long text.
template <typename F>
void forEachLine(QStringView text, F &&f) {
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isNewlineChar(text.at(i))) {
            if (!f(text.sliced(start, i - start)))
                return;
            start = i + 1;
        }
    }
}
// Trims blanks and tabs only.
QString trimBlanksTabs(const QString &text);

} // namespace tovi
