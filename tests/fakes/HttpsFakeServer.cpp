/*
 * Serves scripted answers over TLS on the loopback address, one request per connection.
 * incomingConnection() starts encryption, onReadyRead() gathers bytes per socket until head and
 * body are complete, and answer() picks the handler and writes the reply or a deliberately broken
 * one. All servers in a process share one certificate, which clients accept after
 * trustCertificate(true).
 */
#include "fakes/HttpsFakeServer.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <stdexcept>

namespace tovi::test {

namespace {

struct Identity {
    QSslCertificate cert;
    QSslKey key;
};

// Made with the openssl tool once per process: a short-lived self-signed
// certificate for the loopback names.
const Identity &identity() {
    // The first caller pays for the openssl run and later ones reuse the result. If it throws,
    // nothing is stored and the next call tries again.
    static const Identity id = [] {
        QTemporaryDir dir;
        const QString key = dir.filePath("key.pem");
        const QString cert = dir.filePath("cert.pem");
        QProcess p;
        p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                            "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            throw std::runtime_error("openssl could not make the test certificate: " + p.readAllStandardError().toStdString());
        QFile kf(key), cf(cert);
        kf.open(QIODevice::ReadOnly);
        cf.open(QIODevice::ReadOnly);
        Identity made{QSslCertificate(cf.readAll()), QSslKey(kf.readAll(), QSsl::Ec)};
        if (made.cert.isNull() || made.key.isNull())
            throw std::runtime_error("the test certificate cannot be read");
        return made;
    }();
    return id;
}

QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

HttpsFakeServer::HttpsFakeServer(QObject *parent) : QTcpServer(parent) {}

HttpsFakeServer::~HttpsFakeServer() { close(); }

// Port 0 lets the system pick a free port, so url() is meaningful only after this succeeded.
bool HttpsFakeServer::start() { return listen(QHostAddress::LocalHost, 0); }

QUrl HttpsFakeServer::url(const QString &path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path));
}

// The key is method and path, such as "GET /a"; a second route for the same pair replaces the
// first.
void HttpsFakeServer::route(const QByteArray &method, const QString &path, Handler handler) {
    m_routes.insert(QString::fromLatin1(method) + ' ' + path, std::move(handler));
}

void HttpsFakeServer::serve(const QString &path, const QByteArray &body, int status) {
    route("GET", path, [body, status](const Request &) {
        Response r;
        r.status = status;
        r.body = body;
        return r;
    });
}

QSslCertificate HttpsFakeServer::certificate() { return identity().cert; }

// Changes the process-wide default configuration, which sockets and requests created later pick
// up. The certificate is removed first, so repeated calls never add it twice.
void HttpsFakeServer::trustCertificate(bool trusted) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> cas = config.caCertificates();
    cas.removeAll(certificate());
    if (trusted)
        cas << certificate();
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
}

void HttpsFakeServer::incomingConnection(qintptr handle) {
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    // Certificate and key must be in place before startServerEncryption(), as the handshake
    // presents them.
    socket->setLocalCertificate(identity().cert);
    socket->setPrivateKey(identity().key);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
    // A client that refuses our certificate just goes away.
    connect(socket, &QSslSocket::sslErrors, socket, [socket] { socket->abort(); });
    socket->startServerEncryption();
}

void HttpsFakeServer::onReadyRead(QSslSocket *socket) {
    // A request may arrive in several pieces, so the buffer persists between calls and is parsed
    // from the start each time.
    QByteArray &buf = m_buffers[socket];
    buf += socket->readAll();
    const qsizetype headEnd = buf.indexOf("\r\n\r\n");
    // Without the blank line the head is incomplete; more than 64 KiB of it ends the connection.
    if (headEnd < 0) {
        if (buf.size() > 64 * 1024)
            socket->abort();
        return;
    }
    Request req;
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    // The request line must have exactly three parts, as in "GET /a HTTP/1.1".
    if (first.size() != 3) {
        socket->abort();
        return;
    }
    req.method = first[0];
    req.target = first[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            // Names are stored in lower case for lookup, while headerOrder keeps the client's
            // spelling and order.
            req.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            req.headerOrder.append(line.left(colon).trimmed());
        }
    }
    bool ok = true;
    // A missing Content-Length counts as 0, so a body sent without one is ignored. Text that is
    // not a number clears `ok` and ends in the 413 below.
    const qint64 length = req.headers.value("content-length", "0").toLongLong(&ok);
    if (!ok || length < 0 || length > maxBodyBytes) {
        socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    // The 4 is the blank line's "\r\n\r\n": with headEnd 100 and length 20, the buffer must hold
    // 124 bytes.
    if (buf.size() - (headEnd + 4) < length)
        return; // the body is still coming
    req.body = buf.mid(headEnd + 4, length);
    // `buf` refers into m_buffers and is invalid from here on, so the body was copied out first.
    m_buffers.remove(socket);
    // Later bytes on this connection are not read, which keeps it to a single request.
    disconnect(socket, &QSslSocket::readyRead, this, nullptr);
    const QUrl target(QString::fromLatin1(req.target));
    // Routes match without the query: "/a?b=1" has the path "/a", while req.target keeps the full
    // text.
    req.path = target.path();
    m_requests << req;
    answer(socket, req);
}

// An exact route wins over the fallback, and with neither the answer is a 404. The special replies
// are tested in order: silent, write, headerFlood, stallAfter, then cutAfter, so an earlier one
// hides the later ones.
void HttpsFakeServer::answer(QSslSocket *socket, const Request &req) {
    const auto it = m_routes.constFind(QString::fromLatin1(req.method) + ' ' + req.path);
    Response r;
    if (it != m_routes.constEnd())
        r = (*it)(req);
    else if (m_fallback)
        r = m_fallback(req);
    else
        r.status = 404;
    // The socket stays open without a byte sent, so the client runs into its own timeout.
    if (r.silent)
        return;
    if (r.write) {
        r.write(socket);
        return;
    }
    if (r.headerFlood != HeaderFlood::none) {
        floodHeaders(socket, r.headerFlood);
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
    bool typed = false;
    for (const auto &h : r.headers) {
        head += h.first + ": " + h.second + "\r\n";
        // Compared in lower case, so a handler's "content-type" in any spelling suppresses the
        // default one.
        typed |= h.first.toLower() == "content-type";
    }
    if (!typed)
        head += "Content-Type: application/octet-stream\r\n";
    head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head);
    // Content-Length already announced the whole body. With 100 bytes and stallAfter 10, the
    // client waits for 90 that never come; cutAfter 10 closes the connection after those 10
    // instead.
    if (r.stallAfter >= 0) {
        socket->write(r.body.left(r.stallAfter));
        return; // and never more
    }
    if (r.cutAfter >= 0) {
        socket->write(r.body.left(r.cutAfter));
        socket->disconnectFromHost();
        return;
    }
    socket->write(r.body);
    // Closing waits until the queued data has been written, so the body is not cut short.
    socket->disconnectFromHost();
}

} // namespace tovi::test
