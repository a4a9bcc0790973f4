// Status handling, On-Demand after a connect, and provider polling.
#include "vpn/openvpn/OpenVPNMgr.h"

#include "app/AppState.h"
#include "base/Error.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/Events.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/ProviderReplyDiagnostics.h"
#include "vpn/VPNMgr.h"

#include <QCoreApplication>
#include <QPointer>
#include <QStringDecoder>
#include <cmath>

namespace tovi {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("OpenVPNMgr", text); }

// A missing profile counts as not one-time, so handleStatusChange still turns On-Demand on for a
// tunnel whose profile could not be restored.
bool isOneTimeLogin(const std::optional<VPNProfile> &profile) {
    if (!profile)
        return false;
    const auto mode = profile->authMode();
    return mode == VPNAuthMode::otpPin || mode == VPNAuthMode::otp;
}

// The record is looked up afresh on each call, so the two helpers below do nothing when AppState
// holds no OpenVPN connection.
std::optional<VPNConn> openVPNRecord() { return AppState::shared().conn(VPNProtocol::openVPN); }

void setRecordStatus(const VPNStatus &s, const std::optional<QDateTime> &since = std::nullopt) {
    if (const auto rec = openVPNRecord())
        AppState::shared().updateStatus(s, rec->id, since);
}

void appendRecordProgress(const QString &text) {
    if (const auto rec = openVPNRecord())
        AppState::shared().appendProgressMsg(text, rec->id);
}

} // namespace

// ------------------------------------------------------------ status

void OpenVPNMgr::handleStatusChange() {
    // Holding the shared pointer for the whole call keeps the manager alive while the raw
    // connection pointer taken from it is in use.
    const auto manager = boundManager();
    // A configuration never saved has no tunnel yet: nothing to mirror.
    VpnConnection *conn = manager && !manager->configurationId().isEmpty() ? manager->connection() : nullptr;
    if (!conn) {
        setStatus(VPNConnStatus::disconnected);
        return;
    }
    const VpnStatus now = conn->status();
    // While the user's stop is in flight (or owed), a tunnel still coming up
    // (a held start, an On-Demand restart) is neither adopted nor given
    // On-Demand back.
    const std::optional<QUuid> configured = providerProfileId(manager.get());
    // Either sign is enough: the flag marks a manual stop in this object, while PendingStops is
    // asked by the profile id found in the configuration. The test below swallows only the states
    // of a tunnel that is up or coming up, so disconnecting and disconnected still get through and
    // finish the stop.
    const bool stopOwed = m_isManualDisconnect || (configured && PendingStops::contains(*configured));
    if (stopOwed && (now == VpnStatus::connecting || now == VpnStatus::connected || now == VpnStatus::reasserting))
        return;
    switch (now) {
    case VpnStatus::connecting:
        if (!currProfile())
            restoreFirstConnect(*manager);
        // This must be tested before recordStep changes the status. A repeated connecting notice
        // then finds the status already set and does not restart the timer or add a second
        // "Connecting..." line.
        if (status() != VPNConnStatus::connecting)
            startProgressPolling();
        recordStep(VPNConnStatus::connecting);
        return;
    case VpnStatus::connected:
        if (!currProfile())
            restoreProfileFromConfiguration();
        // The block runs once per change to connected, because recordStep at the end of the case
        // sets the status this test reads. A repeated connected notice only refreshes the record.
        if (status() != VPNConnStatus::connected) {
            // The tunnel's own time: after a relaunch it has been up longer than this app.
            setConnectedAt(conn->times().connectedAt.value_or(Clock::shared().now()));
            if (currProfile())
                AppState::shared().noteConnected(currProfile()->id);
            cancelConnTimeout();
            stopProgressPolling();
            startTrafficPolling();
            // pollEffectiveRouting returns at once unless the status is connected or reasserting,
            // and the status is set only by recordStep further down. Queuing the call lets it run
            // after that.
            QPointer<OpenVPNMgr> self(this);
            later([self] {
                if (self)
                    self->pollEffectiveRouting();
            });
            // A one-time code cannot be replayed by an unattended reconnect, so On-Demand is not
            // switched on for the otp and otpPin modes.
            if (!isOneTimeLogin(currProfile()))
                switchOnDemandOn();
        }
        recordStep(VPNConnStatus::connected);
        return;
    case VpnStatus::reasserting:
        if (!currProfile())
            restoreFirstConnect(*manager);
        recordStep(VPNConnStatus::reasserting);
        return;
    case VpnStatus::disconnecting:
        // Keep the status here, since the disconnected notice that follows reads it to tell a
        // failed attempt from an ordinary end. For example, connecting, then disconnecting, then
        // disconnected still reaches the "Connection failed" branch, which it would miss had this
        // step stored disconnecting.
        if (status() == VPNConnStatus::connecting || status() == VPNConnStatus::reasserting)
            return;
        recordStep(VPNConnStatus::disconnecting);
        return;
    case VpnStatus::disconnected:
        break;
    case VpnStatus::invalid:
    default:
        recordStep(VPNConnStatus::invalid);
        return;
    }

    cancelConnTimeout();
    stopProgressPolling();
    stopTrafficPolling();
    // A service that went away ended its tunnel: no failure of this attempt
    // and nothing to reconnect to; what it runs once back is read then.
    const bool serviceGone = !VpnPreferences::shared().isServiceAvailable();
    // Three endings are told apart from here. A first attempt that never came up gets an error and
    // then the full cleanup. A drop nobody asked for, with On-Demand on and a profile known, keeps
    // the profile and returns early. Everything else goes straight to the cleanup.
    if (!serviceGone && m_isInitialConn &&
        (status() == VPNConnStatus::connecting || status() == VPNConnStatus::reasserting)) {
        setErrorMsg(tr("Connection failed"));
        // The attempt and a weak manager pointer travel with the error lookup, so an answer that
        // arrives after a new connect has begun can be recognised and dropped.
        const std::optional<ConnectLease> attempt = m_connectAttempt;
        std::weak_ptr<TunnelProviderManager> weakManager = manager;
        keep(fetchLastDisconnectError(conn, attempt, weakManager));
        if (manager->isOnDemandEnabled())
            switchOnDemandOffAfterFailure(attempt);
    } else if (!serviceGone && !m_isManualDisconnect && manager->isOnDemandEnabled() && currProfile()) {
        AppLogger::info(QStringLiteral("Unexpected disconnect; On-Demand will reconnect; keeping reconnecting state"));
        // From here on the drop counts as a reconnect, so a further failure while On-Demand
        // retries is not reported as a failed first connect.
        m_isInitialConn = false;
        setConnectedAt(std::nullopt);
        setTraffic({});
        AppState::shared().beginTrafficSessionIfNeeded(currProfile()->id);
        // The manager shows reasserting while the shared record shows connecting, the same pairing
        // recordStep uses. Returning here skips the cleanup that would clear the profile and its
        // connection record.
        setStatus(VPNConnStatus::reasserting);
        setRecordStatus(VPNStatus::connecting());
        return;
    }
    // The per-connection flags are reset for the next attempt. A manual stop left set would make
    // handleStatusChange ignore the next tunnel coming up, and a route conflict left marked as
    // handled would silence the next one.
    m_isManualDisconnect = false;
    m_isInitialConn = false;
    m_hasHandledRuntimeRouteConflict = false;
    setConnectedAt(std::nullopt);
    setCurrProfile(std::nullopt);
    setTraffic({});
    AppState::shared().clearConns(VPNProtocol::openVPN);
    // The profile is already cleared, so this call changes only the manager's own status and
    // writes no record.
    recordStep(VPNConnStatus::disconnected);
}

// Sets the manager's status and, when a profile is known, mirrors it into the shared record.
// Without a profile only the status changes. The disconnected case leaves the record alone because
// the callers' cleanup deals with it.
void OpenVPNMgr::recordStep(VPNConnStatus newStatus) {
    if (currProfile()) {
        switch (newStatus) {
        case VPNConnStatus::connected:
            // The start time is read here, so setConnectedAt has to come before this step, as it
            // does in handleStatusChange.
            setRecordStatus(VPNStatus::connected(currProfile()->name), connectedAt());
            break;
        case VPNConnStatus::connecting:
        case VPNConnStatus::reasserting:
            setRecordStatus(VPNStatus::connecting());
            break;
        case VPNConnStatus::disconnecting:
            setRecordStatus(VPNStatus::disconnecting());
            break;
        case VPNConnStatus::invalid:
            setRecordStatus(VPNStatus::error(tr("Configuration invalid")));
            break;
        case VPNConnStatus::disconnected:
            break;
        }
    }
    setStatus(newStatus);
}

// Adopts the profile named in the system configuration when the tunnel is running but this object
// has no current profile. It changes nothing if there is no id, no stored profile, or the stored
// profile is not OpenVPN, so callers must check currProfile again afterwards.
void OpenVPNMgr::restoreProfileFromConfiguration() {
    const auto id = providerProfileId();
    if (!id)
        return;
    const auto profile = ProfileStorage::shared().profile(*id);
    if (!profile || profile->protocolType != VPNProtocol::openVPN)
        return;
    setCurrProfile(profile);
    // An adopted tunnel is not an attempt made by this object, so its later drop is not reported
    // as "Connection failed".
    m_isInitialConn = false;
    AppState::shared().startConn(*profile);
    AppLogger::info(QStringLiteral("Restored profile via On-Demand: ") + profile->name);
}

// A tunnel still coming up that On-Demand is not bringing back: this app (or
// an earlier run of it) started it and went away before it connected. It
// gets what is left of its connect timeout, counted from its own start.
void OpenVPNMgr::restoreFirstConnect(const TunnelProviderManager &manager) {
    restoreProfileFromConfiguration();
    // No timeout is added when the restore found no profile, when On-Demand governs the tunnel, or
    // when one is already running. The last check keeps repeated connecting notices from starting
    // the count again.
    if (!currProfile() || manager.isOnDemandEnabled() || hasConnTimeout())
        return;
    const double left = ConnTimeoutLedger::timeLeft(manager.connection()->times().startedAt, connTimeoutSeconds);
    AppLogger::info(QStringLiteral("Restored OpenVPN connect still coming up; timing out in %1 s").arg(left, 0, 'f', 1));
    startConnTimeout(left);
}

// Changes the manager in memory first, then queues the save that makes the change lasting. The
// single default-constructed rule is set together with the flag.
void OpenVPNMgr::switchOnDemandOn() {
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    if (!manager)
        return;
    manager->setOnDemandEnabled(true);
    manager->setOnDemandRules({OnDemandRule{}});
    // The key is taken now and carried along, so the queued save does not depend on what the
    // current profile is by then.
    const QUuid key = preferenceProfileId();
    later([this, manager, key] { keep(saveOnDemandOn(manager, key)); });
}

QCoro::Task<void> OpenVPNMgr::fetchLastDisconnectError(VpnConnection *conn, std::optional<ConnectLease> attempt,
                                                       std::weak_ptr<TunnelProviderManager> manager) {
    // The object may be destroyed while the lookup is suspended, so it is reached only through
    // this guarded pointer after the co_await.
    QPointer<OpenVPNMgr> self(this);
    std::optional<Error> error;
    try {
        error = co_await conn->fetchLastDisconnectError();
    } catch (const std::exception &) {
        // A failed lookup leaves the general "Connection failed" text in place, which
        // handleStatusChange set before starting this task.
        co_return;
    }
    if (self)
        handleLastDisconnectError(error, attempt, manager, true);
}

QCoro::Task<void> OpenVPNMgr::saveOnDemandOn(std::shared_ptr<TunnelProviderManager> manager, QUuid key) {
    try {
        co_await NEPreferenceGate::shared().save(manager, key);
        AppLogger::info(QStringLiteral("Connected successfully; On-Demand enabled"));
    } catch (const std::exception &e) {
        // A failed save is only logged: the connection stays up, and the flag and rules already
        // set on the manager object are not rolled back.
        AppLogger::error(QStringLiteral("Failed to enable On-Demand: ") + errDesc(e));
    }
}

// Swallows a failed save without a log line, unlike saveOnDemandOn. The user already has the
// connection error on screen at this point.
QCoro::Task<void> OpenVPNMgr::saveQuietly(std::shared_ptr<TunnelProviderManager> manager, QUuid key) {
    try {
        co_await NEPreferenceGate::shared().save(manager, key);
    } catch (const std::exception &) {
    }
}

// Stops the system from retrying an attempt that has just failed. It needs a bound manager, which
// handleStatusChange has checked before calling.
void OpenVPNMgr::switchOnDemandOffAfterFailure(std::optional<ConnectLease> attempt) {
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    manager->setOnDemandEnabled(false);
    manager->setOnDemandRules({});
    // The caller clears the current profile right after this returns, so the key is read before
    // the save is queued.
    const QUuid key = preferenceProfileId();
    QPointer<OpenVPNMgr> self(this);
    std::weak_ptr<TunnelProviderManager> weak = manager;
    later([self, attempt, weak, key] {
        // A changed attempt means a new connect has begun since the failure. Saving now could
        // write the switched-off On-Demand over what that connect is setting up.
        if (!self || self->m_connectAttempt != attempt)
            return;
        // The weak pointer does not keep a replaced manager alive, and the comparison drops the
        // save if another manager has been bound in the meantime.
        auto m = weak.lock();
        if (!m || self->boundManager() != m)
            return;
        self->keep(saveQuietly(m, key));
    });
}

// Replaces the general failure text with a specific one, but only if the error still belongs to
// the current attempt. A missing error leaves the message as it is.
void OpenVPNMgr::handleLastDisconnectError(std::optional<Error> error, std::optional<ConnectLease> attempt,
                                           std::weak_ptr<TunnelProviderManager> manager, bool managerGiven) {
    if (!error)
        return;
    const QString text = VPNMgr::openVPNErrorText(error->domain(), error->code());
    QPointer<OpenVPNMgr> self(this);
    // The attempt and manager are compared when the queued call runs, not when the error arrives,
    // so a connect started in between is noticed too.
    later([self, text, attempt, manager, managerGiven] {
        if (!self)
            return;
        const auto carried = manager.lock();
        // An empty weak pointer could mean either that no manager was passed or that it has since
        // been destroyed, so managerGiven tells the two apart. With a manager given, it must be
        // alive and still bound. With none given, the match requires that none is bound now
        // either.
        const bool scopeMatches =
            managerGiven ? (carried && self->boundManager() == carried) : !self->boundManager();
        if (VPNMgr::isCurrentConnectAttempt(attempt, self->m_connectAttempt, scopeMatches))
            self->setErrorMsg(QCoreApplication::translate("OpenVPNMgr", text.toUtf8().constData()));
        else
            AppLogger::info(QStringLiteral("Ignoring late disconnect error from a superseded attempt"));
    });
}

// ------------------------------------------------------------ polling

void OpenVPNMgr::observeStatus() {
    // Dropping the earlier subscription first keeps one status change from running the handler
    // twice after a rebind.
    QObject::disconnect(m_statusObserver);
    QPointer<OpenVPNMgr> self(this);
    // The object is checked twice because it can go away both before the signal and between the
    // signal and the queued call. The handler carries no status: handleStatusChange reads the
    // current one when it runs.
    auto handler = [self] {
        if (self)
            self->later([self] {
                if (self)
                    self->handleStatusChange();
            });
    };
    // With a connection at hand only its own signal is followed. Without one, the app-wide signal
    // is used and its connection argument is ignored, so any status change leads to a fresh look
    // at the bound manager.
    if (VpnConnection *conn = currentConnection())
        m_statusObserver = QObject::connect(conn, &VpnConnection::statusChanged, this, handler);
    else
        m_statusObserver = QObject::connect(&VpnPreferences::shared(), &VpnPreferences::statusDidChange, this,
                                            [handler](VpnConnection *) { handler(); });
}

// Common path for the four polls. It returns true only if the message was handed over, and false
// if there is no connection, the gate gives no request, or the send throws. Only the throwing case
// calls onFail, so the other two skip the tick silently.
bool OpenVPNMgr::sendPolled(VPNProviderRequestGate::Channel channel, const QByteArray &message, ReplyFn onReply,
                            FailFn onFail) {
    VpnConnection *conn = currentConnection();
    if (!conn)
        return false;
    const auto request = requestGate().begin(channel, conn, QStringLiteral("openVPN"));
    if (!request)
        return false;
    QPointer<OpenVPNMgr> self(this);
    try {
        conn->sendProviderMessage(message, [self, request = *request, onReply](std::optional<QByteArray> reply) {
            // onReply is never reached once the object is gone, which is what lets the poll
            // handlers below capture a plain this.
            if (!self)
                return;
            // Ending the request also tells whether the reply still counts for the connection in
            // use now; if not, it is dropped. An empty reply can still be passed on, so each
            // handler has to check for it.
            const bool current =
                self->requestGate().end(request,
                                        reply ? VPNProviderRequestGate::Outcome::reply
                                              : VPNProviderRequestGate::Outcome::nilReply,
                                        self->currentConnection());
            if (current)
                onReply(reply);
        });
    } catch (const std::exception &e) {
        // A send that throws must also end its request, otherwise the gate would go on holding it
        // as open.
        requestGate().end(*request, VPNProviderRequestGate::Outcome::thrown, currentConnection());
        onFail(e);
        return false;
    }
    return true;
}

void OpenVPNMgr::startProgressPolling() {
    // Stopping first means a restart replaces the timer instead of leaving two of them asking for
    // progress.
    stopProgressPolling();
    appendRecordProgress(tr("Connecting..."));
    QPointer<OpenVPNMgr> self(this);
    m_progressTimer = Clock::shared().every(
        progressInterval,
        [self] {
            if (self)
                self->later([self] {
                    if (self)
                        self->pollProgress();
                });
        },
        this);
}

void OpenVPNMgr::stopProgressPolling() {
    // Reported before the timer is cancelled, so a request still waiting for its answer is noted
    // as cut short by the end of polling.
    requestGate().reportStillPending(VPNProviderRequestGate::Channel::progress,
                                     VPNProviderRequestGate::StillPendingReason::pollStopped);
    m_progressTimer.cancel();
    m_progressTimer = {};
}

// Runs two separate schedules: the byte counters are fetched by a callback registered with the
// shared TrafficPollingMgr, while this object's own timer asks for the internal status and the
// routes.
void OpenVPNMgr::startTrafficPolling() {
    stopTrafficPolling();
    AppLogger::info(QStringLiteral("[OpenVPN] Starting traffic polling"));
    TrafficPollingMgr &poller = TrafficPollingMgr::shared();
    QPointer<OpenVPNMgr> self(this);
    if (!poller.pollers.contains(TrafficPollingMgr::Provider::openVPN)) {
        poller.pollers.insert(TrafficPollingMgr::Provider::openVPN, [self] {
            if (self)
                self->later([self] {
                    if (self)
                        self->pollTraffic();
                });
        });
        // The first counters are requested right away instead of waiting for the shared timer's
        // next tick.
        later([self] {
            if (self)
                self->pollTraffic();
        });
        poller.restartTimer();
    }
    m_trafficTimer = Clock::shared().every(
        statusInterval,
        [self] {
            if (self)
                self->later([self] {
                    // The object is checked again before the second poll because the first one
                    // calls out to the connection.
                    if (self)
                        self->pollInternalStatus();
                    if (self)
                        self->pollEffectiveRouting();
                });
        },
        this);
}

void OpenVPNMgr::stopTrafficPolling() {
    using G = VPNProviderRequestGate;
    requestGate().reportStillPending(G::Channel::internalState, G::StillPendingReason::pollStopped);
    requestGate().reportStillPending(G::Channel::route, G::StillPendingReason::pollStopped);
    TrafficPollingMgr &poller = TrafficPollingMgr::shared();
    // The shared timer is restarted only if an entry was really removed, so stopping twice does
    // not disturb the other providers' schedule.
    if (poller.pollers.remove(TrafficPollingMgr::Provider::openVPN) > 0)
        poller.restartTimer();
    requestGate().reportStillPending(G::Channel::traffic, G::StillPendingReason::pollStopped);
    m_trafficTimer.cancel();
    m_trafficTimer = {};
}

void OpenVPNMgr::pollProgress() {
    sendPolled(
        VPNProviderRequestGate::Channel::progress, progressMessage,
        [this](const std::optional<QByteArray> &reply) {
            if (!reply)
                return;
            // In stateless mode an incomplete UTF-8 sequence at the end counts as an error instead
            // of being held for a later call, so a cut-off reply is rejected by hasError.
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = utf8.decode(*reply);
            // Only texts from the known list go further, so arbitrary provider output never
            // reaches the progress log. The match also means the bytes can be used as the
            // translation key below.
            if (utf8.hasError() || !VPNMgr::knownProgressMessages().contains(text))
                return;
            appendRecordProgress(QCoreApplication::translate("OpenVPNMgr", reply->constData()));
        },
        [](const std::exception &) {
            // Not ready yet: the next tick asks again.
        });
}

void OpenVPNMgr::pollInternalStatus() {
    if (status() == VPNConnStatus::disconnected)
        return;
    sendPolled(
        VPNProviderRequestGate::Channel::internalState, internalStateMessage,
        [this](const std::optional<QByteArray> &reply) {
            if (!reply)
                return;
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = utf8.decode(*reply);
            if (utf8.hasError() || text.isEmpty())
                return;
            applyInternalStatus(text);
        },
        [](const std::exception &) {});
}

// Corrects the shown state from what the tunnel reports about itself, which can change while the
// system status stays the same. Nothing is applied without a profile or during a disconnect, so a
// late report cannot undo a stop. Unknown texts are ignored.
void OpenVPNMgr::applyInternalStatus(const QString &text) {
    if (!currProfile() || status() == VPNConnStatus::disconnecting)
        return;
    const bool connected = status() == VPNConnStatus::connected;
    const bool reasserting = status() == VPNConnStatus::reasserting;
    const bool connecting = status() == VPNConnStatus::connecting;
    if (text == QLatin1String("reconnecting") || text == QLatin1String("connecting")) {
        // During a first connect these reports add nothing, as the status is already connecting.
        // Only a tunnel that was up, or is already reconnecting, is moved to reasserting.
        if (!connected && !reasserting)
            return;
        // Logged only on the change from connected, so reports repeated at each poll while
        // reconnecting do not fill the log.
        if (connected)
            AppLogger::info(QStringLiteral("OpenVPN internal status: ") + text +
                            QStringLiteral("; updating UI to reconnecting"));
        setStatus(VPNConnStatus::reasserting);
        setTraffic({});
        setRecordStatus(VPNStatus::connecting());
        appendRecordProgress(tr("Reconnecting..."));
    } else if (text == QLatin1String("paused")) {
        // Handled like a reconnect, except that no "Reconnecting..." line is added to the
        // progress.
        if (!connected && !reasserting)
            return;
        if (connected)
            AppLogger::info(QStringLiteral("OpenVPN internal status is paused; keeping UI in waiting state"));
        setStatus(VPNConnStatus::reasserting);
        setTraffic({});
        setRecordStatus(VPNStatus::connecting());
    } else if (text == QLatin1String("connected")) {
        if (!reasserting && !connecting)
            return;
        AppLogger::info(QStringLiteral("OpenVPN internal reconnect completed"));
        setStatus(VPNConnStatus::connected);
        // A reconnect inside a running tunnel keeps its first connect time; the clock is used only
        // when none is set.
        if (!connectedAt())
            setConnectedAt(Clock::shared().now());
        setRecordStatus(VPNStatus::connected(currProfile()->name));
        // The server may push different routes after a reconnect, so the full tunnel check is made
        // again.
        QPointer<OpenVPNMgr> self(this);
        later([self] {
            if (self)
                self->pollEffectiveRouting();
        });
    } else if (text == QLatin1String("disconnected") || text == QLatin1String("disconnecting") ||
               text == QLatin1String("error")) {
        if (!connected && !reasserting && !connecting)
            return;
        AppLogger::warning(QStringLiteral("OpenVPN internal status: ") + text +
                           QStringLiteral("; outer NE status has not updated; stopping tunnel"));
        stopAfterInternalDisconnect(*currProfile());
    }
}

// Ends a tunnel whose inner connection is gone although the system still reports it as up. With
// On-Demand on, the stop lets the system start it afresh and the profile is kept. With it off, the
// connection state is cleared and the user sees an error.
void OpenVPNMgr::stopAfterInternalDisconnect(const VPNProfile &profile) {
    cancelConnTimeout();
    stopProgressPolling();
    stopTrafficPolling();
    setTraffic({});
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    if (manager && manager->isOnDemandEnabled()) {
        // Set before the stop, because handleStatusChange ignores a disconnecting notice while the
        // status is reasserting. The user then keeps seeing a reconnect instead of a disconnect.
        setStatus(VPNConnStatus::reasserting);
        setRecordStatus(VPNStatus::connecting());
        appendRecordProgress(tr("Reconnecting..."));
        startConnTimeout();
        manager->connection()->stop();
        return;
    }
    const QString text = tr("Server disconnected");
    setStatus(VPNConnStatus::disconnected);
    setCurrProfile(std::nullopt);
    setConnectedAt(std::nullopt);
    setErrorMsg(text);
    setRecordStatus(VPNStatus::error(text));
    AppState::shared().clearConns(VPNProtocol::openVPN);
    AppLogger::info(QStringLiteral("OpenVPN profile ") + profile.name +
                    QStringLiteral(" has On-Demand disabled; cleared connection state"));
    // Nothing brings this tunnel back: stop it, so its routes and DNS go with
    // the state.
    if (manager && manager->connection())
        manager->connection()->stop();
}

void OpenVPNMgr::pollEffectiveRouting() {
    if (status() != VPNConnStatus::connected && status() != VPNConnStatus::reasserting)
        return;
    sendPolled(
        VPNProviderRequestGate::Channel::route, routeMessage,
        [this](const std::optional<QByteArray> &reply) {
            // Both flag bytes are read below, so an empty or one-byte reply is dropped here.
            if (!reply || reply->size() < 2)
                return;
            // Either byte being non-zero is enough: 1,0 and 0,1 both give true, while 0,0 gives
            // false. Further bytes are ignored.
            const bool pushed = reply->at(0) != 0 || reply->at(1) != 0;
            keep(handlePushedFullTunnel(pushed));
        },
        [](const std::exception &) {});
}

// Returns the first other connection in full tunnel mode that is connected, connecting or
// disconnecting, or nothing. Connections in an error state do not count.
std::optional<VPNProfile> OpenVPNMgr::otherActiveFullTunnelProfile(const QUuid &excluding) const {
    for (const VPNConn &c : AppState::shared().connList()) {
        if (c.profile.id == excluding)
            continue;
        const TunnelMode mode = c.profile.protocolType == VPNProtocol::openVPN ? c.profile.openVPNTunnelMode()
                                                                               : c.profile.wireGuardTunnelMode();
        if (mode.isSplit())
            continue;
        if (c.status.is(VPNStatus::Kind::connected) || c.status.is(VPNStatus::Kind::connecting) ||
            c.status.is(VPNStatus::Kind::disconnecting))
            return c.profile;
    }
    return std::nullopt;
}

QCoro::Task<void> OpenVPNMgr::handlePushedFullTunnel(bool fullTunnelPushed) {
    // Routes are polled repeatedly, so without the flag each reply during the teardown would start
    // another disconnect. handleStatusChange clears it once the tunnel is down.
    if (!fullTunnelPushed || m_hasHandledRuntimeRouteConflict || !currProfile())
        co_return;
    if (status() != VPNConnStatus::connected && status() != VPNConnStatus::reasserting)
        co_return;
    const auto other = otherActiveFullTunnelProfile(currProfile()->id);
    if (!other)
        co_return;
    m_hasHandledRuntimeRouteConflict = true;
    const QString message = tr("Another full tunnel VPN is already connected. Please disconnect it first.");
    AppLogger::warning(
        QStringLiteral("OpenVPN server pushed full tunnel while another full tunnel is active; disconnecting OpenVPN: ") +
        currProfile()->name);
    setErrorMsg(message);
    // This profile was noted as connected when its tunnel came up. The other tunnel is the one
    // that stays, so it is noted in its place.
    AppState::shared().noteConnected(other->id);
    setRecordStatus(VPNStatus::error(message));
    co_await disconnect(true);
}

void OpenVPNMgr::pollTraffic() {
    VpnConnection *conn = currentConnection();
    if (!conn || !currProfile())
        return;
    const auto record = AppState::shared().conn(currProfile()->id);
    if (!record)
        return;
    // The profile, record, send time and rate epoch are copied before sending, so the reply can be
    // compared with the state the request was made in.
    const VPNProfile profile = *currProfile();
    const double sentAt = Clock::shared().monotonicSeconds();
    const std::optional<QUuid> rateEpoch = TrafficPollingMgr::shared().rateEpoch;
    QPointer<OpenVPNMgr> self(this);
    sendPolled(
        VPNProviderRequestGate::Channel::traffic, trafficMessage,
        [self, profile, record = *record, sentAt, rateEpoch](const std::optional<QByteArray> &reply) {
            ProviderReplyDiagnostics &diag = ProviderReplyDiagnostics::shared();
            if (!reply) {
                diag.logMissingOrUndecodable(ProviderReplyKind::openVPNTraffic, reply);
                return;
            }
            const auto counters = TrafficPollingMgr::parseBinaryCounters(*reply);
            if (!counters) {
                diag.logMissingOrUndecodable(ProviderReplyKind::openVPNTraffic, reply);
                return;
            }
            AppState &app = AppState::shared();
            // The record is read again because the connection may have ended or been replaced
            // while the request was under way.
            const auto current = app.conn(profile.id);
            if (!current)
                return;
            TrafficPollingMgr &poller = TrafficPollingMgr::shared();
            const double now = Clock::shared().monotonicSeconds();
            // The epoch is passed on only if it is the same as when the request was sent;
            // otherwise the sample is recorded without one.
            const std::optional<QUuid> epoch = rateEpoch == poller.rateEpoch ? rateEpoch : std::nullopt;
            const auto &session = current->trafficRecord;
            // A sample must belong to the same, still connected session and be newer than the last
            // one accepted. With a session started at 100 and a last request at 112, a reply to a
            // request sent at 110 is dropped, and so is one sent at exactly 112. One sent at 114
            // and answered at 114.2 passes.
            if (!current->status.is(VPNStatus::Kind::connected) || !session || !record.trafficRecord ||
                session->id != record.trafficRecord->id || !std::isfinite(sentAt) || !std::isfinite(now) ||
                sentAt < session->stats.startedAt || sentAt > now ||
                (session->lastRequest && *session->lastRequest >= sentAt))
                return;
            // Moved forward before the counters are recorded, so even a sample that record refuses
            // blocks older replies from then on.
            session->lastRequest = sentAt;
            if (!session->stats.record(VPNTraffic{counters->received, counters->sent}, counters->epoch, now, epoch))
                return;
            // The stored total is written only when it has changed, but the event and the refresh
            // below go out for each recorded sample.
            const bool committed = session->stats.total != current->traffic;
            if (committed)
                app.setConnTraffic(profile.id, session->stats.total);
            Events::trafficWriteBack(committed, poller.rateEpoch.has_value());
            poller.publishRefresh();
            if (self) {
                // Read once more after the refresh has been published, and shown as zero if the
                // connection is no longer there.
                const auto after = app.conn(profile.id);
                self->setTraffic(after ? after->traffic : VPNTraffic{});
            }
        },
        [](const std::exception &e) {
            ProviderReplyDiagnostics::shared().logRequestFailed(ProviderReplyKind::openVPNTraffic, e);
        });
}

} // namespace tovi
