#pragma once

#include "traffic/VPNTraffic.h"
#include "vpn/VPNConn.h"

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>
#include <map>
#include <memory>

class QAction;
class QMenu;

namespace tovi {

// The "Traffic Statistics" submenu of the tray menu: a row for all
// connections and one per connection, each opening the session total and,
// per period, the bytes of recent time buckets. It fills only what is open,
// and an item once shown stays shown while the manager lives.
//
// The tray menu makes one manager each time it builds its menu, adds menu()
// under its "Traffic Statistics" item, sets `tracking` while its menu is open
// and calls update() with AppState's records when it opens, when the records
// change and on each refresh of the poller.
//
// Plain titles only: tray menus are often exported over D-Bus (dbusmenu),
// which carries each item as one plain label (TrafficMenuLayout::
// exportedLabel). There a title shows as its text with the tab as a gap
// before the last cell, a disabled line greyed, the status dot as the item's
// icon; QMenu itself draws the cell after the tab as a right-aligned column.
class TrafficMenuMgr : public QObject {
    Q_OBJECT
public:
    TrafficMenuMgr(const QList<VPNConn> &conns, std::function<double()> clock = {}, QObject *parent = nullptr);
    ~TrafficMenuMgr() override;

    QMenu *menu() const { return m_menu.get(); }
    void update(const QHash<QUuid, VPNConn> &conns);
    bool tracking = false;
    // The tray menu closed: nothing of ours is open any more.
    void menuClosed() { m_openMenus.clear(); }

    struct StatusImage {
        QIcon icon;
        QString description;
    };
    // Green dot when connected, yellow when connecting, else an outline.
    static const StatusImage &statusImage(bool connected, bool connecting);
    struct RowTitle {
        QString text; // "&" escaped, ready for QAction::setText
        bool dimmed = false;
    };
    static RowTitle rowTitle(const QStringList &parts, bool dimmed);
    // Sets an action's text and shows a dimmed title as a disabled item.
    static void apply(QAction *action, const RowTitle &title);

    // Read-outs for tests and diagnostics.
    QAction *totalRow() const;
    QAction *connectionRow(const QUuid &id) const;
    QAction *totalLine(QAction *row) const;
    QAction *periodItem(QAction *row, VPNTrafficStats::Period p) const;
    QList<QAction *> bucketItems(QAction *row, VPNTrafficStats::Period p) const;
    QList<double> summaryStops(QAction *row) const;
    double periodStop(QAction *row, VPNTrafficStats::Period p) const;

    // Handlers of the submenus' aboutToShow and aboutToHide.
    void menuWillOpen(QMenu *m);
    void menuDidClose(QMenu *m);

private:
    struct Rows;
    std::unique_ptr<Rows> makeRows(const QString &title, QMenu *parent);
    // "<name> · <protocol>" of a connection's row.
    static QString connTitle(const VPNConn &conn);
    void render(Rows &rows, const QList<VPNTrafficStats> &sessions, double now);
    Rows *rowsOf(QAction *row) const;
    double textWidth(const QString &text) const;

    std::unique_ptr<QMenu> m_menu;
    QSet<QMenu *> m_openMenus;
    QSet<QAction *> m_revealed;
    QHash<QUuid, VPNConn> m_latestConns;
    std::function<double()> m_clock;
    std::unique_ptr<Rows> m_totalRows;
    std::map<QUuid, std::unique_ptr<Rows>> m_nodeRows;
    QDateTime m_epoch;
};

} // namespace tovi
