#pragma once

#include "base/Cancellation.h"
#include "nodes/HostedNode.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedRouteSettings.h"
#include "ui/detail/NodeCardModel.h"
#include "vpn/VPNConn.h"

#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class AppState;
class HostedVM;
class VPNMgr;

// The node page's state: what it shows of one node, the rename editor, the
// route settings, the access-list load and the actions that close the page.
class NodeDetailModel : public QObject {
    Q_OBJECT
public:
    // What the page calls outside itself. live() binds the shared services.
    struct Deps {
        std::function<QCoro::Task<QList<ToviAPI::ACLUser>>(qint64 nodeId, CancellationToken)> listACL;
        std::function<void(const VPNProfile &)> disconnect;
        static Deps live();
    };
    enum class Control { disconnect, syncing, connecting, disconnecting, preparing, none, connect, add };

    NodeDetailModel(const HostedNode &node, std::function<void()> close, HostedVM &vm, AppState &appState,
                    VPNMgr &vpnMgr, Deps deps = Deps::live(), QObject *parent = nullptr);
    ~NodeDetailModel() override;

    const HostedNode &node() const { return m_node; }
    HostedVM &hostedVM() const { return m_vm; }

    // ---- page state
    bool isRenaming() const { return m_isRenaming; }
    const QString &editName() const { return m_editName; }
    void setEditName(const QString &t);
    const QString &customPortsDraft() const { return m_customPortsDraft; }
    const QString &newACLUid() const { return m_newACLUid; }
    void setNewACLUid(const QString &t);
    const std::optional<QString> &aclErrorMsg() const { return m_aclErrorMsg; }
    bool isLoadingACL() const { return m_aclTask.has_value(); }

    // ---- rules
    // The header's control, and whether the routing controls are locked.
    static Control controlFor(const HostedNode &node, const NodeState &s);
    static bool isBusy(const NodeState &s);
    static bool routingDisabled(const NodeState &s) { return s.connected() || isBusy(s); }
    NodeState state() const;
    std::optional<VPNConn> conn() const;
    bool isOwner() const;
    bool isPeerSyncing() const;
    bool isPreparingSync() const;
    bool isBusy() const;
    bool routingDisabled() const;
    bool isSSHOnly() const;
    Control control() const;
    bool syncCancelShown() const { return control() == Control::syncing && isPeerSyncing(); }
    bool showsInvitation() const { return m_node.isInvite; }
    bool showsRouting() const { return !m_node.isInvite && !m_node.isOfficial(); }
    bool showsPendingApproval() const;
    bool showsLock() const;
    bool showsAccessControl() const;
    bool showsDelete() const { return showsAccessControl(); }
    bool showsRenameButton() const { return isOwner() && !m_node.isOfficial(); }
    bool isLocked() const { return m_node.status == QLatin1String("locked"); }
    QString serverText() const;
    QString locationText() const;
    // The banners: at most one error shows, the hosted one first.
    std::optional<QString> hostedError() const;
    std::optional<QString> vpnError() const;
    std::optional<QString> successMsg() const;
    bool addEnabled() const;
    static QString aclErrorText(const std::exception &error);

    // ---- lifecycle
    // The page came on screen: ports field from storage, the access list loaded.
    void appear();
    // The page left the screen: the access-list load stops.
    void disappear();
    // The page is on screen again: a load its leaving cut short runs anew.
    void reappear();
    void loadACL();
    // Escape: leaves the editor, or closes the page.
    void escape();
    // The Back button: closes the page, renaming or not.
    void close();

    // ---- actions
    void startRename();
    void cancelRename();
    void commitRename();
    void setRouteMode(HostedRouteMode mode);
    void editCustomPorts(const QString &text);
    void connectNode();
    void disconnectNode();
    void cancelSync();
    void addACLUser();
    void removeACLUser(const QString &uid);
    void accept();
    void decline();
    void approve();
    void reject();
    void toggleLock();
    void deleteNode();
    void dismissHostedError();
    void dismissVpnError();
    void dismissSuccess();

Q_SIGNALS:
    // Any of the above may have changed.
    void changed();

private:
    static QCoro::Task<void> runLoadACL(QPointer<NodeDetailModel> self, qint64 nodeId, std::optional<qint64> token,
                                       CancellationToken cancel);
    void aclLoadEnded();
    void emitChanged() { Q_EMIT changed(); }
    void nodesChanged();
    void aclListReplaced();
    HostedNode m_node;
    std::function<void()> m_close;
    HostedVM &m_vm;
    AppState &m_appState;
    VPNMgr &m_vpnMgr;
    Deps m_deps;
    bool m_isRenaming = false;
    bool m_closed = false;
    QString m_editName;
    QString m_customPortsDraft;
    QString m_newACLUid;
    std::optional<CancellationSource> m_aclTask; // while a load runs
    bool m_aclCutShort = false;
    std::optional<QString> m_aclErrorMsg;
};

} // namespace tovi
