#include "ui/main/ConnectionList.h"

#include "app/AppState.h"
#include "platform/UserDefaults.h"

#include <QSet>
#include <algorithm>
#include <numeric>
#include <vector>

namespace tovi {

QString ListItem::id() const {
    if (isNode())
        return QStringLiteral("node-") + QString::number(node().id);
    return profileItemId(profile().id);
}

QString ListItem::profileItemId(const QUuid &profileId) {
    return QStringLiteral("profile-") + profileId.toString(QUuid::WithoutBraces).toUpper();
}

int ListItem::kindRank() const {
    if (!isNode())
        return 1;
    return node().isOfficial() ? 0 : 2;
}

namespace {

// Calls `take(ListItem &&)` for each listed item, in collect()'s order.
template <class Take>
void forEachListed(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles, bool loggedIn, Take take) {
    QSet<qint64> listedNodes;
    if (loggedIn) {
        for (const HostedNode &n : nodes) {
            take(ListItem{n});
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
        take(ListItem{p});
    }
}

} // namespace

QList<ListItem> ConnectionListSorter::collect(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles,
                                              bool loggedIn) {
    QList<ListItem> items;
    items.reserve((loggedIn ? nodes.size() : 0) + profiles.size());
    forEachListed(nodes, profiles, loggedIn, [&](ListItem &&item) { items.append(std::move(item)); });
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

namespace {

// The order of two items by everything but their names: negative when `a`
// goes first, positive when `b` does, 0 when only the names can tell.
int orderBeforeName(const ListItem &a, const ListItemFacts &fa, const ListItem &b, const ListItemFacts &fb) {
    if (fa.connected != fb.connected)
        return fa.connected ? -1 : 1;
    if (fa.connecting != fb.connecting)
        return fa.connecting ? -1 : 1;
    if (fa.activity != fb.activity)
        return fa.activity > fb.activity ? -1 : 1;
    const int ra = a.kindRank(), rb = b.kindRank();
    if (ra != rb)
        return ra > rb ? -1 : 1;
    if (ra == 0) {
        const qint64 pa = a.node().priority.value_or(0), pb = b.node().priority.value_or(0);
        if (pa != pb)
            return pa > pb ? -1 : 1;
    }
    return 0;
}

const QString &nameOf(const ListItem &item) { return item.isNode() ? item.node().name : item.profile().name; }

} // namespace

bool ConnectionListSorter::precedes(const ListItem &a, const ListItemFacts &fa, const ListItem &b,
                                    const ListItemFacts &fb) {
    if (const int o = orderBeforeName(a, fa, b, fb))
        return o < 0;
    const QString &na = nameOf(a);
    const QString &nb = nameOf(b);
    if (na == nb)
        return false;
    // A key made for one name may move the other's in the hash: both are
    // made before either is held.
    sortKey(na);
    const QCollatorSortKey &kb = sortKey(nb);
    return sortKey(na).compare(kb) < 0;
}

QList<ListRow> ConnectionListSorter::sortedRows(const QList<HostedNode> &nodes, const QList<VPNProfile> &profiles,
                                                bool loggedIn,
                                                const std::function<ListItemFacts(const ListItem &)> &factsOf) {
    // One list, built once and put in order in place: a recomputation runs
    // after every change, and a second list of a thousand items made and
    // freed each time costs more than the sorting.
    QList<ListRow> rows;
    rows.reserve((loggedIn ? nodes.size() : 0) + profiles.size());
    forEachListed(nodes, profiles, loggedIn, [&](ListItem &&item) {
        const ListItemFacts facts = factsOf(item);
        rows.append(ListRow{std::move(item), facts});
    });
    // Each item's collation key looked up once, not twice per comparison:
    // first every missing key is made (the cache may grow and move), then
    // the keys are taken from the cache that no longer changes.
    for (const ListRow &row : std::as_const(rows))
        sortKey(nameOf(row.item));
    std::vector<const QCollatorSortKey *> keys;
    keys.reserve(std::size_t(rows.size()));
    for (const ListRow &row : std::as_const(rows))
        keys.push_back(&sortKey(nameOf(row.item)));
    std::vector<qsizetype> order(std::size_t(rows.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype x, qsizetype y) {
        const ListRow &rx = rows[x];
        const ListRow &ry = rows[y];
        if (const int o = orderBeforeName(rx.item, rx.facts, ry.item, ry.facts))
            return o < 0;
        const QString &nx = nameOf(rx.item);
        const QString &ny = nameOf(ry.item);
        if (nx == ny)
            return false;
        return keys[std::size_t(x)]->compare(*keys[std::size_t(y)]) < 0;
    });
    // Row i takes the row at order[i], one cycle of the permutation at a time.
    std::vector<bool> placed(order.size(), false);
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (placed[start] || std::size_t(order[start]) == start) {
            placed[start] = true;
            continue;
        }
        ListRow held = std::move(rows[qsizetype(start)]);
        std::size_t at = start;
        while (std::size_t(order[at]) != start) {
            const std::size_t from = std::size_t(order[at]);
            rows[qsizetype(at)] = std::move(rows[qsizetype(from)]);
            placed[at] = true;
            at = from;
        }
        rows[qsizetype(at)] = std::move(held);
        placed[at] = true;
    }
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
