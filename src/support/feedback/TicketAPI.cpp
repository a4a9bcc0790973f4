/*
 * Talks to the support service's ticket endpoints. The public calls assemble a path and, for
 * writes, a JSON body, then pass through get() or post() to exchange(), which has makeRequest()
 * check and build the request, sends it and decodes the reply. Refused addresses surface as
 * URLError, rejected or unreadable replies as TicketAPIError. One stored device id accompanies
 * each request, in a header and for writes also in the body.
 */
#include "support/feedback/TicketAPI.h"

#include "base/Shared.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/PrivateHTTPSession.h"
#include "support/SupportHTTP.h"
#include "support/TicketPushMgr.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

namespace tovi {

namespace {

bool isUuidText(const QString &text) {
    // QUuid also reads the form in braces, which has 38 characters. The length admits only 32 hex
    // digits with four dashes, and the all-zero uuid is refused as null.
    return text.size() == 36 && !QUuid::fromString(text).isNull();
}

bool isAllowed(const QByteArray &method, const QString &path) {
    // A leading slash yields an empty first piece: "/ticket/", a uuid and "/comment" split into
    // four pieces, the detail path into three. Since the uuid piece is checked, a stray slash or
    // query in it cannot turn the request into a different one. A new endpoint has to be added
    // here, or makeRequest() refuses it.
    const QStringList pieces = path.split(u'/');
    const bool detail = pieces.size() == 3 && pieces[0].isEmpty() && pieces[1] == QLatin1String("ticket")
        && isUuidText(pieces[2]);
    const bool comment = pieces.size() == 4 && pieces[0].isEmpty() && pieces[1] == QLatin1String("ticket")
        && pieces[3] == QLatin1String("comment") && isUuidText(pieces[2]);
    if (method == "GET")
        return path == QLatin1String("/tickets") || detail;
    if (method == "POST")
        return path == QLatin1String("/ticket") || comment;
    return false;
}

} // namespace

// --- errors -------------------------------------------------------------------

TicketAPI::TicketAPIError::TicketAPIError(Kind kind, std::optional<int> statusCode, std::optional<QString> msg,
                                          QString decoderMessage)
    : Error(QStringLiteral("TicketAPI.TicketAPIError"), kind == Kind::requestFailed ? 0 : 1, {},
            QStringLiteral("TicketAPI.TicketAPIError")),
      m_kind(kind), m_statusCode(statusCode), m_msg(std::move(msg)), m_decoderMessage(std::move(decoderMessage)) {}

TicketAPI::TicketAPIError TicketAPI::TicketAPIError::requestFailed(std::optional<int> statusCode,
                                                                  std::optional<QString> msg) {
    return TicketAPIError(Kind::requestFailed, statusCode, std::move(msg), {});
}

TicketAPI::TicketAPIError TicketAPI::TicketAPIError::decodingFailed(const Error &decoderError) {
    // Keeps only the decoder's message text, which errorDescription() appends later.
    return TicketAPIError(Kind::decodingFailed, std::nullopt, std::nullopt, decoderError.message());
}

// Picks the most specific text at hand: the decoder's message, then the service's own code, then
// the status. Status 503 without a code gives "Request failed (503)"; a reply that was not HTTP
// and had no code gives "(unknown)".
QString TicketAPI::TicketAPIError::errorDescription() const {
    if (m_kind == Kind::decodingFailed)
        return QCoreApplication::translate("TicketAPI", "Decoding failed") + QStringLiteral(": ") + m_decoderMessage;
    if (m_msg)
        return *m_msg;
    return QCoreApplication::translate("TicketAPI", "Request failed") + QStringLiteral(" (")
        + (m_statusCode ? QString::number(*m_statusCode) : QStringLiteral("unknown")) + u')';
}

// --- client -------------------------------------------------------------------

TicketAPI &TicketAPI::shared() {
    return SharedInstances::get<TicketAPI>([] { return std::make_unique<TicketAPI>(supportBaseURL()); });
}

TicketAPI::TicketAPI(QString baseURL) : m_baseURL(std::move(baseURL)), m_session(makePrivateURLSession()) {}

TicketAPI::~TicketAPI() = default;

QString TicketAPI::deviceId() {
    // Read from UserDefaults once and then served from the member. On first use a new upper-case
    // uuid is made and stored, so later runs present the same id.
    if (!m_deviceId) {
        UserDefaults &defaults = UserDefaults::shared();
        if (const std::optional<QString> stored = defaults.string(deviceIdKey)) {
            m_deviceId = *stored;
        } else {
            m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            defaults.setValue(deviceIdKey, *m_deviceId);
        }
    }
    return *m_deviceId;
}

// Used for the log lines, which thus name the host but not the path or the ticket's uuid.
QString TicketAPI::host() const {
    return QUrl(m_baseURL).host();
}

QNetworkRequest TicketAPI::makeRequest(const QString &baseURL, const QString &path, const QByteArray &method,
                                       const QString &deviceId) {
    // Everything is checked before a request exists, so a refused path, a missing device id or an
    // address without https never reaches the network.
    if (deviceId.isEmpty() || !isAllowed(method, path) || baseURL.isEmpty())
        throw URLError::badURL();
    const QUrl url(baseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw URLError::badURL();
    QNetworkRequest request(url);
    request.setTransferTimeout(0); // the injected clock times the request
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Accept", "application/json");
    if (method == "POST")
        request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("X-Nemba-App", appName.toUtf8());
    request.setRawHeader("X-Nemba-Device-ID", deviceId.toUtf8());
    request.setRawHeader("Cache-Control", "no-store");
    return request;
}

// The shared path of all calls. The template bodies sit in this source file, so a reply type has
// to be used here to be instantiated.
template <typename T>
QCoro::Task<T> TicketAPI::exchange(QString path, QByteArray method, QByteArray body) {
    // Arguments of the awaited call are frame locals: GCC 12 mishandles
    // temporaries inside co_await expressions.
    const QNetworkRequest request = makeRequest(m_baseURL, path, method, deviceId());
    const SupportReply reply = co_await supportExchange(*m_session, request, method, body, requestTimeout, maxReplyBytes);
    // Read before the status is judged, because a 2xx reply can carry an error too: status 200
    // with code "busy" throws requestFailed(200, "busy").
    const std::optional<QString> code = serverErrorCode(reply.body);
    if (!reply.isHttp)
        throw TicketAPIError::requestFailed(std::nullopt, code);
    if (reply.status < 200 || reply.status > 299 || code)
        throw TicketAPIError::requestFailed(reply.status, code);
    try {
        co_return decodeTicketReply<T>(reply.body);
    } catch (const TicketDecodingError &e) {
        const QString line = QStringLiteral("[TicketAPI] Decoding failed: ") + errDesc(e);
        AppLogger::shared().emit(LogType::Error, line);
        AppLogger::shared().record(LogLevel::error, line);
        throw TicketAPIError::decodingFailed(e);
    }
}

template <typename T>
QCoro::Task<T> TicketAPI::get(QString path) {
    const QByteArray method = "GET";
    T reply = co_await exchange<T>(path, method, QByteArray());
    co_return reply;
}

template <typename T>
QCoro::Task<T> TicketAPI::post(QString path, QJsonObject body) {
    const QByteArray method = "POST";
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    T reply = co_await exchange<T>(path, method, json);
    co_return reply;
}

void TicketAPI::addPushFields(QJsonObject &body) const {
    const TicketPushMgr &push = TicketPushMgr::shared();
    // Without permission for notifications no token is passed on, even if one is known.
    const std::optional<QString> token = push.authorized() ? push.token() : std::nullopt;
    // With no organization domain the id stays empty rather than starting with a dot; domain "a.b"
    // and name "c" give "a.b.c".
    const QString appId = QCoreApplication::organizationDomain().isEmpty()
        ? QString()
        : QCoreApplication::organizationDomain() + u'.' + QCoreApplication::applicationName();
    const QMap<QString, QString> fields = TicketPushMgr::pushFields(token, appId, TicketPushMgr::pushEnvironment());
    // insert() replaces an existing key, so a push field would win over a body field of the same
    // name.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        body.insert(it.key(), it.value());
}

QCoro::Task<TicketListResponse> TicketAPI::listTickets() {
    AppLogger::info(QStringLiteral("[TicketAPI] Load tickets from ") + host());
    const QString path = QStringLiteral("/tickets");
    // A GET has no body here, so the device id header alone tells whose tickets are wanted.
    TicketListResponse reply = co_await get<TicketListResponse>(path);
    co_return reply;
}

QCoro::Task<TicketDetailResponse> TicketAPI::loadTicketDetail(QString uuid) {
    AppLogger::info(QStringLiteral("[TicketAPI] Load ticket detail from ") + host());
    // The uuid is used as given. A malformed one fails in makeRequest(), and the caller sees
    // URLError when awaiting the task.
    const QString path = QStringLiteral("/ticket/") + uuid;
    TicketDetailResponse reply = co_await get<TicketDetailResponse>(path);
    co_return reply;
}

QCoro::Task<TicketResponse> TicketAPI::createTicket(QString category, QString title, QString content) {
    AppLogger::info(QStringLiteral("[TicketAPI] Create ticket to ") + host());
    QJsonObject body{{"app", appName}, {"device_id", deviceId()}, {"category", category},
                     {"title", title}, {"content", content}};
    addPushFields(body);
    const QString path = QStringLiteral("/ticket");
    TicketResponse reply = co_await post<TicketResponse>(path, body);
    co_return reply;
}

QCoro::Task<CommentResponse> TicketAPI::addComment(QString uuid, QString content) {
    AppLogger::info(QStringLiteral("[TicketAPI] Add comment to ") + host());
    // Unlike a new ticket, a comment's body has no "app" entry; the app name travels in the
    // request header.
    QJsonObject body{{"device_id", deviceId()}, {"content", content}};
    addPushFields(body);
    const QString path = QStringLiteral("/ticket/") + uuid + QStringLiteral("/comment");
    CommentResponse reply = co_await post<CommentResponse>(path, body);
    co_return reply;
}

} // namespace tovi
