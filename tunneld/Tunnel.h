#pragma once

#include "Provider.h"
#include "RequestOrder.h"
#include "RoutingTables.h"
#include "base/Clock.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>

namespace tovi::tunneld {

class Daemon;

// The tunnel of one saved configuration: its status machine, its provider
// session while one runs, its last disconnect error and On-Demand.
//
//   disconnected → connecting → connected (⇄ reasserting)
//   stop: → disconnecting → disconnected (the session is killed when it
//         has not ended after the grace period)
//   a failed start ends in disconnected with the last disconnect error set
//   removal ends in invalid
//
// On-Demand: while the configuration is enabled and has On-Demand on with a
// connect rule, the tunnel is kept up: started when saved or when the daemon
// starts, and started again whenever it ends, also after stop(). Restarts
// back off: the n-th restart in a row waits min(2^(n-1), 60) s; the count
// goes back to zero once a session has stayed connected for 30 s. A stop
// does not count as a failure. A non-root user's tunnel comes up only while
// that user has an active session (where logind runs) and never over another
// user's full tunnel; until then it is held and asked about again every 10 s.
class Tunnel : public QObject {
    Q_OBJECT
public:
    static constexpr double maxBackoff = 60.0;
    static constexpr double stableAfter = 30.0;
    // For messages other than live updates.
    static constexpr double messageTimeout = 10.0;
    // How often a held On-Demand tunnel asks again (no login yet, another
    // user's full tunnel up).
    static constexpr double waitRecheck = 10.0;

    Tunnel(Daemon &daemon, uid_t uid, TunnelConfiguration config);
    ~Tunnel() override;

    uid_t uid() const { return m_uid; }
    QString id() const { return m_config.id; }
    const TunnelConfiguration &config() const { return m_config; }
    VpnStatus status() const { return m_status; }
    std::optional<Error> lastError() const { return m_lastError; }
    bool isRunning() const { return m_session != nullptr; }
    // What the running session carries: the configuration it started with,
    // or the last live update it took; the saved one while none runs. Other
    // tunnels' checks go by it, since a live update need not be saved.
    const std::optional<TunnelProviderProtocol> &runningProtocol() const {
        return m_running ? m_running : m_config.protocol;
    }
    // What other tunnels' checks weigh it by: what it runs, and the live
    // updates it is applying (passed their last check, not answered yet).
    QList<TunnelProviderProtocol> weighedProtocols() const;
    QString interfaceName() const { return m_interfaceName; }
    // Other users' tunnels (uid, configuration) and the public networks of
    // theirs this run's owner was told of.
    using ToldKey = std::pair<uid_t, QString>;
    using ToldOf = QMap<ToldKey, QSet<QString>>;
    void rememberToldOf(const ToldKey &key, const QSet<QString> &routes) { m_toldOf.insert(key, routes); }
    // Whether `arrived`, now routed by `key`, holds a network this run was
    // not told of as that tunnel's: a retry of the same configuration brings
    // none, a change of its routes may.
    bool toldOfNews(const ToldKey &key, const QStringList &arrived) const;
    // While an On-Demand start announces itself: what its user is told of
    // other users' routes (see Daemon::routesNotice); empty otherwise.
    QString startNotice() const { return m_startNotice; }
    // The automatic routing table the daemon handed out for this tunnel's
    // default routes; 0 = none. Once the session may have used it, held
    // until the session ends; before that, while a live update on its way
    // needs it.
    quint32 routingTable() const { return m_routingTable; }
    // Before a live update amounting to `change` is weighed: holds a table,
    // and a rule priority pair with it, when it needs one and none is held
    // yet. An error when the pair cannot be had (the update is refused).
    std::optional<Error> holdRoutingTable(const TunnelProviderProtocol &change);
    // Gives the table and its pair back when nothing that runs or is on its
    // way needs them.
    void settleRoutingTable();
    // The priority of the `not fwmark` rule of this full tunnel's pair (see
    // Daemon::allocateRulePriority); 0 = none. Held with the table.
    quint32 rulePriority() const { return m_rulePriority; }
    // Has the session move its rules to the pair `priority`; `done` learns
    // how it went, also when the session ends first. One the session cannot
    // make now (it is starting, or applying a live update) is asked for
    // again, by compacting the pairs anew, once it is done.
    void moveRules(quint32 priority, std::function<void(ProviderSession::RuleMove)> done);
    // When the current run began and (while connected) when it connected.
    TunnelTimes times() const;

    // A save: later sessions use the new configuration; the running one goes on.
    void updateConfig(const TunnelConfiguration &config);
    // Throws Error when refused. `by`: the start that asks for it; one that
    // finds the run under way, or queued behind a stop, is counted with it
    // (see RequestOrder). `announce`: nobody waits for this start's answer
    // (a start queued behind a stop), so its first status event carries
    // what a start's answer would (see startNotice()). `metrics`: the route
    // metrics in use as a worker read them for this start.
    void start(const QVariantMap &options, const SentKey &by, bool announce = false,
               const std::optional<RouteMetricsReading> &metrics = std::nullopt);
    void stop();
    // A user's stop, read whenever: ends the run, or the start queued behind
    // a stop, only where RequestOrder::stop() found that it counts from
    // before the stop.
    void endIfBegunBefore(const RequestOrder::StopOutcome &stop);
    // Removal: stops for good and reports invalid. `halt` is the daemon's
    // own end: stops for good without On-Demand, status stays truthful.
    void remove();
    void halt();
    // `reply` is called exactly once. `change`: what the tunnel runs once
    // the session takes the message (a live update). A live update is
    // answered with its outcome, however long it takes, but no later than
    // `deadline` (ms on tunnelproto::bootClockMs()): then it is answered as
    // failed and the session takes back what it changed.
    void sendMessage(const QByteArray &message, std::optional<TunnelProviderProtocol> change,
                     std::optional<qint64> deadline, ProviderSession::ReplyHandler reply);
    // Called once at daemon start.
    void applyOnDemand();

Q_SIGNALS:
    void statusChanged(tovi::VpnStatus status);
    // Emitted when a removed tunnel has no session any more.
    void retired();

private:
    void setStatus(VpnStatus s);
    void refuseIfGoneOrDisabled() const;
    // The rest of start()'s checks, then launch().
    void begin(const QVariantMap &options, bool announce, const std::optional<SentKey> &by,
               const std::optional<RouteMetricsReading> &metrics = std::nullopt);
    // `by`: what the run counts from; none: the starts queued behind a stop.
    void launch(const QVariantMap &options, bool announce, const std::optional<SentKey> &by,
                const std::optional<RouteMetricsReading> &metrics = std::nullopt);
    void failLaunch(const Error &error);
    void onSessionState(SessionState s);
    // Kills the session if it has not finished after the stop grace.
    void armGraceKill();
    void onSessionFinished(std::optional<Error> error);
    void scheduleOnDemand();
    // One On-Demand attempt; `weighed`: its configuration was just weighed,
    // and the route metrics in use read with it.
    void tryOnDemand(const std::optional<RouteMetricsReading> &weighed);
    bool keepsUp() const { return !m_removed && m_config.enabled && m_config.keepsTunnelUp(); }
    void answerPending();
    bool needsRoutingTable(const TunnelProviderProtocol &protocol) const;
    // Why a full tunnel's start may not run now: no rule pair can be had
    // (see Daemon::allocateRulePriority). Asked before anything runs; the
    // launch takes the pair.
    std::optional<Error> rulePlaceRefusal();
    void releaseRoutingTable();
    void releaseRoutePlace();

    Daemon &m_daemon;
    uid_t m_uid;
    TunnelConfiguration m_config;
    VpnStatus m_status = VpnStatus::disconnected;
    std::optional<Error> m_lastError;
    ProviderSession *m_session = nullptr;
    std::optional<TunnelProviderProtocol> m_running;
    QMap<quint64, TunnelProviderProtocol> m_applying; // by message
    quint64 m_messages = 0;
    QString m_interfaceName;
    QString m_startNotice;
    ToldOf m_toldOf; // for the current run only
    quint32 m_routingTable = 0;
    // The session may have marked its packets with the table's number: held
    // until the session ends, or another full tunnel's table would let them by.
    bool m_tableInSession = false;
    int m_updatesUnanswered = 0; // live updates the session has not answered yet
    // The session's route metric: held until it ends.
    quint32 m_routeMetric = 0;
    quint32 m_rulePriority = 0;
    std::shared_ptr<std::function<void(ProviderSession::RuleMove)>> m_movingRules; // answered once
    bool m_ruleMoveOwed = false; // a move came while the session could not make it
    void endRuleMove();
    // The session has finished its start or an update: a move it could not
    // make meanwhile is asked for again.
    void offerOwedRuleMove();
    QString m_runtimeDir;
    bool m_stopRequested = false;
    bool m_removed = false;
    std::optional<QVariantMap> m_restartAfterStop;
    int m_failures = 0;
    bool m_waiting = false;
    double m_connectedSince = -1;
    std::optional<QDateTime> m_startedAt;
    std::optional<QDateTime> m_connectedAt;
    TimerHandle m_graceTimer;
    TimerHandle m_onDemandTimer;
    // A message's answer and its time-out: both are let go once it is
    // answered, whichever way; the time-out's closure holds the message.
    struct PendingReply {
        ProviderSession::ReplyHandler fn;
        TimerHandle timer;
    };
    QList<std::shared_ptr<PendingReply>> m_pendingReplies;
};

} // namespace tovi::tunneld
