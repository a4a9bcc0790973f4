#include "ui/detail/AuthPanelMgr.h"

#include "base/Shared.h"
#include "storage/AppLogger.h"

namespace tovi {

AuthPanelMgr &AuthPanelMgr::shared() {
    return SharedInstances::get<AuthPanelMgr>([] { return std::make_unique<AuthPanelMgr>(); });
}

void AuthPanelMgr::show(const VPNProfile &profile) {
    AppLogger::warning(QStringLiteral("[AuthPanel] Credential panel is not available; ") + profile.name +
                       QStringLiteral(" not connected"));
}

} // namespace tovi
