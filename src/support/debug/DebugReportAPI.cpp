/*
 * Posts the log as JSON to the support service and turns the reply into a six-digit report number
 * or a SendError. send() checks the cooldown, size and address before anything reaches the
 * network, then passes the reply to parseResponse(). Only a parsed number starts the cooldown,
 * which goes to UserDefaults as an end time and is read back by cooldownRemaining(); a failed
 * upload may be repeated at once.
 */
#include "support/debug/DebugReportAPI.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/UserDefaults.h"
#include "storage/PrivateHTTPSession.h"
#include "support/SupportHTTP.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>
#include <cmath>

namespace tovi {

// The base error's code is the position of the kind in the enum, from 0 for cooldown to 4 for
// malformed, so reordering Kind changes the codes.
DebugReportAPI::SendError::SendError(Kind kind, int number, QString text)
    : Error(QStringLiteral("DebugReportAPI.SendError"), static_cast<qint64>(kind), {},
            QStringLiteral("DebugReportAPI.SendError")),
      m_kind(kind), m_number(number), m_text(std::move(text)) {}

DebugReportAPI &DebugReportAPI::shared() {
    return SharedInstances::get<DebugReportAPI>([] { return std::make_unique<DebugReportAPI>(supportBaseURL()); });
}

// An empty base stays empty instead of becoming "/debug"; send() relies on that to recognise a
// build with no service.
DebugReportAPI::DebugReportAPI(QString baseURL)
    : m_endpoint(baseURL.isEmpty() ? QString() : baseURL + QStringLiteral("/debug")),
      m_session(makePrivateURLSession()) {}

DebugReportAPI::~DebugReportAPI() = default;

int DebugReportAPI::cooldownRemaining() const {
    const QVariant stored = UserDefaults::shared().value(cooldownKey);
    bool ok = false;
    const double until = stored.toDouble(&ok);
    if (!ok || !std::isfinite(until))
        return 0;
    const double now = Clock::shared().now().toMSecsSinceEpoch() / 1000.0;
    // A clock set back must not stretch the wait beyond one cooldown.
    const double left = std::ceil(until - now);
    // Rounded up, so 0.2 s left still counts as 1 and holds a report back. An expired time gives 0
    // or less.
    if (!(left >= 1))
        return 0;
    // Capped while still a double: a huge stored value would not fit the int cast.
    return left > cooldownSeconds ? cooldownSeconds : static_cast<int>(left);
}

QString DebugReportAPI::parseResponse(const SupportReply &reply) {
    if (!reply.isHttp)
        throw SendError::malformed();
    if (reply.status != 200)
        throw SendError::http(reply.status);
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &perr);
    if (perr.error != QJsonParseError::NoError)
        throw SendError::network(perr.errorString());
    if (!doc.isObject())
        throw SendError::network(QStringLiteral("The reply is not a JSON object."));
    const QJsonObject root = doc.object();
    const QJsonValue res = root.value(QLatin1String("_res"));
    if (!res.isString())
        throw SendError::network(QStringLiteral("The reply has no \"_res\" text."));
    const QJsonValue code = root.value(QLatin1String("code"));
    // A reply with "_res" "ok" and code 123456 returns "123456". With 99999 or 123456.5 it falls
    // through to the server error below, as "invalid_response", because the code is no text.
    if (res.toString() == QLatin1String("ok") && code.isDouble()) {
        const double value = code.toDouble();
        if (value == std::floor(value) && value >= 100000 && value <= 999999)
            return QString::number(static_cast<qint64>(value));
    }
    throw SendError::server(code.isString() ? code.toString() : QStringLiteral("invalid_response"));
}

QCoro::Task<QString> DebugReportAPI::send(QString logs, QString appVersion, QString veskId, QString nickname) {
    if (const int left = cooldownRemaining(); left >= 1)
        throw SendError::cooldown(left);
    const QByteArray logBytes = logs.toUtf8();
    // The limit counts UTF-8 bytes, not characters: an "é" takes two. Exactly maxLogBytes still
    // passes.
    if (logBytes.isEmpty() || logBytes.size() > maxLogBytes)
        throw SendError::malformed();
    const QUrl url(m_endpoint, QUrl::StrictMode);
    if (m_endpoint.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https"))
        throw SendError::network(QStringLiteral("This build has no support service."));
    const QJsonObject body{{"app", "tovi"},          {"platform", "linux"}, {"app_version", appVersion},
                           {"vesk_id", veskId},       {"nickname", nickname}, {"logs", logs}};
    QNetworkRequest request(url);
    request.setTransferTimeout(0); // the injected clock times the request
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Cache-Control", "no-store");
    SupportReply reply;
    try {
        reply = co_await supportExchange(*m_session, request, "POST", QJsonDocument(body).toJson(QJsonDocument::Compact),
                                         requestTimeout, maxReplyBytes);
    } catch (const URLError &e) {
        throw SendError::network(e.message());
    }
    const QString number = parseResponse(reply);
    // Stored as seconds since the epoch and counted from the reply, not from the start of the
    // upload.
    const double until = Clock::shared().now().toMSecsSinceEpoch() / 1000.0 + cooldownSeconds;
    UserDefaults::shared().setValue(cooldownKey, until);
    co_return number;
}

} // namespace tovi
