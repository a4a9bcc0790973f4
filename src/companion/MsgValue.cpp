/*
 * Backs the out-of-line parts of the dynamic message value: map lookup, whole-list conversion and
 * text rendering. Lookups hand out pointers into the map they search, while the list conversions
 * copy their elements into a new list and give up at the first element of another kind. Both text
 * functions switch on the kind, which is the index of the variant's active alternative, so the
 * enumerators and the variant's types must stay in the same order.
 */
#include "companion/MsgValue.h"


namespace tovi {

const MsgValue *MsgValue::find(const QString &key) const {
    const Map *m = asMap();
    return m ? find(*m, key) : nullptr;
}

// The pointer refers to the entry inside `map`, so it is good only while that map lives and is not
// modified.
const MsgValue *MsgValue::find(const Map &map, const QString &key) {
    auto it = map.constFind(key);
    return it == map.constEnd() ? nullptr : &*it;
}

// An empty list gives an empty result, not none; none means a wrong kind, either of the value or
// of one element.
std::optional<QStringList> MsgValue::toStringList() const {
    const List *l = asList();
    if (!l)
        return std::nullopt;
    QStringList out;
    for (const MsgValue &e : *l) {
        if (!e.asString())
            return std::nullopt;
        out.append(*e.asString());
    }
    return out;
}

std::optional<QList<MsgValue::Map>> MsgValue::toMapList() const {
    const List *l = asList();
    if (!l)
        return std::nullopt;
    QList<Map> out;
    for (const MsgValue &e : *l) {
        if (!e.asMap())
            return std::nullopt;
        out.append(*e.asMap());
    }
    return out;
}

QString MsgValue::kindName(Kind kind) {
    switch (kind) {
    case Kind::null: return QStringLiteral("null");
    case Kind::boolean: return QStringLiteral("boolean");
    case Kind::int64: return QStringLiteral("signed integer");
    case Kind::uint64: return QStringLiteral("unsigned integer");
    case Kind::float32: return QStringLiteral("32-bit float");
    case Kind::float64: return QStringLiteral("64-bit float");
    case Kind::string: return QStringLiteral("string");
    case Kind::bytes: return QStringLiteral("byte string");
    case Kind::list: return QStringLiteral("list");
    case Kind::map: return QStringLiteral("map");
    }
    return QStringLiteral("unknown");
}

// Prefixes keep kinds apart that would otherwise print alike: a signed 5 gives i5, an unsigned 5
// gives u5. Strings are quoted but not escaped.
QString describe(const MsgValue &v) {
    switch (v.kind()) {
    case MsgValue::Kind::null: return QStringLiteral("null");
    case MsgValue::Kind::boolean: return *v.asBool() ? QStringLiteral("true") : QStringLiteral("false");
    case MsgValue::Kind::int64: return QStringLiteral("i%1").arg(*v.asInt64());
    case MsgValue::Kind::uint64: return QStringLiteral("u%1").arg(*v.asUInt64());
    case MsgValue::Kind::float32: return QStringLiteral("f32:%1").arg(double(*v.asFloat()));
    case MsgValue::Kind::float64: return QStringLiteral("f64:%1").arg(*v.asDouble());
    case MsgValue::Kind::string: return QLatin1Char('"') + *v.asString() + QLatin1Char('"');
    case MsgValue::Kind::bytes: return QStringLiteral("bytes[%1]").arg(v.asBytes()->size());
    case MsgValue::Kind::list: {
        QStringList parts;
        for (const MsgValue &e : *v.asList())
            parts << describe(e);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case MsgValue::Kind::map: {
        QStringList parts;
        const MsgValue::Map &m = *v.asMap();
        // QMap iterates in ascending key order, so equal maps render the same text.
        for (auto it = m.begin(); it != m.end(); ++it)
            parts << it.key() + QStringLiteral(": ") + describe(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    }
    return {};
}

} // namespace tovi
