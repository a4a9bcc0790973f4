#include "nodes/ToviAPI.h"

#include "base/Shared.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"

namespace tovi {

ToviAPI::ToviAPIError::ToviAPIError(Kind kind, std::optional<qint64> status, std::optional<QString> code,
                                    const QString &message)
    : Error(QStringLiteral("ToviAPI.ToviAPIError"), static_cast<qint64>(kind), message, QStringLiteral("ToviAPIError")),
      m_kind(kind), m_status(status), m_code(std::move(code)) {}

ToviAPI::ToviAPIError ToviAPI::ToviAPIError::reqFailed(std::optional<qint64> status, std::optional<QString> code) {
    return ToviAPIError(Kind::reqFailed, status, code, QStringLiteral("request failed"));
}

ToviAPI::ToviAPIError ToviAPI::ToviAPIError::decodeFailed(const QString &underlying) {
    return ToviAPIError(Kind::decodeFailed, std::nullopt, std::nullopt, underlying);
}

ToviAPI::ToviAPIError ToviAPI::ToviAPIError::invalidURL() {
    return ToviAPIError(Kind::invalidURL, std::nullopt, std::nullopt, QStringLiteral("invalid URL"));
}

ToviAPI &ToviAPI::shared() {
    return SharedInstances::get<ToviAPI>([] { return std::make_unique<ToviAPI>(); });
}

ToviAPI::ToviAPI() : m_useDevServer(UserDefaults::shared().boolValue(useDevServerKey)) {}

void ToviAPI::toggleServer() {
    m_useDevServer = !m_useDevServer;
    ++m_serverGeneration;
    if (m_useDevServer)
        UserDefaults::shared().setValue(useDevServerKey, true);
    else
        UserDefaults::shared().remove(useDevServerKey);
    AppLogger::info(QStringLiteral("[ToviAPI] Switching server: ") +
                    (m_useDevServer ? QStringLiteral("DEV") : QStringLiteral("PROD")));
    Q_EMIT useDevServerChanged();
}

QCoro::Task<ToviAPI::SessionResp> ToviAPI::getSessionResp(const QString &, const Query &) {
    // No node-service client in this build: no request can be formed.
    throw ToviAPIError::invalidURL();
    co_return SessionResp{};
}

QCoro::Task<qint64> ToviAPI::releasePeers(const QString &, CancellationToken) {
    throw ToviAPIError::invalidURL();
    co_return 0;
}

} // namespace tovi
