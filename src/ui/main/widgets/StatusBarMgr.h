#pragma once

#include "base/Clock.h"
#include "ui/main/StatusBarMenu.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tovi {

class TrafficMenuMgr;

// The tray icon, its live menu and the menu's actions. The icon tells at a
// glance whether tunnels are up, connecting, full or split. Main thread.
class StatusBarMgr : public QObject {
    Q_OBJECT
public:
    static StatusBarMgr &shared();
    StatusBarMgr();
    ~StatusBarMgr() override;

    // What the menu's actions call in the managers. Unset hooks do nothing.
    struct Hooks {
        // Connection control: connect, disconnect and the two ways to
        // disconnect everything. Until connection control lands, the app
        // wires only disconnectAllAsync (to stopping every tunnel).
        std::function<void(const VPNProfile &)> connect;
        std::function<void(const VPNProfile &)> disconnect;
        std::function<void()> disconnectAll;
        std::function<QCoro::Task<void>()> disconnectAllAsync;
        std::function<void()> connectLastUsed;
        // The OpenVPN credential panel; it connects by itself.
        std::function<void(const VPNProfile &)> showAuthPanel;
        // Refreshes a hosted profile from its node, then connects it.
        std::function<QCoro::Task<bool>(const VPNProfile &)> prepareHostedProfileConnect;
        std::function<void()> showMainWindow;
        std::function<void()> requestTermination;
        // The "Fully Quit" question; true when the user chose "Quit".
        std::function<bool()> confirmFullQuit;
    };
    Hooks hooks;

    void setup();
    bool isSetUp() const { return m_setUp; }
    void updateIconAnimation();
    void updateIcon();
    // Stops every connection, then asks the application to end.
    QCoro::Task<void> fullQuit();

    // The menu's actions.
    void _quickConnect();
    void _disconnectAll();
    void _connectProfile(const std::optional<VPNProfile> &represented);
    void _disconnectProfile(const std::optional<VPNProfile> &represented);
    void _showWindow();
    void _quit();

    void rebuildMenu();
    StatusBarMenuContent &menuContent();
    StatusBarMenuSession &menuSession();
    QMenu *menu() const { return m_menu; }
    // The traffic submenu of the last rebuild.
    TrafficMenuMgr *trafficMenu() const { return m_trafficMenu.get(); }
    QSystemTrayIcon *trayIcon() const { return m_tray; }

    // ---- icon
    int iconAnimStep() const { return m_iconAnimStep; }
    bool iconAnimating() const { return m_iconAnimTimer.isActive(); }
    const QImage &currentIcon() const { return m_icon; }
    // Our own artwork: "StatusBarIcon" and "StatusBarIconDimmed", opaque
    // where the glyph is; a null image for any other name.
    static QImage iconImage(const QString &name, int px = 64);
    // The icon for a decision; `label` is the template colour.
    static QImage renderIcon(const StatusBarModel::IconDecision &d, const QColor &label, int px = 64);
    static QColor colour(StatusBarModel::IconDecision::Colour c);

private:
    void onConnsChanged();
    void refreshIconInputs();
    void bindMenu();
    void renderMenu();
    void reserveMenuWidth();
    void scheduleClosedRebuild();
    void dispatch(int index);
    StatusBarMenuContent::Inputs menuInputs() const;

    bool m_setUp = false;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_menu = nullptr;
    QList<QAction *> m_actions;
    std::unique_ptr<StatusBarMenuContent> m_content;
    std::unique_ptr<TrafficMenuMgr> m_trafficMenu;
    std::unique_ptr<StatusBarMenuSession> m_session;
    StatusBarModel::IconStates m_iconStates;
    TimerHandle m_iconAnimTimer;
    quint64 m_iconAnimGeneration = 0;
    int m_iconAnimStep = 0;
    QImage m_icon;
    TimerHandle m_closedRebuild;
};

} // namespace tovi
