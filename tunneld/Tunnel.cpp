/*
 * Runs one user's tunnel from a start request to the end of its session, with one provider session
 * at a time. Requested starts pass the checks in begin(), On-Demand starts those in tryOnDemand();
 * both meet in launch(), which reserves the route metric and, for a full tunnel, a routing table
 * and rule priority before it creates the session. The session's signals drive the status, and
 * onSessionFinished() gives the reservations back, answers waiting callers and chooses between
 * retiring, a queued restart and On-Demand. Configuration changes sent as messages are tracked
 * until answered, so that checks can count them meanwhile.
 */
#include "Tunnel.h"

#include "ConfigStore.h"
#include "Daemon.h"
#include "StartTrace.h"

#include <QDir>
#include <cmath>

namespace tovi::tunneld {

Tunnel::Tunnel(Daemon &daemon, uid_t uid, TunnelConfiguration config)
    : m_daemon(daemon), m_uid(uid), m_config(std::move(config)) {}

Tunnel::~Tunnel() {
    m_graceTimer.cancel();
    m_onDemandTimer.cancel();
    answerPending();
    // Only the daemon's end deletes a tunnel whose session runs: nobody waits.
    if (m_movingRules)
        *m_movingRules = nullptr;
    // Disconnected before kill(), so that no state change reaches a tunnel that is half destroyed.
    if (m_session) {
        m_session->disconnect(this);
        if (!m_session->isFinished())
            m_session->kill();
        m_session->deleteLater();
        m_session = nullptr;
    }
    // The interface name outlives single sessions, so it is still held here unless the tunnel
    // retired first.
    if (!m_interfaceName.isEmpty())
        m_daemon.releaseInterfaceName(m_interfaceName);
    releaseRoutingTable();
    releaseRoutePlace();
}

void Tunnel::setStatus(VpnStatus s) {
    // Setting the status it already has neither logs nor signals, so callers need not compare
    // first.
    if (s == m_status)
        return;
    m_status = s;
    m_daemon.log(LogType::Info, QStringLiteral("Tunnel %1 of uid %2: %3").arg(id()).arg(m_uid).arg(vpnStatusName(s)));
    Q_EMIT statusChanged(s);
}

TunnelTimes Tunnel::times() const {
    if (!m_session)
        return {};
    // While reasserting, the connect time is withheld, and the next connected state sets a new
    // one.
    return {m_startedAt, m_status == VpnStatus::connected ? m_connectedAt : std::nullopt};
}

void Tunnel::updateConfig(const TunnelConfiguration &config) {
    // A running session is not touched: m_running stays what it was, and the new configuration
    // counts from the next launch. A retry already armed keeps its delay, so saving does not cut
    // the back-off short.
    m_config = config;
    if (!keepsUp())
        m_onDemandTimer.cancel();
    else if (!m_session && !m_onDemandTimer.isActive())
        scheduleOnDemand();
}

void Tunnel::applyOnDemand() {
    if (keepsUp() && !m_session && !m_onDemandTimer.isActive())
        scheduleOnDemand();
}

void Tunnel::refuseIfGoneOrDisabled() const {
    if (m_removed)
        throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration no longer exists"));
    if (!m_config.enabled)
        throw vpnerr::make(vpnerr::configurationDisabled, QStringLiteral("The VPN configuration is disabled"));
}

void Tunnel::start(const QVariantMap &options, const SentKey &by, bool announce,
                   const std::optional<RouteMetricsReading> &metrics) {
    refuseIfGoneOrDisabled();
    if (m_status == VpnStatus::connecting || m_status == VpnStatus::connected || m_status == VpnStatus::reasserting) {
        // Asked for again: a stop sent before this start must leave the run.
        m_daemon.order().runJoined(m_uid, id(), by);
        return;
    }
    if (m_status == VpnStatus::disconnecting && m_session) {
        // Comes back up as soon as the old session is gone.
        m_daemon.order().startQueued(m_uid, id(), by, m_restartAfterStop.has_value());
        // Set after the call above, which reports whether a start was already waiting. A second
        // start while the session stops replaces the options of the first.
        m_restartAfterStop = options;
        return;
    }
    begin(options, announce, by, metrics);
}

void Tunnel::begin(const QVariantMap &options, bool announce, const std::optional<SentKey> &by,
                   const std::optional<RouteMetricsReading> &metrics) {
    // These checks throw before launch() reserves a number, makes a folder or changes the status,
    // so a refused start leaves the tunnel down as it was.
    if (!m_config.protocol)
        throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration has no protocol"));
    Provider *provider = m_daemon.provider(m_config.protocol->providerBundleIdentifier);
    if (!provider)
        throw vpnerr::make(vpnerr::configurationInvalid,
                           QStringLiteral("No tunnel provider \"%1\"").arg(m_config.protocol->providerBundleIdentifier));
    QString why;
    if (!provider->isAvailable(&why))
        throw vpnerr::make(vpnerr::connectionFailed, QStringLiteral("The tunnel provider cannot run here: ") + why);
    if (auto e = provider->validate(*m_config.protocol))
        throw *e;
    if (auto e = m_daemon.conflictFor(*this))
        throw *e;
    if (auto e = m_daemon.routePlaceRefusal(*this))
        throw *e;
    if (auto e = rulePlaceRefusal())
        throw *e;
    launch(options, announce, by, metrics);
}

void Tunnel::launch(const QVariantMap &options, bool announce, const std::optional<SentKey> &by,
                    const std::optional<RouteMetricsReading> &metrics) {
    // The caller must have made sure that no session exists, since m_session is overwritten below.
    // Refusals found from here on end in m_lastError instead of being thrown, because On-Demand
    // has no caller to catch them.
    StartTrace trace(QStringLiteral("launch ") + id());
    m_onDemandTimer.cancel();
    Provider *provider = m_config.protocol ? m_daemon.provider(m_config.protocol->providerBundleIdentifier) : nullptr;
    if (!provider) {
        m_lastError = vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("No tunnel provider for this configuration"));
        return;
    }
    if (provider->exclusive())
        m_daemon.stopOtherSessions(provider->identifier(), this);

    SessionParams params;
    params.configId = id();
    params.uid = m_uid;
    params.protocol = *m_config.protocol;
    params.options = options;
    if (provider->wantsInterfaceName()) {
        // Taken once and kept for later launches; it goes back when the tunnel retires or is
        // destroyed, not when a session ends.
        if (m_interfaceName.isEmpty())
            m_interfaceName = m_daemon.allocateInterfaceName();
        params.interfaceName = m_interfaceName;
    }
    m_runtimeDir = m_daemon.options().runtimeDir + QStringLiteral("/%1-%2").arg(m_uid).arg(id());
    // What an earlier run of the same uid and configuration left behind goes first, so the session
    // does not read old files.
    QDir(m_runtimeDir).removeRecursively();
    QString why;
    if (!makePrivateDir(m_runtimeDir, &why)) {
        failLaunch(vpnerr::make(vpnerr::connectionFailed, why));
        return;
    }
    params.runtimeDir = m_runtimeDir;
    // Handed out before anything is installed, after the start was weighed
    // without it: no number is given that another tunnel holds or names.
    if (needsRoutingTable(params.protocol) && m_routingTable == 0) {
        m_routingTable = m_daemon.allocateRoutingTable();
        if (m_routingTable == 0) {
            failLaunch(vpnerr::make(vpnerr::connectionFailed, QStringLiteral("No free routing table is left")));
            return;
        }
    }
    // Marks the table as one the session may have put to use. settleRoutingTable() then keeps it
    // until the session ends, even if a later update no longer needs it.
    m_tableInSession = m_routingTable != 0;
    // On-Demand comes here without start()'s checks: the same bounds.
    std::optional<Error> refused = m_daemon.routePlaceRefusal(*this);
    if (!refused)
        m_routeMetric = m_daemon.allocateRouteMetric(m_uid, &refused, metrics);
    // Only a full tunnel's rules need a place: it goes above every rule
    // there is now.
    QString noPair = QStringLiteral("Too many VPN tunnels are running");
    if (!refused && m_routeMetric != 0 && m_routingTable != 0 && m_rulePriority == 0) {
        m_rulePriority = m_daemon.allocateRulePriority(&noPair);
        if (m_rulePriority == 0)
            refused = vpnerr::make(vpnerr::connectionFailed, noPair);
    }
    // All or nothing: if the metric or the priority is missing, whatever was reserved goes back
    // before the failure is reported. A metric of 0 without a reason gets the general text.
    if (refused || m_routeMetric == 0) {
        releaseRoutePlace();
        releaseRoutingTable();
        failLaunch(refused.value_or(vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Too many VPN tunnels are running"))));
        return;
    }
    params.routeMetric = m_routeMetric;
    // The session gets functions, not numbers, because both can change while it runs:
    // holdRoutingTable() may hand out a table for an update, and moveRules() may change the
    // priority. Once the tunnel is gone they give 0.
    QPointer<Tunnel> self(this);
    params.routingTable = [self] { return self ? self->m_routingTable : 0; };
    params.rulePriority = [self] { return self ? self->m_rulePriority : 0; };
    trace.mark(QStringLiteral("runtime folder made"));

    m_stopRequested = false;
    // -1 means this run has not connected yet, so onSessionFinished() cannot take it for a stable
    // one.
    m_connectedSince = -1;
    m_startedAt = Clock::shared().now();
    m_daemon.order().runBegins(m_uid, id(), by);
    m_connectedAt.reset();
    std::unique_ptr<ProviderSession> session = provider->createSession(params);
    m_session = session.release();
    m_running = params.protocol;
    connect(m_session, &ProviderSession::stateChanged, this, &Tunnel::onSessionState);
    // Queued, so that the session's own call stack has unwound before onSessionFinished() lets go
    // of it and perhaps launches the next one.
    connect(m_session, &ProviderSession::finished, this, &Tunnel::onSessionFinished, Qt::QueuedConnection);
    if (announce)
        m_startNotice = m_daemon.announceRoutes(*this, params.protocol);
    // Connecting is announced before the session starts, so a state it reports from inside start()
    // comes after it. The start notice is set just for this change and cleared right after, so
    // later changes do not carry it.
    setStatus(VpnStatus::connecting);
    m_startNotice.clear();
    m_daemon.tellFullTunnels(*this, std::nullopt);
    trace.mark(QStringLiteral("connecting announced"));
    m_session->start();
    trace.mark(QStringLiteral("session started"));
}

// A start that ends before its session is made counts as a failed start:
// On-Demand tries again, backing off.
void Tunnel::failLaunch(const Error &error) {
    QDir(m_runtimeDir).removeRecursively();
    m_lastError = error;
    m_daemon.log(LogType::Error, QStringLiteral("Tunnel %1 of uid %2 did not start: %3").arg(id()).arg(m_uid).arg(error.message()));
    setStatus(VpnStatus::disconnected);
    if (keepsUp()) {
        // Counted before scheduling, so the first failure already waits: 1 second, then 2, then 4.
        ++m_failures;
        scheduleOnDemand();
    }
}

void Tunnel::onSessionState(SessionState s) {
    // Once a stop is asked for, the tunnel sets the status itself; a late "connected" from the
    // session must not undo "disconnecting" or "invalid".
    if (!m_session || m_stopRequested)
        return;
    switch (s) {
    case SessionState::connecting: setStatus(VpnStatus::connecting); break;
    case SessionState::connected:
        m_lastError.reset();
        // The monotonic reading measures how long the connection held, whatever happens to the
        // wall clock; the wall time below is the one times() reports.
        m_connectedSince = Clock::shared().monotonicSeconds();
        m_connectedAt = Clock::shared().now();
        setStatus(VpnStatus::connected);
        // A rule move the session put off with notNow may be possible now that it is connected.
        offerOwedRuleMove();
        break;
    case SessionState::reasserting: setStatus(VpnStatus::reasserting); break;
    case SessionState::disconnecting:
        setStatus(VpnStatus::disconnecting);
        // A session that goes down by itself (a refused login, say) gets the
        // grace a stop gets: a child that ignores its SIGTERM must not keep
        // the tunnel, its routes and its status hanging.
        if (!m_graceTimer.isActive())
            armGraceKill();
        break;
    case SessionState::stopped: break;
    }
}

void Tunnel::onSessionFinished(std::optional<Error> error) {
    // A queued signal can arrive after its session was let go, so an end counts only when it comes
    // from the current session.
    ProviderSession *session = qobject_cast<ProviderSession *>(sender());
    if (!session || session != m_session)
        return;
    m_graceTimer.cancel();
    m_session->disconnect(this);
    m_session->deleteLater();
    // Cleared before the callbacks below run: a reply or rule-move handler that calls back into
    // the tunnel must find no session to use.
    m_session = nullptr;
    m_running.reset();
    m_applying.clear();
    m_toldOf.clear();
    m_updatesUnanswered = 0;
    endRuleMove();
    releaseRoutingTable();
    releaseRoutePlace();
    answerPending();
    QDir(m_runtimeDir).removeRecursively();

    // Stable means connected at least stableAfter seconds ago. It is worked out here, before a
    // restart below resets m_connectedSince.
    const bool wasStable =
        m_connectedSince >= 0 && Clock::shared().monotonicSeconds() - m_connectedSince >= stableAfter;
    const bool requested = m_stopRequested;
    m_stopRequested = false;
    if (error) {
        m_lastError = error;
        m_daemon.log(LogType::Error, QStringLiteral("Tunnel %1 of uid %2 ended: %3").arg(id()).arg(m_uid).arg(error->message()));
    }
    // A stable run clears the back-off and a short one lengthens it. A short run that was stopped
    // on request leaves the count as it was, since it says nothing about the tunnel's health.
    if (wasStable)
        m_failures = 0;
    else if (!requested)
        ++m_failures;

    // A removed tunnel ends here, without restart or On-Demand. After remove() the status stays
    // invalid; after halt() alone it becomes disconnected. retired() comes last, when the name,
    // table and metric are given back.
    if (m_removed) {
        if (m_status != VpnStatus::invalid)
            setStatus(VpnStatus::disconnected);
        m_daemon.log(LogType::Info, QStringLiteral("Tunnel %1 of uid %2 ended for good").arg(id()).arg(m_uid));
        if (!m_interfaceName.isEmpty()) {
            m_daemon.releaseInterfaceName(m_interfaceName);
            m_interfaceName.clear();
        }
        Q_EMIT retired();
        return;
    }
    // Reported even when a restart follows, so listeners see this run end before the next one
    // begins.
    setStatus(VpnStatus::disconnected);
    if (m_restartAfterStop) {
        // The configuration may have changed since the start was asked for
        // (a save in between): it passes every check of a start again.
        const QVariantMap options = *std::exchange(m_restartAfterStop, std::nullopt);
        // The queued start was taken out of m_restartAfterStop above, so a refusal drops it for
        // good and falls through to On-Demand. A failure inside launch() does not throw, and
        // failLaunch() has then scheduled On-Demand already.
        try {
            refuseIfGoneOrDisabled();
            begin(options, true, std::nullopt);
            return;
        } catch (const Error &e) {
            m_lastError = e;
            m_daemon.log(LogType::Default,
                         QStringLiteral("Tunnel %1 of uid %2 not restarted: %3").arg(id()).arg(m_uid).arg(e.message()));
        }
    }
    if (keepsUp())
        scheduleOnDemand();
}

void Tunnel::scheduleOnDemand() {
    // Doubles with each failure in a row: none gives 0 seconds, one gives 1, two give 2, four give
    // 8, up to maxBackoff.
    const double delay = m_failures == 0 ? 0.0 : std::min(std::pow(2.0, m_failures - 1), maxBackoff);
    m_onDemandTimer.cancel();
    m_onDemandTimer = Clock::shared().after(delay, [this] { tryOnDemand(std::nullopt); }, this);
}

void Tunnel::tryOnDemand(const std::optional<RouteMetricsReading> &weighed) {
    // Checked on each entry, because a timer or the weighing on a worker lies in between, and the
    // tunnel may have been started or switched off meanwhile.
    if (!keepsUp() || m_session)
        return;
    QString why;
    Provider *p = m_config.protocol ? m_daemon.provider(m_config.protocol->providerBundleIdentifier) : nullptr;
    // No retry is armed when the provider cannot run or, further down, refuses the configuration:
    // the next try waits until updateConfig(), applyOnDemand() or the end of a later run schedules
    // one.
    if (!p || !p->isAvailable(&why)) {
        m_lastError = vpnerr::make(vpnerr::connectionFailed, QStringLiteral("The tunnel provider cannot run here"));
        return;
    }
    // A large configuration is weighed on a worker first, as a
    // requested start's is, and the route metrics in use read there.
    if (!weighed && p->needsWeighing(*m_config.protocol)) {
        m_daemon.weighThen(*m_config.protocol, this, [this](const RouteMetricsReading &read) { tryOnDemand(read); });
        return;
    }
    if (auto e = p->validate(*m_config.protocol)) {
        m_lastError = *e;
        return;
    }
    // A user's tunnels come up for that user at the machine, not at
    // boot for nobody; a tunnel that would override another user's
    // waits for it to end.
    QPointer<Tunnel> self(this);
    // The answer may come later, when the tunnel is gone, switched off or already running, so all
    // three are checked again first.
    m_daemon.policy().mayAutoStart(m_uid, [self, weighed](bool allowed) {
        if (!self || !self->keepsUp() || self->m_session)
            return;
        std::optional<Error> blocked;
        if (!allowed)
            blocked = vpnerr::make(vpnerr::permissionDenied,
                                   QStringLiteral("On-Demand waits for the user to log in"));
        else
            blocked = self->m_daemon.conflictFor(*self);
        // Being held back is not a failure: m_failures stays, and the question is asked again
        // after waitRecheck. m_waiting keeps the log to one line for the whole wait, not one for
        // each recheck.
        if (blocked) {
            if (!self->m_waiting)
                self->m_daemon.log(LogType::Default, QStringLiteral("On-Demand holds tunnel %1 of uid %2: %3")
                                                         .arg(self->id())
                                                         .arg(self->m_uid)
                                                         .arg(blocked->message()));
            self->m_waiting = true;
            self->m_lastError = blocked;
            self->m_onDemandTimer = Clock::shared().after(waitRecheck, [self] {
                if (self)
                    self->scheduleOnDemand();
            }, self.data());
            return;
        }
        self->m_waiting = false;
        self->m_daemon.log(LogType::Info,
                           QStringLiteral("On-Demand starts tunnel %1 of uid %2").arg(self->id()).arg(self->m_uid));
        // Nobody asked for this start, so no reply carries the
        // notice: its first status event does.
        self->launch({}, true, self->m_daemon.order().savedBy(self->m_uid, self->id()), weighed);
    });
}

void Tunnel::stop() {
    // Dropped first, so that a stop also cancels a start queued behind a session that is already
    // going down.
    m_restartAfterStop.reset();
    if (!m_session)
        return;
    if (m_stopRequested)
        return;
    // Set before the session is told, so that states it reports on the way down are ignored and
    // its end does not count as a failure.
    m_stopRequested = true;
    setStatus(VpnStatus::disconnecting);
    armGraceKill();
    m_session->stop();
}

void Tunnel::endIfBegunBefore(const RequestOrder::StopOutcome &stop) {
    // A queued start waits for a session already stopping: only it is weighed.
    if (m_restartAfterStop) {
        // The session is on its way down in either case; what is decided here is whether the
        // queued start still follows it.
        if (stop.endsQueued)
            m_restartAfterStop.reset();
        return;
    }
    if (stop.endsRun)
        this->stop();
}

void Tunnel::armGraceKill() {
    // The timer remembers this session, not the tunnel's current one, so it cannot kill a session
    // started later.
    QPointer<ProviderSession> session = m_session;
    m_graceTimer = Clock::shared().after(
        m_daemon.options().stopGraceSeconds,
        [session] {
            if (session && !session->isFinished())
                session->kill();
        },
        this);
}

void Tunnel::remove() {
    m_removed = true;
    // Set before halt(), which leaves an invalid status alone instead of showing the tunnel as
    // disconnecting.
    setStatus(VpnStatus::invalid);
    halt();
}

void Tunnel::halt() {
    m_removed = true;
    m_onDemandTimer.cancel();
    m_restartAfterStop.reset();
    if (m_session) {
        if (m_status != VpnStatus::invalid)
            setStatus(VpnStatus::disconnecting);
        // m_removed is set by now, so the end of the stop under way retires the tunnel and a
        // second stop is not needed.
        if (m_stopRequested)
            return; // already on its way down, grace timer armed
        m_stopRequested = true;
        armGraceKill();
        m_session->stop();
    } else {
        // Without a session nothing will finish, so retired() is sent from the event loop, after
        // the caller of halt() has returned.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT retired(); }, Qt::QueuedConnection);
    }
}

QList<TunnelProviderProtocol> Tunnel::weighedProtocols() const {
    // Includes changes that passed their check but are unanswered, as each may be partly in force.
    // A running tunnel with two such changes gives three protocols.
    QList<TunnelProviderProtocol> out;
    if (runningProtocol())
        out << *runningProtocol();
    for (const TunnelProviderProtocol &p : m_applying)
        out << p;
    return out;
}

void Tunnel::sendMessage(const QByteArray &message, std::optional<TunnelProviderProtocol> change,
                         std::optional<qint64> deadline, ProviderSession::ReplyHandler reply) {
    // Without a session that can answer, or with an empty message, the handler is called at once
    // with nothing.
    if (!m_session || m_stopRequested || message.isEmpty()) {
        reply(std::nullopt);
        return;
    }
    // Exactly once: the provider's answer, the timeout or the session's end.
    auto slot = std::make_shared<PendingReply>();
    slot->fn = std::move(reply);
    m_pendingReplies.append(slot);
    QPointer<Tunnel> self(this);
    auto answer = [slot, self](std::optional<QByteArray> bytes) {
        // An emptied handler means the reply was already given. It is taken out of the slot before
        // it is called, so a second answer, even from inside the handler, does nothing.
        if (!slot->fn)
            return;
        slot->timer.cancel();
        auto fn = std::exchange(slot->fn, nullptr);
        if (self)
            self->m_pendingReplies.removeAll(slot);
        fn(std::move(bytes));
    };
    struct Update {
        bool passed = false; // its last check: from then on it changes the machine
        bool givenUp = false;
    };
    auto update = std::make_shared<Update>();
    // A plain message is given up after messageTimeout, and a change with a deadline at that
    // deadline. A change without one has no timer: it waits for the provider or the end of the
    // session.
    if (!change) {
        slot->timer = Clock::shared().after(messageTimeout, [answer] { answer(std::nullopt); }, this);
    } else if (deadline) {
        // Past it the app has reported a failure: what is under way is taken
        // back, so that the answer stays true.
        const Provider *p = m_daemon.provider(change->providerBundleIdentifier);
        // Both times are boot-clock milliseconds, the timer wants seconds: a deadline of 12,500 at
        // 10,000 leaves 2.5.
        const double left = double(*deadline - tunnelproto::bootClockMs()) / 1000.0;
        slot->timer = Clock::shared().after(left, [self, update, answer, p, message] {
            // This answers the sender but leaves m_applying and the count of unanswered updates
            // alone; they are settled when the session itself answers, as the change may be in
            // force until then.
            update->givenUp = true;
            const QString why = update->passed ? QStringLiteral("The update did not finish before the app stopped "
                                                                "waiting for it; it is taken back")
                                               : Daemon::lateRefusal().message();
            if (self)
                self->m_daemon.log(LogType::Default,
                                   QStringLiteral("Tunnel %1 of uid %2: %3").arg(self->id()).arg(self->m_uid).arg(why));
            answer(p ? p->refusalReply(message, why) : std::nullopt);
        }, this);
    }
    // By the clock of the deadline too: a paused daemon may hear of the
    // session's steps before its timer comes round.
    auto givenUp = [update, deadline] {
        return update->givenUp || (deadline && tunnelproto::bootClockMs() > *deadline);
    };
    const quint64 serial = ++m_messages;
    // Counted from sending, not from passing the check, so settleRoutingTable() does not give away
    // a table held for this change while its look-ups run.
    if (change)
        ++m_updatesUnanswered;
    QPointer<ProviderSession> session(m_session);
    // Passed, the change counts for other tunnels' checks until the session
    // answers, however late: it may be half applied by then.
    auto check = [self, session, serial, change, update, givenUp]() -> std::optional<Error> {
        // Asked only before a change: one the daemon did not weigh is not made.
        if (!change)
            return vpnerr::make(vpnerr::messageRefused,
                                QStringLiteral("The tunnel service did not check this change; nothing was changed"));
        // The check can run long after the message was sent, so it must still be the same session,
        // not one launched since.
        if (!self || !session || self->m_session != session)
            return vpnerr::make(vpnerr::messageRefused, QStringLiteral("The tunnel is not running"));
        // Its look-ups may have outlasted the sender's wait.
        if (givenUp()) {
            self->m_daemon.log(LogType::Default, QStringLiteral("Refused \"message\" of uid %1: it came after the app "
                                                                "stopped waiting for it")
                                                     .arg(self->m_uid));
            return Daemon::lateRefusal();
        }
        if (auto e = self->m_daemon.updateRefusal(*self, *change))
            return e;
        if (self->m_routingTable != 0 && self->needsRoutingTable(*change))
            self->m_tableInSession = true;
        // Entered after the last refusal, so a change that was turned down is not weighed against
        // other tunnels.
        self->m_applying.insert(serial, *change);
        update->passed = true;
        return std::nullopt;
    };
    auto taken = [self, session, serial, change, answer](std::optional<QByteArray> bytes) {
        // If the session ended meanwhile, onSessionFinished() has already cleared the records;
        // counting down again would take m_updatesUnanswered below zero.
        if (self && session && self->m_session == session) {
            self->m_applying.remove(serial);
            // Unsaved, it is still what the tunnel runs: later checks go by it.
            const Provider *p = change ? self->m_daemon.provider(change->providerBundleIdentifier) : nullptr;
            if (p && bytes && p->acceptedUpdate(*bytes)) {
                // An accepted change becomes the running protocol before the table is settled
                // below, since needsRoutingTable() is asked about m_running too.
                const std::optional<TunnelProviderProtocol> before = std::exchange(self->m_running, *change);
                self->m_daemon.tellFullTunnels(*self, before);
            }
            if (change) {
                --self->m_updatesUnanswered;
                self->settleRoutingTable();
            }
            self->offerOwedRuleMove();
        }
        // Does nothing if the deadline or timeout has already answered.
        answer(std::move(bytes));
    };
    m_session->handleMessage(message, taken, check, givenUp);
}

bool Tunnel::toldOfNews(const ToldKey &key, const QStringList &arrived) const {
    const auto it = m_toldOf.constFind(key);
    if (it == m_toldOf.cend())
        return true;
    for (const QString &prefix : arrived)
        if (!it->contains(prefix))
            return true;
    return false;
}

bool Tunnel::needsRoutingTable(const TunnelProviderProtocol &protocol) const {
    const Provider *p = m_daemon.provider(protocol.providerBundleIdentifier);
    return p && p->claim(protocol, m_routingTable).automaticTable;
}

std::optional<Error> Tunnel::holdRoutingTable(const TunnelProviderProtocol &change) {
    // For a running tunnel that an update would turn into a full one. Table and priority are held
    // together: without a priority the table goes back and the update is refused.
    if (!m_session || m_routingTable != 0 || !needsRoutingTable(change))
        return std::nullopt;
    // None free: the session says so when it would use it.
    m_routingTable = m_daemon.allocateRoutingTable();
    if (m_routingTable == 0)
        return std::nullopt;
    // Made full now, it takes the traffic as a full tunnel started now would.
    QString why;
    m_rulePriority = m_daemon.allocateRulePriority(&why);
    if (m_rulePriority == 0) {
        releaseRoutingTable();
        return vpnerr::make(vpnerr::connectionFailed, why);
    }
    return std::nullopt;
}

std::optional<Error> Tunnel::rulePlaceRefusal() {
    // Only asks whether a place is free and reserves nothing; launch() takes it. The configuration
    // must have a protocol, which begin() checks first.
    if (m_rulePriority != 0 || !needsRoutingTable(*m_config.protocol))
        return std::nullopt;
    QString why;
    if (m_daemon.freeRulePriority(&why) != 0)
        return std::nullopt;
    return vpnerr::make(vpnerr::connectionFailed, why);
}

void Tunnel::moveRules(quint32 priority, std::function<void(ProviderSession::RuleMove)> done) {
    using RuleMove = ProviderSession::RuleMove;
    // One move at a time. A tunnel that is down, has no rules or is already moving answers "kept"
    // at once.
    if (!m_session || m_rulePriority == 0 || m_movingRules) {
        done(RuleMove::kept);
        return;
    }
    auto once = std::make_shared<std::function<void(RuleMove)>>(std::move(done));
    // Shared with the session's callback, so that whoever answers first empties it: the session,
    // or endRuleMove() when the session ends.
    m_movingRules = once;
    QPointer<Tunnel> self(this);
    const quint32 from = m_rulePriority;
    m_session->moveRules(priority, [self, once, from, priority](RuleMove how) {
        if (!*once)
            return;
        if (self) {
            // The new priority is taken over only if the tunnel still holds the one the move began
            // with; otherwise it would overwrite a number reserved since.
            if (how == RuleMove::moved && self->m_rulePriority == from)
                self->m_rulePriority = priority;
            if (how == RuleMove::notNow)
                self->m_ruleMoveOwed = true;
            if (self->m_movingRules == once)
                self->m_movingRules.reset();
        }
        std::exchange(*once, nullptr)(how);
    });
}

void Tunnel::endRuleMove() {
    m_ruleMoveOwed = false;
    // The holder is emptied before the call, so an answer that the session still sends afterwards
    // finds nothing to call.
    if (const auto once = std::exchange(m_movingRules, nullptr); once && *once)
        std::exchange(*once, nullptr)(ProviderSession::RuleMove::kept);
}

void Tunnel::offerOwedRuleMove() {
    // The flag is cleared before asking, so a move put off again during the call stays owed.
    if (m_session && std::exchange(m_ruleMoveOwed, false))
        m_daemon.compactRulePriorities();
}

void Tunnel::settleRoutingTable() {
    // Gives back a table that was held for an update but not put to use, such as one the provider
    // refused. It stays while an update is unanswered, the session may use it, or a weighed
    // protocol needs it.
    if (m_routingTable == 0 || m_updatesUnanswered > 0 || (m_session && m_tableInSession))
        return;
    if (m_session)
        for (const TunnelProviderProtocol &p : weighedProtocols())
            if (needsRoutingTable(p))
                return;
    releaseRoutingTable();
}

void Tunnel::releaseRoutingTable() {
    // The rule priority goes with the table, since only a tunnel with a table has rules to place.
    // Each number is zeroed as it is handed back, so a second call releases nothing twice.
    m_tableInSession = false;
    if (m_routingTable != 0)
        m_daemon.releaseRoutingTable(std::exchange(m_routingTable, 0));
    if (m_rulePriority != 0)
        m_daemon.releaseRulePriority(std::exchange(m_rulePriority, 0));
}

void Tunnel::releaseRoutePlace() {
    // Kept apart from the table: a running tunnel may give its table back in settleRoutingTable()
    // but keeps its metric until the session ends.
    if (m_routeMetric != 0)
        m_daemon.releaseRouteMetric(std::exchange(m_routeMetric, 0));
}

void Tunnel::answerPending() {
    // The list is taken over first, so handlers that reach back into the tunnel cannot change it
    // during the loop.
    const auto pending = std::exchange(m_pendingReplies, {});
    for (const auto &slot : pending) {
        slot->timer.cancel();
        if (slot->fn)
            std::exchange(slot->fn, nullptr)(std::nullopt);
    }
}

} // namespace tovi::tunneld
