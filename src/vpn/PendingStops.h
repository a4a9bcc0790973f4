#pragma once

#include <QList>
#include <QString>
#include <QUuid>

namespace tovi {

// The profiles whose tunnel the user stopped while the tunnel service had not
// yet confirmed it (On-Demand switched off in its saved configuration). Kept
// in the user defaults, so that neither a restart of the service nor one of
// the app brings back a tunnel the user turned off: the managers apply these
// stops again whenever they load the service's configurations.
class PendingStops {
public:
    static inline const QString key = QStringLiteral("tovi.pendingTunnelStops");

    static QList<QUuid> all();
    static bool contains(const QUuid &id);
    static void add(const QUuid &id);
    // The service confirmed the stop, or the user asked for the tunnel again.
    static void remove(const QUuid &id);
};

} // namespace tovi
