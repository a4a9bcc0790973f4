#include "ConfigStore.h"
#include "Daemon.h"
#include "RouteRules.h"
#include "Tunnel.h"
#include "fakes/FakePolkit.h"
#include "platform/tunnel/WireGuardConfig.h"
#include "support/ToviTest.h"
#include "wireguard/WireGuardProvider.h"

#include <QCborArray>
#include <QCborValue>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QLocalSocket>
#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QSet>
#include <QThread>
#include <QtEndian>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

class FakeProvider;

// A provider session that does what its provider's script says.
class FakeSession : public ProviderSession {
public:
    FakeSession(FakeProvider &p, SessionParams params) : m_provider(p), params(std::move(params)) {}
    void start() override;
    void stop() override;
    void kill() override {
        killed = true;
        finish(std::nullopt);
    }
    void handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck check, GivenUp givenUp) override;
    void moveRules(quint32 priority, std::function<void(RuleMove)> done) override;
    // The pair its rules are at now (0: none).
    quint32 rulePriority() const { return params.rulePriority ? params.rulePriority() : 0; }
    void connectNow() { setState(SessionState::connected); }
    void reassert() { setState(SessionState::reasserting); }
    void goDown() { setState(SessionState::disconnecting); }
    void die(const Error &e) { finish(e); }

    FakeProvider &m_provider;
    SessionParams params;
    bool stopCalled = false;
    bool killed = false;
    QList<ReplyHandler> held;
    QList<ChangeCheck> heldChecks;
    QList<GivenUp> heldGivenUps;
    bool rulesStay = false; // its rules cannot be moved (an add fails)
};

class FakeProvider : public Provider {
public:
    enum class Start { connect, hang, fail };
    QString identifier() const override { return id; }
    bool isAvailable(QString *) const override {
        ++availabilityAsked;
        return available;
    }
    std::optional<Error> validate(const TunnelProviderProtocol &p) const override {
        noteWeighed(p);
        if (p.providerString("wgConfig").value_or("").contains("PostUp"))
            return vpnerr::make(vpnerr::configurationInvalid, "Line 3: the key \"PostUp\" is not allowed");
        if (wireGuardChecks)
            return WireGuardProvider(DaemonOptions{}).validate(p);
        return std::nullopt;
    }
    bool exclusive() const override { return isExclusive; }
    // With `weighsAhead`, a text is worked out by `weigh` and kept; one
    // validated or claimed without that, or weighed on the event loop, is
    // noted in `weighedOnLoop`.
    struct TextWeighing : Weighing {
        QString text;
        bool offLoop = false;
    };
    bool needsWeighing(const TunnelProviderProtocol &p) const override {
        return weighsAhead && !kept.contains(p.providerString("wgConfig").value_or(""));
    }
    std::shared_ptr<const Weighing> weigh(const TunnelProviderProtocol &p) const override {
        if (!weighsAhead)
            return nullptr;
        auto w = std::make_shared<TextWeighing>();
        w->text = p.providerString("wgConfig").value_or("");
        QThread::msleep(weighMsOf.value(w->text, weighMs));
        w->offLoop = QThread::currentThread() != QCoreApplication::instance()->thread();
        return w;
    }
    void keep(const std::shared_ptr<const Weighing> &w) const override {
        const auto *mine = dynamic_cast<const TextWeighing *>(w.get());
        if (!mine)
            return;
        if (!mine->offLoop)
            weighedOnLoop << mine->text;
        kept.insert(mine->text);
    }
    void noteWeighed(const TunnelProviderProtocol &p) const {
        const QString text = p.providerString("wgConfig").value_or("");
        if (weighsAhead && !kept.contains(text))
            weighedOnLoop << text;
    }
    NetworkClaim claim(const TunnelProviderProtocol &p, quint32 automaticTable = 0) const override {
        noteWeighed(p);
        ++claimed[p.providerString("wgConfig").value_or("")];
        if (claimsAll)
            return NetworkClaim{true, true, 0};
        NetworkClaim c;
        if (!claimFromText)
            return c;
        const QString text = p.providerString("wgConfig").value_or("");
        // Routes and addresses judged by the daemon's own rules.
        auto values = [&](const QString &key) {
            QStringList out;
            for (const QString &line : text.split('\n'))
                if (line.startsWith(key + " = "))
                    for (const QString &v : line.mid(key.size() + 3).split(','))
                        out << v.trimmed();
            return out;
        };
        const QStringList allowed = values("AllowedIPs");
        const bool mainTable = !text.contains("Table");
        c.defaultRoute = mainTable && routerules::claimsDefaultRoute(allowed);
        // A /0 goes into the table the daemon hands out.
        c.automaticTable = mainTable && (allowed.contains("0.0.0.0/0") || allowed.contains("::/0"));
        if (c.automaticTable)
            c.table = automaticTable;
        if (mainTable)
            for (const QString &a : allowed)
                if (!routerules::claimsDefaultRoute({a}))
                    c.routes << a;
        c.addresses = values("Address");
        for (const QString &a : c.addresses)
            c.routes << wireguard::networkOf(a);
        for (const QString &d : values("DNS"))
            if (!QHostAddress(d).isNull())
                c.dnsServers << d;
        c.resolver = text.contains("DNS");
        const qsizetype t = text.indexOf("Table = ");
        if (t >= 0)
            c.table = text.mid(t + 8).section('\n', 0, 0).toUInt();
        return c;
    }
    std::optional<TunnelProviderProtocol> updateFromMessage(const TunnelProviderProtocol &current,
                                                            const QByteArray &message) const override {
        if (!updatesByMessage || !message.startsWith('\x03'))
            return std::nullopt;
        TunnelProviderProtocol p = current;
        p.providerConfiguration.insert("wgConfig", QString::fromUtf8(message.mid(1)));
        return p;
    }
    bool acceptedUpdate(const QByteArray &reply) const override { return reply.startsWith("echo:"); }
    std::optional<QByteArray> refusalReply(const QByteArray &message, const QString &why) const override {
        if (!updatesByMessage || !message.startsWith('\x03'))
            return std::nullopt;
        return QByteArray(1, '\x00') + why.toUtf8();
    }
    std::unique_ptr<ProviderSession> createSession(const SessionParams &params) override {
        auto s = std::make_unique<FakeSession>(*this, params);
        sessions.append(s.get());
        return s;
    }
    FakeSession *last() const { return sessions.isEmpty() ? nullptr : sessions.last().data(); }

    QString id = QString::fromLatin1(kWireGuardProviderId);
    Start startMode = Start::connect;
    bool stopHangs = false;
    bool holdMessages = false;
    bool isExclusive = false;
    bool claimFromText = false;
    bool claimsAll = false; // as OpenVPN's, whose server may push anything
    bool updatesByMessage = false;
    bool wireGuardChecks = false; // validate as the WireGuard provider does
    bool available = true;
    mutable int availabilityAsked = 0;
    bool weighsAhead = false;
    unsigned long weighMs = 0; // as a large configuration takes
    QHash<QString, unsigned long> weighMsOf; // by text, in place of weighMs
    mutable QSet<QString> kept;
    mutable QStringList weighedOnLoop;
    mutable QHash<QString, int> claimed; // by configuration text
    QList<QPointer<FakeSession>> sessions;
    QList<QByteArray> messages; // every message a session was handed
    bool rulesStay = false;     // a session's rules cannot be moved (an add fails)
    QList<std::pair<quint32, quint32>> ruleMoves; // each move asked for: from, to
    int ruleMovesPutOff = 0; // of them, those a session could not make yet
};

void FakeSession::start() {
    switch (m_provider.startMode) {
    case FakeProvider::Start::connect:
        QMetaObject::invokeMethod(this, [this] { connectNow(); }, Qt::QueuedConnection);
        break;
    case FakeProvider::Start::fail:
        QMetaObject::invokeMethod(this, [this] { finish(Error("app.tovi.wireguard", 12, "setup failed")); },
                                  Qt::QueuedConnection);
        break;
    case FakeProvider::Start::hang: break;
    }
}

void FakeSession::stop() {
    stopCalled = true;
    if (!m_provider.stopHangs)
        QMetaObject::invokeMethod(this, [this] { finish(std::nullopt); }, Qt::QueuedConnection);
}

void FakeSession::handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck check, GivenUp givenUp) {
    m_provider.messages.append(message);
    if (m_provider.holdMessages) {
        held.append(std::move(reply));
        heldChecks.append(std::move(check));
        heldGivenUps.append(std::move(givenUp));
        return;
    }
    // A change is checked right before it would apply, as a real session
    // does; this one takes every 0x03 as one, whatever its provider says.
    if (message.startsWith('\x03'))
        if (const std::optional<Error> e = check()) {
            reply(QByteArray(1, '\x00') + e->message().toUtf8());
            return;
        }
    reply(QByteArray("echo:") + message);
}

void FakeSession::moveRules(quint32 priority, std::function<void(RuleMove)> done) {
    m_provider.ruleMoves.append({rulePriority(), priority});
    if (stopCalled || killed) {
        done(RuleMove::kept);
        return;
    }
    // As a WireGuard session: not while its start or an update plans its rules.
    if (state() != SessionState::connected || !held.isEmpty()) {
        ++m_provider.ruleMovesPutOff;
        done(RuleMove::notNow);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, done] { done(m_provider.rulesStay || rulesStay ? RuleMove::kept : RuleMove::moved); },
        Qt::QueuedConnection);
}

// Decides like the system's policy would, from sets the test fills in.
class FakeAccessPolicy : public AccessPolicy {
public:
    Withdraw authorize(const Caller &caller, std::function<void(bool)> done) override {
        asked.append(caller);
        // As while a permission prompt is open.
        if (holdAnswers && caller.uid != 0) {
            auto open = std::make_shared<bool>(true);
            held.append([done, open, allowed = allowAll || managers.contains(caller.uid)] {
                if (*open)
                    done(allowed);
            });
            return [this, open] {
                *open = false;
                ++withdrawn;
            };
        }
        done(caller.uid == 0 || allowAll || managers.contains(caller.uid));
        return {};
    }
    void mayAutoStart(uid_t uid, std::function<void(bool)> done) override {
        const bool allowed = uid == 0 || !logindRuns || active.contains(uid);
        // As while logind is slow to answer.
        if (holdAutoStarts) {
            heldAutoStarts.append([done, allowed] { done(allowed); });
            return;
        }
        done(allowed);
    }
    bool hasActiveSession(uid_t uid) const override { return active.contains(uid); }
    bool allowAll = true;
    QSet<uid_t> managers;
    bool logindRuns = false;
    QSet<uid_t> active;
    QList<Caller> asked;
    bool holdAnswers = false;
    QList<std::function<void()>> held;
    int withdrawn = 0; // questions withdrawn while held
    bool holdAutoStarts = false;
    QList<std::function<void()>> heldAutoStarts;
};

class DaemonTest : public tovi::test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        options.socketPath = tempPath() + "/run/tunneld.sock";
        options.stateDir = tempPath() + "/state";
        options.runtimeDir = tempPath() + "/rt";
        options.stopGraceSeconds = 5;
        makeDaemon();
    }
    void TearDown() override {
        // The daemon answers what is still open as it ends, when a case that
        // failed half-way has left its locals behind.
        caseRuns.reset();
        daemon.reset();
        ToviTest::TearDown();
    }
    // `custom`: the daemon decides with this policy instead of the fake.
    void makeDaemon(std::unique_ptr<AccessPolicy> custom = nullptr) {
        // A fresh daemon keeps the policy the test set up.
        std::unique_ptr<FakeAccessPolicy> pol = copyOfPolicy();
        policy = custom ? nullptr : pol.get();
        daemon.reset();
        auto p = std::make_unique<FakeProvider>();
        provider = p.get();
        auto o = std::make_unique<FakeProvider>();
        o->id = QString::fromLatin1(kOpenVPNProviderId);
        o->claimsAll = true;
        o->isExclusive = true;
        openvpn = o.get();
        std::vector<std::unique_ptr<Provider>> list;
        list.push_back(std::move(p));
        list.push_back(std::move(o));
        daemon = std::make_unique<Daemon>(options, std::move(list),
                                          custom ? std::move(custom) : std::unique_ptr<AccessPolicy>(std::move(pol)));
        daemon->setMetricsInUse([this] {
            ++(QThread::currentThread() == QCoreApplication::instance()->thread() ? metricReadsOnLoop : metricReadsOffLoop);
            return kernelMetrics;
        });
        // The kernel's rules: other programs' and those of the sessions that hold a pair.
        daemon->setRuleReader([this]() -> std::optional<QSet<quint32>> {
            if (rulesUnreadable || rulesReadsLeft == 0)
                return std::nullopt;
            if (rulesReadsLeft > 0)
                --rulesReadsLeft;
            QSet<quint32> out = foreignRules;
            for (const FakeProvider *p : {provider, openvpn})
                for (const QPointer<FakeSession> &session : p->sessions)
                    if (session && !session->isFinished() && session->rulePriority() != 0)
                        out << session->rulePriority() << session->rulePriority() - 1;
            return out;
        });
        QObject::connect(daemon.get(), &Daemon::statusEvent, daemon.get(),
                         [this](uint uid, const QString &id, VpnStatus s) { events.append({uid, id, s}); });
        QString why;
        ASSERT_TRUE(daemon->start(&why)) << why.toStdString();
    }

    // Ends the daemon; the next makeDaemon() keeps its policy, which the
    // daemon owned.
    void stopDaemon() {
        keptPolicy = copyOfPolicy();
        policy = keptPolicy.get();
        daemon.reset();
    }
    std::unique_ptr<FakeAccessPolicy> copyOfPolicy() const {
        auto pol = std::make_unique<FakeAccessPolicy>();
        if (policy) {
            pol->allowAll = policy->allowAll;
            pol->managers = policy->managers;
            pol->logindRuns = policy->logindRuns;
            pol->active = policy->active;
        }
        return pol;
    }

    // Hands replies to `sink` while the case runs, and drops those that
    // come after.
    Daemon::Responder whileTheCaseRuns(std::function<void(QCborMap)> sink) const {
        return [runs = std::weak_ptr<bool>(caseRuns), sink = std::move(sink)](QCborMap r) {
            if (runs.lock())
                sink(std::move(r));
        };
    }

    // Runs one request to completion (the reply may come later).
    QCborMap call(uid_t uid, const QString &op, QCborMap args = {}) {
        args.insert(QStringLiteral("op"), op);
        // Shared: a reply that comes after this returns finds it still there.
        auto out = std::make_shared<std::optional<QCborMap>>();
        daemon->handle(uid, args, [out](QCborMap r) { *out = r; });
        settle();
        if (!*out) {
            // A save or removal answers once its file is written.
            daemon->store().waitForWrites();
            settle();
        }
        return out->value_or(QCborMap{});
    }
    QCborMap withConfig(const QString &id) {
        QCborMap m;
        m.insert(QStringLiteral("config"), id);
        return m;
    }
    QString save(uid_t uid, const QString &profileId, bool onDemand, const QString &wg = "[Interface]\n",
                 bool enabled = true, const FakeProvider *by = nullptr) {
        TunnelConfiguration c;
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = by ? by->id : provider->id;
        p.providerConfiguration = {{"wgConfig", wg}, {"profileId", profileId}};
        c.protocol = p;
        c.enabled = enabled;
        c.onDemandEnabled = onDemand;
        if (onDemand)
            c.onDemandRules = {OnDemandRule{}};
        QCborMap args;
        args.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
        if (savesSentAgoMs)
            args.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs() - *savesSentAgoMs);
        const QCborMap r = call(uid, "save", args);
        lastReply = r;
        return r.value("config").toMap().value("id").toString();
    }
    // polkit's held answers given, and what they bring about done: the
    // store's writes and any On-Demand start.
    void answerHeldPermissions() {
        for (const auto &answer : std::exchange(policy->held, {}))
            answer();
        settle();
        daemon->store().waitForWrites();
        advance(120);
        settle();
    }
    VpnStatus status(uid_t uid, const QString &id) {
        Tunnel *t = daemon->tunnel(uid, id);
        return t ? t->status() : VpnStatus::invalid;
    }
    QList<VpnStatus> statusesOf(const QString &id) const {
        QList<VpnStatus> out;
        for (const auto &e : events)
            if (e.id == id)
                out << e.status;
        return out;
    }

    struct Event {
        uint uid;
        QString id;
        VpnStatus status;
    };
    DaemonOptions options;
    std::unique_ptr<Daemon> daemon;
    FakeProvider *provider = nullptr;
    FakeProvider *openvpn = nullptr; // another provider, to save a running tunnel under
    FakeAccessPolicy *policy = nullptr;
    std::unique_ptr<FakeAccessPolicy> keptPolicy;
    QList<Event> events;
    // The metrics routes on the "machine" carry; nullopt: they cannot be read.
    std::optional<QSet<quint32>> kernelMetrics = QSet<quint32>{};
    // How often they were read, on the event loop and on a worker.
    std::atomic<int> metricReadsOnLoop = 0;
    std::atomic<int> metricReadsOffLoop = 0;
    QSet<quint32> foreignRules; // priorities of other programs' rules
    bool rulesUnreadable = false;
    int rulesReadsLeft = -1; // reads that succeed before the rules turn unreadable; -1: no end
    QCborMap lastReply;
    // When set, save() sends its saves as made this long ago.
    std::optional<qint64> savesSentAgoMs;
    uid_t currentUid = 0;
    std::shared_ptr<bool> caseRuns = std::make_shared<bool>(true);
};

} // namespace

TEST_F(DaemonTest, StartConnectsAndSecondStartIsQuiet) {
    const QString id = save(1000, "P1", false);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
    EXPECT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    EXPECT_EQ(provider->sessions.size(), 1);
    EXPECT_EQ(statusesOf(id), (QList<VpnStatus>{VpnStatus::connecting, VpnStatus::connected}));
}

TEST_F(DaemonTest, StopGoesThroughDisconnectingAndKillsAfterGrace) {
    const QString id = save(1000, "P1", false);
    call(1000, "start", withConfig(id));
    provider->stopHangs = true;
    call(1000, "stop", withConfig(id));
    EXPECT_EQ(status(1000, id), VpnStatus::disconnecting);
    QPointer<FakeSession> s = provider->last();
    advance(4.9);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->killed);
    advance(0.2);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    // With On-Demand off it stays down.
    advance(120);
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_EQ(provider->sessions.size(), 1);
}

TEST_F(DaemonTest, ASessionGoingDownByItselfIsKilledAfterGrace) {
    // A refused login: the session ends on its own, but its child does not exit.
    const QString id = save(1000, "P1", false);
    call(1000, "start", withConfig(id));
    QPointer<FakeSession> s = provider->last();
    s->goDown();
    EXPECT_EQ(status(1000, id), VpnStatus::disconnecting);
    advance(4.9);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->killed);
    advance(0.2);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_EQ(statusesOf(id).last(), VpnStatus::disconnected);
}

TEST_F(DaemonTest, StartDuringDisconnectingComesBackUp) {
    const QString id = save(1000, "P1", false);
    call(1000, "start", withConfig(id));
    provider->stopHangs = true;
    call(1000, "stop", withConfig(id));
    EXPECT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    advance(5.1);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
    EXPECT_EQ(provider->sessions.size(), 2);
}

TEST_F(DaemonTest, StartFailureEndsDisconnectedWithLastError) {
    const QString id = save(1000, "P1", false);
    provider->startMode = FakeProvider::Start::fail;
    call(1000, "start", withConfig(id));
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    const QCborMap e = call(1000, "lastError", withConfig(id));
    EXPECT_EQ(e.value("error").toMap().value("message").toString(), "setup failed");
    EXPECT_EQ(e.value("error").toMap().value("domain").toString(), "app.tovi.wireguard");
    // A later connection clears it.
    provider->startMode = FakeProvider::Start::connect;
    call(1000, "start", withConfig(id));
    EXPECT_TRUE(call(1000, "lastError", withConfig(id)).value("error").isNull());
}

TEST_F(DaemonTest, RefusalsOfStart) {
    const QString disabled = save(1000, "P1", false, "[Interface]\n", /*enabled*/ false);
    QCborMap r = call(1000, "start", withConfig(disabled));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_EQ(r.value("error").toMap().value("code").toInteger(), vpnerr::configurationDisabled);
    r = call(1000, "start", withConfig("no-such-id"));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_TRUE(provider->sessions.isEmpty());
}

TEST_F(DaemonTest, SaveRefusesInvalidProviderConfigurationAndUnknownProviders) {
    save(1000, "P1", false, "[Interface]\nPostUp = x\n");
    EXPECT_FALSE(lastReply.value("ok").toBool());
    EXPECT_TRUE(lastReply.value("error").toMap().value("message").toString().contains("PostUp"));
    TunnelConfiguration c;
    c.protocol = TunnelProviderProtocol{"com.example.other", "", {}};
    QCborMap args;
    args.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    EXPECT_FALSE(call(1000, "save", args).value("ok").toBool());
    EXPECT_TRUE(call(1000, "list").value("configs").toArray().isEmpty());
}

// The route bound holds wherever a configuration comes in: a save, a start
// of one saved before the bound was there, and a live update.
TEST_F(DaemonTest, TheRouteBoundHoldsAtSaveStartAndLiveUpdate) {
    provider->updatesByMessage = true;
    constexpr qsizetype bound = WireGuardProvider::kMaxAllowedIPs;
    auto routes = [](qsizetype n) {
        QStringList allowed;
        for (qsizetype i = 0; i < n; ++i)
            allowed << QStringLiteral("10.%1.%2.%3/32").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
        return QStringLiteral("[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = ") +
            allowed.join(", ") + "\n";
    };
    const QString atBound = routes(bound);
    const QString past = routes(bound + 1);
    const QString refusal = QStringLiteral("%1 AllowedIPs entries over all peers, at most %2 are allowed").arg(bound + 1).arg(bound);
    const QString older = save(1000, "OLD", false, past);
    ASSERT_FALSE(older.isEmpty());
    provider->wireGuardChecks = true;

    save(1000, "PAST", false, past);
    EXPECT_FALSE(lastReply.value("ok").toBool());
    EXPECT_TRUE(lastReply.value("error").toMap().value("message").toString().contains(refusal))
        << lastReply.value("error").toMap().value("message").toString().toStdString();

    const QCborMap started = call(1000, "start", withConfig(older));
    EXPECT_FALSE(started.value("ok").toBool());
    EXPECT_TRUE(started.value("error").toMap().value("message").toString().contains(refusal))
        << started.value("error").toMap().value("message").toString().toStdString();
    EXPECT_TRUE(provider->sessions.isEmpty());

    const QString id = save(1000, "AT", false, atBound);
    ASSERT_TRUE(lastReply.value("ok").toBool());
    ASSERT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    auto update = [&](const QString &text) {
        QCborMap args = withConfig(id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text.toUtf8());
        return call(1000, "message", args).value("reply").toByteArray();
    };
    const QByteArray refused = update(past);
    EXPECT_TRUE(refused.startsWith('\x00'));
    EXPECT_TRUE(QString::fromUtf8(refused).contains(refusal)) << refused.left(200).toStdString();
    EXPECT_TRUE(update(atBound).startsWith("echo:"));
}

TEST_F(DaemonTest, OnDemandStartsOnSaveAndRestartsWithBackoff) {
    const QString id = save(1000, "P1", true);
    advance(0.01);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);

    // Drops right after connecting: restarts after 1, 2, 4 s.
    const double delays[] = {1, 2, 4};
    for (double d : delays) {
        provider->last()->die(Error("app.tovi.wireguard", 13, "helper exited"));
        settle();
        EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
        const int before = provider->sessions.size();
        advance(d - 0.1);
        EXPECT_EQ(provider->sessions.size(), before) << "restarted before " << d << " s";
        advance(0.2);
        settle();
        EXPECT_EQ(provider->sessions.size(), before + 1) << "no restart after " << d << " s";
        EXPECT_EQ(status(1000, id), VpnStatus::connected);
    }
    // A session that stayed up 30 s resets the back-off.
    advance(31);
    provider->last()->die(Error("app.tovi.wireguard", 13, "helper exited"));
    settle();
    const int before = provider->sessions.size();
    advance(0.01);
    settle();
    EXPECT_EQ(provider->sessions.size(), before + 1);
}

TEST_F(DaemonTest, OnDemandRestartsAfterStopButNotOnceSwitchedOff) {
    const QString id = save(1000, "P1", true);
    advance(0.01);
    settle();
    call(1000, "stop", withConfig(id));
    advance(0.1);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
    EXPECT_EQ(provider->sessions.size(), 2);

    // What the app does: On-Demand off, then stop.
    TunnelConfiguration c = *tunnelproto::configFromCbor(lastReply.value("config").toMap());
    c.onDemandEnabled = false;
    c.onDemandRules.clear();
    QCborMap args;
    args.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    ASSERT_TRUE(call(1000, "save", args).value("ok").toBool());
    call(1000, "stop", withConfig(id));
    advance(120);
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_EQ(provider->sessions.size(), 2);
}

TEST_F(DaemonTest, OnDemandResumesWhenTheDaemonStarts) {
    const QString on = save(1000, "P1", true);
    const QString off = save(1000, "P2", false);
    settle();
    makeDaemon(); // a fresh daemon over the same store
    advance(0.01);
    settle();
    EXPECT_EQ(status(1000, on), VpnStatus::connected);
    EXPECT_EQ(status(1000, off), VpnStatus::disconnected);
}

TEST_F(DaemonTest, RemovalStopsTheTunnelAndEndsInvalid) {
    const QString id = save(1000, "P1", true);
    advance(0.01);
    settle();
    QPointer<FakeSession> s = provider->last();
    EXPECT_TRUE(call(1000, "remove", withConfig(id)).value("ok").toBool());
    EXPECT_EQ(statusesOf(id).last(), VpnStatus::invalid);
    EXPECT_TRUE(!s || s->stopCalled);
    advance(120);
    EXPECT_EQ(provider->sessions.size(), 1); // On-Demand does not bring it back
    EXPECT_FALSE(call(1000, "get", withConfig(id)).value("ok").toBool());
    EXPECT_FALSE(call(1000, "remove", withConfig(id)).value("ok").toBool());
}

TEST_F(DaemonTest, UsersSeeOnlyTheirOwnConfigurations) {
    const QString mine = save(1000, "P1", false);
    save(1001, "P9", false);
    const QCborArray list = call(1001, "list").value("configs").toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_NE(list.first().toMap().value("config").toMap().value("id").toString(), mine);
    for (const char *op : {"get", "start", "remove"})
        EXPECT_FALSE(call(1001, op, withConfig(mine)).value("ok").toBool()) << op;
    call(1001, "stop", withConfig(mine));
    EXPECT_TRUE(call(1001, "lastError", withConfig(mine)).value("error").isNull());
    EXPECT_TRUE(provider->sessions.isEmpty());
    EXPECT_EQ(call(1000, "list").value("configs").toArray().size(), 1);
    // Saving under a foreign id does not reach the other user's entry.
    TunnelConfiguration c;
    c.id = mine;
    QCborMap args;
    args.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    EXPECT_FALSE(call(1001, "save", args).value("ok").toBool());
}

TEST_F(DaemonTest, ProfileIdKeepsOneEntryAndStoreSurvivesRestart) {
    const QString a = save(1000, "P1", false);
    const QString b = save(1000, "P1", false, "[Interface]\n# second\n");
    const QString c = save(1000, "P2", false);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    makeDaemon();
    const QCborArray list = call(1000, "list").value("configs").toArray();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toMap().value("config").toMap().value("id").toString(), a); // stable order
    EXPECT_TRUE(list[0].toMap().value("config").toMap().value("protocol").toMap().value("config").toMap()
                    .value("wgConfig").toString().contains("second"));

    const QFileInfo file(options.stateDir + "/1000/configurations.json");
    ASSERT_TRUE(file.exists());
    EXPECT_EQ(int(file.permissions() & 0x0777), int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser) & 0x0777);
    EXPECT_FALSE(QFileInfo(options.stateDir + "/1000").permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup));
}

TEST_F(DaemonTest, MessagesAreAnsweredExactlyOnce) {
    const QString id = save(1000, "P1", false);
    call(1000, "start", withConfig(id));
    QCborMap args = withConfig(id);
    args.insert(QStringLiteral("data"), QByteArray("\x01"));
    QCborMap r = call(1000, "message", args);
    EXPECT_EQ(r.value("reply").toByteArray(), QByteArray("echo:\x01"));

    // Unanswered: the timeout answers "no reply"; a late answer is dropped.
    provider->holdMessages = true;
    int calls = 0;
    std::optional<QCborMap> got;
    daemon->handle(1000, [&] { QCborMap m = args; m.insert(QStringLiteral("op"), QStringLiteral("message")); return m; }(),
                   whileTheCaseRuns([&](QCborMap m) { ++calls; got = m; }));
    advance(Tunnel::messageTimeout + 0.1);
    ASSERT_EQ(calls, 1);
    EXPECT_TRUE(got->value("reply").isNull());
    provider->last()->held.first()(QByteArray("late"));
    EXPECT_EQ(calls, 1);

    // The session dies with a request out: answered at once.
    calls = 0;
    daemon->handle(1000, [&] { QCborMap m = args; m.insert(QStringLiteral("op"), QStringLiteral("message")); return m; }(),
                   whileTheCaseRuns([&](QCborMap m) { ++calls; got = m; }));
    provider->last()->die(Error("app.tovi.wireguard", 13, "gone"));
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(got->value("reply").isNull());

    // A stopped tunnel answers nothing.
    EXPECT_TRUE(call(1000, "message", args).value("reply").isNull());
}

// The daemon's own clock decides, not the test's: a moment well past or
// well ahead of it on the system's boot clock.
TEST_F(DaemonTest, AChangeItsSenderStoppedWaitingForIsRefusedAndChangesNothing) {
    provider->updatesByMessage = true;
    enum class Deadline { absent, past, ahead, malformed };
    enum class Kind { change, read };
    struct Case {
        const char *name;
        Kind kind;
        std::function<QCborMap(const QString &running, const QString &idle)> request;
    };
    auto message = [](const QString &id, const QByteArray &data) {
        QCborMap m;
        m.insert(QStringLiteral("op"), QStringLiteral("message"));
        m.insert(QStringLiteral("config"), id);
        m.insert(QStringLiteral("data"), data);
        return m;
    };
    auto withOp = [](const QString &op, const QString &id) {
        QCborMap m;
        m.insert(QStringLiteral("op"), op);
        m.insert(QStringLiteral("config"), id);
        return m;
    };
    const QList<Case> cases = {
        {"stop", Kind::change, [&](const QString &running, const QString &) { return withOp("stop", running); }},
        {"start", Kind::change, [&](const QString &, const QString &idle) { return withOp("start", idle); }},
        {"remove", Kind::change, [&](const QString &running, const QString &) { return withOp("remove", running); }},
        {"save switching On-Demand off", Kind::change,
         [&](const QString &running, const QString &) {
             TunnelConfiguration c = *daemon->store().get(currentUid, running);
             c.onDemandEnabled = false;
             c.onDemandRules.clear();
             QCborMap m;
             m.insert(QStringLiteral("op"), QStringLiteral("save"));
             m.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
             return m;
         }},
        {"live update", Kind::change,
         [&](const QString &running, const QString &) { return message(running, "\x03[Interface]\nAddress = 10.9.0.2/32\n"); }},
        {"list", Kind::read, [&](const QString &, const QString &) { return withOp("list", {}); }},
        {"get", Kind::read, [&](const QString &running, const QString &) { return withOp("get", running); }},
        {"lastError", Kind::read, [&](const QString &running, const QString &) { return withOp("lastError", running); }},
        {"hello", Kind::read, [&](const QString &, const QString &) { return withOp("hello", {}); }},
        {"counters message", Kind::read, [&](const QString &running, const QString &) { return message(running, "\x01"); }},
    };
    // What the user has: every stored configuration and its tunnel's state,
    // and what the running tunnel was handed.
    auto snapshot = [&](uid_t uid) {
        QStringList out;
        for (const TunnelConfiguration &c : daemon->store().list(uid))
            out << QString::fromUtf8(QCborValue(tunnelproto::configToCbor(c)).toCbor().toHex()) +
                       " " + vpnStatusName(status(uid, c.id));
        out << QString::number(provider->messages.size());
        return out;
    };
    uid_t uid = 3000;
    for (const Case &c : cases) {
        for (Deadline d : {Deadline::absent, Deadline::past, Deadline::ahead, Deadline::malformed}) {
            SCOPED_TRACE(std::string(c.name) + " deadline " + std::to_string(int(d)));
            currentUid = ++uid;
            const QString running = save(uid, "R", true);
            const QString idle = save(uid, "I", false);
            advance(0.01); // On-Demand's start
            settle();
            ASSERT_EQ(status(uid, running), VpnStatus::connected);
            const QStringList before = snapshot(uid);

            QCborMap request = c.request(running, idle);
            const qint64 now = tunnelproto::bootClockMs();
            const QString key = QLatin1String(tunnelproto::kDeadlineKey);
            if (d == Deadline::past)
                request.insert(key, now - 1000);
            else if (d == Deadline::ahead)
                request.insert(key, now + 600'000);
            else if (d == Deadline::malformed)
                request.insert(key, QStringLiteral("soon"));
            const QString op = request.take(QStringLiteral("op")).toString();
            const QCborMap reply = call(uid, op, request);

            const bool refused = c.kind == Kind::change && (d == Deadline::past || d == Deadline::malformed);
            if (refused) {
                EXPECT_EQ(snapshot(uid), before);
                const QString text = QStringLiteral("The request came after the app stopped waiting for it; "
                                                    "nothing was changed");
                if (op == QLatin1String("message")) {
                    // In the provider's own format, as any refused update.
                    EXPECT_EQ(reply.value("reply").toByteArray().at(0), '\x00');
                    if (d == Deadline::past)
                        EXPECT_EQ(reply.value("reply").toByteArray().mid(1), text.toUtf8());
                } else {
                    EXPECT_FALSE(reply.value("ok").toBool());
                    const Error e = tunnelproto::errorFromCbor(reply.value("error").toMap());
                    if (d == Deadline::past) {
                        // What the app reads as a service that did not answer.
                        EXPECT_EQ(e.code(), vpnerr::serviceUnavailable);
                        EXPECT_EQ(e.message(), text);
                    } else {
                        EXPECT_EQ(e.code(), vpnerr::protocolError);
                    }
                }
            } else {
                EXPECT_TRUE(reply.value("ok").toBool());
                if (c.kind == Kind::change)
                    EXPECT_NE(snapshot(uid), before);
                else if (op != QLatin1String("message"))
                    EXPECT_EQ(snapshot(uid), before);
                if (op == QLatin1String("message"))
                    EXPECT_TRUE(reply.value("reply").toByteArray().startsWith("echo:"));
            }
        }
    }
}

// A live update is answered with what became of it, however long its
// session takes, but no later than its sender waits: then it is given up,
// as changing nothing while its last check has not passed, else as being
// taken back. Other messages keep the daemon's own time-out.
TEST_F(DaemonTest, ALiveUpdateIsAnsweredWithItsOutcomeNoLaterThanItsDeadline) {
    provider->updatesByMessage = true;
    const QString id = save(1000, "P1", false);
    ASSERT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    settle();
    FakeSession *session = provider->last();
    const Tunnel *tunnel = daemon->tunnel(1000, id);
    provider->holdMessages = true;
    const QByteArray update = "\x03[Interface]\nAddress = 10.9.0.2/32\n";
    const QByteArray late =
        QByteArray(1, '\x00') + "The request came after the app stopped waiting for it; nothing was changed";
    const QByteArray takenBack =
        QByteArray(1, '\x00') + "The update did not finish before the app stopped waiting for it; it is taken back";
    struct Case {
        const char *name;
        QByteArray data;
        std::optional<double> deadline; // seconds from now
        bool passesCheck;               // before the clock runs
        double runFor;
        std::optional<QByteArray> daemonAnswer; // given while the session still works on it
        QByteArray sessionAnswer;
        std::optional<QByteArray> reply; // null: "no reply"
    };
    const QList<Case> cases{
        {"update without a deadline", update, std::nullopt, true, 3 * Tunnel::messageTimeout, std::nullopt,
         "echo:" + update, "echo:" + update},
        {"update done before its deadline", update, 20, true, 15, std::nullopt, "echo:" + update, "echo:" + update},
        {"update given up in its look-ups", update, 20, false, 20.5, late, QByteArray(1, '\x00') + "refused", late},
        {"update given up while it is applied", update, 20, true, 20.5, takenBack, QByteArray(1, '\x00') + "restored",
         takenBack},
        {"counters", "\x01", 600, false, Tunnel::messageTimeout + 0.1, QByteArray(), "late", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QCborMap m = withConfig(id);
        m.insert(QStringLiteral("op"), QStringLiteral("message"));
        m.insert(QStringLiteral("data"), c.data);
        if (c.deadline)
            m.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + qint64(*c.deadline * 1000));
        QList<QCborMap> replies;
        daemon->handle(1000, m, [&](QCborMap r) { replies << r; });
        ASSERT_EQ(session->held.size(), 1);
        if (c.passesCheck)
            ASSERT_FALSE(session->heldChecks.last()().has_value());
        advance(c.runFor);
        ASSERT_EQ(replies.size(), c.daemonAnswer ? 1 : 0);
        const bool givenUp = session->heldGivenUps.last()();
        EXPECT_EQ(givenUp, c.daemonAnswer && c.data == update);
        if (givenUp && !c.passesCheck) {
            const std::optional<Error> e = session->heldChecks.last()();
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->code(), vpnerr::serviceUnavailable);
        }
        // Half applied or being taken back, it still counts for other tunnels.
        EXPECT_EQ(tunnel->weighedProtocols().size(), c.passesCheck ? 2 : 1);
        session->held.takeLast()(c.sessionAnswer);
        session->heldChecks.removeLast();
        session->heldGivenUps.removeLast();
        settle();
        EXPECT_EQ(tunnel->weighedProtocols().size(), 1);
        ASSERT_EQ(replies.size(), 1);
        const QCborValue reply = replies.first().value("reply");
        if (c.reply)
            EXPECT_EQ(reply.toByteArray(), *c.reply);
        else
            EXPECT_TRUE(reply.isNull());
        const auto takenBackLogged = [this] {
            return syslog().texts().filter("it is taken back").size();
        };
        const qsizetype logged = takenBackLogged();
        advance(3600);
        EXPECT_EQ(replies.size(), 1);
        EXPECT_EQ(takenBackLogged(), logged) << "its time-out outlived its answer";
    }
}

// A message still waiting for its answer when its tunnel ends is answered
// then, and nothing of it stays behind: neither its time-out, whose closure
// holds the message, nor its reply handler.
TEST_F(DaemonTest, AMessagePendingWhenItsTunnelEndsLeavesNothingBehind) {
    provider->updatesByMessage = true;
    enum class End { stop, remove, sessionDies, daemonEnds };
    struct Case {
        const char *name;
        QByteArray data;
        End end;
    };
    const QByteArray update = "\x03[Interface]\n" + QByteArray(64 * 1024, '#') + "\n";
    const QList<Case> cases{
        {"live update, stopped", update, End::stop},
        {"live update, removed", update, End::remove},
        {"live update, session ended by itself", update, End::sessionDies},
        {"live update, daemon ended", update, End::daemonEnds},
        {"counters, stopped", "\x01", End::stop},
        {"counters, session ended by itself", "\x01", End::sessionDies},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        provider->holdMessages = false;
        const QString id = save(1000, QStringLiteral("P%1").arg(++n), false);
        ASSERT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
        settle();
        ASSERT_EQ(status(1000, id), VpnStatus::connected);
        const int timersBefore = clock().pendingTimers();
        provider->holdMessages = true;
        QCborMap m = withConfig(id);
        m.insert(QStringLiteral("op"), QStringLiteral("message"));
        m.insert(QStringLiteral("data"), c.data);
        // Far out: nothing but the tunnel's end answers it within the case.
        m.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + 20LL * 24 * 3600 * 1000);
        auto handler = std::make_shared<int>(0);
        std::weak_ptr<int> handlerAlive = handler;
        QList<QCborMap> replies;
        daemon->handle(1000, m, [&replies, handler](QCborMap r) { replies << r; });
        handler.reset();
        ASSERT_EQ(provider->last()->held.size(), 1);
        ASSERT_GT(clock().pendingTimers(), timersBefore);
        switch (c.end) {
        case End::stop: call(1000, "stop", withConfig(id)); break;
        case End::remove: call(1000, "remove", withConfig(id)); break;
        case End::sessionDies: provider->last()->die(Error("app.tovi.wireguard", 13, "helper exited")); break;
        case End::daemonEnds: stopDaemon(); break;
        }
        settle();
        ASSERT_EQ(replies.size(), 1);
        EXPECT_TRUE(replies.first().value("reply").isNull());
        EXPECT_EQ(clock().pendingTimers(), timersBefore);
        EXPECT_TRUE(handlerAlive.expired()) << "the reply handler outlives its answer";
        if (c.end == End::daemonEnds)
            makeDaemon();
    }
}

// A live update's look-ups, or a pause of the daemon, may outlast its
// sender's wait on the system's clock before the daemon's own timer comes
// round: its last check and the session's give-up go by the clock of the
// deadline.
TEST_F(DaemonTest, PastItsDeadlineALiveUpdateIsGivenUpByTheSystemsClockAlone) {
    provider->updatesByMessage = true;
    const QString id = save(1000, "P1", false);
    ASSERT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    settle();
    provider->holdMessages = true;
    QCborMap m = withConfig(id);
    m.insert(QStringLiteral("op"), QStringLiteral("message"));
    m.insert(QStringLiteral("data"), QByteArray("\x03[Interface]\n"));
    // Ahead by enough that a busy machine still takes it in time.
    const qint64 deadline = tunnelproto::bootClockMs() + 1000;
    m.insert(QLatin1String(tunnelproto::kDeadlineKey), deadline);
    daemon->handle(1000, m, [](QCborMap) {});
    settle();
    FakeSession *session = provider->last();
    ASSERT_EQ(session->heldChecks.size(), 1);
    EXPECT_FALSE(session->heldGivenUps.first()());
    while (tunnelproto::bootClockMs() <= deadline)
        QThread::msleep(50);
    EXPECT_TRUE(session->heldGivenUps.first()());
    const std::optional<Error> e = session->heldChecks.first()();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "The request came after the app stopped waiting for it; nothing was changed");
    EXPECT_EQ(daemon->tunnel(1000, id)->weighedProtocols().size(), 1);
}

// A permission answer can come after the sender stopped waiting: then too
// nothing changes.
TEST_F(DaemonTest, AChangeAllowedAfterItsSenderStoppedWaitingIsRefused) {
    policy->allowAll = false;
    policy->managers = {1000};
    const QString id = save(1000, "P1", false);
    policy->holdAnswers = true;
    QCborMap start = withConfig(id);
    start.insert(QStringLiteral("op"), QStringLiteral("start"));
    // Ahead by enough that a busy machine still takes it in time.
    const qint64 deadline = tunnelproto::bootClockMs() + 1000;
    start.insert(QLatin1String(tunnelproto::kDeadlineKey), deadline);
    std::optional<QCborMap> reply;
    daemon->handle(1000, start, whileTheCaseRuns([&](QCborMap r) { reply = r; }));
    settle();
    ASSERT_EQ(policy->held.size(), 1);
    // The system's clock, which the daemon reads, passes the moment.
    while (tunnelproto::bootClockMs() <= deadline)
        QThread::msleep(50);
    policy->held.takeFirst()();
    settle();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->value("ok").toBool());
    // The app still reads it: it gives up a little after the deadline it sends.
    EXPECT_EQ(tunnelproto::errorFromCbor(reply->value("error").toMap()).code(), vpnerr::permissionTimedOut);
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_TRUE(provider->sessions.isEmpty());
}

// A user's stop is carried out whenever it is read, its deadline or not, and
// switches On-Demand off with it; it ends only a run begun by what was sent
// before it, and a save after it is the newer wish, also across a restart.
TEST_F(DaemonTest, AUserStopEndsOnlyARunBegunBeforeItWasSent) {
    struct Case {
        const char *name;
        qint64 sentBeforeNowMs; // when the stop was sent, before it is read
        bool sentAfterSave;     // sent between the save and the run (overrides the above)
        bool late;              // its deadline, if any, has passed
        bool byProfile;         // sent before the app had read the configurations
        bool daemonRestarted;   // between the save and the run
        bool stops;
        bool onDemandOff;
    };
    const QList<Case> cases = {
        {"read at once", 0, false, false, false, false, true, true},
        {"read after its sender gave up", 0, false, true, false, false, true, true},
        {"naming the profile", 0, false, true, true, false, true, true},
        {"sent before the run and the save", 60'000, false, true, false, false, false, false},
        {"sent before the run and the save, read after a restart", 60'000, false, true, false, true, false, false},
        // On-Demand's run counts from the save that switched it on.
        {"sent before the run, after the save", 0, true, true, false, true, true, true},
    };
    uid_t uid = 4000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = save(uid, profile, true);
        const QString other = save(uid, QUuid::createUuid().toString(QUuid::WithoutBraces), true);
        const qint64 betweenSaveAndRun = tunnelproto::bootClockMs();
        if (c.daemonRestarted) {
            // The run begins on a later millisecond than the stop was sent.
            QThread::msleep(2);
            makeDaemon();
        }
        advance(0.01); // On-Demand's start
        settle();
        ASSERT_EQ(status(uid, id), VpnStatus::connected);
        ASSERT_EQ(status(uid, other), VpnStatus::connected);

        QCborMap stop;
        if (c.byProfile)
            stop.insert(QStringLiteral("profile"), profile.toUpper());
        else
            stop.insert(QStringLiteral("config"), id);
        const qint64 now = tunnelproto::bootClockMs();
        stop.insert(QLatin1String(tunnelproto::kSentAtKey), c.sentAfterSave ? betweenSaveAndRun : now - c.sentBeforeNowMs);
        stop.insert(QLatin1String(tunnelproto::kDeadlineKey), c.late ? now - 1000 : now + 600'000);
        stop.insert(QStringLiteral("onDemand"), false);
        EXPECT_TRUE(call(uid, "stop", stop).value("ok").toBool());
        advance(120); // long enough for any On-Demand restart
        settle();
        EXPECT_EQ(status(uid, id), c.stops ? VpnStatus::disconnected : VpnStatus::connected);
        EXPECT_EQ(daemon->store().get(uid, id)->onDemandEnabled, !c.onDemandOff);
        // Nothing else of the user's changes.
        EXPECT_EQ(status(uid, other), VpnStatus::connected);
        EXPECT_TRUE(daemon->store().get(uid, other)->onDemandEnabled);
        if (c.daemonRestarted) {
            // What the store wrote survives the next start.
            makeDaemon();
            EXPECT_EQ(daemon->store().get(uid, id)->onDemandEnabled, !c.onDemandOff);
        }
    }
}

TEST_F(DaemonTest, AUserStopLeavesAStartAskedForAfterIt) {
    const QString id = save(1000, "P1", false);
    call(1000, "start", withConfig(id));
    provider->stopHangs = true;
    call(1000, "stop", withConfig(id));
    ASSERT_EQ(status(1000, id), VpnStatus::disconnecting);
    // A new start while the old run goes down, then an older stop.
    call(1000, "start", withConfig(id));
    QCborMap stop = withConfig(id);
    stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs() - 600'000);
    EXPECT_TRUE(call(1000, "stop", stop).value("ok").toBool());
    advance(options.stopGraceSeconds + 0.1);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
    EXPECT_EQ(provider->sessions.size(), 2);

    QCborMap bad = withConfig(id);
    bad.insert(QLatin1String(tunnelproto::kSentAtKey), QStringLiteral("soon"));
    const QCborMap reply = call(1000, "stop", bad);
    EXPECT_FALSE(reply.value("ok").toBool());
    EXPECT_EQ(tunnelproto::errorFromCbor(reply.value("error").toMap()).code(), vpnerr::protocolError);
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
}

// Nobody is shown a permission prompt for a change its sender no longer waits for.
// The stop is older than the queued start but newer than the run it ends:
// only that run goes, and the start behind it still comes.
TEST_F(DaemonTest, AUserStopReadWhileARestartIsQueuedLetsTheRestartCome) {
    const QString id = save(1000, "P1", false);
    ASSERT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    settle();
    // Milliseconds apart on the boot clock: run, stop sent, start asked for.
    QThread::msleep(2);
    const qint64 sentAt = tunnelproto::bootClockMs();
    QThread::msleep(2);
    provider->stopHangs = true;
    call(1000, "stop", withConfig(id));
    call(1000, "start", withConfig(id));
    ASSERT_EQ(status(1000, id), VpnStatus::disconnecting);
    QCborMap stop = withConfig(id);
    stop.insert(QLatin1String(tunnelproto::kSentAtKey), sentAt);
    EXPECT_TRUE(call(1000, "stop", stop).value("ok").toBool());
    advance(options.stopGraceSeconds + 0.1);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
    EXPECT_EQ(provider->sessions.size(), 2);
}

namespace {
QCborMap withSentAt(QCborMap request, std::optional<qint64> sentAt) {
    if (sentAt)
        request.insert(QLatin1String(tunnelproto::kSentAtKey), *sentAt);
    return request;
}
QCborMap onDemandSave(const QString &id, const QString &profile) {
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    p.providerConfiguration = {{"wgConfig", "[Interface]\n"}, {"profileId", profile}};
    c.id = id;
    c.protocol = p;
    c.enabled = true;
    c.onDemandEnabled = true;
    c.onDemandRules = {OnDemandRule{}};
    QCborMap m;
    m.insert(QStringLiteral("op"), QStringLiteral("save"));
    m.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    return m;
}
int errorCode(const QCborMap &reply) { return int(tunnelproto::errorFromCbor(reply.value("error").toMap()).code()); }
QString errorMessage(const QCborMap &reply) { return reply.value("error").toMap().value("message").toString(); }
} // namespace

// A user's stop ends every start, and every save that switched On-Demand
// on, sent before it: one still waiting (for permission, the start hold) is
// answered as cancelled at once and never carried out, one carried out just
// before (a paused daemon reads both on resume) is ended, On-Demand off.
// On one connection what was read first was sent first; across connections
// the send times decide. What was sent after the stop stays.
TEST_F(DaemonTest, AUsersStopEndsTheStartsAndOnDemandSwitchesSentBeforeIt) {
    enum class What { start, onDemandSave };
    enum class Wait { permission, hold, none };
    struct Case {
        const char *name;
        What what;
        Wait wait;
        std::optional<qint64> sentAgoMs; // the request's sentAt, before it is read; none: without
        bool stopOnItsConnection;        // else an in-process call of no connection
        std::optional<qint64> stopSentAgoMs;
        bool cancelled; // answered so, at once
        bool up;        // at the end; On-Demand is on then, for a save
        bool stopSwitchesOnDemandOff = true;
    };
    const QList<Case> cases{
        {"start waiting for permission, the stop on its connection", What::start, Wait::permission, std::nullopt, true,
         3000, true, false},
        {"On-Demand save waiting for permission, the stop on its connection", What::onDemandSave, Wait::permission,
         5000, true, 3000, true, false},
        {"start waiting, a stop elsewhere sent after it", What::start, Wait::permission, 5000, false, 3000, true, false},
        {"start waiting, a stop elsewhere sent before it", What::start, Wait::permission, 3000, false, 5000, false, true},
        {"start without sentAt waiting, a stop elsewhere sent after it was read", What::start, Wait::permission,
         std::nullopt, false, 0, true, false},
        {"start sent in the future waiting, a stop elsewhere", What::start, Wait::permission, -60'000, false, 0, true,
         false},
        {"start waiting, a stop elsewhere without sentAt", What::start, Wait::permission, 5000, false, std::nullopt,
         true, false},
        {"On-Demand save waiting, a stop elsewhere sent before it", What::onDemandSave, Wait::permission, 3000, false,
         5000, false, true},
        // Its On-Demand would bring the tunnel back anyway.
        {"On-Demand save waiting, the stop on its connection leaves On-Demand on", What::onDemandSave,
         Wait::permission, 5000, true, 3000, false, true, false},
        {"start held, the stop on its connection", What::start, Wait::hold, std::nullopt, true, 3000, true, false},
        {"start held, a stop elsewhere sent before it", What::start, Wait::hold, 3000, false, 5000, false, true},
        {"start carried out, then the stop of its connection", What::start, Wait::none, 5000, true, 3000, false, false},
        {"On-Demand save carried out and run, then the stop of its connection", What::onDemandSave, Wait::none, 5000,
         true, 3000, false, false},
        {"On-Demand save carried out and run, a stop elsewhere sent before it", What::onDemandSave, Wait::none, 3000,
         false, 5000, false, true},
    };
    // The configuration was saved long before what each case sends.
    savesSentAgoMs = 60'000;
    policy->allowAll = false;
    uid_t uid = 7000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        options.startHoldSeconds = c.wait == Wait::hold ? 0.2 : 0;
        makeDaemon();
        policy->managers = {uid};
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = save(uid, profile, false);
        ASSERT_FALSE(id.isEmpty());
        policy->holdAnswers = c.wait == Wait::permission;
        const quint64 connection = 1;

        const qint64 now = tunnelproto::bootClockMs();
        QCborMap request = c.what == What::start ? withConfig(id) : onDemandSave(id, profile);
        if (c.what == What::start)
            request.insert(QStringLiteral("op"), QStringLiteral("start"));
        request = withSentAt(request, c.sentAgoMs ? std::optional(now - *c.sentAgoMs) : std::nullopt);
        request.insert(QLatin1String(tunnelproto::kDeadlineKey), now + 600'000);
        std::optional<QCborMap> reply;
        daemon->handle(Caller{uid, 0}, request, whileTheCaseRuns([&](QCborMap r) { reply = r; }), connection);
        settle();
        daemon->store().waitForWrites();
        advance(0.01); // On-Demand's start
        settle();
        ASSERT_EQ(reply.has_value(), c.wait == Wait::none);
        ASSERT_EQ(status(uid, id), c.wait == Wait::none ? VpnStatus::connected : VpnStatus::disconnected);

        QCborMap stop = withConfig(id);
        stop.insert(QStringLiteral("op"), QStringLiteral("stop"));
        if (c.stopSwitchesOnDemandOff)
            stop.insert(QStringLiteral("onDemand"), false);
        stop = withSentAt(stop, c.stopSentAgoMs ? std::optional(tunnelproto::bootClockMs() - *c.stopSentAgoMs)
                                                : std::nullopt);
        std::optional<QCborMap> stopped;
        daemon->handle(Caller{uid, 0}, stop, whileTheCaseRuns([&](QCborMap r) { stopped = r; }),
                       c.stopOnItsConnection ? connection : 0);
        settle();
        daemon->store().waitForWrites();
        settle();
        ASSERT_TRUE(stopped);
        EXPECT_TRUE(stopped->value("ok").toBool());
        if (c.cancelled) {
            ASSERT_TRUE(reply) << "not answered at once";
            EXPECT_EQ(errorCode(*reply), vpnerr::requestCancelled);
            EXPECT_EQ(errorMessage(*reply), "A stop sent after this request cancelled it");
        }
        // The permission, or the hold, ends later: nothing comes of a cancelled one.
        for (const auto &answer : std::exchange(policy->held, {}))
            answer();
        QElapsedTimer held;
        held.start();
        while (c.wait == Wait::hold && (!reply || held.elapsed() < 400) && held.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
        daemon->store().waitForWrites();
        advance(120); // any On-Demand restart
        settle();
        ASSERT_TRUE(reply);
        if (!c.cancelled)
            EXPECT_TRUE(reply->value("ok").toBool()) << errorMessage(*reply).toStdString();
        EXPECT_EQ(status(uid, id), c.up ? VpnStatus::connected : VpnStatus::disconnected);
        EXPECT_EQ(daemon->store().get(uid, id)->onDemandEnabled, c.up && c.what == What::onDemandSave);
        if (c.cancelled)
            EXPECT_FALSE(statusesOf(id).contains(VpnStatus::connecting)) << "it started";
    }
}

// A first connect saves a configuration the daemon does not hold yet: the
// user's stop names it by profile (the app has no id for it), and still ends
// the save that waits for permission.
TEST_F(DaemonTest, AStopByProfileEndsTheFirstSaveOfItsConfigurationStillWaiting) {
    policy->allowAll = false;
    const uid_t uid = 7301;
    policy->managers = {uid};
    policy->holdAnswers = true;
    const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 now = tunnelproto::bootClockMs();
    std::optional<QCborMap> reply;
    daemon->handle(Caller{uid, 0}, withSentAt(onDemandSave({}, profile), now - 3000),
                   whileTheCaseRuns([&](QCborMap r) { reply = r; }), 1);
    settle();
    ASSERT_FALSE(reply) << "it did not wait for permission";

    QCborMap stop;
    stop.insert(QStringLiteral("op"), QStringLiteral("stop"));
    stop.insert(QStringLiteral("profile"), profile);
    stop.insert(QStringLiteral("onDemand"), false);
    std::optional<QCborMap> stopped;
    daemon->handle(Caller{uid, 0}, withSentAt(stop, now - 1000), whileTheCaseRuns([&](QCborMap r) { stopped = r; }), 2);
    settle();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(reply) << "not answered at once";
    EXPECT_EQ(errorCode(*reply), vpnerr::requestCancelled);

    answerHeldPermissions();
    EXPECT_TRUE(daemon->store().list(uid).isEmpty()) << "the save was carried out";
    EXPECT_TRUE(events.isEmpty()) << "a tunnel started";
}

// A save that needs no permission (On-Demand off, as a disconnect writes it)
// is carried out while an On-Demand-on save sent before it still waits: the
// later one stands, and the waiting one is answered as cancelled at once.
TEST_F(DaemonTest, AnOnDemandSaveStillWaitingIsReplacedByASaveSentAfterIt) {
    struct Case {
        const char *name;
        bool offOnItsConnection;  // else an in-process call of no connection
        qint64 offSentAgoMs;      // the waiting save was sent 3000 ms ago
        bool replaced;
    };
    const QList<Case> cases{
        {"On-Demand off on its connection", true, 1000, true},
        {"On-Demand off elsewhere, sent after it", false, 1000, true},
        {"On-Demand off elsewhere, sent before it", false, 5000, false},
    };
    // The configuration was saved long before what each case sends.
    savesSentAgoMs = 60'000;
    policy->allowAll = false;
    uid_t uid = 7200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        makeDaemon();
        policy->managers = {uid};
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = save(uid, profile, false);
        ASSERT_FALSE(id.isEmpty());
        policy->holdAnswers = true;
        const quint64 connection = 1;
        const qint64 now = tunnelproto::bootClockMs();

        std::optional<QCborMap> reply;
        daemon->handle(Caller{uid, 0}, withSentAt(onDemandSave(id, profile), now - 3000),
                       whileTheCaseRuns([&](QCborMap r) { reply = r; }), connection);
        settle();
        ASSERT_FALSE(reply) << "it did not wait for permission";

        QCborMap off = onDemandSave(id, profile);
        QCborMap config = off.value(QStringLiteral("config")).toMap();
        config.insert(QStringLiteral("onDemand"), false);
        off.insert(QStringLiteral("config"), config);
        std::optional<QCborMap> offReply;
        daemon->handle(Caller{uid, 0}, withSentAt(off, now - c.offSentAgoMs),
                       whileTheCaseRuns([&](QCborMap r) { offReply = r; }), c.offOnItsConnection ? connection : 0);
        settle();
        daemon->store().waitForWrites();
        settle();
        ASSERT_TRUE(offReply);
        EXPECT_TRUE(offReply->value("ok").toBool()) << errorMessage(*offReply).toStdString();
        if (c.replaced) {
            ASSERT_TRUE(reply) << "not answered at once";
            EXPECT_EQ(errorCode(*reply), vpnerr::requestCancelled);
            EXPECT_EQ(errorMessage(*reply), "A save sent after this request replaced it");
        }
        answerHeldPermissions();
        ASSERT_TRUE(reply);
        EXPECT_EQ(daemon->store().get(uid, id)->onDemandEnabled, !c.replaced);
        EXPECT_EQ(status(uid, id), c.replaced ? VpnStatus::disconnected : VpnStatus::connected);
        if (c.replaced)
            EXPECT_FALSE(statusesOf(id).contains(VpnStatus::connecting)) << "it started";
    }
}

// What began the run, or is queued to, counts from when it was sent: a
// start queued behind a stop, and an On-Demand restart, both sent (or
// switched on) before a user's stop read later, are ended by it.
TEST_F(DaemonTest, AUsersStopEndsAQueuedStartAndAnOnDemandRestartSentBeforeIt) {
    enum class Run { queuedStart, onDemandRetry };
    for (const Run run : {Run::queuedStart, Run::onDemandRetry}) {
        SCOPED_TRACE(run == Run::queuedStart ? "queued start" : "On-Demand retry");
        const uid_t uid = run == Run::queuedStart ? 7101 : 7102;
        const qint64 now = tunnelproto::bootClockMs();
        QString id;
        if (run == Run::queuedStart) {
            id = save(uid, "Q", false);
            ASSERT_TRUE(call(uid, "start", withSentAt(withConfig(id), now - 10'000)).value("ok").toBool());
            provider->stopHangs = true;
            call(uid, "stop", withSentAt(withConfig(id), now - 8000));
            ASSERT_EQ(status(uid, id), VpnStatus::disconnecting);
            EXPECT_TRUE(call(uid, "start", withSentAt(withConfig(id), now - 5000)).value("ok").toBool());
        } else {
            const qsizetype before = provider->sessions.size();
            QCborMap request = withSentAt(onDemandSave({}, "R"), now - 5000);
            request.remove(QStringLiteral("op"));
            id = call(uid, "save", request).value("config").toMap().value("id").toString();
            ASSERT_FALSE(id.isEmpty());
            advance(0.01);
            settle();
            ASSERT_EQ(status(uid, id), VpnStatus::connected);
            // It fails and On-Demand tries again before the stop is read.
            provider->last()->die(Error("app.tovi.wireguard", 13, "helper exited"));
            settle();
            advance(1.1);
            settle();
            ASSERT_EQ(status(uid, id), VpnStatus::connected);
            ASSERT_EQ(provider->sessions.size(), before + 2);
        }
        const qsizetype sessions = provider->sessions.size();
        QCborMap stop = withSentAt(withConfig(id), now - 3000);
        stop.insert(QStringLiteral("onDemand"), false);
        EXPECT_TRUE(call(uid, "stop", stop).value("ok").toBool());
        advance(options.stopGraceSeconds + 120);
        settle();
        EXPECT_EQ(status(uid, id), VpnStatus::disconnected);
        EXPECT_EQ(provider->sessions.size(), sessions);
        EXPECT_FALSE(daemon->store().get(uid, id)->onDemandEnabled);
        provider->stopHangs = false;
    }
}

// A restarted daemon counts On-Demand from when its save was sent, not from
// when it was carried out: a stop sent in between, read after the restart,
// ends its run and switches it off.
TEST_F(DaemonTest, ARestartedDaemonCountsOnDemandFromWhenItsSaveWasSent) {
    const qint64 now = tunnelproto::bootClockMs();
    QCborMap request = withSentAt(onDemandSave({}, "P"), now - 5000);
    request.remove(QStringLiteral("op"));
    const QString id = call(1000, "save", request).value("config").toMap().value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    makeDaemon();
    advance(0.01); // On-Demand's start
    settle();
    ASSERT_EQ(status(1000, id), VpnStatus::connected);
    QCborMap stop = withSentAt(withConfig(id), now - 3000);
    stop.insert(QStringLiteral("onDemand"), false);
    EXPECT_TRUE(call(1000, "stop", stop).value("ok").toBool());
    advance(120);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_FALSE(daemon->store().get(1000, id)->onDemandEnabled);
}

// A stop read already cancels a start sent before it that comes later (from
// another connection); a start sent after it, as a relaunched app's Connect
// after a stop its previous run owed, runs.
TEST_F(DaemonTest, AStartComingAfterAStopRunsOnlyWhenSentAfterIt) {
    struct Case {
        const char *name;
        qint64 startSentAgoMs;
        bool runs;
    };
    const Case cases[] = {
        {"sent after the stop", 0, true},
        {"sent before the stop", 5000, false},
    };
    uid_t uid = 7200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        const QString id = save(uid, "P", false);
        const qint64 now = tunnelproto::bootClockMs();
        QCborMap stop = withSentAt(withConfig(id), now - 3000);
        stop.insert(QStringLiteral("op"), QStringLiteral("stop"));
        stop.insert(QStringLiteral("onDemand"), false);
        std::optional<QCborMap> stopped;
        daemon->handle(Caller{uid, 0}, stop, whileTheCaseRuns([&](QCborMap r) { stopped = r; }), 1);
        settle();
        ASSERT_TRUE(stopped && stopped->value("ok").toBool());
        QCborMap start = withSentAt(withConfig(id), tunnelproto::bootClockMs() - c.startSentAgoMs);
        start.insert(QStringLiteral("op"), QStringLiteral("start"));
        std::optional<QCborMap> reply;
        daemon->handle(Caller{uid, 0}, start, whileTheCaseRuns([&](QCborMap r) { reply = r; }), 2);
        settle();
        ASSERT_TRUE(reply);
        if (c.runs)
            EXPECT_TRUE(reply->value("ok").toBool()) << errorMessage(*reply).toStdString();
        else
            EXPECT_EQ(errorCode(*reply), vpnerr::requestCancelled);
        EXPECT_EQ(status(uid, id), c.runs ? VpnStatus::connected : VpnStatus::disconnected);
    }
}

// A start or save carrying sentAt still honours its deadline; a sentAt that
// is not an integer is refused.
TEST_F(DaemonTest, AStartOrSaveCarryingItsSendTimeKeepsItsDeadline) {
    policy->allowAll = false;
    policy->managers = {1000};
    const QString id = save(1000, "P1", false);
    policy->asked.clear();
    struct Case {
        const char *name;
        QCborMap request;
        QCborValue sentAt;
        qint64 deadlineAheadMs;
        int code;
    };
    QCborMap start = withConfig(id);
    start.insert(QStringLiteral("op"), QStringLiteral("start"));
    const QCborMap save = onDemandSave(id, "P1");
    const qint64 now = tunnelproto::bootClockMs();
    const QList<Case> cases{
        {"late start", start, now - 5000, -1000, vpnerr::serviceUnavailable},
        {"late On-Demand save", save, now - 5000, -1000, vpnerr::serviceUnavailable},
        {"start sent at no integer", start, QStringLiteral("soon"), 600'000, vpnerr::protocolError},
        {"save sent at no integer", save, 1.5, 600'000, vpnerr::protocolError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QCborMap request = c.request;
        request.insert(QLatin1String(tunnelproto::kSentAtKey), c.sentAt);
        request.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + c.deadlineAheadMs);
        const QCborMap reply = call(1000, request.value("op").toString(), request);
        EXPECT_FALSE(reply.value("ok").toBool());
        EXPECT_EQ(errorCode(reply), c.code);
    }
    EXPECT_TRUE(policy->asked.isEmpty());
    EXPECT_TRUE(provider->sessions.isEmpty());
    EXPECT_FALSE(daemon->store().get(1000, id)->onDemandEnabled);
}

// When a user last saved a configuration is kept beside it on disk, not in
// what the app reads back, and only for the boot that wrote it: the boot
// clock starts again at every boot. A file without it (an older daemon's)
// reads as ever.
TEST_F(DaemonTest, TheSaveTimeIsKeptBesideTheConfigurationForThisBoot) {
    enum class File { asWritten, otherBoot, olderDaemon };
    struct Case {
        const char *name;
        File file;
        bool onDemandOff; // by a stop sent before the save
    };
    const QList<Case> cases{
        {"as written", File::asWritten, false},
        {"written in another boot", File::otherBoot, true},
        {"written by an older daemon", File::olderDaemon, true},
    };
    uid_t uid = 5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        const QString id = save(uid, "P", true);
        const QCborMap saved = call(uid, "get", withConfig(id)).value("config").toMap();
        const QString path = daemon->store().userFile(uid);
        stopDaemon();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        f.close();
        ASSERT_EQ(root.value("saved").toObject().value("boot").toString().size(), 36) << "no boot id beside it";
        ASSERT_GT(root.value("saved").toObject().value("at").toObject().value(id).toInteger(), 0);
        ASSERT_EQ(root.value("configurations").toArray().size(), 1);
        if (c.file == File::otherBoot) {
            QJsonObject times = root.value("saved").toObject();
            times.insert("boot", QUuid::createUuid().toString(QUuid::WithoutBraces));
            root.insert("saved", times);
        } else if (c.file == File::olderDaemon) {
            root.remove("saved");
        }
        ASSERT_TRUE(writeFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Compact)));
        makeDaemon();
        // The app reads back what it saved, nothing more.
        EXPECT_EQ(call(uid, "get", withConfig(id)).value("config").toMap(), saved);
        advance(0.01);
        settle();
        ASSERT_EQ(status(uid, id), VpnStatus::connected);
        QCborMap stop = withConfig(id);
        stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs() - 60'000);
        stop.insert(QStringLiteral("onDemand"), false);
        EXPECT_TRUE(call(uid, "stop", stop).value("ok").toBool());
        EXPECT_EQ(daemon->store().get(uid, id)->onDemandEnabled, !c.onDemandOff);
        // The daemon's own save of On-Demand off is no save of the user's.
        if (c.file == File::asWritten)
            continue;
        makeDaemon();
        EXPECT_FALSE(daemon->store().get(uid, id)->onDemandEnabled);
        EXPECT_EQ(daemon->store().savedAtMs(uid, id), 0);
    }
}

TEST_F(DaemonTest, ALateChangeIsRefusedBeforeAnyPermissionIsAsked) {
    policy->allowAll = false;
    policy->managers = {1000};
    const QString id = save(1000, "P1", false);
    policy->asked.clear();
    QCborMap start = withConfig(id);
    start.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() - 1000);
    const QCborMap reply = call(1000, "start", start);
    EXPECT_FALSE(reply.value("ok").toBool());
    EXPECT_EQ(tunnelproto::errorFromCbor(reply.value("error").toMap()).code(), vpnerr::serviceUnavailable);
    EXPECT_TRUE(policy->asked.isEmpty());
    EXPECT_TRUE(provider->sessions.isEmpty());
}

TEST_F(DaemonTest, ExclusiveProviderStopsItsOtherTunnel) {
    provider->isExclusive = true;
    const QString a = save(1000, "P1", false);
    const QString b = save(1000, "P2", false);
    call(1000, "start", withConfig(a));
    call(1000, "start", withConfig(b));
    settle();
    EXPECT_EQ(status(1000, a), VpnStatus::disconnected);
    EXPECT_EQ(status(1000, b), VpnStatus::connected);
}

TEST_F(DaemonTest, ConcurrentTunnelsGetTheirOwnInterfaces) {
    const QString a = save(1000, "P1", false);
    const QString b = save(1000, "P2", false);
    call(1000, "start", withConfig(a));
    call(1000, "start", withConfig(b));
    ASSERT_EQ(provider->sessions.size(), 2);
    EXPECT_NE(provider->sessions[0]->params.interfaceName, provider->sessions[1]->params.interfaceName);
    EXPECT_EQ(status(1000, a), VpnStatus::connected);
    EXPECT_EQ(status(1000, b), VpnStatus::connected);
}

// Two tunnels routing one destination keep both routes apart by their
// metrics, and their rules by priority: each is held while its session
// runs. The lowest free metric comes first, so the first holder keeps the
// destination while both run; a later full tunnel's rules go above the
// earlier one's, as rules added without a priority would.
TEST_F(DaemonTest, RunningTunnelsHoldRouteMetricsAndRulePrioritiesOfTheirOwn) {
    // Full tunnels: only those hold rule priorities.
    provider->claimFromText = true;
    const QString full = "[Interface]\n[Peer]\nAllowedIPs = 0.0.0.0/0\n";
    const QString a = save(1000, "P1", false, full);
    const QString b = save(1000, "P2", false, full);
    const QString c = save(1000, "P3", false, full);
    auto placeOf = [&](const QString &id) {
        for (qsizetype i = provider->sessions.size() - 1; i >= 0; --i)
            if (provider->sessions[i]->params.configId == id)
                return std::pair(provider->sessions[i]->params.routeMetric, provider->sessions[i]->rulePriority());
        return std::pair(0u, 0u);
    };
    call(1000, "start", withConfig(a));
    call(1000, "start", withConfig(b));
    EXPECT_EQ(placeOf(a), std::pair(Daemon::kFirstRouteMetric, Daemon::kHighestRulePriority));
    EXPECT_EQ(placeOf(b), std::pair(Daemon::kFirstRouteMetric + 1, Daemon::kHighestRulePriority - 2));

    // The first one's go back when its session ends; the next start takes
    // its metric, and rules below every held one's.
    call(1000, "stop", withConfig(a));
    settle();
    ASSERT_EQ(status(1000, a), VpnStatus::disconnected);
    call(1000, "start", withConfig(c));
    EXPECT_EQ(placeOf(c), std::pair(Daemon::kFirstRouteMetric, Daemon::kHighestRulePriority - 4));

    // A killed session gives its own back too.
    provider->stopHangs = true;
    call(1000, "stop", withConfig(b));
    advance(6);
    settle();
    ASSERT_EQ(status(1000, b), VpnStatus::disconnected);
    provider->stopHangs = false;
    call(1000, "start", withConfig(a));
    EXPECT_EQ(placeOf(a), std::pair(Daemon::kFirstRouteMetric + 1, Daemon::kHighestRulePriority - 6));
}

// The metric of a running session, 0 when it has none.
static quint32 metricOf(const QList<QPointer<FakeSession>> &sessions, const QString &id) {
    for (qsizetype i = sessions.size() - 1; i >= 0; --i)
        if (sessions[i] && sessions[i]->params.configId == id)
            return sessions[i]->params.routeMetric;
    return 0;
}

static QString errorText(const QCborMap &reply) { return reply.value("error").toMap().value("message").toString(); }

// Of the metrics free in the daemon's books, the lowest that no route on the
// machine carries is handed out first. Routes never keep a start out: when
// every free number is carried (one openvpn session's routes at 1..99, as
// its profile or server may put them), or what routes carry cannot be read,
// the lowest free one is handed out, to another user and to root alike.
TEST_F(DaemonTest, MetricsNoRouteCarriesComeFirstAndRoutesKeepNoStartOut) {
    const QString a = save(1000, "P1", false);
    const QString b = save(1001, "P2", false);
    kernelMetrics = QSet<quint32>{1, 2, 4, 100, 1024};
    call(1000, "start", withConfig(a));
    call(1001, "start", withConfig(b));
    EXPECT_EQ(metricOf(provider->sessions, a), 3u);
    EXPECT_EQ(metricOf(provider->sessions, b), 5u);

    // Given back by the other program, the lowest comes first again.
    kernelMetrics = QSet<quint32>{};
    call(1000, "stop", withConfig(a));
    settle();
    call(1000, "start", withConfig(a));
    EXPECT_EQ(metricOf(provider->sessions, a), 1u);

    // The books hold 1 and 5. Each case: root's On-Demand start, another
    // user's start and root's start, in that order.
    struct Case {
        const char *what;
        std::optional<QSet<quint32>> carried;
        quint32 onDemand, user, root; // the metrics they get
    };
    QSet<quint32> every;
    for (quint32 m = Daemon::kFirstRouteMetric; m < Daemon::kFirstRouteMetric + Daemon::kRouteMetrics; ++m)
        every.insert(m);
    const Case cases[] = {{"every metric carried", every, 2, 3, 4}, {"unreadable", std::nullopt, 6, 7, 8}};
    uid_t user = 1002;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kernelMetrics = c.carried;
        const QString od = save(0, QStringLiteral("OD%1").arg(user), true);
        advance(0.01);
        settle();
        EXPECT_EQ(status(0, od), VpnStatus::connected);
        const QString theirs = save(user, QStringLiteral("U%1").arg(user), false);
        EXPECT_TRUE(call(user, "start", withConfig(theirs)).value("ok").toBool());
        const QString roots = save(0, QStringLiteral("R%1").arg(user), false);
        EXPECT_TRUE(call(0, "start", withConfig(roots)).value("ok").toBool());
        EXPECT_EQ(metricOf(provider->sessions, od), c.onDemand);
        EXPECT_EQ(metricOf(provider->sessions, theirs), c.user);
        EXPECT_EQ(metricOf(provider->sessions, roots), c.root);
        ++user;
    }
}

// One user's tunnels never keep another's from starting: a non-root uid
// holds at most its share of the running sessions, whichever way they
// start, and root is never held by it.
TEST_F(DaemonTest, AUserRunsAtMostItsShareOfTunnels) {
    const int share = daemon->limits().sessionsPerUid;
    QStringList mine;
    for (int i = 0; i <= share; ++i)
        mine << save(1000, QStringLiteral("M%1").arg(i), false);
    for (int i = 0; i < share; ++i)
        ASSERT_TRUE(call(1000, "start", withConfig(mine[i])).value("ok").toBool()) << i;
    const qsizetype sessions = provider->sessions.size();
    const QCborMap refused = call(1000, "start", withConfig(mine[share]));
    EXPECT_EQ(errorText(refused), "Too many of your VPN tunnels are running (at most 16 at once)");
    EXPECT_EQ(provider->sessions.size(), sessions) << "refused before anything is launched";
    EXPECT_EQ(status(1000, mine[share]), VpnStatus::disconnected);

    // Another user's start and root's On-Demand start still run.
    const QString theirs = save(1001, "T", false);
    EXPECT_TRUE(call(1001, "start", withConfig(theirs)).value("ok").toBool());
    EXPECT_EQ(status(1001, theirs), VpnStatus::connected);
    const QString roots = save(0, "R", true);
    advance(0.01);
    settle();
    EXPECT_EQ(status(0, roots), VpnStatus::connected);

    // The user's own On-Demand start meets the share: in its last error,
    // and up once a place is free.
    const QString held = save(1000, "OD", true);
    advance(0.01);
    settle();
    EXPECT_EQ(status(1000, held), VpnStatus::disconnected);
    EXPECT_EQ(errorText(call(1000, "lastError", withConfig(held))),
              "Too many of your VPN tunnels are running (at most 16 at once)");
    call(1000, "stop", withConfig(mine[0]));
    settle();
    advance(60);
    settle();
    EXPECT_EQ(status(1000, held), VpnStatus::connected);

    // A start queued behind a stop is weighed when it runs.
    provider->stopHangs = true;
    call(1000, "stop", withConfig(mine[1]));
    EXPECT_TRUE(call(1000, "start", withConfig(mine[1])).value("ok").toBool());
    daemon->limits().sessionsPerUid = share - 1;
    advance(6);
    settle();
    EXPECT_EQ(status(1000, mine[1]), VpnStatus::disconnected);
    EXPECT_EQ(errorText(call(1000, "lastError", withConfig(mine[1]))),
              QStringLiteral("Too many of your VPN tunnels are running (at most %1 at once)").arg(share - 1));
}

// A start reads the route metrics of the machine once (a netlink dump per
// family), when it takes one: asked for, queued behind a stop, or On-Demand.
TEST_F(DaemonTest, EachStartReadsTheRouteMetricsOnce) {
    const QString id = save(1000, "P1", false);
    ASSERT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    EXPECT_EQ(metricReadsOnLoop, 1) << "asked for";
    provider->stopHangs = true;
    call(1000, "stop", withConfig(id));
    ASSERT_TRUE(call(1000, "start", withConfig(id)).value("ok").toBool());
    metricReadsOnLoop = 0;
    advance(6);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
    EXPECT_EQ(metricReadsOnLoop, 1) << "queued behind a stop";
    metricReadsOnLoop = 0;
    const QString od = save(0, "OD", true);
    advance(0.01);
    settle();
    EXPECT_EQ(status(0, od), VpnStatus::connected);
    EXPECT_EQ(metricReadsOnLoop, 1) << "On-Demand";
    EXPECT_EQ(metricReadsOffLoop, 0);
}

// Root is held to no user's share of the running tunnels.
TEST_F(DaemonTest, RootRunsMoreTunnelsThanAUsersShare) {
    for (int i = 0; i < 20; ++i) {
        const QString id = save(0, QStringLiteral("R%1").arg(i), false);
        ASSERT_TRUE(call(0, "start", withConfig(id)).value("ok").toBool()) << i;
        EXPECT_EQ(status(0, id), VpnStatus::connected) << i;
    }
}

// A removed tunnel still stopping runs until its session has ended, and
// holds its place in its user's share until then.
TEST_F(DaemonTest, ARemovedTunnelStillStoppingCountsInItsUsersShare) {
    QStringList mine;
    for (int i = 0; i <= 16; ++i)
        mine << save(1000, QStringLiteral("M%1").arg(i), false);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(call(1000, "start", withConfig(mine[i])).value("ok").toBool()) << i;
    provider->stopHangs = true;
    call(1000, "remove", withConfig(mine[0]));
    settle();
    ASSERT_EQ(status(1000, mine[0]), VpnStatus::invalid);
    EXPECT_EQ(errorText(call(1000, "start", withConfig(mine[16]))),
              "Too many of your VPN tunnels are running (at most 16 at once)");
    // Killed after the grace, it is gone: its place is free.
    advance(6);
    settle();
    EXPECT_TRUE(call(1000, "start", withConfig(mine[16])).value("ok").toBool());
    EXPECT_EQ(status(1000, mine[16]), VpnStatus::connected);
}

// Of the 99 metrics, the last 10 free in the books are root's: a non-root
// start is refused while only they are left, whatever numbers the routes on
// the machine carry; root's start and On-Demand start still run, until
// none is left.
TEST_F(DaemonTest, TheLastFreeRouteMetricsAreKeptForRoot) {
    constexpr int kReserve = 10;
    QSet<quint32> every;
    for (quint32 m = Daemon::kFirstRouteMetric; m < Daemon::kFirstRouteMetric + Daemon::kRouteMetrics; ++m)
        every.insert(m);
    kernelMetrics = every;
    // Other users, 16 each, hold all but one more than the reserve.
    for (int i = 0; i < int(Daemon::kRouteMetrics) - kReserve - 1; ++i) {
        const uid_t uid = 2000 + uid_t(i / 16);
        ASSERT_TRUE(call(uid, "start", withConfig(save(uid, QStringLiteral("F%1").arg(i), false))).value("ok").toBool()) << i;
    }
    const QString a = save(1000, "A", false);
    const QString b = save(1001, "B", false);
    EXPECT_TRUE(call(1000, "start", withConfig(a)).value("ok").toBool()) << "one more than the reserve is free";
    EXPECT_EQ(status(1000, a), VpnStatus::connected);
    const QCborMap refused = call(1001, "start", withConfig(b));
    EXPECT_EQ(errorText(refused), "Too many VPN tunnels are running");
    EXPECT_EQ(status(1001, b), VpnStatus::disconnected);

    const QString od = save(0, "ROD", true);
    advance(0.01);
    settle();
    EXPECT_EQ(status(0, od), VpnStatus::connected);
    for (int i = 1; i < kReserve; ++i) {
        const QString r = save(0, QStringLiteral("R%1").arg(i), false);
        EXPECT_TRUE(call(0, "start", withConfig(r)).value("ok").toBool()) << i;
        EXPECT_EQ(status(0, r), VpnStatus::connected) << i;
    }
    // Once none is left, root is refused as well.
    const QString last = save(0, "RL", false);
    EXPECT_EQ(errorText(call(0, "start", withConfig(last))), "Too many VPN tunnels are running");
}

// Whichever way a session ends, its metric goes back: after many starts and
// ends the running tunnels still hold the lowest metrics, in order.
TEST_F(DaemonTest, RouteMetricsComeBackOnEveryEndAndStayLowestFirst) {
    constexpr int kTunnels = 6;
    provider->claimFromText = true; // a full tunnel needs a rule pair
    QStringList ids;
    for (int i = 0; i < kTunnels; ++i) {
        ids << save(1000, QStringLiteral("E%1").arg(i), false);
        call(1000, "start", withConfig(ids[i]));
    }
    auto held = [&] {
        QSet<quint32> out;
        for (const QString &id : ids)
            if (status(1000, id) == VpnStatus::connected)
                out.insert(metricOf(provider->sessions, id));
        return out;
    };
    QSet<quint32> lowest;
    for (quint32 m = 1; m <= kTunnels; ++m)
        lowest.insert(m);
    ASSERT_EQ(held(), lowest);
    enum class End { stop, kill, die, failedStart, removed, refusedLaunch };
    const End ends[] = {End::stop, End::kill, End::die, End::failedStart, End::removed, End::refusedLaunch};
    for (int round = 0; round < 30; ++round) {
        const End end = ends[round % std::size(ends)];
        const int which = (round * 5) % kTunnels;
        const QString id = ids[which];
        switch (end) {
        case End::stop: call(1000, "stop", withConfig(id)); break;
        case End::kill:
            provider->stopHangs = true;
            call(1000, "stop", withConfig(id));
            advance(6);
            provider->stopHangs = false;
            break;
        case End::die:
            for (const QPointer<FakeSession> &session : provider->sessions)
                if (session && session->params.configId == id && !session->isFinished())
                    session->die(Error("app.tovi.wireguard", 12, "gone"));
            break;
        case End::failedStart:
            call(1000, "stop", withConfig(id));
            settle();
            provider->startMode = FakeProvider::Start::fail;
            call(1000, "start", withConfig(id));
            provider->startMode = FakeProvider::Start::connect;
            break;
        case End::removed:
            call(1000, "remove", withConfig(id));
            settle();
            ids[which] = save(1000, QStringLiteral("E%1-%2").arg(which).arg(round), false);
            break;
        case End::refusedLaunch:
            // A full tunnel's start, refused after its metric was handed
            // out: its pair cannot be had any more once its check passed.
            call(1000, "remove", withConfig(id));
            settle();
            ids[which] = save(1000, QStringLiteral("F%1-%2").arg(which).arg(round), false,
                              "[Interface]\n[Peer]\nAllowedIPs = 0.0.0.0/0\n");
            rulesReadsLeft = 1;
            call(1000, "start", withConfig(ids[which]));
            rulesReadsLeft = -1;
            EXPECT_EQ(errorText(call(1000, "lastError", withConfig(ids[which]))),
                      "The routing rules of this computer could not be read");
            break;
        }
        settle();
        ASSERT_NE(status(1000, ids[which]), VpnStatus::connected) << round;
        call(1000, "start", withConfig(ids[which]));
        settle();
        ASSERT_EQ(status(1000, ids[which]), VpnStatus::connected) << round;
        ASSERT_EQ(held(), lowest) << "round " << round;
    }
}

TEST_F(DaemonTest, RouteMetricsAndRulePrioritiesRunOutWithoutClashing) {
    QSet<quint32> metrics;
    for (quint32 i = 0; i < Daemon::kRouteMetrics; ++i)
        metrics.insert(daemon->allocateRouteMetric());
    EXPECT_EQ(metrics.size(), qsizetype(Daemon::kRouteMetrics));
    EXPECT_FALSE(metrics.contains(0u));
    EXPECT_LT(*std::max_element(metrics.begin(), metrics.end()), 100u) << "above DHCP's and NetworkManager's routes";
    EXPECT_EQ(daemon->allocateRouteMetric(), 0u);
    daemon->releaseRouteMetric(40);
    EXPECT_EQ(daemon->allocateRouteMetric(), 40u);

    // Priorities: pairs below the main table's, the one held lowest last.
    const quint32 first = daemon->allocateRulePriority();
    QSet<quint32> taken{first, first - 1};
    for (quint32 i = 1; i < Daemon::kRulePriorities; ++i) {
        const quint32 p = daemon->allocateRulePriority();
        ASSERT_NE(p, 0u);
        EXPECT_FALSE(taken.contains(p) || taken.contains(p - 1)) << p;
        taken << p << p - 1;
    }
    EXPECT_LT(*std::max_element(taken.begin(), taken.end()), 32764u);
    QString why;
    EXPECT_EQ(daemon->allocateRulePriority(&why), 0u);
    EXPECT_EQ(why, "Too many VPN tunnels are running");
    // With the lowest taken, one given back above is not handed out: it
    // would rank below a pair held.
    daemon->releaseRulePriority(first - 10);
    EXPECT_EQ(daemon->allocateRulePriority(), 0u);
}

TEST_F(DaemonTest, ReassertingIsReported) {
    const QString id = save(1000, "P1", false);
    call(1000, "start", withConfig(id));
    provider->last()->reassert();
    EXPECT_EQ(status(1000, id), VpnStatus::reasserting);
    provider->last()->connectNow();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
}

TEST_F(DaemonTest, StatusesTellWhenTheRunStartedAndWhenItConnected) {
    const QString id = save(1000, "P1", false);
    provider->startMode = FakeProvider::Start::hang;
    const QDateTime started = Clock::shared().now();
    const QCborMap startReply = call(1000, "start", withConfig(id));
    EXPECT_EQ(tunnelproto::timesFromCbor(startReply), (TunnelTimes{started, std::nullopt}));
    advance(7);
    provider->last()->connectNow();
    const QDateTime connected = Clock::shared().now();
    advance(60);
    const TunnelTimes up{started, connected};
    EXPECT_EQ(tunnelproto::timesFromCbor(call(1000, "get", withConfig(id))), up);
    const QCborArray listed = call(1000, "list").value("configs").toArray();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(tunnelproto::timesFromCbor(listed.first().toMap()), up);
    // A reconnect is connected again later; an ended run tells nothing.
    provider->last()->reassert();
    EXPECT_EQ(daemon->tunnel(1000, id)->times(), (TunnelTimes{started, std::nullopt}));
    call(1000, "stop", withConfig(id));
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_EQ(tunnelproto::timesFromCbor(call(1000, "get", withConfig(id))), TunnelTimes{});
}

TEST_F(DaemonTest, UnknownRequestIsAnErrorReply) {
    const QCborMap r = call(1000, "format-disk");
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_EQ(r.value("error").toMap().value("code").toInteger(), vpnerr::protocolError);
    const QCborMap hello = call(1000, "hello");
    EXPECT_EQ(hello.value("protocol").toInteger(), kTunnelProtocolVersion);
    EXPECT_EQ(hello.value("providers").toArray().first().toString(), QString::fromLatin1(kWireGuardProviderId));
}

// ---- who may change the network

namespace {
QCborMap configArgs(const TunnelConfiguration &c) {
    QCborMap args;
    args.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    return args;
}
} // namespace

TEST_F(DaemonTest, OnlyPermittedCallersChangeTheNetwork) {
    policy->allowAll = false;
    policy->managers = {1000};
    const QString a = save(1000, "P1", false);
    const QString b = save(1001, "P2", false);
    ASSERT_FALSE(b.isEmpty()) << "saving stays open to everyone";

    struct Case {
        uid_t uid;
        QString id;
        const char *op;
        bool allowed;
    };
    const Case cases[] = {
        {1000, a, "start", true}, {1000, a, "stop", true},  {1001, b, "start", false},
        {1001, b, "stop", true},  {1001, b, "list", true},  {1001, b, "get", true},
    };
    for (const Case &c : cases) {
        const QCborMap r = call(c.uid, c.op, withConfig(c.id));
        if (c.allowed) {
            EXPECT_TRUE(r.value("ok").toBool()) << c.op << " of uid " << c.uid;
        } else {
            EXPECT_FALSE(r.value("ok").toBool()) << c.op << " of uid " << c.uid;
            EXPECT_EQ(r.value("error").toMap().value("code").toInteger(), vpnerr::permissionDenied);
            EXPECT_EQ(errorMessage(r), "Not permitted to change this computer's network");
        }
    }
    EXPECT_EQ(provider->sessions.size(), 1);
    // Root is never asked about.
    policy->asked.clear();
    const QString r = save(0, "P0", false);
    EXPECT_TRUE(call(0, "start", withConfig(r)).value("ok").toBool());
    EXPECT_TRUE(policy->asked.isEmpty());
}

// Whoever was allowed to start a tunnel may end it, however the permission
// stands when the stop is read; nothing else gets through on a stop.
TEST_F(DaemonTest, AUsersStopOfTheirOwnTunnelNeedsNoPermission) {
    provider->updatesByMessage = true;
    policy->allowAll = false;
    struct Case {
        const char *name;
        bool byProfile;
        bool sentAt;
        bool onDemandOff;
    };
    const Case cases[] = {
        {"plain", false, false, false},
        {"sent at", false, true, false},
        {"with On-Demand off", false, false, true},
        {"sent at, with On-Demand off", false, true, true},
        {"naming the profile", true, true, true},
    };
    uid_t uid = 6000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        policy->managers = {uid};
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = save(uid, profile, true);
        ASSERT_FALSE(id.isEmpty());
        advance(0.01); // On-Demand's start
        settle();
        ASSERT_EQ(status(uid, id), VpnStatus::connected);
        // The permission is gone by the time the stop is read.
        policy->managers.clear();
        policy->asked.clear();
        events.clear();

        // Another user's stop finds no such configuration.
        QCborMap theirs = withConfig(id);
        theirs.insert(QStringLiteral("onDemand"), false);
        call(uid + 100, "stop", theirs);
        EXPECT_EQ(status(uid, id), VpnStatus::connected);
        EXPECT_TRUE(daemon->store().get(uid, id)->onDemandEnabled);

        QCborMap stop;
        if (c.byProfile)
            stop.insert(QStringLiteral("profile"), profile);
        else
            stop.insert(QStringLiteral("config"), id);
        if (c.sentAt)
            stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
        if (c.onDemandOff)
            stop.insert(QStringLiteral("onDemand"), false);
        const QCborMap r = call(uid, "stop", stop);
        EXPECT_TRUE(r.value("ok").toBool()) << errorMessage(r).toStdString();
        EXPECT_TRUE(policy->asked.isEmpty());
        EXPECT_EQ(daemon->store().get(uid, id)->onDemandEnabled, !c.onDemandOff);
        advance(120); // On-Demand's restart, where it stays on
        settle();
        EXPECT_TRUE(statusesOf(id).contains(VpnStatus::disconnected));

        // Everything else still needs permission.
        QCborMap update = withConfig(id);
        update.insert(QStringLiteral("data"), QByteArray("\x03[Interface]\n"));
        if (!c.onDemandOff) {
            ASSERT_EQ(status(uid, id), VpnStatus::connected);
            const QCborMap u = call(uid, "message", update);
            EXPECT_TRUE(u.value("reply").toByteArray().contains("Not permitted")) << "live update";
        } else {
            EXPECT_EQ(status(uid, id), VpnStatus::disconnected);
            const QCborMap s = call(uid, "start", withConfig(id));
            EXPECT_EQ(errorMessage(s), "Not permitted to change this computer's network") << "start";
        }
        const QString again = save(uid, QUuid::createUuid().toString(QUuid::WithoutBraces), true);
        EXPECT_TRUE(again.isEmpty()) << "save with On-Demand on";
        EXPECT_EQ(errorMessage(lastReply), "Not permitted to change this computer's network");
    }
    EXPECT_EQ(provider->messages.size(), 0);
}

// With the system's policy: a caller whose process has ended is refused a
// start, as polkit could vouch for nothing; its stop of its own tunnel is
// carried out, and polkit is not asked.
TEST_F(DaemonTest, AGoneCallersStartIsRefusedAndItsStopCarriedOut) {
    test::FakeAuthority authority; // outlives the bus that serves it
    test::PrivateBus bus;
    if (const QString skip = bus.start(); !skip.isEmpty())
        GTEST_SKIP() << skip.toStdString();
    ASSERT_TRUE(bus.servePolkit(authority));
    authority.allowed = {1000};
    makeDaemon(std::make_unique<SystemAccessPolicy>(bus.address, QStringLiteral("tovi-no-such-group")));
    // Polkit answers over a real bus: waits on wall time, briefly.
    auto ask = [&](const Caller &caller, const QString &op, QCborMap args) {
        args.insert(QStringLiteral("op"), op);
        auto out = std::make_shared<std::optional<QCborMap>>();
        daemon->handle(caller, args, [out](QCborMap r) { *out = r; });
        QElapsedTimer t;
        t.start();
        while (!*out && t.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            daemon->store().waitForWrites();
        }
        settle();
        return out->value_or(QCborMap{});
    };
    const pid_t me = ::getpid();
    const Caller alive{1000, me, SystemAccessPolicy::processStartTime(me)};
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    const quint64 childStarted = SystemAccessPolicy::processStartTime(child);
    ::waitpid(child, nullptr, 0);
    const Caller gone{1000, child, childStarted};

    const QString id = save(1000, "P1", false);
    ASSERT_TRUE(ask(alive, "start", withConfig(id)).value("ok").toBool());
    ASSERT_EQ(status(1000, id), VpnStatus::connected);
    const qsizetype checks = authority.checks.size();
    ASSERT_EQ(checks, 1);

    const QCborMap refused = ask(gone, "start", withConfig(save(1000, "P2", false)));
    EXPECT_EQ(errorMessage(refused), "Not permitted to change this computer's network");
    EXPECT_EQ(provider->sessions.size(), 1);

    QCborMap stop = withConfig(id);
    stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
    stop.insert(QStringLiteral("onDemand"), false);
    EXPECT_TRUE(ask(gone, "stop", stop).value("ok").toBool());
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_EQ(authority.checks.size(), checks) << "polkit was asked about a gone process";
}

// A stop's On-Demand part only ever switches it off.
TEST_F(DaemonTest, AStopNeverSwitchesOnDemandOn) {
    policy->allowAll = false;
    const QString id = save(1001, "P1", false);
    for (const QCborValue &v :
         {QCborValue(true), QCborValue(1), QCborValue(QStringLiteral("false")), QCborValue(QCborMap{})}) {
        QCborMap stop = withConfig(id);
        stop.insert(QStringLiteral("onDemand"), v);
        stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
        EXPECT_TRUE(call(1001, "stop", stop).value("ok").toBool());
        EXPECT_FALSE(daemon->store().get(1001, id)->onDemandEnabled);
    }
    advance(120);
    settle();
    EXPECT_EQ(status(1001, id), VpnStatus::disconnected);
    EXPECT_TRUE(provider->sessions.isEmpty());
}

TEST_F(DaemonTest, SavingOnDemandNeedsPermissionButPlainSavesDoNot) {
    policy->allowAll = false;
    save(1001, "P1", /*onDemand*/ true);
    EXPECT_FALSE(lastReply.value("ok").toBool());
    EXPECT_EQ(errorMessage(lastReply), "Not permitted to change this computer's network");
    EXPECT_TRUE(call(1001, "list").value("configs").toArray().isEmpty());
    // The same configuration with On-Demand off is the user's own business.
    const QString id = save(1001, "P1", false);
    EXPECT_FALSE(id.isEmpty());
    advance(1);
    EXPECT_TRUE(provider->sessions.isEmpty());
    EXPECT_TRUE(call(1001, "remove", withConfig(id)).value("ok").toBool());
}

TEST_F(DaemonTest, OnDemandOfAUserWaitsForTheirLogin) {
    policy->logindRuns = true;
    const QString id = save(1000, "P1", true);
    const QString root = save(0, "P0", true);
    advance(0.01);
    settle();
    EXPECT_EQ(status(0, root), VpnStatus::connected) << "root's tunnels start at boot";
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    advance(Tunnel::waitRecheck * 3);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::disconnected);
    EXPECT_EQ(provider->sessions.size(), 1);

    policy->active = {1000};
    advance(Tunnel::waitRecheck + 0.1);
    settle();
    EXPECT_EQ(status(1000, id), VpnStatus::connected);
}

namespace {
const char *kFull = "[Interface]\nDNS = 10.9.0.1\n[Peer]\nAllowedIPs = 0.0.0.0/0\n";
const char *kSplit = "[Interface]\n[Peer]\nAllowedIPs = 10.1.0.0/16\n";
const char *kSplitDns = "[Interface]\nDNS = 10.9.0.1\n[Peer]\nAllowedIPs = 10.1.0.0/16\n";
} // namespace

class ClaimTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // The fake provider judges claims like the WireGuard one.
        provider->claimFromText = true;
    }
};

TEST_F(ClaimTest, AnotherUsersFullTunnelIsNeverOverridden) {
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());

    struct Case {
        uid_t uid;
        const char *text;
        bool allowed;
    };
    const Case cases[] = {
        {1001, kFull, false},    // would route the default route too
        {1001, kSplitDns, false}, // would replace the resolver
        {1001, kSplit, true},    // touches neither
        {1000, kFull, true},     // the same user decides between their own tunnels
        {0, kFull, true},        // root may
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString id = save(c.uid, QStringLiteral("C%1").arg(n++), false, QString::fromLatin1(c.text));
        const QCborMap r = call(c.uid, "start", withConfig(id));
        EXPECT_EQ(r.value("ok").toBool(), c.allowed) << "uid " << c.uid << ": " << c.text;
        if (!c.allowed)
            EXPECT_TRUE(errorMessage(r).contains("Another user's VPN is active")) << errorMessage(r).toStdString();
        call(c.uid, "stop", withConfig(id));
        settle();
    }
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

TEST_F(ClaimTest, OnDemandWaitsWhileAnotherUsersFullTunnelIsUp) {
    const QString full = save(1000, "F", false, kFull);
    call(1000, "start", withConfig(full));
    const QString other = save(1001, "O", true, kFull);
    advance(0.01);
    settle();
    EXPECT_EQ(status(1001, other), VpnStatus::disconnected);
    call(1000, "stop", withConfig(full));
    settle();
    advance(Tunnel::waitRecheck + 0.1);
    settle();
    EXPECT_EQ(status(1001, other), VpnStatus::connected);
}

TEST_F(ClaimTest, ANumberedRoutingTableServesOneTunnel) {
    const QString a = save(1000, "A", false, "[Interface]\nTable = 1234\n[Peer]\nAllowedIPs = 10.1.0.0/16\n");
    const QString b = save(0, "B", false, "[Interface]\nTable = 1234\n[Peer]\nAllowedIPs = 10.2.0.0/16\n");
    ASSERT_TRUE(call(1000, "start", withConfig(a)).value("ok").toBool());
    const QCborMap r = call(0, "start", withConfig(b));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_TRUE(errorMessage(r).contains("table 1234")) << errorMessage(r).toStdString();
}

namespace {
QString numberedTable(quint32 table, const char *allowed = "") {
    return QStringLiteral("[Interface]\nTable = %1\n[Peer]\nAllowedIPs = %2\n").arg(table).arg(QString::fromLatin1(allowed));
}
} // namespace

class TableTest : public ClaimTest {
protected:
    // The number the daemon would hand out next.
    quint32 nextTable() {
        const quint32 t = daemon->allocateRoutingTable();
        daemon->releaseRoutingTable(t);
        return t;
    }
    quint32 tableOf(uid_t uid, const QString &id) {
        Tunnel *t = daemon->tunnel(uid, id);
        return t ? t->routingTable() : 0;
    }
    // What the session is told right before its default routes go in.
    quint32 sessionTable() {
        FakeSession *s = provider->last();
        return s && s->params.routingTable ? s->params.routingTable() : 0;
    }
    QCborMap update(uid_t uid, const QString &id, const QString &text) {
        QCborMap args = withConfig(id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text.toUtf8());
        return call(uid, "message", args);
    }
};

TEST_F(TableTest, AutomaticTablesAreHandedOutOnePerTunnelAndGivenBack) {
    const QString f1 = save(1000, "F1", false, kFull);
    const QString f2 = save(1000, "F2", false, kFull);
    const QString split = save(1000, "S", false, kSplit);
    const quint32 first = nextTable();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(call(1000, "start", withConfig(f1)).value("ok").toBool());
    EXPECT_EQ(tableOf(1000, f1), first);
    EXPECT_EQ(sessionTable(), first) << "the session installs into the table its claim names";
    ASSERT_TRUE(call(1000, "start", withConfig(f2)).value("ok").toBool());
    EXPECT_NE(tableOf(1000, f2), 0u);
    EXPECT_NE(tableOf(1000, f2), first);
    ASSERT_TRUE(call(1000, "start", withConfig(split)).value("ok").toBool());
    EXPECT_EQ(tableOf(1000, split), 0u) << "a split tunnel needs no table";

    call(1000, "stop", withConfig(f1));
    settle();
    EXPECT_EQ(tableOf(1000, f1), 0u);
    EXPECT_EQ(nextTable(), first) << "given back when the session ended";

    // On-Demand starts get one the same way.
    const QString od = save(1000, "OD", true, kFull);
    advance(0.01);
    settle();
    ASSERT_EQ(status(1000, od), VpnStatus::connected);
    EXPECT_EQ(tableOf(1000, od), first);
}

// A table serves one tunnel, numbered or automatic, full or empty, in
// either order, whoever runs it.
TEST_F(TableTest, ATableAnotherTunnelUsesIsNeverHandedOutOrAccepted) {
    provider->updatesByMessage = true;
    const quint32 t = nextTable();
    // An empty numbered table first: the full tunnel gets another.
    const QString empty = save(1001, "E", false, numberedTable(t));
    ASSERT_TRUE(call(1001, "start", withConfig(empty)).value("ok").toBool());
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    const quint32 automatic = tableOf(1000, full);
    EXPECT_NE(automatic, 0u);
    EXPECT_NE(automatic, t);
    // ...also when it merely reconnects.
    call(1000, "stop", withConfig(full));
    settle();
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    EXPECT_EQ(tableOf(1000, full), automatic);
    // The empty table's own update, unchanged, stays its own.
    EXPECT_TRUE(update(1001, empty, numberedTable(t, "0.0.0.0/1, 128.0.0.0/1")).value("reply").toByteArray().startsWith("echo:"));

    // The full tunnel's automatic table first: refused to every other
    // tunnel by start, live update and On-Demand.
    struct Case {
        const char *name;
        uid_t uid;
        bool byUpdate; // else by start
    };
    const Case cases[] = {
        {"another user's start", 1002, false},
        {"root's start", 0, false},
        {"the same user's start", 1000, false},
        {"another user's update", 1002, true},
        {"the same user's update", 1000, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        QString refusal;
        if (c.byUpdate) {
            const QString id = save(c.uid, QStringLiteral("C%1").arg(n++), false, kSplit);
            ASSERT_TRUE(call(c.uid, "start", withConfig(id)).value("ok").toBool()) << c.name;
            refusal = QString::fromUtf8(update(c.uid, id, numberedTable(automatic, "0.0.0.0/1")).value("reply").toByteArray());
            call(c.uid, "stop", withConfig(id));
        } else {
            const QString id = save(c.uid, QStringLiteral("C%1").arg(n++), false, numberedTable(automatic));
            refusal = errorMessage(call(c.uid, "start", withConfig(id)));
        }
        settle();
        EXPECT_TRUE(refusal.contains(QStringLiteral("Routing table %1 is used by another VPN tunnel").arg(automatic)))
            << c.name << ": " << refusal.toStdString();
    }
    const QString od = save(1002, "OD", true, numberedTable(automatic));
    advance(0.01);
    settle();
    EXPECT_EQ(status(1002, od), VpnStatus::disconnected);
    EXPECT_EQ(tableOf(1000, full), automatic);
}

// A live update that brings default routes is weighed with the table they
// would go into; one that is refused, fails or drops them gives it back.
TEST_F(TableTest, ALiveUpdateHoldsATableOnlyWhileItNeedsOne) {
    provider->updatesByMessage = true;
    const QString split = save(1000, "S", false, kSplit);
    ASSERT_TRUE(call(1000, "start", withConfig(split)).value("ok").toBool());
    FakeSession *session = provider->last();
    const quint32 t = nextTable();

    EXPECT_TRUE(update(1000, split, kFull).value("reply").toByteArray().startsWith("echo:"));
    EXPECT_EQ(tableOf(1000, split), t);
    EXPECT_EQ(session->params.routingTable(), t);
    EXPECT_TRUE(update(1000, split, kFull).value("reply").toByteArray().startsWith("echo:"));
    EXPECT_EQ(tableOf(1000, split), t) << "kept while the default routes stay";
    // Its packets may still carry the number as their mark: the table stays
    // this session's until it ends.
    EXPECT_TRUE(update(1000, split, kSplit).value("reply").toByteArray().startsWith("echo:"));
    EXPECT_EQ(tableOf(1000, split), t);
    EXPECT_NE(nextTable(), t);
    const QString other = save(1001, "O", false, numberedTable(t));
    EXPECT_TRUE(errorMessage(call(1001, "start", withConfig(other))).contains("is used by another VPN tunnel"));
    call(1000, "stop", withConfig(split));
    advance(options.stopGraceSeconds + 0.1);
    settle();
    EXPECT_EQ(tableOf(1000, split), 0u);
    EXPECT_EQ(nextTable(), t);
    ASSERT_TRUE(call(1000, "start", withConfig(split)).value("ok").toBool());
    session = provider->last();
    EXPECT_EQ(tableOf(1000, split), 0u) << "a split tunnel takes none";

    // Held while the session applies it: nobody else gets or names it.
    provider->holdMessages = true;
    QList<QCborMap> replies;
    QCborMap m = withConfig(split);
    m.insert(QStringLiteral("op"), QStringLiteral("message"));
    m.insert(QStringLiteral("data"), QByteArray("\x03") + kFull);
    daemon->handle(1000, m, [&](QCborMap r) { replies << r; });
    settle();
    ASSERT_EQ(session->heldChecks.size(), 1);
    EXPECT_EQ(tableOf(1000, split), t);
    EXPECT_TRUE(errorMessage(call(1001, "start", withConfig(other))).contains("is used by another VPN tunnel"));
    EXPECT_NE(nextTable(), t);
    ASSERT_FALSE(session->heldChecks.takeFirst()().has_value());
    session->held.takeFirst()(QByteArray(1, '\x00') + "failed");
    EXPECT_EQ(tableOf(1000, split), t) << "a failed update may have set the mark already";
    EXPECT_EQ(replies.size(), 1);
    call(1000, "stop", withConfig(split));
    advance(options.stopGraceSeconds + 0.1);
    settle();
    EXPECT_EQ(tableOf(1000, split), 0u);
    ASSERT_TRUE(call(1000, "start", withConfig(split)).value("ok").toBool());

    // Refused on arrival: nothing is kept.
    provider->holdMessages = false;
    const QString full = save(1001, "F", false, kFull);
    ASSERT_TRUE(call(1001, "start", withConfig(full)).value("ok").toBool());
    const QByteArray refused = update(1000, split, kFull).value("reply").toByteArray();
    EXPECT_TRUE(refused.contains("Another user's VPN is active")) << refused.toStdString();
    EXPECT_EQ(tableOf(1000, split), 0u);
}

// An On-Demand start that finds every table taken fails as a start does:
// nothing of it stays, and it is tried again with the back-off.
TEST_F(TableTest, AnOnDemandStartWithNoFreeTableIsTriedAgain) {
    QList<quint32> held;
    for (quint32 t = daemon->allocateRoutingTable(); t != 0; t = daemon->allocateRoutingTable())
        held << t;
    ASSERT_FALSE(held.isEmpty());
    const QString od = save(1000, "OD", true, kFull);
    advance(0.01);
    settle();
    EXPECT_EQ(status(1000, od), VpnStatus::disconnected);
    EXPECT_TRUE(provider->sessions.isEmpty());
    EXPECT_EQ(call(1000, "lastError", withConfig(od)).value("error").toMap().value("message").toString(),
              "No free routing table is left");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("%1/1000-%2").arg(options.runtimeDir, od))) << "its runtime folder stayed";

    daemon->releaseRoutingTable(held.takeLast());
    advance(0.9);
    settle();
    EXPECT_TRUE(provider->sessions.isEmpty()) << "tried again before its back-off";
    advance(0.2);
    settle();
    EXPECT_EQ(status(1000, od), VpnStatus::connected);
    for (const quint32 t : held)
        daemon->releaseRoutingTable(t);
}

class RuleTest : public TableTest {
protected:
    quint32 pairOf(uid_t uid, const QString &id) {
        Tunnel *t = daemon->tunnel(uid, id);
        return t ? t->rulePriority() : 0;
    }
    // The rule priorities the daemon holds, each pair's P.
    QList<quint32> heldPairs() {
        QList<quint32> out;
        for (const QPointer<FakeSession> &session : provider->sessions)
            if (session && !session->isFinished() && session->rulePriority() != 0)
                out << session->rulePriority();
        return out;
    }
};

// However many times the full tunnel switches between two (the new one
// started, then the old one stopped), no start is refused and the one that
// starts last ranks above every pair held: the pairs held are moved back
// toward the bottom before the range runs out, the one that was still
// starting when its turn came once it is up.
TEST_F(RuleTest, SwitchingBetweenTwoFullTunnelsIsNeverRefusedAndTheLastStartedRanksFirst) {
    struct Case {
        const char *name;
        bool slowStart; // up only after the pairs were weighed
    };
    const Case cases[] = {{"up at once", false}, {"still starting when the pairs are moved", true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        makeDaemon();
        provider->claimFromText = true;
        provider->startMode = c.slowStart ? FakeProvider::Start::hang : FakeProvider::Start::connect;
        const QString ids[] = {save(0, QStringLiteral("A%1").arg(n), false, kFull),
                               save(0, QStringLiteral("B%1").arg(n), false, kFull)};
        ++n;
        ASSERT_TRUE(call(0, "start", withConfig(ids[0])).value("ok").toBool());
        provider->last()->connectNow();
        settle();
        for (int i = 1; i <= 300; ++i) {
            const QString &starting = ids[i % 2];
            const QString &older = ids[(i + 1) % 2];
            const quint32 olderPair = pairOf(0, older);
            const QCborMap r = call(0, "start", withConfig(starting));
            ASSERT_TRUE(r.value("ok").toBool()) << "switch " << i << ": " << errorMessage(r).toStdString();
            provider->last()->connectNow();
            settle();
            ASSERT_EQ(status(0, starting), VpnStatus::connected) << i;
            const quint32 pair = pairOf(0, starting);
            ASSERT_NE(pair, 0u) << i;
            EXPECT_EQ(provider->last()->rulePriority(), pair) << "the session reads the pair it holds";
            EXPECT_LT(pair, pairOf(0, older) - 1) << "start " << i << " ranks below the tunnel before it";
            EXPECT_GE(pair - 1, daemon->lowestRulePriority()) << i;
            EXPECT_LE(pair, Daemon::kHighestRulePriority) << i;
            EXPECT_TRUE(olderPair == pairOf(0, older) || pairOf(0, older) > olderPair) << "moved up past the new one";
            call(0, "stop", withConfig(older));
            settle();
            ASSERT_EQ(status(0, older), VpnStatus::disconnected) << i;
            EXPECT_EQ(heldPairs(), QList<quint32>{pair}) << i;
        }
        EXPECT_FALSE(provider->ruleMoves.isEmpty()) << "300 starts fit the range without a move";
        EXPECT_EQ(provider->ruleMovesPutOff > 0, c.slowStart) << "a move met a session still starting";
        for (const auto &[from, to] : std::as_const(provider->ruleMoves))
            EXPECT_GT(to, from) << "moved toward the bottom";
    }
}

// Split WireGuard and OpenVPN sessions add no rule: they hold no pair, and
// take none from the full tunnels.
TEST_F(RuleTest, OnlyFullTunnelsHoldAPair) {
    struct Case {
        const char *name;
        const FakeProvider *by;
        const char *config;
        bool full;
    };
    const Case cases[] = {
        {"a split WireGuard tunnel", nullptr, kSplit, false},
        {"an OpenVPN tunnel", openvpn, "", false},
        {"a WireGuard tunnel in a numbered table", nullptr, "[Interface]\nTable = 1234\n[Peer]\nAllowedIPs = 0.0.0.0/0\n", false},
        {"a full WireGuard tunnel", nullptr, kFull, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString id = save(0, QStringLiteral("C%1").arg(n++), false, c.config, true, c.by);
        ASSERT_TRUE(call(0, "start", withConfig(id)).value("ok").toBool()) << c.name;
        EXPECT_EQ(pairOf(0, id), c.full ? Daemon::kHighestRulePriority : 0u) << c.name;
        call(0, "stop", withConfig(id));
        settle();
        ASSERT_EQ(status(0, id), VpnStatus::disconnected) << c.name;
        EXPECT_TRUE(heldPairs().isEmpty()) << c.name << ": given back when it ended";
    }
}

// Made full by a live update, a running tunnel gets its pair then, above
// the others, before the update is weighed; refused, it gives it back.
TEST_F(RuleTest, ATunnelMadeFullByALiveUpdateGetsAPairAboveTheOthers) {
    provider->updatesByMessage = true;
    const QString full = save(1000, "F", false, kFull);
    const QString split = save(1000, "S", false, kSplit);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    ASSERT_TRUE(call(1000, "start", withConfig(split)).value("ok").toBool());
    FakeSession *session = provider->last();
    EXPECT_EQ(pairOf(1000, split), 0u);

    // The kernel's rules cannot be read: refused, nothing held.
    rulesUnreadable = true;
    const QByteArray refused = update(1000, split, kFull).value("reply").toByteArray();
    EXPECT_TRUE(refused.contains("The routing rules of this computer could not be read")) << refused.toStdString();
    EXPECT_EQ(pairOf(1000, split), 0u);
    EXPECT_EQ(tableOf(1000, split), 0u);
    rulesUnreadable = false;

    EXPECT_TRUE(update(1000, split, kFull).value("reply").toByteArray().startsWith("echo:"));
    const quint32 pair = pairOf(1000, split);
    EXPECT_NE(pair, 0u);
    EXPECT_LT(pair, pairOf(1000, full) - 1) << "ranks above the full tunnel that ran before";
    EXPECT_EQ(session->rulePriority(), pair);
    // Its rules may be in: kept while the session runs, as its table is.
    EXPECT_TRUE(update(1000, split, kSplit).value("reply").toByteArray().startsWith("echo:"));
    EXPECT_EQ(pairOf(1000, split), pair);
    call(1000, "stop", withConfig(split));
    settle();
    EXPECT_EQ(pairOf(1000, split), 0u);

    // Refused by another user's full tunnel: nothing is kept.
    ASSERT_TRUE(call(1000, "start", withConfig(split)).value("ok").toBool());
    call(1000, "stop", withConfig(full));
    settle();
    const QString others = save(1001, "O", false, kFull);
    ASSERT_TRUE(call(1001, "start", withConfig(others)).value("ok").toBool());
    EXPECT_TRUE(update(1000, split, kFull).value("reply").toByteArray().contains("Another user's VPN is active"));
    EXPECT_EQ(pairOf(1000, split), 0u);
    EXPECT_EQ(heldPairs(), QList<quint32>{pairOf(1001, others)});
}

// Another program's rules in the range are read from the kernel: never
// handed out, and a new pair goes above the lowest of them; rules outside
// the range count for nothing.
TEST_F(RuleTest, OtherProgramsRulesAreNeverHandedOutAndNewPairsGoAboveThem) {
    const quint32 top = Daemon::kHighestRulePriority;
    const quint32 lowest = daemon->lowestRulePriority();
    struct Case {
        const char *name;
        QSet<quint32> foreign;
        quint32 expected; // 0: no room above the lowest of them
    };
    const Case cases[] = {
        {"none", {}, top},
        {"added without a priority before ours", {32765, 32764}, top},
        {"outside the range", {32766, 32767, 0, 1000, lowest - 1}, top},
        {"at the top", {top}, top - 1},
        {"one above the top", {top - 1}, top - 2},
        {"a single rule inside", {32600}, 32599},
        {"rules inside and below them", {32600, 32650, 32765}, 32599},
        {"at the bottom", {lowest + 1}, 0},
        {"the last number", {lowest}, 0},
    };
    for (const Case &c : cases) {
        foreignRules = c.foreign;
        QString why;
        const quint32 p = daemon->allocateRulePriority(&why);
        EXPECT_EQ(p, c.expected) << c.name;
        if (p == 0)
            EXPECT_EQ(why, QStringLiteral("No place is left for this tunnel's rules above another program's routing "
                                          "rule at priority %1")
                               .arg(*std::min_element(c.foreign.cbegin(), c.foreign.cend())))
                << c.name;
        else
            daemon->releaseRulePriority(p);
    }

    // Rules added without a priority while ours run get the numbers just
    // above ours: the next full tunnel goes above those too.
    foreignRules.clear();
    const QString a = save(0, "A", false, kFull);
    const QString b = save(0, "B", false, kFull);
    ASSERT_TRUE(call(0, "start", withConfig(a)).value("ok").toBool());
    foreignRules = {top - 2, top - 3};
    ASSERT_TRUE(call(0, "start", withConfig(b)).value("ok").toBool());
    EXPECT_EQ(pairOf(0, b), top - 4);

    // Unreadable: a full start is refused, a split one needs no pair.
    rulesUnreadable = true;
    call(0, "stop", withConfig(b));
    settle();
    EXPECT_EQ(errorMessage(call(0, "start", withConfig(b))), "The routing rules of this computer could not be read");
    EXPECT_EQ(status(0, b), VpnStatus::disconnected);
    const QString split = save(0, "S", false, kSplit);
    EXPECT_TRUE(call(0, "start", withConfig(split)).value("ok").toBool());
    EXPECT_EQ(status(0, split), VpnStatus::connected);
}

// The pairs move back toward the bottom oldest first, each to the largest
// free number that keeps its order among the other rules.
TEST(RulePriorityCompaction, PairsMoveBackWithoutCrossingAnotherProgramsRule) {
    struct Case {
        const char *name;
        QList<quint32> held;
        QSet<quint32> others;
        QMap<quint32, quint32> expected;
    };
    const Case cases[] = {
        {"to the top", {32446, 32444}, {}, {{32446, 32700}, {32444, 32698}}},
        {"below another program's rule", {32600, 32500}, {32650}, {{32600, 32649}, {32500, 32647}}},
        {"never across one", {32600, 32500}, {32550}, {{32600, 32700}, {32500, 32549}}},
        {"already in place", {32700, 32698}, {32765, 32764}, {{32700, 32700}, {32698, 32698}}},
        {"one step would overlap", {32699}, {}, {{32699, 32699}}},
        {"held in by a rule right below", {32600}, {32601}, {{32600, 32600}}},
        {"rules below the range's top", {32500}, {32710, 32700}, {{32500, 32699}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Daemon::compactedPairs(c.held, c.others, Daemon::kHighestRulePriority), c.expected) << c.name;
}

// In a small range the move is seen whole: it starts before the range runs
// out, and a session whose rules cannot move keeps its pair; a start that
// then finds no room fails and tells why.
TEST_F(RuleTest, PairsAreMovedBeforeTheRangeRunsOutAndOneThatCannotMoveStays) {
    options.rulePairs = 4; // 32693…32700
    makeDaemon();
    provider->claimFromText = true;
    const QString ids[] = {save(0, "A", false, kFull), save(0, "B", false, kFull), save(0, "C", false, kFull),
                           save(0, "D", false, kFull)};
    ASSERT_TRUE(call(0, "start", withConfig(ids[0])).value("ok").toBool());
    ASSERT_TRUE(call(0, "start", withConfig(ids[1])).value("ok").toBool());
    call(0, "stop", withConfig(ids[0]));
    settle();
    ASSERT_TRUE(call(0, "start", withConfig(ids[2])).value("ok").toBool());
    EXPECT_EQ(pairOf(0, ids[2]), 32696u);
    call(0, "stop", withConfig(ids[1]));
    settle();
    // The last room taken: C's and D's pairs go back at once, oldest first.
    ASSERT_TRUE(call(0, "start", withConfig(ids[3])).value("ok").toBool());
    settle();
    EXPECT_EQ(provider->ruleMoves, (QList<std::pair<quint32, quint32>>{{32696, 32700}, {32694, 32698}}));
    EXPECT_EQ(pairOf(0, ids[2]), 32700u);
    EXPECT_EQ(pairOf(0, ids[3]), 32698u);
    EXPECT_EQ(provider->last()->rulePriority(), 32698u);
    EXPECT_FALSE(daemon->compactingRulePriorities());

    // Now nothing can move: every pair keeps its own, and the start that
    // finds no room fails.
    call(0, "stop", withConfig(ids[2]));
    settle();
    ASSERT_TRUE(call(0, "start", withConfig(ids[0])).value("ok").toBool());
    EXPECT_EQ(pairOf(0, ids[0]), 32696u);
    call(0, "stop", withConfig(ids[3]));
    settle();
    provider->rulesStay = true;
    provider->ruleMoves.clear();
    ASSERT_TRUE(call(0, "start", withConfig(ids[1])).value("ok").toBool());
    settle();
    EXPECT_EQ(pairOf(0, ids[1]), 32694u);
    EXPECT_FALSE(provider->ruleMoves.isEmpty());
    EXPECT_EQ(pairOf(0, ids[0]), 32696u) << "its move failed: it keeps its pair";
    EXPECT_EQ(pairOf(0, ids[1]), 32694u);
    EXPECT_EQ(provider->last()->rulePriority(), 32694u);
    EXPECT_EQ(errorMessage(call(0, "start", withConfig(ids[2]))), "Too many VPN tunnels are running");
    EXPECT_EQ(status(0, ids[2]), VpnStatus::disconnected);
    // The targets of the failed moves are free again.
    const QList<quint32> held = heldPairs();
    EXPECT_EQ(QSet<quint32>(held.cbegin(), held.cend()), (QSet<quint32>{32696, 32694}));
    settle();
    provider->rulesStay = false;
    call(0, "start", withConfig(ids[2]));
    settle();
    call(0, "start", withConfig(ids[2]));
    EXPECT_EQ(status(0, ids[2]), VpnStatus::connected) << "room was made when the moves went through";
    EXPECT_LT(pairOf(0, ids[2]), pairOf(0, ids[1]) - 1);
}

// A pair that stays where it is in a round of moves (its session still
// starting or applying a live update, or its move refused) still holds its
// numbers: the pairs below it are never moved into them, nor across it.
// One whose session could not move it then is moved once the session is up,
// or the update is answered, and the pairs below it follow.
TEST_F(RuleTest, APairThatStaysInARoundOfMovesKeepsItsNumbersAndItsRank) {
    enum class Why { starting, updating, refused };
    struct Case {
        const char *name;
        Why why;
    };
    const Case cases[] = {{"its session still starting", Why::starting},
                          {"its session applying a live update", Why::updating},
                          {"its move refused", Why::refused}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        options.rulePairs = 5; // 32691…32700
        makeDaemon();
        provider->claimFromText = true;
        provider->updatesByMessage = true;
        auto start = [&](const char *name, bool up) {
            const QString id = save(0, QStringLiteral("%1%2").arg(QLatin1String(name)).arg(n), false, kFull);
            provider->startMode = up ? FakeProvider::Start::connect : FakeProvider::Start::hang;
            EXPECT_TRUE(call(0, "start", withConfig(id)).value("ok").toBool()) << name;
            return id;
        };
        const QString z = start("Z", true);
        const QString w = start("W", true);
        const QString x = start("X", c.why != Why::starting);
        FakeSession *ofX = provider->last();
        ofX->rulesStay = c.why == Why::refused;
        QList<QCborMap> updated;
        if (c.why == Why::updating) {
            provider->holdMessages = true;
            QCborMap m = withConfig(x);
            m.insert(QStringLiteral("op"), QStringLiteral("message"));
            m.insert(QStringLiteral("data"), QByteArray("\x03") + kFull);
            daemon->handle(0, m, [&](QCborMap r) { updated << r; });
            settle();
            ASSERT_EQ(ofX->held.size(), 1);
            provider->holdMessages = false;
        }
        call(0, "stop", withConfig(w));
        settle();
        const QString y = start("Y", true);
        ++n;
        ASSERT_EQ(QList<quint32>({pairOf(0, z), pairOf(0, x), pairOf(0, y)}), QList<quint32>({32700, 32696, 32694}));
        ASSERT_FALSE(daemon->compactingRulePriorities());

        // Z cannot go further, X does not move up to 32698: Y stays below X.
        daemon->compactRulePriorities();
        settle();
        EXPECT_EQ(pairOf(0, z), 32700u);
        EXPECT_EQ(pairOf(0, x), 32696u);
        EXPECT_EQ(pairOf(0, y), 32694u) << "moved into or across the pair that stayed";
        for (const auto &[from, to] : std::as_const(provider->ruleMoves))
            EXPECT_EQ(from, 32696u) << "only X's move was asked for, to " << to;
        EXPECT_FALSE(daemon->compactingRulePriorities());
        if (c.why == Why::refused)
            continue;
        if (c.why == Why::starting) {
            ofX->connectNow();
        } else {
            ASSERT_FALSE(ofX->heldChecks.takeFirst()().has_value());
            ofX->held.takeFirst()(QByteArray("echo:"));
        }
        settle();
        EXPECT_EQ(pairOf(0, x), 32698u) << "moved once its session could";
        EXPECT_EQ(pairOf(0, y), 32696u);
        EXPECT_EQ(pairOf(0, z), 32700u);
        EXPECT_EQ(updated.size(), c.why == Why::updating ? 1 : 0);
    }
}

// A full tunnel's start that cannot have a rule pair is refused in its
// reply, with the reason, before anything runs; an On-Demand one says so
// in its last error and is tried again, with the back-off, until it can.
// A split tunnel needs no pair and starts all the same.
TEST_F(RuleTest, AFullTunnelsStartThatCannotHaveARulePairIsRefusedWithTheReason) {
    struct Case {
        const char *name;
        bool fill; // two full tunnels run
        QSet<quint32> foreign;
        bool unreadable;
        QString refusal;
    };
    const Case cases[] = {
        {"the pairs held fill the range", true, {}, false, "Too many VPN tunnels are running"},
        {"another program's rule at the bottom of the range", false, {32698}, false,
         "No place is left for this tunnel's rules above another program's routing rule at priority 32698"},
        {"the rules cannot be read", false, {}, true, "The routing rules of this computer could not be read"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString tag = QString::number(n++);
        options.rulePairs = 2; // 32697…32700
        options.stateDir = tempPath() + "/state" + tag; // no On-Demand tunnel of a case before
        makeDaemon();
        provider->claimFromText = true;
        QStringList running;
        if (c.fill)
            for (const char *name : {"A", "B"}) {
                running << save(0, QLatin1String(name) + tag, false, kFull);
                ASSERT_TRUE(call(0, "start", withConfig(running.last())).value("ok").toBool());
            }
        foreignRules = c.foreign;
        rulesUnreadable = c.unreadable;
        const qsizetype sessions = provider->sessions.size();

        const QString full = save(0, "F" + tag, false, kFull);
        EXPECT_EQ(errorMessage(call(0, "start", withConfig(full))), c.refusal);
        EXPECT_EQ(status(0, full), VpnStatus::disconnected);
        EXPECT_EQ(provider->sessions.size(), sessions) << "a session was made";
        const QString split = save(0, "S" + tag, false, kSplit);
        EXPECT_TRUE(call(0, "start", withConfig(split)).value("ok").toBool());
        EXPECT_EQ(status(0, split), VpnStatus::connected);

        const QString od = save(0, "OD" + tag, true, kFull);
        advance(0.01);
        settle();
        EXPECT_EQ(status(0, od), VpnStatus::disconnected);
        EXPECT_EQ(call(0, "lastError", withConfig(od)).value("error").toMap().value("message").toString(), c.refusal);
        if (!running.isEmpty()) {
            call(0, "stop", withConfig(running.last()));
            settle();
        }
        foreignRules.clear();
        rulesUnreadable = false;
        advance(0.9);
        settle();
        EXPECT_EQ(status(0, od), VpnStatus::disconnected) << "tried again before its back-off";
        advance(0.2);
        settle();
        EXPECT_EQ(status(0, od), VpnStatus::connected);
    }
}

TEST_F(ClaimTest, RoutesThatOutrankAnotherUsersDefaultRouteAreAClaim) {
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    struct Case {
        const char *allowed;
        bool allowed_;
    };
    const Case cases[] = {
        {"0.0.0.0/1, 128.0.0.0/1", false},      // the two halves cover the default route
        {"::/1, 8000::/1", false},              // the same for IPv6
        {"64.0.0.0/2", false},                  // shorter than /8: outranks it alone
        {"10.0.0.0/8, 172.16.0.0/12", true},    // plain split routes
        {"198.19.0.1/32, 198.19.1.1/32", true}, // gateway routes of a shared tunnel's members
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString text = QStringLiteral("[Interface]\n[Peer]\nAllowedIPs = %1\n").arg(c.allowed);
        const QString id = save(1001, QStringLiteral("C%1").arg(n++), false, text);
        const QCborMap r = call(1001, "start", withConfig(id));
        EXPECT_EQ(r.value("ok").toBool(), c.allowed_) << c.allowed;
        if (!c.allowed_)
            EXPECT_TRUE(errorMessage(r).contains("Another user's VPN is active")) << errorMessage(r).toStdString();
        call(1001, "stop", withConfig(id));
        settle();
    }
    // One configuration with several peers is judged as a whole.
    const QString shared = save(1001, "Shared", false,
                                "[Interface]\n[Peer]\nAllowedIPs = 10.7.0.1/32\n[Peer]\nAllowedIPs = 0.0.0.0/1\n"
                                "[Peer]\nAllowedIPs = 128.0.0.0/1\n");
    EXPECT_FALSE(call(1001, "start", withConfig(shared)).value("ok").toBool());
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

TEST_F(ClaimTest, WhileAnotherUsersTunnelIsUpOnlyPrivateAddressesThatItDoesNotRouteMayBeUsed) {
    const QString other = save(1000, "O", false, "[Interface]\nAddress = 10.8.0.2/24\n[Peer]\nAllowedIPs = 10.20.0.0/16\n");
    struct Case {
        const char *address;
        const char *refusal; // nullptr: allowed
    };
    const Case cases[] = {
        {"203.0.113.7/32", "not a private address"},
        {"198.19.1.2/32", "not a private address"},
        {"2001:db8::2/128", "not a private address"},
        {"10.20.3.4/32", "routed through another user's VPN"}, // inside the other tunnel's routes
        {"10.8.0.9/32", "routed through another user's VPN"},  // inside the other tunnel's own network
        {"10.66.0.2/32", nullptr},
        {"172.16.5.2/32", nullptr},
        {"192.168.200.2/32", nullptr},
        {"100.64.1.2/32", nullptr},
        {"fd00:1::2/128", nullptr},
    };
    auto startWith = [&](uid_t uid, const QString &profile, const char *address) {
        const QString id = save(uid, profile, false,
                                QStringLiteral("[Interface]\nAddress = %1\n[Peer]\nAllowedIPs = 10.99.0.0/24\n").arg(address));
        const QCborMap r = call(uid, "start", withConfig(id));
        call(uid, "stop", withConfig(id));
        settle();
        return r;
    };
    // With no other user's tunnel up any address stays allowed.
    EXPECT_TRUE(startWith(1001, "Alone", "203.0.113.7/32").value("ok").toBool());
    ASSERT_TRUE(call(1000, "start", withConfig(other)).value("ok").toBool());
    int n = 0;
    for (const Case &c : cases) {
        const QCborMap r = startWith(1001, QStringLiteral("C%1").arg(n++), c.address);
        EXPECT_EQ(r.value("ok").toBool(), c.refusal == nullptr) << c.address;
        if (c.refusal)
            EXPECT_TRUE(errorMessage(r).contains(c.refusal)) << c.address << ": " << errorMessage(r).toStdString();
    }
    // Root and the tunnel's own user are not held to it.
    EXPECT_TRUE(startWith(0, "Root", "203.0.113.7/32").value("ok").toBool());
    EXPECT_TRUE(startWith(1000, "Own", "203.0.113.8/32").value("ok").toBool());
    EXPECT_EQ(status(1000, other), VpnStatus::connected);
}

TEST_F(ClaimTest, AStartQueuedBehindAStopPassesEveryCheckAgainstTheConfigurationAtLaunch) {
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    const QString split = save(1001, "S", false, kSplit);
    ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());
    // stop, a save turning it into a full tunnel with DNS, start: one write.
    provider->stopHangs = true;
    TunnelConfiguration c = *daemon->store().get(1001, split);
    c.protocol->providerConfiguration.insert("wgConfig", QString::fromLatin1(kFull));
    QCborMap saveArgs;
    saveArgs.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    saveArgs.insert(QStringLiteral("op"), QStringLiteral("save"));
    QList<QCborMap> replies;
    const Daemon::Responder keep = whileTheCaseRuns([&](QCborMap r) { replies << r; });
    QCborMap stop = withConfig(split);
    stop.insert(QStringLiteral("op"), QStringLiteral("stop"));
    QCborMap start = withConfig(split);
    start.insert(QStringLiteral("op"), QStringLiteral("start"));
    daemon->handle(1001, stop, keep);
    daemon->handle(1001, saveArgs, keep);
    daemon->handle(1001, start, keep);
    settle();
    daemon->store().waitForWrites();
    settle();
    ASSERT_EQ(replies.size(), 3);
    EXPECT_EQ(status(1001, split), VpnStatus::disconnecting);
    const qsizetype sessions = provider->sessions.size();
    advance(5.1);
    settle();
    EXPECT_EQ(status(1001, split), VpnStatus::disconnected);
    EXPECT_EQ(provider->sessions.size(), sessions) << "the full tunnel was launched";
    const QCborMap last = call(1001, "lastError", withConfig(split));
    EXPECT_TRUE(last.value("error").toMap().value("message").toString().contains("Another user's VPN is active"));
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

TEST_F(DaemonTest, OneUsersExclusiveStartLeavesOtherUsersTunnelsAlone) {
    provider->isExclusive = true;
    const QString mine = save(1000, "P1", false);
    const QString theirs = save(1001, "P2", false);
    const QString second = save(1000, "P3", false);
    call(1000, "start", withConfig(mine));
    call(1001, "start", withConfig(theirs));
    settle();
    EXPECT_EQ(status(1000, mine), VpnStatus::connected);
    EXPECT_EQ(status(1001, theirs), VpnStatus::connected);
    call(1000, "start", withConfig(second));
    settle();
    EXPECT_EQ(status(1000, mine), VpnStatus::disconnected);
    EXPECT_EQ(status(1001, theirs), VpnStatus::connected);
}

// ---- bounds

namespace {
// A text of about `bytes` bytes that the fake provider accepts.
QString bulky(qsizetype bytes) { return "[Interface]\n# " + QString(bytes, 'x') + "\n"; }
} // namespace

TEST_F(DaemonTest, ListRepliesFitInOneFrameAndNameTheRest) {
    QStringList ids;
    for (int i = 0; i < 6; ++i)
        ids << save(1000, QStringLiteral("P%1").arg(i), false, bulky(229 * 1024));
    ASSERT_FALSE(ids.contains(QString()));
    std::optional<QCborMap> reply;
    daemon->handle(1000, [] { QCborMap m; m.insert(QStringLiteral("op"), QStringLiteral("list")); return m; }(),
                   whileTheCaseRuns([&](QCborMap r) { reply = r; }));
    ASSERT_TRUE(reply);
    reply->insert(QStringLiteral("re"), 1);
    EXPECT_LE(tunnelproto::encodeFrame(*reply).size(), qsizetype(kMaxTunnelFrame + 4));
    QStringList listed;
    for (const QCborValue &v : reply->value("configs").toArray())
        listed << v.toMap().value("config").toMap().value("id").toString();
    for (const QCborValue &v : reply->value("more").toArray())
        listed << v.toString();
    EXPECT_EQ(listed, ids) << "every configuration, in order, inline or by id";
    EXPECT_FALSE(reply->value("more").toArray().isEmpty());
    // Each one can be fetched and removed on its own.
    for (const QString &id : ids)
        EXPECT_TRUE(call(1000, "get", withConfig(id)).value("ok").toBool());
    EXPECT_TRUE(call(1000, "remove", withConfig(ids.last())).value("ok").toBool());

    // One that could never be sent back is refused at save.
    save(1000, "huge", false, bulky(kMaxTunnelFrame));
    EXPECT_FALSE(lastReply.value("ok").toBool());
}

TEST_F(DaemonTest, QuotaOfSavedConfigurationsIsPerUser) {
    daemon->store().quota().count = 3;
    daemon->store().quota().bytes = 64 * 1024;
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(save(1000, QStringLiteral("P%1").arg(i), false).isEmpty());
    save(1000, "P3", false);
    EXPECT_FALSE(lastReply.value("ok").toBool());
    EXPECT_TRUE(errorMessage(lastReply).contains("remove one first")) << errorMessage(lastReply).toStdString();
    // Replacing one is not a new one; another user has a quota of their own.
    EXPECT_FALSE(save(1000, "P1", false, "[Interface]\n# new\n").isEmpty());
    EXPECT_FALSE(save(1001, "P0", false).isEmpty());
    // Size.
    save(1001, "big", false, bulky(70 * 1024));
    EXPECT_FALSE(lastReply.value("ok").toBool());
    EXPECT_TRUE(errorMessage(lastReply).contains("MiB")) << errorMessage(lastReply).toStdString();
    EXPECT_EQ(call(1001, "list").value("configs").toArray().size(), 1);
}

TEST_F(DaemonTest, ValuesThatCannotBeKeptAreRefusedAtSave) {
    TunnelConfiguration good;
    good.protocol = TunnelProviderProtocol{provider->id, "", {{"wgConfig", "[Interface]\n"}}};
    good.enabled = true;
    const QCborMap base = tunnelproto::configToCbor(good);
    auto with = [&](const QString &key, const QCborValue &v, bool inProvider) {
        QCborMap m = base;
        if (inProvider) {
            QCborMap proto = m.value("protocol").toMap();
            QCborMap cfg = proto.value("config").toMap();
            cfg.insert(key, v);
            proto.insert(QStringLiteral("config"), cfg);
            m.insert(QStringLiteral("protocol"), proto);
        } else {
            m.insert(key, v);
        }
        return m;
    };
    QCborMap noProtocol = base;
    noProtocol.remove(QStringLiteral("protocol"));
    struct Case {
        const char *name;
        QCborValue config;
    };
    const Case cases[] = {
        {"text for the configuration", QStringLiteral("[Interface]")},
        {"list for the configuration", QCborArray{base}},
        {"no configuration", QCborValue()},
        {"no protocol", noProtocol},
        {"NaN", with("mtuHint", qQNaN(), true)},
        {"infinity", with("weight", qInf(), true)},
        {"text for a flag", with("enabled", QStringLiteral("yes"), false)},
        {"number for a flag", with("onDemand", 1, false)},
        {"number for a description", with("description", 5, false)},
        {"map for the rules", with("rules", QCborMap{}, false)},
        {"nested map in the provider configuration", with("nested", QCborMap{}, true)},
    };
    for (const Case &c : cases) {
        QCborMap args;
        args.insert(QStringLiteral("config"), c.config);
        const QCborMap r = call(1000, "save", args);
        EXPECT_FALSE(r.value("ok").toBool()) << c.name;
        EXPECT_EQ(r.value("error").toMap().value("code").toInteger(), vpnerr::configurationInvalid) << c.name;
    }
    EXPECT_TRUE(call(1000, "list").value("configs").toArray().isEmpty());
    // A plain double is kept as it is, across a restart.
    QCborMap args;
    args.insert(QStringLiteral("config"), with("ratio", 0.25, true));
    ASSERT_TRUE(call(1000, "save", args).value("ok").toBool());
    makeDaemon();
    const QCborArray list = call(1000, "list").value("configs").toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toMap().value("config").toMap().value("protocol").toMap().value("config").toMap().value("ratio").toDouble(), 0.25);
}

TEST_F(DaemonTest, AFailedWriteFailsTheSaveAndLeavesWhatIsOnDisk) {
    const QString kept = save(1000, "P1", false);
    ASSERT_FALSE(kept.isEmpty());
    // The user's folder cannot be written any more.
    const QString userDir = options.stateDir + "/1000";
    ASSERT_TRUE(QDir(userDir).removeRecursively());
    QFile blocker(userDir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString lost = save(1000, "P2", false);
    EXPECT_TRUE(lost.isEmpty());
    EXPECT_FALSE(lastReply.value("ok").toBool());
    EXPECT_EQ(lastReply.value("error").toMap().value("code").toInteger(), vpnerr::configurationReadWriteFailed);
    // What the daemon holds is what the disk held: P1 alone, and no tunnel for P2.
    const QCborArray list = call(1000, "list").value("configs").toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toMap().value("config").toMap().value("id").toString(), kept);
    EXPECT_EQ(daemon->store().list(1000).size(), 1);
    // Another user's saves go on.
    EXPECT_FALSE(save(1001, "Q1", false).isEmpty());
}

TEST_F(DaemonTest, AnUnreadableStateFileIsSetAsideNotOverwritten) {
    save(1000, "P1", false);
    save(1000, "P2", false);
    stopDaemon();
    const QString file = options.stateDir + "/1000/configurations.json";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{\"version\":1,\"configurations\":[{\"id\":\"A\"");
    f.close();
    makeDaemon();
    EXPECT_TRUE(call(1000, "list").value("configs").toArray().isEmpty());
    const QStringList aside = QDir(options.stateDir + "/1000").entryList({"configurations.json.unreadable-*"});
    ASSERT_EQ(aside.size(), 1);
    // The next save starts a new file; the old one stays as it was.
    save(1000, "P3", false);
    QFile kept(options.stateDir + "/1000/" + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "{\"version\":1,\"configurations\":[{\"id\":\"A\"");
}

TEST_F(DaemonTest, AFileWithSomeUnreadableEntriesIsCopiedAsideBeforeTheyAreLost) {
    save(1000, "P1", false);
    stopDaemon();
    const QString file = options.stateDir + "/1000/configurations.json";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    f.close();
    QJsonArray configurations = root.value("configurations").toArray();
    ASSERT_EQ(configurations.size(), 1);
    configurations.append(QJsonObject{{"id", "B"}, {"enabled", "yes"}});
    root.insert("configurations", configurations);
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Compact);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    makeDaemon();
    EXPECT_EQ(call(1000, "list").value("configs").toArray().size(), 1);
    const QStringList aside = QDir(options.stateDir + "/1000").entryList({"configurations.json.unreadable-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile copy(options.stateDir + "/1000/" + aside.first());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), text);
}

namespace {
QByteArray helloFrame(int id) {
    QCborMap m;
    m.insert(QStringLiteral("id"), id);
    m.insert(QStringLiteral("op"), QStringLiteral("hello"));
    return tunnelproto::encodeFrame(m);
}
} // namespace

TEST_F(DaemonTest, AnIncompleteFrameTimesOut) {
    QLocalSocket slow, fine;
    slow.connectToServer(options.socketPath);
    fine.connectToServer(options.socketPath);
    ASSERT_TRUE(slow.waitForConnected(2000) && fine.waitForConnected(2000));
    const QByteArray whole = helloFrame(1);
    slow.write(whole.left(whole.size() - 3));
    slow.flush();
    settle();
    advance(daemon->limits().frameTimeout - 0.5);
    settle();
    EXPECT_EQ(daemon->connectionCount(), 2);
    // Idle but between frames is fine; a started frame is not.
    advance(1);
    settle();
    EXPECT_EQ(daemon->connectionCount(), 1);
    fine.write(helloFrame(2));
    fine.flush();
    QDeadlineTimer deadline(5000);
    while (fine.bytesAvailable() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_GT(fine.bytesAvailable(), 0);
}

TEST_F(DaemonTest, ConnectionsBeyondTheCapAreClosedAndTheListenerStays) {
    daemon->limits().connections = 5;
    daemon->limits().reservedForRoot = 0;
    daemon->limits().reservedForSessions = 0;
    std::vector<std::unique_ptr<QLocalSocket>> sockets;
    for (int i = 0; i < 8; ++i) {
        sockets.push_back(std::make_unique<QLocalSocket>());
        sockets.back()->connectToServer(options.socketPath);
        sockets.back()->waitForConnected(2000);
    }
    settle();
    EXPECT_EQ(daemon->connectionCount(), 5);
    sockets.clear();
    settle();
    EXPECT_EQ(daemon->connectionCount(), 0);
    EXPECT_TRUE(QFileInfo::exists(options.socketPath));
    QLocalSocket again;
    again.connectToServer(options.socketPath);
    ASSERT_TRUE(again.waitForConnected(2000));
    settle();
    EXPECT_EQ(daemon->connectionCount(), 1);
}

namespace {
// A process of `uid` holding `count` connections to `path` while it lives.
struct HeldConnections {
    pid_t pid = -1;
    int release = -1;
    HeldConnections(const QString &path, uid_t uid, int count) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(1);
            const QByteArray p = QFile::encodeName(path);
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
                if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                    ::_exit(2);
            }
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release = hold[1];
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
    }
    ~HeldConnections() {
        if (release >= 0)
            ::close(release);
        // Later children hold copies of the pipe: end it for sure.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};
} // namespace

TEST_F(DaemonTest, ManyUsersFillingEveryPlaceLeaveRoomForRootAndTheUserAtTheMachine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    daemon->limits().connections = 12;
    daemon->limits().reservedForRoot = 2;
    daemon->limits().reservedForSessions = 3;
    daemon->limits().connectionsPerUid = 4;
    policy->active = {1500};
    // Other users must reach the socket.
    for (QString d = QFileInfo(options.socketPath).absolutePath(); d.startsWith(tempPath()); d = QFileInfo(d).absolutePath())
        ::chmod(QFile::encodeName(d).constData(), 0755);
    struct Step {
        uid_t uid;
        int tries;
        int total; // connections the daemon holds afterwards
    };
    const Step steps[] = {
        {2001, 4, 4},
        {2002, 4, 7},   // the others' share is 12 - 2 - 3 = 7
        {2003, 4, 7},   // full for users not at the machine
        {1500, 4, 10},  // the user at the machine takes the sessions' reserve
        {2004, 1, 10},
        {0, 4, 12},     // and root the last places
    };
    std::vector<std::unique_ptr<HeldConnections>> held;
    for (const Step &s : steps) {
        if (s.uid == 0)
            break;
        held.push_back(std::make_unique<HeldConnections>(options.socketPath, s.uid, s.tries));
        settle();
        EXPECT_EQ(daemon->connectionCount(), s.total) << "after uid " << s.uid;
    }
    std::vector<std::unique_ptr<QLocalSocket>> root;
    for (int i = 0; i < 4; ++i) {
        root.push_back(std::make_unique<QLocalSocket>());
        root.back()->connectToServer(options.socketPath);
        root.back()->waitForConnected(2000);
    }
    settle();
    EXPECT_EQ(daemon->connectionCount(), 12);
}

namespace {
// A client that sends and never reads.
int rawConnect(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    return fd;
}
QByteArray listFrame(int id) {
    QCborMap m;
    m.insert(QStringLiteral("id"), id);
    m.insert(QStringLiteral("op"), QStringLiteral("list"));
    return tunnelproto::encodeFrame(m);
}
// Writes as many requests as the socket takes; returns how many.
int flood(int fd, int most) {
    int sent = 0;
    for (; sent < most; ++sent) {
        const QByteArray f = listFrame(sent + 1);
        if (::send(fd, f.constData(), size_t(f.size()), MSG_NOSIGNAL) != f.size())
            break;
        QCoreApplication::processEvents();
    }
    return sent;
}
} // namespace

TEST_F(DaemonTest, AClientThatDoesNotReadIsHeldBackThenServedInFull) {
    save(0, "P1", false, bulky(100 * 1024)); // each list reply ~100 KB
    daemon->limits().pauseAt = 256 * 1024;
    const int fd = rawConnect(options.socketPath);
    const int sent = flood(fd, 300);
    settle();
    EXPECT_EQ(daemon->connectionCount(), 1) << "held back, not closed";
    // Now it reads: every request gets its reply.
    tunnelproto::FrameReader reader;
    int replies = 0;
    QDeadlineTimer deadline(20000);
    while (replies < sent && !deadline.hasExpired()) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            reader.append(QByteArray(buf, int(n)));
        QCborMap m;
        while (reader.next(m) == tunnelproto::FrameReader::State::frame)
            ++replies;
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(replies, sent);
    ::close(fd);
}

TEST_F(DaemonTest, AClientWhoseRepliesPileUpPastTheHardBoundIsClosed) {
    save(0, "P1", false, bulky(100 * 1024));
    daemon->limits().pauseAt = 64 * 1024 * 1024; // no pause: the hard bound acts alone
    daemon->limits().dropAt = 1024 * 1024;
    const int fd = rawConnect(options.socketPath);
    flood(fd, 200);
    settle();
    EXPECT_EQ(daemon->connectionCount(), 0);
    ::close(fd);
}

// An app that quits writes a save and its stops and exits at once: what it
// wrote is carried out, though the save waits on a worker when it is gone.
TEST_F(DaemonTest, WhatAClientWroteBeforeItWentIsCarriedOut) {
    const uid_t me = ::getuid();
    const QString id = save(me, "Q", true);
    ASSERT_FALSE(id.isEmpty());
    advance(0.01); // On-Demand's start
    settle();
    ASSERT_EQ(status(me, id), VpnStatus::connected);

    TunnelConfiguration other;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = provider->id;
    p.providerConfiguration = {{"wgConfig", "[Interface]\n"}, {"profileId", "R"}};
    other.protocol = p;
    QCborMap saveFrame;
    saveFrame.insert(QStringLiteral("id"), 1);
    saveFrame.insert(QStringLiteral("op"), QStringLiteral("save"));
    saveFrame.insert(QStringLiteral("config"), tunnelproto::configToCbor(other));
    QCborMap stopFrame = withConfig(id);
    stopFrame.insert(QStringLiteral("id"), 2);
    stopFrame.insert(QStringLiteral("op"), QStringLiteral("stop"));
    stopFrame.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
    stopFrame.insert(QStringLiteral("onDemand"), false);
    const QByteArray written = tunnelproto::encodeFrame(saveFrame) + tunnelproto::encodeFrame(stopFrame);

    const int fd = rawConnect(options.socketPath);
    ASSERT_EQ(::send(fd, written.constData(), size_t(written.size()), MSG_NOSIGNAL), written.size());
    ::close(fd);
    QDeadlineTimer deadline(20000);
    while (daemon->store().get(me, id)->onDemandEnabled && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    settle();
    EXPECT_FALSE(daemon->store().get(me, id)->onDemandEnabled);
    EXPECT_TRUE(statusesOf(id).contains(VpnStatus::disconnected));
    EXPECT_EQ(daemon->store().list(me).size(), 2);
    EXPECT_EQ(daemon->connectionCount(), 0);
}

TEST_F(ClaimTest, ALiveUpdateNeedsConsentAndNeverTakesOverAnotherUsersFullTunnel) {
    provider->updatesByMessage = true;
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    const QString split = save(1001, "S", false, kSplit);
    ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());

    auto update = [&](uid_t uid, const QString &id, const char *text) {
        QCborMap args = withConfig(id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text);
        return call(uid, "message", args);
    };
    // Into a full tunnel over another user's: refused before it reaches the
    // tunnel, in the provider's reply format (0x00 and the reason).
    const QByteArray refused = update(1001, split, kFull).value("reply").toByteArray();
    EXPECT_TRUE(refused.startsWith('\x00'));
    EXPECT_TRUE(refused.contains("Another user's VPN is active")) << refused.toStdString();
    // A harmless update goes through; other messages need no consent.
    EXPECT_TRUE(update(1001, split, kSplit).value("reply").toByteArray().startsWith("echo:"));
    policy->allowAll = false;
    EXPECT_EQ(update(1001, split, kSplit).value("reply").toByteArray(),
              QByteArray(1, '\x00') + "Not permitted to change this computer's network");
    QCborMap counters = withConfig(split);
    counters.insert(QStringLiteral("data"), QByteArray("\x01"));
    EXPECT_TRUE(call(1001, "message", counters).value("reply").isByteArray());
}

// The shared hosted tunnel carries one address and one gateway route per
// member: each address is judged on its own against another user's tunnel,
// and the gateway routes are no claim on the default route, either way round.
TEST_F(ClaimTest, ASharedTunnelsMembersAreJudgedOneByOne) {
    provider->updatesByMessage = true;
    const char *kShared = "[Interface]\nAddress = 10.0.1.2/32, 10.0.2.2/32, fd00:1::2/128\n"
                          "[Peer]\nAllowedIPs = 10.0.1.1/32, fd00:1::1/128\n[Peer]\nAllowedIPs = 10.0.2.1/32\n";
    const QString other = save(1000, "O", false, "[Interface]\nAddress = 10.8.0.2/24\n[Peer]\nAllowedIPs = 10.20.0.0/16\n");
    ASSERT_TRUE(call(1000, "start", withConfig(other)).value("ok").toBool());
    const QString shared = save(1001, "Shared", false, QString::fromLatin1(kShared));
    ASSERT_TRUE(call(1001, "start", withConfig(shared)).value("ok").toBool());

    // A member that joins by a live update with an address the other tunnel
    // routes is refused, naming that address; one with its own is taken.
    auto update = [&](const QString &text) {
        QCborMap args = withConfig(shared);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text.toUtf8());
        return call(1001, "message", args).value("reply").toByteArray();
    };
    const QString joined = QString::fromLatin1(kShared).replace("fd00:1::2/128", "fd00:1::2/128, %1") +
                           "[Peer]\nAllowedIPs = 10.0.3.1/32\n";
    const QByteArray refused = update(joined.arg("10.20.3.2/32"));
    EXPECT_TRUE(refused.startsWith('\x00'));
    EXPECT_TRUE(refused.contains("The address 10.20.3.2/32 is routed through another user's VPN")) << refused.toStdString();
    EXPECT_TRUE(update(joined.arg("10.0.3.2/32")).startsWith("echo:"));

    // Seen from the other side: the shared tunnel's gateways leave the
    // default route free, and its member addresses are taken.
    call(1000, "stop", withConfig(other));
    settle();
    const QString full = save(1000, "F", false, kFull);
    EXPECT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    call(1000, "stop", withConfig(full));
    settle();
    const QString clash = save(1000, "C", false, "[Interface]\nAddress = 10.0.2.2/32\n[Peer]\nAllowedIPs = 10.99.0.0/24\n");
    const QCborMap r = call(1000, "start", withConfig(clash));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_TRUE(errorMessage(r).contains("10.0.2.2/32 is routed through another user's VPN")) << errorMessage(r).toStdString();
}

namespace {
// Every public /8 but 0/8: together they outrank another tunnel's default
// route without any of them being shorter than /8.
QString allSlash8s() {
    QStringList out;
    for (int i = 1; i < 256; ++i)
        out << QStringLiteral("%1.0.0.0/8").arg(i);
    return out.join(QStringLiteral(", "));
}
QString splitWith(const QString &allowed, const QString &address = "10.66.0.2/32") {
    return QStringLiteral("[Interface]\nAddress = %1\n[Peer]\nAllowedIPs = %2\n").arg(address, allowed);
}
} // namespace

TEST_F(ClaimTest, MostOfThePublicInternetIsAClaimOnEveryPath) {
    provider->updatesByMessage = true;
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    auto update = [&](const QString &id, const QString &text) {
        QCborMap args = withConfig(id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text.toUtf8());
        return call(1001, "message", args).value("reply").toByteArray();
    };
    struct Case {
        const char *what;
        QString allowed;
        bool refused;
    };
    const Case cases[] = {
        {"every public /8", allSlash8s(), true},
        {"the 32 IPv6 /8s of the global unicast space",
         "2000::/8, 2100::/8, 2200::/8, 2300::/8, 2400::/8, 2500::/8, 2600::/8, 2700::/8, 2800::/8, 2900::/8, 2a00::/8, "
         "2b00::/8, 2c00::/8, 2d00::/8, 2e00::/8, 2f00::/8, 3000::/8, 3100::/8, 3200::/8, 3300::/8, 3400::/8, 3500::/8, "
         "3600::/8, 3700::/8, 3800::/8, 3900::/8, 3a00::/8, 3b00::/8, 3c00::/8, 3d00::/8, 3e00::/8, 3f00::/8",
         true},
        {"a company's public /16 and a public host", "203.0.0.0/16, 8.8.8.8/32", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // At start.
        const QString id = save(1001, QStringLiteral("S%1").arg(n++), false, splitWith(c.allowed));
        const QCborMap r = call(1001, "start", withConfig(id));
        EXPECT_EQ(r.value("ok").toBool(), !c.refused) << c.what;
        if (c.refused)
            EXPECT_TRUE(errorMessage(r).contains("your VPNs together would route more of the public internet than may go "
                                                 "beside it")) << errorMessage(r).toStdString();
        call(1001, "stop", withConfig(id));
        settle();
        // By a live update of a harmless split tunnel.
        const QString split = save(1001, QStringLiteral("U%1").arg(n++), false, splitWith("10.1.0.0/16"));
        ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());
        const QByteArray reply = update(split, splitWith(c.allowed));
        EXPECT_EQ(reply.startsWith("echo:"), !c.refused) << c.what << ": " << reply.toStdString();
        if (c.refused)
            EXPECT_TRUE(reply.startsWith('\x00') && reply.contains("more of the public internet")) << reply.toStdString();
        call(1001, "stop", withConfig(split));
        settle();
    }
    // On-Demand holds it too.
    const QString od = save(1001, "OD", true, splitWith(allSlash8s()));
    advance(0.01);
    settle();
    EXPECT_EQ(status(1001, od), VpnStatus::disconnected);
    const QCborMap last = call(1001, "lastError", withConfig(od));
    EXPECT_TRUE(last.value("error").toMap().value("message").toString().contains("more of the public internet"));
    // Root and the full tunnel's own user decide for themselves.
    const QString rootSplit = save(0, "R", false, splitWith(allSlash8s()));
    EXPECT_TRUE(call(0, "start", withConfig(rootSplit)).value("ok").toBool());
    call(0, "stop", withConfig(rootSplit));
    const QString own = save(1000, "O", false, splitWith(allSlash8s(), "10.67.0.2/32"));
    EXPECT_TRUE(call(1000, "start", withConfig(own)).value("ok").toBool());
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

// The other order: routes that were there first never keep a full tunnel
// down; the user who starts it is told where its traffic does not go.
TEST_F(ClaimTest, AFullTunnelStartsBesideOtherUsersRoutesAndIsToldOfThem) {
    const QString wide = save(1001, "W", false, splitWith(allSlash8s()));
    ASSERT_TRUE(call(1001, "start", withConfig(wide)).value("ok").toBool());
    // Its address is one the wide routes leave free.
    const QString privateOnly = save(1002, "P", false, splitWith("10.1.0.0/16", "fd67::2/128"));
    ASSERT_TRUE(call(1002, "start", withConfig(privateOnly)).value("ok").toBool());

    const QString full = save(1000, "F", false, kFull);
    const QCborMap r = call(1000, "start", withConfig(full));
    ASSERT_TRUE(r.value("ok").toBool()) << errorMessage(r).toStdString();
    const QString notice = r.value("notice").toString();
    EXPECT_TRUE(notice.startsWith("Traffic to 1.0.0.0/8, 2.0.0.0/8")) << notice.toStdString();
    EXPECT_TRUE(notice.contains("and 246 more")) << notice.toStdString(); // 10/8 is private: 254 public, 8 named
    EXPECT_TRUE(notice.contains("leaves through another user's VPN")) << notice.toStdString();
    EXPECT_FALSE(notice.contains("10.1.0.0/16")) << notice.toStdString();
    EXPECT_EQ(status(1000, full), VpnStatus::connected);

    // Nothing to tell: the same user's routes, a split tunnel's start.
    call(1000, "stop", withConfig(full));
    call(1001, "stop", withConfig(wide));
    settle();
    const QString split = save(1000, "S", false, splitWith("203.0.113.0/24", "10.68.0.2/32"));
    EXPECT_FALSE(call(1000, "start", withConfig(split)).contains(QStringLiteral("notice")));
    EXPECT_FALSE(call(1000, "start", withConfig(full)).contains(QStringLiteral("notice")));
}

TEST_F(ClaimTest, NoTunnelTakesAnotherTunnelsNameServer) {
    provider->updatesByMessage = true;
    const QString full = save(1000, "F", false, kFull); // DNS = 10.9.0.1
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    struct Case {
        uid_t uid;
        const char *address;
        bool refused;
    };
    const Case cases[] = {
        {1001, "10.9.0.1/32", true},  // the server itself
        {1001, "10.9.0.7/24", true},  // its network, which goes through this interface
        {1001, "10.9.1.7/32", false}, // beside it
        {1000, "10.9.0.1/32", true},  // the same user's other tunnel would lose its lookups too
        {0, "10.9.0.1/32", true},     // and so would root's
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString id = save(c.uid, QStringLiteral("C%1").arg(n++), false, splitWith("10.99.0.0/24", c.address));
        const QCborMap r = call(c.uid, "start", withConfig(id));
        EXPECT_EQ(r.value("ok").toBool(), !c.refused) << c.uid << " " << c.address;
        if (c.refused)
            EXPECT_TRUE(errorMessage(r).contains(QStringLiteral("would take the name server 10.9.0.1 of another VPN")))
                << errorMessage(r).toStdString();
        call(c.uid, "stop", withConfig(id));
        settle();
    }
    // By a live update: refused, the tunnel keeps what it had.
    const QString split = save(1001, "U", false, splitWith("10.99.0.0/24", "10.9.1.7/32"));
    ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());
    QCborMap args = withConfig(split);
    args.insert(QStringLiteral("data"), QByteArray("\x03") + splitWith("10.99.0.0/24", "10.9.0.1/32").toUtf8());
    const QByteArray reply = call(1001, "message", args).value("reply").toByteArray();
    EXPECT_TRUE(reply.startsWith('\x00') && reply.contains("would take the name server 10.9.0.1")) << reply.toStdString();
    EXPECT_EQ(status(1001, split), VpnStatus::connected);
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

// Another user's checks go by what a tunnel runs, also after a live update
// that was never saved.
TEST_F(ClaimTest, ChecksGoByWhatATunnelRunsNotWhatWasSaved) {
    provider->updatesByMessage = true;
    const QString split = save(1001, "S", false, splitWith("10.1.0.0/16"));
    ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());
    QCborMap args = withConfig(split);
    args.insert(QStringLiteral("data"), QByteArray("\x03") + splitWith("10.1.0.0/16, 10.20.0.0/16, 203.0.113.0/24").toUtf8());
    ASSERT_TRUE(call(1001, "message", args).value("reply").toByteArray().startsWith("echo:"));

    const QString inside = save(1000, "I", false, splitWith("10.99.0.0/24", "10.20.3.4/32"));
    const QCborMap r = call(1000, "start", withConfig(inside));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_TRUE(errorMessage(r).contains("10.20.3.4/32 is routed through another user's VPN")) << errorMessage(r).toStdString();
    const QString full = save(1000, "F", false, kFull);
    EXPECT_TRUE(call(1000, "start", withConfig(full)).value("notice").toString().contains("203.0.113.0/24"));

    // Once it ends, what it ran counts no more.
    call(1000, "stop", withConfig(full));
    call(1001, "stop", withConfig(split));
    settle();
    ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());
    EXPECT_TRUE(call(1000, "start", withConfig(inside)).value("ok").toBool());
}

// A save changes what the next start runs. A live update of the tunnel
// that runs is built, permitted, timed and weighed as that tunnel's own,
// whichever provider was saved since.
TEST_F(ClaimTest, ALiveUpdateIsWeighedByWhatRunsWhicheverProviderWasSavedSince) {
    provider->updatesByMessage = true;
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    const QString split = save(1001, "S", false, kSplit);
    ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());
    ASSERT_EQ(save(1001, "S", false, kSplit, true, openvpn), split);
    ASSERT_EQ(status(1001, split), VpnStatus::connected);

    struct Case {
        const char *what;
        const char *text;
        bool permitted;
        bool late;
        QString refusal;
    };
    const QList<Case> cases = {
        {"beside another user's full tunnel", kFull, true, false, "Another user's VPN is active"},
        {"from a caller not permitted", kSplit, false, false, "Not permitted to change this computer's network"},
        {"after its sender stopped waiting", kSplit, true, true,
         "The request came after the app stopped waiting for it; nothing was changed"},
    };
    const qsizetype handed = provider->messages.size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        policy->allowAll = c.permitted;
        QCborMap args = withConfig(split);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + c.text);
        if (c.late)
            args.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() - 1000);
        const QByteArray reply = call(1001, "message", args).value("reply").toByteArray();
        // In the format of the provider that runs.
        EXPECT_TRUE(reply.startsWith('\x00')) << reply.toStdString();
        EXPECT_TRUE(reply.contains(c.refusal.toUtf8())) << reply.toStdString();
    }
    EXPECT_EQ(provider->messages.size(), handed) << "a refused update reached the session";
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
    EXPECT_EQ(status(1001, split), VpnStatus::connected);
}

// The other way round: what runs takes no live update of the provider saved
// since. Nobody is asked about it as a change, and the session, had it been
// handed one, would refuse it at its last check, unweighed as it is.
TEST_F(ClaimTest, ATunnelTakesNoLiveUpdateOfAProviderSavedWhileItRuns) {
    provider->updatesByMessage = true;
    const QString id = save(1001, "O", false, "client\n", true, openvpn);
    ASSERT_TRUE(call(1001, "start", withConfig(id)).value("ok").toBool());
    ASSERT_EQ(save(1001, "O", false, kSplit), id);

    policy->allowAll = false;
    const qsizetype asked = policy->asked.size();
    QCborMap args = withConfig(id);
    args.insert(QStringLiteral("data"), QByteArray("\x03") + kSplit);
    args.insert(QLatin1String(tunnelproto::kDeadlineKey), tunnelproto::bootClockMs() + 600'000);
    const QByteArray reply = call(1001, "message", args).value("reply").toByteArray();
    EXPECT_EQ(policy->asked.size(), asked);
    EXPECT_EQ(reply, QByteArray(1, '\x00') + "The tunnel service did not check this change; nothing was changed");
    EXPECT_EQ(openvpn->messages.size(), 1);

    // Others weigh it by what it runs until it ends; its next start runs the save.
    policy->allowAll = true;
    const QString full = save(1000, "F", false, kFull);
    const QCborMap refused = call(1000, "start", withConfig(full));
    EXPECT_TRUE(errorMessage(refused).contains("Another user's VPN is active")) << errorMessage(refused).toStdString();
    call(1001, "stop", withConfig(id));
    settle();
    ASSERT_TRUE(call(1001, "start", withConfig(id)).value("ok").toBool());
    EXPECT_EQ(provider->last()->params.configId, id);
    EXPECT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
}

// Each live update is built from what runs, the last update taken included:
// after a save under another provider, updates in a row all go through the
// running provider's checks, and none is refused as unchecked.
TEST_F(DaemonTest, LiveUpdatesInARowAfterASaveUnderAnotherProviderAreEachChecked) {
    provider->updatesByMessage = true;
    const QString id = save(1001, "S", false, kSplit);
    ASSERT_TRUE(call(1001, "start", withConfig(id)).value("ok").toBool());
    settle();
    ASSERT_EQ(save(1001, "S", false, kSplit, true, openvpn), id);
    struct Step {
        const char *what;
        QByteArray text;
        QByteArray reply;
    };
    const QByteArray postUp = "[Interface]\n[Peer]\nPostUp = true\n";
    const QList<Step> steps{
        {"the first", "[Interface]\n[Peer]\nAllowedIPs = 10.1.0.0/16\n",
         "echo:\x03[Interface]\n[Peer]\nAllowedIPs = 10.1.0.0/16\n"},
        {"the second", "[Interface]\n[Peer]\nAllowedIPs = 10.2.0.0/16\n",
         "echo:\x03[Interface]\n[Peer]\nAllowedIPs = 10.2.0.0/16\n"},
        {"one the running provider refuses", postUp, QByteArray(1, '\x00') + "Line 3: the key \"PostUp\" is not allowed"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        QCborMap args = withConfig(id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + step.text);
        EXPECT_EQ(call(1001, "message", args).value("reply").toByteArray(), step.reply);
    }
    EXPECT_EQ(status(1001, id), VpnStatus::connected);
    EXPECT_TRUE(openvpn->messages.isEmpty());
}

// A file written under an older, looser bound: On-Demand does not start what
// is past the bound now. The bound itself, in numbers.
TEST_F(DaemonTest, AConfigurationPastTheRouteBoundStoredEarlierIsNotStartedByOnDemand) {
    auto routes = [](int n) {
        QStringList allowed;
        for (int i = 0; i < n; ++i)
            allowed << QStringLiteral("10.%1.%2.%3/32").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
        return QStringLiteral("[Interface]\n[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nAllowedIPs = ") +
            allowed.join(", ") + "\n";
    };
    TunnelConfiguration c;
    c.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = provider->id;
    p.providerConfiguration = {{"wgConfig", routes(10001)}, {"profileId", "OLD"}};
    c.protocol = p;
    c.enabled = true;
    c.onDemandEnabled = true;
    c.onDemandRules = {OnDemandRule{}};
    stopDaemon();
    QJsonObject root;
    root.insert("version", 1);
    root.insert("configurations", QJsonArray{QCborValue(tunnelproto::configToCbor(c)).toJsonValue()});
    ASSERT_TRUE(makePrivateDir(options.stateDir + "/1000"));
    ASSERT_TRUE(writeFileAtomically(options.stateDir + "/1000/configurations.json",
                                    QJsonDocument(root).toJson(QJsonDocument::Compact)));
    makeDaemon();
    provider->wireGuardChecks = true;
    ASSERT_TRUE(daemon->store().get(1000, c.id).has_value());
    advance(120);
    settle();
    EXPECT_TRUE(provider->sessions.isEmpty());
    EXPECT_EQ(status(1000, c.id), VpnStatus::disconnected);
    const QString refusal = "Invalid WireGuard configuration: 10001 AllowedIPs entries over all peers, at most 10000 are allowed";
    const QCborMap last = call(1000, "lastError", withConfig(c.id));
    EXPECT_EQ(last.value("error").toMap().value("message").toString(), refusal);

    save(1000, "PAST", false, routes(10001));
    EXPECT_FALSE(lastReply.value("ok").toBool());
    EXPECT_EQ(lastReply.value("error").toMap().value("message").toString(), refusal);
    save(1000, "AT", false, routes(10000));
    EXPECT_TRUE(lastReply.value("ok").toBool());
}

// A tunnel that comes to carry all traffic by a live update or by On-Demand
// is told of other users' routes as one started by hand is: in the update's
// answer, and in the first status event of each On-Demand start.
TEST_F(ClaimTest, ATunnelMadeFullByALiveUpdateOrOnDemandIsToldOfOtherUsersRoutes) {
    provider->updatesByMessage = true;
    // Status events go to the connections of the tunnel's user: this process's.
    const uid_t me = ::getuid();
    const uid_t other = me + 1;
    const QString routes = save(other, "W", false, splitWith("203.0.113.0/24"));
    ASSERT_TRUE(call(other, "start", withConfig(routes)).value("ok").toBool());
    const QString told = "Traffic to 203.0.113.0/24 leaves through another user's VPN on this computer, not through this one";
    auto logged = [&](const QString &id) {
        return syslog().texts().count(QStringLiteral("Tunnel %1 of uid %2: %3").arg(id).arg(me).arg(told));
    };

    const QString split = save(me, "S", false, kSplit);
    ASSERT_TRUE(call(me, "start", withConfig(split)).value("ok").toBool());
    auto update = [&](const char *text) {
        QCborMap args = withConfig(split);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text);
        return call(me, "message", args);
    };
    EXPECT_FALSE(update(kSplit).contains(QStringLiteral("notice")));
    const QCborMap madeFull = update(kFull);
    EXPECT_TRUE(madeFull.value("reply").toByteArray().startsWith("echo:"));
    EXPECT_EQ(madeFull.value("notice").toString(), told);
    EXPECT_EQ(logged(split), 1);
    call(me, "stop", withConfig(split));
    settle();

    QLocalSocket socket;
    socket.connectToServer(options.socketPath);
    ASSERT_TRUE(socket.waitForConnected(2000));
    settle();
    tunnelproto::FrameReader reader;
    QList<QCborMap> seen;
    auto statuses = [&](const QString &id, qsizetype count) {
        QDeadlineTimer deadline(5000);
        while (seen.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            reader.append(socket.readAll());
            QCborMap m;
            while (reader.next(m) == tunnelproto::FrameReader::State::frame)
                if (m.value("event").toString() == "status" && m.value("config").toString() == id)
                    seen << m;
        }
        QList<std::pair<VpnStatus, QString>> out;
        for (const QCborMap &m : std::as_const(seen))
            out.append({vpnStatusFromInt(m.value("status").toInteger()), m.value("notice").toString()});
        return out;
    };
    using Told = QList<std::pair<VpnStatus, QString>>;
    const QString onDemand = save(me, "D", true, kFull);
    advance(0.01);
    settle();
    EXPECT_EQ(statuses(onDemand, 2), (Told{{VpnStatus::connecting, told}, {VpnStatus::connected, {}}}));
    // Restarted after a drop: told again.
    provider->last()->die(Error("app.tovi.wireguard", 13, "helper exited"));
    settle();
    advance(1.1);
    settle();
    EXPECT_EQ(statuses(onDemand, 5), (Told{{VpnStatus::connecting, told},
                                          {VpnStatus::connected, {}},
                                          {VpnStatus::disconnected, {}},
                                          {VpnStatus::connecting, told},
                                          {VpnStatus::connected, {}}}));
    EXPECT_EQ(logged(onDemand), 2);
}

namespace {
// The status events that reach a connection of this process's user, read up
// to a reply on the same connection: what the daemon sent before it is in.
class StatusEvents {
public:
    explicit StatusEvents(const QString &socketPath) { m_socket.connectToServer(socketPath); }
    bool connected() { return m_socket.waitForConnected(2000); }
    // Every event sent so far has been read once this returns true.
    bool sync() {
        QCborMap hello;
        hello.insert(QStringLiteral("id"), ++m_id);
        hello.insert(QStringLiteral("op"), QStringLiteral("hello"));
        m_socket.write(tunnelproto::encodeFrame(hello));
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_reader.append(m_socket.readAll());
            QCborMap m;
            while (m_reader.next(m) == tunnelproto::FrameReader::State::frame) {
                if (m.value("re").toInteger() == m_id)
                    return true;
                if (m.value("event").toString() == "status")
                    m_events << m;
            }
        }
        return false;
    }
    // What the events of `id` that carried a notice said, with the status they told.
    QList<std::pair<VpnStatus, QString>> notices(const QString &id) const {
        QList<std::pair<VpnStatus, QString>> out;
        for (const QCborMap &m : m_events)
            if (m.value("config").toString() == id && m.contains(QStringLiteral("notice")))
                out.append({vpnStatusFromInt(m.value("status").toInteger()), m.value("notice").toString()});
        return out;
    }

private:
    QLocalSocket m_socket;
    tunnelproto::FrameReader m_reader;
    QList<QCborMap> m_events;
    qint64 m_id = 0;
};
using Told = QList<std::pair<VpnStatus, QString>>;
} // namespace

// A full tunnel hears of every other user's public route that comes after
// it, however it comes, and also while it is itself still starting.
TEST_F(ClaimTest, AFullTunnelIsToldOfOtherUsersRoutesThatComeLater) {
    provider->updatesByMessage = true;
    const uid_t me = ::getuid();
    const uid_t other = me + 1;
    StatusEvents events(options.socketPath);
    ASSERT_TRUE(events.connected());
    const QString told = "Traffic to 9.0.0.0/8 leaves through another user's VPN on this computer, not through this one";
    const QString arriving = splitWith("9.0.0.0/8");
    enum class Arrival { start, onDemand, update, updateWhileStarting };
    struct Case {
        const char *name;
        Arrival how;
        VpnStatus toldAs;
    };
    const QList<Case> cases{
        {"another user's start", Arrival::start, VpnStatus::connected},
        {"another user's On-Demand start", Arrival::onDemand, VpnStatus::connected},
        {"another user's live update", Arrival::update, VpnStatus::connected},
        {"another user's live update while the full tunnel starts", Arrival::updateWhileStarting, VpnStatus::connecting},
    };
    auto update = [&](const QString &id, const QString &text) {
        QCborMap args = withConfig(id);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text.toUtf8());
        return call(other, "message", args).value("reply").toByteArray();
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const bool byUpdate = c.how == Arrival::update || c.how == Arrival::updateWhileStarting;
        QString theirs;
        if (byUpdate) {
            // Routes no public network yet.
            theirs = save(other, QStringLiteral("B%1").arg(n), false, kSplit);
            ASSERT_TRUE(call(other, "start", withConfig(theirs)).value("ok").toBool());
        }
        if (c.how == Arrival::updateWhileStarting)
            provider->startMode = FakeProvider::Start::hang;
        const QString full = save(me, QStringLiteral("A%1").arg(n), false, kFull);
        const QString split = save(me, QStringLiteral("S%1").arg(n), false, kSplit);
        const QCborMap started = call(me, "start", withConfig(full));
        ASSERT_TRUE(started.value("ok").toBool());
        EXPECT_FALSE(started.contains(QStringLiteral("notice")));
        ASSERT_TRUE(call(me, "start", withConfig(split)).value("ok").toBool());
        provider->startMode = FakeProvider::Start::connect;
        ASSERT_EQ(status(me, full), c.toldAs);

        switch (c.how) {
        case Arrival::start:
            theirs = save(other, QStringLiteral("B%1").arg(n), false, arriving);
            ASSERT_TRUE(call(other, "start", withConfig(theirs)).value("ok").toBool());
            break;
        case Arrival::onDemand:
            theirs = save(other, QStringLiteral("B%1").arg(n), true, arriving);
            advance(0.01);
            settle();
            ASSERT_EQ(status(other, theirs), VpnStatus::connected);
            break;
        case Arrival::update:
        case Arrival::updateWhileStarting: ASSERT_TRUE(update(theirs, arriving).startsWith("echo:")); break;
        }
        ASSERT_TRUE(events.sync());
        EXPECT_EQ(events.notices(full), (Told{{c.toldAs, told}}));
        EXPECT_EQ(events.notices(split), Told{}) << "a split tunnel was told";
        EXPECT_EQ(syslog().texts().count(QStringLiteral("Tunnel %1 of uid %2: %3").arg(full).arg(me).arg(told)), 1);
        // What brings no public network new to it says nothing again.
        ASSERT_TRUE(update(theirs, splitWith("9.0.0.0/8, 10.2.0.0/16")).startsWith("echo:"));
        ASSERT_TRUE(events.sync());
        EXPECT_EQ(events.notices(full).size(), 1);

        for (const auto &[uid, id] : {std::pair{me, full}, std::pair{me, split}, std::pair{other, theirs}})
            call(uid, "remove", withConfig(id));
        settle();
    }
}

// A start queued behind a stop is answered before it runs: when it runs a
// full tunnel saved since, its first status event tells what its answer
// could not.
TEST_F(ClaimTest, AStartQueuedBehindAStopIsToldOfOtherUsersRoutesWhenItRuns) {
    const uid_t me = ::getuid();
    StatusEvents events(options.socketPath);
    ASSERT_TRUE(events.connected());
    const QString theirs = save(me + 1, "B", false, splitWith("9.0.0.0/8"));
    ASSERT_TRUE(call(me + 1, "start", withConfig(theirs)).value("ok").toBool());
    const QString mine = save(me, "A", false, kSplit);
    ASSERT_TRUE(call(me, "start", withConfig(mine)).value("ok").toBool());
    settle();
    provider->stopHangs = true;
    call(me, "stop", withConfig(mine));
    ASSERT_EQ(save(me, "A", false, kFull), mine);
    const QCborMap queued = call(me, "start", withConfig(mine));
    ASSERT_TRUE(queued.value("ok").toBool());
    EXPECT_FALSE(queued.contains(QStringLiteral("notice"))) << "what still runs is split";
    advance(options.stopGraceSeconds + 0.1);
    settle();
    ASSERT_EQ(status(me, mine), VpnStatus::connected);
    ASSERT_TRUE(events.sync());
    EXPECT_EQ(events.notices(mine),
              (Told{{VpnStatus::connecting,
                     "Traffic to 9.0.0.0/8 leaves through another user's VPN on this computer, not through this one"}}));
}

// A full tunnel's owner hears of another user's configuration once a run:
// an On-Demand tunnel that fails and is retried tells nobody again, unless
// it comes back with other routes, and what a full tunnel's own start
// already named is not news either.
TEST_F(ClaimTest, AFullTunnelHearsOfAnArrivalOnceNotAtEachRetry) {
    const uid_t me = ::getuid();
    const uid_t other = me + 1;
    StatusEvents events(options.socketPath);
    ASSERT_TRUE(events.connected());
    auto told = [](const char *prefix) {
        return QStringLiteral("Traffic to %1 leaves through another user's VPN on this computer, not through this one")
            .arg(QLatin1String(prefix));
    };
    enum class Order { fullFirst, fullFirstRoutesChange, fullAfter, fullRestartsBetweenRetries };
    struct Case {
        const char *name;
        Order order;
        Told heard;             // in status events of the full tunnel
        QStringList startNotice; // in its start's answer
    };
    const QList<Case> cases{
        {"retries of the same configuration", Order::fullFirst, Told{{VpnStatus::connected, told("9.0.0.0/8")}}, {}},
        {"a retry with other routes", Order::fullFirstRoutesChange,
         Told{{VpnStatus::connected, told("9.0.0.0/8")}, {VpnStatus::connected, told("8.0.0.0/8")}}, {}},
        {"a full tunnel started after the arrival", Order::fullAfter, Told{}, {told("9.0.0.0/8")}},
        // Its new run started while the other was down: told anew.
        {"a full tunnel that restarts between retries", Order::fullRestartsBetweenRetries,
         Told{{VpnStatus::connected, told("9.0.0.0/8")}, {VpnStatus::connected, told("9.0.0.0/8")}}, {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        provider->startMode = FakeProvider::Start::connect;
        QString full;
        auto startFull = [&] {
            full = save(me, QStringLiteral("A%1").arg(n), false, kFull);
            const QCborMap started = call(me, "start", withConfig(full));
            ASSERT_TRUE(started.value("ok").toBool());
            if (c.startNotice.isEmpty())
                EXPECT_FALSE(started.contains(QStringLiteral("notice")));
            else
                EXPECT_EQ(started.value("notice").toString(), c.startNotice.first());
            settle();
        };
        if (c.order != Order::fullAfter)
            startFull();
        provider->startMode = c.order == Order::fullAfter ? FakeProvider::Start::hang : FakeProvider::Start::fail;
        const QString profile = QStringLiteral("B%1").arg(n);
        const qsizetype before = provider->sessions.size();
        const QString theirs = save(other, profile, true, splitWith("9.0.0.0/8"));
        advance(0.01);
        settle();
        ASSERT_EQ(provider->sessions.size(), before + 1) << "the other user's tunnel did not start";
        if (c.order == Order::fullAfter) {
            provider->startMode = FakeProvider::Start::connect;
            startFull();
            provider->startMode = FakeProvider::Start::fail;
            provider->sessions.at(provider->sessions.size() - 2)->die(Error("app.tovi.wireguard", 12, "setup failed"));
            settle();
        }
        const QString retried = QStringLiteral("On-Demand starts tunnel %1 of uid %2").arg(theirs).arg(other);
        const qsizetype launched = syslog().texts().count(retried);
        for (int retry = 0; retry < 4; ++retry) {
            if (c.order == Order::fullFirstRoutesChange && retry == 1)
                ASSERT_EQ(save(other, profile, true, splitWith("8.0.0.0/8")), theirs);
            if (c.order == Order::fullRestartsBetweenRetries && retry == 1) {
                provider->startMode = FakeProvider::Start::connect;
                call(me, "stop", withConfig(full));
                settle();
                startFull();
                provider->startMode = FakeProvider::Start::fail;
            }
            advance(Tunnel::maxBackoff + 0.1);
            settle();
        }
        ASSERT_EQ(syslog().texts().count(retried), launched + 4) << "the other user's tunnel was not retried";
        ASSERT_EQ(status(me, full), VpnStatus::connected);
        ASSERT_TRUE(events.sync());
        EXPECT_EQ(events.notices(full), c.heard);
        for (const char *prefix : {"9.0.0.0/8", "8.0.0.0/8"}) {
            const QString line = QStringLiteral("Tunnel %1 of uid %2: %3").arg(full).arg(me).arg(told(prefix));
            const qsizetype named = c.heard.count({VpnStatus::connected, told(prefix)}) + c.startNotice.count(told(prefix));
            EXPECT_EQ(syslog().texts().count(line), named) << prefix;
        }
        for (const auto &[uid, id] : {std::pair{me, full}, std::pair{other, theirs}})
            call(uid, "remove", withConfig(id));
        settle();
    }
}

// Whether a notice is owed is asked of the tunnel first: other users'
// split tunnels do not make a start gather everybody's routes.
TEST_F(ClaimTest, OtherUsersSplitTunnelsAreNotWeighedForANotice) {
    const uid_t me = ::getuid();
    const QString arriving = splitWith("9.0.0.0/8");
    const QString theirs = save(me + 1, "B", false, arriving);
    // How often starting the arriving tunnel weighs it, beside `splits`
    // split tunnels of another user.
    QString split;
    auto claimsOfAStart = [&](int splits) {
        for (int i = 0; i < splits; ++i) {
            split = save(me, QStringLiteral("S%1").arg(i), false,
                                       splitWith(QStringLiteral("10.%1.0.0/16").arg(i + 1),
                                                 QStringLiteral("10.%1.0.2/32").arg(i + 1)));
            EXPECT_TRUE(call(me, "start", withConfig(split)).value("ok").toBool());
        }
        settle();
        provider->claimed.clear();
        EXPECT_TRUE(call(me + 1, "start", withConfig(theirs)).value("ok").toBool());
        settle();
        const int claims = provider->claimed.value(arriving);
        call(me + 1, "stop", withConfig(theirs));
        settle();
        return claims;
    };
    const int alone = claimsOfAStart(0);
    EXPECT_EQ(claimsOfAStart(6), alone);

    // Nor does a split tunnel's own notice look at anybody else's routes.
    ASSERT_TRUE(call(me + 1, "start", withConfig(theirs)).value("ok").toBool());
    const Tunnel *mine = daemon->tunnel(me, split);
    ASSERT_TRUE(mine && mine->isRunning());
    provider->claimed.clear();
    EXPECT_TRUE(daemon->routesNotice(*mine, *mine->runningProtocol()).isEmpty());
    EXPECT_EQ(provider->claimed.value(arriving), 0);
}

// Starting an OpenVPN tunnel stops the same user's other tunnel that runs
// OpenVPN, whatever either was saved as since.
TEST_F(DaemonTest, AnExclusiveStartStopsTheTunnelThatRunsItsProvider) {
    const QString runsWireGuard = save(1000, "X", false);
    const QString runsOpenVPN = save(1000, "Y", false, "client\n", true, openvpn);
    ASSERT_TRUE(call(1000, "start", withConfig(runsWireGuard)).value("ok").toBool());
    ASSERT_TRUE(call(1000, "start", withConfig(runsOpenVPN)).value("ok").toBool());
    save(1000, "X", false, "client\n", true, openvpn);
    save(1000, "Y", false);
    const QString next = save(1000, "Z", false, "client\n", true, openvpn);
    ASSERT_TRUE(call(1000, "start", withConfig(next)).value("ok").toBool());
    settle();
    EXPECT_EQ(status(1000, runsWireGuard), VpnStatus::connected);
    EXPECT_EQ(status(1000, runsOpenVPN), VpnStatus::disconnected);
    EXPECT_EQ(status(1000, next), VpnStatus::connected);
}

// The kernel puts each address's network into the main table whatever the
// configuration's table: it is a route like any other, weighed with them.
TEST_F(ClaimTest, AnAddresssNetworkIsARouteWhateverTheTable) {
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    struct Case {
        const char *what;
        const char *interface;
        const char *allowed;
        const char *refusal; // nullptr: allowed
    };
    const Case cases[] = {
        {"half of IPv4 from a private address, no table", "Address = 172.16.0.1/1\nTable = off\n", "0.0.0.0/0",
         "carries all its traffic"},
        {"three quarters of IPv4", "Address = 100.64.0.1/2, 172.16.0.1/1\nTable = off\n", "0.0.0.0/0",
         "carries all its traffic"},
        {"half of IPv4 beside private routes", "Address = 172.16.0.1/1\n", "10.1.0.0/16", "carries all its traffic"},
        {"a /7 outranks a default route alone", "Address = 100.64.0.1/7\n", "10.1.0.0/16", "carries all its traffic"},
        {"the IPv6 global unicast space", "Address = fd00::1/128, 2000::1/3\nTable = off\n", "10.1.0.0/16",
         "carries all its traffic"},
        {"a public /8 and more by address", "Address = 172.16.0.1/8, 100.64.0.1/9\nTable = off\n", "10.1.0.0/16",
         "your VPNs together would route more"},
        {"most of a /8 by address and a /11 by route", "Address = 172.16.0.1/8\n", "10.1.0.0/16, 8.0.0.0/11",
         "your VPNs together would route more"},
        {"a private address with a small private network", "Address = 10.201.2.2/24\n", "10.201.3.0/24", nullptr},
        {"a /8 less its private part", "Address = 172.16.0.1/8\nTable = off\n", "0.0.0.0/0", nullptr},
        {"a private IPv6 network", "Address = fd00:77::2/64\n", "fd00:78::/64", nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString text = QStringLiteral("[Interface]\n%1[Peer]\nAllowedIPs = %2\n").arg(c.interface, c.allowed);
        const QString id = save(1001, QStringLiteral("C%1").arg(n++), false, text);
        const QCborMap r = call(1001, "start", withConfig(id));
        EXPECT_EQ(r.value("ok").toBool(), c.refusal == nullptr) << c.what;
        if (c.refusal)
            EXPECT_TRUE(errorMessage(r).contains(c.refusal)) << c.what << ": " << errorMessage(r).toStdString();
        call(1001, "stop", withConfig(id));
        settle();
    }
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

// Routes that were there first by address never keep a full tunnel down,
// and its user is told of them like of any other routes.
TEST_F(ClaimTest, AFullTunnelIsToldOfOtherUsersAddressNetworks) {
    const QString wide =
        save(1001, "W", false, "[Interface]\nAddress = 128.0.0.1/1, 10.5.0.1/16, 2000::1/3\nTable = off\n[Peer]\nAllowedIPs = 0.0.0.0/0\n");
    ASSERT_TRUE(call(1001, "start", withConfig(wide)).value("ok").toBool());
    const QString full = save(1000, "F", false, splitWith("0.0.0.0/0, ::/0", "10.60.0.2/32"));
    const QCborMap r = call(1000, "start", withConfig(full));
    ASSERT_TRUE(r.value("ok").toBool()) << errorMessage(r).toStdString();
    const QString notice = r.value("notice").toString();
    EXPECT_TRUE(notice.startsWith("Traffic to 128.0.0.0/1, 2000::/3 leaves through another user's VPN")) << notice.toStdString();
    // So is a full tunnel that takes the default route by its own address.
    call(1000, "stop", withConfig(full));
    settle();
    const QString byAddress =
        save(1000, "A", false, "[Interface]\nAddress = 10.60.0.2/0\nTable = off\n[Peer]\nAllowedIPs = 0.0.0.0/0\n");
    EXPECT_TRUE(call(1000, "start", withConfig(byAddress)).value("notice").toString().contains("128.0.0.0/1"));
}

// The bound beside another user's full tunnel holds for all of a user's
// tunnels together, overlaps counted once, on every path a tunnel comes up
// or changes.
TEST_F(ClaimTest, AUsersTunnelsTogetherStayWithinThePublicShare) {
    provider->updatesByMessage = true;
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    const char *over = "your VPNs together would route more of the public internet than may go beside it";
    struct Step {
        const char *what;
        QString text;
        bool refused;
    };
    // Four /10s fill one /8, the bound; the same networks again add nothing.
    const Step steps[] = {
        {"a quarter of the bound", splitWith("11.0.0.0/10"), false},
        {"the same quarter again, and inside it", splitWith("11.0.0.0/10, 11.1.0.0/16", "10.66.1.2/32"), false},
        {"a second quarter by address", "[Interface]\nAddress = 172.16.0.1/32, 100.64.0.1/32\n[Peer]\nAllowedIPs = 11.64.0.0/10\n", false},
        {"the third and fourth quarters", splitWith("11.128.0.0/9", "10.66.3.2/32"), false},
        {"one public host more", splitWith("8.8.8.8/32", "10.66.4.2/32"), true},
        {"one public address network more", "[Interface]\nAddress = 172.16.0.1/11\nTable = off\n[Peer]\nAllowedIPs = 0.0.0.0/0\n", true},
        {"private networks and a small private address network", splitWith("10.20.0.0/16, fd00:20::/64", "10.201.2.2/24"), false},
        {"an IPv6 /9 counts on its own", splitWith("2000::/9", "10.66.6.2/32"), false},
    };
    QStringList ids;
    for (const Step &s : steps) {
        ids << save(1001, QStringLiteral("S%1").arg(ids.size()), false, s.text);
        const QCborMap r = call(1001, "start", withConfig(ids.last()));
        EXPECT_EQ(r.value("ok").toBool(), !s.refused) << s.what;
        if (s.refused)
            EXPECT_TRUE(errorMessage(r).contains(over)) << s.what << ": " << errorMessage(r).toStdString();
    }
    // Now at the bound: a live update that adds a host, and On-Demand, are refused too.
    QCborMap args = withConfig(ids[0]);
    args.insert(QStringLiteral("data"), QByteArray("\x03") + splitWith("11.0.0.0/10, 9.9.9.9/32").toUtf8());
    const QByteArray reply = call(1001, "message", args).value("reply").toByteArray();
    EXPECT_TRUE(reply.startsWith('\x00') && reply.contains(over)) << reply.toStdString();
    const QString od = save(1001, "OD", true, splitWith("9.9.9.9/32", "10.66.9.2/32"));
    advance(0.01);
    settle();
    EXPECT_EQ(status(1001, od), VpnStatus::disconnected);
    EXPECT_TRUE(call(1001, "lastError", withConfig(od)).value("error").toMap().value("message").toString().contains(over));
    // Another user's tunnels are summed on their own.
    EXPECT_TRUE(call(1002, "start", withConfig(save(1002, "T", false, splitWith("12.0.0.0/8", "10.67.0.2/32")))).value("ok").toBool());
    // Room again once a quarter ends: the update, and On-Demand on its next
    // try, since the host it routes is one the update routes already.
    call(1001, "stop", withConfig(ids[2]));
    settle();
    args.insert(QStringLiteral("data"), QByteArray("\x03") + splitWith("11.0.0.0/10, 11.64.0.0/11, 9.9.9.9/32").toUtf8());
    EXPECT_TRUE(call(1001, "message", args).value("reply").toByteArray().startsWith("echo:"));
    advance(Tunnel::waitRecheck + 0.1);
    settle();
    EXPECT_EQ(status(1001, od), VpnStatus::connected);
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

// What a user routed before another user's full tunnel came was allowed
// then: it keeps them from taking more, not from a change that takes nothing
// more.
TEST_F(ClaimTest, RoutesFromBeforeAFullTunnelCameRefuseOnlyWhatTakesMore) {
    provider->updatesByMessage = true;
    const QString wide = save(1001, "W", false, splitWith(allSlash8s()));
    ASSERT_TRUE(call(1001, "start", withConfig(wide)).value("ok").toBool());
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    auto update = [&](const QString &text) {
        QCborMap args = withConfig(wide);
        args.insert(QStringLiteral("data"), QByteArray("\x03") + text.toUtf8());
        return call(1001, "message", args).value("reply").toByteArray();
    };
    const QString privateOnly = save(1001, "P", false, splitWith("10.20.0.0/16", "10.201.2.2/24"));
    EXPECT_TRUE(call(1001, "start", withConfig(privateOnly)).value("ok").toBool());
    const QString inside = save(1001, "I", false, splitWith("11.0.0.0/16", "10.66.9.2/32"));
    EXPECT_TRUE(call(1001, "start", withConfig(inside)).value("ok").toBool());
    const QString outside = save(1001, "O", false, splitWith("2001:db8::1/128", "10.66.8.2/32"));
    const QCborMap r = call(1001, "start", withConfig(outside));
    EXPECT_FALSE(r.value("ok").toBool());
    EXPECT_TRUE(errorMessage(r).contains("your VPNs together would route more")) << errorMessage(r).toStdString();
    // The wide tunnel may shrink, and may not grow, not even by a host.
    EXPECT_TRUE(update(splitWith(allSlash8s().remove(", 11.0.0.0/8"))).startsWith("echo:"));
    EXPECT_TRUE(update(splitWith(allSlash8s())).startsWith('\x00')) << "11/8 came back";
    EXPECT_TRUE(update(splitWith(allSlash8s().remove(", 11.0.0.0/8") + ", 2001:db8::1/128")).startsWith('\x00'));
    EXPECT_EQ(status(1000, full), VpnStatus::connected);
}

// A live update waits for its look-ups: it is weighed again right before it
// changes anything, and from then on other tunnels' checks count it.
TEST_F(ClaimTest, ALiveUpdateIsWeighedAgainWhenItApplies) {
    provider->updatesByMessage = true;
    const QString split = save(1001, "S", false, splitWith("10.1.0.0/16"));
    ASSERT_TRUE(call(1001, "start", withConfig(split)).value("ok").toBool());
    settle();
    FakeSession *session = provider->last();
    provider->holdMessages = true;
    QList<QCborMap> replies;
    auto send = [&](const QString &text) {
        QCborMap m = withConfig(split);
        m.insert(QStringLiteral("op"), QStringLiteral("message"));
        m.insert(QStringLiteral("data"), QByteArray("\x03") + text.toUtf8());
        daemon->handle(1001, m, whileTheCaseRuns([&](QCborMap r) { replies << r; }));
    };

    // Accepted while no full tunnel runs, held in its look-ups; a full
    // tunnel starts meanwhile; then the update is refused.
    send(splitWith(allSlash8s()));
    ASSERT_EQ(session->heldChecks.size(), 1);
    const QString full = save(1000, "F", false, kFull);
    ASSERT_TRUE(call(1000, "start", withConfig(full)).value("ok").toBool());
    const std::optional<Error> late = session->heldChecks.takeFirst()();
    ASSERT_TRUE(late.has_value());
    EXPECT_TRUE(late->message().contains("your VPNs together would route more")) << late->message().toStdString();
    session->held.takeFirst()(QByteArray(1, '\x00') + late->message().toUtf8());
    call(1000, "stop", withConfig(full));
    settle();
    EXPECT_FALSE(call(1000, "start", withConfig(full)).contains(QStringLiteral("notice"))) << "the refused routes count";
    call(1000, "stop", withConfig(full));
    settle();

    // Past its last check and being applied: a full tunnel that starts now
    // is told of its routes, or refused where it would take the default route.
    send(splitWith("203.0.113.0/24"));
    ASSERT_FALSE(session->heldChecks.takeFirst()().has_value());
    EXPECT_TRUE(call(1000, "start", withConfig(full)).value("notice").toString().contains("203.0.113.0/24"));
    call(1000, "stop", withConfig(full));
    settle();
    session->held.takeFirst()(QByteArray("echo:"));
    send(splitWith("0.0.0.0/0"));
    ASSERT_FALSE(session->heldChecks.takeFirst()().has_value());
    const QCborMap refused = call(1000, "start", withConfig(full));
    EXPECT_FALSE(refused.value("ok").toBool());
    EXPECT_TRUE(errorMessage(refused).contains("Another user's VPN is active")) << errorMessage(refused).toStdString();
    // Answered after the daemon's time-out, it still is what the tunnel runs.
    advance(Tunnel::messageTimeout + 0.1);
    session->held.takeFirst()(QByteArray("echo:"));
    EXPECT_FALSE(call(1000, "start", withConfig(full)).value("ok").toBool());
    EXPECT_EQ(replies.size(), 3);
}

namespace {
// Sends all of `bytes`, serving the daemon while the socket is full.
void sendAll(int fd, const QByteArray &bytes) {
    qsizetype off = 0;
    QDeadlineTimer deadline(20000);
    while (off < bytes.size() && !deadline.hasExpired()) {
        const ssize_t n = ::send(fd, bytes.constData() + off, size_t(bytes.size() - off), MSG_NOSIGNAL);
        if (n > 0)
            off += n;
        QCoreApplication::processEvents();
    }
}
// Replies in the order they came, until `count` came or 20 s went by.
QList<QCborMap> repliesInOrderOn(int fd, int count) {
    QList<QCborMap> out;
    tunnelproto::FrameReader reader;
    QDeadlineTimer deadline(20000);
    while (out.size() < count && !deadline.hasExpired()) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            reader.append(QByteArray(buf, int(n)));
        QCborMap m;
        while (reader.next(m) == tunnelproto::FrameReader::State::frame)
            if (m.contains(QStringLiteral("re")))
                out.append(m);
        QCoreApplication::processEvents();
    }
    return out;
}
// The same by request id.
QHash<qint64, QCborMap> repliesOn(int fd, int count) {
    QHash<qint64, QCborMap> out;
    for (const QCborMap &m : repliesInOrderOn(fd, count))
        out.insert(m.value(QStringLiteral("re")).toInteger(), m);
    return out;
}
} // namespace

// A large frame is decoded on a worker; the requests behind it on the same
// connection still see what it did.
TEST_F(DaemonTest, RequestsBehindALargeSaveWaitForIt) {
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = provider->id;
    p.providerConfiguration = {{"wgConfig", bulky(900 * 1024)}, {"profileId", "Big"}};
    c.protocol = p;
    c.enabled = true;
    QCborMap save;
    save.insert(QStringLiteral("id"), 1);
    save.insert(QStringLiteral("op"), QStringLiteral("save"));
    save.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    const QByteArray big = tunnelproto::encodeFrame(save);
    ASSERT_GE(big.size(), Daemon::kLargeFrame);

    const int fd = rawConnect(options.socketPath);
    sendAll(fd, big);
    // Once the daemon has read it all (and is decoding it aside), the next.
    QDeadlineTimer taken(20000);
    int unread = 1;
    while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && !taken.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    sendAll(fd, listFrame(2));
    const QHash<qint64, QCborMap> replies = repliesOn(fd, 2);
    ASSERT_EQ(replies.size(), 2);
    const QString id = replies[1].value("config").toMap().value("id").toString();
    ASSERT_FALSE(id.isEmpty()) << "the save failed";
    const QCborArray listed = replies[2].value("configs").toArray();
    ASSERT_EQ(listed.size(), 1) << "the list came before the save it followed";
    EXPECT_EQ(listed.at(0).toMap().value("config").toMap().value("id").toString(), id);
    // What was stored is what was sent.
    EXPECT_EQ(daemon->store().get(0, id)->protocol->providerString("wgConfig"), bulky(900 * 1024));
    ::close(fd);
}

TEST_F(DaemonTest, AMalformedLargeFrameClosesItsConnection) {
    QByteArray garbage(200 * 1024, '\xff');
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(quint32(garbage.size()), frame.data());
    const int fd = rawConnect(options.socketPath);
    const int other = rawConnect(options.socketPath);
    settle();
    ASSERT_EQ(daemon->connectionCount(), 2);
    sendAll(fd, frame + garbage);
    QDeadlineTimer deadline(20000);
    while (daemon->connectionCount() != 1 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(daemon->connectionCount(), 1) << "only the sender's connection closes";
    ::close(fd);
    ::close(other);
}

// Every hello tells which providers can run; their tools are looked up on
// PATH at most every few seconds, and a start looks for itself.
TEST_F(DaemonTest, HellosLookToolsUpAtMostEveryFewSeconds) {
    const int asked = provider->availabilityAsked;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(call(1000, "hello").value("providers").toArray().contains(QCborValue(provider->id)));
    EXPECT_LE(provider->availabilityAsked - asked, 1);

    provider->available = false;
    const QString id = save(0, "P1", false);
    const QCborMap started = call(0, "start", withConfig(id));
    EXPECT_FALSE(started.value("ok").toBool()) << "the start took what a hello last saw";
    EXPECT_TRUE(provider->sessions.isEmpty());

    advance(Daemon::kToolsRefresh);
    EXPECT_FALSE(call(1000, "hello").value("providers").toArray().contains(QCborValue(provider->id)));
}

namespace {
QByteArray requestFrame(qint64 id, const QString &op, QCborMap args) {
    args.insert(QStringLiteral("id"), id);
    args.insert(QStringLiteral("op"), op);
    return tunnelproto::encodeFrame(args);
}
} // namespace

// A save, a start and a live update each have their configuration weighed
// on a worker; the event loop finds it done.
TEST_F(DaemonTest, SavesStartsAndLiveUpdatesAreWeighedOffTheEventLoop) {
    provider->weighsAhead = true;
    provider->updatesByMessage = true;
    const QString first = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 10.1.0.0/16\n";
    const QString second = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 10.2.0.0/16\n";
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = provider->id;
    p.providerConfiguration = {{"wgConfig", first}, {"profileId", "P1"}};
    c.protocol = p;
    c.enabled = true;
    QCborMap save;
    save.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    const int fd = rawConnect(options.socketPath);
    sendAll(fd, requestFrame(1, "save", save));
    const QString id = repliesOn(fd, 1).value(1).value("config").toMap().value("id").toString();
    ASSERT_FALSE(id.isEmpty()) << "the save failed";

    // As after many other texts were weighed: this one is not kept any more.
    provider->kept.clear();
    QCborMap start;
    start.insert(QStringLiteral("config"), id);
    sendAll(fd, requestFrame(2, "start", start));
    ASSERT_TRUE(repliesOn(fd, 1).value(2).value("ok").toBool());
    settle();
    ASSERT_EQ(status(0, id), VpnStatus::connected);

    QCborMap update;
    update.insert(QStringLiteral("config"), id);
    update.insert(QStringLiteral("data"), QByteArray("\x03") + second.toUtf8());
    sendAll(fd, requestFrame(3, "message", update));
    EXPECT_TRUE(repliesOn(fd, 1).value(3).value("reply").toByteArray().startsWith("echo:"));
    ::close(fd);
    EXPECT_TRUE(provider->weighedOnLoop.isEmpty()) << provider->weighedOnLoop.join(" | ").toStdString();
    EXPECT_EQ(provider->kept, (QSet<QString>{first, second}));
}

// An On-Demand start of a configuration nothing has kept weighed (other
// texts pushed it out) has it weighed on a worker, as a requested start does.
TEST_F(DaemonTest, AnOnDemandStartHasItsConfigurationWeighedOffTheEventLoop) {
    const QString text = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 10.1.0.0/16\n";
    const QString id = save(0, "P1", true, text);
    advance(0.01);
    settle();
    ASSERT_EQ(status(0, id), VpnStatus::connected);
    // From here on the provider weighs ahead, and keeps nothing yet.
    provider->weighsAhead = true;
    provider->last()->die(Error("app.tovi.wireguard", 13, "helper exited"));
    settle();
    const qsizetype before = provider->sessions.size();
    advance(1.1);
    QDeadlineTimer deadline(20000);
    while (provider->sessions.size() == before && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(provider->sessions.size(), before + 1) << "On-Demand did not start it again";
    EXPECT_TRUE(provider->weighedOnLoop.isEmpty()) << provider->weighedOnLoop.join(" | ").toStdString();
    EXPECT_TRUE(provider->kept.contains(text));
}

// A start whose configuration is weighed on a worker (asked for, or
// On-Demand) reads the route metrics there: the event loop dumps none. The
// metric is still handed out on the loop, from the books as they are then:
// a number taken meanwhile is never handed out again, whatever the reading
// said, and a reading more than a second old by then is read again.
TEST_F(DaemonTest, AStartWeighedOnAWorkerReadsTheRouteMetricsThere) {
    provider->weighsAhead = true;
    auto text = [](int n) { return QStringLiteral("[Interface]\n[Peer]\nAllowedIPs = 10.%1.0.0/16\n").arg(n); };
    const QString asked = save(0, "P1", false, text(1));
    ASSERT_TRUE(provider->needsWeighing(*daemon->tunnel(0, asked)->config().protocol));
    kernelMetrics = QSet<quint32>{1};
    const int fd = rawConnect(options.socketPath);
    sendAll(fd, requestFrame(1, "start", withConfig(asked)));
    EXPECT_TRUE(repliesOn(fd, 1).value(1).value("ok").toBool());
    ::close(fd);
    settle();
    EXPECT_EQ(metricOf(provider->sessions, asked), 2u);
    EXPECT_EQ(metricReadsOnLoop, 0);
    EXPECT_EQ(metricReadsOffLoop, 1);

    // On-Demand, held while logind answers; root's start takes a number meanwhile.
    policy->holdAutoStarts = true;
    auto untilHeld = [&] {
        QDeadlineTimer deadline(20000);
        while (policy->heldAutoStarts.isEmpty() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_EQ(policy->heldAutoStarts.size(), 1);
    };
    auto release = [&] {
        for (const auto &answer : std::exchange(policy->heldAutoStarts, {}))
            answer();
        settle();
    };
    kernelMetrics = QSet<quint32>{};
    const QString fresh = save(0, "OD1", true, text(2));
    advance(0.01);
    untilHeld();
    EXPECT_EQ(metricReadsOffLoop, 2);
    const QString meanwhile = save(0, "P2", false);
    ASSERT_TRUE(call(0, "start", withConfig(meanwhile)).value("ok").toBool());
    EXPECT_EQ(metricOf(provider->sessions, meanwhile), 1u);
    EXPECT_EQ(metricReadsOnLoop, 1);
    release();
    EXPECT_EQ(status(0, fresh), VpnStatus::connected);
    EXPECT_EQ(metricOf(provider->sessions, fresh), 3u) << "the reading saw 1 free, the books did not";
    EXPECT_EQ(metricReadsOnLoop, 1) << "a fresh reading is not read again";

    const QString stale = save(0, "OD2", true, text(3));
    advance(0.01);
    untilHeld();
    kernelMetrics = QSet<quint32>{4};
    advance(Daemon::kMetricsReadingAge + 0.5);
    release();
    EXPECT_EQ(status(0, stale), VpnStatus::connected);
    EXPECT_EQ(metricReadsOnLoop, 2);
    EXPECT_EQ(metricOf(provider->sessions, stale), 5u) << "read again, 4 is carried";
}

// A start weighed on a worker holds its connection's later requests: a stop
// written behind it does not overtake it. The start runs, then the stop
// ends it, answered in order.
TEST_F(DaemonTest, AStopBehindAStartWeighedOnAWorkerWaitsForIt) {
    provider->weighsAhead = true;
    const QString text = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 10.1.0.0/16\n";
    const QString id = save(0, "P1", false, text);
    ASSERT_FALSE(id.isEmpty());
    provider->kept.clear(); // its start weighs it again
    provider->weighMs = 300;
    QCborMap start = withConfig(id);
    start.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
    QCborMap stop = withConfig(id);
    stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
    stop.insert(QStringLiteral("onDemand"), false);
    const int fd = rawConnect(options.socketPath);
    sendAll(fd, requestFrame(1, "start", start));
    // The stop comes while the start is weighed.
    QDeadlineTimer taken(20000);
    int unread = 1;
    while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && !taken.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    sendAll(fd, requestFrame(2, "stop", stop));
    const QList<QCborMap> replies = repliesInOrderOn(fd, 2);
    ::close(fd);
    ASSERT_EQ(replies.size(), 2);
    EXPECT_EQ(replies[0].value("re").toInteger(), 1);
    EXPECT_TRUE(replies[0].value("ok").toBool()) << errorMessage(replies[0]).toStdString();
    EXPECT_EQ(replies[1].value("re").toInteger(), 2);
    EXPECT_TRUE(replies[1].value("ok").toBool());
    settle();
    EXPECT_EQ(provider->sessions.size(), 1);
    EXPECT_TRUE(statusesOf(id).contains(VpnStatus::connecting));
    EXPECT_EQ(status(0, id), VpnStatus::disconnected);
}

// A connection whose peer has closed its end is held back no more by the
// replies it will never read: the stop written behind them is carried out,
// and the connection goes.
TEST_F(DaemonTest, AStopBehindUnreadRepliesOfAGonePeerIsCarriedOut) {
    const QString id = save(0, "P1", false, bulky(100 * 1024)); // each list reply ~100 KB
    ASSERT_TRUE(call(0, "start", withConfig(id)).value("ok").toBool());
    ASSERT_EQ(status(0, id), VpnStatus::connected);
    daemon->limits().pauseAt = 256 * 1024;
    QByteArray written;
    for (int i = 1; i <= 20; ++i)
        written += listFrame(i);
    QCborMap stop = withConfig(id);
    stop.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
    written += requestFrame(21, "stop", stop);
    const int fd = rawConnect(options.socketPath);
    ASSERT_EQ(::send(fd, written.constData(), size_t(written.size()), MSG_NOSIGNAL), written.size());
    // Once the daemon has read it all, the replies pile up past the pause;
    // then the peer goes.
    QDeadlineTimer taken(20000);
    int unread = 1;
    while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && !taken.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    settle();
    ASSERT_EQ(status(0, id), VpnStatus::connected) << "the stop did not wait behind the replies";
    ::close(fd);
    QDeadlineTimer deadline(20000);
    while ((daemon->connectionCount() > 0 || status(0, id) != VpnStatus::disconnected) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    settle();
    EXPECT_EQ(status(0, id), VpnStatus::disconnected);
    EXPECT_EQ(daemon->connectionCount(), 0);
}

namespace {
QCborMap startRequest(const QString &id, qint64 sentAt) {
    QCborMap m;
    m.insert(QStringLiteral("op"), QStringLiteral("start"));
    m.insert(QStringLiteral("config"), id);
    return withSentAt(m, sentAt);
}
// A user's stop as the app writes it, by configuration or (`byProfile`) by profile.
QCborMap userStop(const QString &idOrProfile, qint64 sentAt, bool byProfile = false) {
    QCborMap m;
    m.insert(QStringLiteral("op"), QStringLiteral("stop"));
    m.insert(byProfile ? QStringLiteral("profile") : QStringLiteral("config"), idOrProfile);
    m.insert(QStringLiteral("onDemand"), false);
    return withSentAt(m, sentAt);
}
// A save of `text` with On-Demand as given; a first save without `id`.
QCborMap saveRequest(const QString &id, const QString &profile, const QString &text, bool onDemand) {
    QCborMap m = onDemandSave(id, profile);
    TunnelConfiguration c = *tunnelproto::configFromCbor(m.value(QStringLiteral("config")).toMap());
    c.protocol->providerConfiguration.insert("wgConfig", text);
    c.onDemandEnabled = onDemand;
    if (!onDemand)
        c.onDemandRules.clear();
    m.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
    return m;
}
// Waits until the daemon has read everything written to `fd`.
void waitTaken(int fd) {
    QDeadlineTimer taken(20000);
    int unread = 1;
    while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && !taken.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}
} // namespace

// A run counts from the latest start, or On-Demand switch-on, that began it
// or asked for it while it ran: a stop sent before that and read after it
// leaves the run, without a blink; one sent after them all ends it.
TEST_F(DaemonTest, AStopEndsARunOnlyWhenSentAfterEverythingThatAskedForIt) {
    enum class Then { nothing, start, onDemandSave };
    struct Case {
        const char *name;
        qint64 runSentAgoMs; // the start that began the run
        Then then;           // asked for again while it runs, sent 1000 ms ago, on another connection
        qint64 stopSentAgoMs;
        bool ends;
    };
    const QList<Case> cases{
        {"begun by a start sent after the stop", 1000, Then::nothing, 3000, false},
        {"begun before the stop, joined by a start sent after it", 10'000, Then::start, 3000, false},
        {"begun before the stop, joined by an On-Demand switch-on sent after it", 10'000, Then::onDemandSave, 3000,
         false},
        {"begun and joined before the stop", 10'000, Then::start, 500, true},
        {"begun before the stop", 10'000, Then::nothing, 3000, true},
    };
    savesSentAgoMs = 60'000;
    uid_t uid = 7400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = save(uid, profile, false);
        const qint64 now = tunnelproto::bootClockMs();
        std::optional<QCborMap> started;
        daemon->handle(Caller{uid, 0}, startRequest(id, now - c.runSentAgoMs),
                       whileTheCaseRuns([&](QCborMap r) { started = r; }), 1);
        settle();
        ASSERT_TRUE(started && started->value("ok").toBool());
        ASSERT_EQ(status(uid, id), VpnStatus::connected);
        if (c.then != Then::nothing) {
            const QCborMap again = c.then == Then::start ? startRequest(id, now - 1000)
                                                         : withSentAt(onDemandSave(id, profile), now - 1000);
            std::optional<QCborMap> asked;
            daemon->handle(Caller{uid, 0}, again, whileTheCaseRuns([&](QCborMap r) { asked = r; }), 2);
            settle();
            daemon->store().waitForWrites();
            settle();
            ASSERT_TRUE(asked && asked->value("ok").toBool());
        }
        events.clear();
        std::optional<QCborMap> stopped;
        daemon->handle(Caller{uid, 0}, userStop(id, now - c.stopSentAgoMs),
                       whileTheCaseRuns([&](QCborMap r) { stopped = r; }), 3);
        settle();
        daemon->store().waitForWrites();
        advance(options.stopGraceSeconds + 120); // any On-Demand restart too
        settle();
        ASSERT_TRUE(stopped && stopped->value("ok").toBool());
        EXPECT_EQ(status(uid, id), c.ends ? VpnStatus::disconnected : VpnStatus::connected);
        if (!c.ends)
            EXPECT_FALSE(statusesOf(id).contains(VpnStatus::disconnecting)) << "it went down";
        EXPECT_EQ(daemon->store().get(uid, id)->onDemandEnabled, c.then == Then::onDemandSave && !c.ends);
    }
}

// A start, or first save, taken up after a user's stop was read meets it by
// when each was sent: the latest sent of the stops counts whatever order
// they were read in, also one on another connection than that one's, and a
// stop by profile counts before any configuration of it is stored. What is
// cancelled this way is never put to the permission policy.
TEST_F(DaemonTest, ARequestTakenUpAfterAStopMeetsItByWhenEachWasSent) {
    struct Stop {
        quint64 connection;
        qint64 sentAgoMs;
    };
    struct Case {
        const char *name;
        bool firstSave; // with On-Demand on, of a profile nothing is stored of; else a start
        QList<Stop> stops; // read in this order
        quint64 connection; // the request's
        qint64 sentAgoMs;
        bool cancelled;
    };
    const QList<Case> cases{
        {"a stop sent after it", false, {{1, 1000}}, 2, 3000, true},
        {"a stop sent before it", false, {{1, 5000}}, 2, 3000, false},
        {"the later sent of two stops, read first", false, {{1, 1000}, {2, 5000}}, 3, 3000, true},
        // As when the app writes again a stop the service had not confirmed.
        {"the later sent of two stops on one connection, read first", false, {{1, 1000}, {1, 5000}}, 3, 3000, true},
        {"written after the stop on the stop's connection", false, {{1, 1000}}, 1, 3000, false},
        {"a stop on another connection than the latest one's", false, {{1, 1000}, {2, 2000}}, 1, 3000, true},
        {"a first save, a stop by profile sent after it", true, {{1, 1000}}, 2, 3000, true},
        {"a first save, a stop by profile sent before it", true, {{1, 5000}}, 2, 3000, false},
    };
    savesSentAgoMs = 60'000;
    policy->allowAll = false;
    uid_t uid = 7500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        policy->managers = {uid};
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = c.firstSave ? QString() : save(uid, profile, false);
        policy->asked.clear();
        const qint64 now = tunnelproto::bootClockMs();
        for (const Stop &s : c.stops) {
            std::optional<QCborMap> stopped;
            daemon->handle(Caller{uid, 0}, userStop(c.firstSave ? profile : id, now - s.sentAgoMs, c.firstSave),
                           whileTheCaseRuns([&](QCborMap r) { stopped = r; }), s.connection);
            settle();
            ASSERT_TRUE(stopped && stopped->value("ok").toBool());
        }
        QCborMap request = c.firstSave ? withSentAt(onDemandSave({}, profile), now - c.sentAgoMs)
                                       : startRequest(id, now - c.sentAgoMs);
        request.insert(QLatin1String(tunnelproto::kDeadlineKey), now + 600'000);
        std::optional<QCborMap> reply;
        daemon->handle(Caller{uid, 0}, request, whileTheCaseRuns([&](QCborMap r) { reply = r; }), c.connection);
        settle();
        daemon->store().waitForWrites();
        advance(0.01); // On-Demand's start
        settle();
        ASSERT_TRUE(reply);
        if (c.cancelled) {
            EXPECT_EQ(errorCode(*reply), vpnerr::requestCancelled) << errorMessage(*reply).toStdString();
            EXPECT_TRUE(policy->asked.isEmpty()) << "polkit was asked about it";
            EXPECT_TRUE(provider->sessions.isEmpty() || provider->last()->params.uid != uid) << "it started";
            EXPECT_EQ(daemon->store().list(uid).size(), c.firstSave ? 0 : 1);
        } else {
            EXPECT_TRUE(reply->value("ok").toBool()) << errorMessage(*reply).toStdString();
            const QString started = c.firstSave ? reply->value("config").toMap().value("id").toString() : id;
            EXPECT_EQ(status(uid, started), VpnStatus::connected);
        }
    }
}

// A start or switch-on still waiting for its permission answer, or held,
// when its deadline passes is answered then, its question withdrawn; the
// answer that comes later changes nothing.
TEST_F(DaemonTest, ARequestWaitingForPermissionPastItsDeadlineIsAnsweredThen) {
    enum class Wait { permission, hold };
    struct Case {
        const char *name;
        bool onDemandSave;
        Wait wait;
    };
    const QList<Case> cases{
        {"a start waiting for permission", false, Wait::permission},
        {"an On-Demand save waiting for permission", true, Wait::permission},
        {"a held start", false, Wait::hold},
    };
    savesSentAgoMs = 60'000;
    policy->allowAll = false;
    uid_t uid = 7600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        options.startHoldSeconds = c.wait == Wait::hold ? 0.3 : 0;
        makeDaemon();
        policy->managers = {uid};
        policy->holdAnswers = c.wait == Wait::permission;
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString id = save(uid, profile, false);
        const qint64 now = tunnelproto::bootClockMs();
        QCborMap request = c.onDemandSave ? withSentAt(onDemandSave(id, profile), now) : startRequest(id, now);
        request.insert(QLatin1String(tunnelproto::kDeadlineKey), now + 2000);
        std::optional<QCborMap> reply;
        daemon->handle(Caller{uid, 0}, request, whileTheCaseRuns([&](QCborMap r) { reply = r; }), 1);
        settle();
        ASSERT_FALSE(reply) << "it did not wait";
        advance(2.1);
        settle();
        ASSERT_TRUE(reply) << "not answered at its deadline";
        EXPECT_EQ(errorCode(*reply), vpnerr::permissionTimedOut);
        EXPECT_EQ(errorMessage(*reply), "The permission answer did not come in time; nothing was changed");
        EXPECT_EQ(policy->withdrawn, c.wait == Wait::permission ? 1 : 0);
        // The answer, or the hold's end, comes after.
        for (const auto &answer : std::exchange(policy->held, {}))
            answer();
        QElapsedTimer held;
        held.start();
        while (c.wait == Wait::hold && held.elapsed() < 600)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
        daemon->store().waitForWrites();
        advance(120);
        settle();
        EXPECT_EQ(status(uid, id), VpnStatus::disconnected);
        EXPECT_FALSE(statusesOf(id).contains(VpnStatus::connecting)) << "it started";
        EXPECT_FALSE(daemon->store().get(uid, id)->onDemandEnabled);
    }
}

// A save carried out replaces only On-Demand switch-ons still waiting: a
// start waiting for permission meanwhile runs once allowed.
TEST_F(DaemonTest, ASaveCarriedOutLeavesAStartWaitingForPermissionAlone) {
    savesSentAgoMs = 60'000;
    policy->allowAll = false;
    const uid_t uid = 7700;
    policy->managers = {uid};
    const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString id = save(uid, profile, false);
    policy->holdAnswers = true;
    const qint64 now = tunnelproto::bootClockMs();
    std::optional<QCborMap> started;
    daemon->handle(Caller{uid, 0}, startRequest(id, now - 3000), whileTheCaseRuns([&](QCborMap r) { started = r; }), 1);
    settle();
    ASSERT_FALSE(started);
    std::optional<QCborMap> saved;
    daemon->handle(Caller{uid, 0}, withSentAt(saveRequest(id, profile, "[Interface]\n", false), now - 1000),
                   whileTheCaseRuns([&](QCborMap r) { saved = r; }), 2);
    settle();
    daemon->store().waitForWrites();
    settle();
    ASSERT_TRUE(saved && saved->value("ok").toBool());
    EXPECT_FALSE(started) << "the save answered the start";
    answerHeldPermissions();
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->value("ok").toBool()) << errorMessage(*started).toStdString();
    EXPECT_EQ(status(uid, id), VpnStatus::connected);
}

// A first save with On-Demand on, on its worker, meets a stop by profile
// read meanwhile on another connection: sent after the save, the stop
// cancels it and nothing is stored or started; sent before, it leaves it.
TEST_F(DaemonTest, AFirstSaveOnItsWorkerMeetsAStopByProfileReadMeanwhile) {
    struct Case {
        const char *name;
        bool stopSentBefore;
    };
    for (const Case &c : {Case{"the stop sent after the save", false}, Case{"the stop sent before the save", true}}) {
        SCOPED_TRACE(c.name);
        makeDaemon();
        provider->weighsAhead = true;
        // Long enough for the stop to be read meanwhile on a busy machine.
        provider->weighMs = 2000;
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const qint64 sent = tunnelproto::bootClockMs();
        const int saver = rawConnect(options.socketPath);
        const int stopper = rawConnect(options.socketPath);
        sendAll(saver, requestFrame(1, "save", withSentAt(saveRequest({}, profile, "[Interface]\n", true), sent)));
        waitTaken(saver);
        sendAll(stopper, requestFrame(1, "stop",
                                      userStop(profile, c.stopSentBefore ? sent - 5000 : tunnelproto::bootClockMs(), true)));
        const QCborMap stopped = repliesOn(stopper, 1).value(1);
        const QCborMap saved = repliesOn(saver, 1).value(1);
        ::close(saver);
        ::close(stopper);
        EXPECT_TRUE(stopped.value("ok").toBool());
        daemon->store().waitForWrites();
        advance(0.01); // On-Demand's start
        settle();
        if (c.stopSentBefore) {
            ASSERT_TRUE(saved.value("ok").toBool()) << errorMessage(saved).toStdString();
            const QString id = saved.value("config").toMap().value("id").toString();
            EXPECT_EQ(status(0, id), VpnStatus::connected);
        } else {
            EXPECT_EQ(errorCode(saved), vpnerr::requestCancelled) << errorMessage(saved).toStdString();
            EXPECT_TRUE(daemon->store().list(0).isEmpty()) << "the save was carried out";
            EXPECT_TRUE(provider->sessions.isEmpty()) << "a tunnel started";
        }
    }
}

// Two saves of one configuration on two connections, the first weighed
// longer: the second is carried out first. A switch-on coming back from its
// worker after a save sent after it is replaced by that save; one sent after
// it stands. A plain save is cancelled by no stop.
TEST_F(DaemonTest, SavesBackFromTheirWorkersKeepTheOrderTheyWereSentIn) {
    const QString slow = "[Interface]\nAddress = 10.0.0.2/32\n";
    const QString fast = "[Interface]\nAddress = 10.0.0.3/32\n";
    enum class Second { laterSave, earlierSave, laterStop };
    struct Case {
        const char *name;
        bool slowOnDemand; // the slow save switches On-Demand on
        Second second;
        bool slowStands;
    };
    const QList<Case> cases{
        {"a switch-on, then a save sent after it", true, Second::laterSave, false},
        {"a switch-on, then a save sent before it", true, Second::earlierSave, true},
        {"a plain save, then a stop sent after it", false, Second::laterStop, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        makeDaemon();
        const QString profile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        savesSentAgoMs = 60'000;
        const QString id = save(0, profile, false, "[Interface]\n");
        ASSERT_FALSE(id.isEmpty());
        provider->weighsAhead = true;
        // Long enough for the second to be carried out meanwhile on a busy machine.
        provider->weighMsOf = {{slow, 2000}};
        const qint64 sent = tunnelproto::bootClockMs();
        const int first = rawConnect(options.socketPath);
        const int second = rawConnect(options.socketPath);
        sendAll(first, requestFrame(1, "save", withSentAt(saveRequest(id, profile, slow, c.slowOnDemand), sent)));
        waitTaken(first);
        const qint64 secondSent = c.second == Second::earlierSave ? sent - 5000 : tunnelproto::bootClockMs();
        sendAll(second, c.second == Second::laterStop
                            ? requestFrame(1, "stop", userStop(id, secondSent))
                            : requestFrame(1, "save", withSentAt(saveRequest(id, profile, fast, false), secondSent)));
        const QCborMap secondReply = repliesOn(second, 1).value(1);
        const QCborMap slowReply = repliesOn(first, 1).value(1);
        ::close(first);
        ::close(second);
        EXPECT_TRUE(secondReply.value("ok").toBool()) << errorMessage(secondReply).toStdString();
        daemon->store().waitForWrites();
        advance(0.01); // On-Demand's start
        settle();
        const TunnelConfiguration stored = *daemon->store().get(0, id);
        if (c.slowStands) {
            EXPECT_TRUE(slowReply.value("ok").toBool()) << errorMessage(slowReply).toStdString();
            EXPECT_EQ(stored.protocol->providerString("wgConfig"), slow);
            EXPECT_EQ(stored.onDemandEnabled, c.slowOnDemand);
            EXPECT_EQ(status(0, id), c.slowOnDemand ? VpnStatus::connected : VpnStatus::disconnected);
        } else {
            EXPECT_EQ(errorCode(slowReply), vpnerr::requestCancelled);
            EXPECT_EQ(errorMessage(slowReply), "A save sent after this request replaced it");
            EXPECT_EQ(stored.protocol->providerString("wgConfig"), fast);
            EXPECT_FALSE(stored.onDemandEnabled);
            EXPECT_TRUE(provider->sessions.isEmpty()) << "a tunnel started";
        }
    }
}

// What the book keeps of stops that name nothing stored is bounded per
// user, and goes once no request it could still meet can come.
TEST_F(DaemonTest, StopsThatNameNothingStoredAreForgotten) {
    const uid_t uid = 7800;
    const QString kept = save(uid, QUuid::createUuid().toString(QUuid::WithoutBraces), false);
    EXPECT_TRUE(call(uid, "stop", userStop(kept, tunnelproto::bootClockMs())).value("ok").toBool());
    const int stored = daemon->order().entriesOf(uid);
    for (int i = 0; i < 3 * RequestOrder::kLooseStopsPerUid; ++i)
        EXPECT_TRUE(call(uid, "stop", userStop(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                               tunnelproto::bootClockMs(), true))
                        .value("ok")
                        .toBool());
    EXPECT_LE(daemon->order().entriesOf(uid), stored + RequestOrder::kLooseStopsPerUid);
    advance(RequestOrder::kForgetStopsAfter + 1);
    EXPECT_TRUE(call(uid, "stop", userStop(kept, tunnelproto::bootClockMs())).value("ok").toBool());
    EXPECT_EQ(daemon->order().entriesOf(uid), stored) << "the stored configuration's book went too";
    // A stored configuration's book lives as long as it.
    const qint64 now = tunnelproto::bootClockMs();
    EXPECT_TRUE(call(uid, "stop", userStop(kept, now - 1000)).value("ok").toBool());
    advance(RequestOrder::kForgetStopsAfter + 1);
    EXPECT_EQ(errorCode(call(uid, "start", startRequest(kept, now - 3000))), vpnerr::requestCancelled);
}
