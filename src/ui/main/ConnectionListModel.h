#pragma once

#include "ui/main/ConnectionList.h"

#include <QAbstractListModel>

namespace tovi {

// The connection list's rows in their sorted order. update() applies a new
// order with row moves, inserts, removals and per-row data changes, so views
// keep their row widgets and a change that leaves the rows as they were
// (a traffic tick) signals nothing.
class ConnectionListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, IsNodeRole, ConnectedRole, ConnectingRole };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<ListRow> &rows() const { return m_rows; }
    const ListRow &row(int i) const { return m_rows.at(i); }
    void update(const QList<ListRow> &next);
    // Whether `next` lists the same items in the same order (their data may differ).
    bool sameOrder(const QList<ListRow> &next) const;

private:
    QList<ListRow> m_rows;
};

} // namespace tovi
