/*
 * Builds the lines of the tray menu and keeps an open menu current. StatusBarMenuContent creates
 * the lines in rebuild() and later edits them by role in render(), with texts and flags mostly
 * from StatusBarModel. StatusBarMenuSession covers one opening: it takes a snapshot of the
 * connections, registers its token with the traffic poller and calls a render callback on changes
 * until close(). Neither class refers to the other; whoever opens the session supplies the
 * callback.
 */
#include "ui/main/StatusBarMenu.h"

#include "app/AppState.h"
#include "base/AppInfo.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/Events.h"
#include "traffic/TrafficPollingMgr.h"

#include <QCoreApplication>

namespace tovi {

using StatusBarModel::MenuItem;

namespace {
QString tr(const char *text) { return QCoreApplication::translate("StatusBar", text); }

MenuItem line(MenuItem::Role role, QString title = {}, MenuItem::Action action = MenuItem::Action::none) {
    MenuItem item;
    item.role = role;
    item.title = std::move(title);
    item.action = action;
    return item;
}

// Until the tunnel service has first answered, nothing is known of its
// tunnels: the menu states no status and offers nothing built on one.
void holdUntilServiceStateKnown(QList<MenuItem> &items) {
    if (VpnPreferences::shared().isServiceStateKnown())
        return;
    // Overwrites what updateHeader() and configureProfileItem() have set, so it must run after
    // both.
    for (MenuItem &item : items) {
        switch (item.role) {
        case MenuItem::Role::header:
            item.title = QStringLiteral("Tovi v") + AppInfo::shortVersion();
            break;
        case MenuItem::Role::quickAction:
        case MenuItem::Role::quickActionSeparator:
            item.visible = false;
            break;
        // Only lines that would connect are disabled; a line that offers a disconnect keeps its
        // state.
        case MenuItem::Role::profile:
            if (item.action == MenuItem::Action::connectProfile)
                item.enabled = false;
            break;
        default:
            break;
        }
    }
}
} // namespace

StatusBarMenuContent::StatusBarMenuContent(std::function<double()> clock, QObject *parent)
    : QObject(parent), m_clock(std::move(clock)) {}

void StatusBarMenuContent::rebuild(const Inputs &in) {
    m_items.clear();
    MenuItem settings = line(MenuItem::Role::settings, tr("Settings"), MenuItem::Action::showWindow);
    settings.shortcut = QStringLiteral("Ctrl+,");
    settings.symbol = QStringLiteral("gearshape");
    m_items << settings << line(MenuItem::Role::separator) << line(MenuItem::Role::header)
            << line(MenuItem::Role::quickActionSeparator) << line(MenuItem::Role::quickAction);
    // updateHeader() finds its lines by role, so they must be in the list by now.
    StatusBarModel::updateHeader(m_items, in.conns, in.lastUsedProfile);
    // One reading serves all profile rows, so their rates are judged fresh or stale at the same
    // moment.
    const double now = m_clock();
    const auto profiles = StatusBarModel::menuProfiles(in.stored, in.conns, in.loggedIn, in.lastUsedId);
    for (const auto &group : StatusBarModel::profileGroups(profiles, in.conns)) {
        m_items << line(MenuItem::Role::separator);
        for (const VPNProfile &p : group) {
            MenuItem item;
            const auto it = in.conns.constFind(p.id);
            StatusBarModel::configureProfileItem(
                item, p, it == in.conns.constEnd() ? std::nullopt : std::optional<VPNConn>(*it), now);
            m_items << item;
        }
    }
    addTrafficItems(in.conns);
    holdUntilServiceStateKnown(m_items);
    // The spacer line of other menus is left out: the separator gives the gap.
    MenuItem quit = line(MenuItem::Role::fullQuit, tr("Fully Quit"), MenuItem::Action::quit);
    quit.symbol = QStringLiteral("power");
    quit.destructive = true;
    m_items << line(MenuItem::Role::separator) << quit;
    Q_EMIT rebuilt();
}

void StatusBarMenuContent::addTrafficItems(const Conns &conns) {
    // Cleared only here, on a rebuild. Once traffic has been seen, the summary stays visible in
    // this list even if the total falls back to zero, so lines do not vanish from an open menu.
    m_trafficSummaryRevealed = false;
    MenuItem traffic = line(MenuItem::Role::traffic, tr("Traffic Statistics"));
    MenuItem total = line(MenuItem::Role::totalTraffic);
    total.enabled = false;
    m_items << line(MenuItem::Role::trafficSeparator) << traffic << total;
    refreshTrafficSummary(conns);
}

void StatusBarMenuContent::refreshTrafficSummary(const Conns &conns) {
    // The first pass settles the flag and, through trafficTotal(), rewrites the total line. The
    // second applies it, because the separator and heading stand before the total: in a single
    // pass they would still be hidden when the total reveals the summary.
    for (MenuItem &item : m_items)
        if (item.role == MenuItem::Role::totalTraffic && StatusBarModel::trafficTotal(item, conns, m_clock()))
            m_trafficSummaryRevealed = true;
    for (MenuItem &item : m_items)
        if (item.role == MenuItem::Role::trafficSeparator || item.role == MenuItem::Role::traffic
            || item.role == MenuItem::Role::totalTraffic)
            item.visible = m_trafficSummaryRevealed;
}

void StatusBarMenuContent::render(const Conns &conns, const std::optional<VPNProfile> &lastUsedProfile) {
    const double now = m_clock();
    for (MenuItem &item : m_items) {
        // The row's own copy of the profile is used, so name and protocol stay as they were at the
        // rebuild and only the connection part changes.
        if (item.role == MenuItem::Role::profile && item.profile) {
            const auto it = conns.constFind(item.profile->id);
            StatusBarModel::configureProfileItem(
                item, *item.profile, it == conns.constEnd() ? std::nullopt : std::optional<VPNConn>(*it), now);
        }
    }
    refreshTrafficSummary(conns);
    StatusBarModel::updateHeader(m_items, conns, lastUsedProfile);
    holdUntilServiceStateKnown(m_items);
    Q_EMIT rendered();
}

StatusBarMenuSession::StatusBarMenuSession(std::function<Conns()> current, std::function<void()> didClose,
                                           QObject *parent)
    : QObject(parent), m_current(std::move(current)), m_didClose(std::move(didClose)) {}

StatusBarMenuSession::~StatusBarMenuSession() {
    disconnectAll();
    if (m_owner) {
        // The poller must never keep the token of a session that is gone.
        const QUuid token = *m_owner;
        // Queued with a copy of the token, since this object is gone by the time the call runs.
        // Unlike close(), the destructor does not call the didClose callback.
        QMetaObject::invokeMethod(
            &TrafficPollingMgr::shared(), [token] { TrafficPollingMgr::shared().clearMenuOwner(token); },
            Qt::QueuedConnection);
    }
}

void StatusBarMenuSession::disconnectAll() {
    QObject::disconnect(m_subscription);
    QObject::disconnect(m_refreshSubscription);
    // With the handles emptied, a second call does nothing; the destructor may come here after
    // close() already has.
    m_subscription = {};
    m_refreshSubscription = {};
}

void StatusBarMenuSession::open(QObject *menu, Render render) {
    // Opening the same menu again keeps the running session and its earlier render callback. For
    // another menu, close() ends the old session first.
    if (m_owner && m_menu == menu)
        return;
    close();
    const QUuid token = QUuid::createUuid();
    // The session's state is complete before the first outside call, because that call may lead
    // back into open() or close().
    m_owner = token;
    m_menu = menu;
    m_render = std::move(render);
    m_latest = m_current ? m_current() : Conns{};
    Events::statusMenu(true);
    TrafficPollingMgr::shared().setMenuOwner(token);
    // If a call above re-entered, the owner is now empty or a newer token, and this older call
    // must not subscribe.
    if (m_owner != token)
        return;
    auto sub = connect(&AppState::shared(), &AppState::connsChanged, this, [this, token] {
        if (m_owner != token)
            return;
        m_latest = m_current ? m_current() : Conns{};
        if (m_menu && m_render)
            m_render(m_latest);
    });
    // The new connection is known only to this local variable, so a close() during the call could
    // not have dropped it.
    if (m_owner != token) {
        QObject::disconnect(sub);
        return;
    }
    m_subscription = sub;
    // Redraws from the stored snapshot; only the connection handler above fetches a new one.
    auto refresh = connect(&TrafficPollingMgr::shared(), &TrafficPollingMgr::refresh, this, [this, token] {
        if (m_owner != token)
            return;
        if (m_menu && m_render)
            m_render(m_latest);
    });
    if (m_owner != token) {
        QObject::disconnect(refresh);
        return;
    }
    m_refreshSubscription = refresh;
}

void StatusBarMenuSession::close() {
    if (!m_owner)
        return;
    const QUuid token = *m_owner;
    // The token goes first, so a nested close() returns at once and a handler that still fires
    // finds no match.
    m_owner.reset();
    m_menu = nullptr;
    m_render = nullptr;
    m_latest.clear();
    disconnectAll();
    Events::statusMenu(false);
    TrafficPollingMgr::shared().clearMenuOwner(token);
    if (m_didClose)
        m_didClose();
}

} // namespace tovi
