#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <optional>
#include <variant>

namespace tovi {

// The dynamic value companion messages are built from and read into. Integers
// keep the signedness they were read with until a caller converts them
// (Msgpck::int64 and friends); maps have unique string keys.
class MsgValue {
public:
    enum class Kind { null, boolean, int64, uint64, float32, float64, string, bytes, list, map };
    using List = QList<MsgValue>;
    using Map = QMap<QString, MsgValue>;

    MsgValue() = default;
    MsgValue(std::nullptr_t) {}
    MsgValue(bool b) : m_d(b) {}
    MsgValue(int i) : m_d(qint64(i)) {}
    MsgValue(long i) : m_d(qint64(i)) {}
    MsgValue(long long i) : m_d(qint64(i)) {}
    MsgValue(unsigned u) : m_d(quint64(u)) {}
    MsgValue(unsigned long u) : m_d(quint64(u)) {}
    MsgValue(unsigned long long u) : m_d(quint64(u)) {}
    MsgValue(float f) : m_d(f) {}
    MsgValue(double d) : m_d(d) {}
    MsgValue(const QString &s) : m_d(s) {}
    MsgValue(const char *utf8) : m_d(QString::fromUtf8(utf8)) {}
    MsgValue(const QByteArray &b) : m_d(b) {}
    MsgValue(const List &l) : m_d(l) {}
    MsgValue(const Map &m) : m_d(m) {}

    Kind kind() const { return Kind(m_d.index()); }
    bool isNull() const { return kind() == Kind::null; }
    bool isInteger() const { return kind() == Kind::int64 || kind() == Kind::uint64; }

    // Typed views: nullptr unless the value is of that kind.
    const bool *asBool() const { return std::get_if<bool>(&m_d); }
    const qint64 *asInt64() const { return std::get_if<qint64>(&m_d); }
    const quint64 *asUInt64() const { return std::get_if<quint64>(&m_d); }
    const float *asFloat() const { return std::get_if<float>(&m_d); }
    const double *asDouble() const { return std::get_if<double>(&m_d); }
    const QString *asString() const { return std::get_if<QString>(&m_d); }
    const QByteArray *asBytes() const { return std::get_if<QByteArray>(&m_d); }
    const List *asList() const { return std::get_if<List>(&m_d); }
    const Map *asMap() const { return std::get_if<Map>(&m_d); }

    // The entry `key` of a map value; nullptr when absent or not a map.
    const MsgValue *find(const QString &key) const;
    static const MsgValue *find(const Map &map, const QString &key);

    // A list whose every element is a string / a map; none otherwise.
    std::optional<QStringList> toStringList() const;
    std::optional<QList<Map>> toMapList() const;

    static QString kindName(Kind kind);

    bool operator==(const MsgValue &) const = default;

private:
    std::variant<std::monostate, bool, qint64, quint64, float, double, QString, QByteArray, List, Map> m_d;
};

// Debug rendering for test failures and debug-only diagnostics; byte strings
// show their length only.
QString describe(const MsgValue &value);

} // namespace tovi
