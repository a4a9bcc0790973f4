#include "nodes/ToviAPI.h"

#include "base/AppInfo.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/API.h"
#include "companion/CryptoMgr.h"
#include "nodes/NodeJson.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/PrivateHTTPSession.h"
#include "storage/PrivateHTTPSession.h" // URLError

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>
#include <QUuid>
#include <qcoro/qcoronetworkreply.h>
#include <sodium.h>

namespace tovi {

using namespace nodejson;

namespace {

QString tr(const char *text) { return QCoreApplication::translate("ToviAPI", text); }

QString serverName(bool dev) { return dev ? QStringLiteral("DEV") : QStringLiteral("PROD"); }

// An https origin (scheme and host, maybe a port) without a trailing slash,
// or empty.
QString httpsOrigin(QString text) {
    text = text.trimmed();
    while (text.endsWith(u'/'))
        text.chop(1);
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || !url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    return text;
}

QByteArray sha256(const QByteArray &data) {
    QByteArray out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(out.data()),
                       reinterpret_cast<const unsigned char *>(data.constData()), quint64(data.size()));
    return out;
}

bool defaultIsOffline() {
    static const bool loaded = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    const QNetworkInformation *info = loaded ? QNetworkInformation::instance() : nullptr;
    return info && info->reachability() == QNetworkInformation::Reachability::Disconnected;
}

// ---- reply records

QJsonObject replyObject(const QByteArray &body, const char *record) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        throw ToviAPI::DecodingError(QStringLiteral("%1: the reply is not a JSON object").arg(QLatin1String(record)));
    return doc.object();
}

[[noreturn]] void decodeFail(const char *record, const QString &reason) {
    throw ToviAPI::DecodingError(QLatin1String(record) + QStringLiteral(": ") + reason);
}

QString requiredRes(const QJsonObject &o, const char *record) {
    QString res, why;
    if (!reqString(o, QStringLiteral("_res"), res, &why))
        decodeFail(record, why);
    return res;
}

template <class T>
T decodeRecord(const QByteArray &body);

template <>
ToviAPI::BaseResp decodeRecord(const QByteArray &body) {
    const QJsonObject o = replyObject(body, "BaseResp");
    return {requiredRes(o, "BaseResp")};
}

template <>
ToviAPI::SessionResp decodeRecord(const QByteArray &body) {
    const QJsonObject o = replyObject(body, "SessionResp");
    ToviAPI::SessionResp r{requiredRes(o, "SessionResp"), {}};
    QString why;
    if (!reqString(o, QStringLiteral("vesk_id"), r.veskId, &why))
        decodeFail("SessionResp", why);
    return r;
}

template <>
ToviAPI::ListResp<HostedNode> decodeRecord(const QByteArray &body) {
    const QJsonObject o = replyObject(body, "ListResp");
    ToviAPI::ListResp<HostedNode> r{requiredRes(o, "ListResp"), {}};
    const QJsonValue list = o.value(QStringLiteral("list"));
    if (!list.isArray())
        decodeFail("ListResp", QStringLiteral("\"list\" is not an array"));
    const QJsonArray items = list.toArray();
    r.list.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        QString why = QStringLiteral("not an object");
        const std::optional<HostedNode> node =
            items[i].isObject() ? HostedNode::decode(items[i].toObject(), &why) : std::nullopt;
        if (!node)
            decodeFail("ListResp", QStringLiteral("list[%1]: %2").arg(i).arg(why));
        r.list.append(*node);
    }
    return r;
}

template <>
ToviAPI::PeerAddResp decodeRecord(const QByteArray &body) {
    const QJsonObject o = replyObject(body, "PeerAddResp");
    ToviAPI::PeerAddResp r;
    r.res = requiredRes(o, "PeerAddResp");
    QString why;
    if (!reqString(o, QStringLiteral("peer_id"), r.peerId, &why) || !reqString(o, QStringLiteral("conf"), r.conf, &why)
        || !reqBool(o, QStringLiteral("synced"), r.synced, &why))
        decodeFail("PeerAddResp", why);
    return r;
}

template <>
ToviAPI::LockResp decodeRecord(const QByteArray &body) {
    const QJsonObject o = replyObject(body, "LockResp");
    ToviAPI::LockResp r;
    r.res = requiredRes(o, "LockResp");
    QString why;
    if (!reqBool(o, QStringLiteral("locked"), r.locked, &why))
        decodeFail("LockResp", why);
    return r;
}

template <>
ToviAPI::ACLResp decodeRecord(const QByteArray &body) {
    const QJsonObject o = replyObject(body, "ACLResp");
    ToviAPI::ACLResp r;
    r.res = requiredRes(o, "ACLResp");
    const QJsonValue uids = o.value(QStringLiteral("uids"));
    if (!uids.isArray())
        decodeFail("ACLResp", QStringLiteral("\"uids\" is not an array"));
    const QJsonArray items = uids.toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (!items[i].isObject())
            decodeFail("ACLResp", QStringLiteral("uids[%1]: not an object").arg(i));
        const QJsonObject u = items[i].toObject();
        ToviAPI::ACLUser user;
        std::optional<QString> nickname;
        std::optional<bool> pending;
        QString why;
        if (!reqString(u, QStringLiteral("uid"), user.uid, &why)
            || !optString(u, QStringLiteral("nickname"), nickname, &why)
            || !optBool(u, QStringLiteral("pending"), pending, &why))
            decodeFail("ACLResp", QStringLiteral("uids[%1]: %2").arg(i).arg(why));
        user.nickname = nickname.value_or(QString());
        user.pending = pending.value_or(false);
        r.uids.append(user);
    }
    return r;
}

template <>
PeerReleaseContract::Response decodeRecord(const QByteArray &body) {
    const QJsonObject o = replyObject(body, "PeerReleaseContract.Response");
    PeerReleaseContract::Response r;
    r.res = requiredRes(o, "PeerReleaseContract.Response");
    QString why;
    if (!reqInteger(o, QStringLiteral("removed"), r.removed, &why))
        decodeFail("PeerReleaseContract.Response", why);
    return r;
}

} // namespace

// ---- errors

ToviAPI::ToviAPIError::ToviAPIError(Kind kind, std::optional<qint64> status, std::optional<QString> code,
                                    const QString &message)
    : Error(QStringLiteral("ToviAPI.ToviAPIError"), static_cast<qint64>(kind), message, QStringLiteral("ToviAPIError")),
      m_kind(kind), m_status(status), m_code(std::move(code)) {}

ToviAPI::ToviAPIError ToviAPI::ToviAPIError::reqFailed(std::optional<qint64> status, std::optional<QString> code) {
    const QString text = ToviAPI::message(code);
    return ToviAPIError(Kind::reqFailed, status, std::move(code), text);
}

ToviAPI::ToviAPIError ToviAPI::ToviAPIError::decodeFailed(const QString &underlying) {
    return ToviAPIError(Kind::decodeFailed, std::nullopt, std::nullopt, tr("Decoding failed") + QStringLiteral(": ") + underlying);
}

ToviAPI::ToviAPIError ToviAPI::ToviAPIError::invalidURL() {
    return ToviAPIError(Kind::invalidURL, std::nullopt, std::nullopt, tr("Invalid URL"));
}

ToviAPI::DecodingError::DecodingError(const QString &reason)
    : Error(QStringLiteral("ToviAPI.DecodingError"), 4864, reason, QStringLiteral("DecodingError")) {}

Error ToviAPI::localError(LocalFailure failure) {
    switch (failure) {
    case LocalFailure::noService:
        return Error(QStringLiteral("ToviAPI"), qint64(failure), tr("This build of Tovi has no node service."));
    case LocalFailure::notSigned:
        break;
    }
    return Error(QStringLiteral("ToviAPI"), qint64(LocalFailure::notSigned),
                 tr("The request could not be signed. Unlock the keyring or sign in again."));
}

QString ToviAPI::message(const std::optional<QString> &code) {
    if (!code)
        return tr("Request failed");
    static const QHash<QString, const char *> table = {
        {"auth_required", QT_TRANSLATE_NOOP("ToviAPI", "Tessaron authorization expired. Log out and scan again.")},
        {"user_not_found", QT_TRANSLATE_NOOP("ToviAPI", "Tessaron authorization expired. Log out and scan again.")},
        {"sign_invalid", QT_TRANSLATE_NOOP("ToviAPI", "Tessaron authorization expired. Log out and scan again.")},
        {"node_locked", QT_TRANSLATE_NOOP("ToviAPI", "Node is locked")},
        {"client_pk_required", QT_TRANSLATE_NOOP("ToviAPI", "Configuration invalid")},
        {"invalid_client_pk", QT_TRANSLATE_NOOP("ToviAPI", "Configuration invalid")},
        {"client_pk_in_use", QT_TRANSLATE_NOOP("ToviAPI", "Configuration invalid")},
        {"private_not_changeable", QT_TRANSLATE_NOOP("ToviAPI", "Configuration invalid")},
        {"invalid_type", QT_TRANSLATE_NOOP("ToviAPI", "Configuration invalid")},
        {"no_available_ip", QT_TRANSLATE_NOOP("ToviAPI", "Connection failed")},
        {"auth_rate_limited", QT_TRANSLATE_NOOP("ToviAPI", "Too many requests. Please try again later.")},
        {"acl_rate_limited", QT_TRANSLATE_NOOP("ToviAPI", "Too many requests. Please try again later.")},
        {"node_config_invalid", QT_TRANSLATE_NOOP("ToviAPI", "Node configuration invalid")},
        {"pending_limit",
         QT_TRANSLATE_NOOP("ToviAPI", "Too many nodes are waiting for approval. Approve or reject them first.")},
        {"veskid_invalid", QT_TRANSLATE_NOOP("ToviAPI", "Invalid VeskID")},
        {"invalid_uid", QT_TRANSLATE_NOOP("ToviAPI", "Invalid VeskID")},
        {"private_only", QT_TRANSLATE_NOOP("ToviAPI", "This action is only available for private nodes")},
        {"node_id_exhausted", QT_TRANSLATE_NOOP("ToviAPI", "No node IDs left on the server. Please contact support.")},
        {"csrf_rejected", QT_TRANSLATE_NOOP("ToviAPI", "Request rejected for security reasons. Please try again.")},
        {"public_ipv4_required", QT_TRANSLATE_NOOP("ToviAPI", "The node needs a public IPv4 address")},
        {"invite_not_found", QT_TRANSLATE_NOOP("ToviAPI", "This invitation is no longer available")},
    };
    const auto it = table.constFind(*code);
    return it == table.constEnd() ? tr("Request failed") : tr(*it);
}

std::optional<QString> ToviAPI::serverErrorCode(const QByteArray &body) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    if (o.isEmpty())
        return std::nullopt;
    const QJsonValue res = o.value(QStringLiteral("_res"));
    if (!res.isString() || res.toString() != QLatin1String("err"))
        return std::nullopt;
    const QJsonValue code = o.value(QStringLiteral("code"));
    const QString out = code.isString() ? code.toString() : QStringLiteral("unknown_error");
    AppLogger::warning(QStringLiteral("[ToviAPI] Server error: ") + out);
    return out;
}

template <class T>
T ToviAPI::responseStep(const HTTPReply &reply) {
    if (reply.isHttp && reply.status >= 200 && reply.status <= 299) {
        if (std::optional<QString> code = serverErrorCode(reply.body))
            throw ToviAPIError::reqFailed(std::nullopt, std::move(code));
        try {
            return decodeRecord<T>(reply.body);
        } catch (const DecodingError &e) {
            AppLogger::error(QStringLiteral("[ToviAPI] Decoding failed: ") + errDesc(e));
            throw ToviAPIError::decodeFailed(e.message());
        }
    }
    if (reply.isHttp)
        throw ToviAPIError::reqFailed(reply.status, serverErrorCode(reply.body));
    throw ToviAPIError::reqFailed(std::nullopt, serverErrorCode(reply.body));
}

template ToviAPI::BaseResp ToviAPI::responseStep<ToviAPI::BaseResp>(const HTTPReply &);
template ToviAPI::SessionResp ToviAPI::responseStep<ToviAPI::SessionResp>(const HTTPReply &);
template ToviAPI::ListResp<HostedNode> ToviAPI::responseStep<ToviAPI::ListResp<HostedNode>>(const HTTPReply &);
template ToviAPI::PeerAddResp ToviAPI::responseStep<ToviAPI::PeerAddResp>(const HTTPReply &);
template ToviAPI::LockResp ToviAPI::responseStep<ToviAPI::LockResp>(const HTTPReply &);
template ToviAPI::ACLResp ToviAPI::responseStep<ToviAPI::ACLResp>(const HTTPReply &);
template PeerReleaseContract::Response ToviAPI::responseStep<PeerReleaseContract::Response>(const HTTPReply &);

// ---- client setup

ToviAPI &ToviAPI::shared() {
    return SharedInstances::get<ToviAPI>([] { return std::make_unique<ToviAPI>(); });
}

ToviAPI::ToviAPI() { setUp(true); }

ToviAPI::ToviAPI(Quiet) { setUp(false); }

void ToviAPI::setUp(bool announce) {
    isOffline = defaultIsOffline;
    m_session = makePrivateURLSession();
    UserDefaults &defaults = UserDefaults::shared();
    if (defaults.contains(useDevServerKey))
        setUseDevServer(defaults.boolValue(useDevServerKey));
    if (announce)
        AppLogger::info(QStringLiteral("[ToviAPI] Initializing server: ") + serverName(m_useDevServer));
}

ToviAPI::~ToviAPI() { m_gone.cancel(); }

void ToviAPI::setUseDevServer(bool on) {
    const bool changed = on != m_useDevServer;
    m_useDevServer = on;
    if (changed)
        ++m_serverGeneration;
    if (on)
        UserDefaults::shared().setValue(useDevServerKey, true);
    else
        UserDefaults::shared().remove(useDevServerKey);
    AppLogger::info(QStringLiteral("[ToviAPI] Switching server: ") + serverName(on));
    if (changed)
        Q_EMIT useDevServerChanged();
}

void ToviAPI::toggleServer() { setUseDevServer(!m_useDevServer); }

QString ToviAPI::prodBase() { return httpsOrigin(AppInfo::configured(AppInfo::Service::nodeService)); }

QString ToviAPI::devBase() { return httpsOrigin(AppInfo::configured(AppInfo::Service::nodeServiceDev)); }

QString ToviAPI::clientVersion() { return API::shared().ver; }

ToviRequestScope ToviAPI::currentRequestScope() const {
    const CryptoMgr &crypto = CryptoMgr::shared();
    ToviRequestScope scope;
    scope.veskId = crypto.currVeskId;
    scope.appId = crypto.currAppId;
    scope.signingPublicKey = crypto.signPk();
    scope.identityGeneration = crypto.sessionGeneration();
    HostedPeerRegistry &registry = HostedPeerRegistry::shared();
    {
        QMutexLocker lock(&registry.lock);
        scope.sessionGeneration = registry.generation;
    }
    scope.serverGeneration = m_serverGeneration;
    return scope;
}

// ---- requests

struct ToviAPI::Request {
    QUrl url;
    QByteArray method;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;

    void setHeader(const QByteArray &name, const QByteArray &value) {
        for (auto &h : headers) {
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
                h.second = value;
                return;
            }
        }
        headers.append({name, value});
    }
};

std::optional<QString> ToviAPI::encodePathSegment(const QString &uid) {
    // These would be read as "here" and "up one" by every HTTP stack on the
    // way, sending the call to another resource.
    if (uid.isEmpty() || uid == QLatin1String(".") || uid == QLatin1String("..") || !uid.isValidUtf16())
        return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(uid, "!$&'()*+,;=:@"));
}

std::optional<QUrl> ToviAPI::buildURL(const QString &path) const {
    const QString base = baseURL();
    if (base.isEmpty())
        throw localError(LocalFailure::noService);
    const QUrl url(base + path, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

template <class T>
QCoro::Task<T> ToviAPI::getRequest(const QString &path, const Query &query, CancellationToken token) {
    std::optional<QUrl> url = buildURL(path);
    if (!url)
        throw ToviAPIError::invalidURL();
    if (!query.isEmpty()) {
        QUrlQuery items;
        for (const auto &[name, value] : query)
            items.addQueryItem(name, value);
        url->setQuery(items);
        if (!url->isValid())
            throw ToviAPIError::invalidURL();
    }
    Request request{*url, "GET", {{"Accept", "application/json"}}, std::nullopt};
    co_return co_await send<T>(std::move(request), std::nullopt, std::move(token));
}

namespace {
QByteArray jsonBody(const ToviAPI::Body &body) {
    QJsonObject o;
    for (auto it = body.constBegin(); it != body.constEnd(); ++it)
        o.insert(it.key(), it.value());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
} // namespace

template <class T>
QCoro::Task<T> ToviAPI::postRequest(const QString &path, const Body &body, std::optional<QString> expectedVeskId,
                                    CancellationToken token) {
    const std::optional<QUrl> url = buildURL(path);
    if (!url)
        throw ToviAPIError::invalidURL();
    Request request{*url, "POST", {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, std::nullopt};
    if (!body.isEmpty())
        request.body = jsonBody(body);
    co_return co_await send<T>(std::move(request), std::move(expectedVeskId), std::move(token));
}

template <class T>
QCoro::Task<T> ToviAPI::deleteRequest(const QString &path, const Body &body, CancellationToken token) {
    const std::optional<QUrl> url = buildURL(path);
    if (!url)
        throw ToviAPIError::invalidURL();
    Request request{*url, "DELETE", {{"Accept", "application/json"}}, std::nullopt};
    if (!body.isEmpty()) {
        request.setHeader("Content-Type", "application/json");
        request.body = jsonBody(body);
    }
    co_return co_await send<T>(std::move(request), std::nullopt, std::move(token));
}

// ---- send and retries

std::optional<double> ToviAPI::unavailableRetryDelay(const std::optional<QString> &code, qint64 attempt) {
    static constexpr double delays[] = {1, 2, 4};
    if (!code || *code != QLatin1String("auth_unavailable") || attempt < 0 || attempt > 2)
        return std::nullopt;
    return delays[attempt];
}

template <class T>
QCoro::Task<T> ToviAPI::send(Request request, std::optional<QString> expectedVeskId, CancellationToken token) {
    QPointer<ToviAPI> self(this);
    const ToviRequestScope scope = currentRequestScope();
    qint64 unavailableAttempts = 0;
    qint64 replayRetries = 0;
    const auto stale = [&] { return token.isCancelled() || !self || self->currentRequestScope() != scope; };
    for (;;) {
        if (expectedVeskId) {
            const std::optional<QString> &paired = CryptoMgr::shared().currVeskId;
            if (!paired || *paired != *expectedVeskId)
                throw CancellationError();
        }
        std::exception_ptr failure;
        std::optional<T> reply;
        if (stale()) {
            failure = std::make_exception_ptr(CancellationError());
        } else {
            try {
                reply = co_await signAndPerform<T>(request, token);
            } catch (...) {
                failure = std::current_exception();
            }
            if (stale()) {
                reply.reset();
                failure = std::make_exception_ptr(CancellationError());
            }
        }
        if (!failure)
            co_return std::move(*reply);

        bool serviceError = false;
        std::optional<QString> code;
        try {
            std::rethrow_exception(failure);
        } catch (const ToviAPIError &e) {
            serviceError = true;
            if (e.kind() == ToviAPIError::Kind::reqFailed)
                code = e.errorCode();
        } catch (...) {
        }
        if (!serviceError)
            std::rethrow_exception(failure);

        double wait = 0;
        if (code && *code == QLatin1String("auth_replayed") && request.method == "GET" && replayRetries == 0) {
            AppLogger::info(QStringLiteral("[ToviAPI] Request rejected as replayed; re-signing with a new nonce, retry %1/1")
                                .arg(replayRetries + 1));
            wait = replayRetryDelay;
            ++replayRetries;
        } else if (const std::optional<double> delay = unavailableRetryDelay(code, unavailableAttempts)) {
            ++unavailableAttempts;
            AppLogger::info(QStringLiteral("[ToviAPI] Tessaron verification temporarily unavailable; retry %1/3")
                                .arg(unavailableAttempts));
            wait = *delay;
        } else {
            std::rethrow_exception(failure);
        }
        co_await Clock::shared().sleep(wait, token);
        if (!self)
            throw CancellationError();
    }
}

// ---- signing

QByteArray ToviAPI::pathAndQuery(const QUrl &url) {
    QByteArray out = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery())
        out += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    return out;
}

QByteArray ToviAPI::canonicalText(const QString &veskId, const QString &appId, qint64 ts, const QString &nonce,
                                  const QByteArray &method, const QUrl &url, const QByteArray &body) {
    const QByteArray bodyHash = sha256(body).toHex();
    return QByteArrayList{"v2",
                          veskId.toUtf8(),
                          appId.toUtf8(),
                          QByteArray::number(ts),
                          nonce.toUtf8(),
                          method.isEmpty() ? QByteArray("GET") : method,
                          pathAndQuery(url),
                          bodyHash}
        .join('\n');
}

template <class T>
QCoro::Task<T> ToviAPI::signAndPerform(const Request &original, CancellationToken token) {
    Request request = original;
    request.setHeader("Cache-Control", "no-store");
    request.setHeader("X-Tovi-Client", clientVersion().toUtf8());

    const CryptoMgr &crypto = CryptoMgr::shared();
    const std::optional<QString> veskId = crypto.currVeskId;
    const std::optional<QString> appId = crypto.currAppId;
    // Unpaired requests go out unsigned; a paired device whose key cannot
    // sign must not send, or the service's "auth_required" to the unsigned
    // request would read as the end of the pairing.
    if (veskId && appId) {
        const std::optional<QByteArray> signPk = crypto.signPk();
        if (!signPk) {
            AppLogger::warning(QStringLiteral("[ToviAPI] Signing key not loaded; request not sent"));
            throw localError(LocalFailure::notSigned);
        }
        const qint64 ts = Clock::shared().now().toSecsSinceEpoch();
        const QString nonce = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        const QByteArray body = request.body.value_or(QByteArray());
        const QByteArray text = canonicalText(*veskId, *appId, ts, nonce, request.method, request.url, body);
        const std::optional<QByteArray> signature = crypto.signDigest(sha256(text));
        if (!signature) {
            AppLogger::warning(QStringLiteral("[ToviAPI] Request could not be signed; not sent"));
            throw localError(LocalFailure::notSigned);
        }
        QJsonObject auth;
        auth.insert(QStringLiteral("uid"), *veskId);
        auth.insert(QStringLiteral("ap"), *appId);
        auth.insert(QStringLiteral("ts"), ts);
        auth.insert(QStringLiteral("nonce"), nonce);
        auth.insert(QStringLiteral("body_hash"), QString::fromLatin1(sha256(body).toHex()));
        auth.insert(QStringLiteral("sign_pk"), QString::fromLatin1(signPk->toBase64()));
        auth.insert(QStringLiteral("sign"), QString::fromLatin1(signature->toBase64()));
        request.setHeader("X-Auth", QJsonDocument(auth).toJson(QJsonDocument::Compact).toBase64());
    }
    const HTTPReply reply = co_await perform(request, token);
    co_return responseStep<T>(reply);
}

QCoro::Task<ToviAPI::HTTPReply> ToviAPI::perform(const Request &request, CancellationToken token) {
    const double deadline = Clock::shared().monotonicSeconds() + resourceTimeout;
    const auto timedOut = [] { return URLError(URLError::Code::timedOut, tr("The request timed out.")); };
    const auto tooLarge = [] { return URLError(URLError::Code::tooLarge, tr("The reply was too large.")); };

    // Without a network the attempt waits for one, within its own time. The
    // wait ends, cancelled, when this client goes, and touches nothing of it
    // (nor a clock from before) once resumed.
    if (isOffline && isOffline()) {
        const QPointer<ToviAPI> self(this);
        const auto waiting = std::make_shared<CancellationSource>();
        const CancellationRegistration byCaller = token.onCancel([waiting] { waiting->cancel(); });
        const CancellationRegistration byClient = m_gone.token().onCancel([waiting] { waiting->cancel(); });
        do {
            const double left = deadline - Clock::shared().monotonicSeconds();
            if (left <= 0)
                throw timedOut();
            co_await Clock::shared().sleep(std::min(0.5, left), waiting->token());
            if (!self)
                throw CancellationError();
        } while (isOffline && isOffline());
    }
    token.throwIfCancelled();
    Clock &clock = Clock::shared();

    QNetworkRequest nr(request.url);
    for (const auto &[name, value] : request.headers)
        nr.setRawHeader(name, value);
    nr.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    nr.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    nr.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QPointer<QNetworkReply> reply = request.body
        ? m_session->sendCustomRequest(nr, request.method, *request.body)
        : m_session->sendCustomRequest(nr, request.method);
    enum class Cut { none, timedOut, tooLarge, cancelled } cut = Cut::none;
    const auto stop = [reply, &cut](Cut why) {
        if (reply && reply->isRunning() && cut == Cut::none) {
            cut = why;
            reply->abort();
        }
    };
    TimerHandle total = clock.after(std::max(0.0, deadline - clock.monotonicSeconds()),
                                    [stop] { stop(Cut::timedOut); }, reply.data());
    TimerHandle idle;
    const auto rearmIdle = [&idle, &clock, stop, reply] {
        idle.cancel();
        idle = clock.after(reqTimeout, [stop] { stop(Cut::timedOut); }, reply.data());
    };
    rearmIdle();
    // An abort in one slot of a signal ends this coroutine at once; the
    // slots after it must not touch its frame, so they die with `frame`.
    QObject frame;
    QObject::connect(reply.data(), &QNetworkReply::downloadProgress, &frame, [rearmIdle](qint64, qint64) { rearmIdle(); });
    QObject::connect(reply.data(), &QNetworkReply::uploadProgress, &frame, [rearmIdle](qint64, qint64) { rearmIdle(); });
    QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, &frame, rearmIdle);
    abortWhenLarger(reply.data(), maxReplyBytes, [&cut] {
        if (cut == Cut::none)
            cut = Cut::tooLarge;
    });
    CancellationRegistration onCancel = token.onCancel([stop] { stop(Cut::cancelled); });

    co_await reply.data();
    total.cancel();
    idle.cancel();
    onCancel.reset();
    if (!reply)
        throw CancellationError();
    reply->deleteLater();
    switch (cut) {
    case Cut::cancelled: throw CancellationError();
    case Cut::timedOut: throw timedOut();
    case Cut::tooLarge: throw tooLarge();
    case Cut::none: break;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An HTTP error status is still an answer; anything below it (refused,
    // TLS, a body cut short) is not.
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError && (!status.isValid() || error < QNetworkReply::ProxyConnectionRefusedError))
        throw URLError(URLError::Code::network, reply->errorString());
    HTTPReply out;
    out.isHttp = status.isValid();
    out.status = status.toInt();
    out.body = reply->readAll();
    if (out.body.size() > maxReplyBytes)
        throw tooLarge();
    co_return out;
}

// ---- endpoints

namespace {
QString nodePath(qint64 id, const char *rest = "") {
    return QStringLiteral("/api/nodes/") + QString::number(id) + QLatin1String(rest);
}
} // namespace

QCoro::Task<ToviAPI::SessionResp> ToviAPI::fetchSession(CancellationToken token) {
    co_return co_await getRequest<SessionResp>(QStringLiteral("/api/session"), Query(), std::move(token));
}

QCoro::Task<QList<HostedNode>> ToviAPI::listNodes(CancellationToken token) {
    const ListResp<HostedNode> r = co_await getRequest<ListResp<HostedNode>>(QStringLiteral("/api/nodes"), Query(), std::move(token));
    co_return r.list;
}

QCoro::Task<void> ToviAPI::approveNode(qint64 id, CancellationToken token) {
    co_await postRequest<BaseResp>(nodePath(id, "/approve"), Body(), std::nullopt, std::move(token));
}

QCoro::Task<ToviAPI::PeerAddResp> ToviAPI::addPeer(qint64 nodeId, Body body, std::optional<QString> expectedVeskId,
                                                   CancellationToken token) {
    co_return co_await postRequest<PeerAddResp>(nodePath(nodeId, "/peer"), body, std::move(expectedVeskId), std::move(token));
}

QCoro::Task<qint64> ToviAPI::releasePeers(const QString &deviceId, CancellationToken token) {
    Body body;
    body.insert(QStringLiteral("device_id"), deviceId);
    const PeerReleaseContract::Response r = co_await postRequest<PeerReleaseContract::Response>(
        QStringLiteral("/api/peers/release"), body, std::nullopt, std::move(token));
    if (r.res != QLatin1String("ok") || r.removed < 0)
        throw ToviAPIError::reqFailed(std::nullopt, QStringLiteral("invalid_response"));
    co_return r.removed;
}

QCoro::Task<void> ToviAPI::deleteNode(qint64 id, CancellationToken token) {
    co_await deleteRequest<BaseResp>(nodePath(id), Body(), std::move(token));
}

QCoro::Task<void> ToviAPI::renameNode(qint64 id, const QString &name, CancellationToken token) {
    Body body;
    body.insert(QStringLiteral("name"), name);
    co_await postRequest<BaseResp>(nodePath(id, "/name"), body, std::nullopt, std::move(token));
}

QCoro::Task<bool> ToviAPI::lockNode(qint64 id, CancellationToken token) {
    const LockResp r = co_await postRequest<LockResp>(nodePath(id, "/lock"), Body(), std::nullopt, std::move(token));
    co_return r.locked;
}

QCoro::Task<QList<ToviAPI::ACLUser>> ToviAPI::listACL(qint64 nodeId, CancellationToken token) {
    const ACLResp r = co_await getRequest<ACLResp>(nodePath(nodeId, "/acl"), Query(), std::move(token));
    co_return r.uids;
}

QCoro::Task<QList<ToviAPI::ACLUser>> ToviAPI::addACL(qint64 nodeId, const QString &uid, CancellationToken token) {
    Body body;
    body.insert(QStringLiteral("uid"), uid);
    const ACLResp r = co_await postRequest<ACLResp>(nodePath(nodeId, "/acl"), body, std::nullopt, std::move(token));
    co_return r.uids;
}

QCoro::Task<QList<ToviAPI::ACLUser>> ToviAPI::removeACL(qint64 nodeId, const QString &uid, CancellationToken token) {
    const std::optional<QString> segment = encodePathSegment(uid);
    if (!segment)
        throw ToviAPIError::invalidURL();
    const ACLResp r = co_await deleteRequest<ACLResp>(nodePath(nodeId, "/acl/") + *segment, Body(), std::move(token));
    co_return r.uids;
}

QCoro::Task<void> ToviAPI::acceptInvite(qint64 nodeId, CancellationToken token) {
    co_await postRequest<BaseResp>(nodePath(nodeId, "/acl/accept"), Body(), std::nullopt, std::move(token));
}

QCoro::Task<void> ToviAPI::declineInvite(qint64 nodeId, CancellationToken token) {
    co_await postRequest<BaseResp>(nodePath(nodeId, "/acl/decline"), Body(), std::nullopt, std::move(token));
}

} // namespace tovi
