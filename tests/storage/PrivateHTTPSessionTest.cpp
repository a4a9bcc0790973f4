#include "storage/PrivateHTTPSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <memory>

using namespace tovi;

namespace {

// A tiny HTTP server on 127.0.0.1 that records each request head and answers
// with the response the test gives for its path.
class TinyHTTPServer {
public:
    TinyHTTPServer() {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buffer->left(end);
                    buffer->remove(0, end + 4);
                    heads.append(head);
                    const QByteArray path = head.split(' ').value(1);
                    s->write(responses.value(path, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
                });
            }
        });
    }
    QUrl url(const QString &path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }
    QTcpServer server;
    QMap<QByteArray, QByteArray> responses;
    QList<QByteArray> heads;
};

QNetworkReply *fetch(QNetworkAccessManager &session, const QUrl &url) {
    QNetworkReply *reply = session.get(QNetworkRequest(url));
    QDeadlineTimer deadline(5000);
    while (!reply->isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return reply;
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
    EXPECT_EQ(reply->url(), http.url("/start"));
    EXPECT_EQ(http.heads.size(), 1);
}

TEST(PrivateHTTPSessionTest, KeepsNoCookiesAndNoCache) {
    TinyHTTPServer http;
    http.responses["/a"] = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=secret; Path=/\r\nCache-Control: max-age=3600\r\n"
                           "Content-Length: 1\r\n\r\na";
    auto session = makePrivateURLSession();
    EXPECT_EQ(session->cache(), nullptr);
    std::unique_ptr<QNetworkReply>(fetch(*session, http.url("/a")));
    std::unique_ptr<QNetworkReply> second(fetch(*session, http.url("/a")));
    ASSERT_EQ(http.heads.size(), 2); // answered by the server, not a cache
    EXPECT_FALSE(http.heads[1].toLower().contains("cookie:"));
    EXPECT_EQ(second->readAll(), "a");
}
