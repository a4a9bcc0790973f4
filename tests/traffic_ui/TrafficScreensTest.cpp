// Screenshots of the live traffic panel and the traffic submenu, for a person
// to look at: `xvfb-run ctest -R TrafficScreens` writes them to
// <build>/screens/traffic/.
#include "TrafficUiFixture.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "traffic/widgets/TrafficMenuMgr.h"

#include "support/ScreenshotPalette.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QStyle>
#include <QStyleFactory>
#include <cmath>

using namespace tovi;
using tovi::test::TrafficUiTest;

namespace {

class TrafficScreens : public TrafficUiTest {
protected:
    void SetUp() override {
        TrafficUiTest::SetUp();
        // Locale and style are fixed so that the pictures do not vary with the settings of the
        // machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        dir = QStringLiteral(TOVI_BINARY_DIR) + "/screens/traffic";
        // Creates missing parent folders too; saving a picture does not create any.
        QDir().mkpath(dir);
    }
    void TearDown() override {
        // The palette belongs to the whole application, so the dark one from the last pass would
        // carry over into later tests.
        QApplication::setPalette(QApplication::style()->standardPalette());
        TrafficUiTest::TearDown();
    }
    void traffic(int seconds) {
        live(seconds, [](int i, int s) {
            // Runs between 0 and 2, shifted by the connection's index so that the curves do not
            // coincide.
            const double wave = 1 + std::sin(s / 9.0 + i);
            // Upload falls as download rises. For the first connection download stays within
            // 20,000 to 380,000 and upload within 4,000 to 64,000; neither goes below zero, which
            // the fixture's cast to an unsigned count needs.
            return VPNTrafficStats::Rate{(i + 1) * 180'000 * wave + 20'000, (i + 1) * 30'000 * (2 - wave) + 4'000};
        });
    }
    void save(QWidget *w, const QString &name) {
        // Layout requests travel up one parent per pass.
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        const QString path = dir + "/" + name + ".png";
        // A failed assertion here leaves only this helper; the test goes on to its next picture.
        ASSERT_TRUE(w->grab().save(path)) << path.toStdString();
    }
    QString dir;
};

TEST_F(TrafficScreens, Panel) {
    add("Home");
    add("Office & Lab", VPNStatus::connected("s"), VPNProtocol::openVPN);
    add("Berlin node");
    history->start();
    traffic(200);
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? test::darkPalette() : QApplication::style()->standardPalette());
        const QString theme = dark ? "dark" : "light";
        // The pass before ended collapsed, and a new panel starts from the stored value.
        defaults().setValue(LiveTrafficModel::collapsedKey, false);
        auto *panel = new LiveTrafficV(history.get());
        makeHost(panel)->show();
        save(host.get(), "panel-expanded-" + theme);
        panel->setRange(LiveTrafficV::Range::fiveMinutes);
        save(host.get(), "panel-five-minutes-" + theme);
        // Chip 0 stands for all connections, so this picks a single one.
        panel->chips()[1]->click();
        panel->setRange(LiveTrafficV::Range::oneMinute);
        save(host.get(), "panel-one-series-" + theme);
        panel->setCollapsed(true);
        save(host.get(), "panel-collapsed-" + theme);
        // The selection lives in the history, which both passes share, and would otherwise carry
        // over to the next theme.
        history->setSelection(TrafficHistory::SeriesKey::all());
    }
}

TEST_F(TrafficScreens, Submenu) {
    const QUuid home = add("Home");
    add("Office & Lab", VPNStatus::connected("s"), VPNProtocol::openVPN);
    // Not connected, so live() gives it no samples.
    add("Paris", VPNStatus::connecting());
    traffic(150);
    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? test::darkPalette() : QApplication::style()->standardPalette());
        TrafficMenuMgr m(conns.values());
        m.tracking = true;
        QAction *row = m.connectionRow(home);
        m.menu()->popup(QPoint(10, 10));
        row->menu()->popup(QPoint(300, 10));
        m.periodItem(row, VPNTrafficStats::Period::minute)->menu()->popup(QPoint(600, 10));
        // Comes after the popups, so that the submenus are already open when the figures are
        // handed over.
        m.update(conns);
        const QString theme = dark ? "dark" : "light";
        save(m.menu(), "submenu-" + theme);
        save(row->menu(), "submenu-row-" + theme);
        save(m.periodItem(row, VPNTrafficStats::Period::minute)->menu(), "submenu-minutes-" + theme);
        m.menu()->hide();
    }
}

} // namespace
