#pragma once

#include "nodes/HostedNode.h"
#include "storage/VPNProfile.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <variant>

namespace tovi {

class AppState;
class UserDefaults;

// One row of the main window's connection list: a self-hosted node or a
// profile.
struct ListItem {
    std::variant<HostedNode, VPNProfile> value;

    bool isNode() const { return std::holds_alternative<HostedNode>(value); }
    const HostedNode &node() const { return std::get<HostedNode>(value); }
    const VPNProfile &profile() const { return std::get<VPNProfile>(value); }
    // "node-<id>" or "profile-<UUID in upper case>": the row's identity.
    QString id() const;
    static QString profileItemId(const QUuid &profileId);
    QString name() const { return isNode() ? node().name : profile().name; }
    // 0 official node, 1 profile, 2 any other node.
    int kindRank() const;
    bool operator==(const ListItem &) const = default;
};

// What the sort compares, read once per recomputation.
struct ListItemFacts {
    bool connected = false;
    bool connecting = false; // disconnecting does not count
    double activity = 0;     // seconds since 1970 of the last connect, 0 when unknown
};

struct ListRow {
    ListItem item;
    ListItemFacts facts;
    bool operator==(const ListRow &o) const {
        return item == o.item && facts.connected == o.facts.connected && facts.connecting == o.facts.connecting &&
               facts.activity == o.facts.activity;
    }
};

class ConnectionListSorter {
public:
    static inline const QString nodeActivityPrefix = QStringLiteral("tovi.nodeActivity.");

    // The listed items before sorting: nodes (signed in only), then the
    // profiles not stood for by a listed node; signed out hides built-in
    // and hosted profiles.
    static QList<ListItem> collect(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles, bool loggedIn);

    static ListItemFacts facts(const ListItem &item, const AppState &state, const UserDefaults &defaults);
    static double activityTime(const ListItem &item, const UserDefaults &defaults);

    // Whether `a` is listed before `b`: connected, then connecting, then the
    // most recent activity, then the kind rank (higher first), official
    // nodes by priority, then name by the locale's collation.
    bool precedes(const ListItem &a, const ListItemFacts &fa, const ListItem &b, const ListItemFacts &fb);

    // collect() sorted, stable; facts read once per item.
    QList<ListRow> sortedRows(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles, bool loggedIn,
                              const std::function<ListItemFacts(const ListItem &)> &factsOf);
    QList<ListItem> listItems(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles, bool loggedIn,
                              const std::function<ListItemFacts(const ListItem &)> &factsOf);

private:
    const QCollatorSortKey &sortKey(const QString &name);
    QCollator m_collator;
    // Collation keys by name: building one costs far more than comparing two.
    QHash<QString, QCollatorSortKey> m_keys;
};

} // namespace tovi
