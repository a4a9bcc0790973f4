#pragma once

#include "fakes/HeaderFlood.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>
#include <functional>

class QSslSocket;

namespace tovi::test {

// An HTTPS/1.1 server on 127.0.0.1 for fakes of the operator's services.
// Its certificate is made once per test process; clients trust it only
// after trustCertificate(), so a test can also show a TLS failure. Each
// connection carries one request and is closed after the answer.
class HttpsFakeServer : public QTcpServer {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;                  // path and query as sent
        QString path;                       // decoded path without the query
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QList<QByteArray> headerOrder;      // the names as sent, in order
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        // Accept the request and never answer.
        bool silent = false;
        // Send the head and this many body bytes, then nothing more (a stall).
        qint64 stallAfter = -1;
        // Send the head and this many body bytes, then close (a cut body).
        qint64 cutAfter = -1;
        // Send a head without end instead of an answer.
        HeaderFlood headerFlood = HeaderFlood::none;
        // Writes the answer itself instead (floods, trickles: BodyFlood.h).
        std::function<void(QSslSocket *)> write;
    };
    using Handler = std::function<Response(const Request &)>;

    explicit HttpsFakeServer(QObject *parent = nullptr);
    ~HttpsFakeServer() override;

    // Listens on an ephemeral loopback port; false when that fails.
    bool start();
    QUrl url(const QString &path) const;

    // Answers `method` on `path` (no query); unrouted requests get 404.
    void route(const QByteArray &method, const QString &path, Handler handler);
    void serve(const QString &path, const QByteArray &body, int status = 200);
    // Answers every request that no route takes (paths with ids in them).
    void setFallback(Handler handler) { m_fallback = std::move(handler); }
    QList<Request> requests() const { return m_requests; }

    // The process's test certificate (CN localhost, SAN localhost and 127.0.0.1).
    static QSslCertificate certificate();
    // Adds the certificate to (or removes it from) the default TLS configuration.
    static void trustCertificate(bool trusted);

    // Largest request body accepted; bigger requests get 413.
    static constexpr qint64 maxBodyBytes = 8 << 20;

protected:
    void incomingConnection(qintptr handle) override;

private:
    void onReadyRead(QSslSocket *socket);
    void answer(QSslSocket *socket, const Request &request);

    QHash<QString, Handler> m_routes; // "METHOD path"
    Handler m_fallback;
    QList<Request> m_requests;
    QHash<QSslSocket *, QByteArray> m_buffers;
};

} // namespace tovi::test
