#include "ui/main/ConnectionList.h"

#include "app/AppState.h"
#include "platform/UserDefaults.h"

#include <QSet>
#include <algorithm>
#include <numeric>

namespace tovi {

QString ListItem::id() const {
    if (isNode())
        return QStringLiteral("node-") + QString::number(node().id);
    return QStringLiteral("profile-") + profile().id.toString(QUuid::WithoutBraces).toUpper();
}

int ListItem::kindRank() const {
    if (!isNode())
        return 1;
    return node().isOfficial() ? 0 : 2;
}

QList<ListItem> ConnectionListSorter::collect(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles,
                                              bool loggedIn) {
    QList<ListItem> items;
    items.reserve((loggedIn ? nodes.size() : 0) + profiles.size());
    QSet<qint64> listedNodes;
    if (loggedIn) {
        for (const HostedNode &n : nodes) {
            items.append(ListItem{n});
            listedNodes.insert(n.id);
        }
    }
    for (const VPNProfile &p : profiles) {
        if (loggedIn) {
            if (p.hostedNodeId && listedNodes.contains(*p.hostedNodeId))
                continue;
        } else if (p.isBuiltIn || p.hostedNodeId) {
            continue;
        }
        items.append(ListItem{p});
    }
    return items;
}

double ConnectionListSorter::activityTime(const ListItem &item, const UserDefaults &defaults) {
    const QString key = item.isNode()
                            ? nodeActivityPrefix + QString::number(item.node().id)
                            : AppState::profileActivityPrefix + item.profile().id.toString(QUuid::WithoutBraces).toUpper();
    return defaults.number(key).value_or(0);
}

ListItemFacts ConnectionListSorter::facts(const ListItem &item, const AppState &state, const UserDefaults &defaults) {
    const std::optional<VPNConn> conn = item.isNode() ? state.conn(item.node().id) : state.conn(item.profile().id);
    ListItemFacts f;
    f.connected = conn && conn->status.is(VPNStatus::Kind::connected);
    f.connecting = conn && conn->status.is(VPNStatus::Kind::connecting);
    f.activity = activityTime(item, defaults);
    return f;
}

const QCollatorSortKey &ConnectionListSorter::sortKey(const QString &name) {
    auto it = m_keys.find(name);
    if (it == m_keys.end())
        it = m_keys.insert(name, m_collator.sortKey(name));
    return *it;
}

bool ConnectionListSorter::precedes(const ListItem &a, const ListItemFacts &fa, const ListItem &b,
                                    const ListItemFacts &fb) {
    if (fa.connected != fb.connected)
        return fa.connected;
    if (fa.connecting != fb.connecting)
        return fa.connecting;
    if (fa.activity != fb.activity)
        return fa.activity > fb.activity;
    const int ra = a.kindRank(), rb = b.kindRank();
    if (ra != rb)
        return ra > rb;
    if (ra == 0) {
        const qint64 pa = a.node().priority.value_or(0), pb = b.node().priority.value_or(0);
        if (pa != pb)
            return pa > pb;
    }
    const QString &na = a.isNode() ? a.node().name : a.profile().name;
    const QString &nb = b.isNode() ? b.node().name : b.profile().name;
    if (na == nb)
        return false;
    return sortKey(na).compare(sortKey(nb)) < 0;
}

QList<ListRow> ConnectionListSorter::sortedRows(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles,
                                                bool loggedIn,
                                                const std::function<ListItemFacts(const ListItem &)> &factsOf) {
    QList<ListItem> items = collect(nodes, profiles, loggedIn);
    QList<ListItemFacts> facts;
    facts.reserve(items.size());
    for (const ListItem &item : std::as_const(items))
        facts.append(factsOf(item));
    QList<qsizetype> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype x, qsizetype y) {
        return precedes(items[x], facts[x], items[y], facts[y]);
    });
    QList<ListRow> rows;
    rows.reserve(items.size());
    for (qsizetype i : order)
        rows.append(ListRow{std::move(items[i]), facts[i]});
    return rows;
}

QList<ListItem> ConnectionListSorter::listItems(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles,
                                                bool loggedIn,
                                                const std::function<ListItemFacts(const ListItem &)> &factsOf) {
    QList<ListItem> out;
    for (ListRow &row : sortedRows(nodes, profiles, loggedIn, factsOf))
        out.append(std::move(row.item));
    return out;
}

} // namespace tovi
