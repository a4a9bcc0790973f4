#include "nodes/HostedVM.h"

#include "app/AppState.h"
#include "base/Shared.h"
#include "vpn/VPNMgr.h"
#include "storage/AppLogger.h"

namespace tovi {

HostedVM &HostedVM::shared() {
    return SharedInstances::get<HostedVM>([] { return std::make_unique<HostedVM>(); });
}

QCoro::Task<bool> HostedVM::prepareHostedProfileConnect(VPNProfile profile) {
    if (!AppState::shared().isLoggedIn()) {
        AppLogger::info(QStringLiteral("[HostedVM] Not logged in; ignoring hosted profile connection: ") + profile.name);
        co_return false;
    }
    // Refreshing the profile from its node joins with the node list; the
    // stored profile is connected as it is.
    co_await VPNMgr::shared().connect(std::move(profile));
    co_return true;
}

} // namespace tovi
