// The app's own HTTP/1.1 reader behind every QNetworkAccessManager it makes.
// Qt's reader keeps a status line and header lines whole in memory however
// long they grow, and tells nothing of them until they end; this one counts
// them as they come and gives up at maxReplyHeaderBytes. Each request has a
// connection of its own, closed after the reply.
#include "storage/PrivateHTTPSession.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

namespace tovi {

namespace {

// Checked after repeated names have been joined, so it bounds distinct names: 100 pass, and 101
// are refused just like a head with too many bytes.
constexpr int kMaxHeaderFields = 100;
// A chunk-size line is a hex number and maybe an extension: short.
constexpr qsizetype kMaxChunkLine = 1024;
// What the socket buffers ahead of the reply.
constexpr qint64 kSocketChunk = qint64(64) << 10;
// The body is held in pieces of this size, each allocated whole when it
// starts: a piece per read or per chunk would cost its overhead per byte
// when the peer sends them one byte at a time.
constexpr qsizetype kPiece = qsizetype(64) << 10;
// Set by refuseHead() and read by headersWereTooLarge(). It tells an oversized head from the other
// failures that also end as ProtocolFailure.
constexpr auto kHeadersTooLargeAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x4854);

struct Head {
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> fields; // as sent, repeated names joined
};

// Names match without regard to case. An absent field and one sent without a value both come back
// empty, and the callers treat the two alike.
QByteArray fieldValue(const Head &head, const QByteArray &name) {
    for (const auto &[n, v] : head.fields)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

// Parses a status line and header lines (the blank line excluded). False
// for anything that is not an HTTP/1.x reply head.
bool parseHead(const QByteArray &text, Head &head) {
    // Splitting at the bare newline and then dropping one CR accepts both line endings, as
    // takeHead() does when it looks for the end of the head.
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &l : lines)
        if (l.endsWith('\r'))
            l.chop(1);
    const QByteArray status = lines.value(0);
    // The checks work by position: in "HTTP/1.1 200 OK" index 8 is the space, 9 to 11 are the
    // code, and the reason starts at 13. "HTTP/1.1 200" with no reason has exactly 12 characters
    // and passes.
    if (!status.startsWith("HTTP/1.") || status.size() < 12 || status[8] != ' ')
        return false;
    bool ok = false;
    head.status = status.mid(9, 3).toInt(&ok);
    if (!ok || head.status < 100 || head.status > 999 || (status.size() > 12 && status[12] != ' '))
        return false;
    head.reason = status.mid(13);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.isEmpty())
            continue;
        if ((line[0] == ' ' || line[0] == '\t') && !head.fields.isEmpty()) {
            head.fields.last().second += ' ' + line.trimmed(); // an old-style folded line
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or with nothing before it, is skipped and does not fail the whole
        // head.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        bool joined = false;
        for (auto &[n, v] : head.fields) {
            if (n.compare(name, Qt::CaseInsensitive) == 0) {
                // Cookies are joined by a newline because an Expires date has a comma of its own,
                // and parseCookies() takes one cookie per line. Other names get a comma list: two
                // "Content-Length: 5" lines become "5, 5", which onHead() splits again.
                v += (name.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + value;
                joined = true;
                break;
            }
        }
        if (!joined)
            head.fields.append({name, value});
    }
    return true;
}

// finishReply() calls this for 400 and up. Codes without a case fall in two groups: 422 gives
// UnknownContentError, 502 gives UnknownServerError.
QNetworkReply::NetworkError errorForStatus(int status) {
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: return status < 500 ? QNetworkReply::UnknownContentError : QNetworkReply::UnknownServerError;
    }
}

QNetworkReply::NetworkError errorForSocket(QAbstractSocket::SocketError e) {
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError: return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError: return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError: return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError: return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyAuthenticationRequiredError: return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::NetworkError: return QNetworkReply::TemporaryNetworkFailureError;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

bool isHttpScheme(const QUrl &url) {
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// One request and its reply, driven by socket signals. connectTo() opens the socket, sendRequest()
// writes, and pump() then takes the head through takeHead() and onHead() and moves the body into
// m_data, from which readData() serves the caller. A followed redirect goes back to connectTo().
// Every outcome passes through end(). A slot connected to this reply may abort or delete it, so
// code that goes on after emitting a signal first checks a QPointer to itself and isFinished().
class HTTP1Reply : public QNetworkReply {
public:
    HTTP1Reply(QNetworkAccessManager *manager, QNetworkAccessManager::Operation op, const QNetworkRequest &request,
               QByteArray verb, std::optional<QByteArray> body)
        : QNetworkReply(manager), m_manager(manager), m_verb(std::move(verb)), m_body(std::move(body)) {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        // Unbuffered, because m_data already holds the body; QIODevice would otherwise keep a
        // second buffer that m_buffered knows nothing of.
        QNetworkReply::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
        // A policy set on the request wins over the manager's.
        m_policy = policy.isValid() ? QNetworkRequest::RedirectPolicy(policy.toInt()) : manager->redirectPolicy();
        m_redirectsLeft = request.maximumRedirectsAllowed();
        // Nothing happens before the caller has connected to the reply.
        QMetaObject::invokeMethod(this, [this] { connectTo(url()); }, Qt::QueuedConnection);
    }

    // The received body is thrown away and the device closed before end() emits, so slots of
    // finished() find a reply with nothing left to read.
    void abort() override {
        if (isFinished())
            return;
        dropSocket();
        m_data.clear();
        m_buffered = 0;
        m_frontRead = 0;
        QNetworkReply::close();
        end(OperationCanceledError, QStringLiteral("Operation canceled"));
    }

    void close() override {
        if (!isFinished())
            abort();
        QNetworkReply::close();
    }

    // The pieces lie outside QIODevice's own accounting, so their unread bytes have to be added
    // here.
    qint64 bytesAvailable() const override { return QNetworkReply::bytesAvailable() + m_buffered; }
    qsizetype bodyPieces() const { return qsizetype(m_data.size()); }

    void setReadBufferSize(qint64 size) override {
        QNetworkReply::setReadBufferSize(size);
        resumeSoon();
    }

    void ignoreSslErrors() override { m_ignoreAllSslErrors = true; }

protected:
    // Returns 0 while more may still come and -1 once the reply is finished and drained. With
    // pieces of 65536 and 10 bytes, a read of 65540 copies the whole first piece, drops it, copies
    // 4 bytes of the second and leaves m_frontRead at 4.
    qint64 readData(char *out, qint64 maxSize) override {
        if (m_buffered == 0)
            return isFinished() ? -1 : 0;
        qint64 copied = 0;
        while (copied < maxSize && copied < m_buffered) {
            QByteArray &front = m_data.front();
            const qint64 n = std::min<qint64>(maxSize - copied, front.size() - m_frontRead);
            std::memcpy(out + copied, front.constData() + m_frontRead, size_t(n));
            copied += n;
            m_frontRead += n;
            if (m_frontRead < front.size())
                continue;
            // The offset belongs to the front piece, which is used up here, so it must restart
            // before another piece takes its place.
            m_frontRead = 0;
            // The last piece is kept for what comes next (its size only shrinks).
            if (m_data.size() == 1)
                front.resize(0);
            else
                m_data.pop_front();
        }
        // Lowered only after the loop, whose condition compares against the total at entry.
        // resumeSoon() comes next because the read may have made room for a paused pump().
        m_buffered -= copied;
        resumeSoon();
        return copied;
    }

    void ignoreSslErrorsImplementation(const QList<QSslError> &errors) override { m_ignoredSslErrors = errors; }

    void sslConfigurationImplementation(QSslConfiguration &configuration) const override {
        // After dropSocket() there is no socket to ask, and the passed configuration stays as it
        // was.
        if (auto *tls = qobject_cast<QSslSocket *>(m_socket.data()))
            configuration = tls->sslConfiguration();
    }

private:
    // Moves forward within one connection; connectTo() sets it back to connecting for a redirect,
    // and end() sets done.
    enum class Phase { connecting, head, body, done };
    // How the end of the body is found: there is none, after m_length bytes, at the last chunk, or
    // when the peer closes.
    enum class Framing { none, length, chunked, close };
    // Cycles size, data, dataEnd (the line end after a chunk's data) and back to size. A chunk of
    // size 0 leads to trailer, which is final.
    enum class ChunkStep { size, data, dataEnd, trailer };

    // Runs for the first URL and again for each redirect that is followed. The first call is
    // queued, so the reply may have been aborted before it gets here.
    void connectTo(const QUrl &target) {
        if (isFinished())
            return;
        if (!target.isValid() || !isHttpScheme(target) || target.host().isEmpty()) {
            end(ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(target.scheme()));
            return;
        }
        const bool tls = target.scheme() == QLatin1String("https");
        QAbstractSocket *socket = nullptr;
        if (tls) {
            auto *s = new QSslSocket(this);
            QSslConfiguration config = request().sslConfiguration();
            // Offers only HTTP/1.1 in the TLS handshake; a server that picked HTTP/2 would answer
            // in binary frames, which parseHead() cannot read.
            config.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
            s->setSslConfiguration(config);
            QObject::connect(s, &QSslSocket::encrypted, this, [this] {
                // A slot of encrypted() can still look at the connection and abort, since no byte
                // of the request has been written yet.
                const QPointer<HTTP1Reply> self(this);
                Q_EMIT encrypted();
                if (self && !isFinished())
                    sendRequest();
            });
            QObject::connect(s, &QSslSocket::sslErrors, this, [this, s](const QList<QSslError> &errors) {
                onSslErrors(s, errors);
            });
            socket = s;
        } else {
            socket = new QTcpSocket(this);
            QObject::connect(socket, &QAbstractSocket::connected, this, [this] { sendRequest(); });
        }
        // Set before anything is connected or emitted, because the handlers reach the socket
        // through this member.
        m_socket = socket;
        // This limit is what makes a pause work: when pump() stops taking bytes, the socket's
        // buffer fills up, reading from the network stops and the peer is slowed by TCP.
        socket->setReadBufferSize(kSocketChunk);
        QObject::connect(socket, &QIODevice::readyRead, this, [this] { pump(); });
        QObject::connect(socket, &QIODevice::bytesWritten, this, [this](qint64 n) { onWritten(n); });
        QObject::connect(socket, &QAbstractSocket::disconnected, this, [this] { onPeerClosed(); });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, this,
                         [this](QAbstractSocket::SocketError e) { onSocketError(e); });
        m_phase = Phase::connecting;
        const QPointer<HTTP1Reply> self(this);
        Q_EMIT socketStartedConnecting();
        if (!self || isFinished())
            return;
        // QUrl reports no port unless one is written in the URL, so the scheme's default is filled
        // in.
        const quint16 port = quint16(target.port(tls ? 443 : 80));
        if (auto *s = qobject_cast<QSslSocket *>(socket))
            s->connectToHostEncrypted(target.host(), port);
        else
            socket->connectToHost(target.host(), port);
    }

    QByteArray requestHead() const {
        // Uses url() and not request().url(), because follow() moves the former to the redirect's
        // target.
        const QUrl &target = url();
        QUrl copy = target;
        QUrl::FormattingOptions format = QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::RemoveScheme
            | QUrl::RemoveAuthority | QUrl::FullyEncoded;
        if (copy.path().isEmpty())
            copy.setPath(QStringLiteral("/"));
        else
            format |= QUrl::NormalizePathSegments;
        QByteArray head = m_verb + ' ' + copy.toEncoded(format) + " HTTP/1.1\r\n";
        QByteArray host = target.host(QUrl::FullyEncoded).toLatin1();
        // QUrl returns an IPv6 host without its brackets. They are needed here to tell the address
        // from the port: "::1" with port 8080 becomes "[::1]:8080".
        if (host.contains(':'))
            host = '[' + host + ']';
        const bool tls = target.scheme() == QLatin1String("https");
        if (target.port() != -1 && target.port() != (tls ? 443 : 80))
            host += ':' + QByteArray::number(target.port());
        head += "Host: " + host + "\r\n";
        const QNetworkRequest &req = request();
        // Framing and the connection are this reader's to say.
        static const QList<QByteArray> ours{"host", "content-length", "transfer-encoding", "connection"};
        bool agent = false;
        bool cookie = false;
        for (const QByteArray &name : req.rawHeaderList()) {
            const QByteArray lower = name.toLower();
            if (ours.contains(lower))
                continue;
            agent |= lower == "user-agent";
            cookie |= lower == "cookie";
            head += name + ": " + req.rawHeader(name) + "\r\n";
        }
        // The jar is used only when the caller gave no Cookie header of its own. An unset
        // attribute converts to 0, which is Automatic, so cookies are on by default.
        if (!cookie && req.attribute(QNetworkRequest::CookieLoadControlAttribute).toInt() != QNetworkRequest::Manual) {
            if (QNetworkCookieJar *jar = m_manager ? m_manager->cookieJar() : nullptr) {
                QByteArray line;
                for (const QNetworkCookie &c : jar->cookiesForUrl(target))
                    line += (line.isEmpty() ? "" : "; ") + c.toRawForm(QNetworkCookie::NameAndValueOnly);
                if (!line.isEmpty())
                    head += "Cookie: " + line + "\r\n";
            }
        }
        if (!agent)
            head += "User-Agent: Mozilla/5.0\r\n";
        // POST and PUT state a length of 0 even with no body, so the server need not guess whether
        // one follows. Other verbs state it only when m_body is set, though it may be empty.
        if (m_body || m_verb == "POST" || m_verb == "PUT")
            head += "Content-Length: " + QByteArray::number(m_body ? m_body->size() : 0) + "\r\n";
        // Asks the server to close after the reply, which also marks the end of a body that has
        // neither a length nor chunks.
        head += "Connection: close\r\n\r\n";
        return head;
    }

    void sendRequest() {
        const QByteArray head = requestHead();
        // The counters are set before writing, as onWritten() subtracts from them. The phase
        // changes here too: until then pump() returns without reading.
        m_headLeft = head.size();
        m_bodySent = 0;
        m_phase = Phase::head;
        m_socket->write(head);
        if (m_body && !m_body->isEmpty())
            m_socket->write(*m_body);
    }

    // The socket reports head and body as one stream, so the head's share is taken off first. With
    // a head of 200 bytes and a body of 1000, a report of 500 clears m_headLeft and gives
    // uploadProgress(300, 1000).
    void onWritten(qint64 n) {
        const qint64 fromHead = std::min(n, m_headLeft);
        m_headLeft -= fromHead;
        const qint64 total = m_body ? m_body->size() : 0;
        const bool wasDone = m_requestSent;
        m_bodySent = std::min(total, m_bodySent + (n - fromHead));
        const QPointer<HTTP1Reply> self(this);
        if (total > 0 && n > fromHead)
            Q_EMIT uploadProgress(m_bodySent, total);
        // requestSent() is emitted once per connection, when both head and body are out; wasDone
        // stops later reports from repeating it.
        if (!self || wasDone || m_headLeft > 0 || m_bodySent < total)
            return;
        m_requestSent = true;
        Q_EMIT requestSent();
    }

    void onSslErrors(QSslSocket *socket, const QList<QSslError> &errors) {
        // Evaluated twice: before the signal for errors the caller ignored in advance, and after
        // it because a slot of sslErrors() may call ignoreSslErrors(). One error outside the
        // ignored list is enough to make it false.
        const auto allIgnored = [&] {
            if (m_ignoreAllSslErrors)
                return true;
            for (const QSslError &e : errors)
                if (!m_ignoredSslErrors.contains(e))
                    return false;
            return true;
        };
        if (!allIgnored()) {
            const QPointer<HTTP1Reply> self(this);
            Q_EMIT sslErrors(errors);
            if (!self || isFinished())
                return;
        }
        if (allIgnored()) {
            socket->ignoreSslErrors();
            return;
        }
        QStringList texts;
        for (const QSslError &e : errors)
            texts << e.errorString();
        // Nothing ends here. The socket goes on to fail the handshake by itself, and
        // onSocketError() then uses this text in place of the socket's own.
        m_sslFailure = QStringLiteral("SSL handshake failed: ") + texts.join(QStringLiteral(", "));
    }

    void onSocketError(QAbstractSocket::SocketError e) {
        if (isFinished())
            return;
        // A close by the peer is not a failure as such: it is the regular end of a body framed by
        // close, so pump() gets to decide.
        if (e == QAbstractSocket::RemoteHostClosedError) {
            onPeerClosed();
            return;
        }
        // The text is built before pump() runs, because pump() may end the reply, and that clears
        // m_socket.
        const QString text = e == QAbstractSocket::SslHandshakeFailedError && !m_sslFailure.isEmpty()
            ? m_sslFailure
            : e == QAbstractSocket::HostNotFoundError ? QStringLiteral("Host %1 not found").arg(url().host())
                                                      : m_socket->errorString();
        // Whatever the peer sent before a reset still counts.
        pump();
        if (!isFinished())
            end(errorForSocket(e), text);
    }

    void onPeerClosed() {
        // Both the error and the disconnected signal lead here for one close, and the flag lets
        // the first through only.
        if (isFinished() || m_peerClosed)
            return;
        // Bytes already in the socket's buffer stay readable after the close. The flag tells
        // pump() that no more will follow once those are taken, even if it is paused now and
        // resumes later.
        m_peerClosed = true;
        if (m_phase == Phase::connecting)
            end(RemoteHostClosedError, QStringLiteral("Connection closed"));
        else
            pump();
    }

    // Queued, since the caller may be reading inside a readyRead() slot that pump() itself is
    // emitting; a direct call would nest one pump() in another. Clearing m_paused first keeps
    // several reads from queuing several calls.
    void resumeSoon() {
        if (!m_paused || isFinished())
            return;
        m_paused = false;
        QMetaObject::invokeMethod(this, [this] { pump(); }, Qt::QueuedConnection);
    }

    // Takes in what the socket has, as far as the phase allows.
    void pump() {
        const QPointer<HTTP1Reply> self(this);
        // The pointer is tested first, as the other conditions read members of a reply that may be
        // gone.
        while (self && !isFinished() && m_socket) {
            if (m_phase == Phase::connecting)
                return;
            if (m_phase == Phase::head) {
                // One byte more than allowed is let in, so that a head of exactly
                // maxReplyHeaderBytes can be told from a longer one without taking in more.
                const qint64 room = maxReplyHeaderBytes + 1 - m_headBytes - m_in.size();
                if (room > 0 && m_socket->bytesAvailable() > 0)
                    m_in += takeFromSocket(room);
                // True means that an interim head was dropped, more bytes are waiting, or the body
                // begins; the loop then looks at the phase afresh.
                if (!takeHead())
                    return;
                continue;
            }
            // The body: as much as the reader's buffer allows.
            const qint64 limit = readBufferSize();
            // A read buffer size of 0 means no limit, and each pass then takes up to one socket
            // chunk.
            const qint64 room = limit > 0 ? limit - m_buffered : kSocketChunk;
            // The rest stays in the socket until readData() or setReadBufferSize() calls
            // resumeSoon().
            if (room <= 0) {
                m_paused = true;
                return;
            }
            const qint64 before = m_buffered;
            if (m_framing == Framing::chunked) {
                if (m_socket->bytesAvailable() > 0)
                    m_in += takeFromSocket(room);
                if (!takeChunks())
                    return;
            } else {
                takePlainBody(room);
            }
            // Measured on the reader's buffer and not on the socket, so a pass that saw nothing
            // but a chunk-size line emits no readyRead().
            const qint64 added = m_buffered - before;
            if (added > 0) {
                m_received += added;
                Q_EMIT readyRead();
                if (!self || isFinished())
                    return;
                // The total is known only for a body with a length; -1 tells the slots that it is
                // not.
                Q_EMIT downloadProgress(m_received, m_framing == Framing::length ? m_length : -1);
                if (!self || isFinished())
                    return;
            }
            // Tested after the signals, so the last bytes are announced before finished().
            if (bodyComplete()) {
                finishReply();
                return;
            }
            if (m_socket->bytesAvailable() > 0)
                continue;
            // All taken that came so far (a partial chunk line waits in m_in).
            if (!m_peerClosed)
                return;
            // The peer's close completes a body framed by close. For the other framings it cuts
            // the body short: with a length of 100 and 60 bytes received, the reply ends with
            // RemoteHostClosedError.
            if (m_framing == Framing::close)
                finishReply();
            else
                end(RemoteHostClosedError, QStringLiteral("Connection closed"));
            return;
        }
    }

    // Exactly what is there (up to `most`), for m_in, which holds a head or
    // chunk lines and is bounded by them.
    QByteArray takeFromSocket(qint64 most) {
        return m_socket->read(std::min({most, kSocketChunk, m_socket->bytesAvailable()}));
    }

    // Looks for the end of the head in what came so far. False to stop pumping.
    bool takeHead() {
        // Rejects another protocol at its first bytes, without waiting for a blank line that may
        // not come. A short start such as "HT" is still a prefix of "HTTP/" and passes.
        if (m_headBytes == 0 && !m_in.isEmpty() && !QByteArray("HTTP/").startsWith(m_in.left(5))) {
            end(ProtocolFailure, QStringLiteral("The server's reply is not HTTP."));
            return false;
        }
        qsizetype endAt = -1;
        // The earlier of the two endings wins, so mixed line endings do not pull body bytes into
        // the head. For "HTTP/1.1 200 OK\r\n\r\n" the first mark is found at 16 and endAt becomes
        // 19, just past the blank line.
        for (const char *mark : {"\n\r\n", "\n\n"}) {
            const qsizetype at = m_in.indexOf(mark);
            if (at >= 0 && (endAt < 0 || at + qsizetype(qstrlen(mark)) < endAt))
                endAt = at + qsizetype(qstrlen(mark));
        }
        if (endAt < 0) {
            // Refused as soon as the bound is passed, with no end of head in sight. m_headBytes
            // adds the interim heads, so a run of them cannot each use the full amount.
            if (m_headBytes + m_in.size() > maxReplyHeaderBytes) {
                refuseHead();
                return false;
            }
            if (m_peerClosed && m_socket->bytesAvailable() == 0) {
                end(RemoteHostClosedError, QStringLiteral("Connection closed"));
                return false;
            }
            return m_socket->bytesAvailable() > 0 && m_headBytes + m_in.size() <= maxReplyHeaderBytes;
        }
        if (m_headBytes + endAt > maxReplyHeaderBytes) {
            refuseHead();
            return false;
        }
        Head head;
        if (!parseHead(m_in.left(endAt), head)) {
            end(ProtocolFailure, QStringLiteral("The server's reply is not HTTP."));
            return false;
        }
        if (head.fields.size() > kMaxHeaderFields) {
            refuseHead();
            return false;
        }
        // What remains in m_in is the start of the body, or of the next head after an interim one.
        m_in.remove(0, endAt);
        m_headBytes += endAt;
        // An interim answer; the real one follows, within the same bound.
        if (head.status < 200 && head.status != 101)
            return true;
        return onHead(head);
    }

    void refuseHead() {
        // Set before end(), whose signals may lead a slot straight to headersWereTooLarge().
        setAttribute(kHeadersTooLargeAttribute, true);
        end(ProtocolFailure, QStringLiteral("The reply's headers are larger than %1 bytes.").arg(maxReplyHeaderBytes));
    }

    std::optional<QUrl> redirectTarget(const Head &head) const {
        // A policy that would ask the caller is not offered: the 3xx is the answer.
        if (m_policy != QNetworkRequest::NoLessSafeRedirectPolicy && m_policy != QNetworkRequest::SameOriginRedirectPolicy)
            return std::nullopt;
        switch (head.status) {
        case 301: case 302: case 303: case 307: case 308: break;
        default: return std::nullopt;
        }
        const QByteArray location = fieldValue(head, "location");
        if (location.isEmpty())
            return std::nullopt;
        return url().resolved(QUrl::fromEncoded(location));
    }

    // Returns false on success too: the old pump() must stop, and the new socket's signals start
    // the next one.
    bool follow(const QUrl &target, int status) {
        // With a maximum of 1, the first redirect finds 1 and goes on, and the second finds 0 and
        // fails.
        if (m_redirectsLeft-- <= 0) {
            end(TooManyRedirectsError, QStringLiteral("Too many redirects"));
            return false;
        }
        const QUrl from = url();
        const bool secure = from.scheme() == QLatin1String("https");
        if (!isHttpScheme(target) || (secure && target.scheme() != QLatin1String("https"))
            || (m_policy == QNetworkRequest::SameOriginRedirectPolicy
                && (target.scheme() != from.scheme() || target.host() != from.host()
                    || target.port(secure ? 443 : 80) != from.port(secure ? 443 : 80)))) {
            end(InsecureRedirectError, QStringLiteral("Insecure redirect"));
            return false;
        }
        // Here the next request becomes a GET without a body. 307 and 308 fall through and repeat
        // the verb and the body as they were.
        if ((status == 303 && m_verb != "HEAD") || ((status == 301 || status == 302) && m_verb == "POST")) {
            m_verb = "GET";
            m_body.reset();
            setOperation(QNetworkAccessManager::GetOperation);
        }
        const QPointer<HTTP1Reply> self(this);
        Q_EMIT redirected(target);
        if (!self || isFinished())
            return false;
        // The old connection and its counters must be gone before the next begins. A leftover
        // m_peerClosed would make the new socket look closed, and leftover bytes in m_in would be
        // read as its head.
        dropSocket();
        m_in.clear();
        m_headBytes = 0;
        m_peerClosed = false;
        m_requestSent = false;
        setUrl(target);
        connectTo(target);
        return false;
    }

    bool onHead(const Head &head) {
        // Comes before any attribute or header is set, so the caller sees those of the final
        // answer and not of the redirects on the way.
        if (const std::optional<QUrl> target = redirectTarget(head))
            return follow(*target, head.status);
        const QPointer<HTTP1Reply> self(this);
        m_status = head.status;
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, head.status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, head.reason);
        setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, url().scheme() == QLatin1String("https"));
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
        for (const auto &[name, value] : head.fields)
            setRawHeader(name, value);
        if (head.status >= 300 && head.status < 400) {
            const QByteArray location = fieldValue(head, "location");
            // For a redirect that was not followed. The target is stored as the server sent it, so
            // it may be relative.
            if (!location.isEmpty())
                setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
        }
        saveCookies(fieldValue(head, "set-cookie"));

        const QByteArray coding = fieldValue(head, "transfer-encoding").toLower();
        const QByteArray length = fieldValue(head, "content-length");
        // These replies have no body whatever their fields say: the answer to HEAD may state a
        // length of 5000 with nothing behind it. Hence this test precedes both framing fields, and
        // a transfer coding in turn outranks a length.
        if (m_verb == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) {
            m_framing = Framing::none;
        } else if (!coding.isEmpty() && coding != "identity") {
            if (!coding.endsWith("chunked")) {
                end(ProtocolFailure, QStringLiteral("The reply uses an unknown transfer encoding."));
                return false;
            }
            m_framing = Framing::chunked;
        } else if (!length.isEmpty()) {
            // Repeated fields were joined; they must all say the same.
            bool ok = true;
            m_length = -1;
            for (const QByteArray &part : length.split(',')) {
                const QByteArray digits = part.trimmed();
                // 18 digits fit in qint64 for sure. The digits are checked one by one because
                // toLongLong() would also accept a sign. "5, 5" passes as 5, while "5, 6" fails.
                bool partOk = !digits.isEmpty() && digits.size() <= 18;
                for (const char c : digits)
                    partOk = partOk && c >= '0' && c <= '9';
                const qint64 value = partOk ? digits.toLongLong() : -1;
                ok = ok && partOk && (m_length < 0 || m_length == value);
                m_length = value;
            }
            if (!ok) {
                end(ProtocolFailure, QStringLiteral("The reply's length is not a number."));
                return false;
            }
            m_framing = Framing::length;
        } else {
            m_framing = Framing::close;
        }
        // Set before the signal, so that whatever a slot sets off already finds the reply in its
        // body phase.
        m_phase = Phase::body;
        Q_EMIT metaDataChanged();
        if (!self || isFinished())
            return false;
        // Finished at once: there are no body bytes whose arrival would make pump() look again,
        // and bodyComplete() stays false for Framing::none.
        if (m_framing == Framing::none || (m_framing == Framing::length && m_length == 0)) {
            finishReply();
            return false;
        }
        return true;
    }

    void saveCookies(const QByteArray &value) {
        if (value.isEmpty() || !m_manager
            || request().attribute(QNetworkRequest::CookieSaveControlAttribute).toInt() == QNetworkRequest::Manual)
            return;
        // Stored under url(), the address that gave this answer, which after a redirect is not the
        // one first asked for.
        if (QNetworkCookieJar *jar = m_manager->cookieJar())
            jar->setCookiesFromUrl(QNetworkCookie::parseCookies(value), url());
    }

    // A body with a length or up to the close: what came with the head,
    // then straight from the socket into the pieces, up to `room`.
    void takePlainBody(qint64 room) {
        // A body up to the close has no known end, so the largest number stands in for it and the
        // other two bounds decide.
        qint64 left = m_framing == Framing::length ? m_length - m_bodyRead : std::numeric_limits<qint64>::max();
        if (!m_in.isEmpty()) {
            const qint64 n = std::min<qint64>(left, m_in.size()); // anything after the body is not ours
            // These bytes are already in memory, so they are kept even beyond `room`. With 300 of
            // them and room for 100, room drops to -200, want is negative and the socket is left
            // alone.
            keep(QByteArrayView(m_in).first(n));
            m_in.clear();
            m_bodyRead += n;
            left -= n;
            room -= n;
        }
        qint64 want = std::min({room, left, m_socket->bytesAvailable()});
        while (want > 0) {
            QByteArray &piece = roomyPiece();
            const qsizetype at = piece.size();
            // Fills up the current piece first: with 65000 bytes in it and 1000 wanted, 536 go
            // there and the loop puts the other 464 in a new piece.
            const qint64 n = std::min<qint64>(want, kPiece - at);
            // The piece is grown so that the socket can write straight into it, then cut back to
            // what really arrived. A read error counts as 0 bytes.
            piece.resize(at + n);
            const qint64 got = std::max<qint64>(m_socket->read(piece.data() + at, n), 0);
            piece.resize(at + got);
            m_buffered += got;
            m_bodyRead += got;
            if (got < n)
                return;
            want -= got;
        }
    }

    // Moves what it can of m_in into the reader's buffer. False on a framing error.
    bool takeChunks() {
        // For "5\r\nhello\r\n0\r\n\r\n" the size line sets m_chunkLeft to 5, "hello" is kept, the
        // empty line after it leads back to size, and 0 leads to the trailer, whose empty line
        // sets m_chunksDone.
        while (!m_in.isEmpty() && m_chunk != ChunkStep::trailer) {
            if (m_chunk == ChunkStep::data) {
                // A chunk may be spread over many reads; m_chunkLeft carries the remainder over to
                // the next call.
                const qint64 n = std::min<qint64>(m_chunkLeft, m_in.size());
                keep(QByteArrayView(m_in).first(n));
                m_in.remove(0, n);
                m_bodyRead += n;
                m_chunkLeft -= n;
                if (m_chunkLeft == 0)
                    m_chunk = ChunkStep::dataEnd;
                continue;
            }
            const qsizetype eol = m_in.indexOf('\n');
            if (eol < 0) {
                // An unfinished line waits in m_in for the next read, but only up to this length,
                // so a line without an end cannot grow on.
                if (m_in.size() > kMaxChunkLine)
                    return chunkError();
                return true;
            }
            const QByteArray line = m_in.left(eol).trimmed();
            m_in.remove(0, eol + 1);
            if (m_chunk == ChunkStep::dataEnd) {
                if (!line.isEmpty())
                    return chunkError();
                m_chunk = ChunkStep::size;
                continue;
            }
            const qsizetype extension = line.indexOf(';');
            // An extension is cut off and ignored: "1a;x=1" is read as hex 1a, which is 26 bytes.
            const QByteArray hex = (extension < 0 ? line : line.left(extension)).trimmed();
            // 15 hex digits are 60 bits, so the value cannot overflow qint64.
            bool ok = !hex.isEmpty() && hex.size() <= 15;
            const qint64 size = ok ? hex.toLongLong(&ok, 16) : -1;
            if (!ok || size < 0)
                return chunkError();
            if (size == 0) {
                m_chunk = ChunkStep::trailer;
                break;
            }
            m_chunkLeft = size;
            m_chunk = ChunkStep::data;
        }
        if (m_chunk != ChunkStep::trailer)
            return true;
        // Trailer lines count against the same bound as the head.
        for (;;) {
            // Trailer lines are counted and dropped; they do not become headers of the reply.
            const qsizetype eol = m_in.indexOf('\n');
            if (eol < 0) {
                if (m_headBytes + m_in.size() > maxReplyHeaderBytes)
                    return chunkError();
                return true;
            }
            const QByteArray line = m_in.left(eol).trimmed();
            m_in.remove(0, eol + 1);
            m_headBytes += eol + 1;
            if (m_headBytes > maxReplyHeaderBytes)
                return chunkError();
            if (line.isEmpty()) {
                m_chunksDone = true;
                // Anything that follows the closing empty line is discarded, as the connection
                // serves a single reply.
                m_in.clear();
                return true;
            }
        }
    }

    // The last piece while it has room, else a new one.
    QByteArray &roomyPiece() {
        if (m_data.empty() || m_data.back().size() >= kPiece) {
            QByteArray piece;
            // Reserved in full, so that filling the piece up to kPiece does not move it in memory.
            piece.reserve(kPiece);
            m_data.push_back(std::move(piece));
        }
        return m_data.back();
    }

    // Copies the bytes over as many pieces as they need and adds them to m_buffered, which must
    // stay equal to the unread bytes in m_data.
    void keep(QByteArrayView bytes) {
        m_buffered += bytes.size();
        while (!bytes.isEmpty()) {
            QByteArray &piece = roomyPiece();
            const qsizetype n = std::min(bytes.size(), kPiece - piece.size());
            piece.append(bytes.first(n));
            bytes = bytes.sliced(n);
        }
    }

    bool chunkError() {
        // end() emits signals and a slot may delete the reply, so the callers pass the false
        // straight up and pump() returns without touching a member.
        end(ProtocolFailure, QStringLiteral("The reply's chunked body is malformed."));
        return false;
    }

    bool bodyComplete() const {
        switch (m_framing) {
        case Framing::length: return m_bodyRead >= m_length;
        case Framing::chunked: return m_chunksDone;
        // A body up to the close is finished by pump() when the peer closes, and a reply with no
        // body by onHead().
        default: return false;
        }
    }

    void finishReply() {
        dropSocket();
        // An error status fails the reply only after its body has been taken in, and the body
        // stays readable. A 3xx that was not followed ends as NoError.
        if (m_status >= 400) {
            // User info and query are left out of the URL, which keeps them out of the error text.
            const QString text = QStringLiteral("Error transferring %1 - server replied: %2")
                                     .arg(url().toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery),
                                          QString::fromLatin1(attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
            end(errorForStatus(m_status), text);
            return;
        }
        end(NoError, {});
    }

    // The single way out, and a second call does nothing, so finished() is emitted once. Error and
    // finished state are set before the first signal so that slots see the final result, and the
    // reply is checked after each signal that has another behind it.
    void end(NetworkError code, const QString &text) {
        if (isFinished())
            return;
        m_phase = Phase::done;
        dropSocket();
        const QPointer<HTTP1Reply> self(this);
        if (code != NoError)
            setError(code, text);
        setFinished(true);
        if (code != NoError) {
            Q_EMIT errorOccurred(code);
            if (!self)
                return;
        }
        Q_EMIT readChannelFinished();
        if (!self)
            return;
        Q_EMIT finished();
    }

    void dropSocket() {
        if (!m_socket)
            return;
        QAbstractSocket *socket = m_socket;
        // Cleared and disconnected before abort(), whose own disconnected signal would otherwise
        // come back into onPeerClosed(). Deletion is deferred because this often runs inside a
        // signal of that same socket.
        m_socket = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    // Null if the manager is destroyed while the reply lives on under another parent; cookies are
    // then neither sent nor stored.
    QPointer<QNetworkAccessManager> m_manager;
    QByteArray m_verb;
    // Without a value there is no body at all; an empty one still gets a Content-Length of 0.
    std::optional<QByteArray> m_body;
    QNetworkRequest::RedirectPolicy m_policy = QNetworkRequest::ManualRedirectPolicy;
    int m_redirectsLeft = 0;
    QPointer<QAbstractSocket> m_socket;
    Phase m_phase = Phase::connecting;
    QByteArray m_in;       // received, not yet taken
    qint64 m_headBytes = 0; // of heads (interim ones too) and trailers
    bool m_peerClosed = false;
    // True only while pump() has stopped for a full reader's buffer, so reads at other times queue
    // nothing.
    bool m_paused = false;
    qint64 m_headLeft = 0;
    qint64 m_bodySent = 0;
    bool m_requestSent = false;
    int m_status = 0;
    Framing m_framing = Framing::none;
    qint64 m_length = -1;
    // Body bytes taken from the connection without chunk lines; for a body with a length, reaching
    // m_length ends it.
    qint64 m_bodyRead = 0;
    qint64 m_received = 0;
    ChunkStep m_chunk = ChunkStep::size;
    qint64 m_chunkLeft = 0;
    bool m_chunksDone = false;
    // For the reader, in pieces of kPiece: one growing array would hold up
    // to twice its size while it grows.
    std::deque<QByteArray> m_data;
    qint64 m_frontRead = 0; // of m_data's first piece
    // Unread bytes over all pieces: the sum of their sizes less m_frontRead.
    qint64 m_buffered = 0;
    bool m_ignoreAllSslErrors = false;
    QList<QSslError> m_ignoredSslErrors;
    QString m_sslFailure;
};

// Sends http and https requests through HTTP1Reply and leaves other schemes to Qt.
class BoundedAccessManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override {
        if (!isHttpScheme(request.url()))
            return QNetworkAccessManager::createRequest(op, request, outgoingData);
        QByteArray verb;
        switch (op) {
        case HeadOperation: verb = "HEAD"; break;
        case GetOperation: verb = "GET"; break;
        case PutOperation: verb = "PUT"; break;
        case PostOperation: verb = "POST"; break;
        case DeleteOperation: verb = "DELETE"; break;
        case CustomOperation: verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray(); break;
        default: break;
        }
        std::optional<QByteArray> body;
        // Read whole at this point, which gives the length for the head and lets a 307 or 308 send
        // the body again. The device must therefore have all its data ready now.
        if (outgoingData)
            body = outgoingData->readAll();
        return new HTTP1Reply(this, op, request, verb, std::move(body));
    }
};

} // namespace

std::unique_ptr<QNetworkAccessManager> makeURLSession() {
    auto session = std::make_unique<BoundedAccessManager>();
    // The default for all requests of this manager; HTTP1Reply lets a request's own attribute
    // override it.
    session->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    return session;
}

bool headersWereTooLarge(const QNetworkReply &reply) {
    return reply.attribute(kHeadersTooLargeAttribute).toBool();
}

qsizetype replyBodyPieces(const QNetworkReply &reply) {
    // HTTP1Reply has no Q_OBJECT, so qobject_cast cannot be used on it. A reply made by Qt gives
    // 0.
    const auto *ours = dynamic_cast<const HTTP1Reply *>(&reply);
    return ours ? ours->bodyPieces() : 0;
}

} // namespace tovi
