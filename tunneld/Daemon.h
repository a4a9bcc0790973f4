#pragma once

#include "AccessPolicy.h"
#include "ConfigStore.h"
#include "Provider.h"
#include "RequestOrder.h"
#include "RoutingTables.h"
#include "Tunnel.h"
#include "base/Clock.h"
#include "platform/SystemLog.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <map>
#include <memory>
#include <vector>

class QLocalSocket;
class QThreadPool;
class QSocketNotifier;

namespace tovi::tunneld {


// tovi-tunneld: the socket server, the store and the tunnels.
//
// Every connection is tied to the uid of its peer (SO_PEERCRED) and sees and
// touches only that uid's configurations. Starting and stopping tunnels, and
// saving a configuration that keeps one up, change the network of the whole
// machine: those also need the access policy's consent. A malformed or
// oversized frame, or a request that is not a map with an id and op, closes
// that connection and nothing else.
class Daemon : public QObject {
    Q_OBJECT
public:
    // Bounds that keep one caller from exhausting the daemon.
    struct Limits {
        int connectionsPerUid = 32;
        int connections = 512;
        // Of `connections`, the last places: `reservedForRoot` for root
        // alone, the `reservedForSessions` before them also for users with
        // an active session at the machine. Others fill the rest.
        int reservedForRoot = 16;
        int reservedForSessions = 32;
        // Running sessions: at most `sessionsPerUid` of one non-root uid at
        // once, and of the route metrics free in the daemon's books the last
        // `metricsReservedForRoot` are for root alone.
        int sessionsPerUid = 16;
        int metricsReservedForRoot = 10;
        // Unsent replies and events of one connection: past `pauseAt` its
        // requests wait unread, past `dropAt` it is closed.
        qint64 pauseAt = 2 * 1024 * 1024;
        qint64 dropAt = 8 * 1024 * 1024;
        // Bytes buffered for all connections of one uid, both directions.
        qint64 bufferedPerUid = 24 * 1024 * 1024;
        // Requests of one connection still waiting for an answer.
        int inFlight = 64;
        // A frame must arrive whole within this many seconds of its first byte.
        double frameTimeout = 10.0;
        // Largest reply; the app reads frames up to kMaxTunnelFrame.
        qint64 replyBudget = kMaxTunnelFrame - 16 * 1024;
    };

    // Without `policy` the system's (polkit, logind, the manager group) is used.
    Daemon(DaemonOptions options, std::vector<std::unique_ptr<Provider>> providers,
           std::unique_ptr<AccessPolicy> policy = nullptr);
    ~Daemon() override;

    // Loads the store, opens the socket and starts On-Demand tunnels.
    bool start(QString *why = nullptr);
    // Stops every tunnel; `done` runs when all sessions have ended, at the
    // latest 2 s after the grace period. What is still under way then ends
    // at the daemon's exit (see main.cpp): every tool run still going is
    // killed, and what the journal still records is undone.
    void shutdown(std::function<void()> done);

    const DaemonOptions &options() const { return m_options; }
    Limits &limits() { return m_limits; }
    ConfigStore &store() { return m_store; }
    // Where the order of each configuration's requests is decided.
    RequestOrder &order() { return m_order; }
    int connectionCount() const { return int(m_clients.size()); }
    Provider *provider(const QString &identifier) const;
    // The providers whose tools are there, as a hello tells them: looked up
    // at most every kToolsRefresh seconds (a start looks for itself).
    QStringList availableProviders() const;
    static constexpr double kToolsRefresh = 5.0;
    QString allocateInterfaceName();
    void releaseInterfaceName(const QString &name);
    // Automatic routing tables, handed out like interface names: from
    // kFirstRoutingTable up, never one another tunnel holds or names, nor
    // one with routes on the machine or named by a rule; 0 when none is left.
    static constexpr quint32 kFirstRoutingTable = 51820;
    static constexpr quint32 kRoutingTables = 4096;
    quint32 allocateRoutingTable();
    void releaseRoutingTable(quint32 table);
    // Route metrics, one per running session, held in these books until it
    // ends: only they count against the bounds, so no route on the machine
    // (openvpn's carry whatever numbers its profile or server names) keeps
    // a start out. Of the numbers free here the lowest that no route on the
    // machine carries is handed out, else the lowest: two tunnels rarely
    // share one. Below the 100-600 of DHCP and NetworkManager, so a tunnel's
    // route outranks their routes for the same prefix (a LAN's on-link
    // route, metric 0, still keeps its own); the first of two tunnels
    // routing one destination keeps it while both run, and the other's
    // takes over when it goes.
    static constexpr quint32 kFirstRouteMetric = 1;
    static constexpr quint32 kRouteMetrics = 99;
    // 0 when none is left for `uid` (the last free ones are root's); `why`
    // then says so. `reading`: what routes carried when a worker asked, taken
    // instead of a dump here when at most kMetricsReadingAge seconds old.
    quint32 allocateRouteMetric(uid_t uid = 0, std::optional<Error> *why = nullptr,
                                const std::optional<RouteMetricsReading> &reading = std::nullopt);
    static constexpr double kMetricsReadingAge = 1.0;
    void releaseRouteMetric(quint32 metric);
    // Why a new session of `t`'s user may not run now: the user holds its
    // share of the running sessions (those still stopping, removed ones
    // included), or no metric is left for it. Asks the books only.
    std::optional<Error> routePlaceRefusal(const Tunnel &t) const;
    // The metrics routes on the machine carry; nullopt when they could not
    // be read. Tests put a fake in. Called on workers too.
    using MetricsInUse = std::function<std::optional<QSet<quint32>>()>;
    void setMetricsInUse(MetricsInUse read) { m_metricsInUse = std::move(read); }
    // Rule priorities, in pairs, one per running full tunnel (its routes use
    // the automatic table): its `not fwmark` rule's P, its
    // `suppress_prefixlength` rule's P-1. A new pair goes above every rule
    // in the range, ours and another program's alike, read from the kernel:
    // P = one less than the lowest of them, 32700 at most, so the full
    // tunnel that came last takes the traffic. The range: the pairs below
    // kHighestRulePriority (DaemonOptions::rulePairs, kRulePriorities
    // unless a test shrinks it); another program's rules are weighed up to
    // kHighestForeignPriority, the 32765, 32764… the kernel gives the first
    // rules added without a priority. When little room is left above, the
    // pairs held are moved back toward the bottom (see compactRulePriorities).
    // 0 when there is no room (the pairs held fill the range, or another
    // program's rule at its bottom leaves none above it), or the rules could
    // not be read: `why` says which.
    static constexpr quint32 kHighestRulePriority = 32700;
    static constexpr quint32 kRulePriorities = 128;
    static constexpr quint32 kHighestForeignPriority = 32765;
    quint32 allocateRulePriority(QString *why = nullptr);
    // The pair allocateRulePriority() would hand out now, without handing it
    // out; 0 when there is none, as there (the pairs held are then moved
    // back, when they can go, for a later start).
    quint32 freeRulePriority(QString *why = nullptr);
    void releaseRulePriority(quint32 priority);
    // The lowest number of the range (the last pair's suppress rule).
    quint32 lowestRulePriority() const;
    // Where the pairs at `held` (each its P) go when moved back toward `top`,
    // the lowest ranked first: each to the largest number free of `others`
    // (the other rules' priorities) and of the pairs placed before it, never
    // past a rule of `others` it was above, never overlapping its old place.
    // A pair that cannot go lower stays.
    static QMap<quint32, quint32> compactedPairs(const QList<quint32> &held, const QSet<quint32> &others, quint32 top);
    // The priorities of the kernel's rules, both families; nullopt when a
    // dump failed or was cut short. Tests hand in their own.
    using RuleReader = std::function<std::optional<QSet<quint32>>()>;
    void setRuleReader(RuleReader reader) { m_ruleReader = std::move(reader); }
    // Moves the held pairs back toward the bottom of the range, one tunnel
    // at a time, the oldest first, each make-before-break by its session,
    // below the pairs weighed before it wherever they are now; one that
    // cannot move keeps its pair, and one whose session is starting or
    // applying a live update is moved by a round asked for once that is
    // done. Runs on later turns of the event loop, one round at a time: a
    // round asked for meanwhile follows it.
    void compactRulePriorities();
    bool compactingRulePriorities() const { return m_compacting; }
    void stopOtherSessions(const QString &providerId, Tunnel *except);
    void log(LogType type, const QString &text);
    Tunnel *tunnel(uid_t uid, const QString &id) const;
    // The provider of what `t` runs (its saved configuration while it runs
    // nothing); null when there is none.
    const Provider *runningProvider(const Tunnel *t) const;
    AccessPolicy &policy() const { return *m_policy; }
    // Has a worker weigh `protocol` for its provider, which keeps it, and
    // read the route metrics in use for the start that follows; then runs
    // `then` here with that reading, unless `context` is gone.
    void weighThen(const TunnelProviderProtocol &protocol, QObject *context,
                   std::function<void(const RouteMetricsReading &)> then);
    // Why `t` may not start now because of other tunnels (another user's
    // full tunnel, a routing table in use); nothing when it may.
    std::optional<Error> conflictFor(const Tunnel &t) const;
    // The same for `t` running with `protocol` instead (a live update).
    std::optional<Error> conflictFor(const Tunnel &t, const TunnelProviderProtocol &protocol) const;
    // Why running `t` may not take a live update amounting to `updated`:
    // asked when it comes and again right before the session applies it.
    std::optional<Error> updateRefusal(const Tunnel &t, const TunnelProviderProtocol &updated) const;
    // For the user whose tunnel `t` runs `protocol`, when that carries all
    // traffic: the public networks other users' tunnels route through the
    // main table, which its traffic does not reach; empty when none.
    // `told`, with a notice: the public networks of each tunnel it names.
    QString routesNotice(const Tunnel &t, const TunnelProviderProtocol &protocol, Tunnel::ToldOf *told = nullptr) const;
    // The same, logged: for a start, a live update that leaves `t` full and
    // an On-Demand start, each of which tells its user. A running `t`
    // remembers what it was told of for the rest of its run.
    QString announceRoutes(Tunnel &t, const TunnelProviderProtocol &protocol);
    // `t` has come to route what it runs now, having run `before` (nothing:
    // it has just started). Each other user's running full tunnel whose
    // traffic now leaves through public networks `t` did not route before,
    // and that its run has not been told of as `t`'s yet, is told, in a
    // status event with the notice, which is logged.
    void tellFullTunnels(const Tunnel &t, const std::optional<TunnelProviderProtocol> &before);
    // The refusal of a change that came after its sender stopped waiting.
    static Error lateRefusal();
    // The answer to a start, or a save that switches On-Demand on, that a
    // user's stop sent after it overtook.
    static Error cancelledByStop();
    // The same for a save that a save sent after it replaced.
    static Error cancelledBySave();
    // The answer to a start or save whose permission answer, or start hold,
    // outlasted its deadline.
    static Error permissionLate();

    // One request of a caller known to be `uid`; `respond` gets the reply
    // body ("ok", and "error" or the results) exactly once, possibly later.
    // `connection`: the in-process connection it comes on, whose requests
    // keep their order as a socket's do; 0 for none.
    using Responder = std::function<void(QCborMap reply)>;
    void handle(const Caller &caller, const QCborMap &request, Responder respond, quint64 connection = 0);
    // Frames of at least this many bytes are decoded and checked on a worker
    // thread, while other callers are served; the connection they came on
    // reads no further meanwhile, so its requests keep their order.
    static constexpr qsizetype kLargeFrame = 64 * 1024;
    void handle(uid_t uid, const QCborMap &request, Responder respond) { handle(Caller{uid, 0}, request, std::move(respond)); }

Q_SIGNALS:
    // Every status change, as it is sent to that uid's connections.
    void statusEvent(uint uid, const QString &configId, tovi::VpnStatus status);

private:
    // What running tunnel `t` holds: one claim per protocol it is weighed by;
    // none while it does not run.
    QList<Provider::NetworkClaim> claimsOf(const Tunnel &t) const;
    // The metrics free in the books for `uid`, lowest first, or why there are none.
    std::optional<Error> freeRouteMetrics(uid_t uid, QList<quint32> &free) const;
    // A job that reads the route metrics in use, to run on any thread.
    std::function<RouteMetricsReading()> metricsReader() const;
    // The public networks running tunnel `t` routes through the main table.
    QStringList publicRoutesOf(const Tunnel &t) const;
    // Whether `t` running `protocol` carries all traffic.
    bool runsFull(const Tunnel &t, const TunnelProviderProtocol &protocol) const;
    // Why `t` may not run `mine` beside `other` running `theirs`;
    // `overShare`: all of `t`'s user's tunnels would route more public
    // space together than may go beside another user's full tunnel.
    std::optional<Error> conflictBetween(const Tunnel &t, const Provider::NetworkClaim &mine, bool overShare,
                                         const Tunnel &other, const Provider::NetworkClaim &theirs) const;
    // What a save needs worked out before it is performed, the costly part
    // of a large one: done where the frame was decoded.
    struct Prepared;
    static std::shared_ptr<Prepared> prepare(const QCborMap &request, qint64 replyBudget);
    // What `request` (a start, or a save of `prepared`) is about.
    OrderSubject subjectOf(uid_t uid, const QCborMap &request, const Prepared &prepared) const;
    // A start, or a save that switches On-Demand on, taken up: answered at
    // once when something sent after it came first, later when that comes
    // while it waits or its deadline passes first. Null for other requests.
    RequestOrder::TicketPtr takeUp(uid_t uid, const ReadStamp &stamp, const QCborMap &request, const Prepared &prepared,
                                   const Responder &respond);
    // Answers `op` of `uid` as overtaken, and logs so.
    void answerOvertaken(uid_t uid, const QString &op, RequestOrder::Overtaken why, const Responder &respond);
    // The configuration a save changes; empty for a new one.
    QString targetOfSave(uid_t uid, const Prepared &prepared) const;
    ReadStamp readNow(quint64 connection);
    void dispatch(const Caller &caller, const ReadStamp &stamp, const QCborMap &request, Responder respond,
                  std::shared_ptr<const Prepared> prepared);
    void authorizeAndPerform(const Caller &caller, const ReadStamp &stamp, const QCborMap &request, Responder respond,
                             std::shared_ptr<const Prepared> prepared, RequestOrder::TicketPtr ticket, bool held);
    struct Client {
        QLocalSocket *socket = nullptr;
        uid_t uid = 0;
        pid_t pid = 0;
        quint64 startTime = 0;
        quint64 connection = 0; // from 1 up, never reused
        tunnelproto::FrameReader reader;
        int inFlight = 0;
        bool dropped = false;
        bool preparing = false; // a large frame is being decoded off the event loop
        // The peer closed its end: what it wrote before is still carried
        // out, its answers go nowhere.
        bool peerGone = false;
        TimerHandle frameTimer;
    };
    bool listen(QString *why);
    void closeListener();
    void onAcceptable();
    void adopt(int fd);
    void pump(Client *client);
    void send(Client *client, const QByteArray &frame);
    qint64 bufferedFor(uid_t uid) const;
    void dropClient(Client *client, const QString &why = {});
    void peerClosed(Client *client);
    void handleRequest(Client *client, const ReadStamp &stamp, const QCborMap &request,
                       std::shared_ptr<const Prepared> prepared = {});
    // Decodes `body` (or takes `frame`, decoded already) and prepares it on a
    // worker; then weighs what it needs weighed, and handles it.
    void prepareOffLoop(Client *client, const ReadStamp &stamp, QByteArray body, QCborMap frame = {});
    // The configuration `request` will have weighed that nothing has weighed
    // yet (a start's, a live update's) is weighed on a worker, a start's
    // route metrics in use read there too, and true is returned; false when
    // there is none.
    bool weighOffLoop(Client *client, const ReadStamp &stamp, const QCborMap &request,
                      std::shared_ptr<const Prepared> prepared);
    std::optional<TunnelProviderProtocol> unweighed(uid_t uid, const QCborMap &request) const;
    // Back on the event loop after a worker's part of a request of the
    // connection on `socket`: `then` goes on with it, and the connection
    // reads on, unless it went meanwhile.
    void resumeAfterWorker(QLocalSocket *socket, const std::function<void(Client *)> &then);
    // `waited`: it waited for its permission answer, or the start hold.
    void perform(const Caller &caller, const ReadStamp &stamp, const QCborMap &request, const Responder &respond,
                 const Prepared &prepared, bool waited = false);
    bool needsAuthorization(const Caller &caller, const QString &op, const QCborMap &request) const;
    // A provider message that changes what a running tunnel routes (a live update).
    bool isTunnelUpdate(uid_t uid, const QCborMap &request) const;
    // Answers a change whose sender has stopped waiting for it, and says so;
    // false when it may go on. `waited`: as perform()'s.
    bool refuseIfLate(uid_t uid, const QCborMap &request, const Responder &respond, bool waited = false);
    QCborMap messageRefusal(uid_t uid, const QCborMap &request, const Error &why) const;
    // `notice`: for the tunnel's user (else the notice of its start, if any).
    void broadcastStatus(uid_t uid, const QString &configId, VpnStatus status, const QString &notice = {});
    Tunnel *ensureTunnel(uid_t uid, const TunnelConfiguration &config);
    QCborMap configEntry(const TunnelConfiguration &c, uid_t uid) const;
    // The same from the configuration already in CBOR (with `id`).
    QCborMap configEntry(QCborMap config, const QString &id, uid_t uid) const;
    // A stored change's write failed (`error`): answers so and puts the
    // tunnel of `configId` back in line with the store.
    // The configuration whose provider configuration names `profileId`; empty when none.
    QString configOfProfile(uid_t uid, const QUuid &profile) const;
    // A user's stop switches its configuration's On-Demand off and saves just
    // that, unless the user's last save of it was sent after `stop`; false
    // when nothing was to change (nothing answered then).
    bool switchOnDemandOff(uid_t uid, Tunnel &tunnel, const SentKey &stop, const Responder &respond);
    void afterWrite(uid_t uid, const Responder &respond, const std::optional<Error> &error, const QString &configId);

    DaemonOptions m_options;
    std::vector<std::unique_ptr<Provider>> m_providers;
    std::unique_ptr<AccessPolicy> m_policy;
    ConfigStore m_store;
    Limits m_limits;
    int m_listenFd = -1;
    QSocketNotifier *m_acceptNotifier = nullptr;
    TimerHandle m_acceptRetry;
    bool m_acceptTroubleLogged = false;
    double m_lastRefusalLog = -1e9;
    QHash<QLocalSocket *, Client *> m_clients;
    quint64 m_connections = 0;
    quint64 m_reads = 0; // requests taken in, of every connection
    RequestOrder m_order;
    std::map<std::pair<uid_t, QString>, Tunnel *> m_tunnels;
    QList<Tunnel *> m_retiring;
    QSet<QString> m_usedInterfaceNames;
    QSet<quint32> m_usedRoutingTables;
    QSet<quint32> m_usedRouteMetrics;
    MetricsInUse m_metricsInUse;
    QSet<quint32> m_usedRulePriorities;
    RuleReader m_ruleReader;
    bool m_compacting = false;
    bool m_compactAgain = false; // another round was asked for while one ran
    // The priorities of the kernel's rules, or the test's reader's.
    std::optional<QSet<quint32>> kernelRulePriorities() const;
    // One step of compactRulePriorities: the pair held next below `below`.
    void compactStep(quint32 below);
    int m_nextInterface = 0;
    std::unique_ptr<QThreadPool> m_decoder; // large frames and weighing, off the event loop
    // What availableProviders() found, and when (monotonic seconds).
    mutable QStringList m_available;
    mutable std::optional<double> m_availableAt;
};

} // namespace tovi::tunneld
