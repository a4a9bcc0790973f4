// Peak heap while a reply far over the companion cap arrives, with and
// without an announced length: the cap must bound memory, not just the
// decoding. The server sends from the same process, one chunk at a time, so
// its share of the heap stays at one chunk.
#include "Compare.h"
#include "PeakHeap.h"
#include "storage/PrivateHTTPSession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace {

constexpr qint64 kBodyBytes = qint64(256) << 20;
constexpr qint64 kChunk = qint64(1) << 20;

// Streams kBodyBytes to each client, keeping at most two chunks queued.
class BigBodyServer : public QObject {
public:
    explicit BigBodyServer(bool announceLength) : m_announce(announceLength), m_chunk(kChunk, 'x') {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                serve(s);
        });
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void serve(QTcpSocket *s) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
            if (!s->readAll().contains("\r\n\r\n") || s->property("sent").isValid())
                return;
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
            if (m_announce)
                head += "Content-Length: " + QByteArray::number(kBodyBytes) + "\r\n";
            s->write(head + "\r\n");
            s->setProperty("sent", qint64(0));
            feed(s);
        });
        connect(s, &QTcpSocket::bytesWritten, s, [this, s] { feed(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
    void feed(QTcpSocket *s) {
        qint64 sent = s->property("sent").toLongLong();
        while (sent < kBodyBytes && s->bytesToWrite() < 2 * kChunk) {
            s->write(m_chunk);
            sent += kChunk;
        }
        s->setProperty("sent", sent);
        if (sent >= kBodyBytes && s->bytesToWrite() == 0)
            s->disconnectFromHost();
    }

    QTcpServer m_server;
    bool m_announce;
    QByteArray m_chunk;
};

struct Result {
    long long peakGrowth = 0;
    bool refused = false;
};

Result fetch(bool announceLength) {
    BigBodyServer server(announceLength);
    auto session = tovi::makePrivateURLSession();
    QCoreApplication::sendPostedEvents();
    const long long before = tovi::bench::heap::resetPeak();
    QNetworkReply *reply =
        session->get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()))));
    Result r;
    tovi::abortWhenLarger(reply, tovi::maxCompanionReplyBytes, [&r] { r.refused = true; });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    loop.exec();
    r.peakGrowth = tovi::bench::heap::peak() - before;
    reply->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return r;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const auto options = tovi::bench::parseOptions(argc, argv, 3);
    // What the cap lets in, once in the reply's buffer and once on its way
    // there from the network thread, plus a few chunks in flight: bounded by
    // the cap, whatever the size of the body.
    const double goalMiB = 2 * double(tovi::maxCompanionReplyBytes >> 20) + 8;
    bool met = true;
    std::printf("reply of %lld MiB against a cap of %lld MiB, %d rounds each\n", kBodyBytes >> 20,
                tovi::maxCompanionReplyBytes >> 20, options.rounds);
    for (const bool announce : {true, false}) {
        double worst = 0;
        bool refused = true;
        for (int i = 0; i < options.rounds; ++i) {
            const Result r = fetch(announce);
            worst = std::max(worst, double(r.peakGrowth) / double(1 << 20));
            refused = refused && r.refused;
        }
        const bool ok = refused && worst <= goalMiB;
        met = met && ok;
        std::printf("%-22s peak heap growth %7.1f MiB (worst round)  goal <= %.0f MiB and refused: %s\n",
                    announce ? "length announced" : "length not announced", worst, goalMiB,
                    ok ? "met" : (refused ? "MISSED" : "MISSED (not refused)"));
    }
    return options.check && !met ? 1 : 0;
}
