// tovi-tunneld's request handling takes frames from any local user: decoded
// frames go into the daemon's dispatcher, with a scripted provider and a
// policy that lets some callers through. Nothing may crash, every request
// gets exactly one reply, and no reply is larger than a client accepts.
#include "Daemon.h"
#include "Tunnel.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

// Plays one local user against a real Daemon: the first input byte picks the uid, the rest is cut
// into frames, and each frame goes to `handle` with a callback that checks and counts the reply.
// The scripted provider, session and policy let the input steer the daemon into success, refusal,
// failure or silence. Time moves only when the target advances the manual clock, so timeouts need
// no real waiting. Each input gets its own Daemon, while the application object, clock and log are
// set up once and shared by all runs.
class NullSystemLog : public SystemLog {
public:
    bool isEnabled(const QString &, LogType) const override { return false; }
    void write(const QString &, LogType, const QString &) override {}
};

// `start` and `stop` take effect on a later turn of the event loop, so the daemon can meet other
// requests in between; `kill` finishes inside the call. The queued calls are bound to `this` and
// are dropped if the session is destroyed first.
class ScriptedSession : public ProviderSession {
public:
    explicit ScriptedSession(bool failing) : m_failing(failing) {}
    void start() override {
        QMetaObject::invokeMethod(this, [this] {
            if (m_failing)
                finish(Error("app.tovi.wireguard", 12, "setup failed"));
            else
                setState(SessionState::connected);
        }, Qt::QueuedConnection);
    }
    void stop() override {
        QMetaObject::invokeMethod(this, [this] { finish(std::nullopt); }, Qt::QueuedConnection);
    }
    void kill() override { finish(std::nullopt); }
    // Echoes at most 64 bytes inside the call itself, so the daemon also meets replies that come
    // before handleMessage has returned.
    void handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck, GivenUp) override {
        if (message.startsWith('\x7f'))
            return; // never answered: the daemon's timeout must
        reply(message.left(64));
    }

private:
    bool m_failing;
};

class ScriptedProvider : public Provider {
public:
    explicit ScriptedProvider(QString id) : m_id(std::move(id)) {}
    QString identifier() const override { return m_id; }
    bool isAvailable(QString *) const override { return true; }
    // A configuration without `wgConfig` reads as empty text and passes.
    std::optional<Error> validate(const TunnelProviderProtocol &p) const override {
        if (p.providerString(QStringLiteral("wgConfig")).value_or(QString()).contains(QLatin1String("PostUp")))
            return vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("PostUp is not allowed"));
        return std::nullopt;
    }
    bool exclusive() const override { return m_id.endsWith(QLatin1String("openvpn")); }
    NetworkClaim claim(const TunnelProviderProtocol &p, quint32 = 0) const override {
        const QString text = p.providerString(QStringLiteral("wgConfig")).value_or(QString());
        return NetworkClaim{text.contains(QLatin1String("/0")), text.contains(QLatin1String("DNS")), 0};
    }
    // The byte 3 followed by `abc` gives a copy of the configuration with `abc` as its `wgConfig`;
    // other messages are no update and give nothing.
    std::optional<TunnelProviderProtocol> updateFromMessage(const TunnelProviderProtocol &current,
                                                            const QByteArray &message) const override {
        if (!message.startsWith('\x03'))
            return std::nullopt;
        TunnelProviderProtocol updated = current;
        updated.providerConfiguration.insert(QStringLiteral("wgConfig"), QString::fromUtf8(message.mid(1)));
        return updated;
    }
    // Tests the same first byte as updateFromMessage, so each message that counts as an update
    // also has a refusal: a zero byte, then the reason in UTF-8.
    std::optional<QByteArray> refusalReply(const QByteArray &message, const QString &why) const override {
        if (!message.startsWith('\x03'))
            return std::nullopt;
        return QByteArray(1, '\x00') + why.toUtf8();
    }
    // The mere presence of `fail` among the options, whatever its value, makes a session whose
    // start ends in an error.
    std::unique_ptr<ProviderSession> createSession(const SessionParams &params) override {
        return std::make_unique<ScriptedSession>(params.options.contains(QStringLiteral("fail")));
    }

private:
    QString m_id;
};

// Answers inside the call. Of the four uids the target uses, 1001 is refused every request and
// 1002 may not start tunnels automatically.
class SomePolicy : public AccessPolicy {
public:
    Withdraw authorize(const Caller &caller, std::function<void(bool)> done) override {
        done(caller.uid != 1001);
        return {};
    }
    void mayAutoStart(uid_t uid, std::function<void(bool)> done) override { done(uid != 1002); }
};

// Not owned: the clock belongs to SharedInstances, and setUp keeps this pointer before moving it
// there.
ManualClock *g_clock = nullptr;
QString g_dir;

void setUp() {
    // QCoreApplication keeps a reference to argc and uses argv throughout its life, so all of
    // these are static like the application itself.
    static int argc = 1;
    static char name[] = "fuzz_daemon_requests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    auto clock = std::make_unique<ManualClock>();
    g_clock = clock.get();
    SharedInstances::install<Clock>(std::move(clock));
    SharedInstances::install<SystemLog>(std::make_unique<NullSystemLog>());
    char tmpl[] = "/dev/shm/fuzz-tunneld-XXXXXX";
    const char *made = ::mkdtemp(tmpl);
    g_dir = QString::fromLocal8Bit(made ? made : "/tmp");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The initialiser of a static runs once, so setUp happens on the first input only.
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 1)
        return 0;
    const uid_t uids[] = {0, 1000, 1001, 1002};
    // A first byte of 6 gives 6 % 4 = 2, which is uid 1001.
    const uid_t uid = uids[data[0] % 4];

    DaemonOptions options;
    options.stateDir = g_dir + QStringLiteral("/state");
    options.runtimeDir = g_dir + QStringLiteral("/run");
    std::vector<std::unique_ptr<Provider>> providers;
    providers.push_back(std::make_unique<ScriptedProvider>(QString::fromLatin1(kWireGuardProviderId)));
    providers.push_back(std::make_unique<ScriptedProvider>(QString::fromLatin1(kOpenVPNProviderId)));
    // Declared outside the daemon's block so that it outlives the daemon: the reply callbacks hold
    // a reference to it.
    int outstanding = 0;
    {
        Daemon daemon(options, std::move(providers), std::make_unique<SomePolicy>());
        tunnelproto::FrameReader reader;
        reader.append(QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)));
        QCborMap frame;
        while (reader.next(frame) == tunnelproto::FrameReader::State::frame) {
            // Ids are random UUIDs no input can guess: a short one names the
            // caller's n-th stored configuration instead.
            const QString ref = frame.value(QStringLiteral("config")).toString();
            // Listed again for each frame, since an earlier one may have saved or removed
            // something. With three stored, `b` (98) picks index 98 % 3 = 2; four or more
            // characters pass unchanged.
            const QList<TunnelConfiguration> mine = daemon.store().list(uid);
            if (!ref.isEmpty() && ref.size() < 4 && !mine.isEmpty())
                frame.insert(QStringLiteral("config"), mine[ref.at(0).unicode() % mine.size()].id);
            // Counted before the call, because the reply may already come inside `handle`.
            ++outstanding;
            // One flag per request, shared with the callback, which may run long after this turn
            // of the loop.
            auto answered = std::make_shared<bool>(false);
            daemon.handle(Caller{uid, ::getpid()}, frame, [&outstanding, answered](QCborMap reply) {
                if (*answered)
                    std::abort(); // two replies to one request
                *answered = true;
                --outstanding;
                // Added before measuring, so that its bytes count towards the limit.
                reply.insert(QStringLiteral("re"), 1);
                if (tunnelproto::encodeFrame(reply).size() > qsizetype(kMaxTunnelFrame) + 4)
                    std::abort(); // a client could not read it
            });
            QCoreApplication::processEvents();
        }
        // Let sessions, On-Demand and message timeouts run their course.
        for (int i = 0; i < 4; ++i) {
            // Queued work runs before each step of the clock, so a timer it starts is there when
            // time moves on. What the last step sets off is run by the processEvents after the
            // writes.
            QCoreApplication::processEvents();
            g_clock->advance(Tunnel::messageTimeout);
        }
        // Saves answer once their file is written.
        daemon.store().waitForWrites();
        QCoreApplication::processEvents();
        // Checked while the daemon still exists, so a reply given only during its destruction
        // comes too late to count.
        if (outstanding != 0)
            std::abort(); // a request never answered
    }
    // Objects handed to deleteLater wait for an event loop, and this target never enters one with
    // exec. Deleting them here keeps them from piling up from input to input.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QDir(g_dir).removeRecursively();
    return 0;
}
