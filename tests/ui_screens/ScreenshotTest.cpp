/*
 * Draws banners, connection widgets, loading views, tray icons and tray menus into PNG files under
 * the build directory, under the colour scheme the test is given. The tests prepare widgets or app
 * state and then pass them to save() or saveTrayMenu(), which show, settle, grab and write; the
 * tray icon test paints straight into an image instead. No picture is compared with a stored one:
 * a test fails when a picture cannot be made or, in save(), when the contrast check lists
 * unreadable texts. The tray menu tests work through the shared ProfileStorage, AppState and
 * StatusBarMgr, so the state must be in place before the menu opens.
 */
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "platform/MotionPreference.h"
#include "storage/ProfileStorage.h"
#include "ui/main/widgets/StatusBarMgr.h"
#include "ui/main/MainWindowVisibility.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ConnWidgets.h"
#include "ui/main/widgets/CopyIconButton.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LoadingViews.h"
#include "vpn/VPNMgr.h"

#include "support/ContrastCheck.h"
#include "support/ScreenshotPalette.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

namespace tovi {
namespace {

// Light and dark palettes on the Fusion style, so the pictures do not
// depend on the machine's theme.
class ScreenshotTest : public test::ToviTest, public testing::WithParamInterface<test::Scheme> {
protected:
    // The palette is set after the style because QApplication::setStyle can put the palette back
    // to the style's or system's own colours. The other way round, the scheme under test could be
    // lost.
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(test::schemePalette(GetParam()));
        // Image saving does not create missing directories, so the folder has to exist before the
        // first save. mkpath also succeeds when it is already there.
        QDir().mkpath(dir());
    }
    static QString dir() { return QStringLiteral(TOVI_BINARY_DIR "/screenshots"); }
    // The scheme's suffix is part of the file name, so that pictures taken under different schemes
    // do not have to share one file.
    QString name(const QString &base) const { return dir() + '/' + base + test::schemeSuffix(GetParam()) + ".png"; }
    void save(QWidget &w, const QString &base) {
        // Fills the widget with the palette's window colour, so the scheme's background is part of
        // the grab.
        w.setAutoFillBackground(true);
        w.show();
        // Work queued by show() gets its turn before the grab.
        settle();
        const QPixmap shot = w.grab();
        // A failed ASSERT returns from this helper only, not from the test that called it, so the
        // caller's lines after save() still run.
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(name(base))) << name(base).toStdString();
        // The contrast check comes after the file is written, so a picture with unreadable texts
        // is still there to look at.
        const QStringList unreadable = test::unreadableTexts(w);
        EXPECT_TRUE(unreadable.isEmpty()) << base.toStdString() << ":\n" << unreadable.join('\n').toStdString();
    }
    // The tray menu as it opens now, saved under `base`.
    void saveTrayMenu(const QString &base) {
        // setup() runs on every call of this helper, which is twice in the no-reply test, so it
        // has to cope with being repeated.
        StatusBarMgr &bar = StatusBarMgr::shared();
        bar.setup();
        QMenu *menu = bar.menu();
        // popup() returns at once, whereas exec() would block here until the menu closed and
        // nothing could be grabbed.
        menu->popup(QPoint(20, 20));
        settle();
        ASSERT_TRUE(menu->isVisible());
        ASSERT_TRUE(menu->grab().save(name(base)));
        // Closes the menu so that a second call in the same test opens it again with the state of
        // that moment.
        menu->hide();
        settle();
    }
};

TEST_P(ScreenshotTest, banners) {
    QWidget host;
    host.resize(420, 1);
    auto *col = new QVBoxLayout(&host);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    col->addWidget(new SuccessBannerV(QStringLiteral("Profile imported: Home & Office"), [] {}));
    // The text is long and holds a literal bold tag, so the picture shows how the banner breaks
    // lines and whether it takes message text for markup.
    col->addWidget(new ErrorBannerV(QStringLiteral("Connection failed: the server did not answer within 30 seconds. "
                                                   "Check that the server is reachable and that <b>your</b> "
                                                   "configuration is current, then try again."),
                                    [] {}));
    col->addWidget(new WarningBannerV(QStringLiteral("The tunnel service is not running."),
                                      QStringLiteral("Start tovi-tunneld to connect."), QStringLiteral("Retry"), [] {}));
    // The same banner type without its second text: nullopt leaves the detail out, while the
    // button stays.
    col->addWidget(new WarningBannerV(QStringLiteral("Signed out of the companion."), std::nullopt,
                                      QStringLiteral("Sign In"), [] {}));
    host.adjustSize();
    save(host, QStringLiteral("banners"));
}

TEST_P(ScreenshotTest, connectionWidgetsAndButtons) {
    // Marked visible before the widgets are built, so they find that state from their construction
    // on.
    MainWindowVisibility::shared().setVisible(true);
    QWidget host;
    auto *col = new QVBoxLayout(&host);
    auto *row = new QHBoxLayout;
    row->addWidget(new ConnIconV(44, true));
    row->addWidget(new ConnIconV(44, false));
    auto *big = new ConnIconV(60, true);
    row->addWidget(big);
    auto *texts = new QVBoxLayout;
    // A start time 3725 seconds before the test clock's now, which is 1 hour, 2 minutes and 5
    // seconds of connection. Using the test clock keeps the duration independent of when the test
    // runs.
    texts->addWidget(new ConnDurationText(clock().now().addSecs(-3725)));
    auto *traffic = new ConnTrafficText;
    // The parts are passed in ready formatted, so this picture does not depend on how rates are
    // turned into text.
    traffic->setParts({{TrafficDisplay::Direction::down, QStringLiteral("↓1.2 MB/s")},
                       {TrafficDisplay::Direction::up, QStringLiteral("↑86 KB/s")}});
    texts->addWidget(traffic);
    row->addLayout(texts);
    row->addStretch();
    col->addLayout(row);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(new HoverButton(HoverStyle::bordered, QStringLiteral("Import")));
    buttons->addWidget(new HoverButton(HoverStyle::prominent, QStringLiteral("Connect")));
    buttons->addWidget(new HoverButton(HoverStyle::destructive, QStringLiteral("Remove")));
    buttons->addWidget(new HoverButton(HoverStyle::link, QStringLiteral("Details")));
    buttons->addWidget(new CopyIconButton([] {}));
    auto *copied = new CopyIconButton([] {});
    // Sets the copied look directly; no click is simulated, and the button beside it keeps the
    // normal look for comparison.
    copied->setCopied(true);
    buttons->addWidget(copied);
    auto *sw = new HoverToggle(HoverToggle::Kind::switchToggle, QStringLiteral("On Demand"));
    sw->setChecked(true);
    buttons->addWidget(sw);
    buttons->addWidget(new HoverToggle(HoverToggle::Kind::checkbox, QStringLiteral("Remember")));
    col->addLayout(buttons);
    host.adjustSize();
    save(host, QStringLiteral("connection-widgets"));
}

TEST_P(ScreenshotTest, loadingAnimations) {
    // Pins the test clock 1.3 seconds past midnight UTC before the views exist, so whatever they
    // draw from that clock has the same phase on every run.
    clock().setNow(QDateTime(QDate(2026, 1, 1), QTime(0, 0, 1, 300), Qt::UTC));
    QWidget host;
    auto *row = new QHBoxLayout(&host);
    // The host inherits the application palette from SetUp(), so this colour follows the scheme.
    // The orange further down is fixed and has to work on both light and dark.
    const QColor accent = host.palette().color(QPalette::Highlight);
    for (double size : {20.0, 22.0, 64.0})
        row->addWidget(new LoadingLemniscateBloomV(size, accent));
    row->addWidget(new LoadingLemniscateBloomV(64, QColor(255, 149, 0)));
    row->addWidget(new LoadingLissajousV(14, accent));
    row->addWidget(new LoadingLissajousV(64, accent, 3.0));
    host.adjustSize();
    save(host, QStringLiteral("loading"));
}

TEST_P(ScreenshotTest, trayIconStates) {
    using D = StatusBarModel::IconDecision;
    const QList<D> states = {
        {"StatusBarIconDimmed", true, D::Tint::none, D::Colour::none}, // idle
        {"StatusBarIcon", false, D::Tint::whole, D::Colour::blue},     // a full tunnel up
        {"StatusBarIcon", false, D::Tint::leftHalf, D::Colour::blue},  // split tunnels only
        {"StatusBarIcon", false, D::Tint::whole, D::Colour::orange},   // connecting
    };
    const QPalette pal = QApplication::palette();
    // Four columns of 88 pixels plus 8 make a sheet 360 wide. With x starting at 12, the large
    // icons begin at 12, 100, 188 and 276, so the last one ends at 340.
    QImage sheet(4 * 88 + 8, 96, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(pal.color(QPalette::Window));
    QPainter p(&sheet);
    int x = 12;
    for (const D &d : states) {
        p.drawImage(QPoint(x, 4), StatusBarMgr::renderIcon(d, pal.color(QPalette::WindowText), 64));
        // The 16 pixel icon is centred below the 64 pixel one: (64 - 16) / 2 gives the offset of
        // 24. It spans rows 74 to 89, clear of the large icon, which ends at row 67, and inside
        // the height of 96.
        p.drawImage(QPoint(x + 24, 74), StatusBarMgr::renderIcon(d, pal.color(QPalette::WindowText), 16));
        x += 88;
    }
    // The painter is still in scope here, so it is ended by hand before the image it paints on is
    // read and saved.
    p.end();
    ASSERT_TRUE(sheet.save(name(QStringLiteral("tray-icons"))));
}

TEST_P(ScreenshotTest, trayMenuWithTwoConnectedProfiles) {
    auto profile = [](const QString &name, VPNProtocol proto) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        // "Home & Office" becomes "home-&-office.example.net": lower case, with blanks turned into
        // hyphens and the ampersand kept.
        p.serverAddress = name.toLower().replace(' ', '-') + ".example.net";
        p.protocolType = proto;
        p.rawConfig = proto == VPNProtocol::wireGuard
            ? QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = K\nAllowedIPs = 0.0.0.0/0\n")
            : QStringLiteral("client\nremote vpn.example.net 1194\n");
        return p;
    };
    const VPNProfile home = profile(QStringLiteral("Home & Office"), VPNProtocol::wireGuard);
    const VPNProfile lab = profile(QStringLiteral("Lab"), VPNProtocol::openVPN);
    const VPNProfile travel = profile(QStringLiteral("Travel"), VPNProtocol::wireGuard);
    // All three profiles are stored but only two are started below, so the menu also has Travel as
    // a profile without a connection.
    for (const auto &p : {home, lab, travel})
        ProfileStorage::shared().addOrUpdate(p);
    // Read once, so both connections carry the same sampling time.
    const double now = clock().monotonicSeconds();
    for (const auto &[p, down, up] : {std::tuple{home, 48'300'000ull, 3'100'000ull}, std::tuple{lab, 920'000ull, 88'000ull}}) {
        // startConn() has to come first: the connection and its traffic record are dereferenced a
        // few lines below and must exist by then.
        AppState::shared().startConn(p);
        AppState::shared().updateStatus(VPNStatus::connected(QStringLiteral("srv")), p.id);
        auto &stats = AppState::shared().conn(p.id)->trafficRecord->stats;
        stats.total = {down, up};
        stats.sampledAt = now;
        // The rate is the total spread over 300 seconds, so the two figures agree with each other:
        // 48,300,000 down gives 161,000 per second.
        stats.sampledRate = VPNTrafficStats::Rate{double(down) / 300, double(up) / 300};
    }
    saveTrayMenu(QStringLiteral("tray-menu"));
}

// A server that never answered, and a stop the tunnel service has not
// confirmed: on its own, the header reads Disconnecting...
TEST_P(ScreenshotTest, trayMenuWithNoReplyAndDisconnecting) {
    auto profile = [](const QString &name) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = name.toLower() + ".example.net";
        p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n");
        return p;
    };
    const VPNProfile silent = profile(QStringLiteral("Frankfurt"));
    const VPNProfile home = profile(QStringLiteral("Home"));
    for (const auto &p : {silent, home})
        ProfileStorage::shared().addOrUpdate(p);
    AppState &app = AppState::shared();
    app.startConn(silent);
    app.updateStatus(VPNStatus::connected(QStringLiteral("srv")), silent.id);
    // No reply is a mark set on top of the connected status, not a status of its own, so it
    // follows updateStatus().
    app.setConnNoReply(silent.id, true);
    app.startConn(home);
    app.updateStatus(VPNStatus::disconnecting(), home.id);
    saveTrayMenu(QStringLiteral("tray-menu-no-reply"));
    // Takes away the connected profile, leaving the stopping one alone for the second picture.
    app.removeConn(silent.id);
    saveTrayMenu(QStringLiteral("tray-menu-disconnecting"));
}

TEST_P(ScreenshotTest, tunnelServiceBanners) {
    QWidget host;
    host.resize(420, 1);
    auto *col = new QVBoxLayout(&host);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(12);
    col->addWidget(new WarningBannerV(VPNMgr::serviceNotRespondingText(),
                                      QStringLiteral("Enable and start the tunnel service: systemctl enable --now "
                                                     "tovi-tunneld.service"),
                                      QStringLiteral("Start Tunnel Service"), [] {}));
    // An empty button title stands for a banner without an action. The pointer is kept for the
    // check at the end.
    auto *permission = new WarningBannerV(VPNMgr::serviceNotPermittedText(), std::nullopt, QString(), [] {});
    col->addWidget(permission);
    // A connect whose permission answer came too late: a failed attempt.
    col->addWidget(new ErrorBannerV(VPNMgr::permissionTimedOutText(), [] {}));
    host.adjustSize();
    save(host, QStringLiteral("tunnel-service-banners"));
    // A child of a window that was never shown also reports itself as not visible, so this check
    // means something only after save() has shown the host. The button object has to exist even
    // when it has no title.
    EXPECT_FALSE(permission->actionButton()->isVisible()) << "nothing to click";
}

// Every TEST_P above runs once for each scheme in allSchemes.
INSTANTIATE_TEST_SUITE_P(Palettes, ScreenshotTest, test::allSchemes, test::schemeTestName);

} // namespace
} // namespace tovi
