#include "nodes/HostedVM.h"

#include "base/Shared.h"
#include "storage/AppLogger.h"

namespace tovi {

HostedVM &HostedVM::shared() {
    return SharedInstances::get<HostedVM>([] { return std::make_unique<HostedVM>(); });
}

QCoro::Task<bool> HostedVM::prepareHostedProfileConnect(VPNProfile profile) {
    AppLogger::warning(QStringLiteral("[Connect] Connect control is not available; ") + profile.name + QStringLiteral(" not connected"));
    co_return false;
}

} // namespace tovi
