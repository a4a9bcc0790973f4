#pragma once

#include "base/Clock.h"
#include "companion/MsgValue.h"
#include "companion/WSHeartbeat.h"
#include "companion/WsSocket.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

namespace QCoro {
template <typename T>
class Task;
}

namespace tovi {

enum class WsState { disconnected, connecting, connected };

// The one WebSocket to the companion service, bound to the companion identity
// of the moment it connects ("tmp.<id>" while pairing, "app.<id>" once
// paired). It authenticates by a signature in its URL; every frame on it is a
// sealed envelope. The service pushes approvals and data; this side sends only
// pings, pongs and acknowledgements.
//
// Main thread only. Each event of a socket acts only while that socket is the
// current one (`wsTask`); frames also need an unchanged token and companion
// session generation, so late events of an old connection, identity or
// session never reach the signals below.
class WsMgr : public QObject {
    Q_OBJECT
public:
    // What the manager needs of the companion identity and envelopes. The app
    // binds CryptoMgr, ZMP and AppState; tests may bind their own.
    struct Opened {
        MsgValue::Map header;
        MsgValue::Map body;
    };
    struct Link {
        std::function<std::optional<QString>()> token; // "<idType>.<numericId>", none without a numeric id
        std::function<qint64()> sessionGeneration;
        std::function<std::optional<std::pair<QByteArray, QByteArray>>()> signingKeys; // (seed, public key)
        std::function<std::optional<QByteArray>(const QString &id, const QString &to, const MsgValue::Map &body)> seal;
        // Opens a frame off the main thread; failures are reported by the opener.
        std::function<QCoro::Task<std::optional<Opened>>(QByteArray)> open;
        std::function<std::optional<QByteArray>(const QByteArray &)> decryptWithAccountKey;
        std::function<QString()> wsBaseURL;
        std::function<void()> logout;
    };
    static Link defaultLink();

    struct FileListDiff {
        qint64 listVer = 0;
        QList<MsgValue::Map> added;
        QList<MsgValue::Map> updated;
        QStringList trashed;
        QStringList restored;
        QStringList deleted;
        bool isEmpty() const;
    };
    struct DecResult {
        QString status;
        QList<MsgValue::Map> list;
        QList<QByteArray> raw;
    };

    static WsMgr &shared();
    explicit WsMgr(Link link = defaultLink());
    ~WsMgr() override;

    // Opens a connection for the current identity unless one for it exists;
    // `reconnect` asks for automatic reconnection (never lowered here).
    void connect(bool reconnect);
    // Closes the connection, stops reconnecting and forgets the token.
    void disconnect();

    WsState state() const { return m_state; }
    bool isPinging() const { return m_isPinging; }
    const std::optional<QString> &currToken() const { return m_currToken; }
    bool shouldReconnect() const { return m_shouldReconnect; }
    qint64 reconnectAttempts() const { return m_reconnectAttempts; }

    // Fixed settings, in seconds.
    static constexpr double wsPingItv = 30.0;
    static constexpr double pongTimeout = 10.0;
    static constexpr double connTimeout = 15.0;
    static constexpr double baseReconnectDelay = 5.0;
    static constexpr double maxReconnectDelay = 60.0;
    static constexpr double reconnectDelayMultiplier = 2.0;
    static constexpr double flashDuration = 0.3;

    // Standard Base64 of crypto_sign's combined output (signature, then the
    // message's UTF-8), with the device's signing key; none without one.
    std::optional<QString> signConnectToken(const QString &message) const;
    static std::optional<QByteArray> signCombined(const QByteArray &message, const QByteArray &seed,
                                                  const QByteArray &publicKey);

    // One opened envelope; reached from received frames.
    void dispatch(const MsgValue::Map &header, const MsgValue::Map &body, const QList<QByteArray> &raw);

    static QList<QByteArray> decodeRawList(const QByteArray &bytes);
    static FileListDiff parseFileList(const MsgValue::Map &body);

    // Normally reached through connect() and the reconnect timer; callable so
    // that the clean-up of a leftover connection can be exercised.
    void openSocket();

Q_SIGNALS:
    void stateChanged(tovi::WsState state);
    void isPingingChanged(bool pinging);

    // The service's pushes, emitted synchronously on the main thread.
    void appAuthResult(const tovi::MsgValue::Map &body);
    void fileListUpdated(const tovi::WsMgr::FileListDiff &diff);
    void decryptionResultReceived(const tovi::WsMgr::DecResult &result);
    void appFilekeyResult(const tovi::MsgValue::Map &body, const QList<QByteArray> &raw);
    void appUpdated(const QString &name);
    void appScopeUpdated();
    void appDeleted();

private:
    bool isCurrent(quint64 serial) const { return m_wsTask && m_serial == serial; }
    void setState(WsState s);
    void setIsPinging(bool on);
    void teardown();
    void scheduleReconnect();
    void startPingTimer();
    void sendPing();
    void flashPing();
    void replyReceived();
    void handleReceived(const WsSocket::Message &message, quint64 serial);
    QCoro::Task<void> openAndDispatch(QByteArray bytes, quint64 serial, QString token, qint64 generation);
    void handlePing(const MsgValue::Map &body);
    void sendPong(const QString &token, quint64 serial, const MsgValue::Map &body);
    void sendAck(const QString &token, quint64 serial, const QString &ackId);
    void postAck(const MsgValue::Map &body);

    Link m_link;
    WsState m_state = WsState::disconnected;
    bool m_isPinging = false;
    QPointer<WsSocket> m_wsTask; // the current connection; one socket per connection
    quint64 m_serial = 0;        // identifies m_wsTask for late events
    TimerHandle m_pingTimer;
    TimerHandle m_reconnectTask;
    TimerHandle m_flashTask;
    WSHeartbeatDriver m_heartbeat;
    bool m_shouldReconnect = false;
    std::optional<QString> m_currToken;
    qint64 m_reconnectAttempts = 0;
};

// The pong body for the service's ping: {} without a challenge; the challenge
// echoed only on a temporary connection and only when it is a non-empty
// string; none (no pong) otherwise.
std::optional<MsgValue::Map> challengeEcho(const MsgValue::Map &body, const QString &token);

} // namespace tovi
