/*
 * Runs one debug-report upload at a time and keeps its outcome for listeners of changed(). send()
 * marks the state busy and starts a coroutine that turns exceptions into an empty optional;
 * finish() maps that optional to either a report code or the failure flag.
 */
#include "support/debug/DebugLogSender.h"

#include "base/AppInfo.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "storage/AppLogger.h"
#include "support/debug/DebugReportAPI.h"

#include <qcoro/qcorotask.h>

namespace tovi {

namespace {

std::pair<QString, QString> pairedIdentity() {
    const CryptoMgr &crypto = CryptoMgr::shared();
    return {crypto.currVeskId.value_or(QString()), crypto.currNickname.value_or(QString())};
}

// Frame locals only across the await (see docs/architecture.md).
QCoro::Task<std::optional<QString>> upload(QString logs, QString version, QString veskId, QString nickname) {
    try {
        QString number = co_await DebugReportAPI::shared().send(logs, version, veskId, nickname);
        co_return number;
    } catch (const std::exception &e) {
        // The reason for a failure goes to the log only; the caller just gets an empty optional.
        AppLogger::error(QStringLiteral("[DebugReport] Upload failed: ") + errDesc(e));
    }
    co_return std::nullopt;
}

} // namespace

DebugLogSender &DebugLogSender::shared() {
    return SharedInstances::get<DebugLogSender>([] { return std::make_unique<DebugLogSender>(); });
}

void DebugLogSender::send(const QString &logs) {
    if (m_isSending || DebugReportAPI::shared().cooldownRemaining() != 0 || logs.isEmpty())
        return;
    m_isSending = true;
    m_sentCode.reset();
    m_failed = false;
    Q_EMIT changed();
    const QString version = AppInfo::shortVersion() + QStringLiteral(" (") + AppInfo::buildVersion() + u')';
    const auto [veskId, nickname] = identity ? identity() : pairedIdentity();
    // With `this` as context the callback runs only while the sender still exists.
    QCoro::connect(upload(logs, version, veskId, nickname), this,
                   [this](std::optional<QString> code) { finish(std::move(code)); });
}

void DebugLogSender::finish(std::optional<QString> code) {
    m_failed = !code;
    m_sentCode = std::move(code);
    // Cleared before the signal, so a listener reacting to changed() already finds the sender
    // idle.
    m_isSending = false;
    Q_EMIT changed();
}

} // namespace tovi
