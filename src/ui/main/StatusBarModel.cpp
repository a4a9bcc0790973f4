/*
 * Turns connection states into what the tray shows: the icon, the profile rows, the header and the
 * traffic total. The functions keep no state between calls. For the rows, menuProfiles() filters,
 * sorts and trims the profiles, profileGroups() splits them by state, and configureProfileItem()
 * fills in one line. updateHeader() and trafficTotal() write into lines that the caller has
 * already created.
 */
#include "ui/main/StatusBarModel.h"

#include "base/AppInfo.h"
#include "base/Clock.h"
#include "traffic/TrafficDisplay.h"
#include "traffic/TrafficMenuLayout.h"

#include <QCollator>
#include <QCoreApplication>
#include <QSet>
#include <algorithm>

namespace tovi::StatusBarModel {
namespace {

QString tr(const char *text) { return QCoreApplication::translate("StatusBar", text); }

bool hasKind(const std::optional<VPNConn> &conn, VPNStatus::Kind k) { return conn && conn->status.is(k); }

bool anyKind(const QHash<QUuid, VPNConn> &conns, VPNStatus::Kind k) {
    return std::any_of(conns.begin(), conns.end(), [k](const VPNConn &c) { return c.status.is(k); });
}

std::optional<VPNConn> connOf(const QHash<QUuid, VPNConn> &conns, const QUuid &id) {
    const auto it = conns.constFind(id);
    if (it == conns.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

// freshRate() compares this reading with a sample's time, so both must come from the same clock.
double trafficClockNow() { return Clock::shared().monotonicSeconds(); }

bool isFullTunnel(const VPNProfile &profile) {
    const TunnelMode mode =
        profile.protocolType == VPNProtocol::openVPN ? profile.openVPNTunnelMode() : profile.wireGuardTunnelMode();
    // Any mode other than split counts as full.
    return mode.kind != TunnelMode::Kind::split;
}

IconStates iconStates(const QHash<QUuid, VPNConn> &conns) {
    IconStates out;
    for (auto it = conns.constBegin(); it != conns.constEnd(); ++it)
        out.insert(it.key(), IconState{it->status, isFullTunnel(it->profile)});
    return out;
}

bool isConnecting(const IconStates &states) {
    return std::any_of(states.begin(), states.end(),
                       [](const IconState &s) { return s.status.is(VPNStatus::Kind::connecting); });
}

// Gathers flags over all connections, then decides in the order connecting, connected, idle. A
// connected full tunnel beside a connecting split one gives the animated colour with the whole
// icon tinted, because activeFull counts both states.
IconDecision iconDecision(const IconStates &states, int animStep) {
    bool connecting = false, anyConnected = false, activeFull = false, connectedFull = false;
    for (const IconState &s : states) {
        const bool c = s.status.is(VPNStatus::Kind::connected);
        const bool ing = s.status.is(VPNStatus::Kind::connecting);
        connecting |= ing;
        anyConnected |= c;
        activeFull |= (c || ing) && s.fullTunnel;
        connectedFull |= c && s.fullTunnel;
    }
    IconDecision d;
    d.imageName = (anyConnected || connecting) ? QStringLiteral("StatusBarIcon") : QStringLiteral("StatusBarIconDimmed");
    if (connecting) {
        d.templateImage = false;
        // In C++ the remainder keeps the sign, so 3 is added and the remainder taken again to get
        // an index from 0 to 2. For step -1: -1 % 3 is -1, plus 3 is 2, and 2 % 3 is 2.
        d.colour = animColours[((animStep % 3) + 3) % 3];
        d.tint = activeFull ? IconDecision::Tint::whole : IconDecision::Tint::leftHalf;
        return d;
    }
    if (!anyConnected)
        return d;
    d.templateImage = false;
    d.colour = IconDecision::Colour::blue;
    d.tint = connectedFull ? IconDecision::Tint::whole : IconDecision::Tint::leftHalf;
    return d;
}

// Reduced motion stops only the animation; iconDecision() still colours a connecting icon by the
// step it is given.
bool animationShouldRun(bool hasTray, const IconStates &states, bool reduceMotion) {
    return hasTray && isConnecting(states) && !reduceMotion;
}

QString protocolName(const VPNProfile &profile) {
    return profile.protocolType == VPNProtocol::openVPN ? QStringLiteral("OpenVPN") : QStringLiteral("WireGuard");
}

bool anyActive(const QHash<QUuid, VPNConn> &conns) {
    return std::any_of(conns.begin(), conns.end(), [](const VPNConn &c) { return c.status.isActive(); });
}

QString headerTitle(const QHash<QUuid, VPNConn> &conns) {
    // A connected tunnel outranks those in transition: one connected and one connecting reads
    // "Connected". The number appears from two on, as in "2 Connected".
    const auto n = std::count_if(conns.begin(), conns.end(),
                                 [](const VPNConn &c) { return c.status.is(VPNStatus::Kind::connected); });
    QString state;
    if (n > 1)
        state = QString::number(n) + QLatin1Char(' ') + tr("Connected");
    else if (n == 1)
        state = tr("Connected");
    else if (anyKind(conns, VPNStatus::Kind::connecting))
        state = tr("Connecting...");
    else if (anyKind(conns, VPNStatus::Kind::disconnecting))
        state = tr("Disconnecting...");
    else
        state = tr("Disconnected");
    return QStringLiteral("Tovi v") + AppInfo::shortVersion() + QStringLiteral(" — ") + state;
}

QList<VPNProfile> menuProfiles(const QList<VPNProfile> &stored, const QHash<QUuid, VPNConn> &conns, bool loggedIn,
                               const std::optional<QString> &lastUsedId) {
    QList<VPNProfile> list;
    // Without a login, built-in and hosted profiles are left out, even one that is connected.
    for (const VPNProfile &p : stored)
        if (loggedIn || (!p.isBuiltIn && !p.hostedNodeId))
            list << p;
    auto rank = [&](const VPNProfile &p) {
        const auto c = connOf(conns, p.id);
        return std::pair{hasKind(c, VPNStatus::Kind::connected), hasKind(c, VPNStatus::Kind::connecting)};
    };
    QCollator collator;
    // Order: connected, connecting, last used, then name by the locale's collation. Full ties keep
    // their stored order because the sort is stable.
    std::stable_sort(list.begin(), list.end(), [&](const VPNProfile &a, const VPNProfile &b) {
        if (a.id == b.id)
            return false;
        const auto [ac, aing] = rank(a);
        const auto [bc, bing] = rank(b);
        if (ac != bc)
            return ac;
        if (aing != bing)
            return aing;
        if (lastUsedId) {
            // The last used id is matched in either letter case but has to be written without
            // braces.
            const bool al = a.id.toString(QUuid::WithoutBraces).compare(*lastUsedId, Qt::CaseInsensitive) == 0;
            const bool bl = b.id.toString(QUuid::WithoutBraces).compare(*lastUsedId, Qt::CaseInsensitive) == 0;
            if (al != bl)
                return al;
        }
        return collator.compare(a.name, b.name) < 0;
    });
    QList<VPNProfile> out;
    // Duplicates are dropped after the sort, so the best ranked profile of a key stays, such as
    // the connected one of two for the same server.
    QSet<QString> seen;
    for (const VPNProfile &p : list) {
        // The prefixes keep node ids and server addresses apart, and the protocol lets one server
        // have a row for each. The two-argument arg() fills both markers in one pass, so an
        // address that contains "%2" is not altered.
        const QString key = p.hostedNodeId
            ? QStringLiteral("h:%1:%2").arg(*p.hostedNodeId).arg(protocolName(p))
            : QStringLiteral("i:%1:%2").arg(p.serverAddress, protocolName(p));
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out << p;
        // The limit counts rows kept, not profiles looked at, and as the list is sorted, the
        // lowest ranked are cut.
        if (out.size() == 10)
            break;
    }
    return out;
}

// Keeps the incoming order within each group. A disconnecting profile lands among the others, and
// empty groups are omitted, so the menu gets no separator for them.
QList<QList<VPNProfile>> profileGroups(const QList<VPNProfile> &profiles, const QHash<QUuid, VPNConn> &conns) {
    QList<VPNProfile> connected, connecting, others;
    for (const VPNProfile &p : profiles) {
        const auto c = connOf(conns, p.id);
        if (hasKind(c, VPNStatus::Kind::connected))
            connected << p;
        else if (hasKind(c, VPNStatus::Kind::connecting))
            connecting << p;
        else
            others << p;
    }
    QList<QList<VPNProfile>> out;
    for (auto *g : {&connected, &connecting, &others})
        if (!g->isEmpty())
            out << *g;
    return out;
}

std::optional<VPNTrafficStats::Rate> freshRate(const VPNTrafficStats &stats, double now) {
    // A sample counts for up to 5 seconds inclusive: taken at 100, it holds at 105 but not at
    // 105.1. One that lies ahead of the clock is refused too.
    if (!stats.sampledAt || now < *stats.sampledAt || now - *stats.sampledAt > 5.0)
        return std::nullopt;
    return stats.sampledRate;
}

QString rowTitle(const QStringList &texts) { return TrafficMenuLayout::rowText(texts); }

StatusImage statusImage(bool connected, bool connecting) {
    if (connected)
        return {QStringLiteral("circle.fill"), tr("Connected")};
    if (connecting)
        return {QStringLiteral("circle.dotted"), tr("Connecting...")};
    return {QStringLiteral("circle"), tr("Disconnected")};
}

// A rate whose text is the longest the byte formatter writes (four
// digits, two decimals), for both directions.
VPNTrafficStats::Rate widestRate() {
    // Just below 1024 cubed: 1073731338.24 against 1073741824.
    constexpr double widest = 1023.99 * 1024 * 1024;
    return VPNTrafficStats::Rate{widest, widest};
}

// Also runs on rows already filled, so each branch sets both the action and the width text.
// Otherwise a row that has disconnected would keep the width text of its traffic figures.
void configureProfileItem(MenuItem &item, const VPNProfile &profile, const std::optional<VPNConn> &conn, double now) {
    const bool connected = hasKind(conn, VPNStatus::Kind::connected);
    const bool connecting = hasKind(conn, VPNStatus::Kind::connecting);
    const QString base = profile.name + QStringLiteral(" · ") + protocolName(profile);
    QStringList texts{base};
    item.role = MenuItem::Role::profile;
    item.profile = profile;
    // Tested before the plain connected case, so the no-reply text replaces the traffic figures
    // while the row still offers a disconnect. Being connected implies that conn holds a value.
    if (connected && conn->noReply) {
        texts = {base, VPNConn::noReplyText()};
        item.widthTitle.clear();
        item.action = MenuItem::Action::disconnectProfile;
    } else if (connected) {
        VPNTrafficStats stats;
        if (conn->trafficRecord)
            stats = conn->trafficRecord->stats;
        texts = TrafficDisplay::menuTitle(base, stats.total, freshRate(stats, now));
        // The same total with the widest rate, so this text does not change length as the current
        // rate moves.
        item.widthTitle = rowTitle(TrafficDisplay::menuTitle(base, stats.total, widestRate()));
        item.action = MenuItem::Action::disconnectProfile;
    } else {
        item.action = MenuItem::Action::connectProfile;
        item.widthTitle.clear();
    }
    item.enabled = !hasKind(conn, VPNStatus::Kind::disconnecting);
    item.title = rowTitle(texts);
    item.symbol = statusImage(connected, connecting).symbol;
}

void updateHeader(QList<MenuItem> &items, const QHash<QUuid, VPNConn> &conns,
                  const std::optional<VPNProfile> &lastUsedProfile) {
    for (MenuItem &item : items) {
        if (item.role == MenuItem::Role::header) {
            item.title = headerTitle(conns);
            item.enabled = false;
        }
    }
    // Any active connection turns the quick action into "Disconnect All", even when a last used
    // profile is known.
    const bool active = anyActive(conns);
    for (MenuItem &item : items) {
        if (item.role == MenuItem::Role::quickAction) {
            if (active) {
                item.title = tr("Disconnect All");
                item.action = MenuItem::Action::disconnectAll;
                item.symbol = QStringLiteral("stop.circle");
                item.visible = true;
            } else if (lastUsedProfile) {
                item.title = tr("Quick Connect") + QStringLiteral(" — ") + lastUsedProfile->name;
                item.action = MenuItem::Action::quickConnect;
                item.symbol = QStringLiteral("bolt.fill");
                item.visible = true;
            } else {
                item.visible = false;
            }
        }
    }
    // The same condition as the two visible cases above, so the separator shows exactly when the
    // quick action does.
    const bool shown = active || lastUsedProfile.has_value();
    for (MenuItem &item : items)
        if (item.role == MenuItem::Role::quickActionSeparator)
            item.visible = shown;
}

bool trafficTotal(MenuItem &total, const QHash<QUuid, VPNConn> &conns, double now) {
    QList<VPNTrafficStats> stats;
    for (const VPNConn &c : conns)
        if (c.status.is(VPNStatus::Kind::connected))
            stats << (c.trafficRecord ? c.trafficRecord->stats : VPNTrafficStats{});
    const auto summary = VPNTrafficStats::aggregate(stats, now);
    total.title = rowTitle(TrafficDisplay::menuTitle(tr("Total"), summary.isEmpty ? VPNTraffic{} : summary.total,
                                                     summary.isEmpty ? std::nullopt : summary.rate));
    total.widthTitle = rowTitle(TrafficDisplay::menuTitle(tr("Total"), summary.isEmpty ? VPNTraffic{} : summary.total,
                                                          widestRate()));
    total.enabled = false;
    // True once connected tunnels have moved at least one byte, which is what reveals the summary.
    // A tunnel just connected, with 0 in and 0 out, gives false, though the titles are written
    // either way.
    return !summary.isEmpty && (summary.total.bytesIn != 0 || summary.total.bytesOut != 0);
}

} // namespace tovi::StatusBarModel
