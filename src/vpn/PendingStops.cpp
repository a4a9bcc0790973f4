#include "vpn/PendingStops.h"

#include "platform/UserDefaults.h"

#include <QStringList>

namespace tovi {

namespace {

QStringList stored() { return UserDefaults::shared().value(PendingStops::key).toStringList(); }

void store(const QStringList &ids) {
    if (ids.isEmpty())
        UserDefaults::shared().remove(PendingStops::key);
    else
        UserDefaults::shared().setValue(PendingStops::key, ids);
}

} // namespace

QList<QUuid> PendingStops::all() {
    QList<QUuid> out;
    for (const QString &text : stored())
        if (const QUuid id = QUuid::fromString(text); !id.isNull())
            out.append(id);
    return out;
}

bool PendingStops::contains(const QUuid &id) { return stored().contains(id.toString(QUuid::WithoutBraces)); }

void PendingStops::add(const QUuid &id) {
    QStringList ids = stored();
    const QString text = id.toString(QUuid::WithoutBraces);
    if (ids.contains(text))
        return;
    ids.append(text);
    store(ids);
}

void PendingStops::remove(const QUuid &id) {
    QStringList ids = stored();
    if (ids.removeAll(id.toString(QUuid::WithoutBraces)) > 0)
        store(ids);
}

} // namespace tovi
