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
//
// Two lists. `tunnels`: configurations of their own (ordinary profiles, and
// the hosted shared tunnel's id for a stop of every member). `hostedMembers`:
// members of the hosted shared tunnel, owed until the tunnel neither runs
// their peer nor would bring it back.
class PendingStops {
public:
    enum class List { tunnels, hostedMembers };
    static inline const QString key = QStringLiteral("tovi.pendingTunnelStops");
    static inline const QString hostedKey = QStringLiteral("tovi.pendingHostedStops");

    static QList<QUuid> all(List list = List::tunnels);
    static bool contains(const QUuid &id, List list = List::tunnels);
    static void add(const QUuid &id, List list = List::tunnels);
    // The service confirmed the stop, or the user asked for the tunnel again.
    static void remove(const QUuid &id, List list = List::tunnels);
};

} // namespace tovi
