#pragma once

#include "storage/Events.h"

#include <QString>

namespace tovi {

// The one-line context of the memory watermark: "window=<state> nodes=<n>
// profiles=<n> conns=<n> connected=<n> traffic=<idle|background|live>",
// read from the profile store, the session hub and the traffic poller.
// Hosted nodes are counted by the distinct node ids of the profiles.
QString mainWindowDiagSummary(MainWindowState window);

} // namespace tovi
