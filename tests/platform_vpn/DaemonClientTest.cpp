// The daemon client against a scripted server on its own thread, and against
// the real daemon stopped with SIGSTOP.
#include "app/AppState.h"
#include "base/Cancellation.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "support/RealLoop.h"
#include "vpn/PendingStops.h"
#include "vpn/WireGuardMgr.h"
#include "support/ToviTest.h"

#include <QCborArray>
#include <QCborValue>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <csignal>

using namespace tovi;
using tovi::test::await;

namespace {

// Answers requests with `handler` (nullopt: never answer) and can push
// events or drop every connection.
class ScriptedServer : public QObject {
public:
    using Handler = std::function<std::optional<QCborMap>(const QCborMap &request)>;

    // The object moves to its own thread before that thread starts, and the blocking call waits
    // until it listens there. A client may therefore connect as soon as the constructor returns.
    // The handler runs on the server's thread, so anything it shares with the test body needs a
    // mutex or an atomic.
    ScriptedServer(const QString &path, Handler handler) : m_path(path), m_handler(std::move(handler)) {
        moveToThread(&m_thread);
        m_thread.start();
        QMetaObject::invokeMethod(this, [this] { listen(); }, Qt::BlockingQueuedConnection);
    }
    ~ScriptedServer() override {
        // Sockets and server live on the server's thread and must be torn down there. Only then is
        // the thread told to quit and waited for, so no handler can run while the members are
        // being destroyed.
        QMetaObject::invokeMethod(this, [this] { closeAll(); m_server.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    void push(const QCborMap &event) { push(QList<QCborMap>{event}); }
    // In one write, so that the client reads them together.
    void push(const QList<QCborMap> &events) {
        QByteArray frames;
        for (const QCborMap &e : events)
            frames += tunnelproto::encodeFrame(e);
        // Blocks until the bytes are written to each connected socket. When push returns the
        // frames have been sent, though the client still needs its own event loop to read them.
        QMetaObject::invokeMethod(
            this,
            [this, frames] {
                for (QLocalSocket *s : std::as_const(m_sockets)) {
                    s->write(frames);
                    s->flush();
                }
            },
            Qt::BlockingQueuedConnection);
    }
    // Cuts the present links but leaves the server listening, so a client that retries gets in
    // again.
    void dropConnections() {
        QMetaObject::invokeMethod(this, [this] { closeAll(); }, Qt::BlockingQueuedConnection);
    }
    // Returns a copy taken under the lock, because the server's thread may be appending. Requests
    // the handler leaves unanswered are listed too.
    QStringList ops() const {
        QMutexLocker l(&m_mutex);
        return m_ops;
    }

private:
    void listen() {
        // Created here and not in the constructor so that the QLocalServer belongs to the server's
        // thread.
        m_server = std::make_unique<QLocalServer>();
        // Clears a socket file left behind at this path, which would otherwise make listen fail.
        QLocalServer::removeServer(m_path);
        m_server->listen(m_path);
        connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *s = m_server->nextPendingConnection()) {
                m_sockets.append(s);
                // One reader per connection, kept alive by the lambda that captures it. It holds
                // the start of a frame until the rest arrives in a later read.
                auto reader = std::make_shared<tunnelproto::FrameReader>();
                connect(s, &QLocalSocket::readyRead, this, [this, s, reader] {
                    reader->append(s->readAll());
                    QCborMap req;
                    // A single read can bring several frames, so the loop drains the reader; an
                    // incomplete frame ends it until more bytes come.
                    while (reader->next(req) == tunnelproto::FrameReader::State::frame) {
                        {
                            QMutexLocker l(&m_mutex);
                            // Recorded before the handler runs, so a test that sees the op knows
                            // the request has arrived, not that it has been answered. The lock
                            // ends before the handler is called, which may take a lock of its own.
                            m_ops << req.value(QStringLiteral("op")).toString();
                        }
                        std::optional<QCborMap> r = m_handler(req);
                        if (!r)
                            continue;
                        // The reply repeats the request's id under "re", which is how the client
                        // matches it to the waiting call. Frames without it, such as status
                        // events, are not answers.
                        r->insert(QStringLiteral("re"), req.value(QStringLiteral("id")));
                        s->write(tunnelproto::encodeFrame(*r));
                    }
                });
            }
        });
    }
    void closeAll() {
        for (QLocalSocket *s : std::as_const(m_sockets)) {
            // Aborting closes the link at once and discards unsent data, the way a vanished daemon
            // would look to the client.
            s->abort();
            s->deleteLater();
        }
        m_sockets.clear();
    }

    QThread m_thread;
    QString m_path;
    Handler m_handler;
    // The server and the socket list are touched on the server's thread alone and need no lock.
    std::unique_ptr<QLocalServer> m_server;
    QList<QLocalSocket *> m_sockets;
    // Guards m_ops, which the server's thread writes and the test reads; mutable so that the const
    // ops() can lock it.
    mutable QMutex m_mutex;
    QStringList m_ops;
};

QCborMap okReply() {
    QCborMap m;
    m.insert(QStringLiteral("ok"), true);
    return m;
}

// Builds a status announcement as the daemon sends it unasked: the status travels as its integer
// value, and there is no "re" because nobody requested it.
QCborMap statusEvent(const QString &id, VpnStatus s) {
    QCborMap m;
    m.insert(QStringLiteral("event"), QStringLiteral("status"));
    m.insert(QStringLiteral("config"), id);
    m.insert(QStringLiteral("status"), int(s));
    return m;
}

// One stored configuration "C1", connected.
std::optional<QCborMap> oneConnected(const QCborMap &req) {
    // Plays a daemon in which a start is refused and a provider message stays open. Tests that
    // need a start to be accepted or left hanging bring their own handler and fall back to this
    // one for the rest.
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
    // Anything else, such as hello, stop, save or remove, gets a bare ok without further fields.
    return okReply();
}

class DaemonClientTest : public tovi::test::ToviTest {
protected:
    // The client lives on the test's thread and the server on another, so the test must keep
    // turning its own event loop while it waits. The limit is in real milliseconds and does not
    // move the app's manual clock, which advance() drives. The condition is asked once more at the
    // end, so one that turns true at the last moment still counts.
    bool spin(const std::function<bool()> &pred, int ms = 5000) {
        QDeadlineTimer t(ms);
        while (!pred() && !t.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        return pred();
    }
    QString path() const { return tempPath() + "/d.sock"; }
    // The connection of the one configuration that `oneConnected` serves,
    // once its connected status is in and told.
    VpnConnection *connectedC1(DaemonVpnPreferences &prefs) {
        // Kept in the fixture so that the managers, and with them the connection handed back, stay
        // alive after this function returns.
        loadedManagers = await(prefs.loadAll());
        VpnConnection *c = loadedManagers.first()->connection();
        EXPECT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
        // Lets announcements still under way arrive now, so that counters a test attaches
        // afterwards start from a quiet state.
        settle();
        return c;
    }
    QList<std::shared_ptr<TunnelProviderManager>> loadedManagers;
};

// The outcome of a task that is left running while the test goes on.
struct Outcome {
    bool done = false;
    std::optional<Error> error;
};

// Takes the task and the outcome by value, so the coroutine's frame holds both while the test goes
// on. QCoro tasks start at once, which means the request is already under way when this returns to
// the caller.
QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<Outcome> out) {
    try {
        co_await std::move(task);
    } catch (const Error &e) {
        out->error = e;
    }
    // Set last, so whoever sees done can also rely on the error being filled in if there was one.
    out->done = true;
}

} // namespace

TEST_F(DaemonClientTest, ServiceDownMeansRefusalsNotHangs) {
    DaemonVpnPreferences prefs(path());
    EXPECT_THROW(await(prefs.loadConfigurations()), Error);
    try {
        await(prefs.startTunnel("C1", {}));
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::serviceUnavailable);
    }
    // No await here: a provider message to an absent service is refused by an exception from the
    // call itself, and the callback is not what reports it.
    EXPECT_THROW(prefs.sendProviderMessage("C1", "\x01", [](auto) {}), Error);
    // With no word from the service the status is invalid, not disconnected, as nothing is known
    // about the configuration.
    EXPECT_EQ(prefs.status("C1"), VpnStatus::invalid);
}

// A start or save a user's stop overtook ends as a cancelled attempt, not
// as a failure.
TEST_F(DaemonClientTest, AStartOrSaveCancelledByAStopIsACancellation) {
    // Only start and save are refused; the rest goes to oneConnected so that the client's own list
    // request on connecting is served normally.
    ScriptedServer server(path(), [](const QCborMap &req) -> std::optional<QCborMap> {
        const QString op = req.value(QStringLiteral("op")).toString();
        if (op != QLatin1String("start") && op != QLatin1String("save"))
            return oneConnected(req);
        QCborMap r;
        r.insert(QStringLiteral("ok"), false);
        r.insert(QStringLiteral("error"), tunnelproto::errorToCbor(vpnerr::make(
                                              vpnerr::requestCancelled, "A stop sent after this request cancelled it")));
        return r;
    });
    DaemonVpnPreferences prefs(path());
    // The requestCancelled code in the reply turns into the exception type that callers use for an
    // abandoned attempt, so no failure is reported to the user.
    EXPECT_THROW(await(prefs.startTunnel("C1", {})), CancellationError);
    TunnelConfiguration c;
    c.id = QStringLiteral("C1");
    EXPECT_THROW(await(prefs.saveConfiguration(c)), CancellationError);
    // Another domain's code 11 is a failure as any other.
    ScriptedServer other(path() + "2", [](const QCborMap &) -> std::optional<QCborMap> {
        QCborMap r;
        r.insert(QStringLiteral("ok"), false);
        // The number alone must not decide: the client has to look at the error's domain as well
        // before it treats a refusal as a cancellation.
        r.insert(QStringLiteral("error"), tunnelproto::errorToCbor(Error("app.tovi.wireguard", 11, "helper failed")));
        return r;
    });
    DaemonVpnPreferences elsewhere(path() + "2");
    EXPECT_THROW(await(elsewhere.startTunnel("C1", {})), Error);
}

TEST_F(DaemonClientTest, StartRefusalComesBackAsError) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    try {
        // The refusal from oneConnected travels as a CBOR error in the reply, and its code must
        // reach the awaiting caller unchanged.
        await(prefs.startTunnel("C1", {{"otp", "123"}}));
        FAIL() << "start should throw";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::configurationDisabled);
    }
}

TEST_F(DaemonClientTest, OutstandingMessagesAreAnsweredWhenTheDaemonGoesAway) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto managers = await(prefs.loadAll());
    ASSERT_EQ(managers.size(), 1);
    VpnConnection *c = managers.first()->connection();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));

    QList<std::optional<QByteArray>> replies;
    c->sendProviderMessage("\x01", [&](auto r) { replies << r; });
    c->sendProviderMessage("\x02", [&](auto r) { replies << r; });
    // Both messages have reached the server, which leaves them open, so the empty reply list below
    // shows waiting and not a slow send.
    ASSERT_TRUE(spin([&] { return server.ops().count("message") == 2; }));
    settle();
    EXPECT_TRUE(replies.isEmpty());

    int notifications = 0;
    QObject ctx;
    QObject::connect(c, &VpnConnection::statusChanged, &ctx, [&] { ++notifications; });
    server.dropConnections();
    ASSERT_TRUE(spin([&] { return replies.size() == 2; }));
    // A lost link answers each open message with an empty reply, so that no caller is left
    // waiting.
    EXPECT_FALSE(replies[0].has_value());
    EXPECT_FALSE(replies[1].has_value());
    EXPECT_EQ(c->status(), VpnStatus::disconnected);
    // At least one, because the exact number of announcements on a drop is not what matters here.
    ASSERT_TRUE(spin([&] { return notifications >= 1; }));

    // Nothing answers twice, not even the client-side timeout.
    advance(DaemonVpnPreferences::messageTimeout + 1);
    settle();
    EXPECT_EQ(replies.size(), 2);
}

TEST_F(DaemonClientTest, UnansweredMessageTimesOutOnce) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto managers = await(prefs.loadAll());
    VpnConnection *c = managers.first()->connection();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
    int calls = 0;
    c->sendProviderMessage("\x01", [&](auto r) {
        ++calls;
        EXPECT_FALSE(r.has_value());
    });
    // 30 s, as docs/tunneld.md gives it.
    advance(29);
    settle();
    EXPECT_EQ(calls, 0);
    // 29 + 2 = 31 seconds, just past the 30 second limit.
    advance(2);
    settle();
    EXPECT_EQ(calls, 1);
    server.dropConnections();
    spin([&] { return c->status() == VpnStatus::disconnected; });
    settle();
    // The drop would answer messages still open; this one is already closed by its time-out, so
    // the count stays at one.
    EXPECT_EQ(calls, 1);
}

TEST_F(DaemonClientTest, StatusEventsFanOutToEveryConnectionObject) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto a = await(prefs.loadAll());
    auto b = await(prefs.loadAll());
    // Each loadAll makes its own connection objects for the same stored configuration, so one
    // event from the daemon has two receivers.
    ASSERT_NE(a.first()->connection(), b.first()->connection());
    int na = 0, nb = 0;
    QObject ctx;
    QObject::connect(a.first()->connection(), &VpnConnection::statusChanged, &ctx, [&] { ++na; });
    QObject::connect(b.first()->connection(), &VpnConnection::statusChanged, &ctx, [&] { ++nb; });
    spin([&] { return a.first()->connection()->status() == VpnStatus::connected; });
    settle();
    // Reset after settling, so that the announcements of the initial status are not counted with
    // the pushed one.
    na = nb = 0;
    server.push(statusEvent("C1", VpnStatus::disconnecting));
    ASSERT_TRUE(spin([&] { return na == 1 && nb == 1; }));
    EXPECT_EQ(b.first()->connection()->status(), VpnStatus::disconnecting);
    // Events for configurations of no live object reach nobody.
    server.push(statusEvent("C2", VpnStatus::connected));
    // There is no condition to wait for when nothing should happen, so this merely turns the loop
    // for 150 ms of real time to give a stray announcement the chance to show.
    spin([] { return false; }, 150);
    EXPECT_EQ(na, 1);
}

TEST_F(DaemonClientTest, TheTunnelsOwnTimesComeWithItsStatus) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    VpnConnection *c = connectedC1(prefs);
    // oneConnected sends no times with its list, which must read as empty times and not as an
    // error.
    EXPECT_EQ(c->times(), TunnelTimes{}) << "a daemon that tells none";

    const QDateTime started = QDateTime::fromMSecsSinceEpoch(1767225600000, Qt::UTC);
    QList<std::pair<VpnStatus, TunnelTimes>> told;
    QObject ctx;
    // Status and times are read inside the signal, since that pair is what a listener sees at the
    // moment of the announcement.
    QObject::connect(c, &VpnConnection::statusChanged, &ctx, [&] { told << std::pair{c->status(), c->times()}; });
    QCborMap reconnecting = statusEvent("C1", VpnStatus::reasserting);
    tunnelproto::timesToCbor({started, std::nullopt}, reconnecting);
    QCborMap back = statusEvent("C1", VpnStatus::connected);
    tunnelproto::timesToCbor({started, started.addSecs(4)}, back);
    // Carries no times on purpose: a status without them clears the earlier ones, so the last pair
    // and the final times are empty.
    QCborMap down = statusEvent("C1", VpnStatus::disconnected);
    // Each announcement reads the times that came with its status.
    server.push({reconnecting, back, down});
    // All three frames arrive in one write. If the times were overwritten while the announcements
    // were still queued, each pair would show those of the last event.
    ASSERT_TRUE(spin([&] { return told.size() == 3; }));
    EXPECT_EQ(told[0].second, (TunnelTimes{started, std::nullopt}));
    EXPECT_EQ(told[1].second, (TunnelTimes{started, started.addSecs(4)}));
    EXPECT_EQ(told[2].second, TunnelTimes{});
    EXPECT_EQ(c->times(), TunnelTimes{});
}

TEST_F(DaemonClientTest, PendingRequestFailsWhenTheConnectionDrops) {
    ScriptedServer server(path(), [](const QCborMap &req) -> std::optional<QCborMap> {
        if (req.value(QStringLiteral("op")).toString() == QLatin1String("hello"))
            return std::nullopt;
        return okReply();
    });
    DaemonVpnPreferences prefs(path());
    bool failed = false;
    // The lambda has a name because its coroutine reaches prefs and failed through the closure
    // after it resumes; the closure must outlive the task.
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await prefs.serviceInfo();
        } catch (const Error &) {
            failed = true;
        }
    };
    auto task = body();
    // Waits until the request has arrived, so the drop hits a call that is already pending and not
    // one still waiting for a connection.
    ASSERT_TRUE(spin([&] { return server.ops().contains("hello"); }));
    server.dropConnections();
    // The clock is not advanced, so the failure must come from the lost link and not from the
    // request's time-out.
    EXPECT_TRUE(spin([&] { return failed; }));
}

TEST_F(DaemonClientTest, ReconnectsAndRefreshesStatusesAfterTheDaemonComesBack) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    auto managers = await(prefs.loadAll());
    VpnConnection *c = managers.first()->connection();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
    server.dropConnections();
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::disconnected; }));
    EXPECT_FALSE(prefs.isConnected());
    // The first retry comes after a second on the app's clock.
    advance(1.1);
    // After the reconnect no request is made here. The client asks for the statuses by itself, and
    // oneConnected's list brings the connection back to connected.
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
    EXPECT_TRUE(prefs.isConnected());
}

TEST_F(DaemonClientTest, TheServiceIsReportedGoneAndBackWhetherDroppedNotRunningOrStalled) {
    QList<bool> told;
    auto watch = [&](DaemonVpnPreferences &prefs) {
        // Using prefs as the context object ends the connection with it, so a block's client
        // cannot add to the next block's list.
        QObject::connect(&prefs, &VpnPreferences::serviceAvailabilityChanged, &prefs, [&](bool up) { told << up; });
    };
    {
        // Not running at first use; back once it listens, with nobody watching a configuration.
        DaemonVpnPreferences prefs(path());
        watch(prefs);
        // Before the first use the service is presumed available; the failed request is what turns
        // this to false.
        EXPECT_TRUE(prefs.isServiceAvailable());
        EXPECT_THROW(await(prefs.loadConfigurations()), Error);
        EXPECT_FALSE(prefs.isServiceAvailable());
        ScriptedServer server(path(), oneConnected);
        advance(1.1);
        ASSERT_TRUE(spin([&] { return prefs.isServiceAvailable(); }));
        // Exactly one notice each way: a retry or a further answer must not repeat a state that
        // was already told.
        EXPECT_EQ(told, (QList<bool>{false, true}));
    }
    told.clear();
    {
        // The link drops, and comes back on the next retry.
        ScriptedServer server(path(), oneConnected);
        DaemonVpnPreferences prefs(path());
        watch(prefs);
        await(prefs.loadAll());
        server.dropConnections();
        ASSERT_TRUE(spin([&] { return !prefs.isServiceAvailable(); }));
        advance(1.1);
        ASSERT_TRUE(spin([&] { return prefs.isServiceAvailable(); }));
        EXPECT_EQ(told, (QList<bool>{false, true}));
    }
    told.clear();
    {
        // Stalled: gone when a request times out, back with the next frame.
        std::atomic<bool> answer = false;
        ScriptedServer server(path(), [&](const QCborMap &req) -> std::optional<QCborMap> {
            if (!answer)
                return std::nullopt;
            return oneConnected(req);
        });
        DaemonVpnPreferences prefs(path());
        watch(prefs);
        auto outcome = std::make_shared<Outcome>();
        auto task = track(prefs.startTunnel("C1", {}), outcome);
        ASSERT_TRUE(spin([&] { return server.ops().contains("start"); }));
        // Just past the request's limit on the app's clock. The link is still open, so silence
        // alone has to mark the service as gone.
        advance(DaemonVpnPreferences::requestTimeout + 0.1);
        ASSERT_TRUE(spin([&] { return outcome->done; }));
        EXPECT_FALSE(prefs.isServiceAvailable());
        answer = true;
        // A read is still written to a service that counts as away, and its answer is the frame
        // that brings the service back.
        EXPECT_NO_THROW(await(prefs.serviceInfo()));
        EXPECT_TRUE(prefs.isServiceAvailable());
        EXPECT_EQ(told, (QList<bool>{false, true}));
    }
}

// Once a request went unanswered, changes are not handed to the silent
// service (it would carry them out whenever it reads on); reads are, and the
// next frame lets changes through again.
TEST_F(DaemonClientTest, ASilentServiceIsHandedNoChangeUntilItAnswers) {
    std::atomic<bool> answer = false;
    ScriptedServer server(path(), [&](const QCborMap &req) -> std::optional<QCborMap> {
        if (!answer)
            return std::nullopt;
        return oneConnected(req);
    });
    DaemonVpnPreferences prefs(path());
    // Known state needs an answer, while availability is presumed from the start; that is why the
    // two are asked separately.
    EXPECT_FALSE(prefs.isServiceStateKnown());
    auto first = std::make_shared<Outcome>();
    auto task = track(prefs.removeConfiguration("C1"), first);
    // The order in which the client's own list and the test's remove arrive is not fixed, so the
    // ops are compared sorted.
    const auto sorted = [&] {
        QStringList ops = server.ops();
        ops.sort();
        return ops;
    };
    ASSERT_TRUE(spin([&] { return sorted() == QStringList{"list", "remove"}; })) << server.ops().join(",").toStdString();
    advance(DaemonVpnPreferences::requestTimeout + 0.1);
    ASSERT_TRUE(spin([&] { return first->done; }));
    EXPECT_FALSE(prefs.isServiceStateKnown());

    struct Change {
        const char *op;
        std::function<QCoro::Task<void>()> run;
    };
    TunnelConfiguration c;
    c.id = QStringLiteral("C1");
    // stopTunnel returns nothing to await and reports no refusal, so a coroutine wraps it and the
    // loop below checks its error separately from the others.
    const Change changes[] = {
        {"save", [&]() -> QCoro::Task<void> { co_await prefs.saveConfiguration(c); }},
        {"remove", [&] { return prefs.removeConfiguration("C1"); }},
        {"start", [&] { return prefs.startTunnel("C1", {}); }},
        {"stop", [&]() -> QCoro::Task<void> { prefs.stopTunnel("C1"); co_return; }},
    };
    for (const Change &change : changes) {
        auto refused = std::make_shared<Outcome>();
        auto t = track(change.run(), refused);
        // No time is advanced before the check. A change refused here must fail at once, without
        // waiting for another request time-out.
        settle();
        ASSERT_TRUE(refused->done) << change.op;
        if (QString(change.op) != "stop") {
            ASSERT_TRUE(refused->error) << change.op;
            EXPECT_EQ(refused->error->code(), vpnerr::serviceUnavailable) << change.op;
        }
    }
    auto read = std::make_shared<Outcome>();
    auto r = track([&]() -> QCoro::Task<void> { co_await prefs.serviceInfo(); }(), read);
    // The one asked before the time-out, and this one.
    ASSERT_TRUE(spin([&] { return server.ops().count("hello") == 2; }));
    settle();
    // The frames of one connection arrive in order, so once the second hello is in, a change sent
    // before it would be in the list too.
    EXPECT_EQ(sorted(), (QStringList{"hello", "hello", "list", "remove"})) << "no change reached the service";

    // It answers again: changes go out as before.
    answer = true;
    // An event that answers no request is enough: any frame shows that the service is reading and
    // writing again.
    server.push(statusEvent("C1", VpnStatus::connected));
    ASSERT_TRUE(spin([&] { return prefs.isServiceAvailable(); }));
    EXPECT_TRUE(prefs.isServiceStateKnown());
    // The stop that was held back above now goes through, which shows that the block lifts without
    // a new connection.
    prefs.stopTunnel("C1");
    ASSERT_TRUE(spin([&] { return server.ops().contains("stop"); }));
}

// A stop the user asked for reaches a silent service all the same (it reads
// it when it goes on), with the moment it was sent instead of a deadline and
// On-Demand switched off with it; before the configurations are read it
// names the profile.
TEST_F(DaemonClientTest, AUserStopIsWrittenToASilentServiceWithItsSendTime) {
    // Guards the list of stops, filled on the server's thread and read or cleared in the test
    // body.
    QMutex mutex;
    QList<QCborMap> stops;
    ScriptedServer server(path(), [&](const QCborMap &req) -> std::optional<QCborMap> {
        if (req.value(QStringLiteral("op")).toString() == QLatin1String("stop")) {
            QMutexLocker l(&mutex);
            stops << req;
        }
        return std::nullopt;
    });
    DaemonVpnPreferences prefs(path());
    auto first = std::make_shared<Outcome>();
    auto task = track(prefs.removeConfiguration("C1"), first);
    advance(DaemonVpnPreferences::requestTimeout + 0.1);
    // One unanswered request is needed first, because that is what makes the client treat the
    // service as silent.
    ASSERT_TRUE(spin([&] { return first->done; }));
    ASSERT_FALSE(prefs.isServiceAvailable());

    const QUuid profile = QUuid::createUuid();
    struct Case {
        const char *name;
        std::function<void()> send;
        QString key, value;
    };
    // The same stop addressed in two ways: by the configuration's id when it is known, and by the
    // profile's UUID without braces when it is not.
    const QList<Case> cases{
        {"by configuration", [&] { prefs.stopTunnelForUser("C1"); }, "config", "C1"},
        {"by profile", [&] { prefs.stopProfileForUser(profile); }, "profile", profile.toString(QUuid::WithoutBraces)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            QMutexLocker l(&mutex);
            // Cleared for each case, so the first entry found below is the stop this case sent and
            // the list holds a single one when the loop ends.
            stops.clear();
        }
        // The send time is enclosed between two readings of the same boot clock, as its exact
        // value cannot be known.
        const qint64 before = tunnelproto::bootClockMs();
        c.send();
        const qint64 after = tunnelproto::bootClockMs();
        QCborMap req;
        ASSERT_TRUE(spin([&] {
            QMutexLocker l(&mutex);
            // value(0) gives an empty map while nothing has come, which the next line takes as
            // "not yet".
            req = stops.value(0);
            return !req.isEmpty();
        }));
        EXPECT_EQ(req.value(c.key).toString(), c.value);
        EXPECT_TRUE(req.value(QLatin1String(tunnelproto::kDeadlineKey)).isUndefined());
        const QCborValue sentAt = req.value(QLatin1String(tunnelproto::kSentAtKey));
        ASSERT_TRUE(sentAt.isInteger());
        EXPECT_GE(sentAt.toInteger(), before);
        EXPECT_LE(sentAt.toInteger(), after);
        // Compared with an explicit false, so a missing key would fail too.
        EXPECT_EQ(req.value(QStringLiteral("onDemand")), QCborValue(false));
    }
    // A clean-up stop still waits for the service to answer: a read sent
    // after it arrives, it never does.
    const qsizetype hellos = server.ops().count("hello");
    prefs.stopTunnel("C1");
    auto read = track([&]() -> QCoro::Task<void> { co_await prefs.serviceInfo(); }(), std::make_shared<Outcome>());
    ASSERT_TRUE(spin([&] { return server.ops().count("hello") > hellos; }));
    QMutexLocker l(&mutex);
    // The one entry is the by-profile stop of the last round. A clean-up stop written before the
    // hello would have made it two.
    EXPECT_EQ(stops.size(), 1);
}

TEST_F(DaemonClientTest, EveryStatusOfABurstIsAnnouncedWithItsOwnValue) {
    ScriptedServer server(path(), oneConnected);
    DaemonVpnPreferences prefs(path());
    VpnConnection *c = connectedC1(prefs);
    QList<VpnStatus> told;
    QObject ctx;
    // Reads the status inside the signal. If that gave the newest value, four announcements from
    // one write would all say disconnected.
    QObject::connect(c, &VpnConnection::statusChanged, &ctx, [&] { told << c->status(); });

    // A short reconnect: it ends where it began, yet both changes are told.
    server.push({statusEvent("C1", VpnStatus::reasserting), statusEvent("C1", VpnStatus::connected),
                 statusEvent("C1", VpnStatus::disconnecting), statusEvent("C1", VpnStatus::disconnected)});
    ASSERT_TRUE(spin([&] { return told.size() == 4; })) << told.size();
    EXPECT_EQ(told, (QList<VpnStatus>{VpnStatus::reasserting, VpnStatus::connected, VpnStatus::disconnecting,
                                      VpnStatus::disconnected}));
    // Outside the announcements, the status is the newest one.
    EXPECT_EQ(c->status(), VpnStatus::disconnected);
}

TEST_F(DaemonClientTest, UnansweredRequestFailsAfterItsTimeout) {
    ScriptedServer server(path(), [](const QCborMap &req) -> std::optional<QCborMap> {
        // Holds the start alone, so the service looks alive through its other answers.
        if (req.value(QStringLiteral("op")).toString() == QLatin1String("start"))
            return std::nullopt;
        return okReply();
    });
    DaemonVpnPreferences prefs(path());
    auto outcome = std::make_shared<Outcome>();
    auto task = track(prefs.startTunnel("C1", {}), outcome);
    ASSERT_TRUE(spin([&] { return server.ops().contains("start"); }));
    settle();
    EXPECT_FALSE(outcome->done);
    // Half a second short of the limit. The later step of one second takes the clock half a second
    // past it.
    advance(DaemonVpnPreferences::requestTimeout - 0.5);
    settle();
    EXPECT_FALSE(outcome->done);
    // The link itself is fine: other requests are answered meanwhile.
    EXPECT_NO_THROW(await(prefs.serviceInfo()));
    advance(1);
    ASSERT_TRUE(spin([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error.has_value());
    // The service answered something else in the meantime, so the code says that the permission
    // was not given in time and not that the service is away.
    EXPECT_EQ(outcome->error->code(), vpnerr::permissionTimedOut);
    EXPECT_TRUE(prefs.isServiceAvailable());
}

// A request the service holds while it answers others (a start or an
// On-Demand save waiting for polkit) fails alone at its time-out: the
// service stays available and changes still go to it. Whether it answers
// shows in the last seconds before the time-out, by any frame or by the
// `hello` asked then. With nothing answered it counts as away, as ever.
TEST_F(DaemonClientTest, ARequestTimedOutWhileTheServiceAnswersFailsAlone) {
    enum class Request { start, onDemandSave, remove };
    struct Case {
        // The named cases cover the two kinds of evidence, a frame from another read and the
        // answer to the probe, and end with the case that has neither.
        const char *name;
        QStringList answered; // the ops the service answers
        bool readMeanwhile;   // the caller reads something in the last seconds
        Request request;
        vpnerr::Code code;
    };
    const QList<Case> cases{
        {"a start, another frame came", {"list"}, true, Request::start, vpnerr::permissionTimedOut},
        {"a start, the hello answered", {"hello"}, false, Request::start, vpnerr::permissionTimedOut},
        {"an On-Demand save, the hello answered", {"hello"}, false, Request::onDemandSave, vpnerr::permissionTimedOut},
        {"a removal, the hello answered", {"hello"}, false, Request::remove, vpnerr::connectionFailed},
        {"a start, nothing answered", {}, false, Request::start, vpnerr::serviceUnavailable},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket for each case gives a fresh server and client, so no case inherits the
        // availability or timers of the one before.
        const QString socket = path() + QString::number(++n);
        // A hello is answered by the test, once every request has passed
        // the moment it asks: one hello then serves them all.
        QMutex mutex;
        // Holds the id of the latest hello, which the test needs later to address its answer.
        // Written on the server's thread, hence the lock.
        QCborValue hello;
        ScriptedServer server(socket, [&](const QCborMap &req) -> std::optional<QCborMap> {
            const QString op = req.value(QStringLiteral("op")).toString();
            if (op == QLatin1String("hello")) {
                QMutexLocker l(&mutex);
                hello = req.value(QStringLiteral("id"));
            }
            // A hello is left open here even when the case lists it as answered; the test pushes
            // that answer itself further down.
            if (!c.answered.contains(op) || op == QLatin1String("hello"))
                return std::nullopt;
            return oneConnected(req);
        });
        DaemonVpnPreferences prefs(socket);
        QList<bool> told;
        QObject::connect(&prefs, &VpnPreferences::serviceAvailabilityChanged, &prefs, [&](bool up) { told << up; });
        TunnelConfiguration on;
        on.id = QStringLiteral("C1");
        on.enabled = true;
        // Switching On-Demand on is what makes this save one that may wait for permission, so its
        // time-out code is that of a start and not that of a plain change.
        on.onDemandEnabled = true;
        on.onDemandRules = {OnDemandRule{}};
        auto outcome = std::make_shared<Outcome>();
        QCoro::Task<void> task = [&]() -> QCoro::Task<void> {
            switch (c.request) {
            case Request::start: return track(prefs.startTunnel("C1", {}), outcome);
            case Request::onDemandSave:
                return track([&]() -> QCoro::Task<void> { co_await prefs.saveConfiguration(on); }(), outcome);
            case Request::remove: return track(prefs.removeConfiguration("C1"), outcome);
            }
            // Not reached, since the switch returns for each enumerator; it gives the lambda a
            // value on every path for the compiler.
            return track(prefs.removeConfiguration("C1"), outcome);
        }();
        const QString op = c.request == Request::start ? "start" : c.request == Request::remove ? "remove" : "save";
        ASSERT_TRUE(spin([&] { return server.ops().contains(op); }));

        // Puts the clock 0.1 s past the moment the client asks whether the service is alive, still
        // short of the request's own limit.
        advance(DaemonVpnPreferences::requestTimeout - DaemonVpnPreferences::answerProbeLead + 0.1);
        ASSERT_TRUE(spin([&] { return server.ops().contains("hello"); })) << server.ops().join(",").toStdString();
        if (c.answered.contains("hello")) {
            QCborMap reply = okReply();
            {
                QMutexLocker l(&mutex);
                // The stored id goes into "re" by hand, because a pushed frame does not pass
                // through the server's usual reply code.
                reply.insert(QStringLiteral("re"), hello);
            }
            server.push(reply);
            // Nothing else answered before: the hello's answer is the first frame.
            ASSERT_TRUE(spin([&] { return prefs.isServiceStateKnown(); }));
        }
        if (c.readMeanwhile) {
            // The answer to this read is the frame that proves the service alive in the first
            // case; the hello stays unanswered there.
            EXPECT_NO_THROW(await(prefs.loadConfigurations()));
        }
        // Proof of life must not end the held request early; it still runs to its own limit.
        EXPECT_FALSE(outcome->done);

        // Together with the earlier step the clock stands at the request's limit plus 0.1 s: limit
        // - lead + 0.1 + lead.
        advance(DaemonVpnPreferences::answerProbeLead);
        ASSERT_TRUE(spin([&] { return outcome->done; }));
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_EQ(outcome->error->code(), c.code) << outcome->error->message().toStdString();
        // Only the case without an answer ends with serviceUnavailable. There the client reports
        // the service gone once, and in the other cases it must report nothing.
        const bool away = c.code == vpnerr::serviceUnavailable;
        EXPECT_EQ(prefs.isServiceAvailable(), !away);
        EXPECT_EQ(told, away ? QList<bool>{false} : QList<bool>{});
        if (away)
            continue;
        // Changes still go out.
        prefs.stopTunnel("C1");
        EXPECT_TRUE(spin([&] { return server.ops().contains("stop"); }));
    }
}

// Every change says when this side stops waiting for it, on the system's
// clock the daemon reads too (the manual clock of the test moves no part of
// it); reads say nothing.
TEST_F(DaemonClientTest, EveryChangeCarriesTheMomentItsSenderGivesUp) {
    QMutex mutex;
    // Keeps the latest request for each op, so the test can look at the fields as they arrived on
    // the wire.
    QHash<QString, QCborMap> seen;
    ScriptedServer server(path(), [&](const QCborMap &req) {
        QMutexLocker l(&mutex);
        seen.insert(req.value(QStringLiteral("op")).toString(), req);
        return oneConnected(req);
    });
    DaemonVpnPreferences prefs(path());
    // Gives the message case a connected tunnel to send through; the other cases go through prefs
    // directly.
    VpnConnection *c1 = connectedC1(prefs);
    TunnelConfiguration c;
    c.id = QStringLiteral("C1");
    struct Case {
        const char *op;
        std::optional<double> waits; // none: a read
        std::function<void()> send;
        bool sentAt = false; // carries the moment it was sent, which a later stop of the user's cancels
    };
    TunnelConfiguration on = c;
    on.enabled = true;
    on.onDemandEnabled = true;
    on.onDemandRules = {OnDemandRule{}};
    std::vector<QCoro::Task<void>> running;
    // Starts a request without awaiting it and keeps its task until the test ends. What matters is
    // the frame that arrives, not how the call turns out.
    auto detach = [&](QCoro::Task<void> t) { running.push_back(track(std::move(t), std::make_shared<Outcome>())); };
    const QList<Case> cases{
        // The moments docs/tunneld.md gives: 10 s for a request; 7 s for a
        // start or a save that switches On-Demand on, whose permission
        // answer may be awaited (3 s before this side's 10 s wait ends);
        // 25 s for a provider message (5 s before its 30 s wait ends).
        {"save", 10.0,
         [&] { detach([&]() -> QCoro::Task<void> { co_await prefs.saveConfiguration(c); }()); }, true},
        {"save", 7.0,
         [&] { detach([&]() -> QCoro::Task<void> { co_await prefs.saveConfiguration(on); }()); }, true},
        {"remove", 10.0, [&] { detach(prefs.removeConfiguration("C1")); }},
        {"start", 7.0, [&] { detach(prefs.startTunnel("C1", {})); }, true},
        {"stop", 10.0, [&] { prefs.stopTunnel("C1"); }},
        {"message", 25.0,
         [&] { c1->sendProviderMessage("\x01", [](auto) {}); }},
        {"list", std::nullopt, [&] { detach([&]() -> QCoro::Task<void> { co_await prefs.loadConfigurations(); }()); }},
        {"get", std::nullopt, [&] { detach([&]() -> QCoro::Task<void> { co_await prefs.loadConfiguration("C1"); }()); }},
        {"lastError", std::nullopt,
         [&] { detach([&]() -> QCoro::Task<void> { co_await prefs.lastDisconnectError("C1"); }()); }},
        {"hello", std::nullopt, [&] { detach([&]() -> QCoro::Task<void> { co_await prefs.serviceInfo(); }()); }},
    };
    advance(3600); // the app's clock has no say
    for (const Case &k : cases) {
        SCOPED_TRACE(k.op);
        {
            QMutexLocker l(&mutex);
            // Forgets the earlier frame of this op, such as the first of the two saves or the list
            // sent on connecting, which would otherwise be taken for the new one.
            seen.remove(k.op);
        }
        // The readings before and after the send enclose the time the client uses for its stamps.
        const qint64 before = tunnelproto::bootClockMs();
        k.send();
        const qint64 after = tunnelproto::bootClockMs();
        QCborMap req;
        ASSERT_TRUE(spin([&] {
            QMutexLocker l(&mutex);
            req = seen.value(k.op);
            return !req.isEmpty();
        }));
        const QCborValue sentAt = req.value(QLatin1String(tunnelproto::kSentAtKey));
        if (k.sentAt) {
            ASSERT_TRUE(sentAt.isInteger());
            EXPECT_GE(sentAt.toInteger(), before);
            EXPECT_LE(sentAt.toInteger(), after);
        } else {
            // The absence is checked as well: ops such as stop and message must not carry a send
            // time.
            EXPECT_TRUE(sentAt.isUndefined());
        }
        const QCborValue deadline = req.value(QLatin1String(tunnelproto::kDeadlineKey));
        if (!k.waits) {
            EXPECT_TRUE(deadline.isUndefined());
            continue;
        }
        ASSERT_TRUE(deadline.isInteger());
        // Seconds to milliseconds: 7.0 becomes 7000, so the deadline must lie between before +
        // 7000 and after + 7000.
        const qint64 waitsMs = qint64(*k.waits * 1000);
        EXPECT_GE(deadline.toInteger(), before + waitsMs);
        EXPECT_LE(deadline.toInteger(), after + waitsMs);
    }
    // Lets calls that have been answered finish before the objects they use go out of scope.
    settle();
}

// The daemon's refusal of a change it read too late comes after the caller
// was told it failed: nothing is told twice, and the service counts as back.
TEST_F(DaemonClientTest, ARefusalReadAfterTheCallerGaveUpEndsNothingTwice) {
    std::atomic<bool> answer = false;
    QMutex mutex;
    // Collects everything that came while the server was silent, the client's own requests
    // included, so that each can get a late answer with its id.
    QList<QCborMap> unanswered;
    ScriptedServer server(path(), [&](const QCborMap &req) -> std::optional<QCborMap> {
        if (answer)
            return oneConnected(req);
        QMutexLocker l(&mutex);
        unanswered << req;
        return std::nullopt;
    });
    DaemonVpnPreferences prefs(path());
    int told = 0;
    std::optional<Error> error;
    auto count = [&]() -> QCoro::Task<void> {
        try {
            co_await prefs.removeConfiguration("C1");
        } catch (const Error &e) {
            error = e;
        }
        // Counts how often the call ended. It is reached after success and failure alike, so a
        // second ending could not pass unseen.
        ++told;
    };
    auto task = count();
    ASSERT_TRUE(spin([&] { return server.ops().contains("remove"); }));
    advance(DaemonVpnPreferences::requestTimeout + 0.1);
    ASSERT_TRUE(spin([&] { return told == 1; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "The tunnel service did not answer");
    EXPECT_FALSE(prefs.isServiceAvailable());

    // Switched before the late answers are pushed, so that requests the client sends on hearing
    // from the service again are served.
    answer = true;
    QList<QCborMap> late;
    {
        QMutexLocker l(&mutex);
        for (const QCborMap &req : std::as_const(unanswered)) {
            QCborMap r;
            r.insert(QStringLiteral("ok"), false);
            r.insert(QStringLiteral("error"),
                     tunnelproto::errorToCbor(vpnerr::make(vpnerr::serviceUnavailable,
                                                           "The request came after the app stopped waiting for it; "
                                                           "nothing was changed")));
            r.insert(QStringLiteral("re"), req.value(QStringLiteral("id")));
            late << r;
        }
    }
    // The answers go out in one write. Their ids belong to calls the client has given up, so they
    // count as a sign of life but must not complete anything.
    server.push(late);
    ASSERT_TRUE(spin([&] { return prefs.isServiceAvailable(); }));
    settle();
    EXPECT_EQ(told, 1);
    // The caller keeps the error it was given first; the daemon's own wording must not replace it.
    EXPECT_EQ(error->message(), "The tunnel service did not answer");
    // Changes go out again.
    EXPECT_NO_THROW(await(prefs.removeConfiguration("C1")));
}

namespace {

// The real daemon, run by the test's own user with its files in `dir`.
class DaemonProcess {
public:
    explicit DaemonProcess(const QString &dir) : socketPath(dir + "/tunneld.sock") {
        // The daemon's errors show in the test's output, while its standard output is thrown away.
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.setStandardOutputFile(QProcess::nullDevice());
        m_proc.start(QStringLiteral(TOVI_TUNNELD_BINARY),
                     {"--socket", socketPath, "--state-dir", dir + "/state", "--runtime-dir", dir + "/run",
                      "--dns-backend", "none"});
        m_proc.waitForStarted(5000);
        QDeadlineTimer t(5000);
        // The socket file marks the daemon as ready. The constructor gives up after 5 seconds
        // without an error, so a test has to check running() before it goes on.
        while (!QFileInfo::exists(socketPath) && !t.hasExpired())
            QThread::msleep(10);
    }
    ~DaemonProcess() {
        // A stopped process does not act on SIGTERM until it is continued, so a test that ends
        // while the daemon is stopped would otherwise wait out the full 5 seconds.
        signal(SIGCONT);
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000))
            m_proc.kill();
        m_proc.waitForFinished(2000);
    }
    void signal(int sig) {
        // Without a running process processId() is 0, and kill with pid 0 would signal the test's
        // own process group.
        if (m_proc.state() == QProcess::Running)
            ::kill(pid_t(m_proc.processId()), sig);
    }
    bool running() const { return m_proc.state() == QProcess::Running && QFileInfo::exists(socketPath); }
    const QString socketPath;

private:
    QProcess m_proc;
};

} // namespace

TEST_F(DaemonClientTest, StoppedDaemonDoesNotHoldTheEventLoop) {
    DaemonProcess daemon(tempPath());
    ASSERT_TRUE(daemon.running());
    DaemonVpnPreferences prefs(daemon.socketPath);
    // A first exchange sets up the link, so the start below is written to a daemon that was
    // answering a moment ago.
    EXPECT_EQ(await(prefs.serviceInfo()).protocolVersion, kTunnelProtocolVersion);

    // The stopped process keeps its socket open and the kernel still takes what is written to it,
    // so the client sees silence and no error.
    daemon.signal(SIGSTOP);
    auto outcome = std::make_shared<Outcome>();
    auto task = track(prefs.startTunnel("no-such-configuration", {}), outcome);
    // The call came back at once and the loop keeps turning while the daemon
    // sits on the request.
    EXPECT_FALSE(outcome->done);
    int turns = 0;
    for (int i = 0; i < 3; ++i) {
        // Each round posts one call and runs the loop once. A send or wait that blocked this
        // thread would keep the count from reaching three.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ++turns; }, Qt::QueuedConnection);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(turns, 3);
    EXPECT_FALSE(outcome->done);

    // Past the request timeout the start is refused as "service unavailable".
    advance(DaemonVpnPreferences::requestTimeout + 0.1);
    ASSERT_TRUE(spin([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->error.has_value());
    EXPECT_EQ(outcome->error->code(), vpnerr::serviceUnavailable);

    // Resumed, the daemon's late answer is dropped and the client carries on.
    daemon.signal(SIGCONT);
    EXPECT_EQ(await(prefs.serviceInfo()).protocolVersion, kTunnelProtocolVersion);
    try {
        await(prefs.startTunnel("no-such-configuration", {}));
        FAIL() << "start should be refused";
    } catch (const Error &e) {
        // This code comes from the daemon, which has no such configuration. It shows that the new
        // start got its own answer and not the late one of the first attempt.
        EXPECT_EQ(e.code(), vpnerr::configurationInvalid);
    }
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
            // Three ids did not fit, and the one in the middle no longer exists by the time it is
            // asked for.
            r.insert(QStringLiteral("more"), QCborArray{QStringLiteral("C2"), QStringLiteral("GONE"), QStringLiteral("C3")});
            return r;
        }
        if (op == QLatin1String("get")) {
            const QString id = req.value(QStringLiteral("config")).toString();
            if (id == QLatin1String("GONE")) {
                r.insert(QStringLiteral("ok"), false);
                // A configuration removed between list and get is left out of the result; its
                // refusal must not fail the whole load.
                r.insert(QStringLiteral("error"), tunnelproto::errorToCbor(vpnerr::make(vpnerr::configurationStale, "gone")));
                return r;
            }
            QCborMap e = entry(id);
            // A get reply carries config and status at its top level, next to ok, unlike the list,
            // where each sits in an entry of its own.
            for (auto it = e.constBegin(); it != e.constEnd(); ++it)
                r.insert(it.key(), it.value());
            return r;
        }
        return r;
    });
    DaemonVpnPreferences prefs(path());
    const QList<TunnelConfiguration> all = await(prefs.loadConfigurations());
    QStringList ids;
    for (const TunnelConfiguration &c : all)
        ids << c.id;
    // C1 from the list, then the fetched ones in the order of the ids.
    EXPECT_EQ(ids, (QStringList{"C1", "C2", "C3"}));
}

TEST_F(DaemonClientTest, APermissionRefusalReachesTheCallerWithItsText) {
    ScriptedServer server(path(), [](const QCborMap &req) -> std::optional<QCborMap> {
        QCborMap r = okReply();
        if (req.value(QStringLiteral("op")).toString() == QLatin1String("start")) {
            r.insert(QStringLiteral("ok"), false);
            // Both the code and the sentence are the daemon's; the client must pass the text on as
            // it came, because it is what the user can be shown.
            r.insert(QStringLiteral("error"),
                     tunnelproto::errorToCbor(vpnerr::make(vpnerr::permissionDenied,
                                                           "Not permitted to change this computer's network")));
        }
        return r;
    });
    DaemonVpnPreferences prefs(path());
    try {
        await(prefs.startTunnel("C1", {}));
        FAIL() << "start should throw";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), vpnerr::permissionDenied);
        EXPECT_EQ(e.message(), "Not permitted to change this computer's network");
    }
}

// The service tells where a tunnel's traffic does not go with a start's
// reply, a live update's reply and an On-Demand start's first status: the
// app logs each alike.
TEST_F(DaemonClientTest, TheServicesNoticeOfOtherUsersRoutesIsLoggedWhereverItComes) {
    // The way the notice travels is part of its text, so the log shows which of the three paths
    // delivered it.
    auto notice = [](const QString &how) {
        return QStringLiteral("Traffic to 8.0.0.0/8 leaves through another user's VPN on this computer (%1)").arg(how);
    };
    ScriptedServer server(path(), [&](const QCborMap &req) -> std::optional<QCborMap> {
        const QString op = req.value(QStringLiteral("op")).toString();
        if (op != QLatin1String("start") && op != QLatin1String("message"))
            return oneConnected(req);
        QCborMap r = okReply();
        // The message needs reply bytes as well, so that its callback gets a value and the case
        // can tell an answer from an empty one.
        if (op == QLatin1String("message"))
            r.insert(QStringLiteral("reply"), QByteArray("\x01"));
        r.insert(QStringLiteral("notice"), notice(op));
        return r;
    });
    DaemonVpnPreferences prefs(path());
    VpnConnection *c = connectedC1(prefs);
    // Matches level and full text, so a notice logged as plain information, or reworded, is not
    // found.
    auto warned = [](const QString &text) {
        for (const LogEntry &e : AppLogger::shared().recentLogs())
            if (e.level == LogLevel::warning && e.msg == text)
                return true;
        return false;
    };
    struct Case {
        const char *how;
        std::function<void()> tell;
    };
    const QList<Case> cases = {
        {"start", [&] { await(prefs.startTunnel(QStringLiteral("C1"), {})); }},
        {"message",
         [&] {
             bool answered = false;
             c->sendProviderMessage("\x03[Interface]\n", [&](std::optional<QByteArray> r) { answered = r.has_value(); });
             // An assertion inside a lambda leaves just the lambda. The test then goes on to the
             // log check, which fails as well if the reply did not come.
             ASSERT_TRUE(spin([&] { return answered; }));
         }},
        {"status", [&] {
             QCborMap ev = statusEvent(QStringLiteral("C1"), VpnStatus::connecting);
             ev.insert(QStringLiteral("notice"), notice(QStringLiteral("status")));
             server.push(ev);
             ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connecting; }));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.how);
        k.tell();
        EXPECT_TRUE(spin([&] { return warned(notice(QString::fromLatin1(k.how))); }));
    }
    // A status without one tells nothing.
    server.push(statusEvent(QStringLiteral("C1"), VpnStatus::connected));
    ASSERT_TRUE(spin([&] { return c->status() == VpnStatus::connected; }));
    settle();
    qsizetype told = 0;
    for (const LogEntry &e : AppLogger::shared().recentLogs())
        told += e.msg.contains(QStringLiteral("leaves through another user's VPN")) ? 1 : 0;
    // One log line for each of the three paths: none is logged twice, and the plain connected
    // status added nothing.
    EXPECT_EQ(told, cases.size());
}

namespace {

// A daemon holding two running WireGuard configurations that can be paused
// as a stopped process is: it still takes requests, but carries them out and
// answers them only once it goes on. Runs on the server's thread.
class PausableDaemon {
public:
    void add(const QString &id, const QUuid &profileId) {
        TunnelConfiguration c;
        c.id = id;
        c.enabled = true;
        c.onDemandEnabled = true;
        c.onDemandRules = {OnDemandRule{}};
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
        // The profile's id in the provider configuration is what links this configuration to a
        // stored profile.
        p.providerConfiguration = {{QStringLiteral("profileId"), uuidText(profileId)}};
        c.protocol = p;
        QMutexLocker l(&m_mutex);
        m_configs.insert(id, c);
        m_statuses.insert(id, VpnStatus::connected);
    }
    std::optional<QCborMap> handle(const QCborMap &req) {
        QMutexLocker l(&m_mutex);
        if (m_paused) {
            // Kept in the order of arrival, since the order in which they are carried out later is
            // what the test compares.
            m_backlog << req;
            return std::nullopt;
        }
        return carryOut(req);
    }
    void pause() {
        QMutexLocker l(&m_mutex);
        m_paused = true;
    }
    // Carries out what came meanwhile; returns its late answers.
    QList<QCborMap> resume() {
        QMutexLocker l(&m_mutex);
        m_paused = false;
        QList<QCborMap> answers;
        // The backlog is moved out and worked through under one lock, so a request arriving
        // meanwhile waits and is carried out after the older ones.
        for (const QCborMap &req : std::exchange(m_backlog, {})) {
            QCborMap r = carryOut(req);
            // Added here because these answers are pushed and do not pass through the server's
            // reply code, which would set it.
            r.insert(QStringLiteral("re"), req.value(QStringLiteral("id")));
            answers << r;
        }
        return answers;
    }
    QStringList carriedOut() const {
        QMutexLocker l(&m_mutex);
        return m_carriedOut;
    }
    bool onDemand(const QString &id) const {
        QMutexLocker l(&m_mutex);
        return m_configs.value(id).onDemandEnabled;
    }

private:
    // Called with m_mutex already held, as is carryOut; the mutex is not recursive, so locking
    // again in here would hang.
    QCborMap entry(const QString &id) const {
        QCborMap m;
        m.insert(QStringLiteral("config"), tunnelproto::configToCbor(m_configs.value(id)));
        m.insert(QStringLiteral("status"), int(m_statuses.value(id)));
        return m;
    }
    QCborMap carryOut(const QCborMap &req) {
        const QString op = req.value(QStringLiteral("op")).toString();
        QCborMap r = okReply();
        if (op == QLatin1String("list")) {
            QCborArray all;
            for (const QString &id : m_configs.keys())
                all << entry(id);
            r.insert(QStringLiteral("configs"), all);
        } else if (op == QLatin1String("get")) {
            const QString id = req.value(QStringLiteral("config")).toString();
            for (auto [k, v] : entry(id))
                r.insert(k, v);
        } else if (op == QLatin1String("save")) {
            const auto c = tunnelproto::configFromCbor(req.value(QStringLiteral("config")).toMap());
            m_configs.insert(c->id, *c);
            // Notes the On-Demand state with the save, so the log shows what the save changed and
            // not just that there was one.
            m_carriedOut << QStringLiteral("save %1 On-Demand %2").arg(c->id, c->onDemandEnabled ? "on" : "off");
            for (auto [k, v] : entry(c->id))
                r.insert(k, v);
        } else if (op == QLatin1String("stop")) {
            const QString id = req.value(QStringLiteral("config")).toString();
            // Records the stop and changes the stored status, but pushes no event; the client
            // learns of it from its next read.
            m_statuses.insert(id, VpnStatus::disconnected);
            m_carriedOut << QStringLiteral("stop ") + id;
        } else if (op != QLatin1String("lastError") && op != QLatin1String("message") && op != QLatin1String("hello")) {
            m_carriedOut << op;
        }
        return r;
    }

    mutable QMutex m_mutex;
    QHash<QString, TunnelConfiguration> m_configs;
    QHash<QString, VpnStatus> m_statuses;
    bool m_paused = false;
    QList<QCborMap> m_backlog;
    QStringList m_carriedOut;
};

} // namespace

// The user stopped one tunnel and a failed connect's clean-up wanted another
// ended while the service did not answer. When it answers, only the user's
// stop is carried out; the other tunnel runs on with On-Demand on.
TEST_F(DaemonClientTest, ALateAnswerCarriesOutTheOwedStopAndNoQueuedCleanUp) {
    // Declared before the server, whose handler refers to it, so it is destroyed after the
    // server's thread has ended.
    PausableDaemon daemon;
    ScriptedServer server(path(), [&](const QCborMap &req) { return daemon.handle(req); });
    // Installed as the shared instance because WireGuardMgr and AppState are not handed a client
    // here; the whole app side has to run on this one.
    SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(path()));
    VPNProfile left, stopped;
    for (auto [p, name] : {std::pair{&left, "left on"}, std::pair{&stopped, "stopped"}}) {
        p->id = QUuid::createUuid();
        p->name = QString::fromLatin1(name);
        ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(*p));
    }
    // The daemon holds both tunnels before WireGuardMgr is first used below, so its first read
    // already finds them connected.
    daemon.add(QStringLiteral("C-left"), left.id);
    daemon.add(QStringLiteral("C-stopped"), stopped.id);
    WireGuardMgr &wg = WireGuardMgr::shared();
    const auto connected = [](const QUuid &id) {
        const auto c = AppState::shared().conn(id);
        return c && c->status.is(VPNStatus::Kind::connected);
    };
    ASSERT_TRUE(spin([&] { return wg.hasReadService() && connected(left.id) && connected(stopped.id); }));

    // Paused: found silent when a read times out.
    daemon.pause();
    auto read = std::make_shared<Outcome>();
    QCoro::connect(VpnPreferences::shared().loadConfigurations(), &wg, [read](auto) { read->done = true; });
    settle();
    // The read sent to the paused daemon runs into its limit, which is what makes the client
    // regard the service as silent.
    advance(DaemonVpnPreferences::requestTimeout + 0.1);
    ASSERT_TRUE(spin([&] { return !VpnPreferences::shared().isServiceAvailable(); }));

    // A disconnect the user asked for, as opposed to the clean-up after it: this one must survive
    // the silence, the other must be dropped.
    QCoro::connect(wg.disconnect(stopped.id, true), &wg, [] {});
    QCoro::connect(wg.stopAfterFailure(left.id, QStringLiteral("Connection failure"), std::nullopt), &wg, [] {});
    settle();
    // The stop is remembered as owed for this profile, since the service has not confirmed it.
    EXPECT_TRUE(PendingStops::contains(stopped.id));

    // resume() ends the pause and works through the backlog before push sends the answers, so
    // requests that those answers set off are served directly.
    server.push(daemon.resume());
    // The user's stop was written to the silent service and is read first;
    // the reload that its answer brings applies the owed stop again.
    ASSERT_TRUE(spin([&] {
        // The stop alone would be too early to look: the save that turns On-Demand off and the
        // clearing of the owed stop come after it.
        return daemon.carriedOut().contains("stop C-stopped") &&
               daemon.carriedOut().contains("save C-stopped On-Demand off") && !PendingStops::contains(stopped.id);
    })) << daemon.carriedOut().join(", ").toStdString();
    settle();
    // Once the save is answered the stop goes again, though nothing runs: a
    // start the service held would end with it.
    EXPECT_EQ(daemon.carriedOut().join(", ").toStdString(),
              "stop C-stopped, save C-stopped On-Demand off, stop C-stopped");
    // Both halves of the other tunnel are checked: the daemon still has its On-Demand on, and the
    // app still shows it as connected.
    EXPECT_TRUE(daemon.onDemand(QStringLiteral("C-left")));
    EXPECT_TRUE(connected(left.id));
    EXPECT_FALSE(PendingStops::contains(stopped.id));
}
