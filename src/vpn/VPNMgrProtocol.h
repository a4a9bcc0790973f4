#pragma once

#include "base/Cancellation.h"
#include "storage/VPNProfile.h"
#include "traffic/VPNTraffic.h"
#include "vpn/ConnectLease.h"
#include "vpn/VPNConn.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// What both tunnel managers publish and share: the aggregate view that
// VPNMgr and the main window observe, and the wait for the first load of the
// saved configurations. Callers name the concrete manager; this base only
// keeps the two managers' common surface in one place.
//
// Every setter emits its change signal on every assignment, even when the
// value is unchanged: observers recompute on each publication. Main thread
// only.
class VPNMgrProtocol : public QObject {
    Q_OBJECT
public:
    VPNProtocol protocolType() const { return m_protocolType; }
    VPNConnStatus status() const { return m_status; }
    const std::optional<VPNProfile> &currProfile() const { return m_currProfile; }
    const std::optional<QDateTime> &connectedAt() const { return m_connectedAt; }
    VPNTraffic traffic() const { return m_traffic; }
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }
    void setErrorMsg(std::optional<QString> message);

    // Connects an admitted profile; the outcome is published, never returned
    // or thrown.
    virtual QCoro::Task<void> connect(VPNProfile profile, ConnectLease lease) = 0;
    // A user's disconnect of one profile; starts the work and returns at once.
    virtual void requestDisconnect(const QUuid &profileId) = 0;
    // Stops every tunnel of this manager; returns once each stop was asked for.
    virtual QCoro::Task<void> disconnectAll() = 0;

    // Whether the first load of the saved configurations has finished
    // (successfully or not). Later loads set it again.
    bool initialLoadDone() const { return m_initialLoadDone; }
    // Whether a load has read what the tunnel service runs (a failed load
    // only ends the wait). Told with initialLoadDoneChanged().
    bool hasReadService() const { return m_hasReadService; }

    // Returns once the first load is done or `timeoutSeconds` have passed,
    // without saying which: read initialLoadDone() afterwards. Polls every
    // 0.1 s at most and never sleeps past the deadline. Throws
    // CancellationError only when `token` is cancelled.
    QCoro::Task<void> waitForInitialLoad(double timeoutSeconds, CancellationToken token = {});

    static constexpr double initialLoadPollInterval = 0.1;

Q_SIGNALS:
    void statusChanged();
    void currProfileChanged();
    void connectedAtChanged();
    void trafficChanged();
    void errorMsgChanged();
    void initialLoadDoneChanged();

protected:
    explicit VPNMgrProtocol(VPNProtocol protocolType, QObject *parent = nullptr);

    void setStatus(VPNConnStatus status);
    void setCurrProfile(std::optional<VPNProfile> profile);
    void setConnectedAt(std::optional<QDateTime> at);
    void setTraffic(VPNTraffic traffic);
    void setInitialLoadDone(bool done);
    // A user's stop begins, the same for both protocols. Before anything is
    // sent, the record `recordId` reads disconnecting (card, page, header,
    // tray), until the service reports the tunnel down; `owedId` is kept as a
    // stop owed (PendingStops) until the service has saved On-Demand off, so
    // that neither its return nor a restart of the app brings the tunnel back.
    static void beginUserStop(const std::optional<QUuid> &recordId, const std::optional<QUuid> &owedId);
    // The service did not answer (it hangs): what was written to it may
    // still be carried out once it reads on. A user's stop, which carries
    // On-Demand off itself, is written all the same and stays owed.
    static bool isUnanswered(const std::exception &e);
    // polkit's outcome for a start: refused, or its answer too late. A
    // start on a rebuilt configuration would only ask again.
    static bool isPermissionOutcome(const std::exception &e);
    static QString owedStopText() {
        return QStringLiteral("Stop with On-Demand off sent to the tunnel service; not yet answered, owed until it is");
    }
    // A user's stop before the service was first read: nothing is known of
    // what it runs, so every stored profile of `protocol` (and `extra`) is
    // owed a stop, each asked for by profile id.
    static void stopUnreadProfiles(VPNProtocol protocol, const QList<QUuid> &extra = {});
    // A load that read the service's configurations and statuses ends.
    void setLoadReadService() {
        m_hasReadService = true;
        setInitialLoadDone(true);
    }
    // Runs after every assignment of currProfile, before its signal.
    virtual void currProfileAssigned() {}

private:
    const VPNProtocol m_protocolType;
    VPNConnStatus m_status = VPNConnStatus::disconnected;
    std::optional<VPNProfile> m_currProfile;
    std::optional<QDateTime> m_connectedAt;
    VPNTraffic m_traffic;
    std::optional<QString> m_errorMsg;
    bool m_initialLoadDone = false;
    bool m_hasReadService = false;
};

} // namespace tovi
