/*
 * Checks how hosted nodes and VPN profiles become one ordered list and how that list reaches an
 * item model. collect() decides what is listed, listItems() and sortedRows() order it by facts
 * that a callback supplies for each item, and the model turns one set of rows into the next
 * without a reset. Small cases spell out the expected order, while the large one takes it from
 * std::stable_sort over precedes().
 */
#include "ui/main/ConnectionList.h"
#include "ui/main/ConnectionListModel.h"

#include <QSignalSpy>
#include <algorithm>
#include <gtest/gtest.h>

namespace tovi {
namespace {

// The id is random, so profiles with equal names can still be told apart. Without a node id the
// profile counts as imported, unless it is built in.
VPNProfile profile(const QString &name, std::optional<qint64> node = std::nullopt, bool builtIn = false) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.hostedNodeId = node;
    p.isBuiltIn = builtIn;
    return p;
}

HostedNode node(qint64 id, const QString &name, const QString &type = QStringLiteral("private"),
                std::optional<qint64> priority = std::nullopt) {
    HostedNode n;
    n.id = id;
    n.name = name;
    n.nodeType = type;
    n.priority = priority;
    return n;
}

QStringList names(const QList<ListItem> &items) {
    QStringList out;
    for (const ListItem &i : items)
        out << i.name();
    return out;
}

TEST(ConnectionListTest, WhatIsListedDependsOnSigningIn) {
    const QList<HostedNode> nodes = {node(1, "n1")};
    const QList<VPNProfile> profiles = {profile("imported"), profile("built-in", std::nullopt, true),
                                        profile("of n1", 1), profile("of gone node", 9)};
    // Signed out, nodes, built-in profiles and profiles tied to a node all drop out, which leaves
    // "imported".
    EXPECT_EQ(names(ConnectionListSorter::collect(nodes, profiles, false)), QStringList{"imported"});
    // Signed in, "of n1" is left out because node 1 is listed itself. "of gone node" refers to
    // node 9, which is not among the nodes, so it keeps a row of its own.
    EXPECT_EQ(names(ConnectionListSorter::collect(nodes, profiles, true)),
              (QStringList{"n1", "imported", "built-in", "of gone node"}));
}

TEST(ConnectionListTest, ItemIdsNameTheKindAndTheCanonicalId) {
    const VPNProfile p = profile("p");
    // The UUID is written in upper case without braces, while a node uses its plain decimal
    // number.
    EXPECT_EQ(ListItem{p}.id(), QStringLiteral("profile-") + p.id.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(ListItem{node(42, "n")}.id(), QStringLiteral("node-42"));
}

// Sorts named items given their facts: "name:connected|connecting|-:activity".
QStringList sorted(const QList<ListItem> &items, const QHash<QString, ListItemFacts> &facts) {
    ConnectionListSorter sorter;
    QList<HostedNode> nodes;
    QList<VPNProfile> profiles;
    // Splitting by kind keeps the order within each kind, but nodes end up ahead of profiles
    // whatever the order of items.
    for (const ListItem &i : items) {
        if (i.isNode())
            nodes << i.node();
        else
            profiles << i.profile();
    }
    // Facts are looked up by name, so names must be unique within a case. An item missing from the
    // hash gets default facts, and passing true for signed in keeps nodes in the list.
    return names(sorter.listItems(nodes, profiles, true, [&](const ListItem &i) { return facts.value(i.name()); }));
}

TEST(ConnectionListTest, SortOrder) {
    struct Case {
        const char *what;
        QList<ListItem> items; // nodes first, then profiles, as collected
        QHash<QString, ListItemFacts> facts;
        QStringList expected;
    };
    // Facts read as connected, connecting, activity. In the first case "idle" has activity 999
    // against 1 and 0 and still comes last, because connection state is compared before activity.
    const Case cases[] = {
        {"connected, then connecting, whatever the activity",
         {ListItem{node(1, "node")}, ListItem{profile("idle")}, ListItem{profile("up")}},
         {{"node", {false, true, 1}}, {"idle", {false, false, 999}}, {"up", {true, false, 0}}},
         {"up", "node", "idle"}},
        {"more recent activity first",
         {ListItem{profile("old")}, ListItem{profile("new")}},
         {{"old", {false, false, 100}}, {"new", {false, false, 200}}},
         {"new", "old"}},
        {"at equal activity: private node, profile, official node",
         {ListItem{node(1, "a official", "public")}, ListItem{node(2, "z private")}, ListItem{profile("m profile")}},
         {},
         {"z private", "m profile", "a official"}},
        {"official nodes by priority, none counting as 0",
         {ListItem{node(1, "low", "vip", -1)}, ListItem{node(2, "none", "vip2")}, ListItem{node(3, "high", "public", 5)}},
         {},
         {"high", "none", "low"}},
        {"equal priorities by name",
         {ListItem{node(1, "beta", "vip", 2)}, ListItem{node(2, "Alpha", "vip", 2)}},
         {},
         {"Alpha", "beta"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sorted(c.items, c.facts), c.expected) << c.what;
}

TEST(ConnectionListTest, EqualItemsKeepTheirStoredOrder) {
    // Name and facts are equal here, so precedes() has nothing to separate the two and only the
    // ids show whether the input order survived.
    const VPNProfile first = profile("same"), second = profile("same");
    ConnectionListSorter sorter;
    const QList<ListItem> out = sorter.listItems({}, {first, second}, false, [](const ListItem &) { return ListItemFacts{}; });
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].profile().id, first.id);
    EXPECT_EQ(out[1].profile().id, second.id);
}

// A large list with many ties and long permutation cycles comes out exactly
// as a plain stable sort by precedes() orders it, every row with its own facts.
TEST(ConnectionListTest, LargeListMatchesAStableSortByPrecedes) {
    QList<HostedNode> nodes;
    QList<VPNProfile> profiles;
    // Sixty nodes share seven names and three priorities, and every fourth is public, so many of
    // them tie on several keys.
    for (int i = 0; i < 60; ++i)
        nodes << node(i + 1, QStringLiteral("Node %1").arg(i % 7), i % 4 == 0 ? QStringLiteral("public") : QStringLiteral("private"),
                      i % 3);
    // The multiplication scatters the names: i = 0, 1, 2 gives 0, 62, 27. All 97 names occur at
    // least four times in 400 rows. Every tenth profile points to a node id from 1000 up, which
    // matches none of nodes 1 to 60, so collect() keeps it.
    for (int i = 0; i < 400; ++i)
        profiles << profile(QStringLiteral("Profile %1").arg((i * 7919) % 97), i % 10 == 0 ? std::optional<qint64>(1000 + i) : std::nullopt);
    auto factsOf = [](const ListItem &item) {
        // Facts depend on the item's id alone, so the sorter and the reference get the same answer
        // however often they ask. Profile ids are random, so their facts differ between runs.
        const qint64 n = item.isNode() ? item.node().id : qint64(qHash(item.profile().id));
        ListItemFacts f;
        f.connected = n % 53 == 0;
        f.connecting = n % 41 == 0;
        f.activity = double(n % 5);
        return f;
    };
    ConnectionListSorter sorter;
    const QList<ListRow> rows = sorter.sortedRows(nodes, profiles, true, factsOf);

    // The reference must start from the collected order, since a stable sort leaves ties in the
    // order it was given.
    QList<ListItem> expected = ConnectionListSorter::collect(nodes, profiles, true);
    ConnectionListSorter reference;
    std::stable_sort(expected.begin(), expected.end(), [&](const ListItem &a, const ListItem &b) {
        return reference.precedes(a, factsOf(a), b, factsOf(b));
    });
    // Sizes must match before the loop indexes both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].item.id(), expected[i].id()) << "row " << i;
        // Recomputing the facts from the item in the row exposes a row that was moved without its
        // facts.
        const ListItemFacts f = factsOf(rows[i].item);
        EXPECT_EQ(rows[i].facts.connected, f.connected) << "row " << i;
        EXPECT_EQ(rows[i].facts.activity, f.activity) << "row " << i;
    }
}

TEST(ConnectionListTest, TheModelAppliesChangesRowByRow) {
    const VPNProfile a = profile("a"), b = profile("b"), c = profile("c");
    auto rows = [](const QList<VPNProfile> &ps) {
        QList<ListRow> out;
        for (const VPNProfile &p : ps)
            out.append({ListItem{p}, {}});
        return out;
    };
    ConnectionListModel model;
    model.update(rows({a, b, c}));
    // The spies are attached after the first fill, so its inserts are not counted.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    model.update(rows({a, b, c}));
    EXPECT_EQ(moved.size() + inserted.size() + removed.size() + changed.size(), 0) << "nothing changed, nothing said";

    // Going from a, b, c to c, a, b takes a single move of c to the front. The connected flag on c
    // accounts for the one dataChanged.
    QList<ListRow> next = rows({c, a, b});
    next[0].facts.connected = true;
    model.update(next);
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(model.rows(), next);

    const VPNProfile d = profile("d");
    // Here a goes and d takes its place, while c also falls back to default facts.
    model.update(rows({c, d, b}));
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(model.rows(), rows({c, d, b}));
    // This covers all updates since the spies were attached.
    EXPECT_EQ(reset.size(), 0);
}

} // namespace
} // namespace tovi
