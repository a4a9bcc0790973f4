/*
 * Checks the traffic menu's rows, submenus and texts without putting a menu on screen. The tests
 * change the fixture's connections, hand them over with update(), and call the open and close
 * handlers directly. What a submenu shows depends on whether it was recorded as open, so the order
 * of open(), live() and update() matters in each test.
 */
#include "TrafficUiFixture.h"
#include "traffic/widgets/TrafficMenuMgr.h"

#include <QAction>
#include <QMenu>

using namespace tovi;
using tovi::test::TrafficUiTest;
using Period = VPNTrafficStats::Period;

namespace {

class TrafficMenuTest : public TrafficUiTest {
protected:
    void SetUp() override {
        TrafficUiTest::SetUp();
        // The expected texts hold formatted sizes such as 6.00 kB, which differ between locales.
        QLocale::setDefault(QLocale::c());
    }
    std::unique_ptr<TrafficMenuMgr> makeMenu() {
        auto m = std::make_unique<TrafficMenuMgr>(conns.values());
        // With tracking off, opening a submenu only records it as open and fills in nothing, which
        // the last test relies on.
        m->tracking = true;
        return m;
    }
    static QList<QAction *> visible(QMenu *menu) {
        QList<QAction *> out;
        for (QAction *a : menu->actions())
            if (a->isVisible())
                out << a;
        return out;
    }
    static void open(TrafficMenuMgr &m, QAction *item) { m.menuWillOpen(item->menu()); }
};

TEST_F(TrafficMenuTest, WithoutConnectionsOnlyTheHiddenTotalRow) {
    auto m = makeMenu();
    // The total row exists from the start, and no separator follows it while there are no
    // connections.
    ASSERT_EQ(m->menu()->actions().size(), 1);
    EXPECT_EQ(m->totalRow()->text(), "All Connections");
    EXPECT_FALSE(m->totalRow()->isVisible());
    EXPECT_EQ(m->menu()->title(), "Traffic Statistics");
}

TEST_F(TrafficMenuTest, RowsSortedWithProtocolAndStatusDot) {
    const QUuid w = add("work & play", VPNStatus::connecting(), VPNProtocol::openVPN);
    const QUuid h = add("Home");
    add("Gone", VPNStatus::disconnected()); // no row
    auto m = makeMenu();
    const QList<QAction *> all = m->menu()->actions();
    ASSERT_EQ(all.size(), 4); // total, separator, two rows
    EXPECT_TRUE(all[1]->isSeparator());
    EXPECT_EQ(all[2], m->connectionRow(h));
    // Qt takes a single ampersand in an action's text as a mnemonic mark, so the name's own is
    // doubled.
    EXPECT_EQ(all[3]->text(), "work && play · OpenVPN");
    EXPECT_EQ(m->connectionRow(h)->text(), "Home · WireGuard");
    EXPECT_EQ(m->connectionRow(w)->toolTip(), "Connecting...");
    EXPECT_EQ(m->connectionRow(h)->toolTip(), "Connected");
    // Nothing moved yet: inactive and hidden.
    EXPECT_FALSE(m->connectionRow(w)->isVisible());
    EXPECT_FALSE(m->connectionRow(h)->isEnabled());
}

TEST_F(TrafficMenuTest, ARenameShowsInItsRowAtOnce) {
    const QUuid h = add("Home");
    auto m = makeMenu();
    conns[h].profile.name = QStringLiteral("Home & Away");
    // The row is found by the connection's id, which a rename leaves alone.
    m->update(conns);
    EXPECT_EQ(m->connectionRow(h)->text(), "Home && Away · WireGuard");
}

TEST_F(TrafficMenuTest, RowsRevealWithTrafficAndStayAfterADisconnect) {
    const QUuid h = add("Home");
    history->start();
    auto m = makeMenu();
    // Three polls of 2048 and 1024 bytes make 6144 and 3072, shown below as 6.00 kB and 3.00 kB
    // beside the rates.
    live(3, [](int, int) { return VPNTrafficStats::Rate{2048, 1024}; });
    m->update(conns);
    QAction *row = m->connectionRow(h);
    EXPECT_TRUE(row->isVisible());
    EXPECT_TRUE(row->isEnabled());
    EXPECT_TRUE(m->totalRow()->isVisible());
    // The row's submenu opens: the total line and the period items with traffic.
    open(*m, row);
    EXPECT_TRUE(m->totalLine(row)->isVisible());
    EXPECT_EQ(m->totalLine(row)->text(), "Total: \t↓6.00 kB(2.00 kB/s) ↑3.00 kB(1.00 kB/s)");
    EXPECT_FALSE(m->totalLine(row)->isEnabled()); // dimmed
    EXPECT_TRUE(m->periodItem(row, Period::minute)->isVisible());
    EXPECT_EQ(m->periodItem(row, Period::minute)->text(), "1 minute");
    EXPECT_EQ(m->periodItem(row, Period::fiveMinutes)->text(), "5 minutes");
    EXPECT_EQ(m->periodItem(row, Period::hour)->text(), "1 hour");
    // Period submenu closed: its buckets keep their placeholders.
    EXPECT_EQ(m->bucketItems(row, Period::minute).first()->text(), "—");
    open(*m, m->periodItem(row, Period::minute));
    const QAction *newest = m->bucketItems(row, Period::minute).first();
    EXPECT_TRUE(newest->isVisible());
    EXPECT_TRUE(newest->text().startsWith("Current: ")) << newest->text().toStdString();
    // The three polls are expected in a single minute bucket, so its figures equal the total.
    EXPECT_TRUE(newest->text().endsWith("\t↓6.00 kB ↑3.00 kB")) << newest->text().toStdString();
    const double stop = m->periodStop(row, Period::minute);
    EXPECT_GT(stop, 12);

    // Disconnected: the row stays, disabled, with "—" in open submenus.
    conns[h].status = VPNStatus::disconnected();
    m->update(conns);
    EXPECT_TRUE(row->isVisible());
    EXPECT_FALSE(row->isEnabled());
    EXPECT_EQ(m->connectionRow(h)->toolTip(), "Disconnected");
    EXPECT_EQ(m->totalLine(row)->text(), "—");
    EXPECT_EQ(m->bucketItems(row, Period::minute).first()->text(), "—");
    // Losing its figures does not hide a bucket that was already revealed.
    EXPECT_TRUE(m->bucketItems(row, Period::minute).first()->isVisible());
}

TEST_F(TrafficMenuTest, ColumnsOnlyWiden) {
    const QUuid h = add("Home");
    auto m = makeMenu();
    // 900 MB per second gives long texts, which push the columns out.
    live(2, [](int, int) { return VPNTrafficStats::Rate{1024.0 * 1024 * 900, 0}; });
    QAction *row = m->connectionRow(h);
    m->update(conns);
    open(*m, row);
    open(*m, m->periodItem(row, Period::minute));
    const QList<double> stops = m->summaryStops(row);
    const double periodStop = m->periodStop(row, Period::minute);
    // Far smaller figures later keep the wider stops.
    conns[h].trafficRecord = std::make_shared<VPNTrafficSession>(now());
    epochs[h] = QUuid::createUuid();
    // Goes with the new session record: its first sample counts the counters in full, so the old
    // 1800 MB would otherwise appear in it.
    raw[h] = {};
    // Seventy seconds cross at least one minute boundary, so the small figures also reach a new
    // minute bucket.
    live(70, [](int, int) { return VPNTrafficStats::Rate{1, 0}; });
    m->update(conns);
    EXPECT_EQ(m->summaryStops(row), stops);
    EXPECT_GE(m->periodStop(row, Period::minute), periodStop);
}

TEST_F(TrafficMenuTest, OpenMenusRefreshOnlyWhileTracking) {
    const QUuid h = add("Home");
    auto m = makeMenu();
    m->tracking = false;
    live(2, [](int, int) { return VPNTrafficStats::Rate{100, 0}; });
    QAction *row = m->connectionRow(h);
    open(*m, row); // not tracking: recorded as open, nothing rendered
    EXPECT_FALSE(row->isVisible());
    // Tracking is still off, but update() fills every submenu recorded as open.
    m->update(conns);
    EXPECT_TRUE(m->totalLine(row)->isVisible());
    m->menuDidClose(row->menu());
    live(1, [](int, int) { return VPNTrafficStats::Rate{100, 0}; });
    // Read after the new poll but before update(): the total has grown from 200 to 300 bytes, and
    // a line still being refreshed would change.
    const QString before = m->totalLine(row)->text();
    m->update(conns);
    EXPECT_EQ(m->totalLine(row)->text(), before); // closed: untouched
}

} // namespace
