#pragma once

#include "openvpn/OpenVPNAuth.h"
#include "openvpn/OpenVPNManagement.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace tovi::openvpn {

// Error domain and codes of the OpenVPN provider's last disconnect error.
// The app maps 3/4, 7/21, 10, 11, 30 and 100 to its own texts; every other
// code reads as a plain connection failure.
inline constexpr const char *errorDomain = "app.tovi.openvpn";
enum ErrorCode : int {
    ProcessFailed = 1,        // openvpn could not be started or ended on its own
    TunnelSetupFailed = 2,    // the tun device or its addresses could not be set up
    ConfigParseFailed = 3,    // the configuration was refused (our policy or openvpn's options check)
    ConfigMissing = 4,        // no configuration text at all
    ConnectTimeout = 7,       // the TLS handshake with the server never completed
    CertificateRefused = 12,  // a certificate the start cannot accept (for example expired)
    AuthFailed = 10,          // the server refused the credentials
    SecondFactorRequired = 11,// a PIN or one-time code is needed and none was given
    PingTimeout = 21,         // the server stopped answering keepalives
    ServerDisconnected = 30,  // the server ended or reset the session
    ServerError = 100,        // the server told the client to halt
};

struct Failure {
    int code = ProcessFailed;
    QString message; // for the log and the app; never holds credentials
};

// The progress texts the provider reports (the app shows only these).
namespace progress {
inline const QString initializing = QStringLiteral("Initializing...");
inline const QString parsingConfig = QStringLiteral("Parsing config...");
inline const QString connectingToServer = QStringLiteral("Connecting to server...");
inline const QString waitingForServer = QStringLiteral("Waiting for server...");
inline const QString authenticating = QStringLiteral("Authenticating...");
inline const QString gettingConfig = QStringLiteral("Getting config...");
inline const QString assigningIp = QStringLiteral("Assigning IP...");
inline const QString settingRoutes = QStringLiteral("Setting routes...");
inline const QString connected = QStringLiteral("Connected");
inline const QString reconnecting = QStringLiteral("Reconnecting...");
inline const QString authFailed = QStringLiteral("Auth failed");
inline const QString disconnecting = QStringLiteral("Disconnecting...");
inline const QString disconnected = QStringLiteral("Disconnected");
inline const QString connectionTimeout = QStringLiteral("Connection timeout");
inline const QString transportError = QStringLiteral("Transport error");
inline const QString tunnelError = QStringLiteral("Tunnel error");
inline const QString respondingToChallenge = QStringLiteral("Responding to challenge...");
inline const QString configParseFailed = QStringLiteral("Config parse failed");
inline const QString serverError = QStringLiteral("Server reported an error");
inline const QString missingConfig = QStringLiteral("Missing config");
inline const QString clientInitFailed = QStringLiteral("Client init failed");
const QStringList &all();
} // namespace progress

// The progress text of a failure code.
QString progressForFailure(int code);

// Follows one openvpn process through its management channel: which
// progress text and status word to report, when to answer a credential
// request, which commands to send, the byte counters and their epoch, and
// the failure that ended the session. It does no I/O, so every path can be
// tested with scripted management lines.
class SessionModel {
public:
    enum class Phase { Starting, Connecting, Connected, Reconnecting, Disconnecting, Disconnected, Failed };

    explicit SessionModel(Credentials creds = {});

    struct Output {
        QList<QByteArray> commands; // to write to the management channel, in order (may hold credentials: never log)
        bool stopProcess = false;   // the session has failed for good: end openvpn
        bool phaseChanged = false;
        bool connectedNow = false;  // entered Connected (also after a reconnect)
    };

    // The management channel is open: ask for state and byte counts, let
    // openvpn out of its hold. openvpn is never left waiting in a hold, so
    // the "paused" word of the status message does not occur.
    Output onManagementReady();
    Output onMessage(const ManagementMessage &m);
    // We are stopping openvpn ourselves.
    void onStopRequested();
    // openvpn ended; `exitCode` as the process reported it, `output` the last
    // lines it printed (used to tell an options error from other failures).
    void onProcessExited(int exitCode, bool crashed, const QStringList &output = {});
    // A failure found before or outside openvpn (configuration refused, start failed).
    void fail(Failure f);

    Phase phase() const { return m_phase; }
    QString progressText() const { return m_progress; }
    QString statusWord() const;
    const std::optional<Failure> &failure() const { return m_failure; }
    bool everConnected() const { return m_everConnected; }

    // Options the server pushed in this connection (from openvpn's log of its PUSH_REPLY).
    const QStringList &pushedOptions() const { return m_pushed; }

    QUuid counterEpoch() const { return m_epoch; }
    quint64 bytesIn() const { return m_in; }
    quint64 bytesOut() const { return m_out; }
    // 16 bytes epoch, then received and sent bytes as little-endian u64.
    QByteArray countersReply() const;

    void setProgress(const QString &text) { m_progress = text; }

private:
    void setPhase(Phase p, Output *out);
    void failWith(int code, const QString &message, Output *out);

    Credentials m_creds;
    Phase m_phase = Phase::Starting;
    QString m_progress = progress::initializing;
    std::optional<Failure> m_failure;
    std::optional<ManagementMessage::DynamicChallenge> m_challenge;
    bool m_answeredChallenge = false;
    bool m_everConnected = false;
    bool m_stopRequested = false;
    QString m_lastReason;
    QStringList m_pushed;
    QUuid m_epoch = QUuid::createUuid();
    quint64 m_in = 0;
    quint64 m_out = 0;
};

// The failure a RECONNECTING/EXITING reason stands for, if any.
std::optional<Failure> failureForReason(const QString &reason);

// 0x04 reply: byte 0 = the IPv4 default route goes through the tunnel,
// byte 1 = the IPv6 one does. Decided from the destinations routed over the
// tunnel device ("default", "0.0.0.0/1", "2000::/4", …).
struct FullTunnel {
    bool ipv4 = false;
    bool ipv6 = false;
    QByteArray reply() const { return QByteArray(1, char(ipv4 ? 1 : 0)) + QByteArray(1, char(ipv6 ? 1 : 0)); }
};
FullTunnel fullTunnelFromRoutes(const QStringList &ipv4Destinations, const QStringList &ipv6Destinations);

} // namespace tovi::openvpn
