/*
 * Talks to the companion service over HTTP with MessagePack and sealed bodies. A handshake sends
 * the public keys and the chosen permissions and stores the temporary id it gets back; an action
 * seals its parameters under a connection id, posts them and opens the reply. Both send through
 * postSealed, which turns timeouts, oversized replies and network failures into a transport error.
 * Keys and ids live in the shared CryptoMgr, so an action without an id first runs a handshake and
 * then tries once more.
 */
#include "companion/QVAPI.h"

#include "base/AppInfo.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/CompanionURLSession.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/ZMP.h"
#include "storage/AppLogger.h"
#include "storage/PrivateHTTPSession.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotask.h>

namespace tovi {

namespace {

QString trimmedBase(QString url) {
    url = url.trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

// Strict parsing alone would accept a relative URL, hence the scheme and host checks. With an
// empty base, "" + "/handshake" has neither and gives none.
std::optional<QUrl> formURL(const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// Hands out a pointer, not a copy, so the map has to stay alive while the result is used. A
// missing key gives null.
const QString *stringAt(const MsgValue::Map &map, const char *key) {
    const auto it = map.constFind(QString::fromLatin1(key));
    return it == map.cend() ? nullptr : it->asString();
}

const QByteArray *bytesAt(const MsgValue::Map &map, const char *key) {
    const auto it = map.constFind(QString::fromLatin1(key));
    return it == map.cend() ? nullptr : it->asBytes();
}

} // namespace

// The status appears for http alone and the text for network and server alone, matching the fields
// those kinds fill. Quotes inside the text are not escaped, so the result is for logs and not for
// parsing.
QString QVAPI::APIError::describe() const {
    const auto quoted = [this] { return u'"' + text + u'"'; };
    switch (kind) {
    case Kind::http: return QStringLiteral("http(") + QString::number(status) + u')';
    case Kind::network: return QStringLiteral("network(") + quoted() + u')';
    case Kind::server: return QStringLiteral("server(") + quoted() + u')';
    case Kind::handshake: return QStringLiteral("handshake");
    case Kind::crypto: return QStringLiteral("crypto");
    }
    return {};
}

QVAPI &QVAPI::shared() {
    return SharedInstances::get<QVAPI>([] { return std::make_unique<QVAPI>(); });
}

// The base URL is read once and is const, so a later change of the configured service does not
// reach this instance. The network manager is borrowed from the shared session and not deleted
// here.
QVAPI::QVAPI()
    : baseURL(trimmedBase(AppInfo::configured(AppInfo::Service::companion))),
      m_nam(&CompanionURLSession::shared().session()) {
    // Construction still succeeds without a service. Requests then stop at formURL: handshake
    // gives none, and an action that gets that far gives a network error with "Invalid URL".
    if (baseURL.isEmpty())
        AppLogger::warning(QStringLiteral("[QVAPI] This build has no companion service; pairing is off"));
}

QVAPI::~QVAPI() = default;

// Reads the configuration afresh and creates no QVAPI, so it can be asked before the shared
// instance exists.
bool QVAPI::hasService() {
    return !trimmedBase(AppInfo::configured(AppInfo::Service::companion)).isEmpty() && CryptoMgr::serverSignPk() &&
           CryptoMgr::serverBoxPk();
}

QString QVAPI::noServiceText() {
    return QCoreApplication::translate("PairingV", "This build has no companion service, so signing in is off.");
}

QCoro::Task<QVAPI::Reply> QVAPI::post(QUrl url, QByteArray body) {
    return postSealed(m_nam, std::move(url), std::move(body), requestTimeout, false);
}

std::optional<QUrl> QVAPI::actionURL(const QString &base, const QString &path) { return formURL(base + path); }

// Does not throw or return an error code: the caller checks transportError first, then status. An
// HTTP error such as 500 is still a normal Reply with isHttp set, because the service did answer.
QCoro::Task<QVAPI::Reply> QVAPI::postSealed(QNetworkAccessManager *nam, QUrl url, QByteArray body, double seconds,
                                            bool noStore) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    request.setRawHeader("Accept", "application/octet-stream");
    if (noStore) {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        request.setRawHeader("Cache-Control", "no-store");
    } else {
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    }
    // The reply can be destroyed during the wait, for example along with its manager. The QPointer
    // then becomes null, and that is tested before the reply is used again.
    QPointer<QNetworkReply> reply = nam->post(request, body);
    bool timedOut = false;
    TimerHandle timeout = Clock::shared().after(
        seconds,
        [reply, &timedOut] {
            // A reply that has already finished is left alone, so a late timer cannot mark a
            // complete answer as timed out.
            if (reply && reply->isRunning()) {
                timedOut = true;
                reply->abort();
            }
        },
        reply.data());
    // Records why the reply was aborted; the reply's own error would only say that it was
    // cancelled.
    bool tooLarge = false;
    abortWhenLarger(reply.data(), maxCompanionReplyBytes, [&tooLarge] { tooLarge = true; });
    co_await reply.data();
    // The timer's callback writes to a local variable of this coroutine, so it must not outlive
    // the wait.
    timeout.cancel();
    Reply out;
    if (!reply) {
        out.transportError = QStringLiteral("The request was abandoned.");
        co_return out;
    }
    // Deletion waits for the event loop, so the attributes and the body can still be read below.
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Both abort flags are tested before the status. The headers may have arrived before the
    // abort, and a valid status 200 would otherwise pass off a cut body as a whole one.
    if (timedOut) {
        out.transportError = QCoreApplication::translate("QVAPI", "The request timed out.");
        co_return out;
    }
    if (tooLarge) {
        out.transportError = QCoreApplication::translate("QVAPI", "The reply was too large.");
        co_return out;
    }
    // No status means that no HTTP response came at all, such as a refused connection.
    if (!status.isValid()) {
        out.transportError = reply->errorString();
        co_return out;
    }
    out.isHttp = true;
    out.status = status.toInt();
    out.body = reply->readAll();
    co_return out;
}

// Gives the temporary id without its "tmp." prefix, or none on failure or cancellation. Without
// force, an existing temporary connection is reused and no request is sent, so the selection
// passed in has no effect in that case.
QCoro::Task<std::optional<QString>> QVAPI::handshake(bool force, QVPairingSelection selection, CancellationToken token) {
    if (token.isCancelled())
        co_return std::nullopt;
    CryptoMgr &crypto = CryptoMgr::shared();
    // A forced handshake starts a new temporary identity first. The snapshot has to be taken after
    // this step, or the request would carry the keys of the previous identity.
    if (force) {
        crypto.beginTmpIdentity();
    } else if (const auto id = crypto.connId(); id && id->startsWith(QLatin1String("tmp."))) {
        // Drops the four characters of "tmp.", so "tmp.abc" gives "abc", the same bare form that a
        // fresh handshake returns.
        co_return id->mid(4);
    }
    const CryptoMgr::Snapshot keys = crypto.snapshot();
    // The secret encryption key is not sent. It is required here because a handshake for an
    // identity that lacks it would be of no use.
    if (!keys.encSk || !keys.signPk) {
        AppLogger::error(QStringLiteral("[QVAPI] 配對身份不完整"));
        co_return std::nullopt;
    }
    if (!keys.encPk) {
        AppLogger::error(QStringLiteral("[QVAPI] 加密密鑰未就緒"));
        co_return std::nullopt;
    }
    const std::optional<QByteArray> body =
        Msgpck::pack(appAuthRequestBody(selection, *keys.signPk, *keys.encPk, companionDeviceName()));
    if (!body) {
        AppLogger::error(QStringLiteral("[QVAPI] 加密密鑰未就緒"));
        co_return std::nullopt;
    }
    const std::optional<QUrl> url = formURL(baseURL + handshakePath);
    if (!url)
        co_return std::nullopt;
    QPointer<QVAPI> self(this);
    const Reply reply = co_await post(*url, *body);
    // The answer may arrive after this object is gone or the attempt was cancelled. Leaving here
    // keeps a late id from being written into the shared CryptoMgr.
    if (!self || token.isCancelled())
        co_return std::nullopt;
    if (reply.transportError) {
        AppLogger::error(QStringLiteral("[QVAPI] Handshake 異常: ") + *reply.transportError);
        co_return std::nullopt;
    }
    // Accepts exactly 200, which is narrower than the 200 to 299 range that action() allows.
    if (!reply.isHttp || reply.status != 200) {
        AppLogger::error(QStringLiteral("[QVAPI] Handshake 失敗: HTTP ") + QString::number(reply.isHttp ? reply.status : 0));
        co_return std::nullopt;
    }
    const std::optional<MsgValue> decoded = Msgpck::unpack(reply.body);
    const MsgValue normal = decoded ? MsgPack::normalize(*decoded) : MsgValue();
    const MsgValue::Map *map = normal.asMap();
    const QString *tmpId = map ? stringAt(*map, "tmp_id") : nullptr;
    if (!tmpId || tmpId->isEmpty()) {
        AppLogger::error(QStringLiteral("[QVAPI] Handshake 響應格式錯誤"));
        co_return std::nullopt;
    }
    crypto.setTmpId(*tmpId);
    AppLogger::success(QStringLiteral("[QVAPI] Handshake 成功: tmp_id=") + *tmpId);
    co_return *tmpId;
}

// An explicit overrideId wins over the current connection id. With neither, attempt 0 runs a
// handshake and calls itself with attempt 1; if there is still no id then, it gives a handshake
// error, so the recursion ends after one round.
QCoro::Task<QVAPI::ActionResult> QVAPI::action(QString act, MsgValue::Map params, int attempt,
                                               std::optional<QString> overrideId, bool report) {
    CryptoMgr &crypto = CryptoMgr::shared();
    const std::optional<QString> id = overrideId ? overrideId : crypto.connId();
    if (!id) {
        if (attempt >= 1)
            co_return APIError{APIError::Kind::handshake, 0, {}};
        // Asks for two-factor access without app-data sync. The handshake is not forced, so a
        // temporary id that appeared in the meantime would be reused.
        const std::optional<QString> tmpId = co_await handshake(false, QVPairingSelection{true, false});
        if (!tmpId)
            co_return APIError{APIError::Kind::handshake, 0, {}};
        // Passing no override loses nothing, since this branch is reached only when there was
        // none.
        co_return co_await action(act, params, attempt + 1, std::nullopt, report);
    }
    const std::optional<QByteArray> sealed = crypto.sealZmp(*id, act, params);
    if (!sealed)
        co_return APIError{APIError::Kind::crypto, 0, {}};
    const std::optional<QUrl> url = formURL(baseURL + actionPath);
    if (!url)
        co_return APIError{APIError::Kind::network, 0, QStringLiteral("Invalid URL")};
    const Reply reply = co_await post(*url, *sealed);
    if (reply.transportError)
        co_return APIError{APIError::Kind::network, 0, *reply.transportError};
    if (!reply.isHttp)
        co_return APIError{APIError::Kind::http, 0, {}};
    if (reply.status < 200 || reply.status > 299)
        co_return APIError{APIError::Kind::http, reply.status, {}};
    // A 2xx status says nothing about the action itself. The outcome is inside the sealed body,
    // which holds either a message or an error.
    const ZMP::Opened opened = ZMP::open(reply.body, report);
    if (const auto *msg = std::get_if<ZMP::Msg>(&opened))
        co_return msg->body;
    const ZMP::OpenErr &e = std::get<ZMP::OpenErr>(opened);
    if (e.kind == ZMP::OpenErr::Kind::serverErr)
        co_return APIError{APIError::Kind::server, 0, e.code.value_or(QStringLiteral("server_error"))};
    // A reply that could not be opened is also filed under the server kind, with the name of the
    // failure as its text. Code that matches on the text has to allow for both sources.
    co_return APIError{APIError::Kind::server, 0, e.name()};
}

// The version key is left out, not sent empty, when the caller has none.
QCoro::Task<QVAPI::ActionResult> QVAPI::fileList(std::optional<QString> listVer) {
    MsgValue::Map params;
    if (listVer)
        params.insert(QStringLiteral("list_ver"), *listVer);
    co_return co_await action(QStringLiteral("file_list"), params, 0, std::nullopt, true);
}

// The box is required, and a missing or empty one gives none. The public key is optional: one that
// is not 32 bytes long is dropped and the box is still returned.
QCoro::Task<std::optional<QVAPI::AccountKeyReply>> QVAPI::appReqAccountKey() {
    const ActionResult result = co_await action(QStringLiteral("app_req_account_key"), {}, 0, std::nullopt, true);
    if (const auto *e = std::get_if<APIError>(&result)) {
        AppLogger::error(QStringLiteral("[QVAPI] appReqAccountKey 失敗: ") + e->describe());
        co_return std::nullopt;
    }
    const MsgValue::Map &body = std::get<MsgValue::Map>(result);
    const QByteArray *box = bytesAt(body, "account_key_for_ap");
    if (!box || box->isEmpty())
        co_return std::nullopt;
    AccountKeyReply out{*box, std::nullopt};
    if (const QByteArray *pk = bytesAt(body, "vesk_enc_pk"); pk && pk->size() == 32)
        out.veskEncPk = *pk;
    co_return out;
}

// Acts as "app." plus the given id, whatever the current connection is. As the override is set,
// action() never falls back to a handshake here.
QCoro::Task<QVAPI::LogoutOutcome> QVAPI::appLogout(QString appId) {
    if (appId.isEmpty())
        co_return LogoutOutcome::unknown;
    const ActionResult result =
        co_await action(QStringLiteral("app_logout"), {}, 0, QStringLiteral("app.") + appId, false);
    if (const auto *body = std::get_if<MsgValue::Map>(&result)) {
        const QString *status = stringAt(*body, "status");
        const QString *app = stringAt(*body, "app_id");
        // Completion needs both the "logged_out" status and an echo of the same app id. An answer
        // naming another app counts as unknown, which keeps the intent stored for a retry.
        co_return status && *status == QLatin1String("logged_out") && app && *app == appId ? LogoutOutcome::completed
                                                                                            : LogoutOutcome::unknown;
    }
    const APIError &e = std::get<APIError>(result);
    // With these codes a retry with the same credential would not help, so QVLogoutMgr treats them
    // as finished. Timeouts, HTTP errors and other codes stay unknown.
    static const QStringList gone{QStringLiteral("app_logout_stale_credential"), QStringLiteral("app_credential_stale"),
                                  QStringLiteral("sign_invalid"), QStringLiteral("app_404")};
    co_return e.kind == APIError::Kind::server && gone.contains(e.text) ? LogoutOutcome::credentialGone
                                                                        : LogoutOutcome::unknown;
}

// " desk " becomes "Tovi desk", and a blank host name gives plain "Tovi" with no trailing space.
// The shared length limit is applied after the prefix, so the prefix counts towards it.
QString QVAPI::companionDeviceName(const QString &hostName) {
    const QString trimmed = hostName.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Tovi");
    return pairingDeviceName(QStringLiteral("Tovi ") + trimmed);
}

QString QVAPI::companionDeviceName() { return companionDeviceName(localHostName()); }

// Without a system bus, without the hostname service or with a blank pretty name, the result falls
// through to the machine's host name. The D-Bus property read is synchronous.
QString QVAPI::localHostName() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        QDBusInterface hostnamed(QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
                                 QStringLiteral("org.freedesktop.hostname1"), bus);
        const QString pretty = hostnamed.isValid() ? hostnamed.property("PrettyHostname").toString().trimmed() : QString();
        if (!pretty.isEmpty())
            return pretty;
    }
    return QSysInfo::machineHostName();
}

} // namespace tovi
