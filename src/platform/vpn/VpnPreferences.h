#pragma once

#include "base/Error.h"
#include "platform/tunnel/TunnelProtocol.h"
#include "vpn/NEPreferenceItem.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class TunnelProviderManager;
class VpnPreferences;

// The live connection of one tunnel-provider manager. It keeps its identity
// for the life of its manager; its status follows the configuration's tunnel.
class VpnConnection : public QObject {
    Q_OBJECT
public:
    using ReplyHandler = std::function<void(std::optional<QByteArray>)>;

    // invalid for a manager that was never saved or whose configuration is gone.
    VpnStatus status() const;
    // When the tunnel's run began and when it connected, as far as the
    // service tells; read alongside status().
    TunnelTimes times() const;

    // Asks for the tunnel to come up; never blocks the caller. The task
    // throws an Error when refused (unsaved, disabled or unknown
    // configuration, service down or not answering). Starting a tunnel that
    // is already coming up or up succeeds without effect.
    QCoro::Task<void> start() { return start(QVariantMap{}); }
    QCoro::Task<void> start(const QVariantMap &options);
    // Asks for the tunnel to go down; returns at once. The tunnel ends in
    // disconnected (and comes back if On-Demand keeps it up).
    void stop();
    // The user's stop: see VpnPreferences::stopTunnelForUser().
    void stopForUser();
    // Error of the tunnel's last end, if it ended with one.
    QCoro::Task<std::optional<Error>> fetchLastDisconnectError();
    // Throws when the message cannot be sent. Otherwise `reply` runs exactly
    // once on the main thread: with the provider's bytes, or with nullopt
    // when no reply came (provider or service gone, message not understood).
    void sendProviderMessage(const QByteArray &message, ReplyHandler reply);

    TunnelProviderManager *manager() const { return m_manager; }

Q_SIGNALS:
    void statusChanged();

private:
    friend class TunnelProviderManager;
    friend class VpnPreferences;
    explicit VpnConnection(TunnelProviderManager *manager);
    TunnelProviderManager *m_manager;
};

// One saved (or not yet saved) VPN configuration of this user and app.
// Fields are plain values until saved; saving snapshots them.
class TunnelProviderManager : public QObject, public NEStoredPreference {
    Q_OBJECT
public:
    // A new, unsaved configuration in the shared preferences.
    TunnelProviderManager();
    explicit TunnelProviderManager(VpnPreferences &prefs);
    ~TunnelProviderManager() override;

    // Every configuration of this user, in a stable order, as new objects.
    static QCoro::Task<QList<std::shared_ptr<TunnelProviderManager>>> loadAllFromPreferences();

    // Re-reads this configuration into this object. Throws when it is gone.
    QCoro::Task<void> loadFromPreferences();
    // Creates the entry (first save) or updates it.
    QCoro::Task<void> saveToPreferences() override;
    // Deletes the entry; its tunnel is stopped.
    QCoro::Task<void> removeFromPreferences() override;
    // The "profileId" of the provider configuration, when it is a UUID text.
    std::optional<QUuid> profileID() const override;

    const std::optional<TunnelProviderProtocol> &protocolConfiguration() const { return m_config.protocol; }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> p) { m_config.protocol = std::move(p); }
    QString localizedDescription() const { return m_config.localizedDescription; }
    void setLocalizedDescription(const QString &d) { m_config.localizedDescription = d; }
    bool isEnabled() const { return m_config.enabled; }
    void setEnabled(bool on) { m_config.enabled = on; }
    bool isOnDemandEnabled() const { return m_config.onDemandEnabled; }
    void setOnDemandEnabled(bool on) { m_config.onDemandEnabled = on; }
    QList<OnDemandRule> onDemandRules() const { return m_config.onDemandRules; }
    void setOnDemandRules(const QList<OnDemandRule> &rules) { m_config.onDemandRules = rules; }

    VpnConnection *connection() const { return m_connection; }
    // The store's id of this configuration; empty until the first save.
    QString configurationId() const { return m_config.id; }
    VpnPreferences &preferences() const { return *m_prefs; }
    // A copy of the fields as they stand.
    TunnelConfiguration snapshot() const { return m_config; }

private:
    friend class VpnPreferences;
    friend class VpnConnection;
    void adopt(const TunnelConfiguration &c) { m_config = c; }

    QPointer<VpnPreferences> m_prefs;
    TunnelConfiguration m_config;
    VpnConnection *m_connection;
};

// The saved VPN configurations of this user and their tunnels. The app uses
// the client of tovi-tunneld; tests install FakeVpnPreferences.
//
// Implementations provide the store operations on plain records; this base
// class builds the manager/connection object model on top and fans status
// changes out to every live connection object of the configuration.
class VpnPreferences : public QObject {
    Q_OBJECT
public:
    static VpnPreferences &shared();
    ~VpnPreferences() override;

    QCoro::Task<QList<std::shared_ptr<TunnelProviderManager>>> loadAll();

    // The store. All operations run on the main thread; the tasks throw Error.
    virtual QCoro::Task<QList<TunnelConfiguration>> loadConfigurations() = 0;
    virtual QCoro::Task<TunnelConfiguration> loadConfiguration(const QString &id) = 0;
    // Returns the stored record (with its id; a first save of a configuration
    // whose "profileId" already has an entry takes over that entry).
    virtual QCoro::Task<TunnelConfiguration> saveConfiguration(const TunnelConfiguration &config) = 0;
    virtual QCoro::Task<void> removeConfiguration(const QString &id) = 0;

    virtual VpnStatus status(const QString &id) const = 0;
    virtual TunnelTimes times(const QString &) const { return {}; }
    virtual QCoro::Task<void> startTunnel(const QString &id, const QVariantMap &options) = 0;
    virtual void stopTunnel(const QString &id) = 0;
    // A stop the user asked for, On-Demand switched off with it: sent also
    // while the service is not answering, and carried out whenever it reads
    // it, though then only on a run that began before it was sent.
    virtual void stopTunnelForUser(const QString &id) { stopTunnel(id); }
    // The same for the configuration of `profileId`, before the
    // configurations have been read.
    virtual void stopProfileForUser(const QUuid &) {}
    virtual QCoro::Task<std::optional<Error>> lastDisconnectError(const QString &id) = 0;
    virtual void sendProviderMessage(const QString &id, const QByteArray &message,
                                     VpnConnection::ReplyHandler reply) = 0;

    // Version of the tunnel service and the providers it can run; throws when
    // the service cannot be reached.
    virtual QCoro::Task<TunnelServiceInfo> serviceInfo() = 0;

    // The live connection objects of a configuration.
    QList<VpnConnection *> connectionsFor(const QString &id) const;

    // False from the moment the tunnel service is found gone (not running,
    // not answering, the link dropped) until it answers again. True until
    // first found gone.
    bool isServiceAvailable() const { return m_serviceAvailable; }
    // False from launch until the service first answered or was found not
    // running (its tunnels end with it): until then nothing is known of what
    // it runs, not even that nothing runs.
    bool isServiceStateKnown() const { return m_serviceStateKnown; }

Q_SIGNALS:
    // The service went away or came back. On its return every status and
    // configuration may have changed while nobody watched.
    void serviceAvailabilityChanged(bool available);
    // isServiceStateKnown() turned true; once.
    void serviceStateKnown();

    // Emitted on the main thread once per live connection object of a
    // configuration whose status changed, right after that object's own
    // statusChanged().
    void statusDidChange(tovi::VpnConnection *connection);

protected:
    VpnPreferences() = default;
    // Implementations call this on the main thread after `id`'s status changed.
    void publishStatus(const QString &id);
    void setServiceAvailable(bool available);
    // Implementations that cannot know at once start unknown.
    explicit VpnPreferences(bool stateKnown) : m_serviceStateKnown(stateKnown) {}
    void setServiceStateKnown();

private:
    friend class TunnelProviderManager;
    friend class VpnConnection;
    void registerManager(TunnelProviderManager *m) { m_managers.append(m); }
    void unregisterManager(TunnelProviderManager *m) { m_managers.removeAll(m); }
    QList<TunnelProviderManager *> m_managers;
    bool m_serviceAvailable = true;
    bool m_serviceStateKnown = true;
};

} // namespace tovi
