#pragma once

#include "storage/Events.h"

#include <QString>

namespace tovi {

// The one-line context of the memory watermark: "window=<state> nodes=<n>
// profiles=<n> conns=<n> connected=<n> " followed by the traffic history's
// own line; profiles and connections are read from the profile store and
// the session hub.
QString mainWindowDiagSummary(MainWindowState window, qsizetype nodes, const QString &trafficDiagnostics);

} // namespace tovi
