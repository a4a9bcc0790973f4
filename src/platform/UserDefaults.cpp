/*
 * Holds typed settings in a map in memory and, for the file store, rewrites a JSON file from that
 * map after each change. A write is normalised, put in the map and persisted under one mutex; the
 * change signal follows once the mutex is free. The typed readers go through value() and compare
 * the stored type exactly, so they depend on that normalisation. In the file each value is an
 * object with one member whose key is the type tag. Decoding happens when the store is
 * constructed, and later reads are served from memory.
 */
#include "platform/UserDefaults.h"

#include "base/Shared.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstdio>

namespace tovi {

UserDefaults &UserDefaults::shared() {
    return SharedInstances::get<UserDefaults>(
        [] { return std::make_unique<FileUserDefaults>(FileUserDefaults::defaultPath()); });
}

// Works recursively and reduces related types to one stored type: int 5 becomes qint64 5, a float
// becomes a double, and a QStringList becomes a QVariantList of strings. The typed readers compare
// type ids, so a type added here needs a matching reader, encoder and decoder.
QVariant UserDefaults::normalized(const QVariant &v) {
    // Checked ahead of the switch because a custom type gets its id at run time and cannot be a
    // case label. Passing it through lets a value obtained from value() be stored again unchanged.
    if (v.metaType() == QMetaType::fromType<UnreadableDefaultsValue>())
        return v;
    switch (v.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Bool:
    case QMetaType::Double:
        return v;
    case QMetaType::Float:
        return QVariant(v.toDouble());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QVariant(v.toLongLong());
    // Values above 9223372036854775807 do not fit qint64, so they are refused instead of wrapping
    // to a negative number.
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        return v.toULongLong() > quint64(std::numeric_limits<qint64>::max()) ? QVariant() : QVariant(v.toLongLong());
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const QVariantMap in = v.toMap();
        for (auto it = in.begin(); it != in.end(); ++it) {
            QVariant n = normalized(it.value());
            // One unsupported element makes the whole container invalid, so a map or list is never
            // stored with entries silently missing.
            if (!n.isValid())
                return {};
            out.insert(it.key(), n);
        }
        return out;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QVariantList out;
        for (const QVariant &e : v.toList()) {
            QVariant n = normalized(e);
            if (!n.isValid())
                return {};
            out.append(n);
        }
        return out;
    }
    default:
        return {};
    }
}

std::optional<QString> UserDefaults::string(const QString &key) const {
    QVariant v = value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const {
    QVariant v = value(key);
    if (v.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v.toByteArray();
}

std::optional<bool> UserDefaults::boolean(const QString &key) const {
    QVariant v = value(key);
    if (v.typeId() != QMetaType::Bool)
        return std::nullopt;
    return v.toBool();
}

// Both normalized() and the decoder yield LongLong for integers, so one type check is enough. A
// stored double such as 3.0 reads as absent and is not truncated.
std::optional<qint64> UserDefaults::integer(const QString &key) const {
    QVariant v = value(key);
    if (v.typeId() != QMetaType::LongLong)
        return std::nullopt;
    return v.toLongLong();
}

std::optional<double> UserDefaults::number(const QString &key) const {
    QVariant v = value(key);
    if (v.typeId() != QMetaType::Double && v.typeId() != QMetaType::LongLong)
        return std::nullopt;
    return v.toDouble();
}

std::optional<QVariantMap> UserDefaults::map(const QString &key) const {
    QVariant v = value(key);
    if (v.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return v.toMap();
}

std::optional<QVariantList> UserDefaults::list(const QString &key) const {
    QVariant v = value(key);
    if (v.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return v.toList();
}

// ---- MemoryUserDefaults

QVariant MemoryUserDefaults::value(const QString &key) const {
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void MemoryUserDefaults::setValue(const QString &key, const QVariant &value) {
    // An invalid variant means removal. This must run before the lock is taken, because remove()
    // locks the same non-recursive mutex.
    if (!value.isValid()) {
        remove(key);
        return;
    }
    QVariant n = normalized(value);
    // A refused value leaves the previous one in place, with no write and no signal.
    if (!n.isValid()) {
        qWarning("UserDefaults: unsupported value type %s for a key", value.typeName());
        return;
    }
    {
        // The inner block ends the lock before the signal is emitted. A directly connected slot
        // that calls value() would otherwise deadlock on the mutex.
        QMutexLocker lock(&m_mutex);
        m_values.insert(key, n);
        ++m_writes;
        // Persisting under the lock keeps the file writes in the same order as the changes. A
        // failed write is only logged: the new value stays in memory and the signal is still
        // emitted.
        persistLocked();
    }
    Q_EMIT valueChanged(key);
}

void MemoryUserDefaults::remove(const QString &key) {
    {
        QMutexLocker lock(&m_mutex);
        // Removing an absent key neither counts as a write nor touches the file nor emits a
        // signal.
        if (!m_values.contains(key))
            return;
        m_values.remove(key);
        ++m_writes;
        persistLocked();
    }
    Q_EMIT valueChanged(key);
}

// An empty prefix matches every key; the result is in key order because QVariantMap is sorted.
QStringList MemoryUserDefaults::keys(const QString &prefix) const {
    QMutexLocker lock(&m_mutex);
    QStringList out;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        if (it.key().startsWith(prefix))
            out.append(it.key());
    return out;
}

int MemoryUserDefaults::writeCount() const {
    QMutexLocker lock(&m_mutex);
    return m_writes;
}

// ---- FileUserDefaults

namespace {
// Wraps a value in its type tag: the integer 42 becomes {"i":"42"} and the bytes "hi" become
// {"d":"aGk="}. decodeValue() must accept every tag written here.
QJsonValue encodeValue(const QVariant &v) {
    if (v.metaType() == QMetaType::fromType<UnreadableDefaultsValue>()) {
        // Wrapped in an array, so that any JSON value parses back.
        const QByteArray wrapped = '[' + v.value<UnreadableDefaultsValue>().json + ']';
        return QJsonDocument::fromJson(wrapped).array().at(0);
    }
    switch (v.typeId()) {
    case QMetaType::QString:
        return QJsonObject{{"s", v.toString()}};
    case QMetaType::QByteArray:
        return QJsonObject{{"d", QString::fromLatin1(v.toByteArray().toBase64())}};
    case QMetaType::Bool:
        return QJsonObject{{"b", v.toBool()}};
    case QMetaType::LongLong:
        // Text keeps all 64 bits, which a JSON number would not.
        return QJsonObject{{"i", QString::number(v.toLongLong())}};
    case QMetaType::Double:
        return QJsonObject{{"f", v.toDouble()}};
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap m = v.toMap();
        // Children are tagged as well, so nested values keep their types just like top-level ones.
        for (auto it = m.begin(); it != m.end(); ++it)
            o.insert(it.key(), encodeValue(it.value()));
        return QJsonObject{{"m", o}};
    }
    case QMetaType::QVariantList: {
        QJsonArray a;
        for (const QVariant &e : v.toList())
            a.append(encodeValue(e));
        return QJsonObject{{"l", a}};
    }
    default:
        return QJsonValue();
    }
}

// Returns nullopt for anything it cannot read in full. A failure inside a container spreads
// outwards: {"l":[{"i":"1"},{"x":2}]} fails as a whole, so decode() keeps the complete raw list
// and loses no element.
std::optional<QVariant> decodeValue(const QJsonValue &j) {
    if (!j.isObject())
        return std::nullopt;
    const QJsonObject o = j.toObject();
    if (o.size() != 1)
        return std::nullopt;
    const QString tag = o.begin().key();
    const QJsonValue v = o.begin().value();
    if (tag == "s" && v.isString())
        return QVariant(v.toString());
    if (tag == "d" && v.isString()) {
        // The strict option matters: by default Qt skips invalid characters and would return
        // different bytes without reporting an error.
        auto r = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!r)
            return std::nullopt;
        return QVariant(*r);
    }
    if (tag == "b" && v.isBool())
        return QVariant(v.toBool());
    if (tag == "i" && v.isString()) {
        bool ok = false;
        // Text that is not a number or exceeds 64 bits, such as "9223372036854775808", clears ok
        // and makes the value unreadable.
        qint64 n = v.toString().toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        return QVariant(n);
    }
    if (tag == "f" && v.isDouble())
        return QVariant(v.toDouble());
    if (tag == "m" && v.isObject()) {
        QVariantMap m;
        const QJsonObject mo = v.toObject();
        for (auto it = mo.begin(); it != mo.end(); ++it) {
            auto e = decodeValue(it.value());
            if (!e)
                return std::nullopt;
            m.insert(it.key(), *e);
        }
        return QVariant(m);
    }
    if (tag == "l" && v.isArray()) {
        QVariantList l;
        for (const QJsonValue &x : v.toArray()) {
            auto e = decodeValue(x);
            if (!e)
                return std::nullopt;
            l.append(*e);
        }
        return QVariant(l);
    }
    return std::nullopt;
}
} // namespace

QByteArray FileUserDefaults::encode(const QVariantMap &values) {
    QJsonObject o;
    for (auto it = values.begin(); it != values.end(); ++it)
        o.insert(it.key(), encodeValue(it.value()));
    return QJsonDocument(QJsonObject{{"version", 1}, {"values", o}}).toJson(QJsonDocument::Indented);
}

// Returns nullopt only when the document as a whole is unusable, which makes the constructor move
// the file aside. A single bad value does not cause that.
std::optional<QVariantMap> FileUserDefaults::decode(const QByteArray &json) {
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    // toInt() yields 0 for a missing or non-numeric version, so those are refused too. The number
    // must stay in step with the one encode() writes.
    if (root.value("version").toInt() != 1 || !root.value("values").isObject())
        return std::nullopt;
    QVariantMap out;
    const QJsonObject values = root.value("values").toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
        auto v = decodeValue(it.value());
        if (!v) {
            // Neither dropped (the next write would erase it for good) nor
            // fatal for the others: kept as it is.
            std::fprintf(stderr, "UserDefaults: kept an unreadable value as it is\n");
            // The array exists only so that any JSON value can be serialised; mid() then cuts its
            // brackets, turning [{"x":2}] into {"x":2}. encodeValue() adds them again for parsing.
            const QByteArray wrapped = QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact);
            out.insert(it.key(), QVariant::fromValue(UnreadableDefaultsValue{wrapped.mid(1, wrapped.size() - 2)}));
            continue;
        }
        out.insert(it.key(), *v);
    }
    return out;
}

QString FileUserDefaults::defaultPath() {
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty())
        base = QDir::homePath() + "/.config";
    return base + "/tovi/defaults.json";
}

// A missing file just leaves the map empty, and nothing is created on disk until the first change.
// Loading fills the map directly, so it neither counts as a write nor emits signals.
FileUserDefaults::FileUserDefaults(QString path) : m_path(std::move(path)) {
    QFile f(m_path);
    if (!f.exists())
        return;
    if (!f.open(QIODevice::ReadOnly)) {
        qWarning("UserDefaults: cannot read the settings file");
        return;
    }
    const QByteArray bytes = f.readAll();
    f.close();
    if (auto values = decode(bytes)) {
        m_values = *values;
        return;
    }
    // Keep the unreadable file for the user instead of overwriting it later.
    const QString aside = m_path + ".unreadable-" + QDateTime::currentDateTimeUtc().toString("yyyyMMddHHmmss");
    QFile::rename(m_path, aside);
    qWarning("UserDefaults: the settings file could not be read and was moved aside");
}

// The caller must hold m_mutex, since m_values is read here without locking.
void FileUserDefaults::persistLocked() {
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QFile::setPermissions(QFileInfo(m_path).absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // QSaveFile writes to a temporary file and renames it on commit, so a failure part way leaves
    // the previous settings intact.
    QSaveFile f(m_path);
    if (!f.open(QIODevice::WriteOnly)) {
        qWarning("UserDefaults: cannot write the settings file");
        return;
    }
    // Set before the content is written, so the settings are not readable by other users in
    // between.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(encode(m_values));
    if (!f.commit())
        qWarning("UserDefaults: cannot write the settings file");
}

} // namespace tovi
