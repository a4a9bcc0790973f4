#pragma once

#include "nodes/HostedErrorSource.h"
#include "nodes/HostedListRefresh.h"
#include "nodes/HostedNode.h"
#include "storage/VPNProfile.h"
#include "ui/main/SourcedBannerError.h"

#include <QList>
#include <QObject>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Self-hosted nodes as the app's screens and commands see them: the node
// list, its banner and the window-visibility switch of its periodic refresh.
// Main thread only; tests install a recording subclass.
class HostedVM : public QObject {
    Q_OBJECT
public:
    static HostedVM &shared();
    ~HostedVM() override;

    const QList<HostedNode> &nodes() const { return m_nodes; }
    void setNodes(QList<HostedNode> nodes);
    bool isLoading() const { return m_isLoading; }
    void setLoading(bool on);
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }
    const std::optional<QString> &successMsg() const { return m_successMsg; }
    void setSuccessMsg(std::optional<QString> msg);
    bool showDeploySheet() const { return m_showDeploySheet; }
    void setShowDeploySheet(bool on);

    SourcedBannerError<HostedErrorSource> bannerError;
    // Copies bannerError's message into errorMsg when they differ.
    void syncErrorMsg();

    // Set by the window manager, only on change, then reloadNodes().
    bool windowVisible = false;
    // Runs the list's periodic refresh while the window is visible and the
    // user is signed in; otherwise stops it.
    virtual void reloadNodes() {}
    // Made on first use; its functions hold this object only weakly.
    HostedListRefresh &listRefresh();

    // Refreshes a hosted profile when needed and hands it to the connection
    // flow; true when a connect was started.
    virtual QCoro::Task<bool> prepareHostedProfileConnect(VPNProfile profile);

Q_SIGNALS:
    void nodesChanged();
    void isLoadingChanged();
    void errorMsgChanged();
    void successMsgChanged();
    void showDeploySheetChanged(bool shown);

private:
    QList<HostedNode> m_nodes;
    bool m_isLoading = false;
    std::optional<QString> m_errorMsg;
    std::optional<QString> m_successMsg;
    bool m_showDeploySheet = false;
    std::unique_ptr<HostedListRefresh> m_listRefresh;
};

} // namespace tovi
