// Peak heap while replies far over a client's cap arrive: a body of 256 MiB
// against the companion cap, with and without an announced length; and
// against every HTTP client of the app a head that never ends (one endless
// header line, header lines without end), chunked bodies without end in
// tiny chunks, and a body without a length sent one byte per write. Each cap
// must bound memory, not just the decoding, whatever the size of the reads
// and chunks. The servers send from the same process, a chunk or two at a
// time, so their share of the heap stays small.
#include "Compare.h"
#include "PeakHeap.h"
#include "app/PublicIPLookup.h"
#include "base/AppInfo.h"
#include "base/Shared.h"
#include "companion/CompanionURLSession.h"
#include "companion/QVAPI.h"
#include "companion/services/ToviAppDataAPI.h"
#include "fakes/BodyFlood.h"
#include "fakes/HeaderFlood.h"
#include "fakes/HttpsFakeServer.h"
#include "nodes/ToviAPI.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/PrivateHTTPSession.h"
#include "support/debug/DebugReportAPI.h"
#include "support/feedback/TicketAPI.h"
#include "update/ombrel/DebUpdateEngine.h"
#include "update/ombrel/Ombrel.h"
#include "update/ombrel/UpdateConfig.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using tovi::test::HeaderFlood;
using tovi::test::HttpsFakeServer;

constexpr qint64 kBodyBytes = qint64(256) << 20;
constexpr qint64 kChunk = qint64(1) << 20;
constexpr double kMiB = 1 << 20;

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

void drain() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Result fetchBody(bool announceLength) {
    BigBodyServer server(announceLength);
    auto session = tovi::makePrivateURLSession();
    drain();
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
    drain();
    return r;
}

// Runs `task` on the event loop for at most `seconds`; false when it did not end.
template <class T>
bool runTask(QCoro::Task<T> task, double seconds, std::function<void(T)> done, std::function<void()> failed = {}) {
    bool ended = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            T value = co_await std::move(task);
            done(std::move(value));
        } catch (...) {
            if (failed)
                failed();
        }
        ended = true;
    };
    auto t = body();
    QDeadlineTimer deadline(qint64(seconds * 1000));
    while (!ended && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return ended;
}

// Whether a caught failure is `E` and passes `check`.
template <class E>
std::function<void()> caught(bool &refused, std::function<bool(const E &)> check) {
    return [&refused, check] {
        try {
            throw;
        } catch (const E &e) {
            refused = check(e);
        } catch (...) {
        }
    };
}

// One client of the app: its reply cap and how to run it against `base`
// (an https origin whose every path answers with a head without end).
struct Client {
    const char *name;
    qint64 cap;
    double timeout; // the client's own time-out for a reply that keeps coming, in seconds
    // Sets up `server` and runs one request; true when it ended with the
    // client's too-large error.
    std::function<bool(HttpsFakeServer &server)> run;
};

constexpr double kWait = 120;
constexpr double kNoTimeout = 1e9;
// A body without a length trickles for the client's time-out, or this long.
constexpr double kTrickleSeconds = 20;
// A measurement whose heap grows past this is stopped (the servers cut off):
// a reader without a bound would otherwise take the machine's memory.
constexpr long long kGuardBytes = qint64(1) << 30;

// The companion data client's own session, as the app keeps one.
std::unique_ptr<QNetworkAccessManager> g_dataSession;

QString origin(const HttpsFakeServer &server) { return QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()); }

// A background check through the update engine; with `download`, the feed
// is fine and the package's head never ends.
bool updateCheck(HttpsFakeServer &server, bool download) {
    using namespace tovi;
    QTemporaryDir dir;
    ombrel::UpdateConfig::values().feedURL = server.url("/feed.json").toString();
    ombrel::UpdateConfig::values().publicKey = QString::fromLatin1(QByteArray(32, '\1').toBase64());
    if (download) {
        const QJsonObject item{{"version", "2.0.0"},
                               {"build", "2.0.0"},
                               {"url", server.url("/tovi.deb").toString()},
                               {"length", 4096},
                               {"signature", QString::fromLatin1(QByteArray(64, '\2').toBase64())}};
        server.serve("/feed.json", QJsonDocument(QJsonObject{{"items", QJsonArray{item}}}).toJson());
    }
    DebUpdateEngine::Options o;
    o.currentBuild = "1.0.0";
    o.executablePath = "/usr/bin/tovi";
    o.downloadDir = dir.path();
    o.startDetached = [](const QString &, const QStringList &) { return false; };
    o.requestAppTermination = [] {};
    Ombrel facade(DebUpdateEngine::factory(o));
    facade.checkInBackground();
    QDeadlineTimer deadline(qint64(kWait * 1000));
    while (facade.status().kind != Ombrel::Status::Kind::error && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return facade.status().text.contains(QStringLiteral("larger than"));
}

bool companion(HttpsFakeServer &server, QNetworkAccessManager *session) {
    bool refused = false;
    runTask<tovi::QVAPI::Reply>(tovi::QVAPI::postSealed(session, server.url("/v3/"), "x", kWait, false),
                                kWait, [&](tovi::QVAPI::Reply r) {
                                    refused = r.transportError == QStringLiteral("The reply was too large.");
                                });
    return refused;
}

QList<Client> clients() {
    using namespace tovi;
    return {
        {"companion", maxCompanionReplyBytes, QVAPI::requestTimeout,
         [](HttpsFakeServer &server) { return companion(server, &CompanionURLSession::shared().session()); }},
        {"companion data", maxCompanionReplyBytes, ToviAppDataAPI::requestTimeout,
         [](HttpsFakeServer &server) {
             if (!g_dataSession)
                 g_dataSession = makePrivateURLSession();
             return companion(server, g_dataSession.get());
         }},
        {"support tickets", TicketAPI::maxReplyBytes, TicketAPI::requestTimeout,
         [](HttpsFakeServer &server) {
             TicketAPI api(origin(server));
             bool refused = false;
             runTask<TicketListResponse>(api.listTickets(), kWait, [](TicketListResponse) {},
                                         caught<URLError>(refused, [](const URLError &e) {
                                             return e.urlCode() == URLError::Code::tooLarge;
                                         }));
             return refused;
         }},
        {"debug report", DebugReportAPI::maxReplyBytes, DebugReportAPI::requestTimeout,
         [](HttpsFakeServer &server) {
             DebugReportAPI api(origin(server));
             bool refused = false;
             runTask<QString>(api.send("log", "1", "v", "n"), kWait, [](QString) {},
                              caught<DebugReportAPI::SendError>(refused, [](const DebugReportAPI::SendError &e) {
                                  return e.text() == QStringLiteral("The reply was too large.");
                              }));
             return refused;
         }},
        {"public IP", PublicIPLookup::maxBodyBytes, PublicIPLookup::timeoutSeconds,
         [](HttpsFakeServer &server) {
             UserDefaults::shared().setValue(AppInfo::settingKey(AppInfo::Service::publicIPEcho),
                                             server.url("/").toString());
             // The lookup keeps its errors to itself: ending before its
             // time-out without an address is the refusal.
             QElapsedTimer t;
             t.start();
             std::optional<QString> address = QStringLiteral("none");
             const bool ended = runTask<std::optional<QString>>(
                 PublicIPLookup::shared().lookup(), kWait, [&](std::optional<QString> a) { address = a; });
             return ended && !address && t.elapsed() < PublicIPLookup::timeoutSeconds * 1000 * 0.8;
         }},
        {"node service", ToviAPI::maxReplyBytes, ToviAPI::resourceTimeout,
         [](HttpsFakeServer &server) {
             UserDefaults::shared().setValue(AppInfo::settingKey(AppInfo::Service::nodeService), origin(server));
             ToviAPI api;
             api.isOffline = [] { return false; };
             bool refused = false;
             runTask<QList<HostedNode>>(api.listNodes(), kWait, [](QList<HostedNode>) {},
                                        caught<URLError>(refused, [](const URLError &e) {
                                            return e.urlCode() == URLError::Code::tooLarge;
                                        }));
             return refused;
         }},
        // A body that keeps coming never stalls the updater.
        {"update feed", DebUpdateEngine::Options().maxFeedBytes, kNoTimeout,
         [](HttpsFakeServer &server) { return updateCheck(server, false); }},
        {"update download", 4096, kNoTimeout, [](HttpsFakeServer &server) { return updateCheck(server, true); }},
    };
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const auto options = tovi::bench::parseOptions(argc, argv, 3);
    // Nothing of the user's settings, keys or journal is touched.
    tovi::SharedInstances::install<tovi::UserDefaults>(std::make_unique<tovi::MemoryUserDefaults>());
    tovi::SharedInstances::install<tovi::SecretBackend>(std::make_unique<tovi::MemorySecretBackend>());
    tovi::SharedInstances::install<tovi::SystemLog>(std::make_unique<tovi::MemorySystemLog>());
    HttpsFakeServer::certificate(); // made once, before anything is measured
    HttpsFakeServer::trustCertificate(true);
    bool met = true;

    // What the cap lets in, once in the reply's buffer and once on its way
    // there, plus a few chunks in flight: bounded by the cap, whatever the
    // size of the body.
    const double bodyGoalMiB = 2 * double(tovi::maxCompanionReplyBytes >> 20) + 8;
    std::printf("reply of %lld MiB against a cap of %lld MiB, %d rounds each\n", kBodyBytes >> 20,
                tovi::maxCompanionReplyBytes >> 20, options.rounds);
    for (const bool announce : {true, false}) {
        double worst = 0;
        bool refused = true;
        for (int i = 0; i < options.rounds; ++i) {
            const Result r = fetchBody(announce);
            worst = std::max(worst, double(r.peakGrowth) / kMiB);
            refused = refused && r.refused;
        }
        const bool ok = refused && worst <= bodyGoalMiB;
        met = met && ok;
        std::printf("%-22s peak heap growth %7.1f MiB (worst round)  goal <= %.0f MiB and refused: %s\n",
                    announce ? "length announced" : "length not announced", worst, bodyGoalMiB,
                    ok ? "met" : (refused ? "MISSED" : "MISSED (not refused)"));
    }

    // Every shape of reply ends with the client's too-large error (a body
    // without a length may instead end by the client's time-out or the
    // server's close), holding no more than the client's cap and 8 MiB.
    struct Shape {
        const char *name;
        // `sent` counts the body bytes written, where the shape says how many it sends.
        std::function<HttpsFakeServer::Response(QDeadlineTimer until, std::shared_ptr<qint64> sent)> response;
        bool mustRefuse;
        bool oneRound; // slow and steady: one round tells
    };
    const auto flood = [](HeaderFlood kind) {
        return [kind](QDeadlineTimer, std::shared_ptr<qint64>) {
            HttpsFakeServer::Response r;
            r.headerFlood = kind;
            return r;
        };
    };
    const auto chunks = [](qsizetype size) {
        return [size](QDeadlineTimer, std::shared_ptr<qint64>) {
            HttpsFakeServer::Response r;
            r.write = [size](QSslSocket *s) { tovi::test::floodChunks(s, size); };
            return r;
        };
    };
    const QList<Shape> shapes{
        {"one endless header line", flood(HeaderFlood::oneLine), true, false},
        {"header lines without end", flood(HeaderFlood::manyLines), true, false},
        {"1-byte chunks", chunks(1), true, false},
        {"2-byte chunks", chunks(2), true, false},
        {"8-byte chunks", chunks(8), true, false},
        {"no length, 1 byte a write",
         [](QDeadlineTimer until, std::shared_ptr<qint64> sent) {
             HttpsFakeServer::Response r;
             r.write = [until, sent](QSslSocket *s) {
                 QObject::connect(s, &QIODevice::bytesWritten, s, [sent](qint64 n) { *sent += n; });
                 tovi::test::trickle(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
                                     {}, 1, until);
             };
             return r;
         },
         false, true},
    };
    std::printf("\nreplies without end against every client, %d rounds each (a body without a length: one round of "
                "the client's time-out or %.0f s)\n",
                options.rounds, kTrickleSeconds);
    for (const Client &client : clients()) {
        for (const Shape &shape : shapes) {
            const double goalMiB = double(client.cap) / kMiB + 8;
            double worst = 0;
            bool refused = true;
            bool stopped = false;
            const auto sent = std::make_shared<qint64>(0);
            QElapsedTimer took;
            took.start();
            for (int i = 0; i < (shape.oneRound ? 1 : options.rounds); ++i) {
                HttpsFakeServer server;
                if (!server.start()) {
                    refused = false;
                    break;
                }
                // One deadline for every request of the run, retries included.
                const QDeadlineTimer until(qint64(std::min(client.timeout, kTrickleSeconds) * 1000));
                server.setFallback([&shape, until, sent](const HttpsFakeServer::Request &) { return shape.response(until, sent); });
                drain();
                const long long before = tovi::bench::heap::resetPeak();
                QTimer guard;
                QObject::connect(&guard, &QTimer::timeout, &server, [&] {
                    if (tovi::bench::heap::live() - before < kGuardBytes || stopped)
                        return;
                    stopped = true;
                    server.close();
                    for (QSslSocket *s : server.findChildren<QSslSocket *>())
                        s->abort();
                });
                guard.start(10);
                refused = client.run(server) && refused;
                guard.stop();
                worst = std::max(worst, double(tovi::bench::heap::peak() - before) / kMiB);
                drain();
                if (stopped)
                    break;
            }
            const bool ok = !stopped && (refused || !shape.mustRefuse) && worst <= goalMiB;
            met = met && ok;
            const char *verdict = ok ? "met"
                : stopped            ? "MISSED (stopped at the guard)"
                : shape.mustRefuse && !refused ? "MISSED (not refused)"
                                               : "MISSED";
            std::printf("%-16s %-26s peak heap growth %7.1f MiB (worst round)  goal <= %.1f MiB%s: %s", client.name,
                        shape.name, worst, goalMiB, shape.mustRefuse ? " and refused" : "", verdict);
            if (*sent > 0) // the head included
                std::printf("  (%lld bytes in %.1f s)", *sent, double(took.elapsed()) / 1000);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    g_dataSession.reset();
    tovi::SharedInstances::resetAll();
    return options.check && !met ? 1 : 0;
}
