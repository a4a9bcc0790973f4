#pragma once

#include "base/Clock.h"
#include "platform/vpn/VpnPreferences.h"

#include <QCborMap>
#include <QHash>
#include <QLocalSocket>
#include <coroutine>
#include <optional>
#include <utility>

namespace tovi {

// VPN preferences served by tovi-tunneld over its Unix socket.
//
// The socket is opened on first use and reopened after it drops. Requests are
// answered in any order and matched by id; status events update the cached
// statuses at once and are published on the next event-loop turn, one
// statusChanged() per event, during which status() reads that event's status.
// When the connection drops, every open request fails and every outstanding
// provider message is answered with "no reply".
class DaemonVpnPreferences : public VpnPreferences {
    Q_OBJECT
public:
    // $TOVI_TUNNELD_SOCKET, else /run/tovi/tunneld.sock.
    static QString defaultSocketPath();
    // How long a provider message may stay unanswered before it counts as
    // "no reply" on this side (the daemon has its own, shorter limit).
    static constexpr double messageTimeout = 30.0;
    static constexpr int syncTimeoutMs = 10000;

    explicit DaemonVpnPreferences(QString socketPath = defaultSocketPath());
    ~DaemonVpnPreferences() override;

    QString socketPath() const { return m_socketPath; }
    bool isConnected() const;

    QCoro::Task<QList<TunnelConfiguration>> loadConfigurations() override;
    QCoro::Task<TunnelConfiguration> loadConfiguration(const QString &id) override;
    QCoro::Task<TunnelConfiguration> saveConfiguration(const TunnelConfiguration &config) override;
    QCoro::Task<void> removeConfiguration(const QString &id) override;
    VpnStatus status(const QString &id) const override;
    void startTunnel(const QString &id, const QVariantMap &options) override;
    void stopTunnel(const QString &id) override;
    QCoro::Task<std::optional<Error>> lastDisconnectError(const QString &id) override;
    void sendProviderMessage(const QString &id, const QByteArray &message, VpnConnection::ReplyHandler reply) override;
    QCoro::Task<TunnelServiceInfo> serviceInfo() override;

private:
    struct ReplySlot {
        std::optional<QCborMap> value;
        std::coroutine_handle<> waiter;
    };
    struct ReplyAwaiter {
        std::shared_ptr<ReplySlot> slot;
        bool await_ready() const noexcept { return slot->value.has_value(); }
        void await_suspend(std::coroutine_handle<> h) { slot->waiter = h; }
        QCborMap await_resume() { return *slot->value; }
    };
    using ReplyFn = std::function<void(const QCborMap &reply)>;

    bool ensureConnected();
    qint64 send(QCborMap request, ReplyFn onReply);
    QCoro::Task<QCborMap> request(QCborMap request);
    QCborMap requestSync(QCborMap request);
    static void throwIfFailed(const QCborMap &reply);
    void onReadyRead();
    void handleFrame(const QCborMap &frame);
    void onDisconnected();
    void setStatus(const QString &id, VpnStatus status);
    void scheduleReconnect();
    void refreshStatuses();

    QString m_socketPath;
    QLocalSocket *m_socket = nullptr;
    tunnelproto::FrameReader m_reader;
    qint64 m_nextId = 1;
    QHash<qint64, ReplyFn> m_pending;
    QHash<QString, VpnStatus> m_statuses;
    // The change being published, while its statusChanged() runs.
    std::optional<std::pair<QString, VpnStatus>> m_announcing;
    TimerHandle m_reconnectTimer;
    double m_reconnectDelay = 1.0;
};

} // namespace tovi
