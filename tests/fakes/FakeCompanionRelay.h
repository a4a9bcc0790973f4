#pragma once

#include "companion/MsgValue.h"
#include "fakes/CompanionServerKeys.h"
#include "fakes/HeaderFlood.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <functional>
#include <optional>

class QSslServer;
class QSslSocket;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace tovi::test {

// The companion service on one TLS loopback port: the HTTP handshake and
// action endpoints under "/v3", and the WebSocket at "/v3/ws". It has its own
// server keys and a vault key pair, seals replies and frames as the real
// service does, and can answer with unsealed errors, other status codes,
// delays or not at all. Every envelope's id and "to" are recorded.
class FakeCompanionRelay : public QObject {
    Q_OBJECT
public:
    FakeCompanionRelay();
    ~FakeCompanionRelay() override;

    quint16 port() const;
    QString baseURL() const; // "https://127.0.0.1:<port>/v3"
    // Trusts this relay's certificate, pins its keys and points the app's
    // companion setting at it.
    void pointAppHere();

    CompanionServerKeys server;
    BoxKeyPair vault;
    QByteArray accountKey; // 32 random bytes, the vault's

    // One HTTP answer.
    struct Response {
        int status = 200;
        QByteArray body;
        bool noReply = false; // keep the request open
        int delayMs = 0;      // real milliseconds before answering
        HeaderFlood headerFlood = HeaderFlood::none; // a head without end instead
        static Response sealed(const QByteArray &wire) { return {200, wire}; }
        static Response error(const QString &code, const QString &msg = QStringLiteral("error"));
        static Response raw(int status, const QByteArray &body) { return {status, body}; }
        static Response hang() { return {200, {}, true}; }
    };

    // An action the app sent, opened.
    struct Envelope {
        QString id;
        QString to;
        MsgValue::Map body;
        QList<QByteArray> raw; // the attachments next to the box
    };
    QList<Envelope> envelopes;
    QList<MsgValue::Map> handshakes; // handshake request bodies
    QStringList paths;               // every request path, in order

    // Handshake answer; default: 200 with a fresh "tmp_id".
    std::function<Response(const MsgValue::Map &request)> onHandshake;
    // Per action name; actions without one get an unsealed "unknown_action".
    QHash<QString, std::function<Response(const Envelope &)>> onAction;

    // Seals `body` (header "from": `from`) for the app's device key.
    QByteArray seal(const QString &from, const MsgValue::Map &body, const MsgValue::Map &extraHeader = {},
                    const QList<QByteArray> &raw = {}) const;
    // The vault's account-key box for the app's device key.
    QByteArray accountKeyBox() const;
    // The "app_auth_result" body the companion app sends after approving.
    MsgValue::Map authResult(bool twoFA, bool appData, const QString &appId = QStringLiteral("A1"),
                             const QString &veskId = QStringLiteral("V1")) const;

    // ---- WebSocket
    QList<QWebSocket *> sockets() const { return m_sockets; }
    QStringList socketRequests; // the request URL of each WebSocket that connected
    QList<QByteArray> receivedFrames;
    bool holdWebSockets = false; // leave upgrade requests unanswered
    void sendFrame(const QByteArray &bytes);
    QWebSocketServer *webSocketServer() const { return m_ws; }

Q_SIGNALS:
    void webSocketConnected(QWebSocket *socket);
    void frameReceived(const QByteArray &bytes);

private:
    void onConnection(QSslSocket *socket);
    void handleHttp(QSslSocket *socket);
    void answer(QSslSocket *socket, const Response &response);
    Response dispatch(const QString &path, const QByteArray &body);

    QSslServer *m_server = nullptr;
    QWebSocketServer *m_ws = nullptr;
    QSslCertificate m_cert;
    QSslKey m_key;
    QList<QWebSocket *> m_sockets;
    int m_nextTmpId = 1000;
    QList<QSslCertificate> m_previousCAs;
    bool m_trusted = false;
};

// A self-signed certificate for 127.0.0.1, made at run time.
std::pair<QSslCertificate, QSslKey> makeLoopbackCertificate();

} // namespace tovi::test
