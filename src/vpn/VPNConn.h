#pragma once

#include "storage/VPNProfile.h"
#include "traffic/VPNTraffic.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <memory>
#include <optional>

namespace tovi {

// Manager-level status of one tunnel, and the aggregate VPNMgr publishes.
enum class VPNConnStatus { disconnected, connecting, connected, disconnecting, reasserting, invalid };

QString vpnConnStatusName(VPNConnStatus s);
// Status numbers of the tunnel service: invalid 0, disconnected 1,
// connecting 2, connected 3, reasserting 4, disconnecting 5; anything else
// is invalid.
VPNConnStatus vpnConnStatusFromRaw(qint64 raw);

// Status of one connection record.
class VPNStatus {
public:
    enum class Kind { connected, error, disconnected, connecting, disconnecting };

    VPNStatus() = default;
    static VPNStatus connected(QString serverName) { return VPNStatus(Kind::connected, std::move(serverName)); }
    static VPNStatus error(QString message) { return VPNStatus(Kind::error, std::move(message)); }
    static VPNStatus disconnected() { return VPNStatus(Kind::disconnected, {}); }
    static VPNStatus connecting() { return VPNStatus(Kind::connecting, {}); }
    static VPNStatus disconnecting() { return VPNStatus(Kind::disconnecting, {}); }

    Kind kind() const { return m_kind; }
    bool is(Kind k) const { return m_kind == k; }
    // The server name of `connected`, the message of `error`, else empty.
    const QString &text() const { return m_text; }
    QString serverName() const { return m_kind == Kind::connected ? m_text : QString(); }
    QString errorMessage() const { return m_kind == Kind::error ? m_text : QString(); }
    // connected, connecting and disconnecting hold a tunnel.
    bool isActive() const { return m_kind == Kind::connected || m_kind == Kind::connecting || m_kind == Kind::disconnecting; }

    bool operator==(const VPNStatus &o) const { return m_kind == o.m_kind && m_text == o.m_text; }
    bool operator!=(const VPNStatus &o) const { return !(*this == o); }

    // "mm:ss" below an hour, else "h:mm:ss"; a start in the future shows 00:00.
    static QString durationText(const QDateTime &since, const QDateTime &now);

private:
    VPNStatus(Kind k, QString t) : m_kind(k), m_text(std::move(t)) {}
    Kind m_kind = Kind::disconnected;
    QString m_text;
};

// One connection, kept per profile id by AppState.
struct VPNConn {
    QUuid id;
    VPNProfile profile;
    VPNStatus status;
    VPNTraffic traffic;
    std::shared_ptr<VPNTrafficSession> trafficRecord;
    std::optional<QDateTime> connectedAt;
    QStringList progressMsgs;
    // Connected, bytes went out, and the server has not answered once since
    // (WireGuard: no handshake within its grace after the first bytes out).
    bool noReply = false;
    // What the window and the tray show for such a record.
    static QString noReplyText();

    // A new attempt starts a fresh traffic session unless the current one is
    // still untouched. True when the record changed and must be stored back.
    bool beginSessionIfNeeded(double connectedAtSeconds);

    // The traffic session is compared by identity, not content.
    bool operator==(const VPNConn &o) const;
    bool operator!=(const VPNConn &o) const { return !(*this == o); }
};

} // namespace tovi
