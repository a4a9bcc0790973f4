#pragma once

// Member readers for the node service's JSON replies: a member that is
// missing or null is absent, a member of another JSON type is an error. The
// error names the key only; reply values never reach an error text.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <limits>
#include <optional>

namespace tovi::nodejson {

inline bool absent(const QJsonValue &v) { return v.isUndefined() || v.isNull(); }

inline bool fail(QString *error, const QString &key, const char *what) {
    if (error)
        *error = QStringLiteral("\"%1\" is not %2").arg(key, QLatin1String(what));
    return false;
}

inline bool optString(const QJsonObject &o, const QString &key, std::optional<QString> &out, QString *error) {
    const QJsonValue v = o.value(key);
    if (absent(v)) {
        out.reset();
        return true;
    }
    if (!v.isString())
        return fail(error, key, "a string");
    out = v.toString();
    return true;
}

// Only a whole number that fits 64 bits: a fraction or a huge double fails.
inline std::optional<qint64> exactInteger(const QJsonValue &v) {
    if (!v.isDouble())
        return std::nullopt;
    const qint64 a = v.toInteger(std::numeric_limits<qint64>::min());
    const qint64 b = v.toInteger(std::numeric_limits<qint64>::max());
    if (a != b)
        return std::nullopt;
    return a;
}

inline bool optInteger(const QJsonObject &o, const QString &key, std::optional<qint64> &out, QString *error) {
    const QJsonValue v = o.value(key);
    if (absent(v)) {
        out.reset();
        return true;
    }
    out = exactInteger(v);
    return out ? true : fail(error, key, "an integer");
}

inline bool optBool(const QJsonObject &o, const QString &key, std::optional<bool> &out, QString *error) {
    const QJsonValue v = o.value(key);
    if (absent(v)) {
        out.reset();
        return true;
    }
    if (!v.isBool())
        return fail(error, key, "a boolean");
    out = v.toBool();
    return true;
}

inline bool reqString(const QJsonObject &o, const QString &key, QString &out, QString *error) {
    std::optional<QString> v;
    if (!optString(o, key, v, error))
        return false;
    if (!v)
        return fail(error, key, "present");
    out = *v;
    return true;
}

inline bool reqInteger(const QJsonObject &o, const QString &key, qint64 &out, QString *error) {
    std::optional<qint64> v;
    if (!optInteger(o, key, v, error))
        return false;
    if (!v)
        return fail(error, key, "present");
    out = *v;
    return true;
}

inline bool reqBool(const QJsonObject &o, const QString &key, bool &out, QString *error) {
    std::optional<bool> v;
    if (!optBool(o, key, v, error))
        return false;
    if (!v)
        return fail(error, key, "present");
    out = *v;
    return true;
}

} // namespace tovi::nodejson
