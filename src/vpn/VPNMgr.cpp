#include "vpn/VPNMgr.h"

#include "app/SystemExtMgr.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <QPointer>

namespace tovi {

QString VPNMgr::openVPNErrorText(const QString &domain, qint64 code) {
    if (domain != QLatin1String(openVPNErrorDomain))
        return QStringLiteral("Connection failed");
    switch (code) {
    case 3:
    case 4:
        return QStringLiteral("Config parse failed");
    case 7:
    case 21:
        return QStringLiteral("Connection timeout");
    case 10:
        return QStringLiteral("Auth failed");
    case 11:
        return QStringLiteral("PIN or OTP required");
    case 30:
        return QStringLiteral("Server disconnected");
    case 100:
        return QStringLiteral("Server reported an error");
    default:
        return QStringLiteral("Connection failed");
    }
}

QString VPNMgr::connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds) {
    return connectTimeoutText(extensionReached, protocolName, timeoutSeconds, SystemExtMgr::shared().isDMGMode());
}

QString VPNMgr::connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds,
                                   bool inBundleMode) {
    const QString n = QString::number(static_cast<qint64>(timeoutSeconds));
    if (extensionReached) {
        AppLogger::error(QStringLiteral("%1 connection timed out (%2s); extension responded but connection failed")
                             .arg(protocolName, n));
        return QCoreApplication::translate("VPNMgr", "Connection timeout");
    }
    if (inBundleMode)
        AppLogger::error(QStringLiteral("%1 extension did not respond (%2s); system extension may require approval")
                             .arg(protocolName, n));
    else
        AppLogger::error(
            QStringLiteral("%1 extension did not respond (%2s); extension may not have started").arg(protocolName, n));
    // Either way it is the tunnel service that did not answer: it is not
    // running, or this user may not use it. Reinstalling would not help.
    return serviceNotRespondingText();
}

QString VPNMgr::serviceNotRespondingText() {
    return QCoreApplication::translate(
        "VPNMgr", "VPN tunnel service not responding. Please start tovi-tunneld.service and make sure you are "
                  "allowed to use it.");
}

const QSet<QString> &VPNMgr::knownProgressMessages() {
    static const QSet<QString> set = [] {
        QSet<QString> s;
        for (const char *t : {"Initializing...", "Parsing config...", "Connecting to server...", "Waiting for server...",
                              "Authenticating...", "Getting config...", "Assigning IP...", "Setting routes...",
                              "Connected", "Reconnecting...", "Auth failed", "Disconnecting...", "Disconnected",
                              "Connection timeout", "Transport error", "Tunnel error", "Responding to challenge...",
                              "Config parse failed", "Server reported an error", "Missing config",
                              "Client init failed"})
            s.insert(QString::fromLatin1(t));
        return s;
    }();
    return set;
}

QCoro::Task<void> VPNMgr::stopAllTunnels() {
    QPointer<VpnPreferences> prefs(&VpnPreferences::shared());
    QList<TunnelConfiguration> configs;
    try {
        configs = co_await prefs->loadConfigurations();
    } catch (const std::exception &e) {
        AppLogger::error(QStringLiteral("Failed to stop VPN tunnels: ") + errDesc(e));
        co_return;
    }
    for (TunnelConfiguration c : configs) {
        if (!prefs)
            co_return;
        if (c.onDemandEnabled) {
            c.onDemandEnabled = false;
            try {
                co_await prefs->saveConfiguration(c);
            } catch (const std::exception &e) {
                AppLogger::error(QStringLiteral("Failed to disable On-Demand: ") + errDesc(e));
            }
            if (!prefs)
                co_return;
        }
        prefs->stopTunnel(c.id);
    }
}

namespace {
std::function<void()> &connectLastUsedHandler() {
    static std::function<void()> handler;
    return handler;
}
} // namespace

void VPNMgr::connectLastUsed() {
    if (auto &h = connectLastUsedHandler())
        h();
    else
        AppLogger::warning(QStringLiteral("[Connect] Connect control is not available; last used profile not connected"));
}

void VPNMgr::setConnectLastUsedHandler(std::function<void()> handler) { connectLastUsedHandler() = std::move(handler); }

} // namespace tovi
