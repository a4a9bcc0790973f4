#include "ui/main/DiagSummary.h"

#include "app/AppState.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficPollingMgr.h"

#include <QSet>

namespace tovi {

QString mainWindowDiagSummary(MainWindowState window) {
    const QList<VPNProfile> &profiles = ProfileStorage::shared().profiles();
    QSet<qint64> nodes;
    for (const VPNProfile &p : profiles)
        if (p.hostedNodeId)
            nodes.insert(*p.hostedNodeId);
    const AppState &state = AppState::shared();
    // "live": rates on screen (polled every second); "background": a tunnel
    // is up and polled every minute.
    const QString traffic = TrafficPollingMgr::shared().rateEpoch ? QStringLiteral("live")
                            : state.hasActiveConnection()         ? QStringLiteral("background")
                                                                  : QStringLiteral("idle");
    return QStringLiteral("window=%1 nodes=%2 profiles=%3 conns=%4 connected=%5 traffic=%6")
        .arg(rawValue(window))
        .arg(nodes.size())
        .arg(profiles.size())
        .arg(state.conns().size())
        .arg(state.connectedCount())
        .arg(traffic);
}

} // namespace tovi
