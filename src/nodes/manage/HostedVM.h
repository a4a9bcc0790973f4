#pragma once

#include "base/Cancellation.h"
#include "nodes/HostedErrorSource.h"
#include "nodes/HostedNode.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedRouteSettings.h"
#include "nodes/manage/HostedSyncState.h"
#include "storage/VPNProfile.h"
#include "ui/main/SourcedBannerError.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class HostedListRefresh;
struct HostedKeyBoundProfile;

// The saved hosted profile no longer fits its node (address, server key) or
// this device's current key.
bool needsHostedRefresh(const VPNProfile &profile, const HostedNode &node);
// A "key = value" setting of a configuration text; the key matched
// case-insensitively, the first one wins.
std::optional<QString> wgConfigValue(const QString &key, const QString &config);
bool isBoundToCurrentDeviceKey(const HostedKeyBoundProfile &bound);

// The user text of a failed node-service request.
QString hostedErrorText(const std::exception &error);

// Self-hosted nodes as the main window, the node cards and the node page
// see them: the node list with its banner, connecting a node (and waiting
// until the node has applied this device's peer), the node actions and the
// per-node route settings. The list and the waiting run only while the main
// window is visible and the user is signed in. One instance for the process;
// main thread only; tests install a recording subclass.
class HostedVM : public QObject {
    Q_OBJECT
public:
    static HostedVM &shared();
    HostedVM();
    ~HostedVM() override;

    static constexpr double syncPollInterval = 10;
    static constexpr int syncRoundLimit = 60;

    // ---- published state
    const QList<HostedNode> &nodes() const { return m_nodes; }
    void setNodes(QList<HostedNode> nodes);
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }
    // Views clear it when the user dismisses the banner.
    void setErrorMsg(std::optional<QString> msg);
    const std::optional<QString> &successMsg() const { return m_successMsg; }
    void setSuccessMsg(std::optional<QString> msg);
    const QSet<qint64> &preparingConnectNodeIds() const { return m_preparingConnectNodeIds; }
    // Node id to synced flag of the nodes that wait for their peer sync.
    const QHash<qint64, bool> &peerSyncStates() const { return m_peerSyncStates; }
    const QSet<qint64> &peerSyncNeededNodeIds() const { return m_peerSyncNeededNodeIds; }
    bool showDeploySheet() const { return m_showDeploySheet; }
    void setShowDeploySheet(bool on);
    const QList<ToviAPI::ACLUser> &aclList() const { return m_aclList; }
    void setAclList(QList<ToviAPI::ACLUser> list);
    // Bumped when per-node route settings or the stored profiles may have
    // changed, so that views read labels, hints and saved-profile tests again.
    int routeModeRev() const { return m_routeModeRev; }
    int profileStorageRev() const { return m_profileStorageRev; }

    // ---- plain state
    SourcedBannerError<HostedErrorSource> bannerError;
    // The node whose access list `aclList` holds; set by the node page.
    std::optional<qint64> aclNodeId;
    bool windowVisible() const { return m_windowVisible; }
    bool sessionLoggedIn() const { return m_sessionLoggedIn; }
    HostedSyncState syncState;
    int syncCheckCursor = 0;
    QSet<QUuid> reconcilingProfileIds;
    bool isSyncPolling() const { return m_syncTask.has_value(); }

    // ---- window, session and list
    // Stores a changed visibility and brings the refresh and the waiting in line.
    void setWindowVisible(bool visible);
    virtual void reloadNodes();
    // Made on first use; its functions hold this object only weakly.
    HostedListRefresh &listRefresh();
    QCoro::Task<void> loadNodes(bool silent, std::function<bool()> isCurrent);
    // `generation`: the one the request took when it started; none issues one.
    void handleRequestFailure(const std::exception &error, const HostedErrorSource &source,
                              std::optional<qint64> generation);
    void handleRequestFailure(std::exception_ptr error, const HostedErrorSource &source,
                              std::optional<qint64> generation);
    // Copies bannerError's message into errorMsg when they differ.
    void syncErrorMsg();
    QCoro::Task<void> applyLoadedNodes(QList<HostedNode> nodes, qint64 generation, std::function<bool()> isCurrent);
    bool hasSavedProfile(qint64 nodeId) const;

    // ---- connect and peer sync
    void connectNode(const HostedNode &node);
    void beginPeerSync(qint64 nodeId, std::optional<QSet<QUuid>> baseline);
    bool hasOtherHostedFullTunnel(qint64 excludingNode) const;
    void startSyncPollingIfNeeded();
    void clearPeerSync(qint64 nodeId, std::optional<QUuid> intent = std::nullopt);
    void stopSyncPollingIfIdle();

    // ---- node actions
    void addACLUser(const QString &uid);
    void removeACLUser(const QString &uid);
    void respondInvite(const HostedNode &node, bool accept);
    void approveNode(const HostedNode &node);
    void renameNode(qint64 id, const QString &name);
    void deleteNode(qint64 id);
    void toggleLock(qint64 id);

    // ---- route settings
    void setRouteMode(HostedRouteMode mode, const HostedNode &node);
    void setCustomPorts(const QString &text, const HostedNode &node);
    static QList<int> customPorts(qint64 nodeId) { return hostedCustomPorts(nodeId); }
    static QString customPortsText(qint64 nodeId) { return hostedCustomPortsText(nodeId); }
    static QString routeLabel(qint64 nodeId) { return hostedRouteLabel(nodeId); }
    static QStringList sshAccessHints(qint64 nodeId) { return hostedSSHAccessHints(nodeId); }

    // Every way of connecting a saved hosted profile: registers it anew first
    // when its node or the device key changed, then hands it to the
    // connection flow; true when that connect was started.
    virtual QCoro::Task<bool> prepareHostedProfileConnect(VPNProfile profile);

    // ---- profile refresh
    // One refresh registration per node and hosted session; every caller in
    // that time waits for the same one.
    struct RefreshKey {
        qint64 nodeId = 0;
        qint64 session = 0;
        bool operator==(const RefreshKey &) const = default;
    };
    struct RefreshEntry;
    static QHash<RefreshKey, std::shared_ptr<RefreshEntry>> &refreshTasks();
    // The node's profile registered anew and bound to the key it registered;
    // none while the node has not applied the peer.
    static QCoro::Task<std::optional<HostedKeyBoundProfile>> registerForProfileRefresh(HostedNode node);
    static QCoro::Task<std::optional<HostedKeyBoundProfile>> performRefreshRegistration(HostedNode node,
                                                                                          qint64 token);

protected:
    // Registers anew every saved hosted profile whose node or device key changed.
    virtual QCoro::Task<void> refreshSavedHostedProfiles(QList<HostedNode> nodes, std::function<bool()> isCurrent);

Q_SIGNALS:
    void nodesChanged();
    void isLoadingChanged();
    void errorMsgChanged();
    void successMsgChanged();
    void preparingConnectNodeIdsChanged();
    void peerSyncStatesChanged();
    void peerSyncNeededNodeIdsChanged();
    void showDeploySheetChanged(bool shown);
    void aclListChanged();
    void routeModeRevChanged();
    void profileStorageRevChanged();

private:
    void subscribeToSession();
    void sessionChanged(bool loggedIn);
    void signOutReset();
    void setLoading(bool on);
    void setListLoading(bool on);
    void updateLoading();
    void setPeerSyncState(qint64 nodeId, std::optional<bool> synced);
    void reloadPeerSyncNeeded();
    void bumpRouteModeRev();
    void bumpProfileStorageRev();
    void cancelSyncTask();
    bool isSessionActive() const { return m_windowVisible && m_sessionLoggedIn; }
    bool someNodeUnsynced() const;

    static QCoro::Task<void> connectTask(QPointer<HostedVM> self, HostedNode node, bool sshOnly, qint64 generation);
    static QCoro::Task<void> runSyncPolling(QPointer<HostedVM> self, QUuid owner, CancellationToken token);
    static QCoro::Task<bool> checkPeerSyncRound(QPointer<HostedVM> self, QUuid owner, CancellationToken token);
    static void syncTimeout(QPointer<HostedVM> self, const QUuid &owner);
    std::optional<QSet<QUuid>> completePeerSync(const HostedSyncState::Request &request);
    bool isSyncRequestWanted(const HostedSyncState::Request &request, const CancellationToken &token) const;
    void finishSyncPolling(const QUuid &owner);

    // One node-service request of an action, with its source and effects.
    qint64 issueActionGeneration();
    template <class T>
    void runAction(HostedErrorSource source, qint64 generation, std::function<QCoro::Task<T>()> request,
                   std::function<void(HostedVM *, const T &)> onSuccess);

    QList<HostedNode> m_nodes;
    bool m_isLoading = false;
    bool m_listLoading = false;
    std::optional<QString> m_errorMsg;
    std::optional<QString> m_successMsg;
    QSet<qint64> m_preparingConnectNodeIds;
    QHash<qint64, bool> m_peerSyncStates;
    QSet<qint64> m_peerSyncNeededNodeIds;
    bool m_showDeploySheet = false;
    QList<ToviAPI::ACLUser> m_aclList;
    int m_routeModeRev = 0;
    int m_profileStorageRev = 0;
    bool m_windowVisible = false;
    bool m_sessionLoggedIn = false;
    std::unique_ptr<HostedListRefresh> m_listRefresh;
    std::optional<CancellationSource> m_syncTask;
};

inline size_t qHash(const HostedVM::RefreshKey &key, size_t seed = 0) {
    return qHashMulti(seed, key.nodeId, key.session);
}

} // namespace tovi
