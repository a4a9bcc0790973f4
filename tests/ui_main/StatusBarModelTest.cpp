/*
 * Checks the decisions behind the status bar without any real menu: icon choice, header text,
 * profile selection and grouping, menu rows, and the session that ties an open menu to traffic
 * polling. Connections are built by hand and passed in as maps, and time is a plain number that
 * the tests pass in or return from a callback. Menu content has two entry points that the tests
 * keep apart: rebuild() decides which rows exist and their order, while render() updates those
 * rows in place. The session tests use the shared polling manager, whose owner token and refresh
 * signal show whether a menu is still subscribed.
 */
#include "support/ToviTest.h"

#include "StatusBarTestSupport.h"
#include "base/AppInfo.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "traffic/TrafficPollingMgr.h"
#include "ui/main/StatusBarMenu.h"

namespace tovi {
namespace {

using namespace StatusBarModel;
using test::connMap;
using test::makeConn;
using test::ovProfile;
using test::wgProfile;
using Role = MenuItem::Role;

class StatusBarModelTest : public test::ToviTest {
protected:
    static QString header(const QString &state) {
        return QStringLiteral("Tovi v") + AppInfo::shortVersion() + QStringLiteral(" — ") + state;
    }
    // Order is kept, so the result can be compared with a full expected layout. Passing false also
    // reveals rows that exist but are hidden.
    static QList<Role> roles(const QList<MenuItem> &items, bool visibleOnly) {
        QList<Role> out;
        for (const MenuItem &i : items)
            if (!visibleOnly || i.visible)
                out << i.role;
        return out;
    }
    static const MenuItem &find(const QList<MenuItem> &items, Role role) {
        // The role must be present, since the search result is dereferenced without a check. With
        // several matches the first is returned. The reference points into the given list, so it
        // should not be used after a rebuild.
        return *std::find_if(items.begin(), items.end(), [&](const MenuItem &i) { return i.role == role; });
    }
    static QStringList profileTitles(const QList<MenuItem> &items) {
        QStringList out;
        for (const MenuItem &i : items)
            if (i.role == Role::profile)
                out << i.title;
        return out;
    }
    // A connected record whose last traffic sample, taken `age` seconds ago,
    // saw `total` at `rate`.
    VPNConn sampledConn(const VPNProfile &p, const VPNTraffic &total, VPNTrafficStats::Rate rate, double age = 0) {
        VPNConn c = makeConn(p, VPNStatus::connected("x"));
        c.trafficRecord->stats.total = total;
        // With now at 100, an age of 5 stamps the sample at 95. An age of 0 makes the rate as
        // fresh as it can be.
        c.trafficRecord->stats.sampledAt = now - age;
        c.trafficRecord->stats.sampledRate = rate;
        return c;
    }
    // Content objects read this through their clock callback, and direct calls take it as an
    // argument, so freshness depends on this number and not on real time.
    double now = 100;
};

// ---- icon

struct IconCase {
    const char *name;
    QList<std::pair<VPNStatus, bool>> conns; // status, full tunnel
    // Counts up freely and may exceed the number of colours; the decision has to wrap it.
    int step;
    IconDecision expected;
};

TEST_F(StatusBarModelTest, iconFollowsConnectionsFullAndSplit) {
    using T = IconDecision::Tint;
    using C = IconDecision::Colour;
    const QString on = "StatusBarIcon", off = "StatusBarIconDimmed";
    // The table fixes the precedence. A connecting tunnel outranks a connected one, as "split up,
    // full connecting" shows by giving orange. A full tunnel tints the whole icon and split
    // tunnels alone tint the left half. Disconnecting and error look the same as idle. The colours
    // run orange, yellow, blue for steps 0, 1, 2, so step 3 is orange again.
    const IconCase cases[] = {
        {"idle", {}, 0, {off, true, T::none, C::none}},
        {"full and split connected", {{VPNStatus::connected("a"), true}, {VPNStatus::connected("b"), false}}, 0,
         {on, false, T::whole, C::blue}},
        {"two split connected", {{VPNStatus::connected("a"), false}, {VPNStatus::connected("b"), false}}, 0,
         {on, false, T::leftHalf, C::blue}},
        {"split up, full connecting", {{VPNStatus::connected("a"), false}, {VPNStatus::connecting(), true}}, 0,
         {on, false, T::whole, C::orange}},
        {"split connecting, second colour", {{VPNStatus::connecting(), false}}, 1, {on, false, T::leftHalf, C::yellow}},
        {"third colour", {{VPNStatus::connecting(), false}}, 2, {on, false, T::leftHalf, C::blue}},
        {"cycles", {{VPNStatus::connecting(), true}}, 3, {on, false, T::whole, C::orange}},
        {"only disconnecting", {{VPNStatus::disconnecting(), true}}, 0, {off, true, T::none, C::none}},
        {"error", {{VPNStatus::error("x"), true}}, 0, {off, true, T::none, C::none}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        IconStates states;
        // Fresh random ids keep two entries of one case from overwriting each other, and the
        // expected icon must not depend on their order in the map.
        for (const auto &[status, full] : c.conns)
            states.insert(QUuid::createUuid(), IconState{status, full});
        EXPECT_EQ(iconDecision(states, c.step), c.expected);
    }
}

TEST_F(StatusBarModelTest, iconStatesChangeOnlyWithStatusOrRouting) {
    const VPNProfile full = wgProfile("a", true), split = wgProfile("b", false);
    EXPECT_TRUE(isFullTunnel(full));
    EXPECT_FALSE(isFullTunnel(split));
    VPNConn c = makeConn(full, VPNStatus::connected("srv"));
    // This snapshot is the baseline for the comparisons below. Equality of snapshots tells whether
    // an icon update is needed, so traffic counters and progress messages must stay out of it.
    const IconStates before = iconStates(connMap({c}));
    c.trafficRecord->stats.total.bytesIn = 5000; // counters do not count
    c.progressMsgs << "step";
    EXPECT_EQ(iconStates(connMap({c})), before);
    c.status = VPNStatus::connected("other"); // the text payload does
    EXPECT_NE(iconStates(connMap({c})), before);
    // A connecting tunnel is not enough by itself: the first flag must be true and the last one
    // false for the animation to run.
    EXPECT_FALSE(animationShouldRun(false, iconStates(connMap({makeConn(full, VPNStatus::connecting())})), false));
    EXPECT_TRUE(animationShouldRun(true, iconStates(connMap({makeConn(full, VPNStatus::connecting())})), false));
    EXPECT_FALSE(animationShouldRun(true, iconStates(connMap({makeConn(full, VPNStatus::connecting())})), true));
}

// ---- header and profiles

TEST_F(StatusBarModelTest, headerTellsTheOverallState) {
    const VPNProfile a = wgProfile("a"), b = wgProfile("b");
    const struct {
        const char *name;
        QList<VPNStatus> statuses;
        QString state;
    } cases[] = {
        {"nothing", {}, "Disconnected"},
        {"one connected", {VPNStatus::connected("x")}, "Connected"},
        {"two connected", {VPNStatus::connected("x"), VPNStatus::connected("y")}, "2 Connected"},
        {"connecting", {VPNStatus::connecting()}, "Connecting..."},
        // A stop the tunnel service has not confirmed yet.
        {"only disconnecting", {VPNStatus::disconnecting()}, "Disconnecting..."},
        {"connecting beats disconnecting", {VPNStatus::disconnecting(), VPNStatus::connecting()}, "Connecting..."},
        {"connected beats disconnecting", {VPNStatus::disconnecting(), VPNStatus::connected("y")}, "Connected"},
        {"error", {VPNStatus::error("boom")}, "Disconnected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QList<VPNConn> conns;
        // The first status goes to a and later ones to b, so a case can describe at most two
        // distinct connections.
        for (qsizetype i = 0; i < c.statuses.size(); ++i)
            conns << makeConn(i == 0 ? a : b, c.statuses[i]);
        EXPECT_EQ(headerTitle(connMap(conns)), header(c.state));
    }
}

TEST_F(StatusBarModelTest, twelveProfilesGiveTenLinesConnectedConnectingLastUsedThenByName) {
    QList<VPNProfile> stored;
    // The names are stored in reverse alphabetical order, so the expected order cannot come from
    // leaving the input unsorted.
    for (const char *n : {"lima", "kilo", "juliet", "india", "hotel", "golf", "foxtrot", "echo", "delta", "charlie",
                          "bravo", "alpha"})
        stored << wgProfile(n);
    // These references point into the list, so nothing may be appended to it from here on.
    const VPNProfile &connecting = stored[0]; // lima
    const VPNProfile &connected = stored[1];  // kilo
    const VPNProfile &lastUsed = stored[2];   // juliet
    const auto conns = connMap({makeConn(connecting, VPNStatus::connecting()),
                                makeConn(connected, VPNStatus::connected("k"))});
    // The last used id is passed as upper case text without braces, the same form in which the
    // status bar saves it to the defaults.
    const auto list = menuProfiles(stored, conns, false, lastUsed.id.toString(QUuid::WithoutBraces).toUpper());
    QStringList names;
    for (const auto &p : list)
        names << p.name;
    // Ten of the twelve fit: kilo is connected, lima is connecting, juliet was last used, and
    // seven more follow by name. Hotel and india come last alphabetically and are cut.
    EXPECT_EQ(names, (QStringList{"kilo", "lima", "juliet", "alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                  "golf"}));
    const auto groups = profileGroups(list, conns);
    // Juliet gets its place from being last used, but it is not a group of its own: the groups are
    // 1 connected, 1 connecting and 8 others, which adds up to 10.
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].size(), 1);
    EXPECT_EQ(groups[1].size(), 1);
    EXPECT_EQ(groups[2].size(), 8);
}

TEST_F(StatusBarModelTest, oneLinePerServerAndProtocol) {
    const VPNProfile a = wgProfile("a", true, "same.example.net"), b = wgProfile("b", true, "same.example.net");
    const VPNProfile c = ovProfile("c", false, "same.example.net");
    VPNProfile h1 = wgProfile("h1"), h2 = wgProfile("h2");
    h1.hostedNodeId = 7;
    h2.hostedNodeId = 7;
    // Profile b comes first in the input, yet a is kept, so the winner among duplicates does not
    // depend on storage order. Profile c shares the server but uses another protocol and keeps its
    // line. The two hosted profiles collapse because they have the same node id.
    const auto list = menuProfiles({b, a, c, h1, h2}, {}, true, std::nullopt);
    QStringList names;
    for (const auto &p : list)
        names << p.name;
    EXPECT_EQ(names, (QStringList{"a", "c", "h1"}));
}

TEST_F(StatusBarModelTest, loggedOutHidesBuiltInAndHostedProfiles) {
    VPNProfile builtIn = wgProfile("builtin"), hosted = wgProfile("hosted");
    builtIn.isBuiltIn = true;
    hosted.hostedNodeId = 3;
    const VPNProfile plain = wgProfile("plain");
    // The third argument is the login state. Without a login just the plain profile remains; with
    // it all three are listed.
    EXPECT_EQ(menuProfiles({builtIn, hosted, plain}, {}, false, std::nullopt).size(), 1);
    EXPECT_EQ(menuProfiles({builtIn, hosted, plain}, {}, true, std::nullopt).size(), 3);
}

// ---- menu content

TEST_F(StatusBarModelTest, emptyMenuHasSettingsHeaderAndFullQuitOnly) {
    StatusBarMenuContent content([this] { return now; });
    content.rebuild({});
    const auto &items = content.items();
    // Optional rows are present from the start and merely hidden. A later render can therefore
    // reveal them without inserting anything into a menu that may be open.
    EXPECT_EQ(roles(items, false), (QList<Role>{Role::settings, Role::separator, Role::header,
                                                Role::quickActionSeparator, Role::quickAction, Role::trafficSeparator,
                                                Role::traffic, Role::totalTraffic, Role::separator, Role::fullQuit}));
    EXPECT_EQ(roles(items, true),
              (QList<Role>{Role::settings, Role::separator, Role::header, Role::separator, Role::fullQuit}));
    EXPECT_EQ(find(items, Role::settings).title, "Settings");
    EXPECT_EQ(find(items, Role::settings).shortcut, "Ctrl+,");
    EXPECT_EQ(find(items, Role::settings).symbol, "gearshape");
    EXPECT_EQ(find(items, Role::header).title, header("Disconnected"));
    // The header is a label, not a command, so it must be disabled even though it is visible.
    EXPECT_FALSE(find(items, Role::header).enabled);
    EXPECT_EQ(find(items, Role::fullQuit).title, "Fully Quit");
    EXPECT_TRUE(find(items, Role::fullQuit).destructive);
    EXPECT_EQ(find(items, Role::fullQuit).symbol, "power");
}

// Until the tunnel service first answers nothing is known of its tunnels:
// no state in the header, no Quick Connect and no Connect on a line. What
// the service then reports is offered as ever, in a render as in a rebuild.
TEST_F(StatusBarModelTest, nothingIsOfferedOnAStateTheServiceHasNotReported) {
    // The false argument creates the fake in the state where the service has not answered yet. It
    // must be installed before the content is built, and the reference is kept so that the answer
    // can be given later.
    auto &prefs = static_cast<FakeVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>(false)));
    const VPNProfile a = wgProfile("a"), b = ovProfile("b", false);
    StatusBarMenuContent content([this] { return now; });
    StatusBarMenuContent::Inputs in;
    in.stored = {a, b};
    in.lastUsedProfile = a;
    content.rebuild(in);
    // With no known state the title ends after the version, without the dash and state text that
    // the header() helper adds.
    EXPECT_EQ(find(content.items(), Role::header).title, QStringLiteral("Tovi v") + AppInfo::shortVersion());
    EXPECT_FALSE(find(content.items(), Role::quickAction).visible);
    EXPECT_FALSE(find(content.items(), Role::quickActionSeparator).visible);
    for (const MenuItem &i : content.items())
        if (i.role == Role::profile)
            EXPECT_FALSE(i.enabled) << i.title.toStdString();
    // The same restriction is checked through render(), because an open menu is updated that way
    // and must not start offering Quick Connect early.
    content.render({}, a);
    EXPECT_FALSE(find(content.items(), Role::quickAction).visible);

    prefs.answered();
    const auto running = connMap({makeConn(a, VPNStatus::connected("x"))});
    // No rebuild happens after the answer. The render alone has to fill in the header, show the
    // quick action and enable the existing profile lines.
    content.render(running, a);
    EXPECT_EQ(find(content.items(), Role::header).title, header("Connected"));
    EXPECT_EQ(find(content.items(), Role::quickAction).title, "Disconnect All");
    EXPECT_TRUE(find(content.items(), Role::quickAction).visible);
    for (const MenuItem &i : content.items())
        if (i.role == Role::profile)
            EXPECT_TRUE(i.enabled) << i.title.toStdString();
}

TEST_F(StatusBarModelTest, quickActionOffersLastUsedOrDisconnectAll) {
    const VPNProfile a = wgProfile("Home & Office"), b = wgProfile("b");
    StatusBarMenuContent content([this] { return now; });
    StatusBarMenuContent::Inputs in;
    in.stored = {a, b};
    in.lastUsedProfile = a;
    content.rebuild(in);
    // The model keeps the ampersand single. Doubling it for Qt belongs to the step that creates
    // the actions, so doing it here as well would show it twice.
    EXPECT_EQ(find(content.items(), Role::quickAction).title, "Quick Connect — Home & Office");
    EXPECT_EQ(find(content.items(), Role::quickAction).action, MenuItem::Action::quickConnect);
    EXPECT_EQ(find(content.items(), Role::quickAction).symbol, "bolt.fill");
    EXPECT_TRUE(find(content.items(), Role::quickActionSeparator).visible);

    // The last used profile is still set in the inputs, so this also shows that running
    // connections take precedence over Quick Connect.
    in.conns = connMap({makeConn(a, VPNStatus::connected("x")), makeConn(b, VPNStatus::connected("y"))});
    content.rebuild(in);
    EXPECT_EQ(find(content.items(), Role::header).title, header("2 Connected"));
    EXPECT_EQ(find(content.items(), Role::quickAction).title, "Disconnect All");
    EXPECT_EQ(find(content.items(), Role::quickAction).symbol, "stop.circle");
    EXPECT_EQ(find(content.items(), Role::quickAction).action, MenuItem::Action::disconnectAll);
}

TEST_F(StatusBarModelTest, disconnectingLineIsDisabledAndTheHeaderSaysDisconnecting) {
    const VPNProfile a = wgProfile("a");
    StatusBarMenuContent content([this] { return now; });
    StatusBarMenuContent::Inputs in;
    in.stored = {a};
    in.conns = connMap({makeConn(a, VPNStatus::disconnecting())});
    content.rebuild(in);
    const MenuItem &line = find(content.items(), Role::profile);
    // The line has to be inert while the stop is pending. Its action is already connectProfile, so
    // the disabled state is what keeps a click from starting a new connection too early.
    EXPECT_FALSE(line.enabled);
    EXPECT_EQ(line.title, "a · WireGuard");
    EXPECT_EQ(line.action, MenuItem::Action::connectProfile);
    EXPECT_EQ(find(content.items(), Role::header).title, header("Disconnecting..."));
    // A connection that is only disconnecting still counts as present for the quick action, so
    // Quick Connect is not offered yet.
    EXPECT_EQ(find(content.items(), Role::quickAction).title, "Disconnect All");
}

TEST_F(StatusBarModelTest, aConnectedLineWithoutReplySaysSoInPlaceOfItsTraffic) {
    const VPNProfile a = wgProfile("a");
    // The sample is fresh and has outgoing bytes, so a traffic text would normally appear. That
    // makes its absence attributable to the noReply flag.
    VPNConn c = sampledConn(a, {0, 444}, {0, 30});
    c.noReply = true;
    MenuItem item;
    configureProfileItem(item, a, c, now);
    EXPECT_EQ(item.title, "a · WireGuard · No reply from the server");
    // The notice replaces the changing traffic text, so there is no width to reserve.
    EXPECT_TRUE(item.widthTitle.isEmpty());
    EXPECT_TRUE(item.enabled);
    EXPECT_EQ(item.action, MenuItem::Action::disconnectProfile);
    EXPECT_EQ(item.symbol, statusImage(true, false).symbol);
    c.noReply = false;
    configureProfileItem(item, a, c, now);
    // Traffic values are ordered incoming, outgoing, and a direction with no bytes is left out:
    // {0, 444} starts directly with the up arrow.
    EXPECT_TRUE(item.title.startsWith("a · WireGuard · ↑")) << item.title.toStdString();
}

TEST_F(StatusBarModelTest, connectedLineShowsTotalsAndOnlyAFreshRate) {
    const VPNProfile a = wgProfile("a");
    // An age of exactly 5.0 s sits on the limit and still counts as fresh. The later call at now +
    // 0.01 makes it 5.01 s, which is too old.
    VPNConn c = sampledConn(a, {2048, 1024}, {4096, 0}, 5.0);
    MenuItem item;
    configureProfileItem(item, a, c, now);
    EXPECT_EQ(item.action, MenuItem::Action::disconnectProfile);
    EXPECT_TRUE(item.title.startsWith("a · WireGuard · ↓")) << item.title.toStdString();
    EXPECT_TRUE(item.title.contains("/s")) << item.title.toStdString();
    EXPECT_EQ(item.symbol, statusImage(true, false).symbol);
    configureProfileItem(item, a, c, now + 0.01); // just over 5 s old
    EXPECT_FALSE(item.title.contains("/s")) << item.title.toStdString();
    // The sample is stamped 101 while now is 100, giving an age of -1. A plain "at most 5 s old"
    // comparison would accept it, so negative ages need their own rejection.
    c.trafficRecord->stats.sampledAt = now + 1; // from the future: no rate
    configureProfileItem(item, a, c, now);
    EXPECT_FALSE(item.title.contains("/s"));
    EXPECT_EQ(statusImage(false, false).description, "Disconnected");
    EXPECT_EQ(statusImage(false, true).description, "Connecting...");
    EXPECT_EQ(statusImage(true, false).description, "Connected");
}

TEST_F(StatusBarModelTest, reservedWidthTitleDoesNotChangeWhenARateComesOrGoes) {
    const VPNProfile a = wgProfile("a");
    VPNConn c = sampledConn(a, {70000, 3000}, {6000, 0});
    MenuItem withRate, withoutRate;
    configureProfileItem(withRate, a, c, now);
    // The same connection is read 6 s later, so the totals are identical and the rate is the sole
    // difference between the two titles.
    configureProfileItem(withoutRate, a, c, now + 6); // stale: no rate
    ASSERT_NE(withRate.title, withoutRate.title);
    EXPECT_EQ(withRate.widthTitle, withoutRate.widthTitle);
    EXPECT_GE(withRate.widthTitle.size(), withRate.title.size());
    // The outgoing rate is zero here, yet the reserved text holds a rate for both directions. The
    // width is thus already sufficient if the other direction starts moving.
    EXPECT_EQ(withRate.widthTitle.count("/s"), 2) << withRate.widthTitle.toStdString();

    MenuItem totalWith, totalWithout;
    trafficTotal(totalWith, connMap({c}), now);
    trafficTotal(totalWithout, connMap({c}), now + 6);
    ASSERT_NE(totalWith.title, totalWithout.title);
    EXPECT_EQ(totalWith.widthTitle, totalWithout.widthTitle);

    // The item is reused on purpose: configuring it for a connection that is not up must clear the
    // width text left from the earlier call.
    configureProfileItem(withRate, a, makeConn(a, VPNStatus::disconnected()), now);
    EXPECT_TRUE(withRate.widthTitle.isEmpty());
}

TEST_F(StatusBarModelTest, trafficLinesAppearOnceBytesMoveAndStayUntilTheNextRebuild) {
    const VPNProfile a = wgProfile("a");
    VPNConn c = makeConn(a, VPNStatus::connected("x"));
    StatusBarMenuContent content([this] { return now; });
    StatusBarMenuContent::Inputs in;
    in.stored = {a};
    in.conns = connMap({c});
    content.rebuild(in);
    // Being connected is not enough to show the summary; the totals are still zero at this point.
    EXPECT_FALSE(content.trafficSummaryRevealed());
    EXPECT_FALSE(find(content.items(), Role::traffic).visible);
    c.trafficRecord->stats.total = {100, 0};
    // The reveal must happen in a render, since bytes may begin to move while the menu is open.
    content.render(connMap({c}), std::nullopt);
    EXPECT_TRUE(content.trafficSummaryRevealed());
    EXPECT_TRUE(find(content.items(), Role::trafficSeparator).visible);
    EXPECT_TRUE(find(content.items(), Role::traffic).visible);
    const MenuItem &total = find(content.items(), Role::totalTraffic);
    EXPECT_TRUE(total.visible);
    EXPECT_FALSE(total.enabled);
    EXPECT_TRUE(total.title.startsWith("Total · ↓")) << total.title.toStdString();
    // Hiding the rows now would make an open menu jump, so they stay and the total falls back to
    // its bare label. Only the rebuild below, which again has no traffic, resets the reveal.
    content.render({}, std::nullopt); // disconnected: stays revealed
    EXPECT_TRUE(find(content.items(), Role::traffic).visible);
    EXPECT_EQ(find(content.items(), Role::totalTraffic).title, "Total");
    in.conns = {};
    content.rebuild(in);
    EXPECT_FALSE(find(content.items(), Role::traffic).visible);
}

TEST_F(StatusBarModelTest, renderKeepsLinesInPlace) {
    const VPNProfile a = wgProfile("a"), b = wgProfile("b");
    StatusBarMenuContent content([this] { return now; });
    StatusBarMenuContent::Inputs in;
    in.stored = {a, b};
    content.rebuild(in);
    EXPECT_EQ(profileTitles(content.items()), (QStringList{"a · WireGuard", "b · WireGuard"}));
    // A rebuild would put the connected profile first. A render must leave the order alone so that
    // a line does not move from under the pointer just before a click.
    content.render(connMap({makeConn(b, VPNStatus::connected("x"))}), std::nullopt);
    // b is connected now but does not move up while the menu is open.
    const QStringList titles = profileTitles(content.items());
    EXPECT_EQ(titles[0], "a · WireGuard");
    EXPECT_EQ(titles[1], "b · WireGuard");
    EXPECT_EQ(find(content.items(), Role::header).title, header("Connected"));
}

// ---- session

TEST_F(StatusBarModelTest, sessionHoldsOneOwnerTokenWhileOpenAndNoneAfter) {
    int closes = 0, renders = 0;
    // The first callback supplies the connections and the second runs when a session closes; the
    // counters record how often closing and rendering really happen.
    StatusBarMenuSession session([] { return QHash<QUuid, VPNConn>{}; }, [&] { ++closes; });
    QObject menu, other;
    session.open(&menu, [&](const auto &) { ++renders; });
    ASSERT_TRUE(session.owner());
    EXPECT_EQ(TrafficPollingMgr::shared().menuOwner, session.owner());
    const QUuid first = *session.owner();
    // Opening again for the same menu must keep the token. A new one would look like a change of
    // owner to the polling manager.
    session.open(&menu, [&](const auto &) { ++renders; }); // already open for it
    EXPECT_EQ(session.owner(), first);
    // Replacing the menu implies a close of the old session first, which accounts for the single
    // close counted below, and then a new token is issued.
    session.open(&other, [&](const auto &) { ++renders; }); // another menu replaces it
    EXPECT_EQ(closes, 1);
    EXPECT_NE(session.owner(), first);
    EXPECT_EQ(TrafficPollingMgr::shared().menuOwner, session.owner());
    Q_EMIT TrafficPollingMgr::shared().refresh();
    // Three calls to open() leave exactly one live subscription. A count of 2 or more would mean
    // that an earlier subscription survived.
    EXPECT_EQ(renders, 1);
    session.close();
    session.close();
    // One close came from the replacement and one from the first explicit call. The second
    // explicit call finds nothing open and must not run the callback again.
    EXPECT_EQ(closes, 2);
    EXPECT_FALSE(session.owner());
    EXPECT_FALSE(TrafficPollingMgr::shared().menuOwner);
    Q_EMIT TrafficPollingMgr::shared().refresh();
    EXPECT_EQ(renders, 1);
    QStringList events;
    for (const QString &t : syslog().texts("events"))
        if (t.contains("status menu"))
            events << t.mid(t.indexOf("[Events]"));
    EXPECT_EQ(events, (QStringList{"[Events] status menu opened", "[Events] status menu closed",
                                   "[Events] status menu opened", "[Events] status menu closed"}));
}

TEST_F(StatusBarModelTest, aReleasedSessionLetsGoOfItsToken) {
    auto session = std::make_unique<StatusBarMenuSession>([] { return QHash<QUuid, VPNConn>{}; }, [] {});
    QObject menu;
    session->open(&menu, [](const auto &) {});
    EXPECT_TRUE(TrafficPollingMgr::shared().menuOwner);
    // The session is destroyed without a close() call, so letting go of the token is left to
    // destruction. Running settle() first gives any queued work a chance to finish before the
    // check.
    session.reset();
    settle();
    EXPECT_FALSE(TrafficPollingMgr::shared().menuOwner);
}

TEST_F(StatusBarModelTest, renderCloseInsideRenderLeavesNoSubscription) {
    std::unique_ptr<StatusBarMenuSession> session;
    int renders = 0;
    session = std::make_unique<StatusBarMenuSession>([] { return QHash<QUuid, VPNConn>{}; }, [] {});
    QObject menu;
    session->open(&menu, [&](const auto &) {
        ++renders;
        // The session is closed while its own callback is still running, so the code that calls
        // the callback must cope with the subscription ending underneath it.
        session->close(); // re-entrant close from the render
    });
    Q_EMIT TrafficPollingMgr::shared().refresh();
    // The second refresh is the real check: if closing from inside the render had left the
    // subscription alive, the count would reach 2.
    Q_EMIT TrafficPollingMgr::shared().refresh();
    EXPECT_EQ(renders, 1);
    EXPECT_FALSE(session->owner());
}

} // namespace
} // namespace tovi
