/*
 * Sends one sealed request to the action endpoint and turns the outcome into a body map or an
 * APIError. call() makes the whole round trip: it checks the session, seals the parameters with
 * any binary attachments, posts them, opens the reply and stores the reply's attachments in the
 * body under "raw". setData() is a thin wrapper over it, and binaryField() takes bytes back out of
 * such a body. A reply counts only if this object still exists, the token is not cancelled and the
 * session generation has not moved during the wait.
 */
#include "companion/services/ToviAppDataAPI.h"

#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/WsMgr.h"
#include "companion/ZMP.h"
#include "storage/PrivateHTTPSession.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcorotask.h>

namespace tovi {

namespace {
using APIError = QVAPI::APIError;

// Covers a missing capability or id, a cancelled token, a session that changed during the call and
// the destruction of this object.
APIError handshakeError() { return APIError{APIError::Kind::handshake, 0, {}}; }
} // namespace

ToviAppDataAPI &ToviAppDataAPI::shared() {
    return SharedInstances::get<ToviAppDataAPI>([] {
        const QString base = QVAPI::shared().baseURL;
        return std::make_unique<ToviAppDataAPI>(base + QVAPI::actionPath);
    });
}

ToviAppDataAPI::ToviAppDataAPI(QString ep) : endpoint(std::move(ep)), m_session(makePrivateURLSession()) {}

ToviAppDataAPI::~ToviAppDataAPI() = default;

QCoro::Task<ToviAppDataAPI::Result> ToviAppDataAPI::call(QString action, MsgValue::Map params,
                                                         std::optional<QList<QByteArray>> attachment,
                                                         CancellationToken token) {
    CryptoMgr &crypto = CryptoMgr::shared();
    // Taken before the wait, so that moved() can tell whether the reply still belongs to the
    // session that sealed the request.
    const qint64 generation = crypto.sessionGeneration();
    const CryptoMgr::Snapshot keys = crypto.snapshot();
    if (token.isCancelled() || !keys.appCapabilities.contains(QStringLiteral("app_data")) || !keys.numericId)
        co_return handshakeError();
    // idType "app" and numericId "42" give "app.42"; an id with another prefix is refused before
    // anything is sealed or sent.
    const QString id = keys.idType + QLatin1Char('.') + *keys.numericId;
    if (!id.startsWith(QLatin1String("app.")))
        co_return handshakeError();
    std::optional<MsgValue::List> raw;
    if (attachment) {
        raw.emplace();
        for (const QByteArray &b : *attachment)
            raw->append(b);
    }
    const std::optional<QByteArray> wire = crypto.sealZmp(id, action, params, raw);
    if (!wire)
        co_return APIError{APIError::Kind::crypto, 0, {}};
    const std::optional<QUrl> url = QVAPI::actionURL(endpoint, QString());
    if (!url)
        co_return APIError{APIError::Kind::network, 0, QStringLiteral("Invalid URL")};
    // The object may be destroyed during the co_await, so no member may be touched after it until
    // self is checked. The parameters are copies held by the coroutine and stay valid.
    QPointer<ToviAppDataAPI> self(this);
    auto request = QVAPI::postSealed(m_session.get(), *url, *wire, requestTimeout, true);
    const QVAPI::Reply reply = co_await std::move(request);
    if (!self)
        co_return handshakeError();
    if (reply.transportError)
        co_return APIError{APIError::Kind::network, 0, *reply.transportError};
    const auto moved = [&] { return token.isCancelled() || crypto.sessionGeneration() != generation; };
    if (moved())
        co_return handshakeError();
    if (!reply.isHttp)
        co_return APIError{APIError::Kind::http, 0, {}};
    if (reply.status < 200 || reply.status > 299)
        co_return APIError{APIError::Kind::http, reply.status, {}};
    const ZMP::Opened opened = ZMP::open(reply.body, true);
    // Tested again before the outcome is read, so a stale reply ends as a handshake error even if
    // it carries a server error.
    if (moved())
        co_return handshakeError();
    if (const auto *e = std::get_if<ZMP::OpenErr>(&opened)) {
        if (e->kind == ZMP::OpenErr::Kind::serverErr)
            co_return APIError{APIError::Kind::server, 0, e->code.value_or(QStringLiteral("server_error"))};
        // A 2xx reply that cannot be opened is neither an HTTP status nor a
        // server code to the callers: a plain failure.
        co_return APIError{APIError::Kind::crypto, 0, {}};
    }
    MsgValue::Map body = std::get<ZMP::Msg>(opened).body;
    // Read only once the seal held: decoding an unchecked body again costs as much as the first time.
    const QList<QByteArray> replyRaw = WsMgr::decodeRawList(reply.body);
    if (!replyRaw.isEmpty()) {
        MsgValue::List list;
        for (const QByteArray &b : replyRaw)
            list.append(b);
        body.insert(QStringLiteral("raw"), list);
    }
    co_return body;
}

QCoro::Task<ToviAppDataAPI::Result> ToviAppDataAPI::setData(QByteArray data, QString ver, CancellationToken token) {
    // The "__" suffix marks an index into the attachments, not the data itself: 0 is the first and
    // only one here.
    const MsgValue::Map params{{QStringLiteral("data_enc__"), 0}, {QStringLiteral("ver"), ver}};
    auto task = call(QStringLiteral("app_set_data"), params, QList<QByteArray>{data}, std::move(token));
    co_return co_await std::move(task);
}

std::optional<QByteArray> ToviAppDataAPI::binaryField(const QString &key, const MsgValue::Map &map) {
    if (const MsgValue *direct = MsgValue::find(map, key); direct && direct->asBytes())
        return *direct->asBytes();
    // For key "data_enc", a "data_enc__" of 1 with two items in "raw" returns the second; 2 or -1
    // returns none.
    const std::optional<qint64> index = Msgpck::int64(MsgValue::find(map, key + QStringLiteral("__")));
    const MsgValue *raw = MsgValue::find(map, QStringLiteral("raw"));
    if (!index || !raw || !raw->asList() || *index < 0 || *index >= raw->asList()->size())
        return std::nullopt;
    // The whole list must be byte strings, as the attachment list is.
    for (const MsgValue &item : *raw->asList())
        if (!item.asBytes())
            return std::nullopt;
    return *raw->asList()->at(*index).asBytes();
}

} // namespace tovi
