#pragma once

#include "platform/vpn/VpnPreferences.h"

#include <QHash>
#include <QMap>
#include <QStringList>

namespace tovi {

// In-memory VPN preferences for tests: a scripted tunnel service that keeps
// configurations in a list, records every call and lets the test decide how
// tunnels, errors and provider replies behave.
//
// Timing: statuses change at once (status() reads the new value), while
// status notifications are posted and arrive on the next event-loop turn, as
// the platform delivers them. With the default start mode a started tunnel is
// connecting at once and connected one turn later; a stopped one is
// disconnecting at once and disconnected one turn later; the start task is
// finished when start returns. Store operations
// complete immediately unless setLatency() asks them to sleep on the shared
// clock first.
class FakeVpnPreferences : public VpnPreferences {
    Q_OBJECT
public:
    struct Call {
        QString op; // loadAll, load, save, remove, start, stop, stopProfile, lastError, message, serviceInfo
        QString id;
        TunnelConfiguration config; // save: the snapshot handed over
        QVariantMap options;        // start
        QByteArray message;         // message
    };
    enum class StartMode { connect, stayConnecting, disconnect };
    enum class StopMode { disconnect, stayDisconnecting };
    using MessageHandler = std::function<std::optional<QByteArray>(const QString &id, const QByteArray &message)>;

    // `stateKnown` false: as at a launch beside a silent service, until
    // answered() is called.
    explicit FakeVpnPreferences(bool stateKnown = true);

    // ---- scripting
    void setLatency(double seconds) { m_latency = seconds; }
    // The next call of `op` (see Call::op) fails with `error`; queued per op.
    void failNext(const QString &op, const Error &error);
    // Every call of `op` fails with `error` until cleared with nullopt.
    void failAlways(const QString &op, std::optional<Error> error);
    void setStartMode(StartMode m) { m_startMode = m; }
    void setStopMode(StopMode m) { m_stopMode = m; }
    // Every start waits this long on the shared clock before it acts, as a
    // start held for a permission prompt does; other requests are served
    // meanwhile.
    void setStartDelay(double seconds) { m_startDelay = seconds; }
    // The service goes away (every request fails with serviceUnavailable,
    // running tunnels end) or comes back with what is stored.
    void setServiceRunning(bool running);
    // The service answers for the first time.
    void answered() { setServiceStateKnown(); }
    // Tunnels of configurations with On-Demand on come up, as a service
    // starting does.
    void startOnDemandTunnels();
    // As the daemon does, a stopped configuration saved with On-Demand on
    // (and a tunnel of one that ends) comes back up one turn later. Off
    // unless asked for.
    void setOnDemandKeepsUp(bool on) { m_onDemandKeepsUp = on; }
    // Sets a stored configuration's status and posts its notification.
    void setStatus(const QString &id, VpnStatus status);
    // What times() reports for a configuration from now on (none unless set).
    void setTimes(const QString &id, const TunnelTimes &times) { m_times.insert(id, times); }
    void setLastDisconnectError(const QString &id, std::optional<Error> error);
    // Computes the reply to a provider message (nullopt = no reply). The
    // default handler answers nothing.
    void setMessageHandler(MessageHandler handler) { m_messageHandler = std::move(handler); }
    // While held, replies wait for releaseReplies() or dropReplies().
    void setHoldReplies(bool hold) { m_holdReplies = hold; }
    void releaseReplies();
    // Answers every waiting reply with nullopt, as when the provider dies.
    void dropReplies();
    int pendingReplies() const { return int(m_heldReplies.size()); }
    void setServiceInfo(const TunnelServiceInfo &info) { m_serviceInfo = info; }
    // Adds a stored configuration without recording a call; returns its id.
    QString addConfiguration(TunnelConfiguration config, VpnStatus status = VpnStatus::disconnected);
    // What a tunnel runs: the configuration stored when it last came up
    // (start, On-Demand or added running), kept while it is up or going down
    // and dropped once it is down. A live update the test accepts replaces it.
    std::optional<TunnelConfiguration> running(const QString &id) const;
    void setRunning(const QString &id, const TunnelConfiguration &config);

    // ---- inspection
    QList<Call> calls() const { return m_calls; }
    QStringList ops() const;
    QList<Call> callsOf(const QString &op) const;
    void clearCalls() { m_calls.clear(); }
    QList<TunnelConfiguration> stored() const { return m_configs; }
    std::optional<TunnelConfiguration> stored(const QString &id) const;

    // ---- VpnPreferences
    QCoro::Task<QList<TunnelConfiguration>> loadConfigurations() override;
    QCoro::Task<TunnelConfiguration> loadConfiguration(const QString &id) override;
    QCoro::Task<TunnelConfiguration> saveConfiguration(const TunnelConfiguration &config) override;
    QCoro::Task<void> removeConfiguration(const QString &id) override;
    VpnStatus status(const QString &id) const override;
    TunnelTimes times(const QString &id) const override { return m_times.value(id); }
    QCoro::Task<void> startTunnel(const QString &id, const QVariantMap &options) override;
    void stopTunnel(const QString &id) override;
    // Recorded as "stopProfile" with the profile id as text; nothing else.
    void stopTunnelForUser(const QString &id) override;
    void stopProfileForUser(const QUuid &profileId) override;
    QCoro::Task<std::optional<Error>> lastDisconnectError(const QString &id) override;
    void sendProviderMessage(const QString &id, const QByteArray &message, VpnConnection::ReplyHandler reply) override;
    QCoro::Task<TunnelServiceInfo> serviceInfo() override;

private:
    struct HeldReply {
        QString id;
        QByteArray message;
        VpnConnection::ReplyHandler reply;
    };
    void record(Call call) { m_calls.append(std::move(call)); }
    void throwIfScripted(const QString &op);
    QCoro::Task<void> delay();
    int indexOf(const QString &id) const;
    void changeStatus(const QString &id, VpnStatus status);
    void post(std::function<void()> fn);
    void bringBackOnDemand(const QString &id);

    QList<TunnelConfiguration> m_configs;
    QHash<QString, VpnStatus> m_statuses;
    QHash<QString, TunnelTimes> m_times;
    QHash<QString, TunnelConfiguration> m_runningConfigs;
    QHash<QString, std::optional<Error>> m_lastErrors;
    QMap<QString, QList<Error>> m_failNext;
    QMap<QString, Error> m_failAlways;
    QList<Call> m_calls;
    QList<HeldReply> m_heldReplies;
    MessageHandler m_messageHandler;
    TunnelServiceInfo m_serviceInfo;
    StartMode m_startMode = StartMode::connect;
    StopMode m_stopMode = StopMode::disconnect;
    double m_latency = 0;
    double m_startDelay = 0;
    QHash<QString, int> m_userStops; // per configuration: a held start they came after is cancelled
    bool m_running = true;
    bool m_holdReplies = false;
    bool m_onDemandKeepsUp = false;
};

} // namespace tovi
