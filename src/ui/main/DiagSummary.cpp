/*
 * Builds the line afresh on each call from live counts and keeps nothing.
 */
#include "ui/main/DiagSummary.h"

#include "app/AppState.h"
#include "storage/ProfileStorage.h"

namespace tovi {

QString mainWindowDiagSummary(MainWindowState window, qsizetype nodes, const QString &trafficDiagnostics) {
    const AppState &state = AppState::shared();
    // The free-form traffic text is filled in last, so no later arg call can replace a %1 inside
    // it.
    return QStringLiteral("window=%1 nodes=%2 profiles=%3 conns=%4 connected=%5 %6")
        .arg(rawValue(window))
        .arg(nodes)
        .arg(ProfileStorage::shared().profiles().size())
        .arg(state.conns().size())
        .arg(state.connectedCount())
        .arg(trafficDiagnostics);
}

} // namespace tovi
