#include "nodes/HostedVM.h"

#include "app/AppState.h"
#include "base/Shared.h"
#include "vpn/VPNMgr.h"
#include "storage/AppLogger.h"

namespace tovi {

void HostedListRefresh::enqueueLoad(bool) {
    if (session)
        ++enqueuedLoads;
}

HostedVM &HostedVM::shared() {
    return SharedInstances::get<HostedVM>([] { return std::make_unique<HostedVM>(); });
}

void HostedVM::setNodes(QList<HostedNode> nodes) {
    if (nodes == m_nodes)
        return;
    m_nodes = std::move(nodes);
    Q_EMIT nodesChanged();
}

void HostedVM::setLoading(bool on) {
    if (on == m_isLoading)
        return;
    m_isLoading = on;
    Q_EMIT isLoadingChanged();
}

void HostedVM::setSuccessMsg(std::optional<QString> msg) {
    if (msg == m_successMsg)
        return;
    m_successMsg = std::move(msg);
    Q_EMIT successMsgChanged();
}

void HostedVM::setShowDeploySheet(bool on) {
    if (on == m_showDeploySheet)
        return;
    m_showDeploySheet = on;
    Q_EMIT showDeploySheetChanged(on);
}

void HostedVM::syncErrorMsg() {
    if (mirrorBannerMessage(bannerError.message, m_errorMsg))
        Q_EMIT errorMsgChanged();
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
