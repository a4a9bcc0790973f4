/*
 * Pairs each VPN configuration with a manager object and its connection object, while a
 * VpnPreferences implementation does the store and tunnel work. A connection keeps no id or status
 * of its own: each call reads the manager's current id and asks the preferences, so the id from a
 * first save takes effect at once. Managers register with the preferences on construction, and
 * publishStatus() walks that list to notify the connections that share an id. Objects may be
 * destroyed while a task waits or a signal is handled, so weak pointers are tested again before
 * later use.
 */
#include "platform/vpn/VpnPreferences.h"

#include "base/Shared.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/VPNProfile.h"

namespace tovi {

// ---- VpnConnection

VpnConnection::VpnConnection(TunnelProviderManager *manager) : QObject(manager), m_manager(manager) {}

VpnStatus VpnConnection::status() const {
    const QString id = m_manager->configurationId();
    if (id.isEmpty() || !m_manager->m_prefs)
        return VpnStatus::invalid;
    return m_manager->m_prefs->status(id);
}

TunnelTimes VpnConnection::times() const {
    const QString id = m_manager->configurationId();
    if (id.isEmpty() || !m_manager->m_prefs)
        return {};
    return m_manager->m_prefs->times(id);
}

// The id and the weak pointer are copied into the coroutine, so the call does not need the manager
// to outlive the wait. A refusal is stored in the task and surfaces when it is awaited.
QCoro::Task<void> VpnConnection::start(const QVariantMap &options) {
    const QString id = m_manager->configurationId();
    QPointer<VpnPreferences> prefs = m_manager->m_prefs;
    if (id.isEmpty() || !prefs)
        throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration has not been saved"));
    co_await prefs->startTunnel(id, options);
}

void VpnConnection::stop() {
    const QString id = m_manager->configurationId();
    if (id.isEmpty() || !m_manager->m_prefs)
        return;
    m_manager->m_prefs->stopTunnel(id);
}

void VpnConnection::stopForUser() {
    const QString id = m_manager->configurationId();
    if (id.isEmpty() || !m_manager->m_prefs)
        return;
    m_manager->m_prefs->stopTunnelForUser(id);
}

QCoro::Task<std::optional<Error>> VpnConnection::fetchLastDisconnectError() {
    const QString id = m_manager->configurationId();
    QPointer<VpnPreferences> prefs = m_manager->m_prefs;
    if (id.isEmpty() || !prefs)
        co_return std::nullopt;
    co_return co_await prefs->lastDisconnectError(id);
}

// Not a coroutine, unlike start(): for an unsaved configuration the error is thrown straight at
// the caller and `reply` is not run.
void VpnConnection::sendProviderMessage(const QByteArray &message, ReplyHandler reply) {
    const QString id = m_manager->configurationId();
    if (id.isEmpty() || !m_manager->m_prefs)
        throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration has not been saved"));
    m_manager->m_prefs->sendProviderMessage(id, message, std::move(reply));
}

// ---- TunnelProviderManager

TunnelProviderManager::TunnelProviderManager() : TunnelProviderManager(VpnPreferences::shared()) {}

// The connection is a QObject child of the manager and is deleted with it. Registration stores a
// raw pointer, so the destructor must take it out again unless the preferences went first.
TunnelProviderManager::TunnelProviderManager(VpnPreferences &prefs)
    : m_prefs(&prefs), m_connection(new VpnConnection(this)) {
    prefs.registerManager(this);
}

TunnelProviderManager::~TunnelProviderManager() {
    if (m_prefs)
        m_prefs->unregisterManager(this);
}

QCoro::Task<QList<std::shared_ptr<TunnelProviderManager>>> TunnelProviderManager::loadAllFromPreferences() {
    co_return co_await VpnPreferences::shared().loadAll();
}

QCoro::Task<void> TunnelProviderManager::loadFromPreferences() {
    QPointer<TunnelProviderManager> self(this);
    QPointer<VpnPreferences> prefs = m_prefs;
    const QString id = m_config.id;
    if (!prefs)
        throw vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("VPN preferences are gone"));
    if (id.isEmpty())
        throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration has not been saved"));
    TunnelConfiguration c = co_await prefs->loadConfiguration(id);
    // adopt() overwrites every field, unsaved edits included. If the manager was destroyed during
    // the wait, the record is dropped.
    if (self)
        self->adopt(c);
}

QCoro::Task<void> TunnelProviderManager::saveToPreferences() {
    QPointer<TunnelProviderManager> self(this);
    QPointer<VpnPreferences> prefs = m_prefs;
    if (!prefs)
        throw vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("VPN preferences are gone"));
    const TunnelConfiguration snap = m_config;
    TunnelConfiguration stored = co_await prefs->saveConfiguration(snap);
    // Only the id comes back into the object: fields changed while the save
    // was under way stay as the caller set them.
    if (self && self->m_config.id != stored.id) {
        self->m_config.id = stored.id;
        // A connection that just got its id may already have a status.
        const VpnStatus st = prefs ? prefs->status(stored.id) : VpnStatus::invalid;
        // The status can differ from invalid only if `prefs` was still alive, so the pointer needs
        // no second test. A save that returns the id already held skips this block.
        if (st != VpnStatus::invalid && st != VpnStatus::disconnected)
            prefs->publishStatus(stored.id);
    }
}

QCoro::Task<void> TunnelProviderManager::removeFromPreferences() {
    QPointer<VpnPreferences> prefs = m_prefs;
    const QString id = m_config.id;
    if (!prefs)
        throw vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("VPN preferences are gone"));
    if (id.isEmpty())
        throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration has not been saved"));
    co_await prefs->removeConfiguration(id);
}

std::optional<QUuid> TunnelProviderManager::profileID() const {
    if (!m_config.protocol)
        return std::nullopt;
    const std::optional<QString> text = m_config.protocol->providerString(QStringLiteral("profileId"));
    return text ? parseUUID(*text) : std::nullopt;
}

// ---- VpnPreferences

VpnPreferences &VpnPreferences::shared() {
    return SharedInstances::get<VpnPreferences>([] { return std::make_unique<DaemonVpnPreferences>(); });
}

VpnPreferences::~VpnPreferences() = default;

// Each call builds new managers, so loading twice gives two connections per configuration, both
// notified while their managers live. The list is also empty when the preferences are destroyed
// during the wait; a failed load throws instead.
QCoro::Task<QList<std::shared_ptr<TunnelProviderManager>>> VpnPreferences::loadAll() {
    QPointer<VpnPreferences> self(this);
    const QList<TunnelConfiguration> configs = co_await loadConfigurations();
    QList<std::shared_ptr<TunnelProviderManager>> out;
    if (!self)
        co_return out;
    for (const TunnelConfiguration &c : configs) {
        auto m = std::make_shared<TunnelProviderManager>(*self);
        m->adopt(c);
        out.append(m);
    }
    co_return out;
}

QList<VpnConnection *> VpnPreferences::connectionsFor(const QString &id) const {
    QList<VpnConnection *> out;
    // Unsaved managers all have an empty id; without this test they would be treated as one
    // configuration.
    if (id.isEmpty())
        return out;
    for (TunnelProviderManager *m : m_managers)
        if (m->configurationId() == id)
            out.append(m->connection());
    return out;
}

void VpnPreferences::setServiceAvailable(bool available) {
    if (m_serviceAvailable == available)
        return;
    // Set before the signal, so a handler that calls isServiceAvailable() reads the new value.
    m_serviceAvailable = available;
    Q_EMIT serviceAvailabilityChanged(available);
}

void VpnPreferences::setServiceStateKnown() {
    if (m_serviceStateKnown)
        return;
    m_serviceStateKnown = true;
    Q_EMIT serviceStateKnown();
}

void VpnPreferences::publishStatus(const QString &id) {
    // Handlers may create or drop managers; work on guarded copies.
    QList<QPointer<VpnConnection>> targets;
    for (VpnConnection *c : connectionsFor(id))
        targets.append(c);
    for (const QPointer<VpnConnection> &c : targets) {
        // An earlier handler may have deleted this connection or changed its manager's id.
        // Managers created by handlers are not in `targets` and are not reached by this loop.
        if (!c || c->manager()->configurationId() != id)
            continue;
        Q_EMIT c->statusChanged();
        // A statusChanged() handler may have dropped the manager, and the connection with it.
        if (c)
            Q_EMIT statusDidChange(c);
    }
}

} // namespace tovi
