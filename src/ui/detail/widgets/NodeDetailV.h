/*
 * Declares a page widget whose NodeDetailModel is a member held by value, so the model lives and
 * dies with the page. Beside it the class keeps pointers to the child widgets that have to be
 * reached again after construction, along with copies of some displayed data. The widget pointers
 * start out null, so a part that has not been created can be told from one that has.
 */
#pragma once

#include "nodes/HostedNode.h"
#include "ui/detail/NodeDetailModel.h"

#include <QWidget>
#include <functional>

class QLineEdit;
class QStackedWidget;
class QVBoxLayout;

namespace tovi {

class PageEscapeMonitor;

class AppState;
class ErrorBannerV;
class HostedVM;
class HoverButton;
class SuccessBannerV;

// The page of one node: header with the connection control, the banners,
// the information card with renaming, routing, and the invitation,
// approval, lock, access-control and delete areas. Escape leaves the
// rename editor, else closes the page.
class NodeDetailV : public QWidget {
    Q_OBJECT
public:
    NodeDetailV(std::function<void()> close, HostedVM &hostedVM, AppState &appState, const HostedNode &node,
                QWidget *parent = nullptr);
    // Takes the model's dependencies from the caller. Deps has no default here, so a call that
    // leaves it out resolves to the constructor above.
    NodeDetailV(std::function<void()> close, HostedVM &hostedVM, AppState &appState, const HostedNode &node,
                NodeDetailModel::Deps deps, QWidget *parent = nullptr);
    ~NodeDetailV() override;

    // The reference points into the page itself and must not be kept beyond the page's lifetime.
    NodeDetailModel &model() { return m_model; }
    bool hasKeyMonitor() const;

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void build();
    QWidget *buildInfoCard(QWidget *parent);
    QWidget *buildRoutingCard(QWidget *parent);
    QWidget *buildInvitationCard(QWidget *parent);
    QWidget *buildPendingCard(QWidget *parent);
    QWidget *buildLockCard(QWidget *parent);
    QWidget *buildACLCard(QWidget *parent);
    void sync();
    void syncACL();
    void syncRouting();
    NodeDetailModel m_model;
    PageEscapeMonitor *m_escape = nullptr;
    bool m_appeared = false;
    bool m_syncing = false;
    ErrorBannerV *m_hostedError = nullptr, *m_vpnError = nullptr;
    SuccessBannerV *m_success = nullptr;
    QStackedWidget *m_control = nullptr;
    // The empty braces set all eight slots to null, so a slot that was never filled reads as null
    // rather than as garbage.
    QWidget *m_controlPages[8] = {};
    QWidget *m_syncCancel = nullptr;
    QStackedWidget *m_title = nullptr;
    QWidget *m_nameDisplay = nullptr, *m_renameEditor = nullptr;
    QLineEdit *m_editName = nullptr;
    HoverButton *m_renameConfirm = nullptr;
    QWidget *m_routing = nullptr;
    QList<class QAbstractButton *> m_routeButtons;
    QWidget *m_portsArea = nullptr;
    QLineEdit *m_ports = nullptr;
    class QLabel *m_routeLabel = nullptr, *m_routingIcon = nullptr;
    QVBoxLayout *m_hints = nullptr;
    QStringList m_hintsShown;
    class QLabel *m_aclCount = nullptr;
    QWidget *m_aclError = nullptr;
    class QLabel *m_aclErrorText = nullptr;
    QWidget *m_aclEmpty = nullptr;
    QVBoxLayout *m_aclRows = nullptr;
    // Holds the users by value, so this list does not change by itself when the list it was filled
    // from does.
    QList<ToviAPI::ACLUser> m_aclShown;
    QLineEdit *m_aclField = nullptr;
    HoverButton *m_aclAdd = nullptr;
};

} // namespace tovi
