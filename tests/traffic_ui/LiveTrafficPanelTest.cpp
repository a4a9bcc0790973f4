/*
 * Drives the live traffic panel with simulated traffic and real mouse clicks. The fixture's live()
 * records samples and refreshes the history, from which the panel takes its chips, texts and
 * chart. In the other direction the panel's range, selection and mounted state show up in the
 * history, and its collapsed state in the stored defaults, so the tests check both ends.
 */
#include "TrafficUiFixture.h"
#include "traffic/widgets/LiveTrafficChart.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "ui/main/widgets/ConnTrafficText.h"

#include <QAccessible>
#include <QToolButton>
#include <QtTest/QTest>

using namespace tovi;
using tovi::test::TrafficUiTest;
using Key = TrafficHistory::SeriesKey;

namespace {

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        // False passes the event on, so the watched widget still paints.
        return false;
    }
};

class LiveTrafficPanelTest : public TrafficUiTest {
protected:
    // The layout gives the host ownership of the panel, so the returned pointer is good until the
    // next makeHost() or TearDown(). Processing events lets the pending show and layout work run
    // before a test looks at visibility.
    LiveTrafficV *makePanel() {
        auto *panel = new LiveTrafficV(history.get());
        makeHost(panel)->show();
        QApplication::processEvents();
        return panel;
    }
};

TEST_F(LiveTrafficPanelTest, NoPanelWithoutData) {
    add("Idle");
    history->start();
    LiveTrafficV *panel = makePanel();
    // Samples that move no bytes do not count as data: the panel stays hidden and the chart
    // unmounted.
    live(3, [](int, int) { return VPNTrafficStats::Rate{0, 0}; });
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(history->chartMounted);
    live(2, [](int, int) { return VPNTrafficStats::Rate{4096, 512}; });
    QApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(history->chartMounted);
    // The range is in seconds, one minute unless another is set.
    EXPECT_EQ(history->chartRange, 60.0);
    panel->setRange(LiveTrafficV::Range::fiveMinutes);
    EXPECT_EQ(history->chartRange, 300.0);
}

TEST_F(LiveTrafficPanelTest, ToggleCollapsesAndPersists) {
    add("Home");
    history->start();
    live(3, [](int, int) { return VPNTrafficStats::Rate{2048, 100}; });
    LiveTrafficV *panel = makePanel();
    EXPECT_FALSE(panel->collapsed());
    EXPECT_EQ(panel->toggleButton()->toolTip(), "Hide");
    EXPECT_TRUE(panel->body()->isVisible());
    QTest::mouseClick(panel->toggleButton(), Qt::LeftButton);
    EXPECT_TRUE(panel->collapsed());
    EXPECT_EQ(defaults().boolean(LiveTrafficModel::collapsedKey), true);
    EXPECT_EQ(panel->toggleButton()->toolTip(), "Show");
    EXPECT_FALSE(panel->body()->isVisible());
    EXPECT_FALSE(panel->rangePicker()->isVisible());
    EXPECT_TRUE(panel->rateText()->isVisible()); // the header stays
    EXPECT_TRUE(history->chartMounted);          // collapsing keeps it on screen
    // A new panel starts collapsed.
    LiveTrafficV second(history.get());
    // The two panels share only the history and the stored defaults, so the collapsed state came
    // through those.
    EXPECT_TRUE(second.collapsed());
    QTest::mouseClick(panel->toggleButton(), Qt::LeftButton);
    EXPECT_EQ(defaults().boolean(LiveTrafficModel::collapsedKey), false);
}

TEST_F(LiveTrafficPanelTest, ChipsFollowConnectionsAndPickTheSeries) {
    QLocale::setDefault(QLocale::c());
    // Added before Home, yet expected after it: the chips go by name, behind the one for all
    // connections.
    const QUuid b = add("R&D office");
    add("Home");
    history->start();
    live(3, [](int, int) { return VPNTrafficStats::Rate{1000, 10}; });
    LiveTrafficV *panel = makePanel();
    const auto chips = panel->chips();
    ASSERT_EQ(chips.size(), 3);
    EXPECT_EQ(chips[0]->title(), "All Connections");
    EXPECT_EQ(chips[1]->title(), "Home");
    EXPECT_EQ(chips[2]->title(), "R&D office"); // drawn as is
    // In a Qt button's text an ampersand marks a mnemonic and would not be shown as written.
    EXPECT_TRUE(chips[2]->text().isEmpty());  // no mnemonic
    EXPECT_TRUE(chips[0]->isChecked());
    QTest::mouseClick(chips[2], Qt::LeftButton);
    EXPECT_EQ(history->selection(), Key::conn(b));
    EXPECT_TRUE(chips[2]->isChecked());
    EXPECT_FALSE(chips[0]->isChecked());
    // The header keeps the total; the chart and its value follow the pick.
    EXPECT_EQ(panel->rateText()->parts().first().second, "↓1.95 kB/s");
    // The header sums both connections, 2000 / 1024 = 1.95 kB/s, while the chart now tells of the
    // picked one alone.
    EXPECT_EQ(panel->chart()->accessibilityValue(), "Download 1000 bytes/s, upload 10 bytes/s");
    QTest::mouseClick(chips[2], Qt::LeftButton); // again: stays selected
    EXPECT_TRUE(chips[2]->isChecked());
    QAccessibleInterface *acc = QAccessible::queryAccessibleInterface(panel->chart());
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->text(QAccessible::Name), "Live Traffic");
    EXPECT_EQ(acc->text(QAccessible::Value), panel->chart()->accessibilityValue());
}

TEST_F(LiveTrafficPanelTest, ARenamedConnectionsChipTakesTheNewNameAtOnce) {
    const QUuid h = add("Home");
    history->start();
    live(2, [](int, int) { return VPNTrafficStats::Rate{1000, 10}; });
    LiveTrafficV *panel = makePanel();
    ASSERT_EQ(panel->chips().size(), 2);
    conns[h].profile.name = QStringLiteral("Cabin");
    // No time passes and no sample is added; handing over the connections is enough to change the
    // title.
    history->ingest(conns);
    ASSERT_EQ(panel->chips().size(), 2);
    EXPECT_EQ(panel->chips()[1]->title(), "Cabin");
}

TEST_F(LiveTrafficPanelTest, NoRepaintOnAnUnchangedRefresh) {
    add("Home");
    history->start();
    live(3, [](int, int) { return VPNTrafficStats::Rate{2048, 100}; });
    LiveTrafficV *panel = makePanel();
    PaintCounter counter;
    panel->chart()->installEventFilter(&counter);
    QApplication::processEvents();
    // Cleared only after the events above are processed, or the first paints of the new panel
    // would be counted.
    counter.paints = 0;
    history->refresh(); // same time, same samples
    history->ingest(conns);
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    // The rate is unchanged but the time has moved on a second, so the chart has to be drawn
    // again.
    live(1, [](int, int) { return VPNTrafficStats::Rate{2048, 100}; });
    QApplication::processEvents();
    EXPECT_GT(counter.paints, 0);
}

} // namespace
