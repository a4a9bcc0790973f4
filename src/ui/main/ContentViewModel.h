#pragma once

#include "base/Clock.h"
#include "nodes/HostedNode.h"
#include "ui/main/ConnectionListModel.h"
#include "ui/main/MainVM.h"

#include <QObject>
#include <QUuid>
#include <optional>

namespace tovi {

class AppState;
class HostedVM;

// The main window's page state and the rules behind its header, banners,
// content area, list, account blocks and footer. The widgets of
// ContentView bind to it. Main thread only.
class ContentViewModel : public QObject {
    Q_OBJECT
public:
    ContentViewModel(MainVMDeps deps, HostedVM &hosted, QObject *parent = nullptr);
    ~ContentViewModel() override;

    MainVM &vm() { return *m_vm; }
    HostedVM &hostedVM() { return m_hosted; }

    // ---- pages
    bool showAbout() const { return m_showAbout; }
    bool showMyInfo() const { return m_showMyInfo; }
    bool showProfileDetail() const { return m_showProfileDetail && m_detailProfile; }
    const std::optional<VPNProfile> &detailProfile() const { return m_detailProfile; }
    bool showNodeDetail() const { return m_showNodeDetail && m_detailNode; }
    const std::optional<HostedNode> &detailNode() const { return m_detailNode; }
    bool showLoginSheet() const { return m_showLoginSheet; }
    const std::optional<QUuid> &lastAboutRequestID() const { return m_lastAboutRequestID; }
    // The list page is hidden while another page covers it.
    bool listPageVisible() const { return !m_showAbout && !showProfileDetail() && !showNodeDetail(); }

    void showAboutPage();
    void setShowAbout(bool on);
    // A null id stands for a request without one: it always opens the page.
    void handleShowAbout(const QUuid &requestID);
    void handleLoginChange(bool loggedIn);
    void setShowMyInfo(bool on);
    void setShowLoginSheet(bool on);
    void openProfileDetail(const VPNProfile &profile);
    void setShowProfileDetail(bool on);
    void openNodeDetail(const HostedNode &node);
    void setShowNodeDetail(bool on);

    // ---- header
    enum class StatusHue { green, yellow, red, gray };
    static StatusHue statusColor(const AppState &state);
    static QString statusText(const AppState &state);
    // False until the tunnel service has first answered: the header states
    // no status and the content area waits, as nothing is known yet.
    static bool serviceStateKnown();
    // False until the tunnel managers have read what the service runs (or
    // it is away): before, the list would show running tunnels as down, and
    // a resting pointer would hold that.
    bool tunnelsRead() const;
    // Why the Login buttons are off (shown as their tool tip); none while
    // signing in is possible.
    static std::optional<QString> signInOffReason();
    void refreshNodeList();

    // ---- banners, top to bottom
    struct Banner {
        enum class Kind { mainWarning, mainError, hostedError, hostedSuccess, cloudSync, systemExtension };
        Kind kind;
        QString message;
        std::optional<QString> detail;
        QString actionLabel; // warnings only
        bool operator==(const Banner &) const = default;
    };
    QList<Banner> banners() const;
    // The banner's action (warnings) or its dismissal (the others).
    void bannerAction(Banner::Kind kind);

    // ---- content area
    enum class ContentMode { pairing, account, loading, list };
    ContentMode contentMode() const;

    // ---- connection list
    ConnectionListModel &listModel() { return m_listModel; }
    void recomputeList();
    bool listIsEmpty() const { return m_listModel.rowCount() == 0; }
    // The profile of the Quick Connect card, while nothing is known to be active.
    std::optional<VPNProfile> quickConnectProfile() const;
    void quickConnect(const VPNProfile &profile);
    void tapItem(const ListItem &item);

    // ---- list hold
    // While the pointer is over the list, however long it rests there, the
    // rows keep their order and the traffic panel and Quick Connect card
    // their places, so a click lands on what it was aimed at. Rows still
    // show their new state in place; rows that go are dropped and new ones
    // join at the end. The full order comes when the pointer leaves or the
    // list is hidden.
    bool listHeld() const { return m_listHeld; }
    // The pointer entered, moved or clicked over the list.
    void listPointerActive();
    void listPointerLeft();
    // The held Quick Connect card no longer offers what it says (a tunnel is
    // up, or its profile is no longer the last used): its place is kept, but
    // nothing is drawn there.
    bool quickConnectInert() const { return m_quickConnectInert; }

    // ---- account blocks
    const QList<TwoFAEntry> &twoFAEntries() const { return m_twoFAEntries; }
    bool isLoadingFiles() const { return m_isLoadingFiles; }
    void loadTwoFAEntries(bool force);
    void copyVaultId();
    void logout();
    void manageCloudSync();

    // ---- footer
    bool launchAtLogin() const { return m_launchAtLogin; }
    void setLaunchAtLogin(bool on);
    bool showQuitConfirm() const { return m_showQuitConfirm; }
    void setShowQuitConfirm(bool on);
    // "Quit" in the confirmation: lets the termination through, then runs
    // the full quit.
    void confirmFullQuit();
    std::function<void()> fullQuit; // the status bar's full quit

Q_SIGNALS:
    void pagesChanged();
    void headerChanged();
    void bannersChanged();
    void contentModeChanged();
    void quickConnectChanged();
    // The traffic panel keeps its place (shown or not) while held.
    void listHeldChanged(bool held);
    // A row the user just added (by an import) is to be scrolled into view.
    void revealItem(const QString &itemId);
    void twoFAChanged();
    void footerChanged();

private:
    void scheduleRecompute();
    void updateQuickConnect();
    void releaseListHold();
    QList<ListRow> inHeldOrder(const QList<ListRow> &next) const;
    void revealPending();

    HostedVM &m_hosted;
    std::unique_ptr<MainVM> m_vm;
    MainVMDeps m_deps;
    ConnectionListSorter m_sorter;
    ConnectionListModel m_listModel;
    bool m_recomputePending = false;
    std::optional<VPNProfile> m_quickConnect;
    bool m_quickConnectInert = false;
    bool m_listHeld = false;
    QString m_pendingReveal;

    bool m_launchAtLogin = false;
    bool m_showAbout = false;
    bool m_showMyInfo = false;
    bool m_showProfileDetail = false;
    std::optional<VPNProfile> m_detailProfile;
    bool m_showNodeDetail = false;
    std::optional<HostedNode> m_detailNode;
    bool m_showQuitConfirm = false;
    std::optional<QUuid> m_lastAboutRequestID;
    bool m_showLoginSheet = false;
    QList<TwoFAEntry> m_twoFAEntries;
    bool m_isLoadingFiles = false;
};

} // namespace tovi
