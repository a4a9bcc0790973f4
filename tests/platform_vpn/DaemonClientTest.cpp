// The daemon client against a scripted server on its own thread (so that the
// client's blocking start() can be answered).
#include "platform/vpn/DaemonVpnPreferences.h"
#include "support/ToviTest.h"

#include <QCborArray>
#include <QCborValue>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QThread>

using namespace tovi;
using tovi::test::runTask;

namespace {

// Answers requests with `handler` (nullopt: never answer) and can push
// events or drop every connection.
class ScriptedServer : public QObject {
public:
    using Handler = std::function<std::optional<QCborMap>(const QCborMap &request)>;

    ScriptedServer(const QString &path, Handler handler) : m_path(path), m_handler(std::move(handler)) {
        moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(this, [this] { listen(); }, Qt::BlockingQueuedConnection);
    }
    ~ScriptedServer() override {
        QMetaObject::invokeMethod(this, [this] { closeAll(); m_server.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    void push(const QCborMap &event) {
        QMetaObject::invokeMethod(
            this,
            [this, event] {
                for (QLocalSocket *s : std::as_const(m_sockets))
                    s->write(tunnelproto::encodeFrame(event));
            },
            Qt::BlockingQueuedConnection);
    }
    void dropConnections() {
        QMetaObject::invokeMethod(this, [this] { closeAll(); }, Qt::BlockingQueuedConnection);
    }
    QStringList ops() const {
        QMutexLocker l(&m_mutex);
        return m_ops;
    }

private:
    void listen() {
        m_server = std::make_unique<QLocalServer>();
        QLocalServer::removeServer(m_path);
        m_server->listen(m_path);
        connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *s = m_server->nextPendingConnection()) {
                m_sockets.append(s);
                auto reader = std::make_shared<tunnelproto::FrameReader>();
                connect(s, &QLocalSocket::readyRead, this, [this, s, reader] {
                    reader->append(s->readAll());
                    QCborMap req;
                    while (reader->next(req) == tunnelproto::FrameReader::State::frame) {
                        {
                            QMutexLocker l(&m_mutex);
                            m_ops << req.value(QStringLiteral("op")).toString();
                        }
                        std::optional<QCborMap> r = m_handler(req);
                        if (!r)
                            continue;
                        r->insert(QStringLiteral("re"), req.value(QStringLiteral("id")));
                        s->write(tunnelproto::encodeFrame(*r));
                    }
                });
            }
        });
    }
    void closeAll() {
        for (QLocalSocket *s : std::as_const(m_sockets)) {
            s->abort();
            s->deleteLater();
        }
        m_sockets.clear();
    }

    QThread m_thread;
    QString m_path;
    Handler m_handler;
    std::unique_ptr<QLocalServer> m_server;
    QList<QLocalSocket *> m_sockets;
    mutable QMutex m_mutex;
    QStringList m_ops;
};

QCborMap okReply() {
    QCborMap m;
    m.insert(QStringLiteral("ok"), true);
    return m;
}

QCborMap statusEvent(const QString &id, VpnStatus s) {
    QCborMap m;
    m.insert(QStringLiteral("event"), QStringLiteral("status"));
    m.insert(QStringLiteral("config"), id);
    m.insert(QStringLiteral("status"), int(s));
    return m;
}

// One stored configuration "C1", connected.
std::optional<QCborMap> oneConnected(const QCborMap &req) {
    const QString op = req.value(QStringLiteral("op")).toString();
    if (op == QLatin1String("list")) {
        TunnelConfiguration c;
        c.id = QStringLiteral("C1");
        c.enabled = true;
        QCborMap entry;
        entry.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
        entry.insert(QStringLiteral("status"), int(VpnStatus::connected));
        QCborMap r = okReply();
        r.insert(QStringLiteral("configs"), QCborArray{entry});
        return r;
    }
    if (op == QLatin1String("message"))
        return std::nullopt; // the provider never answers
    if (op == QLatin1String("start")) {
        QCborMap r;
        r.insert(QStringLiteral("ok"), false);
        r.insert(QStringLiteral("error"), tunnelproto::errorToCbor(vpnerr::make(vpnerr::configurationDisabled, "off")));
        return r;
    }
    return okReply();
}

class DaemonClientTest : public tovi::test::ToviTest {
protected:
    bool spin(const std::function<bool()> &pred, int ms = 5000) {
        QDeadlineTimer t(ms);
        while (!pred() && !t.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        return pred();
    }
    QString path() const { return tempPath() + "/d.sock"; }
};

} // namespace

TEST_F(DaemonClientTest, ServiceDownMeansRefusalsNotHangs) {
    DaemonVpnPreferences prefs(path());
    EXPECT_THROW(runTask(prefs.loadConfigurations(), clock()), Error);
    try {
        prefs.startTunnel("C1", {});
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::serviceUnavailable);
    }
    EXPECT_THROW(prefs.sendProviderMessage("C1", "\x01", [](auto) {}), Error);
    EXPECT_EQ(prefs.status("C1"), VpnStatus::invalid);
}

TEST_F(DaemonClientTest, StartRefusalComesBackAsError) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    try {
        prefs.startTunnel("C1", {{"otp", "123"}});
        FAIL() << "start should throw";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::configurationDisabled);
    }
}

TEST_F(DaemonClientTest, OutstandingMessagesAreAnsweredWhenTheDaemonGoesAway) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto all = prefs.loadAll();
    auto managers = runTask(std::move(all), clock());
    ASSERT_EQ(managers.size(), 1);
    VpnConnection *c = managers.first()->connection();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));

    QList<std::optional<QByteArray>> replies;
    c->sendProviderMessage("\x01", [&](auto r) { replies << r; });
    c->sendProviderMessage("\x02", [&](auto r) { replies << r; });
    ASSERT_TRUE(spin([&] { return server.ops().count("message") == 2; }));
    settle();
    EXPECT_TRUE(replies.isEmpty());

    int notifications = 0;
    QObject ctx;
    QObject::connect(c, &VpnConnection::statusChanged, &ctx, [&] { ++notifications; });
    server.dropConnections();
    ASSERT_TRUE(spin([&] { return replies.size() == 2; }));
    EXPECT_FALSE(replies[0].has_value());
    EXPECT_FALSE(replies[1].has_value());
    EXPECT_EQ(c->status(), VpnStatus::disconnected);
    ASSERT_TRUE(spin([&] { return notifications >= 1; }));

    // Nothing answers twice, not even the client-side timeout.
    advance(DaemonVpnPreferences::messageTimeout + 1);
    settle();
    EXPECT_EQ(replies.size(), 2);
}

TEST_F(DaemonClientTest, UnansweredMessageTimesOutOnce) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto managers = runTask(prefs.loadAll(), clock());
    VpnConnection *c = managers.first()->connection();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
    int calls = 0;
    c->sendProviderMessage("\x01", [&](auto r) {
        ++calls;
        EXPECT_FALSE(r.has_value());
    });
    advance(DaemonVpnPreferences::messageTimeout - 1);
    settle();
    EXPECT_EQ(calls, 0);
    advance(2);
    settle();
    EXPECT_EQ(calls, 1);
    server.dropConnections();
    spin([&] { return c->status() == VpnStatus::disconnected; });
    settle();
    EXPECT_EQ(calls, 1);
}

TEST_F(DaemonClientTest, StatusEventsFanOutToEveryConnectionObject) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto a = runTask(prefs.loadAll(), clock());
    auto b = runTask(prefs.loadAll(), clock());
    ASSERT_NE(a.first()->connection(), b.first()->connection());
    int na = 0, nb = 0;
    QObject ctx;
    QObject::connect(a.first()->connection(), &VpnConnection::statusChanged, &ctx, [&] { ++na; });
    QObject::connect(b.first()->connection(), &VpnConnection::statusChanged, &ctx, [&] { ++nb; });
    spin([&] { return a.first()->connection()->status() == VpnStatus::connected; });
    settle();
    na = nb = 0;
    server.push(statusEvent("C1", VpnStatus::disconnecting));
    ASSERT_TRUE(spin([&] { return na == 1 && nb == 1; }));
    EXPECT_EQ(b.first()->connection()->status(), VpnStatus::disconnecting);
    // Events for configurations of no live object reach nobody.
    server.push(statusEvent("C2", VpnStatus::connected));
    spin([] { return false; }, 150);
    EXPECT_EQ(na, 1);
}

TEST_F(DaemonClientTest, PendingRequestFailsWhenTheConnectionDrops) {
    ScriptedServer server(path(), [](const QCborMap &req) -> std::optional<QCborMap> {
        if (req.value(QStringLiteral("op")).toString() == QLatin1String("hello"))
            return std::nullopt;
        return okReply();
    });
    DaemonVpnPreferences prefs(path());
    bool failed = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await prefs.serviceInfo();
        } catch (const Error &) {
            failed = true;
        }
    };
    auto task = body();
    ASSERT_TRUE(spin([&] { return server.ops().contains("hello"); }));
    server.dropConnections();
    EXPECT_TRUE(spin([&] { return failed; }));
}

TEST_F(DaemonClientTest, ReconnectsAndRefreshesStatusesAfterTheDaemonComesBack) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto managers = runTask(prefs.loadAll(), clock());
    VpnConnection *c = managers.first()->connection();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
    server.dropConnections();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::disconnected; }));
    EXPECT_FALSE(prefs.isConnected());
    // The first retry comes after a second on the app's clock.
    advance(1.1);
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
    EXPECT_TRUE(prefs.isConnected());
}

TEST_F(DaemonClientTest, ConfigurationsThatDidNotFitInTheListAreFetchedById) {
    // The daemon sends what fits and the ids of the rest.
    auto entry = [](const QString &id) {
        TunnelConfiguration c;
        c.id = id;
        c.enabled = true;
        QCborMap m;
        m.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
        m.insert(QStringLiteral("status"), int(VpnStatus::disconnected));
        return m;
    };
    ScriptedServer server(path(), [&](const QCborMap &req) -> std::optional<QCborMap> {
        const QString op = req.value(QStringLiteral("op")).toString();
        QCborMap r = okReply();
        if (op == QLatin1String("list")) {
            r.insert(QStringLiteral("configs"), QCborArray{entry("C1")});
            r.insert(QStringLiteral("more"), QCborArray{QStringLiteral("C2"), QStringLiteral("GONE"), QStringLiteral("C3")});
            return r;
        }
        if (op == QLatin1String("get")) {
            const QString id = req.value(QStringLiteral("config")).toString();
            if (id == QLatin1String("GONE")) {
                r.insert(QStringLiteral("ok"), false);
                r.insert(QStringLiteral("error"), tunnelproto::errorToCbor(vpnerr::make(vpnerr::configurationStale, "gone")));
                return r;
            }
            QCborMap e = entry(id);
            for (auto it = e.constBegin(); it != e.constEnd(); ++it)
                r.insert(it.key(), it.value());
            return r;
        }
        return r;
    });
    DaemonVpnPreferences prefs(path());
    const QList<TunnelConfiguration> all = runTask(prefs.loadConfigurations(), clock());
    QStringList ids;
    for (const TunnelConfiguration &c : all)
        ids << c.id;
    EXPECT_EQ(ids, (QStringList{"C1", "C2", "C3"}));
}

TEST_F(DaemonClientTest, APermissionRefusalReachesTheCallerWithItsText) {
    ScriptedServer server(path(), [](const QCborMap &req) -> std::optional<QCborMap> {
        QCborMap r = okReply();
        if (req.value(QStringLiteral("op")).toString() == QLatin1String("start")) {
            r.insert(QStringLiteral("ok"), false);
            r.insert(QStringLiteral("error"),
                     tunnelproto::errorToCbor(vpnerr::make(vpnerr::permissionDenied,
                                                           "Not permitted to change this computer's network")));
        }
        return r;
    });
    DaemonVpnPreferences prefs(path());
    try {
        prefs.startTunnel("C1", {});
        FAIL() << "start should throw";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::permissionDenied);
        EXPECT_EQ(e.message(), "Not permitted to change this computer's network");
    }
}
