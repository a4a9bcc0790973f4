#pragma once

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <optional>

namespace tovi {

// Which settings and secrets cloud sync carries. Pure; any thread.

// For keys tied to a profile ("vpn_username_<uuid>", "vpn_auto_submit_<uuid>")
// or a hosted node ("tovi.hostedRouteMode.<id>", "tovi.hostedCustomPorts.<id>"):
// whether the profile or node is among the given ones. None for other keys.
std::optional<bool> isScopedSyncKey(const QString &key, const QSet<QUuid> &profileIds,
                                    const QSet<qint64> &nodeIds);
bool isSyncedDefaultsKey(const QString &key, const QSet<QUuid> &profileIds, const QSet<qint64> &nodeIds);
QVariantMap filterSyncedDefaults(const QVariantMap &map, const QSet<QUuid> &profileIds,
                                 const QSet<qint64> &nodeIds);
QMap<QString, QByteArray> filterSyncedDefaults(const QMap<QString, QByteArray> &map, const QSet<QUuid> &profileIds,
                                               const QSet<qint64> &nodeIds);
// In the synced plain keys or under one of the synced prefixes, whatever
// profile or node it names.
bool isSyncedKeyCandidate(const QString &key);
QMap<QString, QByteArray> filterSyncedKeychain(const QMap<QString, QByteArray> &map,
                                               const QSet<QUuid> &profileIds);
// Keys whose bytes differ between the maps (or that one side lacks), sorted,
// at most `limit` of them.
QStringList differingKeys(const QMap<QString, QByteArray> &a, const QMap<QString, QByteArray> &b, int limit);

// Decimal 64-bit signed integer: optional sign, then digits only.
std::optional<qint64> parseDecimalInt64(const QString &text);

} // namespace tovi
