/*
 * Runs a TLS server on loopback that plays the companion service, with HTTPS requests and
 * WebSockets sharing one port. onConnection looks at the request head and passes the socket to the
 * WebSocket server or to handleHttp, which collects the whole request, has dispatch() choose a
 * Response and lets answer() write it. Sealed requests are routed by the "to" name in their header
 * to a handler in `onAction`, which tests can replace. Device keys come from CryptoMgr::shared(),
 * so relay and app must live in one process. pointAppHere() has to run before the app connects.
 */
#include "fakes/FakeCompanionRelay.h"

#include "base/AppInfo.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "platform/UserDefaults.h"

#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tovi::test {

// Makes a self-signed certificate: subject and issuer are the same name and CA:TRUE is set, so it
// can be added to the CA list and vouch for itself. The address in the subject alternative name is
// what a client compares with the host in baseURL().
std::pair<QSslCertificate, QSslKey> makeLoopbackCertificate() {
    EVP_PKEY *pkey = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts an hour in the past, so a small clock difference does not make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, pkey);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto &[nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after the names, dates, key and extensions are in place, because the signature
    // covers them all.
    X509_sign(cert, pkey, EVP_sha256());
    const auto pem = [](auto write) {
        BIO *bio = BIO_new(BIO_s_mem());
        write(bio);
        char *data = nullptr;
        // `data` points into memory owned by the BIO, so it is copied into `out` before BIO_free.
        const long len = BIO_get_mem_data(bio, &data);
        QByteArray out(data, len);
        BIO_free(bio);
        return out;
    };
    const QByteArray certPem = pem([&](BIO *b) { PEM_write_bio_X509(b, cert); });
    const QByteArray keyPem = pem([&](BIO *b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(pkey);
    return {QSslCertificate(certPem), QSslKey(keyPem, QSsl::Ec)};
}

// The failure is told in the body through "_res"; the HTTP status stays 200 and the body is not
// sealed.
FakeCompanionRelay::Response FakeCompanionRelay::Response::error(const QString &code, const QString &msg) {
    MsgValue::Map m;
    m.insert(QStringLiteral("_res"), QStringLiteral("err"));
    m.insert(QStringLiteral("code"), code);
    m.insert(QStringLiteral("msg"), msg);
    return {200, *Msgpck::pack(m)};
}

FakeCompanionRelay::FakeCompanionRelay() : accountKey(randomBytes(32)) {
    std::tie(m_cert, m_key) = makeLoopbackCertificate();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(m_cert);
    tls.setPrivateKey(m_key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server = new QSslServer(this);
    m_server->setSslConfiguration(tls);
    // This server does not listen itself; it receives sockets from onConnection through
    // handleConnection().
    m_ws = new QWebSocketServer(QStringLiteral("fake companion"), QWebSocketServer::SecureMode, this);
    m_ws->setSslConfiguration(tls);
    // QSslServer queues a socket after its TLS handshake, so onConnection sees decrypted bytes.
    // The loop empties the queue, as several connections may be waiting.
    connect(m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *s = m_server->nextPendingConnection())
            onConnection(qobject_cast<QSslSocket *>(s));
    });
    connect(m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *ws = m_ws->nextPendingConnection()) {
            // The socket and its URL are recorded before webSocketConnected is emitted, so a
            // listener already finds them; received frames follow the same order.
            m_sockets << ws;
            socketRequests << ws->requestUrl().toString();
            connect(ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &bytes) {
                receivedFrames << bytes;
                Q_EMIT frameReceived(bytes);
            });
            connect(ws, &QWebSocket::disconnected, this, [this, ws] {
                // Taken off the list before deletion, so sendFrame() does not reach a socket that
                // is going away.
                m_sockets.removeAll(ws);
                ws->deleteLater();
            });
            Q_EMIT webSocketConnected(ws);
        }
    });
    // Port 0 lets the system pick a free port, so relays in parallel test runs do not collide;
    // port() reports the choice.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qFatal("fake companion relay cannot listen");

    // The default handshake reply is plain packed data, unlike the sealed action replies below,
    // and each one gets the next "tmp_id".
    onHandshake = [this](const MsgValue::Map &) {
        MsgValue::Map m;
        m.insert(QStringLiteral("tmp_id"), QString::number(m_nextTmpId++));
        return Response{200, *Msgpck::pack(m)};
    };
    onAction.insert(QStringLiteral("app_logout"), [this](const Envelope &e) {
        MsgValue::Map body;
        body.insert(QStringLiteral("status"), QStringLiteral("logged_out"));
        // Drops the first four characters of the id: "abcd42" gives "42".
        body.insert(QStringLiteral("app_id"), e.id.mid(4));
        return Response::sealed(seal(QStringLiteral("app_logout"), body));
    });
    onAction.insert(QStringLiteral("app_req_account_key"), [this](const Envelope &) {
        MsgValue::Map body;
        // The account key is boxed with the vault's secret key, so the vault's public key goes
        // along for the device to open it.
        body.insert(QStringLiteral("account_key_for_ap"), accountKeyBox());
        body.insert(QStringLiteral("vesk_enc_pk"), vault.pk);
        return Response::sealed(seal(QStringLiteral("app_req_account_key"), body));
    });
}

// Puts back the CA list alone, on top of the current default configuration, so other TLS defaults
// changed in the meantime survive.
FakeCompanionRelay::~FakeCompanionRelay() {
    if (m_trusted) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(m_previousCAs);
        QSslConfiguration::setDefaultConfiguration(conf);
    }
}

quint16 FakeCompanionRelay::port() const { return m_server->serverPort(); }

QString FakeCompanionRelay::baseURL() const {
    return QStringLiteral("https://127.0.0.1:") + QString::number(port()) + QStringLiteral("/v3");
}

void FakeCompanionRelay::pointAppHere() {
    // Without this guard a second call would save a list that already holds `m_cert`, and the
    // destructor would then leave the certificate trusted.
    if (!m_trusted) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        m_previousCAs = conf.caCertificates();
        conf.setCaCertificates(m_previousCAs + QList<QSslCertificate>{m_cert});
        QSslConfiguration::setDefaultConfiguration(conf);
        m_trusted = true;
    }
    UserDefaults::shared().setValue(AppInfo::settingKey(AppInfo::Service::companion), baseURL());
    server.pinInSettings();
}

QByteArray FakeCompanionRelay::seal(const QString &from, const MsgValue::Map &body, const MsgValue::Map &extraHeader,
                                    const QList<QByteArray> &raw) const {
    MsgValue::Map header = extraHeader;
    header.insert(QStringLiteral("from"), from);
    // The device's key is read on each call, so replies follow a key pair the app creates after
    // the relay was built.
    return server.sealReply(header, body, CryptoMgr::shared().encPk().value_or(QByteArray(32, '\0')), raw);
}

QByteArray FakeCompanionRelay::accountKeyBox() const {
    return nonceBox(accountKey, CryptoMgr::shared().encPk().value_or(QByteArray(32, '\0')), vault.sk);
}

// The flags add capabilities to the basic "sso": with `twoFA` false and `appData` true the list is
// "sso", "app_data", and neither "ap_access" nor the account key is present.
MsgValue::Map FakeCompanionRelay::authResult(bool twoFA, bool appData, const QString &appId, const QString &veskId) const {
    MsgValue::Map m;
    m.insert(QStringLiteral("status"), QStringLiteral("done"));
    m.insert(QStringLiteral("ack_id"), QStringLiteral("auth-") + appId);
    m.insert(QStringLiteral("app_id"), appId);
    m.insert(QStringLiteral("vesk_id"), veskId);
    m.insert(QStringLiteral("user_nickname"), QStringLiteral("Ada"));
    m.insert(QStringLiteral("user_enc_pk"), vault.pk);
    MsgValue::List caps{QStringLiteral("sso")};
    if (twoFA) {
        caps << QStringLiteral("ap");
        MsgValue::Map access;
        access.insert(QStringLiteral("full_access"), false);
        access.insert(QStringLiteral("scopes"), MsgValue::List{QStringLiteral("2fa")});
        m.insert(QStringLiteral("ap_access"), access);
        m.insert(QStringLiteral("account_key_for_ap"), accountKeyBox());
    }
    if (appData)
        caps << QStringLiteral("app_data");
    m.insert(QStringLiteral("capabilities"), caps);
    return m;
}

void FakeCompanionRelay::sendFrame(const QByteArray &bytes) {
    // std::as_const keeps the loop from detaching the shared list.
    for (QWebSocket *ws : std::as_const(m_sockets))
        ws->sendBinaryMessage(bytes);
}

void FakeCompanionRelay::onConnection(QSslSocket *socket) {
    // The request head decides: a WebSocket upgrade goes to the WebSocket
    // server untouched, anything else is one HTTP request.
    auto route = std::make_shared<QMetaObject::Connection>();
    *route = connect(socket, &QIODevice::readyRead, this, [this, socket, route] {
        // peek() leaves the bytes in the socket, so whichever side takes over reads the request
        // from its start. The head has to fit in these 64 KiB; until its blank line arrives, the
        // next readyRead tries again.
        const QByteArray head = socket->peek(64 * 1024);
        if (!head.contains("\r\n\r\n"))
            return;
        // Disconnected before the hand-over, or later data would be routed a second time.
        disconnect(*route);
        if (head.toLower().contains("upgrade: websocket")) {
            // While `holdWebSockets` is set, an upgrade request gets no answer and its connection
            // stays open.
            if (!holdWebSockets)
                m_ws->handleConnection(socket);
            return;
        }
        handleHttp(socket);
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
}

void FakeCompanionRelay::handleHttp(QSslSocket *socket) {
    auto pump = [this, socket] {
        const QByteArray all = socket->peek(socket->bytesAvailable());
        const qsizetype end = all.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = all.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        qsizetype length = 0;
        for (const QByteArray &l : lines)
            if (l.toLower().startsWith("content-length:"))
                length = l.mid(15).trimmed().toLongLong();
        // With the blank line found at offset 100 and a Content-Length of 20, it waits for 124
        // bytes. Without that header the length stays 0 and the head alone is enough.
        if (all.size() < end + 4 + length)
            return;
        socket->read(end + 4 + length);
        // Ends the pump after one request, so bytes that follow on this connection are not
        // answered.
        disconnect(socket, &QIODevice::readyRead, this, nullptr);
        const QString path = QString::fromLatin1(requestLine.value(1));
        answer(socket, dispatch(path, all.mid(end + 4, length)));
    };
    connect(socket, &QIODevice::readyRead, this, pump);
    // The request may have arrived in full already, in which case no further readyRead would come,
    // so the pump also runs once directly.
    pump();
}

FakeCompanionRelay::Response FakeCompanionRelay::dispatch(const QString &path, const QByteArray &body) {
    // Logged before the path is judged, so requests that end in 404 are listed too.
    paths << path;
    if (path == QLatin1String("/v3/handshake")) {
        const auto req = Msgpck::unpack(body);
        // A handshake body that does not unpack to a map is logged as an empty map and still
        // reaches the handler.
        const MsgValue::Map map = req && req->asMap() ? *req->asMap() : MsgValue::Map{};
        handshakes << map;
        return onHandshake(map);
    }
    if (path != QLatin1String("/v3/"))
        return Response::raw(404, {});
    CryptoMgr &crypto = CryptoMgr::shared();
    const auto opened = server.openRequest(body, crypto.signPk().value_or(QByteArray()), crypto.encPk().value_or(QByteArray()));
    // One code covers a malformed envelope, a signature that does not match and a box that does
    // not open, because openRequest does not tell them apart.
    if (!opened)
        return Response::error(QStringLiteral("sign_invalid"));
    Envelope e;
    // The id is read from the signed outer map, the target from the encrypted header; a missing or
    // non-string value becomes an empty string.
    const MsgValue id = opened->zmp.value(QStringLiteral("id"));
    const MsgValue to = opened->header.value(QStringLiteral("to"));
    e.id = id.asString() ? *id.asString() : QString();
    e.to = to.asString() ? *to.asString() : QString();
    e.body = opened->body;
    const MsgValue rawValue = opened->zmp.value(QStringLiteral("raw"));
    if (const MsgValue::List *raw = rawValue.asList())
        for (const MsgValue &item : *raw)
            if (const QByteArray *b = item.asBytes())
                e.raw << *b;
    // Recorded before the handler lookup, so a test can also see an envelope whose action nobody
    // handles.
    envelopes << e;
    const auto handler = onAction.constFind(e.to);
    if (handler == onAction.cend())
        return Response::error(QStringLiteral("unknown_action"));
    return (*handler)(e);
}

void FakeCompanionRelay::answer(QSslSocket *socket, const Response &response) {
    // The connection stays open without a byte sent, which leaves the client to its own timeout.
    if (response.noReply)
        return;
    if (response.headerFlood != HeaderFlood::none) {
        floodHeaders(socket, response.headerFlood);
        return;
    }
    // Captures the response by value, since a delayed send runs after the caller's object is gone.
    const auto send = [socket, response] {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
        out += "Content-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
               QByteArray::number(response.body.size()) + "\r\n\r\n" + response.body;
        socket->write(out);
        // disconnectFromHost() lets queued bytes leave before it closes.
        socket->disconnectFromHost();
    };
    if (response.delayMs > 0)
        QTimer::singleShot(response.delayMs, socket, send);
    else
        send();
}

} // namespace tovi::test
