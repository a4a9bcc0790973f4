#include "nodes/HostedVM.h"

#include "app/AppState.h"
#include "base/Shared.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "vpn/VPNMgr.h"
#include "storage/AppLogger.h"

#include <QPointer>

namespace tovi {

HostedVM &HostedVM::shared() {
    return SharedInstances::get<HostedVM>([] { return std::make_unique<HostedVM>(); });
}

HostedVM::~HostedVM() = default;

HostedListRefresh &HostedVM::listRefresh() {
    if (m_listRefresh)
        return *m_listRefresh;
    QPointer<HostedVM> self(this);
    auto currentSession = []() -> std::optional<qint64> { return HostedPeerRegistry::shared().sessionToken(); };
    auto load = [self](bool silent, std::function<bool()> isCurrent) -> QCoro::Task<void> {
        if (!self || !isCurrent())
            co_return;
        try {
            QList<HostedNode> nodes = co_await ToviAPI::shared().listNodes();
            if (self && isCurrent())
                self->setNodes(std::move(nodes));
        } catch (const CancellationError &) {
        } catch (const std::exception &e) {
            if (!self || !isCurrent())
                co_return;
            AppLogger::warning(QStringLiteral("[HostedVM] Node refresh failed: ") + errDesc(e));
            if (!silent) {
                const auto *apiError = dynamic_cast<const ToviAPI::ToviAPIError *>(&e);
                const auto *error = dynamic_cast<const Error *>(&e);
                self->bannerError.record(apiError ? apiError->errorDescription()
                                                  : error ? error->message() : QString::fromUtf8(e.what()),
                                         HostedErrorSource::nodeList());
                self->syncErrorMsg();
            }
        }
    };
    auto loading = [self](bool on) {
        if (self)
            self->setLoading(on);
    };
    m_listRefresh = std::make_unique<HostedListRefresh>(currentSession, load, loading);
    return *m_listRefresh;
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
