/*
 * Runs the tray icon and its menu, and turns menu choices into calls on the hooks. Signals about
 * connections, profiles, login and motion feed two paths. The icon path runs through
 * updateIconAnimation and updateIcon, which draw a glyph for the current states and step. The menu
 * path hands a snapshot of inputs to the content object, whose rebuilt signal leads to bindMenu
 * and whose rendered signal leads to renderMenu. Items and actions share their index, which
 * dispatch relies on. Until setup() has run, updateIcon and scheduleClosedRebuild return at once.
 */
#include "ui/main/widgets/StatusBarMgr.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "base/Shared.h"
#include "platform/MotionPreference.h"
#include "platform/UserDefaults.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "traffic/TrafficMenuLayout.h"
#include "traffic/widgets/TrafficMenuMgr.h"
#include "ui/main/widgets/AppIcon.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "vpn/VPNMgr.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace tovi {

using StatusBarModel::IconDecision;
using StatusBarModel::MenuItem;

namespace {

// The free functions below have no QObject::tr of their own, so they look up the "StatusBar"
// context through this.
QString tr(const char *text) { return QCoreApplication::translate("StatusBar", text); }

// Tray menus take '&' as a mnemonic marker; names show it verbatim.
QString menuText(const QString &text) { return TrafficMenuLayout::escapeAmpersands(text); }

// Blocks until the box is answered. Only a click on Quit, or Enter as its default button, gives
// true; Cancel or Escape gives false.
bool askFullQuit() {
    QMessageBox box(QMessageBox::Warning, tr("Fully Quit"),
                    tr("Are you sure you want to fully quit Tovi? VPN connections will be disconnected."));
    box.setText(tr("Fully Quit"));
    box.setInformativeText(tr("Are you sure you want to fully quit Tovi? VPN connections will be disconnected."));
    QPushButton *quit = box.addButton(tr("Quit"), QMessageBox::AcceptRole);
    box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(quit);
    box.exec();
    return box.clickedButton() == quit;
}

// Menu symbols are drawn in the menu's text colour (so they read on light
// and dark menus), the full quit red; profile lines share the traffic
// submenu's state dots.
QIcon itemIcon(const MenuItem &item) {
    if (item.symbol.isEmpty())
        return {};
    // A profile item carries its state only as a symbol name, so the state is found by comparing
    // that name with the ones the model gives for connected and connecting. A name that matches
    // neither gets the dot for neither state.
    if (item.role == MenuItem::Role::profile) {
        const bool connected = item.symbol == StatusBarModel::statusImage(true, false).symbol;
        const bool connecting = item.symbol == StatusBarModel::statusImage(false, true).symbol;
        return TrafficMenuMgr::statusImage(connected, connecting).icon;
    }
    const QColor ink = item.destructive ? SystemColors::red() : QApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    // Several sizes are drawn so that Qt can pick a close one instead of scaling a single picture.
    for (int px : {16, 22, 32})
        icon.addPixmap(Symbols::pixmap(item.symbol, px, ink));
    return icon;
}

void applyItem(QAction *action, const MenuItem &item) {
    action->setText(menuText(item.title));
    action->setIcon(itemIcon(item));
    action->setEnabled(item.enabled);
    action->setVisible(item.visible);
    if (!item.shortcut.isEmpty())
        action->setShortcut(QKeySequence(item.shortcut));
}

} // namespace

StatusBarMgr &StatusBarMgr::shared() {
    return SharedInstances::get<StatusBarMgr>([] { return std::make_unique<StatusBarMgr>(); });
}

StatusBarMgr::StatusBarMgr() {
    hooks.confirmFullQuit = askFullQuit;
    // Taken before the signals are connected, so the first change is compared with real states and
    // setup() has something to draw.
    m_iconStates = StatusBarModel::iconStates(AppState::shared().conns());
    connect(&AppState::shared(), &AppState::connsChanged, this, &StatusBarMgr::onConnsChanged);
    connect(&MotionPreference::shared(), &MotionPreference::reduceMotionChanged, this, [this] {
        updateIconAnimation();
        updateIcon();
    });
    connect(&ProfileStorage::shared(), &ProfileStorage::profilesChanged, this, &StatusBarMgr::scheduleClosedRebuild);
    connect(&AppState::shared(), &AppState::isLoggedInChanged, this, &StatusBarMgr::scheduleClosedRebuild);
}

// The timers stop and the session goes before the objects they work on. The tray icon does not own
// its context menu, so each is deleted by itself, the icon first; the traffic submenu goes after
// the menu that shows it.
StatusBarMgr::~StatusBarMgr() {
    m_iconAnimTimer.cancel();
    m_closedRebuild.cancel();
    m_session.reset();
    delete m_tray;
    delete m_menu;
    m_trafficMenu.reset();
}

// Made on first use with its signals already connected, so the first rebuild reaches bindMenu.
StatusBarMenuContent &StatusBarMgr::menuContent() {
    if (!m_content) {
        m_content = std::make_unique<StatusBarMenuContent>();
        connect(m_content.get(), &StatusBarMenuContent::rebuilt, this, &StatusBarMgr::bindMenu);
        connect(m_content.get(), &StatusBarMenuContent::rendered, this, &StatusBarMgr::renderMenu);
    }
    return *m_content;
}

StatusBarMenuSession &StatusBarMgr::menuSession() {
    if (!m_session) {
        QPointer<StatusBarMgr> self(this);
        // The callback holds a guarded pointer, and the submenu is tested as well because it does
        // not exist before the first bindMenu.
        m_session = std::make_unique<StatusBarMenuSession>([] { return AppState::shared().conns(); },
                                                           [self] {
                                                               if (self && self->m_trafficMenu) {
                                                                   self->m_trafficMenu->tracking = false;
                                                                   self->m_trafficMenu->menuClosed();
                                                               }
                                                           });
    }
    return *m_session;
}

void StatusBarMgr::onConnsChanged() {
    auto states = StatusBarModel::iconStates(AppState::shared().conns());
    // Traffic updates often leave the icon states as they were; the comparison spares a redraw
    // then. The menu is scheduled either way, since its items depend on more than those states.
    if (states != m_iconStates) {
        m_iconStates = std::move(states);
        updateIconAnimation();
        updateIcon();
    }
    scheduleClosedRebuild();
}

// Works once; later calls return. The flag is set before the icon calls because updateIcon does
// nothing without it. The menu is filled before the tray icon is shown. With no system tray m_tray
// stays null, while the menu and the icon image are still made.
void StatusBarMgr::setup() {
    if (m_setUp)
        return;
    m_setUp = true;
    m_menu = new QMenu;
    m_menu->setObjectName(QStringLiteral("StatusBarMenu"));
    connect(m_menu, &QMenu::aboutToShow, this, [this] {
        // Drops the width kept from the last opening, so that this one is measured from its own
        // items.
        m_menu->setMinimumWidth(0);
        // Rebuilds before the session opens, so the session starts on a menu made from current
        // data.
        rebuildMenu();
        QPointer<StatusBarMgr> self(this);
        menuSession().open(m_menu, [self](const StatusBarMenuContent::Conns &conns) {
            if (!self)
                return;
            if (self->m_trafficMenu) {
                self->m_trafficMenu->tracking = true;
                self->m_trafficMenu->update(conns);
            }
            // The submenu above and the items here are given the same connections, so both show
            // the same moment.
            self->menuContent().render(conns, AppState::shared().lastUsedProfile());
        });
    });
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        // The session is closed only if it belongs to this menu.
        if (m_session && m_session->menu() == m_menu)
            m_session->close();
    });
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon;
        // Until the status glyph is drawn, and whenever it cannot be.
        m_tray->setIcon(appIcon());
        m_tray->setToolTip(QStringLiteral("Tovi"));
        m_tray->setContextMenu(m_menu);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            // Other reasons, such as a right click, are left to the context menu.
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                _showWindow();
        });
    } else {
        AppLogger::info(QStringLiteral(
            "[StatusBar] No system tray on this desktop; Tovi is reachable through its main window"));
    }
    connect(&VpnPreferences::shared(), &VpnPreferences::serviceStateKnown, this, [this] { scheduleClosedRebuild(); });
    updateIconAnimation();
    updateIcon();
    // Menu hosts may read the layout before they announce the opening.
    rebuildMenu();
    if (m_tray)
        m_tray->show();
    AppLogger::info(QStringLiteral("[StatusBar] Status bar initialized"));
}

// ---- icon

void StatusBarMgr::updateIconAnimation() {
    const bool run = StatusBarModel::animationShouldRun(m_setUp, m_iconStates, MotionPreference::shared().reduceMotion());
    // A running animation is left alone, so a change of states does not throw it back to step 0.
    if (run && m_iconAnimTimer.isActive())
        return;
    if (!run) {
        m_iconAnimTimer.cancel();
        m_iconAnimTimer = {};
        m_iconAnimStep = 0;
        return;
    }
    m_iconAnimStep = 0;
    // Each start gets a new number. A tick that carries an older one belongs to a timer that has
    // been replaced, and is ignored.
    const quint64 generation = ++m_iconAnimGeneration;
    m_iconAnimTimer = Clock::shared().every(
        0.3,
        [this, generation] {
            if (generation != m_iconAnimGeneration || !m_iconAnimTimer.isActive())
                return;
            // Tested again on each tick. While it holds, the step goes 0, 1, 2, 0, a full round in
            // 0.9 s; otherwise updateIconAnimation stops the timer and sets the step back to 0,
            // and the icon is redrawn still.
            if (StatusBarModel::animationShouldRun(m_setUp, m_iconStates, MotionPreference::shared().reduceMotion()))
                m_iconAnimStep = (m_iconAnimStep + 1) % 3;
            else
                updateIconAnimation();
            updateIcon();
        },
        this);
}

void StatusBarMgr::updateIcon() {
    if (!m_setUp)
        return;
    const IconDecision d = StatusBarModel::iconDecision(m_iconStates, m_iconAnimStep);
    // A name that iconImage does not know leaves the present icon in place.
    if (iconImage(d.imageName).isNull()) {
        AppLogger::warning(QStringLiteral("[StatusBar] Icon not found: ") + d.imageName);
        return;
    }
    m_icon = renderIcon(d, QApplication::palette().color(QPalette::WindowText));
    if (m_tray)
        m_tray->setIcon(QIcon(QPixmap::fromImage(m_icon)));
}

// Draws the glyph in black on a transparent square; only its opacity matters, as renderIcon lays
// the colour over it. Positions are fractions of the side: at 100 px the shield's top is at 50,6,
// its right shoulder at 88,20 and its foot at 50,94. An unknown name gives a null image.
QImage StatusBarMgr::iconImage(const QString &name, int px) {
    const bool dimmed = name == QLatin1String("StatusBarIconDimmed");
    if (!dimmed && name != QLatin1String("StatusBarIcon"))
        return {};
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = px;
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.06);
    shield.lineTo(s * 0.88, s * 0.2);
    shield.cubicTo(s * 0.88, s * 0.6, s * 0.72, s * 0.82, s * 0.5, s * 0.94);
    shield.cubicTo(s * 0.28, s * 0.82, s * 0.12, s * 0.6, s * 0.12, s * 0.2);
    shield.closeSubpath();
    if (dimmed) {
        // An outline: reads as "off" in any colour.
        p.setPen(QPen(Qt::black, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(shield);
    } else {
        p.fillPath(shield, Qt::black);
        // The keyhole is cut out, so a tint shows the shape, not a blob.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(s * 0.5, s * 0.42), s * 0.09, s * 0.09);
        p.drawRect(QRectF(s * 0.46, s * 0.46, s * 0.08, s * 0.2));
    }
    return img;
}

// Gives an invalid colour for none; renderIcon asks only after it has dealt with an untinted icon.
QColor StatusBarMgr::colour(IconDecision::Colour c) {
    switch (c) {
    case IconDecision::Colour::orange:
        return SystemColors::orange();
    case IconDecision::Colour::yellow:
        return SystemColors::yellow();
    case IconDecision::Colour::blue:
        return SystemColors::blue();
    case IconDecision::Colour::none:
        break;
    }
    return {};
}

QImage StatusBarMgr::renderIcon(const IconDecision &d, const QColor &label, int px) {
    QImage img = iconImage(d.imageName, px);
    if (img.isNull())
        return img;
    QPainter p(&img);
    // SourceAtop paints only where the glyph already has opacity, so the surroundings and the
    // keyhole stay clear.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    const QRectF all(0, 0, px, px);
    if (d.templateImage || d.tint == IconDecision::Tint::none) {
        p.fillRect(all, label);
        return img;
    }
    if (d.tint == IconDecision::Tint::whole) {
        p.fillRect(all, colour(d.colour));
    } else {
        // Half tint: the whole glyph takes the label colour, then the left half is painted over.
        // At 22 px the state colour covers columns 0 to 10.
        p.fillRect(all, label);
        p.fillRect(QRectF(0, 0, px / 2.0, px), colour(d.colour));
    }
    return img;
}

// ---- menu

StatusBarMenuContent::Inputs StatusBarMgr::menuInputs() const {
    StatusBarMenuContent::Inputs in;
    in.stored = ProfileStorage::shared().profiles();
    in.conns = AppState::shared().conns();
    in.loggedIn = AppState::shared().isLoggedIn();
    in.lastUsedId = UserDefaults::shared().string(AppState::lastConnProfileIdKey);
    in.lastUsedProfile = AppState::shared().lastUsedProfile();
    return in;
}

void StatusBarMgr::rebuildMenu() {
    // This rebuild covers what the waiting one was for, so the delayed run is dropped.
    m_closedRebuild.cancel();
    menuContent().rebuild(menuInputs());
}

// Gathers a burst of changes into one rebuild. The first starts a 0.25 s wait and the rest join it
// without extending it: changes at 0, 0.1 and 0.2 s give one rebuild at 0.25 s. While a session
// has an owner nothing is scheduled, as the open menu is refreshed through its own callback.
void StatusBarMgr::scheduleClosedRebuild() {
    if (!m_setUp || (m_session && m_session->owner()) || m_closedRebuild.isActive())
        return;
    m_closedRebuild = Clock::shared().after(0.25, [this] { rebuildMenu(); }, this);
}

void StatusBarMgr::bindMenu() {
    if (!m_menu)
        return;
    // The old actions go before the submenu below is replaced, so none of them still points to it.
    // The list of pointers is emptied with them.
    m_menu->clear();
    m_actions.clear();
    // A new submenu per rebuild, from the records of this moment.
    m_trafficMenu = std::make_unique<TrafficMenuMgr>(AppState::shared().conns().values(),
                                                     StatusBarModel::trafficClockNow);
    const auto &items = menuContent().items();
    for (int i = 0; i < items.size(); ++i) {
        const MenuItem &item = items[i];
        QAction *action = nullptr;
        if (item.isSeparator()) {
            action = m_menu->addSeparator();
            action->setVisible(item.visible);
        } else {
            action = m_menu->addAction(QString());
            if (item.role == MenuItem::Role::traffic)
                action->setMenu(m_trafficMenu->menu());
            applyItem(action, item);
            // The action remembers only its position. That holds because this function remakes all
            // actions together and renderMenu never reorders them.
            connect(action, &QAction::triggered, this, [this, i] { dispatch(i); });
        }
        m_actions << action;
    }
    reserveMenuWidth();
}

void StatusBarMgr::reserveMenuWidth() {
    const auto &items = menuContent().items();
    // The loop below pairs items with actions by index, so lists of different length cannot be
    // measured.
    if (!m_menu || items.size() != m_actions.size())
        return;
    // Measured with every rate at its widest, then the real texts go back.
    QList<std::pair<QAction *, QString>> shown;
    for (int i = 0; i < items.size(); ++i)
        if (!items[i].widthTitle.isEmpty()) {
            shown.append({m_actions[i], m_actions[i]->text()});
            m_actions[i]->setText(menuText(items[i].widthTitle));
        }
    // If the widest texts need 260 and the menu is open at 280, it stays at 280; when closed it
    // takes 260.
    int width = m_menu->sizeHint().width();
    for (const auto &[action, text] : shown)
        action->setText(text);
    // While open it never narrows: a click aimed at an item must not miss.
    if (m_menu->isVisible())
        width = std::max(width, m_menu->minimumWidth());
    m_menu->setMinimumWidth(width);
}

void StatusBarMgr::renderMenu() {
    const auto &items = menuContent().items();
    // A different number of items means the actions no longer match, so they are all made again.
    // Otherwise they are updated in place, which keeps an open menu's actions alive.
    if (items.size() != m_actions.size())
        return bindMenu();
    for (int i = 0; i < items.size(); ++i) {
        if (items[i].isSeparator())
            m_actions[i]->setVisible(items[i].visible);
        else
            applyItem(m_actions[i], items[i]);
    }
    reserveMenuWidth();
}

void StatusBarMgr::dispatch(int index) {
    const auto &items = menuContent().items();
    if (index < 0 || index >= items.size())
        return;
    // A copy, because a hook may cause a rebuild that replaces the list while the item is still in
    // use.
    const MenuItem item = items[index];
    switch (item.action) {
    case MenuItem::Action::showWindow:
        return _showWindow();
    case MenuItem::Action::quickConnect:
        return _quickConnect();
    case MenuItem::Action::disconnectAll:
        return _disconnectAll();
    case MenuItem::Action::connectProfile:
        return _connectProfile(item.profile);
    case MenuItem::Action::disconnectProfile:
        return _disconnectProfile(item.profile);
    case MenuItem::Action::quit:
        return _quit();
    case MenuItem::Action::none:
        return;
    }
}

// ---- actions

// The window's rule: no connect goes to a tunnel service that is not ready;
// the window's banner says why.
static bool refusedForService(const QString &what) {
    if (VPNMgr::isServiceReady())
        return false;
    AppLogger::info(QStringLiteral("[StatusBar] Tunnel service not ready; ignoring connect: ") + what);
    return true;
}

void StatusBarMgr::_quickConnect() {
    if (refusedForService(QStringLiteral("last used profile")))
        return;
    if (hooks.connectLastUsed)
        hooks.connectLastUsed();
}

void StatusBarMgr::_disconnectAll() {
    if (hooks.disconnectAll)
        hooks.disconnectAll();
}

void StatusBarMgr::_showWindow() {
    if (hooks.showMainWindow)
        hooks.showMainWindow();
}

// Runs its refusals first: no profile, already connected or on the way up or down, login needed,
// service not ready. What is left goes one of three ways: to the sign-in panel, to a direct
// connect, or to the preparation a hosted profile needs.
void StatusBarMgr::_connectProfile(const std::optional<VPNProfile> &represented) {
    if (!represented)
        return;
    const VPNProfile &profile = *represented;
    if (const auto conn = AppState::shared().conn(profile.id)) {
        if (conn->status.is(VPNStatus::Kind::connected) || conn->status.is(VPNStatus::Kind::connecting)
            || conn->status.is(VPNStatus::Kind::disconnecting))
            return;
    }
    // Built-in and hosted profiles need a login; a profile that is neither may connect without
    // one.
    if (!AppState::shared().isLoggedIn() && (profile.isBuiltIn || profile.hostedNodeId)) {
        AppLogger::warning(QStringLiteral("[StatusBar] Not logged in; ignoring profile requiring authorization: ")
                           + profile.name);
        return;
    }
    if (refusedForService(profile.name))
        return;
    // Stored after the refusals, so an ignored click does not change the last used profile, but
    // before the sign-in panel. The id is written without braces and in capitals, so one starting
    // "{3f2a" is kept as "3F2A".
    UserDefaults::shared().setValue(AppState::lastConnProfileIdKey,
                                    profile.id.toString(QUuid::WithoutBraces).toUpper());
    // Comes before the hosted test, so a hosted OpenVPN profile with an auth mode goes to the
    // panel too.
    if (profile.protocolType == VPNProtocol::openVPN && profile.authMode()) {
        if (hooks.showAuthPanel)
            hooks.showAuthPanel(profile);
        return;
    }
    if (!profile.hostedNodeId) {
        if (hooks.connect)
            hooks.connect(profile);
        return;
    }
    if (hooks.prepareHostedProfileConnect) {
        auto task = hooks.prepareHostedProfileConnect(profile);
        QCoro::connect(std::move(task), this, [](bool) {});
    }
}

void StatusBarMgr::_disconnectProfile(const std::optional<VPNProfile> &represented) {
    if (!represented)
        return;
    const auto conn = AppState::shared().conn(represented->id);
    // Only an established connection is ended here; a click while it is still connecting does
    // nothing.
    if (conn && conn->status.is(VPNStatus::Kind::connected) && hooks.disconnect)
        hooks.disconnect(*represented);
}

void StatusBarMgr::_quit() {
    // With no confirm hook the answer counts as no, so nothing quits unasked from this menu.
    if (!hooks.confirmFullQuit || !hooks.confirmFullQuit())
        return;
    QuitFlags::shared().fullQuitRequested = true;
    QCoro::connect(fullQuit(), this, [] {});
}

// Asks nothing itself; _quit confirms beforehand. Termination is requested only after the
// disconnect has finished.
QCoro::Task<void> StatusBarMgr::fullQuit() {
    QPointer<StatusBarMgr> self(this);
    // Set here as well as in _quit, because the main window's full quit starts this function
    // directly.
    QuitFlags::shared().fullQuitRequested = true;
    if (hooks.disconnectAllAsync)
        co_await hooks.disconnectAllAsync();
    // This object may be destroyed while the disconnect is awaited, so the members are reached
    // through the guarded pointer from here on.
    if (self && self->hooks.requestTermination)
        self->hooks.requestTermination();
}

} // namespace tovi
