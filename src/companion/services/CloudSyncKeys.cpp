/*
 * Decides which settings and keychain entries take part in sync, and lists where two sets of them
 * differ. A settings key must first be a known plain key or carry a known prefix; if it names a
 * profile or node, that id must also be in the given sets. The filters apply the test to each
 * entry and return a new map. Nothing here keeps state between calls.
 */
#include "companion/services/CloudSyncKeys.h"

#include "storage/Keychain.h"
#include "storage/VPNProfile.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tovi {

namespace {

constexpr std::array kSyncedPlainKeys{"tovi.profiles", "autoCheckUpdates"};
// Tested in this order.
constexpr std::array kSyncedKeyPrefixes{"tovi.hostedRouteMode.", "tovi.hostedCustomPorts.", "vpn_username_",
                                        "vpn_auto_submit_"};
// The two scoped tables together hold the prefixes of kSyncedKeyPrefixes. A prefix added only
// there would sync for any id, because isScopedSyncKey() would give no answer and
// isSyncedDefaultsKey() takes that as yes.
constexpr std::array kProfileScopedPrefixes{"vpn_username_", "vpn_auto_submit_"};
constexpr std::array kNodeScopedPrefixes{"tovi.hostedRouteMode.", "tovi.hostedCustomPorts."};

// The rest may be empty: the bare key "vpn_username_" yields an empty string, not none.
template <std::size_t N>
std::optional<QString> restAfterPrefix(const QString &key, const std::array<const char *, N> &prefixes) {
    for (const char *prefix : prefixes) {
        const QLatin1StringView p(prefix);
        if (key.startsWith(p))
            return key.mid(p.size());
    }
    return std::nullopt;
}

} // namespace

// Gives none for empty text, a lone sign, spaces or a value out of range. "+7" and "007" both give
// 7.
std::optional<qint64> parseDecimalInt64(const QString &text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the negative side, which holds one more value.
    qint64 value = 0;
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tests for overflow before it happens; the division rounds towards zero. At
        // -922337203685477580 a further digit 8 just reaches the minimum and passes, while 9 is
        // refused.
        if (value < (kMin + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // Without a minus sign, 9223372036854775808 ends up here, and its positive value does not fit.
    if (value == kMin)
        return std::nullopt;
    return -value;
}

std::optional<bool> isScopedSyncKey(const QString &key, const QSet<QUuid> &profileIds,
                                    const QSet<qint64> &nodeIds) {
    // An id that does not parse gives false, not none, so the key is kept out of sync.
    if (const auto rest = restAfterPrefix(key, kProfileScopedPrefixes)) {
        const auto id = parseUUID(*rest);
        return id && profileIds.contains(*id);
    }
    if (const auto rest = restAfterPrefix(key, kNodeScopedPrefixes)) {
        const auto id = parseDecimalInt64(*rest);
        return id && nodeIds.contains(*id);
    }
    return std::nullopt;
}

bool isSyncedKeyCandidate(const QString &key) {
    const bool plain = std::any_of(kSyncedPlainKeys.begin(), kSyncedPlainKeys.end(),
                                   [&](const char *k) { return key == QLatin1StringView(k); });
    return plain || restAfterPrefix(key, kSyncedKeyPrefixes);
}

bool isSyncedDefaultsKey(const QString &key, const QSet<QUuid> &profileIds, const QSet<qint64> &nodeIds) {
    if (!isSyncedKeyCandidate(key))
        return false;
    if (key == QLatin1StringView("tovi.profiles"))
        return true;
    // Of the candidates, only "autoCheckUpdates" gets here without a scope, and it is synced.
    return isScopedSyncKey(key, profileIds, nodeIds).value_or(true);
}

QVariantMap filterSyncedDefaults(const QVariantMap &map, const QSet<QUuid> &profileIds,
                                 const QSet<qint64> &nodeIds) {
    QVariantMap out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (isSyncedDefaultsKey(it.key(), profileIds, nodeIds))
            out.insert(it.key(), it.value());
    return out;
}

QMap<QString, QByteArray> filterSyncedDefaults(const QMap<QString, QByteArray> &map, const QSet<QUuid> &profileIds,
                                               const QSet<qint64> &nodeIds) {
    QMap<QString, QByteArray> out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (isSyncedDefaultsKey(it.key(), profileIds, nodeIds))
            out.insert(it.key(), it.value());
    return out;
}

QMap<QString, QByteArray> filterSyncedKeychain(const QMap<QString, QByteArray> &map,
                                               const QSet<QUuid> &profileIds) {
    QMap<QString, QByteArray> out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        if (Keychain::isProfileSecretKey(it.key(), profileIds))
            out.insert(it.key(), it.value());
    return out;
}

QStringList differingKeys(const QMap<QString, QByteArray> &a, const QMap<QString, QByteArray> &b, int limit) {
    // A negative limit becomes 0 and gives an empty list.
    limit = std::max(limit, 0);
    QStringList out;
    // Both maps iterate in ascending key order, so a merge walk yields the
    // differing keys already sorted.
    auto ia = a.cbegin();
    auto ib = b.cbegin();
    while (out.size() < limit && (ia != a.cend() || ib != b.cend())) {
        // The end checks come first because an end iterator has no key to read. With keys A, C in
        // one map and B, C in the other, the walk visits A, B, then C once for both.
        if (ib == b.cend() || (ia != a.cend() && ia.key() < ib.key())) {
            out << ia.key();
            ++ia;
        } else if (ia == a.cend() || ib.key() < ia.key()) {
            out << ib.key();
            ++ib;
        } else {
            // Reached only when both sides hold the same key.
            if (ia.value() != ib.value())
                out << ia.key();
            ++ia;
            ++ib;
        }
    }
    return out;
}

} // namespace tovi
