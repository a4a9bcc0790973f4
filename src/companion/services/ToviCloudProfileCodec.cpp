/*
 * Converts settings values to and from binary property lists and, on top of that form, decodes,
 * merges and canonicalises the profile list carried by cloud snapshots. A value goes out through
 * toPlist, which builds a node tree, and comes back through fromPlist; bytes that begin as a
 * binary list have their dictionary keys scanned before the library parses them. The profile
 * functions add another layer: the wrapped value is a byte array that holds a JSON array of
 * profiles. Decoding that list throws on bad input, while the canonical form hands undecodable
 * bytes back as they came.
 */
#include "companion/services/ToviCloudProfileCodec.h"

#include "companion/services/ToviCloudState.h"
#include "storage/Keychain.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimeZone>

#include <cstdlib>
#include <limits>
#include <memory>
#include <plist/plist.h>

namespace tovi {

namespace {

// Freeing a node frees its whole subtree, so a PlistPtr must hold a root or a detached node. A
// child given to a container is released from its pointer at that moment, or it would be freed
// twice.
struct PlistFree {
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Property-list dates count seconds from 2001-01-01 UTC.
const QDateTime &plistEpoch() {
    // Built once on first use. toPlist measures from it and fromPlist adds to it, so both
    // directions share one zero point.
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return epoch;
}

// A new node owning its children; none for a type a property list cannot hold.
PlistPtr toPlist(const QVariant &v) {
    // The stored type decides, not what the variant could be converted to: the text "1" stays a
    // string and does not turn into a number.
    switch (v.typeId()) {
    case QMetaType::QString:
        // The writer takes C strings; a NUL would cut the text short.
        if (v.toString().contains(QChar(u'\0')))
            return nullptr;
        return PlistPtr(plist_new_string(v.toString().toUtf8().constData()));
    case QMetaType::Bool:
        return PlistPtr(plist_new_bool(v.toBool() ? 1 : 0));
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        // Two's complement: the binary writer stores 8-byte integers signed.
        return PlistPtr(plist_new_uint(static_cast<uint64_t>(v.toLongLong())));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
        // Above 2^63-1 the same eight bytes would read back negative, because fromPlist casts to
        // qint64: 2^63 would return as -2^63.
        if (v.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return nullptr;
        return PlistPtr(plist_new_uint(v.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return PlistPtr(plist_new_real(v.toDouble()));
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        // The length is passed along, so zero bytes inside the data survive.
        return PlistPtr(plist_new_data(b.constData(), uint64_t(b.size())));
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        if (!dt.isValid())
            return nullptr;
        const qint64 ms = plistEpoch().msecsTo(dt);
        // Rounds the seconds down, which keeps the microsecond part from going negative for dates
        // before 2001: -1500 ms gives -((1500 + 999) / 1000) = -2 s, and the rest is -1500 + 2000
        // = 500 ms, passed as 500000.
        const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        // The library takes 32-bit seconds, so a date more than about 68 years away from 2001 is
        // refused instead of wrapping around.
        if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max())
            return nullptr;
        return PlistPtr(plist_new_date(int32_t(sec), int32_t((ms - sec * 1000) * 1000)));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        PlistPtr array(plist_new_array());
        for (const QVariant &item : v.toList()) {
            PlistPtr child = toPlist(item);
            if (!child)
                return nullptr;
            // The array takes over the child here. If a later item fails, the early return frees
            // the array together with the items it already holds.
            plist_array_append_item(array.get(), child.release());
        }
        return array;
    }
    case QMetaType::QVariantMap: {
        PlistPtr dict(plist_new_dict());
        const QVariantMap map = v.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            PlistPtr child = toPlist(it.value());
            if (!child)
                return nullptr;
            // QVariantMap iterates in key order, so equal maps insert their entries in the same
            // order.
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), child.release());
        }
        return dict;
    }
    default:
        // An invalid variant ends up here too. One such item at any depth fails the whole tree, so
        // no container is written with parts left out.
        return nullptr;
    }
}

// Copies a node tree into variants; the nodes stay with the caller. One unsupported or too deep
// node empties the whole result instead of being skipped. Depth is 0 for the value passed in, so
// 257 nested levels are accepted and the next one is refused.
std::optional<QVariant> fromPlist(plist_t node, int depth = 0) {
    // Deeply nested input must not exhaust the stack.
    if (!node || depth > 256)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // The cast restores the sign: toPlist stores -1 as 0xFFFFFFFFFFFFFFFF, which becomes -1
        // again. Values that went in as unsigned also come back as signed 64-bit integers.
        return QVariant(static_cast<qint64>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        // The copying getter asserts on an embedded NUL, which a binary
        // list can hold.
        uint64_t len = 0;
        const char *s = plist_get_string_ptr(node, &len);
        return QVariant(QString::fromUtf8(s, qsizetype(s ? len : 0)));
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        const char *d = plist_get_data_ptr(node, &len);
        return QVariant(QByteArray(d, qsizetype(d ? len : 0)));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // QDateTime holds milliseconds, so the rest of the microseconds is dropped: 500999 adds
        // 500 ms.
        return QVariant(plistEpoch().addMSecs(qint64(sec) * 1000 + usec / 1000));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
            if (!item)
                return std::nullopt;
            list << *item;
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        // A null key marks the end. The key is a C copy that must be freed on each turn, and the
        // iterator must be freed on the failing path as well as after the loop.
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            if (!key)
                break;
            const QString k = QString::fromUtf8(key);
            free(key);
            auto item = fromPlist(value, depth + 1);
            if (!item) {
                free(iter);
                return std::nullopt;
            }
            map.insert(k, *item);
        }
        free(iter);
        return QVariant(map);
    }
    default:
        return std::nullopt;
    }
}

// The library aborts the process when it walks a dictionary whose key holds
// a NUL, which a binary list can encode. Such input is refused before it
// reaches the library: every dictionary key in the object table is checked,
// and a table this scan cannot follow is refused as well.
bool binaryPlistKeysSafe(const QByteArray &bytes) {
    const auto *d = reinterpret_cast<const unsigned char *>(bytes.constData());
    const quint64 size = quint64(bytes.size());
    // An 8-byte header and a 32-byte trailer are the least a binary list can have. The check also
    // keeps size - 32 below from wrapping around.
    if (size < 8 + 32)
        return false;
    const auto readBE = [&](quint64 at, unsigned width, quint64 &out) {
        // Compares width with size - at, after at <= size is known, because at + width could wrap
        // around for an offset near 2^64. Bytes are read most significant first: 01 02 gives 258.
        if (width == 0 || width > 8 || at > size || width > size - at)
            return false;
        out = 0;
        for (unsigned i = 0; i < width; ++i)
            out = (out << 8) | d[at + i];
        return true;
    };
    // The trailer is the last 32 bytes. Byte 6 is the width of an offset and byte 7 the width of
    // an object reference; the object count is at byte 8 and the position of the offset table at
    // byte 24.
    const unsigned char *trailer = d + size - 32;
    const unsigned offsetSize = trailer[6];
    const unsigned refSize = trailer[7];
    quint64 count = 0, tableAt = 0;
    if (!readBE(size - 32 + 8, 8, count) || !readBE(size - 32 + 24, 8, tableAt))
        return false;
    // The order matters: count is held to size and offsetSize to 8 before they are multiplied, so
    // the product cannot overflow.
    if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || count > size ||
        tableAt > size || count * offsetSize > size - tableAt)
        return false;
    // Turns an object number into its byte position. Success implies a position below size, so
    // callers read d[at] without another check.
    const auto offsetOf = [&](quint64 index, quint64 &out) {
        return index < count && readBE(tableAt + index * offsetSize, offsetSize, out) && out < size;
    };
    // The length of an object: the marker's low nibble, or an integer object
    // after it. `at` moves past the length.
    const auto lengthOf = [&](quint64 &at, quint64 &out) {
        // The bytes 5F 10 14 show the long form: the nibble is 0xF, the next marker gives a width
        // of 1 << 0 = 1, and the length is 0x14 = 20, with `at` left on the first text byte.
        const unsigned nibble = d[at] & 0x0F;
        ++at;
        if (nibble != 0x0F) {
            out = nibble;
            return true;
        }
        if (at >= size || (d[at] & 0xF0) != 0x10)
            return false;
        // The nibble can ask for widths above 8, such as 1 << 4 = 16; readBE refuses those.
        const unsigned width = 1u << (d[at] & 0x0F);
        if (!readBE(at + 1, width, out))
            return false;
        at += 1 + width;
        return true;
    };
    // True means refuse: a reference or length that cannot be followed counts the same as a NUL
    // that was found.
    const auto keyHasNul = [&](quint64 ref) {
        quint64 at = 0, length = 0;
        if (!offsetOf(ref, at))
            return true;
        const unsigned type = d[at] >> 4;
        if (type != 0x5 && type != 0x6 && type != 0x7)
            return false; // not text: the library refuses it as a key itself
        if (!lengthOf(at, length))
            return true;
        // Type 6 is UTF-16 with two bytes a character, so only a pair of zero bytes is a NUL. One
        // zero byte is ordinary there: "A" is stored as 00 41.
        const quint64 unit = type == 0x6 ? 2 : 1;
        if (length > size / unit || length * unit > size - at)
            return true;
        for (quint64 i = 0; i < length; ++i) {
            bool zero = d[at + i * unit] == 0;
            if (unit == 2)
                zero = zero && d[at + i * unit + 1] == 0;
            if (zero)
                return true;
        }
        return false;
    };
    // Goes through the object table instead of descending from the root, so a dictionary is
    // checked whether or not another object refers to it, and references in a circle cannot trap
    // the scan.
    for (quint64 i = 0; i < count; ++i) {
        quint64 at = 0, entries = 0;
        if (!offsetOf(i, at))
            return false;
        if ((d[at] >> 4) != 0xD)
            continue;
        if (!lengthOf(at, entries))
            return false;
        // The key references come first in a dictionary, followed by the value references, so
        // reading `entries` references covers the keys alone. Dividing first keeps the product
        // from overflowing.
        if (entries > size / refSize || entries * refSize > size - at)
            return false;
        for (quint64 k = 0; k < entries; ++k) {
            quint64 ref = 0;
            if (!readBE(at + k * refSize, refSize, ref) || keyHasNul(ref))
                return false;
        }
    }
    return true;
}

// Other types are refused and not converted, so a text value does not pass as bytes.
std::optional<QByteArray> asBytes(const std::optional<QVariant> &v) {
    if (!v || v->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v->toByteArray();
}

} // namespace

// Builds the dictionary, lets the library write it to a buffer of its own, and copies that buffer
// before giving it back through the library's matching free call.
std::optional<QByteArray> settingsPlistWrap(const QVariant &value) {
    PlistPtr inner = toPlist(value);
    if (!inner)
        return std::nullopt;
    PlistPtr root(plist_new_dict());
    plist_dict_set_item(root.get(), "value", inner.release());
    char *out = nullptr;
    uint32_t len = 0;
    plist_to_bin(root.get(), &out, &len);
    if (!out)
        return std::nullopt;
    QByteArray bytes(out, qsizetype(len));
    plist_to_bin_free(out);
    return bytes;
}

std::optional<QVariant> settingsPlistUnwrap(const QByteArray &bytes) {
    // The library takes a 32-bit length, and the cast below would cut a larger size short.
    if (bytes.isEmpty() || quint64(bytes.size()) > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    if (bytes.startsWith("bplist") && !binaryPlistKeysSafe(bytes))
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &raw);
    const PlistPtr root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return std::nullopt;
    // Borrowed from root, which stays alive until fromPlist has made its copy.
    plist_t value = plist_dict_get_item(root.get(), "value");
    if (!value)
        return std::nullopt;
    return fromPlist(value);
}

namespace ToviCloudProfileCodec {

// Peels off three layers: property list, byte value, JSON array. A single bad item fails the whole
// list, since leaving it out would look like a deletion to merge.
QList<VPNProfile> decodeProfiles(const std::optional<QByteArray> &wrapped) {
    if (!wrapped)
        return {};
    const auto json = asBytes(settingsPlistUnwrap(*wrapped));
    if (!json)
        throw Failure();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        throw Failure();
    const QJsonArray array = doc.array();
    QList<VPNProfile> profiles;
    QSet<QUuid> ids;
    for (const QJsonValue &item : array) {
        auto p = VPNProfile::fromJson(item);
        if (!p)
            throw Failure();
        ids.insert(p->id);
        profiles << *p;
    }
    // A repeated id makes the set smaller than the list: three profiles with two ids give 2 < 3.
    // merge indexes by id and would lose one of the pair.
    if (ids.size() < profiles.size())
        throw Failure();
    return profiles;
}

// An absent input counts as an empty list, so with a base present its profiles are taken as
// deleted on that side. Profiles are chosen whole; fields of two differing copies are not mixed by
// the choice made here.
std::optional<QByteArray> merge(const std::optional<QByteArray> &base, const std::optional<QByteArray> &local,
                                const std::optional<QByteArray> &remote) {
    if (!base && !local && !remote)
        return std::nullopt;
    const QList<VPNProfile> baseList = decodeProfiles(base);
    const QList<VPNProfile> localList = decodeProfiles(local);
    const QList<VPNProfile> remoteList = decodeProfiles(remote);
    const auto index = [](const QList<VPNProfile> &list) {
        QHash<QUuid, VPNProfile> out;
        for (const VPNProfile &p : list)
            out.insert(p.id, p);
        return out;
    };
    const auto B = index(baseList), L = index(localList), R = index(remoteList);
    const auto find = [](const QHash<QUuid, VPNProfile> &m, const QUuid &id) -> std::optional<VPNProfile> {
        const auto it = m.constFind(id);
        return it == m.constEnd() ? std::nullopt : std::optional<VPNProfile>(*it);
    };

    // Local order comes first, then profiles found only in remote, then those left only in base:
    // local [a, b], remote [c, a] and base [d] give a, b, c, d.
    QList<QUuid> order;
    QSet<QUuid> seen;
    for (const auto *list : {&localList, &remoteList, &baseList})
        for (const VPNProfile &p : *list)
            if (!seen.contains(p.id)) {
                seen.insert(p.id);
                order << p.id;
            }

    QJsonArray out;
    for (const QUuid &id : std::as_const(order)) {
        const auto b = find(B, id), l = find(L, id), r = find(R, id);
        // Both sides are adjusted before the comparison, so it is the adjusted copies that are
        // compared with base and written out.
        const auto l2 = VPNProfile::preservingLegacyCrypto(l, {b, r});
        const auto r2 = VPNProfile::preservingLegacyCrypto(r, {b, l});
        // Local wins wherever it changed; otherwise take the remote side.
        const auto result = l2 == b ? r2 : l2;
        // No result means the profile is gone. If l2 equals b and r2 is none, the remote deletion
        // is taken; if l2 is none while b exists, the local deletion wins even over a remote edit.
        if (result)
            out.append(result->toJson());
    }
    // When no profile is left, the empty array is still wrapped, so the outcome is an empty list
    // and not an absent value.
    const auto wrapped = settingsPlistWrap(sortedJSONData(out));
    if (!wrapped)
        throw Failure();
    return wrapped;
}

} // namespace ToviCloudProfileCodec

// Rewrites the JSON inside the wrapper through sortedJSONData so that equal lists can be compared
// as bytes. It does not go through VPNProfile, so fields that type does not know are kept.
std::optional<QByteArray> ToviCloudState::canonicalProfilesValue(const std::optional<QByteArray> &wrapped) {
    if (!wrapped)
        return std::nullopt;
    const auto json = asBytes(settingsPlistUnwrap(*wrapped));
    if (!json)
        return wrapped;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*json, &err);
    if (err.error != QJsonParseError::NoError || doc.isNull())
        return wrapped;
    const QJsonValue top = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    return settingsPlistWrap(sortedJSONData(top));
}

} // namespace tovi
