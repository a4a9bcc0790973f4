/*
 * Converts dynamic message values to and from MessagePack bytes through two writers and one
 * reader. The general writer behind pack() keeps the map's own key order and accepts null, while
 * the sorted writer behind packSorted(), packArray() and _packVal() orders keys by their NFC form,
 * uses the shortest headers and refuses null. The two also differ in some string, container and
 * negative integer headers, so their output is not interchangeable byte for byte. unpack() lets
 * the library parser drive a visitor that builds the value on a stack of open containers. Writing
 * and parsing errors are logged and returned as none; the converters at the end turn a decoded
 * value into a number or date.
 */
#include "companion/Msgpck.h"

#include "platform/SystemLog.h"

#include <msgpack.hpp>

#include <QStringDecoder>
#include <QTimeZone>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tovi::Msgpck {

namespace {

void logError(const QString &text) {
    SystemLog::shared().write(QStringLiteral("Msgpck"), LogType::Error, text);
}

QString kindOf(const MsgValue &v) { return MsgValue::kindName(v.kind()); }

// The largest length a 32-bit header can carry. Sizes are checked against it before they are
// narrowed to uint32_t, which would otherwise wrap.
constexpr quint64 kMaxLength = 0xFFFFFFFFull;

// UTF-8 of a string, or none when it holds an unpaired surrogate, which
// toUtf8() would silently replace.
std::optional<QByteArray> utf8(const QString &s) {
    if (!s.isValidUtf16())
        return std::nullopt;
    return s.toUtf8();
}

// The type of `v` decides how many bytes are written, so callers cast first: quint16(300) appends
// 01 2C, quint32(300) appends 00 00 01 2C.
template <class T>
void appendBigEndian(QByteArray &out, T v) {
    char buf[sizeof(T)];
    qToBigEndian(v, buf);
    out.append(buf, sizeof(T));
}

void appendFloat32(QByteArray &out, float f) {
    quint32 bits;
    std::memcpy(&bits, &f, 4);
    out.append(char(0xCA));
    appendBigEndian(out, bits);
}

void appendFloat64(QByteArray &out, double d) {
    quint64 bits;
    std::memcpy(&bits, &d, 8);
    out.append(char(0xCB));
    appendBigEndian(out, bits);
}

// ---------------------------------------------------------------------------
// General writer: msgpack::packer, with the header forms it would shorten or
// turn into integers written here instead.

struct ByteSink {
    // Not owned; the buffer must outlive the packer. Each write is appended at once, so bytes from
    // the packer and bytes that packGeneral() appends directly to the same buffer stay in order.
    QByteArray *out;
    void write(const char *data, size_t len) { out->append(data, qsizetype(len)); }
};

using Packer = msgpack::packer<ByteSink>;

bool packGeneral(Packer &pk, QByteArray &out, const MsgValue &v);

// The range test picks the width and the pack_fix_ calls keep it. 127 is the single byte 7F, 200
// becomes CC C8 and 300 becomes CD 01 2C.
void packUnsigned(Packer &pk, quint64 u) {
    if (u < 128)
        pk.pack_uint8(uint8_t(u));
    else if (u <= 0xFF)
        pk.pack_fix_uint8(uint8_t(u));
    else if (u <= 0xFFFF)
        pk.pack_fix_uint16(uint16_t(u));
    else if (u <= 0xFFFFFFFFull)
        pk.pack_fix_uint32(uint32_t(u));
    else
        pk.pack_fix_uint64(u);
}

// The packer's one-byte form reaches 15 entries; this column's stops at 14.
bool packContainerHeader(Packer &pk, QByteArray &out, quint64 n, bool isMap) {
    if (n > kMaxLength)
        return false;
    // 14 map entries give the one byte 8E, 15 give DE 00 0F. The length 3 must be passed
    // explicitly, because the literal contains a zero byte at which a C-string append would stop.
    if (n == 15)
        out.append(isMap ? "\xDE\x00\x0F" : "\xDC\x00\x0F", 3);
    else if (isMap)
        pk.pack_map(uint32_t(n));
    else
        pk.pack_array(uint32_t(n));
    return true;
}

// `pk` must write into `out`, since both are used within one value. On failure `out` keeps the
// bytes written so far, so the caller has to discard it.
bool packGeneral(Packer &pk, QByteArray &out, const MsgValue &v) {
    switch (v.kind()) {
    case MsgValue::Kind::null:
        pk.pack_nil();
        return true;
    case MsgValue::Kind::boolean:
        *v.asBool() ? pk.pack_true() : pk.pack_false();
        return true;
    case MsgValue::Kind::uint64:
        packUnsigned(pk, *v.asUInt64());
        return true;
    case MsgValue::Kind::int64: {
        // Non-negative values share the unsigned forms. The lowest value of each signed width
        // moves to the next wider one: -127 becomes D0 81, but -128 becomes D1 FF 80.
        // appendSortedSigned() uses the full range instead.
        const qint64 i = *v.asInt64();
        if (i >= 0)
            packUnsigned(pk, quint64(i));
        else if (i >= -32)
            pk.pack_int8(int8_t(i));
        else if (i >= -127)
            pk.pack_fix_int8(int8_t(i));
        else if (i >= -32767)
            pk.pack_fix_int16(int16_t(i));
        else if (i >= -2147483647)
            pk.pack_fix_int32(int32_t(i));
        else
            pk.pack_fix_int64(i);
        return true;
    }
    case MsgValue::Kind::float32:
        appendFloat32(out, *v.asFloat());
        return true;
    case MsgValue::Kind::float64:
        appendFloat64(out, *v.asDouble());
        return true;
    case MsgValue::Kind::string: {
        const auto bytes = utf8(*v.asString());
        if (!bytes || quint64(bytes->size()) > kMaxLength)
            return false;
        const auto n = uint32_t(bytes->size());
        // The packer would put lengths up to 31 into a single header byte. Here that form ends at
        // 25, so a 26-byte string starts with D9 1A; from 32 on the packer picks D9 itself. The
        // length counts UTF-8 bytes, not characters.
        if (n >= 26 && n <= 31) {
            out.append(char(0xD9));
            out.append(char(n));
        } else {
            pk.pack_str(n);
        }
        pk.pack_str_body(bytes->constData(), n);
        return true;
    }
    case MsgValue::Kind::bytes: {
        const QByteArray &b = *v.asBytes();
        if (quint64(b.size()) > kMaxLength)
            return false;
        pk.pack_bin(uint32_t(b.size()));
        pk.pack_bin_body(b.constData(), uint32_t(b.size()));
        return true;
    }
    case MsgValue::Kind::list: {
        const MsgValue::List &l = *v.asList();
        if (!packContainerHeader(pk, out, quint64(l.size()), false))
            return false;
        for (const MsgValue &e : l)
            if (!packGeneral(pk, out, e))
                return false;
        return true;
    }
    case MsgValue::Kind::map: {
        const MsgValue::Map &m = *v.asMap();
        if (!packContainerHeader(pk, out, quint64(m.size()), true))
            return false;
        // Entries go out in QString order, which compares UTF-16 units and does no normalization.
        // Keys are packed as string values, so the 26 to 31 byte rule applies to them too.
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (!packGeneral(pk, out, MsgValue(it.key())) || !packGeneral(pk, out, it.value()))
                return false;
        }
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Sorted minimal writer: every header in its shortest form.

void appendLengthHeader(QByteArray &out, quint32 n, quint8 fixBase, quint32 fixMax, char h8, char h16, char h32) {
    // `fixBase` must have the bits of `fixMax` clear, because the length is merged into it. A zero
    // `h8` means the type has no 8-bit form: a 32-byte string gets D9 20, whereas a map of 16
    // entries goes straight to DE 00 10.
    if (n <= fixMax) {
        out.append(char(fixBase | n));
    } else if (h8 && n <= 0xFF) {
        out.append(h8);
        out.append(char(n));
    } else if (n <= 0xFFFF) {
        out.append(h16);
        appendBigEndian(out, quint16(n));
    } else {
        out.append(h32);
        appendBigEndian(out, n);
    }
}

void appendSortedUnsigned(QByteArray &out, quint64 u) {
    if (u < 128) {
        out.append(char(u));
    } else if (u <= 0xFF) {
        out.append(char(0xCC));
        out.append(char(u));
    } else if (u <= 0xFFFF) {
        out.append(char(0xCD));
        appendBigEndian(out, quint16(u));
    } else if (u <= 0xFFFFFFFFull) {
        out.append(char(0xCE));
        appendBigEndian(out, quint32(u));
    } else {
        out.append(char(0xCF));
        appendBigEndian(out, u);
    }
}

// Here the lowest value of each width still fits that width: -128 is D0 80. From -32 to -1 the low
// byte is the whole encoding, so -1 is FF and -32 is E0.
void appendSortedSigned(QByteArray &out, qint64 i) {
    if (i >= 0) {
        appendSortedUnsigned(out, quint64(i));
    } else if (i >= -32) {
        out.append(char(i));
    } else if (i >= -128) {
        out.append(char(0xD0));
        out.append(char(i));
    } else if (i >= -32768) {
        out.append(char(0xD1));
        appendBigEndian(out, qint16(i));
    } else if (i >= -2147483648LL) {
        out.append(char(0xD2));
        appendBigEndian(out, qint32(i));
    } else {
        out.append(char(0xD3));
        appendBigEndian(out, i);
    }
}

// A failure leaves `out` untouched. Up to 31 bytes fit the one-byte header, so a 26-byte string
// starts with BA here, not with the D9 1A of packGeneral().
bool appendSortedString(QByteArray &out, const QString &s) {
    const auto bytes = utf8(s);
    if (!bytes || quint64(bytes->size()) > kMaxLength)
        return false;
    appendLengthHeader(out, quint32(bytes->size()), 0xA0, 31, char(0xD9), char(0xDA), char(0xDB));
    out.append(*bytes);
    return true;
}

bool sortedVal(QByteArray &out, const MsgValue &v);
bool sortedMap(QByteArray &out, const MsgValue::Map &m);
bool sortedList(QByteArray &out, const MsgValue::List &l);

bool sortedVal(QByteArray &out, const MsgValue &v) {
    switch (v.kind()) {
    case MsgValue::Kind::string:
        if (appendSortedString(out, *v.asString()))
            return true;
        break;
    case MsgValue::Kind::bytes: {
        const QByteArray &b = *v.asBytes();
        if (quint64(b.size()) > kMaxLength)
            break;
        // Byte strings have no one-byte header form. appendLengthHeader() would take its first
        // branch for length 0 even with a `fixMax` of 0, so the header is chosen here.
        const auto n = quint32(b.size());
        if (n <= 0xFF) {
            out.append(char(0xC4));
            out.append(char(n));
        } else if (n <= 0xFFFF) {
            out.append(char(0xC5));
            appendBigEndian(out, quint16(n));
        } else {
            out.append(char(0xC6));
            appendBigEndian(out, n);
        }
        out.append(b);
        return true;
    }
    case MsgValue::Kind::map:
        return sortedMap(out, *v.asMap());
    case MsgValue::Kind::list:
        return sortedList(out, *v.asList());
    case MsgValue::Kind::int64:
        appendSortedSigned(out, *v.asInt64());
        return true;
    case MsgValue::Kind::uint64:
        appendSortedUnsigned(out, *v.asUInt64());
        return true;
    case MsgValue::Kind::boolean:
        out.append(*v.asBool() ? char(0xC3) : char(0xC2));
        return true;
    case MsgValue::Kind::float32:
        appendFloat32(out, *v.asFloat());
        return true;
    case MsgValue::Kind::float64:
        appendFloat64(out, *v.asDouble());
        return true;
    // Null has no encoding in this writer, so one null anywhere inside a value makes the whole
    // call fail. Strings that cannot be encoded and oversized byte strings leave the switch for
    // the same log line.
    case MsgValue::Kind::null:
        break;
    }
    logError(QStringLiteral("[Msgpck] _packVal: unsupported type %1").arg(kindOf(v)));
    return false;
}

bool sortedMap(QByteArray &out, const MsgValue::Map &m) {
    // Code-point order after NFC; UTF-8 byte order is code-point order.
    struct Entry {
        QByteArray sortKey;
        // Points into `m`, which must not change while the entries are in use. Sorting therefore
        // moves keys and iterators, not the values.
        MsgValue::Map::const_iterator it;
    };
    std::vector<Entry> entries;
    entries.reserve(size_t(m.size()));
    // The normalized form serves only for ordering; the key is written as it was given. UTF-8
    // order also differs from the map's own: a character beyond U+FFFF sorts after U+FF5E here,
    // but before it in UTF-16 units.
    for (auto it = m.begin(); it != m.end(); ++it)
        entries.push_back({it.key().normalized(QString::NormalizationForm_C).toUtf8(), it});
    // Two different keys can share one NFC form, such as a composed and a decomposed é. The stable
    // sort keeps them in map order, so the output stays deterministic.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry &a, const Entry &b) { return a.sortKey < b.sortKey; });

    // Built apart from `out`, so a failing entry leaves the caller's buffer as it was. A failure
    // deep inside is logged again at each enclosing level, innermost first, which traces the path
    // to the bad value.
    QByteArray body;
    for (const Entry &e : entries) {
        if (!appendSortedString(body, e.it.key()) || !sortedVal(body, e.it.value())) {
            logError(QStringLiteral("[Msgpck] packSorted: failed to pack key '%1' or value").arg(e.it.key()));
            return false;
        }
    }
    appendLengthHeader(out, quint32(m.size()), 0x80, 15, 0, char(0xDE), char(0xDF));
    out.append(body);
    return true;
}

// Elements keep their order; only map keys are sorted. As in sortedMap(), the header reaches `out`
// once all elements are packed.
bool sortedList(QByteArray &out, const MsgValue::List &l) {
    QByteArray body;
    for (const MsgValue &e : l) {
        if (!sortedVal(body, e)) {
            logError(QStringLiteral("[Msgpck] packArray: failed to pack element of type %1").arg(kindOf(e)));
            return false;
        }
    }
    appendLengthHeader(out, quint32(l.size()), 0x90, 15, 0, char(0xDC), char(0xDD));
    out.append(body);
    return true;
}

// ---------------------------------------------------------------------------
// Reader: msgpack::parse with a visitor that keeps signedness, checks UTF-8,
// drops extension values and bounds what the input may make us allocate.

constexpr int kMaxDepth = 64;

// The parser calls these methods in input order, and a false return stops it. Finished values,
// containers included, end up in deliver(), which hands them to the innermost open container or
// makes them the result. One instance serves one parse, since budget, stack and result are not
// reset.
class BuildVisitor {
public:
    explicit BuildVisitor(size_t inputLength) : m_budget(inputLength) {}

    std::optional<MsgValue> result;
    // Kept apart from `result` because a top-level extension value completes the parse without
    // producing a value.
    bool haveResult = false;
    QString error;

    bool visit_nil() { return put(MsgValue()); }
    bool visit_boolean(bool v) { return put(MsgValue(v)); }
    bool visit_positive_integer(uint64_t v) { return put(MsgValue(quint64(v))); }
    bool visit_negative_integer(int64_t v) { return put(MsgValue(qint64(v))); }
    bool visit_float32(float v) { return put(MsgValue(v)); }
    bool visit_float64(double v) { return put(MsgValue(v)); }
    bool visit_str(const char *v, uint32_t size) {
        QStringDecoder dec(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        // decode() is lazy: the conversion to QString does the work, so hasError() means something
        // only after this line. ConvertInitialBom keeps a leading U+FEFF as part of the text
        // instead of dropping it.
        QString s = dec.decode(QByteArrayView(v, size));
        if (dec.hasError())
            return fail(QStringLiteral("string is not valid UTF-8"));
        return put(MsgValue(s));
    }
    bool visit_bin(const char *v, uint32_t size) { return put(MsgValue(QByteArray(v, size))); }
    // An extension value disappears from a list, which becomes shorter, and takes its whole entry
    // with it in a map. It must still be delivered, or the key and value turns of the map would
    // get out of step.
    bool visit_ext(const char *, uint32_t) { return putNothing(); }

    bool start_array(uint32_t n) { return open(false, n); }
    bool start_array_item() { return true; }
    bool end_array_item() { return true; }
    bool end_array() { return close(); }
    // A map of n entries holds 2n values. The count is widened first because doubling it in 32
    // bits would wrap from 2147483648 entries on.
    bool start_map(uint32_t n) { return open(true, quint64(n) * 2); }
    bool start_map_key() { return true; }
    bool end_map_key() { return true; }
    bool start_map_value() { return true; }
    bool end_map_value() { return true; }
    bool end_map() { return close(); }

    // Fills in a reason only if none is set, so a more specific one from fail() survives.
    void parse_error(size_t, size_t) {
        if (error.isEmpty())
            error = QStringLiteral("invalid byte");
    }
    void insufficient_bytes(size_t, size_t) {
        if (error.isEmpty())
            error = QStringLiteral("input ends inside a value");
    }
    // Strings and byte strings are copied out of the input, so the result does not refer to the
    // parsed buffer.
    bool referenced() const { return false; }
    void set_referenced(bool) {}

private:
    struct Frame {
        bool isMap = false;
        MsgValue::List list;
        MsgValue::Map map;
        bool inValue = false;           // map: the next value is an entry's value
        std::optional<QString> key;     // map: the pending entry's key, when a string
    };

    bool fail(const QString &why) {
        error = why;
        return false;
    }

    // Every value takes at least one byte, so the values that containers
    // claim can never exceed the input length; checked before anything grows.
    bool open(bool isMap, quint64 claimedValues) {
        // 64 containers may be open at once; the 65th is refused. This also bounds the recursion
        // of code that later walks the value.
        if (int(m_stack.size()) >= kMaxDepth)
            return fail(QStringLiteral("nesting deeper than %1").arg(kMaxDepth));
        if (claimedValues > m_budget)
            return fail(QStringLiteral("container claims more entries than the input holds"));
        // The budget is shared by the whole input, so nested containers cannot each claim its full
        // length. For 92 91 01 02 it starts at 4, drops to 2 for the outer list and to 1 for the
        // inner one. The five bytes DD FF FF FF FF claim 4294967295 values and are refused.
        m_budget -= claimedValues;
        Frame f;
        f.isMap = isMap;
        m_stack.push_back(std::move(f));
        return true;
    }

    bool close() {
        // The frame has to leave the stack before its value is delivered, so that put() finds the
        // parent on top, or an empty stack for the outermost container.
        Frame f = std::move(m_stack.back());
        m_stack.pop_back();
        return f.isMap ? put(MsgValue(f.map)) : put(MsgValue(f.list));
    }

    bool put(MsgValue v) { return deliver(std::optional<MsgValue>(std::move(v))); }
    bool putNothing() { return deliver(std::nullopt); }

    // An empty optional stands for a dropped value. It adds nothing, but still counts as a key or
    // value turn in a map.
    bool deliver(std::optional<MsgValue> v) {
        if (m_stack.empty()) {
            result = std::move(v);
            haveResult = true;
            return true;
        }
        Frame &top = m_stack.back();
        if (!top.isMap) {
            if (v)
                top.list.append(std::move(*v));
        } else if (!top.inValue) {
            // A key that is not a string, such as an integer or a list, leaves `key` empty. Its
            // value is still read, and then the entry is dropped without failing the parse.
            top.key = (v && v->asString()) ? std::optional<QString>(*v->asString()) : std::nullopt;
            top.inValue = true;
        } else {
            if (top.key && v)
                top.map.insert(*top.key, std::move(*v));
            // insert() replaces an earlier entry, so the last of several equal keys wins.
            // Resetting both fields makes the next delivery a key again.
            top.key.reset();
            top.inValue = false;
        }
        return true;
    }

    std::vector<Frame> m_stack;
    quint64 m_budget;
};

std::optional<qint64> floatToInt(double d) {
    if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return qint64(std::trunc(d));
}

} // namespace

std::optional<QByteArray> pack(const MsgValue &value) {
    QByteArray out;
    ByteSink sink{&out};
    Packer pk(sink);
    if (!packGeneral(pk, out, value)) {
        // Names the kind of the outermost value, even when a nested string or container caused the
        // failure.
        logError(QStringLiteral("[Msgpck] pack: unsupported type %1").arg(kindOf(value)));
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> packSorted(const MsgValue::Map &map) {
    QByteArray out;
    if (!sortedMap(out, map))
        return std::nullopt;
    return out;
}

std::optional<QByteArray> packArray(const MsgValue::List &list) {
    QByteArray out;
    if (!sortedList(out, list))
        return std::nullopt;
    return out;
}

std::optional<QByteArray> _packVal(const MsgValue &value) {
    QByteArray out;
    if (!sortedVal(out, value))
        return std::nullopt;
    return out;
}

std::optional<MsgValue> unpack(const QByteArray &bytes) {
    // The input length doubles as the budget for the values that containers may claim.
    BuildVisitor visitor(size_t(bytes.size()));
    bool ok = false;
    if (bytes.isEmpty()) {
        visitor.error = QStringLiteral("empty input");
    } else {
        std::size_t off = 0;
        try {
            ok = msgpack::parse(bytes.constData(), size_t(bytes.size()), off, visitor);
        } catch (const std::exception &e) {
            // Size checks inside the parser (e.g. ext lengths) throw.
            visitor.error = QString::fromUtf8(e.what());
            ok = false;
        }
    }
    // A top-level extension value passes this test and yields none without a log entry.
    if (!ok || !visitor.haveResult) {
        if (visitor.error.isEmpty())
            visitor.error = QStringLiteral("decoding failed");
        logError(QStringLiteral("[Msgpck] unpack error: %1").arg(visitor.error));
        return std::nullopt;
    }
    return visitor.result;
}

std::optional<MsgValue> unpackAs(const QByteArray &bytes, Container wanted) {
    auto v = unpack(bytes);
    if (!v)
        return std::nullopt;
    // A well-formed value of the other kind gives none without logging; only a decoding error is
    // logged, by unpack().
    const bool match = wanted == Container::map ? v->asMap() != nullptr : v->asList() != nullptr;
    return match ? v : std::nullopt;
}

// Accepts any numeric kind and booleans, as 1 or 0, but does not parse strings. A value outside
// the qint64 range gives none instead of wrapping, for example an unsigned 9223372036854775808.
std::optional<qint64> int64(const MsgValue *v) {
    if (!v)
        return std::nullopt;
    switch (v->kind()) {
    case MsgValue::Kind::int64: return *v->asInt64();
    case MsgValue::Kind::uint64:
        if (*v->asUInt64() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(*v->asUInt64());
    case MsgValue::Kind::float32: return floatToInt(double(*v->asFloat()));
    case MsgValue::Kind::float64: return floatToInt(*v->asDouble());
    case MsgValue::Kind::boolean: return *v->asBool() ? 1 : 0;
    default: return std::nullopt;
    }
}

std::optional<qint64> intValue(const MsgValue *v) { return int64(v); }

// An absent or non-numeric value gives 0, which the caller cannot tell from a real zero. Integers
// beyond 2^53 may be rounded.
double doubleValue(const MsgValue *v) {
    if (!v)
        return 0;
    switch (v->kind()) {
    case MsgValue::Kind::int64: return double(*v->asInt64());
    case MsgValue::Kind::uint64: return double(*v->asUInt64());
    case MsgValue::Kind::float32: return double(*v->asFloat());
    case MsgValue::Kind::float64: return *v->asDouble();
    case MsgValue::Kind::boolean: return *v->asBool() ? 1 : 0;
    default: return 0;
    }
}

// Stands for "no date". It lies before every other result of date(), since those start at the 1970
// epoch.
QDateTime distantPast() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); }

// Reads the value as seconds since the epoch, fractions included: 1.5 becomes 1500 ms.
QDateTime date(const MsgValue *v) {
    const double s = doubleValue(v);
    // Written as a negated comparison so that NaN is caught along with zero and negative numbers.
    // Absent and non-numeric values arrive here as 0.
    if (!(s > 0) || !std::isfinite(s))
        return distantPast();
    // Far-future values are clamped rather than overflowing the conversion.
    const double ms = std::min(s * 1000.0, 9.0e18);
    // The cap of 9.0e18 stays below the qint64 maximum of about 9.22e18, so both rounding and cast
    // fit. It also catches a product that overflowed to infinity.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(ms)), Qt::UTC);
}

} // namespace tovi::Msgpck
