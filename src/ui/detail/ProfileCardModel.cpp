/*
 * Turns a profile and its connection record into the values a row shows. New profiles and
 * connsChanged signals both lead to refresh, which recomputes the entire output through the static
 * compute and passes it to apply, where a result equal to the current one ends silently. The
 * routing text is cached beside the profile, so setProfile has to renew it before it refreshes.
 */
#include "ui/detail/ProfileCardModel.h"

#include "app/AppState.h"
#include "ui/main/MainVM.h"
#include "vpn/VPNMgr.h"

namespace tovi {

ProfileCardModel::ProfileCardModel(const VPNProfile &profile, MainVM &vm, AppState &appState, QObject *parent)
    : QObject(parent), m_profile(profile), m_routingLabel(routingLabelOf(profile)), m_vm(vm), m_appState(appState) {
    // Assigned directly, not through apply, so construction emits no outputChanged; the first
    // state is read from output().
    m_output = compute(m_profile, m_routingLabel, m_appState.conn(m_profile.id));
    QObject::connect(&appState, &AppState::connsChanged, this, &ProfileCardModel::refresh);
}

QString ProfileCardModel::routingLabelOf(const VPNProfile &profile) {
    return VPNProfile::tunnelModeLabel(profile.protocolType == VPNProtocol::openVPN ? profile.openVPNTunnelMode()
                                                                                   : profile.wireGuardTunnelMode());
}

ProfileCardOutput ProfileCardModel::compute(const VPNProfile &profile, const QString &routingLabel,
                                            const std::optional<VPNConn> &conn) {
    ProfileCardOutput o;
    o.isOpenVPN = profile.protocolType == VPNProtocol::openVPN;
    o.badgeText = o.isOpenVPN ? QStringLiteral("OpenVPN") : QStringLiteral("WireGuard");
    o.name = profile.name;
    if (conn && conn->status.is(VPNStatus::Kind::connected)) {
        o.state = ProfileCardOutput::State::connected;
        o.noReply = conn->noReply;
        if (!o.noReply)
            o.trafficParts = TrafficDisplay::byteParts(conn->traffic.bytesIn, conn->traffic.bytesOut);
        o.connectedAt = conn->connectedAt;
        // With noReply set the separator shows although trafficParts was left empty; without it,
        // empty parts mean no separator.
        o.showsSeparator = o.connectedAt && (o.noReply || !o.trafficParts.isEmpty());
        return o;
    }
    if (conn && conn->status.is(VPNStatus::Kind::disconnecting)) {
        o.state = ProfileCardOutput::State::disconnecting;
        return o;
    }
    o.serverAddress = profile.serverAddress;
    o.routingLabel = routingLabel;
    if (conn && conn->status.is(VPNStatus::Kind::connecting)) {
        o.state = ProfileCardOutput::State::connecting;
        o.progressMsgs = conn->progressMsgs;
    }
    return o;
}

void ProfileCardModel::setProfile(const VPNProfile &profile) {
    if (profile == m_profile)
        return;
    // A rename alone keeps the cached label; only a new raw configuration or protocol derives it
    // again.
    if (profile.rawConfig != m_profile.rawConfig || profile.protocolType != m_profile.protocolType)
        m_routingLabel = routingLabelOf(profile);
    m_profile = profile;
    refresh();
}

void ProfileCardModel::refresh() { apply(compute(m_profile, m_routingLabel, m_appState.conn(m_profile.id))); }

void ProfileCardModel::apply(ProfileCardOutput next) {
    if (next == m_output)
        return;
    // m_output already holds the new value when the signal goes out, so a slot can compare
    // output() with previous.
    ProfileCardOutput previous = std::exchange(m_output, std::move(next));
    Q_EMIT outputChanged(previous);
}

void ProfileCardModel::connectProfile() {
    // connect() takes no profile, so the selection has to come first.
    m_vm.select(m_profile);
    m_vm.connect();
}

void ProfileCardModel::disconnectProfile() {
    if (disconnectHook)
        disconnectHook(m_profile);
    else
        VPNMgr::shared().disconnect(m_profile);
}

} // namespace tovi
