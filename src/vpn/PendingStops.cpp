/*
 * Keeps each list of owed stops as a string list of ids in the user defaults, read afresh on every
 * call and written back whole, so the class holds no state of its own.
 */
#include "vpn/PendingStops.h"

#include "platform/UserDefaults.h"

#include <QStringList>

namespace tovi {

namespace {

const QString &keyOf(PendingStops::List list) {
    return list == PendingStops::List::tunnels ? PendingStops::key : PendingStops::hostedKey;
}

QStringList stored(PendingStops::List list) { return UserDefaults::shared().value(keyOf(list)).toStringList(); }

void store(PendingStops::List list, const QStringList &ids) {
    // An empty list deletes its key, which reads back as the same empty list.
    if (ids.isEmpty())
        UserDefaults::shared().remove(keyOf(list));
    else
        UserDefaults::shared().setValue(keyOf(list), ids);
}

} // namespace

QList<QUuid> PendingStops::all(List list) {
    QList<QUuid> out;
    for (const QString &text : stored(list))
        if (const QUuid id = QUuid::fromString(text); !id.isNull())
            out.append(id);
    return out;
}

bool PendingStops::contains(const QUuid &id, List list) {
    return stored(list).contains(id.toString(QUuid::WithoutBraces));
}

void PendingStops::add(const QUuid &id, List list) {
    QStringList ids = stored(list);
    const QString text = id.toString(QUuid::WithoutBraces);
    // An id is stored once, however often its stop is noted.
    if (ids.contains(text))
        return;
    ids.append(text);
    store(list, ids);
}

void PendingStops::remove(const QUuid &id, List list) {
    QStringList ids = stored(list);
    if (ids.removeAll(id.toString(QUuid::WithoutBraces)) > 0)
        store(list, ids);
}

} // namespace tovi
