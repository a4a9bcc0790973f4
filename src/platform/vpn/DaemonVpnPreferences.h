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
// Nothing here waits on the socket: the socket is opened on first use (and
// reopened after it drops) without blocking, requests queue until it is
// connected, and every request ends within its timeout even when the daemon
// has stopped answering. A request that times out while the daemon still
// answers (a frame came in its last `answerProbeLead` seconds, when a
// `hello` is asked for that purpose) fails alone; only one that times out
// with nothing answered marks the service away. Requests are answered in
// any order and matched by id; status events update the cached statuses at
// once and are published on the next event-loop turn, one statusChanged()
// per event, during which status() reads that event's status. When the
// connection drops, every open request fails and every outstanding provider
// message is answered with "no reply".
class DaemonVpnPreferences : public VpnPreferences {
    Q_OBJECT
public:
    // $TOVI_TUNNELD_SOCKET, else /run/tovi/tunneld.sock.
    static QString defaultSocketPath();
    // How long a provider message may stay unanswered before it counts as
    // "no reply" on this side (the daemon has its own, shorter limit for
    // messages other than live updates).
    static constexpr double messageTimeout = 30.0;
    // A provider message's deadline comes this much before its time-out: a
    // live update unfinished then is answered as failed (and taken back) by
    // the service, and that answer reaches this side before it gives up.
    static constexpr double messageAnswerMargin = 5.0;
    // How long any other request may stay unanswered before it fails (a
    // stalled daemon must not hold a caller forever).
    static constexpr double requestTimeout = 10.0;
    // A start, or a save that switches On-Demand on, may wait in the service
    // for a permission answer: its deadline comes this much before its
    // time-out, so that the service's "did not come in time" reaches this
    // side before it gives up, also on a busy machine.
    static constexpr double permissionAnswerMargin = 3.0;
    // A request unanswered this long before its time-out asks the service
    // for a `hello`: whether anything is answered by then tells a request
    // the service holds from a service that answers nothing.
    static constexpr double answerProbeLead = 3.0;
    // Retries after the link is lost back off from 1 s up to this.
    static constexpr double maxReconnectDelay = 5.0;

    explicit DaemonVpnPreferences(QString socketPath = defaultSocketPath());
    ~DaemonVpnPreferences() override;

    QString socketPath() const { return m_socketPath; }
    bool isConnected() const;

    QCoro::Task<QList<TunnelConfiguration>> loadConfigurations() override;
    QCoro::Task<TunnelConfiguration> loadConfiguration(const QString &id) override;
    QCoro::Task<TunnelConfiguration> saveConfiguration(const TunnelConfiguration &config) override;
    QCoro::Task<void> removeConfiguration(const QString &id) override;
    VpnStatus status(const QString &id) const override;
    TunnelTimes times(const QString &id) const override;
    QCoro::Task<void> startTunnel(const QString &id, const QVariantMap &options) override;
    void stopTunnel(const QString &id) override;
    void stopTunnelForUser(const QString &id) override;
    void stopProfileForUser(const QUuid &profileId) override;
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
    struct Pending {
        ReplyFn onReply;
        TimerHandle timeout;
        TimerHandle probe;
        // Frames read when the last stretch before the time-out began.
        quint64 framesAtProbe = 0;
        // A request that may wait for a permission answer.
        bool waitsForPermission = false;
    };
    enum class Probe { ask, isProbe };

    // Starts connecting when there is no socket. False only when the
    // service refused at once (not running); a connect still under way
    // counts as true and requests wait for it.
    bool ensureConnected();
    void onConnected();
    // `onReply` runs exactly once: with the reply, or with a failure when the
    // link drops or `timeout` seconds pass first.
    qint64 send(QCborMap request, ReplyFn onReply, double timeout = requestTimeout, Probe probe = Probe::ask);
    void probeFor(qint64 id);
    void timedOut(qint64 id);
    QCoro::Task<QCborMap> request(QCborMap request);
    void finish(qint64 id, const QCborMap &reply);
    // A reply's error as thrown: the code of a stop that overtook the
    // request as a CancellationError.
    static void throwIfFailed(const QCborMap &reply);
    void onReadyRead();
    void handleFrame(const QCborMap &frame);
    void onDisconnected();
    void failAllPending(const QString &why);
    void setStatus(const QString &id, VpnStatus status, const TunnelTimes &times = {});
    void scheduleReconnect();
    void refreshStatuses();

    QString m_socketPath;
    QLocalSocket *m_socket = nullptr;
    tunnelproto::FrameReader m_reader;
    qint64 m_nextId = 1;
    QHash<qint64, Pending> m_pending;
    // Frames written while the socket is still connecting.
    struct QueuedFrame {
        qint64 id;
        QByteArray frame;
    };
    QList<QueuedFrame> m_outbox;
    QHash<QString, VpnStatus> m_statuses;
    QHash<QString, TunnelTimes> m_times;
    // The change being published, while its statusChanged() runs.
    struct Announced {
        QString id;
        VpnStatus status;
        TunnelTimes times;
    };
    std::optional<Announced> m_announcing;
    // A request went unanswered on this link and no frame came since.
    bool m_silent = false;
    quint64 m_framesRead = 0;
    // A `hello` asked to learn whether the service still answers.
    bool m_probing = false;
    TimerHandle m_reconnectTimer;
    double m_reconnectDelay = 1.0;
};

} // namespace tovi
