#pragma once

#include "base/Error.h"
#include "platform/tunnel/TunnelProtocol.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace tovi::tunneld {

// What a provider session reports while it runs. `stopped` is final.
enum class SessionState { connecting, connected, reasserting, disconnecting, stopped };

// Everything a session is started with. The provider configuration and the
// options carry secrets: never log them, never put them in argv or the
// environment of a child, never write them anywhere but a 0600 file in
// `runtimeDir` when a tool insists on reading a file.
struct SessionParams {
    QString configId;
    uid_t uid = 0;
    TunnelProviderProtocol protocol;
    QVariantMap options;   // one-time start options; not stored
    QString interfaceName; // a free network interface name reserved for this session
    // The routing table the daemon holds for the session's default routes
    // now (0: none), asked right before they go in; a live update that
    // brings default routes gets one handed out before it is weighed.
    std::function<quint32()> routingTable;
    // The metric of every route the session adds, unique among running
    // sessions and carried by no route on the machine when handed out (0:
    // the kernel's default): where two tunnels route the same destination
    // both routes sit in the table, and when one goes the other's carries on.
    quint32 routeMetric = 0;
    // The priority of the session's `not fwmark` rule now, its
    // `suppress_prefixlength` rule one above it (one less): held by a full
    // tunnel alone (0: none, the kernel's choice), unique among running
    // sessions, asked right before its rules go in; moved only through
    // ProviderSession::moveRules. Its rules are removed by it, never
    // another's alike.
    std::function<quint32()> rulePriority;
    QString runtimeDir;    // root-only (0700) directory that lives as long as the session
};

// One running tunnel. The daemon owns it; all calls happen on the daemon's
// main thread and all signals must be emitted there.
//
// Life: start() → stateChanged(connecting)… → (connected, reasserting,
// connecting, …) → finished(). stop() asks for a clean end; when finished()
// has not come after the daemon's grace period, kill() follows and must tear
// everything down at once. finished() is emitted exactly once, also when the
// tunnel fails or its helper process dies; after it the daemon deletes the
// session (with deleteLater()).
class ProviderSession : public QObject {
    Q_OBJECT
public:
    using ReplyHandler = std::function<void(std::optional<QByteArray>)>;
    // Asked by the session right before a message changes what the tunnel
    // runs (a live update), after everything it waited for: the daemon weighs
    // the change again against the tunnels running at that moment. An error
    // refuses the change; nothing may have changed yet.
    using ChangeCheck = std::function<std::optional<Error>()>;
    // Asked by the session between the steps of a live update: true once its
    // sender has stopped waiting for it (the request's deadline passed). The
    // session then takes back everything the update changed and answers it
    // as failed; the daemon has answered so already.
    using GivenUp = std::function<bool()>;

    ~ProviderSession() override = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void kill() = 0;
    // Answers one provider message (first byte = message kind). `reply` must
    // be called exactly once, possibly later; nullopt means "no reply". The
    // daemon also answers by itself after a timeout (a live update's: its
    // deadline) or when the session finishes, so a late call of `reply` is
    // harmless. A message that changes what the tunnel runs calls `check`
    // once, right before it changes anything, and `givenUp` between its steps.
    virtual void handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck check, GivenUp givenUp) = 0;

    // How a move of the session's rules went.
    enum class RuleMove {
        moved,  // the new pair is in and the old one gone
        notNow, // nothing moved: the session is starting or applying a live update
        kept,   // nothing moved (what was added of the new pair is taken back), or it is ending
    };
    // Moves the session's rules to the pair `priority` (see
    // SessionParams::rulePriority): the new ones in and recorded before the
    // old go, so no packet leaves in the clear meanwhile. `done` says how it
    // went, also when the session ends first. Called at most once at a time.
    virtual void moveRules(quint32 priority, std::function<void(RuleMove)> done) {
        Q_UNUSED(priority);
        done(RuleMove::kept);
    }

    SessionState state() const { return m_state; }
    bool isFinished() const { return m_finished; }

Q_SIGNALS:
    void stateChanged(tovi::tunneld::SessionState state);
    // `error` is set when the session ended by failure (start failure, drop,
    // helper death); it becomes the configuration's last disconnect error.
    void finished(std::optional<tovi::Error> error);

protected:
    // Helpers for implementations: emit only real changes, finish only once.
    void setState(SessionState s) {
        if (m_finished || s == m_state)
            return;
        m_state = s;
        Q_EMIT stateChanged(s);
    }
    void finish(std::optional<Error> error) {
        if (m_finished)
            return;
        m_finished = true;
        m_state = SessionState::stopped;
        Q_EMIT finished(std::move(error));
    }

private:
    SessionState m_state = SessionState::connecting;
    bool m_finished = false;
};

// A kind of tunnel ("app.tovi.wireguard", "app.tovi.openvpn").
class Provider {
public:
    virtual ~Provider() = default;
    virtual QString identifier() const = 0;
    // Whether the provider can run on this machine (its tools are there).
    virtual bool isAvailable(QString *why = nullptr) const = 0;
    // Checks a provider configuration when it is saved and again before each
    // start. The error (domain "app.tovi.vpn", configurationInvalid) names
    // what is wrong, never the secret values themselves.
    virtual std::optional<Error> validate(const TunnelProviderProtocol &protocol) const = 0;
    // When true, starting a session stops every other running session of
    // this provider of the same user first.
    virtual bool exclusive() const { return false; }
    // What a tunnel of this configuration installs and takes over for the
    // whole machine, judged before it starts; for providers that plan their
    // routes, from the very plan their session installs.
    struct NetworkClaim {
        bool defaultRoute = false; // routes the default route (and adds rules above the main table)
        bool resolver = false;     // replaces the system resolver
        // The routing table its routes go into besides the main one: a
        // numbered `Table`, or the automatic table the daemon hands out
        // (0 until it is); 0 = none.
        quint32 table = 0;
        bool automaticTable = false; // it needs a table from the daemon
        // Prefixes it puts in the main table: the network of each address
        // (the kernel adds it whatever `Table` says), and routes that are
        // no default-route claim.
        QStringList routes;
        QStringList tableRoutes;   // the routes it puts in `table`
        QStringList rules;         // the policy rules it adds, as `ip` words
        QStringList addresses;     // the addresses it puts on its interface, where known before start
        QStringList dnsServers;    // the name servers it gives the resolver, where known before start
    };
    // `automaticTable`: the table the daemon holds for the tunnel (0 = none yet).
    virtual NetworkClaim claim(const TunnelProviderProtocol &protocol, quint32 automaticTable = 0) const {
        Q_UNUSED(protocol);
        Q_UNUSED(automaticTable);
        return {};
    }
    // A provider whose validate and claim cost much for a large configuration
    // works that out ahead, off the daemon's thread: `weigh` runs on any
    // thread and touches nothing shared; `keep`, on the daemon's thread,
    // keeps its outcome, after which validate and claim of that configuration
    // cost little. `needsWeighing` (the daemon's thread): whether they would
    // work it out now.
    struct Weighing {
        virtual ~Weighing() = default;
    };
    virtual bool needsWeighing(const TunnelProviderProtocol &protocol) const {
        Q_UNUSED(protocol);
        return false;
    }
    virtual std::shared_ptr<const Weighing> weigh(const TunnelProviderProtocol &protocol) const {
        Q_UNUSED(protocol);
        return nullptr;
    }
    virtual void keep(const std::shared_ptr<const Weighing> &weighing) const { Q_UNUSED(weighing); }
    // When `message` changes what a running tunnel routes (a live update):
    // the configuration it amounts to. Such messages need the same consent
    // as a start.
    virtual std::optional<TunnelProviderProtocol> updateFromMessage(const TunnelProviderProtocol &current,
                                                                    const QByteArray &message) const {
        Q_UNUSED(current);
        Q_UNUSED(message);
        return std::nullopt;
    }
    // Whether `reply` to an update message says the running tunnel took it.
    virtual bool acceptedUpdate(const QByteArray &reply) const {
        Q_UNUSED(reply);
        return false;
    }
    // The reply to `message` when the daemon refuses it for `why`, in the
    // provider's message format; nothing for a plain error reply.
    virtual std::optional<QByteArray> refusalReply(const QByteArray &message, const QString &why) const {
        Q_UNUSED(message);
        Q_UNUSED(why);
        return std::nullopt;
    }
    // Whether sessions of this provider need a network interface name from the daemon.
    virtual bool wantsInterfaceName() const { return true; }
    virtual std::unique_ptr<ProviderSession> createSession(const SessionParams &params) = 0;
};

// Daemon-wide settings (command line) that providers may read.
struct DaemonOptions {
    QString socketPath = QStringLiteral("/run/tovi/tunneld.sock");
    QString stateDir = QStringLiteral("/var/lib/tovi-tunneld");
    QString runtimeDir = QStringLiteral("/run/tovi-tunneld");
    QString interfacePrefix = QStringLiteral("tovi"); // interface names: prefix + number
    QString dnsBackend = QStringLiteral("auto");      // auto, resolvectl, resolvconf, file, none
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    QString wireguardBackend = QStringLiteral("auto"); // auto, kernel, userspace
    double stopGraceSeconds = 5.0;
    QString busAddress;                          // empty: the system bus (polkit, logind)
    QString managerGroup = QStringLiteral("tovi"); // may manage tunnels where no polkit authority runs
    double startHoldSeconds = 0;                   // tests: every start waits this long, as for a slow permission answer
    double updateHoldSeconds = 0;                  // tests: a live update waits this long after each route batch
    int rulePairs = 128;                           // tests: full tunnels' rule priorities come from this many pairs
};

// Providers register themselves from their own .cpp file:
//   TOVI_TUNNELD_PROVIDER(OpenVPNProvider)
// with a constructor taking `const DaemonOptions &`. The daemon's objects are
// linked as an object library, so every registration is kept.
using ProviderFactory = std::function<std::unique_ptr<Provider>(const DaemonOptions &)>;
bool registerProviderFactory(ProviderFactory factory);
std::vector<std::unique_ptr<Provider>> createRegisteredProviders(const DaemonOptions &options);

#define TOVI_TUNNELD_PROVIDER_CAT2(a, b) a##b
#define TOVI_TUNNELD_PROVIDER_CAT(a, b) TOVI_TUNNELD_PROVIDER_CAT2(a, b)
#define TOVI_TUNNELD_PROVIDER(Class)                                                                                  \
    static const bool TOVI_TUNNELD_PROVIDER_CAT(toviProviderRegistered_, __LINE__) =                                  \
        ::tovi::tunneld::registerProviderFactory(                                                                     \
            [](const ::tovi::tunneld::DaemonOptions &o) -> std::unique_ptr<::tovi::tunneld::Provider> {                \
                return std::make_unique<Class>(o);                                                                    \
            });

} // namespace tovi::tunneld
