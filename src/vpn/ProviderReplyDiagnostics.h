#pragma once

#include "vpn/VPNProviderRequestGate.h"

#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <optional>

namespace tovi {

// Kinds of provider replies whose failures are logged; the raw value is the
// label in the messages.
enum class ProviderReplyKind { wireGuardTraffic, hostedRuntime, hostedUpdate, openVPNTraffic };
QString rawValue(ProviderReplyKind kind);

// Fixed wording for failed provider messages, at most one line per kind per
// 300 s (the poller asks every second; logging each failure would flood the
// log), and the request gate's events as lines of the system-log category
// "provider-ipc" (never the in-app log). Main thread only.
class ProviderReplyDiagnostics {
public:
    static constexpr double logInterval = 300.0;
    static inline const QString logCategory = QStringLiteral("provider-ipc");

    static ProviderReplyDiagnostics &shared();

    // True when `kind` may be logged now; then now counts as its last line.
    bool shouldLog(ProviderReplyKind kind);
    // `reply`: nullopt when the provider answered nothing, else the bytes the
    // caller could not decode.
    void logMissingOrUndecodable(ProviderReplyKind kind, const std::optional<QByteArray> &reply);
    void logRequestFailed(ProviderReplyKind kind, const std::exception &error);
    // One line per event, not rate-limited; `label` is "WireGuard" or "OpenVPN".
    void logRequestEvent(const VPNProviderRequestGate::Event &event, const QString &label);

    std::function<double()> clock = &VPNProviderRequestGate::monotonicSeconds;
    std::map<ProviderReplyKind, double> lastLoggedAt;
};

} // namespace tovi
