#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovi {

// How a self-hosted node is used: every route through it, or only its
// gateway for SSH. The raw values are what "tovi.hostedRouteMode.<id>" holds
// (full tunnel is stored by removing the key).
enum class HostedRouteMode { fullTunnel, sshOnly };

QString hostedRouteModeRawValue(HostedRouteMode mode);
std::optional<HostedRouteMode> hostedRouteModeFromRaw(const QString &raw);
// In the order the node page offers them.
QList<HostedRouteMode> allHostedRouteModes();

inline const QString hostedCustomPortsKeyPrefix = QStringLiteral("tovi.hostedCustomPorts.");

// The extra SSH ports in a typed text: every run of decimal digits, kept
// when in 1 to 65535 and not 22, each once, in the order given.
QList<int> parseCustomPorts(const std::optional<QString> &text);

// The node's custom ports as stored; the text of the ports field; the route
// label of the node card; the access hints of the node page.
QList<int> hostedCustomPorts(qint64 nodeId);
QString hostedCustomPortsText(qint64 nodeId);
QString hostedRouteLabel(qint64 nodeId);
QStringList hostedSSHAccessHints(qint64 nodeId);

} // namespace tovi
