/*
 * Stores what the tunnel managers publish and carries out the steps their user stops share. Each
 * setter stores first and signals second, so a slot that reads the getter sees the new value.
 * Stops are recorded in PendingStops before the status changes or the service is asked. The wait
 * for the first load watches the flag that setInitialLoadDone() sets.
 */
#include "vpn/VPNMgrProtocol.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "vpn/PendingStops.h"

#include <algorithm>

namespace tovi {

VPNMgrProtocol::VPNMgrProtocol(VPNProtocol protocolType, QObject *parent)
    : QObject(parent), m_protocolType(protocolType) {}

void VPNMgrProtocol::setStatus(VPNConnStatus status)
{
    m_status = status;
    Q_EMIT statusChanged();
}

void VPNMgrProtocol::setCurrProfile(std::optional<VPNProfile> profile)
{
    m_currProfile = std::move(profile);
    currProfileAssigned();
    Q_EMIT currProfileChanged();
}

void VPNMgrProtocol::setConnectedAt(std::optional<QDateTime> at)
{
    m_connectedAt = std::move(at);
    Q_EMIT connectedAtChanged();
}

void VPNMgrProtocol::setTraffic(VPNTraffic traffic)
{
    m_traffic = traffic;
    Q_EMIT trafficChanged();
}

void VPNMgrProtocol::setErrorMsg(std::optional<QString> message)
{
    m_errorMsg = std::move(message);
    Q_EMIT errorMsgChanged();
}

void VPNMgrProtocol::setInitialLoadDone(bool done)
{
    m_initialLoadDone = done;
    Q_EMIT initialLoadDoneChanged();
}

void VPNMgrProtocol::beginUserStop(const std::optional<QUuid> &recordId, const std::optional<QUuid> &owedId)
{
    // The two ids are independent: either may be absent, and its step is then skipped.
    if (owedId)
        PendingStops::add(*owedId);
    if (recordId)
        AppState::shared().updateStatus(VPNStatus::disconnecting(), *recordId);
}

bool VPNMgrProtocol::isUnanswered(const std::exception &e)
{
    // A different exception type gives a null pointer here, and so false. The domain is compared
    // too, because a code only has meaning within its domain.
    const auto *err = dynamic_cast<const Error *>(&e);
    return err && err->domain() == QLatin1String(vpnerr::domain) && err->code() == vpnerr::serviceUnavailable;
}

bool VPNMgrProtocol::isPermissionOutcome(const std::exception &e)
{
    const auto *err = dynamic_cast<const Error *>(&e);
    return err && err->domain() == QLatin1String(vpnerr::domain) &&
           (err->code() == vpnerr::permissionDenied || err->code() == vpnerr::permissionTimedOut);
}

void VPNMgrProtocol::stopUnreadProfiles(VPNProtocol protocol, const QList<QUuid> &extra)
{
    QList<QUuid> ids = extra;
    // A self-hosted node runs in the shared tunnel, which `extra` names.
    for (const VPNProfile &p : ProfileStorage::shared().profiles())
        if (p.protocolType == protocol && !p.hostedNodeId)
            ids.append(p.id);
    for (const QUuid &id : std::as_const(ids)) {
        // Recorded before it is asked for, so the stop is already owed if the request gets no
        // answer.
        PendingStops::add(id);
        VpnPreferences::shared().stopProfileForUser(id);
    }
}

QCoro::Task<void> VPNMgrProtocol::waitForInitialLoad(double timeoutSeconds, CancellationToken token)
{
    Clock &clock = Clock::shared();
    const double deadline = clock.monotonicSeconds() + timeoutSeconds;
    token.throwIfCancelled();
    // Polled rather than woken: a load may finish on any path, and the wait
    // must also end at its deadline when none does.
    while (!m_initialLoadDone) {
        const double now = clock.monotonicSeconds();
        if (now >= deadline)
            break;
        // The last sleep is cut to the time left: a timeout of 0.25 s sleeps about 0.1, 0.1 and
        // 0.05 s. A zero timeout does not sleep.
        co_await clock.sleep(std::min(initialLoadPollInterval, deadline - now), token);
    }
    // A cancellation that came in as the load finished or the deadline passed still throws.
    token.throwIfCancelled();
}

} // namespace tovi
