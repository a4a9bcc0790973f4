/*
 * Turns tunnel states, raw service numbers and connection times into the values and texts of a
 * connection record, and decides when a record needs a fresh traffic session.
 */
#include "vpn/VPNConn.h"

#include <QCoreApplication>

namespace tovi {

QString vpnConnStatusName(VPNConnStatus s) {
    switch (s) {
    case VPNConnStatus::disconnected:
        return QStringLiteral("disconnected");
    case VPNConnStatus::connecting:
        return QStringLiteral("connecting");
    case VPNConnStatus::connected:
        return QStringLiteral("connected");
    case VPNConnStatus::disconnecting:
        return QStringLiteral("disconnecting");
    case VPNConnStatus::reasserting:
        return QStringLiteral("reasserting");
    case VPNConnStatus::invalid:
        return QStringLiteral("invalid");
    }
    return QStringLiteral("invalid");
}

// The numbers do not follow the order of the enum, where disconnecting stands before reasserting,
// so a plain cast would give wrong states.
VPNConnStatus vpnConnStatusFromRaw(qint64 raw) {
    switch (raw) {
    case 1:
        return VPNConnStatus::disconnected;
    case 2:
        return VPNConnStatus::connecting;
    case 3:
        return VPNConnStatus::connected;
    case 4:
        return VPNConnStatus::reasserting;
    case 5:
        return VPNConnStatus::disconnecting;
    default:
        return VPNConnStatus::invalid;
    }
}

// 3599 s gives 59:59 and 3725 s gives 1:02:05; the hours are not padded. A negative span is below
// an hour too and has its seconds set to 0.
QString VPNStatus::durationText(const QDateTime &since, const QDateTime &now) {
    const qint64 elapsed = since.msecsTo(now) / 1000; // truncates toward zero
    const qint64 seconds = elapsed < 1 ? 0 : elapsed;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 secs = seconds % 60;
    const qint64 hours = seconds / 3600;
    if (elapsed < 3600)
        return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(secs, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(hours)
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(secs, 2, 10, QLatin1Char('0'));
}

// The record is kept only if it exists, has no first sample and no connection time is set.
// Otherwise session, counters and connection time are replaced together, so that the new attempt
// shows nothing of the last one.
bool VPNConn::beginSessionIfNeeded(double connectedAtSeconds) {
    const bool untouched = !trafficRecord || !trafficRecord->stats.firstSampleAt.has_value();
    if (!connectedAt && untouched && trafficRecord)
        return false;
    trafficRecord = std::make_shared<VPNTrafficSession>(connectedAtSeconds);
    traffic = VPNTraffic{};
    connectedAt.reset();
    return true;
}

QString VPNConn::noReplyText() { return QCoreApplication::translate("VPNConn", "No reply from the server"); }

bool VPNConn::operator==(const VPNConn &o) const {
    // Two sessions with equal content still differ here, so a replaced session makes the records
    // unequal.
    return id == o.id && profile == o.profile && status == o.status && traffic == o.traffic &&
           trafficRecord == o.trafficRecord && connectedAt == o.connectedAt && progressMsgs == o.progressMsgs &&
           noReply == o.noReply;
}

} // namespace tovi
