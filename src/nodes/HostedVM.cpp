#include "nodes/HostedVM.h"

#include "base/Shared.h"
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
    AppLogger::warning(QStringLiteral("[Connect] Connect control is not available; ") + profile.name + QStringLiteral(" not connected"));
    co_return false;
}

} // namespace tovi
