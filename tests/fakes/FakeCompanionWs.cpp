/*
 * Plays the server end of the companion WebSocket for tests, on top of the relay that owns the
 * listening server and its keys. An upgrade passes the refusal check first, then its signed URL
 * decides whether the socket is kept and listened to or closed. Frames from kept sockets are
 * opened, recorded and, if they are pings, answered according to `pingReply`. Traffic in the other
 * direction is sealed with the relay's keys and goes to the socket that `current()` picks.
 */
#include "fakes/FakeCompanionWs.h"

#include "base/Clock.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "fakes/FakeCompanionRelay.h"

#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>
#include <sodium.h>

namespace tovi::test {

FakeCompanionWs::FakeCompanionWs(FakeCompanionRelay &relay) : m_relay(relay) {
    // The flag is read at each upgrade, so a test can switch refusal on and off between
    // reconnects. A refused upgrade never reaches `onConnected()`; only `refusedOpens` shows it.
    QObject::connect(relay.webSocketServer(), &QWebSocketServer::originAuthenticationRequired, this,
                     [this](QWebSocketCorsAuthenticator *auth) {
                         if (refuseOpen) {
                             auth->setAllowed(false);
                             ++refusedOpens;
                         }
                     });
    QObject::connect(&relay, &FakeCompanionRelay::webSocketConnected, this, [this](QWebSocket *ws) { onConnected(ws); });
}

// Returns the token only if every check holds: one query item, strict base64url, the app's
// signature, and a timestamp near the shared clock.
std::optional<QString> FakeCompanionWs::verifiedToken(const QString &query) const {
    const QUrlQuery q(query);
    const auto items = q.queryItems(QUrl::FullyEncoded);
    if (items.size() != 1 || items[0].first != QLatin1String("sig"))
        return std::nullopt;
    const auto result = QByteArray::fromBase64Encoding(items[0].second.toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                                            QByteArray::AbortOnBase64DecodingErrors);
    const std::optional<QByteArray> decoded = result ? std::optional<QByteArray>(*result) : std::nullopt;
    const auto pk = CryptoMgr::shared().signPk();
    // The signed form is the signature followed by the text, so anything no longer than
    // `crypto_sign_BYTES` carries no text at all.
    if (!decoded || !pk || decoded->size() <= crypto_sign_BYTES)
        return std::nullopt;
    QByteArray message(decoded->size(), '\0');
    unsigned long long len = 0;
    if (crypto_sign_open(reinterpret_cast<unsigned char *>(message.data()), &len,
                         reinterpret_cast<const unsigned char *>(decoded->constData()), quint64(decoded->size()),
                         reinterpret_cast<const unsigned char *>(pk->constData())) != 0)
        return std::nullopt;
    // The buffer was sized for signature plus text; `len` is the length of the text alone.
    message.resize(qsizetype(len));
    const QString text = QString::fromUtf8(message);
    // The token contains a dot itself, so the split is at the last one: "a.b.1700000000" gives
    // token "a.b" and time 1700000000. A missing dot (-1) or an empty token (0) is rejected below.
    // The window is inclusive: with 300, a difference of 300 seconds passes and 301 does not.
    const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
    bool ok = false;
    const qint64 secs = text.mid(dot + 1).toLongLong(&ok);
    if (dot <= 0 || !ok || std::abs(double(secs - Clock::shared().now().toSecsSinceEpoch())) > signatureWindow)
        return std::nullopt;
    return text.left(dot);
}

void FakeCompanionWs::onConnected(QWebSocket *ws) {
    Connection c{ws, ws->requestUrl().query(QUrl::FullyEncoded), verifiedToken(ws->requestUrl().query(QUrl::FullyEncoded))};
    // Recorded before the verdict, so a test can also inspect the query of a connection that
    // failed.
    connections.append(c);
    if (!c.token) {
        // The upgrade has already succeeded here, so the app sees an open followed by a close with
        // code 1008, unlike the HTTP refusal of `refuseOpen`.
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("bad signature"));
        return;
    }
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, this,
                     [this, ws](const QByteArray &bytes) { onFrame(ws, bytes); });
}

void FakeCompanionWs::onFrame(QWebSocket *ws, const QByteArray &bytes) {
    const CryptoMgr &crypto = CryptoMgr::shared();
    const auto opened = m_relay.server.openRequest(bytes, crypto.signPk().value_or(QByteArray()),
                                                   crypto.encPk().value_or(QByteArray()));
    // Frames that don't open leave no trace in `frames`.
    if (!opened)
        return;
    Frame f{opened->zmp.value(QStringLiteral("id")).asString() ? *opened->zmp.value(QStringLiteral("id")).asString()
                                                              : QString(),
            opened->header.value(QStringLiteral("to")).asString() ? *opened->header.value(QStringLiteral("to")).asString()
                                                                 : QString(),
            opened->body};
    // Pings are recorded too, before the reply is chosen, so dropped and held ones still count in
    // `framesTo("ping")`.
    frames.append(f);
    if (f.to != QLatin1String("ping"))
        return;
    QByteArray reply;
    switch (pingReply) {
    case PingReply::pong: reply = seal(QStringLiteral("pong"), {}, std::nullopt); break;
    case PingReply::pingOk:
        reply = seal(QStringLiteral("ping"), MsgValue::Map{{QStringLiteral("_res"), QStringLiteral("ok")}}, std::nullopt);
        break;
    case PingReply::drop: return;
    // The pong is sealed now and kept with the socket its ping came in on; later changes to
    // `pingReply` don't affect it.
    case PingReply::hold: m_held.append({ws, seal(QStringLiteral("pong"), {}, std::nullopt)}); return;
    }
    ws->sendBinaryMessage(reply);
}

QByteArray FakeCompanionWs::seal(const QString &from, const MsgValue::Map &body,
                                 const std::optional<MsgValue::List> &raw) const {
    // An engaged but empty list is not the same as none: it takes the path below and sends an
    // empty "raw".
    if (!raw)
        return m_relay.seal(from, body);
    // Attachments travel beside the box, inside the signed map.
    const MsgValue::Map inner{{QStringLiteral("header"), MsgValue::Map{{QStringLiteral("from"), from}}},
                              {QStringLiteral("body"), body}};
    MsgValue::Map zmp = m_relay.server.zmpFor(inner, CryptoMgr::shared().encPk().value_or(QByteArray(32, '\0')));
    // Must come before `sealOver()`, which signs the packed map; attachments added afterwards
    // would not be covered by the signature.
    zmp.insert(QStringLiteral("raw"), *raw);
    return CompanionServerKeys::wire(zmp, m_relay.server.sealOver(*Msgpck::packSorted(zmp)));
}

QList<FakeCompanionWs::Frame> FakeCompanionWs::framesTo(const QString &to) const {
    QList<Frame> out;
    for (const Frame &f : frames)
        if (f.to == to)
            out.append(f);
    return out;
}

QWebSocket *FakeCompanionWs::current() const {
    // Walks from newest to oldest, skipping connections that failed the check and sockets already
    // deleted, which the `QPointer` reports as null.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        if (it->token && it->socket)
            return it->socket;
    return nullptr;
}

int FakeCompanionWs::accepted() const {
    // Counts over the whole life of the fake, including connections that have since closed.
    return int(std::count_if(connections.begin(), connections.end(), [](const Connection &c) { return c.token.has_value(); }));
}

void FakeCompanionWs::push(const QString &from, const MsgValue::Map &body, const std::optional<MsgValue::List> &raw) {
    sendRaw(seal(from, body, raw));
}

void FakeCompanionWs::sendRaw(const QByteArray &bytes) {
    // Without a verified connection nothing is sent or queued; the same goes for `sendText()` and
    // `close()`.
    if (QWebSocket *ws = current())
        ws->sendBinaryMessage(bytes);
}

void FakeCompanionWs::sendText(const QString &text) {
    if (QWebSocket *ws = current())
        ws->sendTextMessage(text);
}

void FakeCompanionWs::close(int code) {
    if (QWebSocket *ws = current())
        ws->close(QWebSocketProtocol::CloseCode(code));
}

void FakeCompanionWs::releaseHeldReplies() {
    // Each reply goes back to its own ping's socket, even if a newer connection has become
    // current. Replies whose socket was deleted are discarded with the rest.
    for (const auto &[ws, bytes] : std::as_const(m_held))
        if (ws)
            ws->sendBinaryMessage(bytes);
    m_held.clear();
}

} // namespace tovi::test
