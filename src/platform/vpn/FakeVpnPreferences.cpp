/*
 * An in-memory VPN preferences service whose outcomes are scripted by its caller, with no socket
 * or daemon behind it. The asynchronous operations record the call, optionally sleep, throw a
 * scripted error if there is one, and then act on the stored configurations and statuses. A status
 * change goes through changeStatus(), which updates the cached value at once and publishes it on a
 * later event-loop turn. Follow-up transitions such as connecting to connected are posted the same
 * way and check the status again when they run, so a stop or removal in between wins.
 */
#include "platform/vpn/FakeVpnPreferences.h"

#include "base/Cancellation.h"
#include "base/Clock.h"

#include <QMetaObject>
#include <QUuid>

namespace tovi {

FakeVpnPreferences::FakeVpnPreferences(bool stateKnown) : VpnPreferences(stateKnown) {
    m_serviceInfo.version = QStringLiteral(TOVI_VERSION);
    m_serviceInfo.protocolVersion = kTunnelProtocolVersion;
    m_serviceInfo.providers = {QString::fromLatin1(kWireGuardProviderId), QString::fromLatin1(kOpenVPNProviderId)};
}

// Errors queue per operation and are thrown in the order added, one per call. The key must be the
// string the operation passes to throwIfScripted(), such as "save" or "loadAll".
void FakeVpnPreferences::failNext(const QString &op, const Error &error) { m_failNext[op].append(error); }

// The error stays in force until it is cleared with nullopt; errors queued by failNext() for the
// same operation are thrown before it.
void FakeVpnPreferences::failAlways(const QString &op, std::optional<Error> error) {
    if (error)
        m_failAlways.insert(op, *error);
    else
        m_failAlways.remove(op);
}

// A stopped service is tested first, so errors queued by failNext() are not used up while it is
// down.
void FakeVpnPreferences::throwIfScripted(const QString &op) {
    if (!m_running)
        throw vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("The tunnel service is not running"));
    auto it = m_failNext.find(op);
    // The list stays in the hash after its last error is taken, so finding the key does not mean
    // an error is left.
    if (it != m_failNext.end() && !it->isEmpty()) {
        Error e = it->takeFirst();
        throw e;
    }
    auto a = m_failAlways.constFind(op);
    if (a != m_failAlways.constEnd())
        throw *a;
}

// With no latency this does not suspend, and the operation goes straight on. With latency, other
// calls can change the state meanwhile, so callers look up indexes only after it.
QCoro::Task<void> FakeVpnPreferences::delay() {
    if (m_latency > 0)
        co_await Clock::shared().sleep(m_latency);
}

// Runs fn on a later turn of this object's event loop, in the order posted; calls still queued
// when the object is destroyed are dropped.
void FakeVpnPreferences::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

int FakeVpnPreferences::indexOf(const QString &id) const {
    for (int i = 0; i < m_configs.size(); ++i)
        if (m_configs[i].id == id)
            return i;
    return -1;
}

// Keeps the statuses and the configurations the tunnels run with in step. Of two changes made in
// the same turn, both are published, but status() already gives the second one during both.
void FakeVpnPreferences::changeStatus(const QString &id, VpnStatus status) {
    const auto up = [](VpnStatus s) {
        return s == VpnStatus::connecting || s == VpnStatus::connected || s == VpnStatus::reasserting;
    };
    // The configuration is copied only on the way from down to up. A save made while the tunnel is
    // connected therefore leaves running() with the old settings until the tunnel goes down and
    // starts again.
    if (!up(this->status(id)) && up(status)) {
        if (const std::optional<TunnelConfiguration> c = stored(id))
            m_runningConfigs.insert(id, *c);
    } else if (status == VpnStatus::disconnected || status == VpnStatus::invalid) {
        m_runningConfigs.remove(id);
    }
    if (status == VpnStatus::invalid)
        m_statuses.remove(id);
    else
        m_statuses.insert(id, status);
    post([this, id] { publishStatus(id); });
}

std::optional<TunnelConfiguration> FakeVpnPreferences::running(const QString &id) const {
    const auto it = m_runningConfigs.constFind(id);
    return it == m_runningConfigs.cend() ? std::nullopt : std::optional<TunnelConfiguration>(*it);
}

void FakeVpnPreferences::setRunning(const QString &id, const TunnelConfiguration &config) { m_runningConfigs.insert(id, config); }

void FakeVpnPreferences::setStatus(const QString &id, VpnStatus status) { changeStatus(id, status); }

void FakeVpnPreferences::setServiceRunning(bool running) {
    if (m_running == running)
        return;
    m_running = running;
    // keys() returns a separate list, so changeStatus() can modify the hash during the loop.
    if (!running)
        for (const QString &id : m_statuses.keys())
            if (status(id) != VpnStatus::disconnected)
                changeStatus(id, VpnStatus::disconnected);
    setServiceAvailable(running);
}

void FakeVpnPreferences::startOnDemandTunnels() {
    for (const TunnelConfiguration &c : std::as_const(m_configs)) {
        if (!c.enabled || !c.onDemandEnabled || status(c.id) != VpnStatus::disconnected)
            continue;
        changeStatus(c.id, VpnStatus::connecting);
        // The id is captured by value because the loop's reference may be gone when this runs.
        post([this, id = c.id] {
            if (status(id) == VpnStatus::connecting)
                changeStatus(id, VpnStatus::connected);
        });
    }
}

// Used after a save and after a completed stop. The conditions are tested in the posted call, not
// here, so they reflect the state at that time.
void FakeVpnPreferences::bringBackOnDemand(const QString &id) {
    if (!m_onDemandKeepsUp)
        return;
    // After a stop, the publication of "disconnected" is already queued ahead of this call, so
    // listeners are told of it before the status becomes connecting again.
    post([this, id] {
        const std::optional<TunnelConfiguration> c = stored(id);
        if (!m_running || !c || !c->enabled || !c->keepsTunnelUp() || status(id) != VpnStatus::disconnected)
            return;
        changeStatus(id, VpnStatus::connecting);
        post([this, id] {
            if (status(id) == VpnStatus::connecting)
                changeStatus(id, VpnStatus::connected);
        });
    });
}

void FakeVpnPreferences::setLastDisconnectError(const QString &id, std::optional<Error> error) {
    m_lastErrors.insert(id, std::move(error));
}

void FakeVpnPreferences::releaseReplies() {
    // The list is emptied before any handler runs, so a message sent from within a reply joins the
    // new list and is not answered in this loop.
    const QList<HeldReply> held = std::exchange(m_heldReplies, {});
    for (const HeldReply &h : held) {
        std::optional<QByteArray> answer = m_messageHandler ? m_messageHandler(h.id, h.message) : std::nullopt;
        h.reply(answer);
    }
}

void FakeVpnPreferences::dropReplies() {
    const QList<HeldReply> held = std::exchange(m_heldReplies, {});
    for (const HeldReply &h : held)
        h.reply(std::nullopt);
}

QString FakeVpnPreferences::addConfiguration(TunnelConfiguration config, VpnStatus status) {
    if (config.id.isEmpty())
        config.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_configs.append(config);
    // An invalid status stands for an id without an entry, so a stored configuration gets
    // disconnected instead. Nothing is published here.
    m_statuses.insert(config.id, status == VpnStatus::invalid ? VpnStatus::disconnected : status);
    if (status != VpnStatus::invalid && status != VpnStatus::disconnected)
        m_runningConfigs.insert(config.id, config);
    return config.id;
}

QStringList FakeVpnPreferences::ops() const {
    QStringList out;
    for (const Call &c : m_calls)
        out << c.op;
    return out;
}

QList<FakeVpnPreferences::Call> FakeVpnPreferences::callsOf(const QString &op) const {
    QList<Call> out;
    for (const Call &c : m_calls)
        if (c.op == op)
            out << c;
    return out;
}

std::optional<TunnelConfiguration> FakeVpnPreferences::stored(const QString &id) const {
    const int i = indexOf(id);
    if (i < 0)
        return std::nullopt;
    return m_configs[i];
}

QCoro::Task<QList<TunnelConfiguration>> FakeVpnPreferences::loadConfigurations() {
    record({QStringLiteral("loadAll"), {}, {}, {}, {}});
    co_await delay();
    throwIfScripted(QStringLiteral("loadAll"));
    QList<TunnelConfiguration> copy = m_configs; // co_return of an lvalue would move it out
    co_return copy;
}

QCoro::Task<TunnelConfiguration> FakeVpnPreferences::loadConfiguration(const QString &id) {
    record({QStringLiteral("load"), id, {}, {}, {}});
    co_await delay();
    throwIfScripted(QStringLiteral("load"));
    const int i = indexOf(id);
    if (i < 0)
        throw vpnerr::make(vpnerr::configurationStale, QStringLiteral("The VPN configuration no longer exists"));
    TunnelConfiguration copy = m_configs[i];
    co_return copy;
}

// The argument is read again after the delay, so the caller must keep it alive until the task
// finishes.
QCoro::Task<TunnelConfiguration> FakeVpnPreferences::saveConfiguration(const TunnelConfiguration &config) {
    record({QStringLiteral("save"), config.id, config, {}, {}});
    co_await delay();
    throwIfScripted(QStringLiteral("save"));
    TunnelConfiguration c = config;
    if (c.id.isEmpty()) {
        // Like the daemon: a first save for a profile that already has an
        // entry takes that entry over.
        const std::optional<QString> profileId =
            c.protocol ? c.protocol->providerString(QStringLiteral("profileId")) : std::nullopt;
        for (const TunnelConfiguration &existing : m_configs) {
            // Without the test that profileId is set, two configurations lacking one would compare
            // equal as empty optionals, and the save would overwrite an unrelated entry.
            if (profileId && existing.protocol &&
                existing.protocol->providerString(QStringLiteral("profileId")) == profileId) {
                c.id = existing.id;
                break;
            }
        }
    } else if (indexOf(c.id) < 0) {
        // A save with an id that has been removed fails; it does not create the entry again.
        throw vpnerr::make(vpnerr::configurationStale, QStringLiteral("The VPN configuration no longer exists"));
    }
    if (c.id.isEmpty()) {
        c.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_configs.append(c);
        m_statuses.insert(c.id, VpnStatus::disconnected);
    } else {
        m_configs[indexOf(c.id)] = c;
    }
    bringBackOnDemand(c.id);
    co_return c;
}

QCoro::Task<void> FakeVpnPreferences::removeConfiguration(const QString &id) {
    record({QStringLiteral("remove"), id, {}, {}, {}});
    co_await delay();
    throwIfScripted(QStringLiteral("remove"));
    const int i = indexOf(id);
    if (i < 0)
        throw vpnerr::make(vpnerr::configurationStale, QStringLiteral("The VPN configuration no longer exists"));
    // The entry goes before the status change, so it can no longer be found when "invalid" is
    // published.
    m_configs.removeAt(i);
    m_lastErrors.remove(id);
    changeStatus(id, VpnStatus::invalid);
}

VpnStatus FakeVpnPreferences::status(const QString &id) const { return m_statuses.value(id, VpnStatus::invalid); }

// Finishes once the status is connecting; the outcome set by the start mode follows on a later
// turn.
QCoro::Task<void> FakeVpnPreferences::startTunnel(const QString &id, const QVariantMap &options) {
    record({QStringLiteral("start"), id, {}, options, {}});
    throwIfScripted(QStringLiteral("start"));
    if (m_startDelay > 0) {
        // A count shows a stop even if the status never changed: with 2 before the sleep and 3
        // after it, the start is cancelled. Only stopTunnelForUser() counts, not a plain
        // stopTunnel().
        const int stopsBefore = m_userStops.value(id);
        co_await Clock::shared().sleep(m_startDelay);
        if (!m_running)
            throw vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("The tunnel service connection was closed"));
        // As the service answers a start held while the user's stop came.
        if (m_userStops.value(id) != stopsBefore)
            throw CancellationError();
    }
    const int i = indexOf(id);
    if (i < 0)
        throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration no longer exists"));
    if (!m_configs[i].enabled)
        throw vpnerr::make(vpnerr::configurationDisabled, QStringLiteral("The VPN configuration is disabled"));
    const VpnStatus now = status(id);
    // A tunnel already up makes the start succeed without a new event. One still disconnecting
    // goes on to connecting, and the posted end of that stop then finds another status and does
    // nothing.
    if (now == VpnStatus::connecting || now == VpnStatus::connected || now == VpnStatus::reasserting)
        co_return;
    changeStatus(id, VpnStatus::connecting);
    switch (m_startMode) {
    case StartMode::connect:
        post([this, id] {
            if (status(id) == VpnStatus::connecting)
                changeStatus(id, VpnStatus::connected);
        });
        break;
    case StartMode::disconnect:
        post([this, id] {
            if (status(id) == VpnStatus::connecting)
                changeStatus(id, VpnStatus::disconnected);
        });
        break;
    // Nothing is posted, so the tunnel stays connecting until another call changes it.
    case StartMode::stayConnecting: break;
    }
    co_return;
}

void FakeVpnPreferences::stopTunnel(const QString &id) {
    record({QStringLiteral("stop"), id, {}, {}, {}});
    const VpnStatus now = status(id);
    if (now == VpnStatus::invalid || now == VpnStatus::disconnected)
        return;
    changeStatus(id, VpnStatus::disconnecting);
    // In any other stop mode the tunnel remains disconnecting.
    if (m_stopMode == StopMode::disconnect)
        post([this, id] {
            if (status(id) == VpnStatus::disconnecting) {
                changeStatus(id, VpnStatus::disconnected);
                bringBackOnDemand(id);
            }
        });
}

void FakeVpnPreferences::stopTunnelForUser(const QString &id) {
    // Counted before and regardless of the status: a start still held in its delay may have left
    // the tunnel disconnected, where stopTunnel() returns early, and the count is what tells that
    // start to give up.
    ++m_userStops[id];
    stopTunnel(id);
}

void FakeVpnPreferences::stopProfileForUser(const QUuid &profileId) {
    record({QStringLiteral("stopProfile"), profileId.toString(QUuid::WithoutBraces), {}, {}, {}});
}

QCoro::Task<std::optional<Error>> FakeVpnPreferences::lastDisconnectError(const QString &id) {
    record({QStringLiteral("lastError"), id, {}, {}, {}});
    co_await delay();
    throwIfScripted(QStringLiteral("lastError"));
    co_return m_lastErrors.value(id);
}

// A refused message throws at once and its reply handler is not called. An accepted one is
// answered later, never from within this call.
void FakeVpnPreferences::sendProviderMessage(const QString &id, const QByteArray &message,
                                             VpnConnection::ReplyHandler reply) {
    record({QStringLiteral("message"), id, {}, {}, message});
    throwIfScripted(QStringLiteral("message"));
    const VpnStatus now = status(id);
    if (now != VpnStatus::connecting && now != VpnStatus::connected && now != VpnStatus::reasserting)
        throw vpnerr::make(vpnerr::messageRefused, QStringLiteral("The tunnel is not running"));
    // The status was checked at sending only, so a held message can still be answered after its
    // tunnel has gone down.
    if (m_holdReplies) {
        m_heldReplies.append({id, message, std::move(reply)});
        return;
    }
    post([this, id, message, reply = std::move(reply)] {
        // The message handler is looked up when the answer is due, so one installed after sending
        // still applies; without one the reply is nullopt.
        std::optional<QByteArray> answer = m_messageHandler ? m_messageHandler(id, message) : std::nullopt;
        reply(answer);
    });
}

QCoro::Task<TunnelServiceInfo> FakeVpnPreferences::serviceInfo() {
    record({QStringLiteral("serviceInfo"), {}, {}, {}, {}});
    co_await delay();
    throwIfScripted(QStringLiteral("serviceInfo"));
    TunnelServiceInfo copy = m_serviceInfo;
    co_return copy;
}

} // namespace tovi
