#pragma once

#include "ui/main/StatusBarModel.h"

#include <QObject>
#include <QPointer>
#include <functional>

namespace tovi {

// The live lines of the tray menu. Rebuilt from scratch before the menu
// shows; while it is open, rendered in place (titles, actions, flags) so the
// lines keep their places. The "Traffic Statistics" line's submenu is the
// traffic statistics' own TrafficMenuMgr, which the tray binds to it.
class StatusBarMenuContent : public QObject {
    Q_OBJECT
public:
    using Conns = QHash<QUuid, VPNConn>;
    struct Inputs {
        QList<VPNProfile> stored;
        Conns conns;
        bool loggedIn = false;
        std::optional<QString> lastUsedId;
        std::optional<VPNProfile> lastUsedProfile;
    };

    explicit StatusBarMenuContent(std::function<double()> clock = StatusBarModel::trafficClockNow,
                                  QObject *parent = nullptr);

    const QList<StatusBarModel::MenuItem> &items() const { return m_items; }
    bool trafficSummaryRevealed() const { return m_trafficSummaryRevealed; }

    void rebuild(const Inputs &in);
    // Profile lines, traffic lines and header from `conns`, in place.
    void render(const Conns &conns, const std::optional<VPNProfile> &lastUsedProfile);
    void refreshTrafficSummary(const Conns &conns);

Q_SIGNALS:
    // The list of lines changed (rebuild) or only their contents (render).
    void rebuilt();
    void rendered();

private:
    void addTrafficItems(const Conns &conns);
    std::function<double()> m_clock;
    QList<StatusBarModel::MenuItem> m_items;
    bool m_trafficSummaryRevealed = false;
};

// One opening of the tray menu: holds the traffic poller's menu-owner token
// (rates every second) and re-renders on every connection change and
// poller refresh. The token is the guard against interleaving: every handler
// checks it, and open() re-checks after each call that could re-enter.
class StatusBarMenuSession : public QObject {
    Q_OBJECT
public:
    using Conns = QHash<QUuid, VPNConn>;
    using Render = std::function<void(const Conns &)>;
    StatusBarMenuSession(std::function<Conns()> current, std::function<void()> didClose, QObject *parent = nullptr);
    ~StatusBarMenuSession() override;

    void open(QObject *menu, Render render);
    void close();

    const std::optional<QUuid> &owner() const { return m_owner; }
    QObject *menu() const { return m_menu; }
    const Conns &latest() const { return m_latest; }

private:
    void disconnectAll();
    std::function<Conns()> m_current;
    std::function<void()> m_didClose;
    QPointer<QObject> m_menu;
    std::optional<QUuid> m_owner;
    Conns m_latest;
    QMetaObject::Connection m_subscription;
    QMetaObject::Connection m_refreshSubscription;
    Render m_render;
};

} // namespace tovi
