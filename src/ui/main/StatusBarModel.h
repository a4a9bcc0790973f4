#pragma once

#include "storage/VPNProfile.h"
#include "traffic/VPNTraffic.h"
#include "vpn/VPNConn.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace tovi {

// The tray's rules as plain functions: icon state, header, the profile list
// and its lines. StatusBarMgr binds them to the tray and its QActions.
namespace StatusBarModel {

// The menu clock: seconds on the traffic statistics' clock, the scale of
// their sample times.
double trafficClockNow();

// What the icon depends on, per profile id.
struct IconState {
    VPNStatus status;
    bool fullTunnel = false;
    bool operator==(const IconState &) const = default;
};
using IconStates = QHash<QUuid, IconState>;
IconStates iconStates(const QHash<QUuid, VPNConn> &conns);
bool isFullTunnel(const VPNProfile &profile);

// How the icon is drawn: the image, whether it is a template in the
// desktop's text colour, and the tint.
struct IconDecision {
    enum class Tint { none, whole, leftHalf };
    enum class Colour { none, orange, yellow, blue };
    QString imageName;
    bool templateImage = true;
    Tint tint = Tint::none;
    Colour colour = Colour::none;
    bool operator==(const IconDecision &) const = default;
};
// The three colours of the connecting animation, in order.
inline constexpr IconDecision::Colour animColours[3] = {IconDecision::Colour::orange, IconDecision::Colour::yellow,
                                                        IconDecision::Colour::blue};
bool isConnecting(const IconStates &states);
IconDecision iconDecision(const IconStates &states, int animStep);
// The animation runs with a tray, a connecting connection and motion on.
bool animationShouldRun(bool hasTray, const IconStates &states, bool reduceMotion);

QString protocolName(const VPNProfile &profile);
// "Tovi v<version> — " and the state text.
QString headerTitle(const QHash<QUuid, VPNConn> &conns);
// connected, connecting or disconnecting.
bool anyActive(const QHash<QUuid, VPNConn> &conns);

// At most ten profiles: allowed ones, sorted (connected, connecting, last
// used, name), one per server (or hosted node) and protocol.
QList<VPNProfile> menuProfiles(const QList<VPNProfile> &stored, const QHash<QUuid, VPNConn> &conns, bool loggedIn,
                               const std::optional<QString> &lastUsedId);

// Groups of menuProfiles(): connected, connecting, others; empty groups dropped.
QList<QList<VPNProfile>> profileGroups(const QList<VPNProfile> &profiles, const QHash<QUuid, VPNConn> &conns);

// The rate of a connected session's statistics, only when at most 5 s old.
std::optional<VPNTrafficStats::Rate> freshRate(const VPNTrafficStats &stats, double now);

// One line of the menu as a tray can show it: plain text, icon name,
// enabled and visible flags, an optional shortcut (the traffic line also
// carries the traffic submenu).
struct MenuItem {
    enum class Role {
        settings, separator, header, quickActionSeparator, quickAction, profile, trafficSeparator, traffic,
        trafficRow, totalTraffic, fullQuit
    };
    enum class Action { none, showWindow, quickConnect, disconnectAll, connectProfile, disconnectProfile, quit };
    Role role = Role::separator;
    QString title;
    // The title as wide as it can get while its traffic stays as it is (every
    // rate at its widest text): the menu reserves this, so it keeps its width
    // while rates come and go under the pointer. Empty when the title has no rate.
    QString widthTitle;
    QString symbol;
    bool enabled = true;
    bool visible = true;
    QString shortcut;
    Action action = Action::none;
    // Drawn in the destructive colour (the icon, where text cannot be).
    bool destructive = false;
    std::optional<VPNProfile> profile;
    bool isSeparator() const {
        return role == Role::separator || role == Role::quickActionSeparator || role == Role::trafficSeparator;
    }
};

// Texts joined with " · " (tray menus take plain text only).
QString rowTitle(const QStringList &texts);
// The state image of a line: symbol and its description.
struct StatusImage {
    QString symbol;
    QString description;
};
StatusImage statusImage(bool connected, bool connecting);

// Configures one profile line from its connection.
void configureProfileItem(MenuItem &item, const VPNProfile &profile, const std::optional<VPNConn> &conn, double now);
// Sets the header, quick action and its separator in `items`.
void updateHeader(QList<MenuItem> &items, const QHash<QUuid, VPNConn> &conns,
                  const std::optional<VPNProfile> &lastUsedProfile);
// The total line from the connected sessions; returns whether any byte moved.
bool trafficTotal(MenuItem &total, const QHash<QUuid, VPNConn> &conns, double now);

} // namespace StatusBarModel
} // namespace tovi
