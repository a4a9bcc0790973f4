/*
 * Writes the failures and events of provider requests to two places. Missing, undecodable and
 * failed replies go to the app's own log, and shouldLog() thins them out by the time of the last
 * line of their kind. Gate events go to the system log without that limit, at a level chosen by
 * the type of event.
 */
#include "vpn/ProviderReplyDiagnostics.h"

#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"

namespace tovi {

using Gate = VPNProviderRequestGate;

QString rawValue(ProviderReplyKind kind) {
    switch (kind) {
    case ProviderReplyKind::wireGuardTraffic: return QStringLiteral("WireGuard traffic");
    case ProviderReplyKind::hostedRuntime: return QStringLiteral("Hosted WireGuard runtime");
    case ProviderReplyKind::hostedUpdate: return QStringLiteral("Hosted WireGuard live update");
    case ProviderReplyKind::openVPNTraffic: return QStringLiteral("OpenVPN traffic");
    }
    return {};
}

ProviderReplyDiagnostics &ProviderReplyDiagnostics::shared() {
    return SharedInstances::get<ProviderReplyDiagnostics>([] { return std::make_unique<ProviderReplyDiagnostics>(); });
}

// A refused call leaves the stored time alone, so steady failures still give a line per interval:
// after a line at 1000 s, one at 1299 s is dropped and one at 1300 s is logged. Both failure
// methods share the entry of a kind, so a missing reply also silences a failed request of that
// kind.
bool ProviderReplyDiagnostics::shouldLog(ProviderReplyKind kind) {
    const double now = clock();
    auto it = lastLoggedAt.find(kind);
    if (it != lastLoggedAt.end() && now - it->second < logInterval)
        return false;
    lastLoggedAt[kind] = now;
    return true;
}

void ProviderReplyDiagnostics::logMissingOrUndecodable(ProviderReplyKind kind, const std::optional<QByteArray> &reply) {
    if (!shouldLog(kind))
        return;
    // Only the length of an undecodable reply is logged, not its bytes.
    const QString prefix = QStringLiteral("[ProviderIPC] ") + rawValue(kind);
    if (!reply)
        AppLogger::error(prefix + QStringLiteral(" reply missing (IPC rejected or provider did not answer)"));
    else
        AppLogger::error(prefix + QStringLiteral(" reply undecodable: length=") + QString::number(reply->size()));
}

void ProviderReplyDiagnostics::logRequestFailed(ProviderReplyKind kind, const std::exception &error) {
    if (!shouldLog(kind))
        return;
    AppLogger::error(QStringLiteral("[ProviderIPC] ") + rawValue(kind) + QStringLiteral(" request failed: ") +
                     errDesc(error));
}

void ProviderReplyDiagnostics::logRequestEvent(const Gate::Event &event, const QString &label) {
    using Type = Gate::EventKind::Type;
    const Type type = event.kind.type;
    // Requests that were sent or ended are routine and go out as debug lines; the unconfirmed and
    // late cases use the default level.
    const LogType logType = (type == Type::ended || type == Type::sent) ? LogType::Debug : LogType::Default;
    SystemLog &log = SystemLog::shared();
    // Asked before the text is built, so a disabled level costs no formatting.
    if (!log.isEnabled(logCategory, logType))
        return;

    QString kind;
    switch (type) {
    case Type::ended: kind = QStringLiteral("ended:") + rawValue(event.kind.outcome); break;
    case Type::stillPending: kind = QStringLiteral("stillPending:") + rawValue(event.kind.reason) + QStringLiteral("(unconfirmed)"); break;
    case Type::lateEnd: kind = QStringLiteral("lateEnd:") + rawValue(event.kind.outcome); break;
    case Type::sent: kind = QStringLiteral("sent"); break;
    case Type::transportDeallocated: kind = QStringLiteral("transportDeallocated(unconfirmed)"); break;
    }
    // An event may come without a transport, and then has no status to show.
    const QString status = event.transport ? QString::number(int(event.transport->status())) : QStringLiteral("-");
    // The first eight digits are enough to match the lines of one request.
    const QString request = event.requestID.toString(QUuid::WithoutBraces).toUpper().left(8);
    log.write(logCategory, logType,
              QStringLiteral("[ProviderIPC] %1 %2 %3 req=%4 transport=%5 age=%6s status=%7")
                  .arg(label, rawValue(event.channel), kind, request, event.transportTag,
                       QString::asprintf("%.1f", event.age), status));
}

} // namespace tovi
