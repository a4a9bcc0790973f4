#include "support/MainWindowFixture.h"
#include "support/ScreenshotPalette.h"

#include "nodes/HostedVM.h"
#include "platform/MotionPreference.h"
#include "ui/main/widgets/ContentView.h"
#include "ui/main/widgets/MainWindowMgr.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStyle>
#include <QStyleFactory>

namespace tovi {
namespace {

// The main window with profiles connected, connecting and in error, on the
// Fusion style in a fixed light and dark palette. PNGs land in
// <build>/screenshots/.
class MainWindowScreenshotTest : public test::MainWindowFixture, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(GetParam() ? test::darkPalette() : QApplication::style()->standardPalette());
        QDir().mkpath(dir());
        MainWindowMgr::shared().mainVMDeps = [this] { return world.deps(); };
    }
    void TearDown() override {
        MainWindowMgr::shared().closeMainWindow();
        drain();
        MainWindowFixture::TearDown();
    }
    static QString dir() { return QStringLiteral(TOVI_BINARY_DIR "/screenshots"); }
    void save(const QString &base) {
        QMainWindow *w = MainWindowMgr::shared().window();
        w->resize(630, 760);
        drain();
        QApplication::processEvents();
        const QString path = dir() + '/' + base + (GetParam() ? "-dark" : "-light") + ".png";
        ASSERT_TRUE(w->grab().save(path)) << path.toStdString();
    }
};

TEST_P(MainWindowScreenshotTest, mainWindowStates) {
    const VPNProfile home = store(wg(QStringLiteral("Home WireGuard")));
    const VPNProfile office = store(ovpn(QStringLiteral("Office & Lab <OpenVPN>")));
    const VPNProfile travel = store(wg(QStringLiteral("Travel")));
    store(wg(QStringLiteral("Backup Frankfurt")));
    defaults().setValue(AppState::lastConnProfileIdKey, home.id.toString(QUuid::WithoutBraces));
    MainWindowMgr::shared().showMainWindow();
    save(QStringLiteral("main-window-idle"));

    setStatus(home, VPNStatus::connected(QStringLiteral("home.example.net")));
    setStatus(travel, VPNStatus::connecting());
    save(QStringLiteral("main-window-connected"));

    app->removeConn(home.id);
    setStatus(travel, VPNStatus::connecting());
    save(QStringLiteral("main-window-connecting"));

    app->removeConn(travel.id);
    setStatus(office, VPNStatus::error(QStringLiteral("TLS handshake failed")));
    MainWindowMgr::shared().contentView()->model().vm().handleSourceError(
        QStringLiteral("OpenVPN connection failed: TLS handshake failed (check the server certificate)"),
        MainErrorSource::openVPN);
    save(QStringLiteral("main-window-error"));
}

TEST_P(MainWindowScreenshotTest, emptyWindow) {
    MainWindowMgr::shared().showMainWindow();
    save(QStringLiteral("main-window-empty"));
}

TEST_P(MainWindowScreenshotTest, aboutPage) {
    store(wg(QStringLiteral("Home WireGuard")));
    MainWindowMgr::shared().showMainWindow();
    MainWindowMgr::shared().contentView()->model().setShowAbout(true);
    // Let the page's entrance finish.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 400)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    save(QStringLiteral("main-window-about"));
}

INSTANTIATE_TEST_SUITE_P(Palettes, MainWindowScreenshotTest, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "dark" : "light"; });

} // namespace
} // namespace tovi
