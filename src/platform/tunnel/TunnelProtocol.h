#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QCborMap>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

// What the app and tovi-tunneld exchange: the saved-configuration record and
// the frames on the daemon's Unix socket.
//
// A frame is a 4-byte big-endian length followed by that many bytes of one
// CBOR map. Requests carry "id" (integer) and "op"; each gets exactly one
// reply carrying "re" (the request id), "ok" and, when not ok, "error"
// ({domain, code, message}). Events carry "event" and are sent unasked.
//
// A request that changes something may carry "deadline": the moment after
// which its sender no longer waits for the answer, in milliseconds of
// CLOCK_BOOTTIME (one clock for every process on the machine, counting
// across suspend). The daemon carries out no such request past it: a
// sender that gave up has reported a failure, which a change made later
// would contradict. Requests without it are served whenever they come.
namespace tovi {

inline constexpr int kTunnelProtocolVersion = 1;
inline constexpr quint32 kMaxTunnelFrame = 1u << 20; // 1 MiB
inline constexpr auto kWireGuardProviderId = "app.tovi.wireguard";
inline constexpr auto kOpenVPNProviderId = "app.tovi.openvpn";

// Status of a tunnel, with the numbering of the platform's VPN status.
enum class VpnStatus : int { invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5 };
QString vpnStatusName(VpnStatus s);
VpnStatus vpnStatusFromInt(qint64 raw); // unknown values map to invalid

// The only On-Demand rule kind that is ever written: connect, on any interface.
struct OnDemandRule {
    enum class Action { connect };
    Action action = Action::connect;
    bool operator==(const OnDemandRule &) const = default;
};

struct TunnelProviderProtocol {
    QString providerBundleIdentifier;
    QString serverAddress;
    // Text keys to text, Bool (or, when someone wrote one, number) values.
    QVariantMap providerConfiguration;

    // Typed readers: a value of another type counts as absent.
    std::optional<QString> providerString(const QString &key) const;
    std::optional<bool> providerBool(const QString &key) const;
    bool operator==(const TunnelProviderProtocol &) const = default;
};

// One saved VPN configuration as the store keeps it.
struct TunnelConfiguration {
    QString id; // assigned by the store at the first save; empty before
    std::optional<TunnelProviderProtocol> protocol;
    QString localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    QList<OnDemandRule> onDemandRules;

    // True when On-Demand is on and there is a connect rule.
    bool keepsTunnelUp() const;
    bool operator==(const TunnelConfiguration &) const = default;
};

// When a tunnel's current run began and when it last became connected, as
// the daemon reports them beside a status (wall time, both absent while it
// does not run; `connectedAt` only while connected). A daemon that reports
// none is older: the app then counts from what it saw itself.
struct TunnelTimes {
    std::optional<QDateTime> startedAt;
    std::optional<QDateTime> connectedAt;
    bool operator==(const TunnelTimes &) const = default;
};

// What the daemon reports in its handshake.
struct TunnelServiceInfo {
    QString version;
    int protocolVersion = 0;
    QStringList providers; // identifiers of the providers that can run here
};

// Error domain and codes of the preferences layer (the app side and the
// daemon). Provider failures use their provider's own domain.
namespace vpnerr {
inline constexpr auto domain = "app.tovi.vpn";
enum Code : int {
    configurationInvalid = 1,
    configurationDisabled = 2,
    connectionFailed = 3,
    configurationStale = 4,
    configurationReadWriteFailed = 5,
    configurationUnknown = 6,
    serviceUnavailable = 7,
    messageRefused = 8,
    permissionDenied = 9,
    protocolError = 10,
    // A stop sent after the request overtook it: the attempt is cancelled.
    requestCancelled = 11,
    // The permission answer did not come before the request's deadline: the
    // service answers, the request changed nothing.
    permissionTimedOut = 12,
};
Error make(Code code, const QString &message);
} // namespace vpnerr

namespace tunnelproto {

QByteArray encodeFrame(const QCborMap &message);

inline constexpr auto kDeadlineKey = "deadline";
// When its sender sent a request, on the clock of "deadline": a user's stop
// (which then has no deadline, and ends only a run begun by what was sent
// before it), a start and a save (which a stop sent after them cancels).
inline constexpr auto kSentAtKey = "sentAt";
// Now on the clock of "deadline": the system's, never the app's Clock, whose
// time tests set by hand while the daemon's runs on.
qint64 bootClockMs();

// Accumulates bytes from a stream and cuts them into frames.
class FrameReader {
public:
    enum class State { needMore, frame, malformed };
    void append(const QByteArray &bytes) { m_buffer.append(bytes); }
    // On `frame`, `out` holds the next message. `malformed` is final: the
    // stream cannot be resynchronised and the connection must be closed.
    State next(QCborMap &out);
    // The same without decoding: `body` holds the next message's bytes, for
    // decode(), which can run on any thread.
    State nextBody(QByteArray &body);
    static bool decode(const QByteArray &body, QCborMap &out);
    qsizetype buffered() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    bool m_broken = false;
};

QCborMap errorToCbor(const Error &e);
Error errorFromCbor(const QCborMap &m);

QCborMap configToCbor(const TunnelConfiguration &c);
// Refuses values the store cannot hold (returns nullopt and sets `why`).
std::optional<TunnelConfiguration> configFromCbor(const QCborMap &m, QString *why = nullptr);

// "startedAt" and "connectedAt" in milliseconds since 1970 UTC, each only
// when present; beside "status" in status events and in list, get and start
// replies.
void timesToCbor(const TunnelTimes &t, QCborMap &into);
TunnelTimes timesFromCbor(const QCborMap &m);

QCborMap optionsToCbor(const QVariantMap &options);
std::optional<QVariantMap> optionsFromCbor(const QCborMap &m, QString *why = nullptr);

} // namespace tunnelproto
} // namespace tovi
