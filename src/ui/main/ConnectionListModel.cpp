/*
 * Holds the rows a view shows and brings them to a new list step by step, each insert, removal and
 * move announced around the change itself. update() tries the cheap cases first, an equal list and
 * the same order, and then matches rows by their id strings. data() answers from the stored item
 * and its facts, so a new connection state reaches a view when update() stores the row and signals
 * it.
 */
#include "ui/main/ConnectionListModel.h"

#include <QSet>

#include <algorithm>

namespace tovi {

QVariant ConnectionListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ListRow &r = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return r.item.name();
    case IdRole:
        return r.item.id();
    case IsNodeRole:
        return r.item.isNode();
    case ConnectedRole:
        return r.facts.connected;
    case ConnectingRole:
        return r.facts.connecting;
    default:
        return {};
    }
}

QHash<int, QByteArray> ConnectionListModel::roleNames() const {
    return {{IdRole, "itemId"}, {NameRole, "name"}, {IsNodeRole, "isNode"}, {ConnectedRole, "connected"},
            {ConnectingRole, "connecting"}};
}

// Told apart without building every row's id string.
bool ConnectionListModel::sameOrder(const QList<ListRow> &next) const {
    const auto sameItem = [](const ListItem &a, const ListItem &b) {
        if (a.isNode() != b.isNode())
            return false;
        return a.isNode() ? a.node().id == b.node().id : a.profile().id == b.profile().id;
    };
    return next.size() == m_rows.size() &&
           std::equal(next.begin(), next.end(), m_rows.begin(),
                      [&](const ListRow &a, const ListRow &b) { return sameItem(a.item, b.item); });
}

void ConnectionListModel::update(const QList<ListRow> &next) {
    if (next == m_rows)
        return;
    // The common case: the same rows in the same order with one or two changed.
    if (sameOrder(next)) {
        for (int i = 0; i < next.size(); ++i) {
            if (!(m_rows[i] == next[i])) {
                m_rows[i] = next[i];
                Q_EMIT dataChanged(index(i), index(i));
            }
        }
        return;
    }
    QSet<QString> nextIds;
    nextIds.reserve(next.size());
    for (const ListRow &r : next)
        nextIds.insert(r.item.id());
    // Runs backwards, so that removing row i does not shift the indexes still to be visited.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (!nextIds.contains(m_rows[i].item.id())) {
            beginRemoveRows({}, i, i);
            m_rows.removeAt(i);
            endRemoveRows();
        }
    }
    // Before each step the rows ahead of i already match `next`. Shown A, B, C with C, A, B
    // wanted: i = 0 moves C from 2 to 0, and the other two are then in place.
    for (int i = 0; i < next.size(); ++i) {
        const QString id = next[i].item.id();
        if (i >= m_rows.size() || m_rows[i].item.id() != id) {
            int from = -1;
            for (int j = i + 1; j < m_rows.size(); ++j) {
                if (m_rows[j].item.id() == id) {
                    from = j;
                    break;
                }
            }
            if (from < 0) {
                beginInsertRows({}, i, i);
                m_rows.insert(i, next[i]);
                endInsertRows();
                continue;
            }
            // `from` is greater than i, so Qt's destination, counted before the move, is the same
            // number QList::move() takes.
            beginMoveRows({}, from, from, {}, i);
            m_rows.move(from, i);
            endMoveRows();
        }
        // A row found by id may still carry an old name or old facts, moved or not.
        if (!(m_rows[i] == next[i])) {
            m_rows[i] = next[i];
            Q_EMIT dataChanged(index(i), index(i));
        }
    }
}

} // namespace tovi
