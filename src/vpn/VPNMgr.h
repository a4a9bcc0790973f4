#pragma once

#include "vpn/ConnectLease.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Connection control. This file so far holds the fixed texts around a
// connection attempt; the controller itself joins it here.
class VPNMgr : public QObject {
    Q_OBJECT
public:
    // Error domain of the OpenVPN provider.
    static constexpr const char *openVPNErrorDomain = "app.tovi.openvpn";

    // The user text of an error reported by the OpenVPN provider (not
    // localized; the text is its own localization key).
    static QString openVPNErrorText(const QString &domain, qint64 code);

    // Writes the error log line of a connect timeout and returns the
    // localized user text. `extensionReached`: the provider answered the
    // timeout probe. The in-bundle case is taken from SystemExtMgr.
    static QString connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds);
    static QString connectTimeoutText(bool extensionReached, const QString &protocolName, double timeoutSeconds,
                                      bool inBundleMode);
    // The localized text of a tunnel service that did not answer (or is not
    // activated yet); the main window shows it as a warning with a start action.
    static QString serviceNotRespondingText();

    // Progress texts the OpenVPN provider may report while connecting; others
    // are not shown.
    static const QSet<QString> &knownProgressMessages();

    // Whether a late result of attempt `a` may still act: the scope it was
    // taken in is still the one in use and no newer attempt began (two
    // absent leases count as the same attempt).
    static bool isCurrentConnectAttempt(const std::optional<ConnectLease> &a, const std::optional<ConnectLease> &b,
                                        bool scopeMatches) {
        return scopeMatches && a == b;
    }

    // Stops every tunnel of this user in the tunnel service, On-Demand
    // switched off first so that none comes back; returns once every stop
    // was sent. Failures are logged, never thrown: a quit goes on regardless.
    static QCoro::Task<void> stopAllTunnels();

    // Connects the last used profile (the action of "Connect" without a
    // choice). Connection control installs the handler; until then the call
    // is logged and does nothing.
    static void connectLastUsed();
    static void setConnectLastUsedHandler(std::function<void()> handler);
};

} // namespace tovi
