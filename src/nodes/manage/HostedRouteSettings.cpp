/*
 * Turns stored per-node settings into values the code can branch on and text the interface can
 * show. Ports take one path: the stored text is fetched by node id, parsed into a filtered list,
 * and that list feeds the ports field, the card label and the access hints, so they agree on which
 * ports count. Nothing here writes to the user defaults.
 */
#include "nodes/manage/HostedRouteSettings.h"

#include "nodes/HostedClientConfig.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QSet>

namespace tovi {

QString hostedRouteModeRawValue(HostedRouteMode mode) {
    return mode == HostedRouteMode::sshOnly ? hostedRouteModeSSHOnly : hostedRouteModeFullTunnel;
}

// Matching is exact. Any other text gives no mode, which leaves the fallback to the caller.
std::optional<HostedRouteMode> hostedRouteModeFromRaw(const QString &raw) {
    if (raw == hostedRouteModeFullTunnel)
        return HostedRouteMode::fullTunnel;
    if (raw == hostedRouteModeSSHOnly)
        return HostedRouteMode::sshOnly;
    return std::nullopt;
}

QList<HostedRouteMode> allHostedRouteModes() {
    return {HostedRouteMode::fullTunnel, HostedRouteMode::sshOnly};
}

// "2222, 22 70000 080/80" gives 2222 and 80: 22 and 70000 are refused, 080 reads as 80, and the
// last 80 is a repeat.
QList<int> parseCustomPorts(const std::optional<QString> &text) {
    QList<int> out;
    QSet<int> seen;
    const QString t = text.value_or(QString());
    qsizetype i = 0;
    while (i < t.size()) {
        // Only ASCII digits count: digits of other scripts separate, as any
        // other character does.
        if (t[i] < QLatin1Char('0') || t[i] > QLatin1Char('9')) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'))
            ++i;
        bool ok = false;
        const qlonglong v = QStringView(t).mid(start, i - start).toLongLong(&ok);
        // A run of digits too long for 64 bits clears `ok`. The range is tested before the value
        // is narrowed to int, so a large number cannot wrap into a valid port.
        if (!ok || v == 22 || v < 1 || v > 65535 || seen.contains(int(v)))
            continue;
        seen.insert(int(v));
        out.append(int(v));
    }
    return out;
}

// A stored value that is not a string reads as no ports.
QList<int> hostedCustomPorts(qint64 nodeId) {
    const QVariant stored = UserDefaults::shared().value(hostedCustomPortsKeyPrefix + QString::number(nodeId));
    return parseCustomPorts(stored.typeId() == QMetaType::QString ? stored.toString() : QString());
}

QString hostedCustomPortsText(qint64 nodeId) {
    QStringList parts;
    for (int p : hostedCustomPorts(nodeId))
        parts << QString::number(p);
    return parts.join(QStringLiteral(", "));
}

// With ports 2222 and 8080 the SSH-only label is "SSH+2222+8080".
QString hostedRouteLabel(qint64 nodeId) {
    if (!isHostedSSHOnly(nodeId))
        return QCoreApplication::translate("tovi::HostedVM", "Full Tunnel");
    QString label = QStringLiteral("SSH");
    for (int p : hostedCustomPorts(nodeId))
        label += QLatin1Char('+') + QString::number(p);
    return label;
}

// Without a gateway address there is nothing to connect to, so the list is empty.
QStringList hostedSSHAccessHints(qint64 nodeId) {
    const std::optional<QString> host = hostedGatewayAddress(nodeId);
    if (!host)
        return {};
    QStringList hints{QStringLiteral("ssh user@") + *host};
    for (int p : hostedCustomPorts(nodeId))
        hints << *host + QLatin1Char(':') + QString::number(p);
    return hints;
}

} // namespace tovi
