/*
 * Builds a tree of traffic menus once, then rewrites it in place from connection snapshots. The
 * constructor lays out hidden rows with makeRows(), and update() hands each row its sessions and
 * one shared clock reading for render(). Two sets steer the rendering: m_openMenus, kept by the
 * submenus' show and hide signals, limits the work to what is on screen, and m_revealed remembers
 * actions that have had something to show, so they stay visible afterwards. Opening a submenu
 * while tracking is on runs update() again on the last snapshot, which fills the newly opened
 * level.
 */
#include "traffic/widgets/TrafficMenuMgr.h"

#include "base/Clock.h"
#include "traffic/TrafficDisplay.h"
#include "traffic/TrafficMenuLayout.h"

#include <QAction>
#include <QCollator>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <cmath>

namespace tovi {

using Period = VPNTrafficStats::Period;
namespace L = TrafficMenuLayout;

// The menus and actions are raw pointers because their Qt parents own them; a Rows only points
// into the tree under m_menu.
struct TrafficMenuMgr::Rows {
    QAction *item = nullptr;
    QMenu *submenu = nullptr;
    QAction *total = nullptr;
    QList<double> summaryStops;
    struct PeriodRows {
        QAction *item = nullptr;
        QMenu *submenu = nullptr;
        QList<QAction *> entries; // newest first
    };
    std::map<Period, PeriodRows> periods;
    // Widest time and value texts rendered so far for a period. They only grow, so a shorter text
    // later does not lower periodStop().
    std::map<Period, double> segmentLeftWidth;
    std::map<Period, double> segmentValueWidth;
};

namespace {

const QString kPlaceholder = QStringLiteral("—");

// The menu font; widths are measured in it as whole pixels.
QFont menuDigitFont() {
    static const QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    return font;
}

// The pixmap has 32 device pixels at ratio 2, so drawing uses 16 by 16 units and the 10-unit
// circle at offset 3 is centred. The ratio is set before the painter opens, because the painter
// takes its scale from it.
QIcon dot(const QColor &color, bool filled) {
    QPixmap pm(QSize(32, 32));
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(3, 3, 10, 10);
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    } else {
        p.setPen(QPen(color, 1.5));
        p.setBrush(Qt::NoBrush);
        // Half of the 1.5 pen lies outside the path, so the inset of 0.75 gives an outer diameter
        // of 8.5 + 1.5 = 10, the same as the filled dot.
        p.drawEllipse(r.adjusted(0.75, 0.75, -0.75, -0.75));
        return QIcon(pm);
    }
    p.drawEllipse(r);
    return QIcon(pm);
}

void setPlaceholder(QAction *a) {
    a->setText(kPlaceholder);
}

} // namespace

// Rows are made only for connections that are connected or connecting now. One that comes up later
// gets no row here, but update() still counts it in the total.
TrafficMenuMgr::TrafficMenuMgr(const QList<VPNConn> &conns, std::function<double()> clock, QObject *parent)
    : QObject(parent), m_menu(std::make_unique<QMenu>()), m_clock(std::move(clock)) {
    if (!m_clock)
        m_clock = [] { return Clock::shared().monotonicSeconds(); };
    // The wall-clock time at which m_clock read zero. If the clock reads 100 s at 12:00:00, this
    // is 11:58:20, and adding a later reading gives a date for display.
    m_epoch = Clock::shared().now().addMSecs(-qint64(std::llround(m_clock() * 1000)));
    m_menu->setTitle(tr("Traffic Statistics"));
    // Rows start hidden, and a collapsible separator would vanish while it has no visible
    // neighbours.
    m_menu->setSeparatorsCollapsible(false);

    m_totalRows = makeRows(tr("All Connections"), m_menu.get());
    // Pointers into conns, used only within this constructor.
    QList<const VPNConn *> live;
    for (const VPNConn &c : conns)
        if (c.status.is(VPNStatus::Kind::connected) || c.status.is(VPNStatus::Kind::connecting))
            live << &c;
    QCollator collator;
    // The stable sort keeps connections with equal names in the order they were passed.
    std::stable_sort(live.begin(), live.end(),
                     [&](const VPNConn *a, const VPNConn *b) { return collator.compare(a->profile.name, b->profile.name) < 0; });
    if (!live.isEmpty())
        m_menu->addSeparator();
    for (const VPNConn *c : live)
        m_nodeRows[c->id] = makeRows(connTitle(*c), m_menu.get());
    QHash<QUuid, VPNConn> byId;
    for (const VPNConn &c : conns)
        byId.insert(c.id, c);
    // No submenu is open yet, so this pass sets the status icons and reveals rows that already
    // have traffic, without filling in any buckets.
    update(byId);
}

// Defined here because unique_ptr needs the complete Rows type to delete it, and the header only
// declares it.
TrafficMenuMgr::~TrafficMenuMgr() = default;

QString TrafficMenuMgr::connTitle(const VPNConn &conn) {
    const QString protocol =
        conn.profile.protocolType == VPNProtocol::openVPN ? QStringLiteral("OpenVPN") : QStringLiteral("WireGuard");
    return conn.profile.name + QStringLiteral(" · ") + protocol;
}

// Rounds up, so 41.2 becomes 42 and a column of this width is not narrower than its text.
double TrafficMenuMgr::textWidth(const QString &text) const {
    return std::ceil(QFontMetricsF(menuDigitFont()).horizontalAdvance(text));
}

// Creates one action per time bucket up front, so later updates change only text, state and
// visibility, and an open menu keeps its items.
std::unique_ptr<TrafficMenuMgr::Rows> TrafficMenuMgr::makeRows(const QString &title, QMenu *parent) {
    auto rows = std::make_unique<Rows>();
    rows->submenu = new QMenu(parent);
    // An unescaped "&" in a profile name would be taken as a mnemonic marker.
    rows->submenu->setTitle(L::escapeAmpersands(title));
    rows->item = parent->addMenu(rows->submenu);
    rows->item->setVisible(false);
    connect(rows->submenu, &QMenu::aboutToShow, this, [this, m = rows->submenu] { menuWillOpen(m); });
    connect(rows->submenu, &QMenu::aboutToHide, this, [this, m = rows->submenu] { menuDidClose(m); });

    rows->total = rows->submenu->addAction(kPlaceholder);
    rows->total->setEnabled(false);
    rows->total->setVisible(false);
    rows->summaryStops = {L::initialTotalStop([this](const QString &t) { return textWidth(t); })};
    rows->submenu->addSeparator();
    for (Period p : VPNTrafficStats::allPeriods) {
        Rows::PeriodRows pr;
        pr.submenu = new QMenu(rows->submenu);
        pr.submenu->setTitle(L::periodTitle(p));
        pr.item = rows->submenu->addMenu(pr.submenu);
        pr.item->setVisible(false);
        connect(pr.submenu, &QMenu::aboutToShow, this, [this, m = pr.submenu] { menuWillOpen(m); });
        connect(pr.submenu, &QMenu::aboutToHide, this, [this, m = pr.submenu] { menuDidClose(m); });
        for (int j = 0; j < L::bucketCount(p); ++j) {
            QAction *a = pr.submenu->addAction(kPlaceholder);
            a->setEnabled(false);
            a->setVisible(false);
            pr.entries << a;
        }
        rows->periods[p] = pr;
    }
    return rows;
}

void TrafficMenuMgr::update(const QHash<QUuid, VPNConn> &conns) {
    // menuWillOpen() passes m_latestConns itself, so this can be a self-assignment, which QHash
    // allows.
    m_latestConns = conns;
    const double now = m_clock();
    QList<VPNTrafficStats> connected;
    // Sums over the whole snapshot, not just the connections that have rows.
    for (const VPNConn &c : conns)
        if (c.status.is(VPNStatus::Kind::connected) && c.trafficRecord)
            connected << c.trafficRecord->stats;
    render(*m_totalRows, connected, now);
    for (auto &[id, rows] : m_nodeRows) {
        const auto it = conns.constFind(id);
        // A rename shows at once, not at the menu's next rebuild.
        if (it != conns.cend()) {
            const QString title = L::escapeAmpersands(connTitle(*it));
            if (rows->submenu->title() != title)
                rows->submenu->setTitle(title);
        }
        // A connection missing from the snapshot counts as disconnected: its row stays, with the
        // outline dot and no sessions. The iterator is read only after this check.
        const bool isConnected = it != conns.cend() && it->status.is(VPNStatus::Kind::connected);
        const bool isConnecting = it != conns.cend() && it->status.is(VPNStatus::Kind::connecting);
        const StatusImage &image = statusImage(isConnected, isConnecting);
        rows->item->setIcon(image.icon);
        rows->item->setToolTip(image.description);
        QList<VPNTrafficStats> stats;
        if (isConnected && it->trafficRecord)
            stats << it->trafficRecord->stats;
        render(*rows, stats, now);
    }
}

// Without sessions or bytes the row is disabled and shows placeholders, but stays visible if it
// was ever revealed. Otherwise only the open levels are filled.
void TrafficMenuMgr::render(Rows &rows, const QList<VPNTrafficStats> &sessions, double now) {
    const auto summary = VPNTrafficStats::aggregate(sessions, now);
    const bool active = !summary.isEmpty && !summary.total.isZero();
    if (active)
        m_revealed.insert(rows.item);
    rows.item->setVisible(m_revealed.contains(rows.item));
    rows.item->setEnabled(active);

    if (!active) {
        setPlaceholder(rows.total);
        for (auto &[p, pr] : rows.periods) {
            pr.item->setEnabled(false);
            // Closed bucket lists keep their old text here, as opening one while tracking renders
            // it again.
            if (m_openMenus.contains(pr.submenu))
                for (QAction *a : pr.entries)
                    setPlaceholder(a);
        }
        return;
    }

    const L::WidthMeasurer width = [this](const QString &t) { return textWidth(t); };
    const bool rowOpen = m_openMenus.contains(rows.submenu);
    if (rowOpen) {
        m_revealed.insert(rows.total);
        rows.total->setVisible(true);
        const QStringList cells{L::totalLabel(), TrafficDisplay::totalText(summary.total, summary.rate).value_or(QString())};
        rows.summaryStops = L::fitStops(rows.summaryStops, {cells}, width);
        apply(rows.total, {L::escapeAmpersands(L::tabbedText(cells)), true});
    }

    // Derived from the same reading as the bucket indexes, so the current time and the bucket
    // bounds share one time base.
    const QDateTime current = m_epoch.addMSecs(qint64(std::llround(now * 1000)));
    for (auto &[p, pr] : rows.periods) {
        const bool periodOpen = m_openMenus.contains(pr.submenu);
        // With only the row open, the buckets are scanned just to decide whether the period item
        // appears; their texts wait until the period itself opens.
        if (!periodOpen && !rowOpen)
            continue;
        pr.item->setEnabled(true);
        const qint64 currentBucket = VPNTrafficStats::bucketIndex(now, p);
        bool seen = false;
        struct Kept {
            QAction *item;
            QString time, value;
        };
        QList<Kept> kept;
        for (qsizetype j = 0; j < pr.entries.size(); ++j) {
            QAction *item = pr.entries[j];
            // Entry 0 is the bucket still running and each later entry is one older: with current
            // bucket 7, entry 2 shows bucket 5.
            const qint64 bucket = currentBucket - j;
            const auto traffic = VPNTrafficStats::segmentTotal(sessions, p, bucket);
            const auto text = traffic ? TrafficDisplay::joined(TrafficDisplay::byteParts(traffic->bytesIn, traffic->bytesOut))
                                      : std::nullopt;
            if (text) {
                seen = true;
                if (periodOpen)
                    m_revealed.insert(item);
            }
            if (!periodOpen)
                continue;
            item->setVisible(m_revealed.contains(item));
            // Buckets that have had no text since the manager was made stay hidden and do not
            // count towards the widths.
            if (!item->isVisible())
                continue;
            // With a period of 60 seconds, bucket 5 runs from 300 to 360 seconds after m_epoch.
            const QDateTime start = m_epoch.addSecs(bucket * VPNTrafficStats::seconds(p));
            const QDateTime end = start.addSecs(VPNTrafficStats::seconds(p));
            const QString time = L::bucketTimeText(start, end, current, j == 0);
            // Three cases: formatted bytes, a segment that has no joined text and uses its own
            // display text, and no segment at all, which gets the placeholder. The last two occur
            // for entries revealed earlier.
            const QString value = text ? *text : traffic ? traffic->displayText() : kPlaceholder;
            kept.append({item, time, value});
        }
        if (seen)
            m_revealed.insert(pr.item);
        pr.item->setVisible(m_revealed.contains(pr.item));
        if (periodOpen) {
            double left = 0, value = 0;
            for (const Kept &k : kept) {
                left = std::max(left, textWidth(k.time));
                value = std::max(value, textWidth(k.value));
            }
            // The first access creates the entry as 0, so the maximum also works on the first
            // render.
            rows.segmentLeftWidth[p] = std::max(rows.segmentLeftWidth[p], left);
            rows.segmentValueWidth[p] = std::max(rows.segmentValueWidth[p], value);
            for (const Kept &k : kept)
                apply(k.item, {L::escapeAmpersands(L::tabbedText({k.time, k.value})), true});
        }
    }
}

// The menu has to be in the set before update(), since render() looks there to decide what to
// fill.
void TrafficMenuMgr::menuWillOpen(QMenu *m) {
    m_openMenus.insert(m);
    if (tracking)
        update(m_latestConns);
}

void TrafficMenuMgr::menuDidClose(QMenu *m) {
    m_openMenus.remove(m);
}

// Connected wins if both flags are set. The images are made on first use, because a QPixmap needs
// the running GUI application, and then shared.
const TrafficMenuMgr::StatusImage &TrafficMenuMgr::statusImage(bool connected, bool connecting) {
    static const StatusImage on{dot(QColor(52, 199, 89), true), tr("Connected")};
    static const StatusImage busy{dot(QColor(255, 204, 0), true), tr("Connecting...")};
    static const StatusImage off{dot(QColor(142, 142, 147), false), tr("Disconnected")};
    return connected ? on : connecting ? busy : off;
}

TrafficMenuMgr::RowTitle TrafficMenuMgr::rowTitle(const QStringList &parts, bool dimmed) {
    return {L::escapeAmpersands(L::rowText(parts)), dimmed};
}

// Only ever disables: a title that is not dimmed leaves the enabled state as it was.
void TrafficMenuMgr::apply(QAction *action, const RowTitle &title) {
    action->setText(title.text);
    action->setFont(menuDigitFont());
    // QMenu and dbusmenu both draw a disabled item in the dimmed text colour.
    if (title.dimmed)
        action->setEnabled(false);
}

// Finds rows by their top-level action; any other action, such as a period item, gives null, which
// the read-outs turn into an empty result.
TrafficMenuMgr::Rows *TrafficMenuMgr::rowsOf(QAction *row) const {
    if (m_totalRows->item == row)
        return m_totalRows.get();
    for (const auto &[id, rows] : m_nodeRows)
        if (rows->item == row)
            return rows.get();
    return nullptr;
}

QAction *TrafficMenuMgr::totalRow() const {
    return m_totalRows->item;
}

QAction *TrafficMenuMgr::connectionRow(const QUuid &id) const {
    const auto it = m_nodeRows.find(id);
    return it == m_nodeRows.end() ? nullptr : it->second->item;
}

QAction *TrafficMenuMgr::totalLine(QAction *row) const {
    Rows *r = rowsOf(row);
    return r ? r->total : nullptr;
}

// The lookup with at() relies on makeRows() having added an entry for each period in allPeriods.
QAction *TrafficMenuMgr::periodItem(QAction *row, Period p) const {
    Rows *r = rowsOf(row);
    return r ? r->periods.at(p).item : nullptr;
}

QList<QAction *> TrafficMenuMgr::bucketItems(QAction *row, Period p) const {
    Rows *r = rowsOf(row);
    return r ? r->periods.at(p).entries : QList<QAction *>{};
}

QList<double> TrafficMenuMgr::summaryStops(QAction *row) const {
    Rows *r = rowsOf(row);
    return r ? r->summaryStops : QList<double>{};
}

// Widths of 40 and 55 give 40 + 12 + 55 = 107. A period not yet rendered while open gives 12, and
// an unknown row gives 0.
double TrafficMenuMgr::periodStop(QAction *row, Period p) const {
    Rows *r = rowsOf(row);
    if (!r)
        return 0;
    const auto l = r->segmentLeftWidth.find(p);
    const auto v = r->segmentValueWidth.find(p);
    return (l == r->segmentLeftWidth.end() ? 0 : l->second) + 12 + (v == r->segmentValueWidth.end() ? 0 : v->second);
}

} // namespace tovi
