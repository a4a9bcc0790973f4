/*
 * Tests the sessions from makeURLSession and makePrivateURLSession over real sockets, mostly
 * against a small local server whose answers are written byte by byte in the test. A test
 * registers an answer or a handler for a path, sends a request, runs the event loop until the
 * reply has finished and then checks the status, error, body and what the server received. Server
 * and client share one thread, so neither moves unless the loop runs. The later tests send the
 * same bodies in many framings and paces to check delivery, memory use and the size cap.
 */
#include "fakes/BodyFlood.h"
#include "fakes/HeaderFlood.h"
#include "fakes/HttpsFakeServer.h"
#include "storage/PrivateHTTPSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

using namespace tovi;

namespace {

// A tiny HTTP server on 127.0.0.1 that records each request (head and
// body) and answers with the response the test gives for its path, or lets
// the test's handler write to the socket itself.
class TinyHTTPServer {
public:
    using Handler = std::function<void(QTcpSocket *)>;
    // Listens on a port the system picks, so servers in different tests do not collide; url()
    // reads the port back.
    TinyHTTPServer() {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                // A request can arrive in several reads, so each connection collects its bytes in
                // a buffer of its own. The lambda shares ownership, which keeps the buffer alive
                // as long as the connection's handler.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
                    // Counts connections that have ended, from whichever side. The header tests
                    // use it to see that the client really let go.
                    ++closed;
                    s->deleteLater();
                });
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    // Without a Content-Length line the request counts as having no body and is
                    // complete at the blank line.
                    qint64 length = 0;
                    for (const QByteArray &line : head.split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    // The request is recorded only when whole: the head, the four bytes of the
                    // blank line and the announced body. Until then each further read comes back
                    // to this check.
                    if (buffer->size() < end + 4 + length)
                        return;
                    bodies.append(buffer->mid(end + 4, length));
                    // Removes exactly one request, so bytes that follow it would start the next
                    // one.
                    buffer->remove(0, end + 4 + length);
                    heads.append(head);
                    const QByteArray path = head.split(' ').value(1);
                    // A handler takes precedence over a canned response for the same path. A path
                    // with neither is answered with an empty 404.
                    if (const auto h = handlers.constFind(path); h != handlers.constEnd())
                        (*h)(s);
                    else
                        s->write(responses.value(path, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
                });
            }
        });
    }
    QUrl url(const QString &path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }
    // Answers with `bytes` and then closes the connection.
    void closeAfter(const QByteArray &path, const QByteArray &bytes) {
        // The bytes are copied into the handler because it runs later, from the event loop.
        // disconnectFromHost() sends what is still queued before it closes, so the answer is not
        // cut.
        handlers[path] = [bytes](QTcpSocket *s) {
            s->write(bytes);
            s->disconnectFromHost();
        };
    }
    QTcpServer server;
    QMap<QByteArray, QByteArray> responses;
    QMap<QByteArray, Handler> handlers;
    QList<QByteArray> heads;
    QList<QByteArray> bodies;
    int closed = 0;
};

// Runs the event loop until `reply` has finished (or a generous deadline
// for a broken build passes).
QNetworkReply *wait(QNetworkReply *reply) {
    QDeadlineTimer deadline(60000);
    // Each turn waits at most 50 ms for events, so the deadline is checked even when nothing
    // arrives.
    while (!reply->isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return reply;
}

// The caller owns the reply that comes back and has to delete it.
QNetworkReply *fetch(QNetworkAccessManager &session, const QUrl &url) { return wait(session.get(QNetworkRequest(url))); }

int statusOf(const QNetworkReply &reply) { return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// The finished reply of a new session to a server that sends `answer` and
// closes.
struct Answered {
    // Members are destroyed in reverse order, so the reply goes before the session that made it.
    // Keep this order.
    std::unique_ptr<QNetworkAccessManager> session = makeURLSession();
    std::unique_ptr<QNetworkReply> reply;
};
Answered answered(const QByteArray &answer) {
    // The server lives only for this call. What a test reads afterwards must already be in the
    // finished reply.
    TinyHTTPServer http;
    http.closeAfter("/", answer);
    Answered a;
    a.reply.reset(fetch(*a.session, http.url("/")));
    return a;
}

// Returns a status line and numbered fields but no closing blank line, so the caller can add more
// fields or leave the head open.
QByteArray manyFields(int count, int valueBytes) {
    QByteArray head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i)
        head += "X-" + QByteArray::number(i) + ": " + QByteArray(valueBytes, 'v') + "\r\n";
    return head;
}

} // namespace

TEST(PrivateHTTPSessionTest, RedirectIsTheResultAndNotFollowed) {
    TinyHTTPServer http;
    http.responses["/start"] = "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n";
    http.responses["/target"] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto session = makePrivateURLSession();
    std::unique_ptr<QNetworkReply> reply(fetch(*session, http.url("/start")));
    ASSERT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
    // The reply still carries the first address, and the server saw a single request, so the
    // private session hands the 302 to its caller.
    EXPECT_EQ(reply->url(), http.url("/start"));
    EXPECT_EQ(http.heads.size(), 1);
}

TEST(PrivateHTTPSessionTest, KeepsNoCookiesAndNoCache) {
    TinyHTTPServer http;
    http.responses["/a"] = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=secret; Path=/\r\nCache-Control: max-age=3600\r\n"
                           "Content-Length: 1\r\n\r\na";
    auto session = makePrivateURLSession();
    EXPECT_EQ(session->cache(), nullptr);
    // The temporary pointer deletes the reply at the end of this statement; only its effect on the
    // session matters here.
    std::unique_ptr<QNetworkReply>(fetch(*session, http.url("/a")));
    std::unique_ptr<QNetworkReply> second(fetch(*session, http.url("/a")));
    ASSERT_EQ(http.heads.size(), 2); // answered by the server, not a cache
    EXPECT_FALSE(http.heads[1].toLower().contains("cookie:"));
    EXPECT_EQ(second->readAll(), "a");
}

// ---- the reader of every session

TEST(HTTPReaderTest, AHeadWithoutEndIsRefusedAtTheBound) {
    struct Case {
        const char *name;
        TinyHTTPServer::Handler send;
    };
    // One byte more than the bound and no line end, so the reader cannot wait for the line to
    // finish before it counts.
    const QByteArray endlessStatus = "HTTP/1.1 200 " + QByteArray(maxReplyHeaderBytes + 1, 'a');
    QByteArray interim;
    // Each interim answer is a complete head of 25 bytes, so a bound on single heads would not
    // stop them. The loop ends at 2622 of them, 65550 bytes, which is over the bound only when
    // they are counted together.
    while (interim.size() <= maxReplyHeaderBytes)
        interim += "HTTP/1.1 100 Continue\r\n\r\n";
    const QList<Case> cases{
        {"one endless header line", [](QTcpSocket *s) { test::floodHeaders(s, test::HeaderFlood::oneLine); }},
        {"header lines without end", [](QTcpSocket *s) { test::floodHeaders(s, test::HeaderFlood::manyLines); }},
        {"an endless status line", [endlessStatus](QTcpSocket *s) { s->write(endlessStatus); }},
        {"more than 100 fields", [](QTcpSocket *s) { s->write(manyFields(101, 1) + "\r\n"); }},
        {"interim answers without end", [interim](QTcpSocket *s) { s->write(interim); }},
        {"a head one byte over the bound", [](QTcpSocket *s) {
             // 64 numbered fields plus X-Pad make 65, so the limit on the number of fields stays
             // out of play.
             QByteArray head = manyFields(64, 1000) + "X-Pad: ";
             // The head has 64526 bytes here, so the padding is 65536 + 1 - 64526 - 4 = 1007
             // bytes, the 4 being the final line ends. The total is 65537, one too many.
             head += QByteArray(maxReplyHeaderBytes + 1 - head.size() - 4, 'p') + "\r\n\r\n";
             s->write(head + "ok");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TinyHTTPServer http;
        http.handlers["/"] = c.send;
        auto session = makeURLSession();
        QNetworkReply *reply = session->get(QNetworkRequest(http.url("/")));
        int metaData = 0;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, [&metaData] { ++metaData; });
        wait(reply);
        ASSERT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->error(), QNetworkReply::ProtocolFailure);
        EXPECT_TRUE(headersWereTooLarge(*reply));
        EXPECT_EQ(reply->errorString(), QStringLiteral("The reply's headers are larger than 65536 bytes."));
        EXPECT_FALSE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
        // No metaDataChanged may be sent, so a listener does not see the headers or the status of
        // a refused head.
        EXPECT_EQ(metaData, 0);
        // The connection is given up, not left to the sender.
        QDeadlineTimer deadline(30000);
        while (http.closed == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        EXPECT_EQ(http.closed, 1);
    }
}

TEST(HTTPReaderTest, AHeadUpToTheBoundIsRead) {
    TinyHTTPServer http;
    QByteArray head = manyFields(64, 1000);
    head += "Content-Length: 2\r\n";
    // The 11 bytes taken off are "X-Pad: " and the two line ends. With 64538 bytes so far the
    // padding is 987, which brings the head to exactly 65536.
    head += "X-Pad: " + QByteArray(maxReplyHeaderBytes - head.size() - 11, 'p') + "\r\n\r\n";
    ASSERT_EQ(head.size(), maxReplyHeaderBytes);
    http.responses["/"] = head + "ok";
    auto session = makeURLSession();
    std::unique_ptr<QNetworkReply> reply(fetch(*session, http.url("/")));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(statusOf(*reply), 200);
    // The last of the large fields came through whole, and it is found although the name is asked
    // for in lower case.
    EXPECT_EQ(reply->rawHeader("x-63").size(), 1000);
    EXPECT_EQ(reply->readAll(), "ok");
    EXPECT_FALSE(headersWereTooLarge(*reply));
}

TEST(HTTPReaderTest, EveryFramingOfABodyIsRead) {
    struct Case {
        const char *name;
        // These bytes are sent as they stand, and then the server closes the connection.
        QByteArray answer;
        QByteArray body;
        int status = 200;
    };
    // Covers a body ended by its length, by its last chunk or by the close. In the chunked case
    // the sizes are hexadecimal: 5, 1 and A, which is 10, give 16 bytes, and the extension and the
    // trailer are not part of them. A 304 has no body even if it announces 9 bytes, so the reader
    // must not wait for them.
    const QList<Case> cases{
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"bytes after the announced length are not the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "he"},
        {"chunks with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n",
         "hello 0123456789"},
        {"until the connection closes", "HTTP/1.0 200 OK\r\n\r\nto the end", "to the end"},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
        {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", 204},
        {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "", 304},
        {"an error status keeps its body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "gone", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answered a = answered(c.answer);
        QNetworkReply *reply = a.reply.get();
        ASSERT_TRUE(reply->isFinished());
        EXPECT_EQ(statusOf(*reply), c.status);
        // An error status such as 404 sets an error on the reply, yet the body stays readable.
        EXPECT_EQ(reply->error(), c.status == 404 ? QNetworkReply::ContentNotFoundError : QNetworkReply::NoError)
            << reply->errorString().toStdString();
        EXPECT_EQ(reply->readAll(), c.body);
    }
}

TEST(HTTPReaderTest, ABrokenReplyIsAnError) {
    struct Case {
        const char *name;
        QByteArray answer;
        QNetworkReply::NetworkError error;
        // Tells whether the head was complete and valid. A fault found later, in the framing or
        // the body, leaves the status in place.
        bool hasStatus;
    };
    // An early end of the connection gives RemoteHostClosedError, while bytes that break the
    // protocol give ProtocolFailure. The endless chunk size line shows that this line has a bound
    // too: 4096 digits without a line end are refused as malformed rather than reported as cut
    // short.
    const QList<Case> cases{
        {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", QNetworkReply::RemoteHostClosedError, true},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", QNetworkReply::RemoteHostClosedError, true},
        {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
         QNetworkReply::ProtocolFailure, true},
        {"a chunk size line without end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(4096, '1'), QNetworkReply::ProtocolFailure, true},
        {"an unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", QNetworkReply::ProtocolFailure,
         true},
        {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         QNetworkReply::ProtocolFailure, true},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nabc", QNetworkReply::ProtocolFailure,
         true},
        {"not HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", QNetworkReply::ProtocolFailure, false},
        {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", QNetworkReply::RemoteHostClosedError, false},
        {"nothing", "", QNetworkReply::RemoteHostClosedError, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answered a = answered(c.answer);
        QNetworkReply *reply = a.reply.get();
        ASSERT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->error(), c.error) << reply->errorString().toStdString();
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid(), c.hasStatus);
        // The size flag is kept apart from other protocol failures, so a caller can tell an
        // oversized head from a malformed one.
        EXPECT_FALSE(headersWereTooLarge(*reply));
    }
}

TEST(HTTPReaderTest, ARequestCarriesItsBodyAndTheCallersHeadersInOrder) {
    TinyHTTPServer http;
    http.responses["/a/b?x=1%202"] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    auto session = makeURLSession();
    // fromEncoded() keeps "%20" as it is. The "/./" is there to be removed, since the request line
    // is expected to name "/a/b".
    QNetworkRequest request(QUrl::fromEncoded("http://127.0.0.1:" + QByteArray::number(http.server.serverPort()) +
                                              "/a/./b?x=1%202"));
    request.setRawHeader("X-First", "1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("X-Last", "2");
    // Large enough that the upload is unlikely to go out in one write.
    const QByteArray body(300000, 'z');
    QNetworkReply *sent = session->sendCustomRequest(request, "PATCH", body);
    qint64 uploaded = 0;
    // Keeps the last progress value, which has to reach the full body size by the time the reply
    // has finished.
    QObject::connect(sent, &QNetworkReply::uploadProgress, [&uploaded](qint64 done, qint64) { uploaded = done; });
    std::unique_ptr<QNetworkReply> reply(wait(sent));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    ASSERT_EQ(http.heads.size(), 1);
    const QList<QByteArray> lines = http.heads[0].split('\n');
    EXPECT_EQ(lines[0].trimmed(), "PATCH /a/b?x=1%202 HTTP/1.1");
    QList<QByteArray> names;
    for (const QByteArray &l : lines.mid(1))
        names << l.left(l.indexOf(':'));
    // Host comes first, then the caller's three headers in the order they were set, then those the
    // session adds itself.
    EXPECT_EQ(names, (QList<QByteArray>{"Host", "X-First", "Content-Type", "X-Last", "User-Agent", "Content-Length", "Connection"}));
    EXPECT_TRUE(http.heads[0].contains("Host: 127.0.0.1:" + QByteArray::number(http.server.serverPort()) + "\r\n"));
    EXPECT_TRUE(http.heads[0].contains("Connection: close"));
    EXPECT_EQ(http.bodies.value(0), body);
    EXPECT_EQ(uploaded, body.size());
}

TEST(HTTPReaderTest, RedirectsAreFollowedOnlyAsThePolicySays) {
    TinyHTTPServer http;
    http.responses["/see-other"] = "HTTP/1.1 303 See Other\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n";
    http.responses["/moved"] = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n";
    http.responses["/loop"] = "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    http.responses["/target"] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto session = makeURLSession();
    struct Case {
        const char *path;
        // A 303 turns the POST into a GET without a body, while a 307 repeats the method and sends
        // the body again.
        QByteArray finalLine; // what the target was asked
    };
    for (const Case &c : {Case{"/see-other", "GET /target HTTP/1.1"}, Case{"/moved", "POST /target HTTP/1.1"}}) {
        SCOPED_TRACE(c.path);
        // Cleared for each case, so index 0 is the first request and index 1 the one after the
        // redirect.
        http.heads.clear();
        http.bodies.clear();
        QNetworkReply *r = session->post(QNetworkRequest(http.url(c.path)), QByteArray("data"));
        QList<QUrl> redirected;
        QObject::connect(r, &QNetworkReply::redirected, [&redirected](const QUrl &u) { redirected << u; });
        std::unique_ptr<QNetworkReply> reply(wait(r));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(reply->readAll(), "ok");
        EXPECT_EQ(reply->url(), http.url("/target"));
        EXPECT_EQ(redirected, QList<QUrl>{http.url("/target")});
        ASSERT_EQ(http.heads.size(), 2);
        EXPECT_EQ(http.heads[1].left(http.heads[1].indexOf('\r')), c.finalLine);
        EXPECT_EQ(http.bodies[1], c.finalLine.startsWith("POST") ? QByteArray("data") : QByteArray());
    }
    QNetworkRequest limited(http.url("/loop"));
    // The path redirects to itself, so only this limit ends the request.
    limited.setMaximumRedirectsAllowed(3);
    std::unique_ptr<QNetworkReply> loop(wait(session->get(limited)));
    EXPECT_EQ(loop->error(), QNetworkReply::TooManyRedirectsError);
}

TEST(HTTPReaderTest, AnHttpsRedirectToPlainHttpIsRefused) {
    test::HttpsFakeServer https;
    ASSERT_TRUE(https.start());
    // This setting is shared and not tied to one server object. It is taken back further down,
    // which also provides the untrusted case.
    test::HttpsFakeServer::trustCertificate(true);
    TinyHTTPServer http;
    http.responses["/x"] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // The encrypted server sends the client to the plain one. No request may reach that one,
    // because the redirect is refused before it is followed.
    https.route("GET", "/down", [&http](const test::HttpsFakeServer::Request &) {
        test::HttpsFakeServer::Response r;
        r.status = 302;
        r.headers << qMakePair(QByteArray("Location"), http.url("/x").toEncoded());
        return r;
    });
    https.serve("/ok", "fine");
    auto session = makeURLSession();
    std::unique_ptr<QNetworkReply> down(fetch(*session, https.url("/down")));
    EXPECT_EQ(down->error(), QNetworkReply::InsecureRedirectError);
    EXPECT_TRUE(http.heads.isEmpty());
    // The session still works after the refusal, and an ordinary encrypted request succeeds.
    std::unique_ptr<QNetworkReply> ok(fetch(*session, https.url("/ok")));
    EXPECT_EQ(ok->error(), QNetworkReply::NoError) << ok->errorString().toStdString();
    EXPECT_EQ(ok->readAll(), "fine");
    EXPECT_TRUE(ok->attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool());
    test::HttpsFakeServer::trustCertificate(false);
    std::unique_ptr<QNetworkReply> untrusted(fetch(*session, https.url("/ok")));
    EXPECT_EQ(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
}

TEST(HTTPReaderTest, TheReadBufferBoundsWhatTheReplyHolds) {
    // 4 MiB against a buffer of 200 KiB, about 20 times as much. The download can finish only if
    // the reader pauses at the limit and goes on once the test has made room.
    constexpr qint64 kBody = qint64(4) << 20;
    constexpr qint64 kLimit = qint64(200) << 10;
    TinyHTTPServer http;
    http.closeAfter("/", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n" +
                             QByteArray(kBody, 'x'));
    auto session = makeURLSession();
    QNetworkReply *reply = session->get(QNetworkRequest(http.url("/")));
    reply->setReadBufferSize(kLimit);
    qint64 most = 0;
    qint64 read = 0;
    // Read only once the buffer is nearly full: a reader that went past the
    // bound would show it here.
    QObject::connect(reply, &QIODevice::readyRead, [&] {
        most = std::max(most, reply->bytesAvailable());
        // The test lets at least 136 KiB gather before it reads. Were it to read on each signal,
        // the buffer might never come near the limit and the check would prove little.
        if (reply->bytesAvailable() >= kLimit - (64 << 10))
            read += reply->readAll().size();
    });
    wait(reply);
    // Collects what stayed below the threshold when the reply finished.
    read += reply->readAll().size();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    EXPECT_EQ(read, kBody);
    EXPECT_LE(most, kLimit);
    delete reply;
}

namespace {

// Bytes that differ from their neighbours, so a piece out of place shows.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // The factor 7 alone would repeat every 256 bytes; the term i / 251 shifts the pattern along.
    // Byte 0 is 0 and byte 256 is (1792 + 1) & 0xff = 1, so blocks that changed places are noticed
    // too.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

QByteArray lengthHead(qsizetype size) { return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n"; }
const QByteArray kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Gives neither a length nor chunks, so the end of the connection is the end of the body.
const QByteArray kCloseHead = "HTTP/1.1 200 OK\r\n\r\n";

// How a server sends a body: its answer for the body, as it goes on the wire.
struct BodyShape {
    const char *name;
    std::function<void(QTcpSocket *, const QByteArray &body)> send;
    // A body in 1-byte chunks takes 6 bytes on the wire for each of its own, so 3,000 bytes
    // already mean about 18,000 single writes.
    qsizetype size; // of the body it is tried with (sending byte by byte is slow)
};

// Combines the three framings with two paces, a byte at a time and all at once. The names are not
// just labels: the test on held pieces picks its shapes by them.
QList<BodyShape> bodyShapes() {
    const auto atOnce = [](QByteArray answer, QTcpSocket *s) {
        s->write(answer);
        s->disconnectFromHost();
    };
    // Over one of the reader's pieces, whatever their size, where it is cheap.
    constexpr qsizetype kLarge = 300'000;
    return {
        {"a length, one byte per write",
         [](QTcpSocket *s, const QByteArray &b) { test::trickle(s, lengthHead(b.size()), b, 1); }, 70'000},
        {"up to the close, one byte per write",
         [](QTcpSocket *s, const QByteArray &b) { test::trickle(s, kCloseHead, b, 1); }, 70'000},
        {"1-byte chunks, one byte per write",
         [](QTcpSocket *s, const QByteArray &b) { test::trickle(s, kChunkedHead, test::chunked(b, 1), 1); }, 3'000},
        {"1-byte chunks at once",
         [atOnce](QTcpSocket *s, const QByteArray &b) { atOnce(kChunkedHead + test::chunked(b, 1), s); }, kLarge},
        {"2-byte chunks at once",
         [atOnce](QTcpSocket *s, const QByteArray &b) { atOnce(kChunkedHead + test::chunked(b, 2), s); }, kLarge},
        {"8-byte chunks at once",
         [atOnce](QTcpSocket *s, const QByteArray &b) { atOnce(kChunkedHead + test::chunked(b, 8), s); }, kLarge},
        {"chunks larger than the socket's reads",
         [atOnce](QTcpSocket *s, const QByteArray &b) { atOnce(kChunkedHead + test::chunked(b, 100'000), s); }, kLarge},
        {"a length at once", [atOnce](QTcpSocket *s, const QByteArray &b) { atOnce(lengthHead(b.size()) + b, s); }, kLarge},
        {"up to the close at once", [atOnce](QTcpSocket *s, const QByteArray &b) { atOnce(kCloseHead + b, s); }, kLarge},
    };
}

} // namespace

TEST(HTTPReaderTest, ABodyInTinyReadsAndChunksArrivesWhole) {
    struct Reader {
        const char *name;
        // The three ways of reading leave the reply's buffer empty, slowly drained or growing to
        // the full body.
        qint64 perReadyRead; // -1: all there is, 0: nothing until finished
    };
    for (const BodyShape &shape : bodyShapes()) {
        for (const Reader reader : {Reader{"reading all", -1}, Reader{"reading 3 bytes", 3}, Reader{"reading at the end", 0}}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + reader.name);
            const QByteArray body = pattern(shape.size);
            TinyHTTPServer http;
            // The body is copied into the handler, while the shape is borrowed from the list,
            // which lives as long as the loop over it.
            http.handlers["/"] = [&shape, body](QTcpSocket *s) { shape.send(s, body); };
            auto session = makeURLSession();
            QNetworkReply *reply = session->get(QNetworkRequest(http.url("/")));
            QByteArray got;
            int readyReads = 0;
            int finished = 0;
            int readyReadsAfterFinished = 0;
            QObject::connect(reply, &QIODevice::readyRead, [&] {
                ++readyReads;
                // finished is 0 until the reply ends and 1 after that, so this sum counts just the
                // signals that came too late.
                readyReadsAfterFinished += finished;
                if (reader.perReadyRead != 0)
                    got += reader.perReadyRead < 0 ? reply->readAll() : reply->read(reader.perReadyRead);
            });
            QObject::connect(reply, &QNetworkReply::finished, [&finished] { ++finished; });
            wait(reply);
            EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
            EXPECT_EQ(finished, 1);
            EXPECT_GT(readyReads, 0);
            EXPECT_EQ(readyReadsAfterFinished, 0);
            // What was not read yet is all still there, and nothing else.
            EXPECT_EQ(reply->bytesAvailable(), body.size() - got.size());
            // Whatever the reader left behind is taken now, so the comparison covers the full body
            // for each way of reading.
            got += reply->readAll();
            EXPECT_EQ(reply->bytesAvailable(), 0);
            EXPECT_EQ(got.size(), body.size());
            EXPECT_TRUE(got == body) << "the body arrived changed";
            // The reply is deleted by hand before the session goes out of scope.
            delete reply;
        }
    }
}

// A piece per read or per chunk would cost its overhead per byte: a body sent
// a byte at a time would take many times its size.
TEST(HTTPReaderTest, ABodyInOneByteReadsAndChunksIsHeldInFewPieces) {
    // The size a piece is expected to have when it is filled; the measure below uses it to tell
    // how many pieces the held bytes need.
    constexpr qint64 kPieceBytes = qint64(64) << 10;
    for (const BodyShape &shape : bodyShapes()) {
        const QByteArray name(shape.name);
        // Shapes without tiny writes or chunks are left out. The choice goes by name, so a renamed
        // shape can drop out of this test unnoticed.
        if (!name.contains("1-byte") && !name.contains("one byte"))
            continue;
        for (const qint64 perReadyRead : {qint64(0), qint64(1)}) {
            SCOPED_TRACE(std::string(shape.name) + (perReadyRead ? ", reading 1 byte" : ", reading at the end"));
            const QByteArray body = pattern(shape.size);
            TinyHTTPServer http;
            http.handlers["/"] = [&shape, body](QTcpSocket *s) { shape.send(s, body); };
            auto session = makeURLSession();
            QNetworkReply *reply = session->get(QNetworkRequest(http.url("/")));
            // The most pieces beyond those the held bytes need.
            qint64 excess = 0;
            auto measure = [&] {
                // The division rounds down: 70,000 held bytes count as one full piece. The excess
                // of 2 allowed below leaves room for a partly read piece at the front and a partly
                // filled one at the back.
                excess = std::max(excess, replyBodyPieces(*reply) - reply->bytesAvailable() / kPieceBytes);
            };
            QObject::connect(reply, &QIODevice::readyRead, [&] {
                // Measured before the read, while the reply holds the most.
                measure();
                if (perReadyRead)
                    reply->read(perReadyRead);
            });
            wait(reply);
            measure();
            EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
            EXPECT_LE(excess, 2);
            // Bytes are read from the front, so what is still held must be the tail of the body.
            // This works without keeping the bytes read so far.
            const QByteArray rest = body.mid(body.size() - reply->bytesAvailable());
            EXPECT_TRUE(reply->readAll() == rest) << "the body arrived changed";
            delete reply;
        }
    }
}

TEST(HTTPReaderTest, TheCapRefusesABodyOverItWhateverItsShape) {
    for (const BodyShape &shape : bodyShapes()) {
        // The cap sits just under the shape's body, or on it.
        for (const qint64 over : {1, 0}) {
            SCOPED_TRACE(std::string(shape.name) + (over ? ", one byte over the cap" : ", at the cap"));
            // Where the cap sits against the reader's pieces does not matter.
            const QByteArray body = pattern(shape.size / 4);
            // For a shape of 300,000 the body is 75,000 bytes, so the cap is 74,999 in the first
            // round and 75,000 in the second. A body equal to the cap has to pass.
            const qint64 cap = body.size() - over;
            TinyHTTPServer http;
            http.handlers["/"] = [&shape, body](QTcpSocket *s) { shape.send(s, body); };
            auto session = makePrivateURLSession();
            QNetworkReply *reply = session->get(QNetworkRequest(http.url("/")));
            int refused = 0;
            // The callback belongs to the refusal, so it must come once for a body over the cap
            // and not at all for one that fits.
            abortWhenLarger(reply, cap, [&refused] { ++refused; });
            wait(reply);
            ASSERT_TRUE(reply->isFinished());
            if (over) {
                EXPECT_EQ(refused, 1);
                EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
                // Nothing of a refused body stays readable, not even the part that was within the
                // cap.
                EXPECT_EQ(reply->bytesAvailable(), 0);
            } else {
                EXPECT_EQ(refused, 0);
                EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
                EXPECT_TRUE(reply->readAll() == body) << "the body arrived changed";
            }
            delete reply;
        }
    }
}

TEST(HTTPReaderTest, AbortEndsTheReplyOnceAndKeepsNothing) {
    TinyHTTPServer http;
    // Announces 100 bytes, sends 4 and leaves the connection open, so nothing but the abort ends
    // this reply.
    http.handlers["/"] = [](QTcpSocket *s) { s->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"); };
    auto session = makeURLSession();
    QNetworkReply *reply = session->get(QNetworkRequest(http.url("/")));
    int finished = 0;
    QList<QNetworkReply::NetworkError> errors;
    QObject::connect(reply, &QNetworkReply::finished, [&finished] { ++finished; });
    QObject::connect(reply, &QNetworkReply::errorOccurred, [&errors](QNetworkReply::NetworkError e) { errors << e; });
    // The abort comes from inside the reply's own readyRead signal, so the reader has to cope with
    // being ended in the middle of delivering data.
    QObject::connect(reply, &QIODevice::readyRead, reply, &QNetworkReply::abort);
    wait(reply);
    // A second abort on a finished reply must change nothing: the counts below still expect one
    // finished signal and one error.
    reply->abort();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(errors, QList<QNetworkReply::NetworkError>{QNetworkReply::OperationCanceledError});
    EXPECT_FALSE(reply->isOpen());
    EXPECT_EQ(reply->bytesAvailable(), 0);
    delete reply;
}

TEST(HTTPReaderTest, ASessionKeepsItsCookiesAndSaysWhenNothingListens) {
    TinyHTTPServer http;
    http.responses["/a"] = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=1; Path=/\r\nSet-Cookie: lang=de; Path=/\r\n"
                           "Content-Length: 0\r\n\r\n";
    http.responses["/b"] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    auto session = makeURLSession();
    std::unique_ptr<QNetworkReply>(fetch(*session, http.url("/a")));
    std::unique_ptr<QNetworkReply>(fetch(*session, http.url("/b")));
    ASSERT_EQ(http.heads.size(), 2);
    const QByteArray head = http.heads[1];
    // The line end in the search text ties the match to the start of a header line.
    const qsizetype at = head.indexOf("\r\nCookie: ");
    ASSERT_GE(at, 0) << head.toStdString();
    // Skips the two bytes of the line end and takes the text up to the next one. The order of the
    // two cookies is left open.
    const QByteArray line = head.mid(at + 2, head.indexOf('\r', at + 2) - at - 2);
    EXPECT_TRUE(line.contains("sid=1") && line.contains("lang=de")) << line.toStdString();

    // The address is built before the server closes, because afterwards serverPort() no longer
    // gives the port.
    const QUrl gone = http.url("/");
    http.server.close();
    std::unique_ptr<QNetworkReply> refused(fetch(*session, gone));
    EXPECT_EQ(refused->error(), QNetworkReply::ConnectionRefusedError);
}
