#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace tovi {

// A stored value this build cannot read (damaged, or of a kind it does not
// know). It is kept as it stood and written back unchanged, so that a write
// of another key never erases it; the typed readers see nothing.
struct UnreadableDefaultsValue {
    QByteArray json; // the value's compact JSON as it stood in the file
    bool operator==(const UnreadableDefaultsValue &) const = default;
};

// Typed key-value store of the user's settings. Values are one of: QString,
// QByteArray (data, kept apart from text), bool, qint64, double, QVariantMap
// and QVariantList of those, plus UnreadableDefaultsValue. Readers treat a
// value of the wrong type as absent.
// Safe to use from any thread; valueChanged is emitted on the writing thread.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    static UserDefaults &shared();

    virtual QVariant value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QVariant &value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual QStringList keys(const QString &prefix = {}) const = 0;

    bool contains(const QString &key) const { return value(key).isValid(); }
    std::optional<QString> string(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> number(const QString &key) const; // double or integer
    std::optional<QVariantMap> map(const QString &key) const;
    std::optional<QVariantList> list(const QString &key) const;
    bool boolValue(const QString &key, bool fallback = false) const { return boolean(key).value_or(fallback); }

    // Normalises a QVariant to the stored types; invalid for unsupported ones.
    static QVariant normalized(const QVariant &v);

Q_SIGNALS:
    void valueChanged(const QString &key);
};

// In memory only: the test fake, and the base of the file store.
class MemoryUserDefaults : public UserDefaults {
    Q_OBJECT
public:
    QVariant value(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    QStringList keys(const QString &prefix = {}) const override;
    int writeCount() const;

protected:
    virtual void persistLocked() {}
    mutable QMutex m_mutex;
    QVariantMap m_values;
    int m_writes = 0;
};

// `$XDG_CONFIG_HOME/tovi/defaults.json`, rewritten atomically (0600) on each
// change. Each value carries its type tag so data and text, integers and
// doubles survive a round trip. A file that cannot be read is moved aside,
// never overwritten.
class FileUserDefaults : public MemoryUserDefaults {
    Q_OBJECT
public:
    explicit FileUserDefaults(QString path);
    static QString defaultPath();
    QString path() const { return m_path; }

    static QByteArray encode(const QVariantMap &values);
    static std::optional<QVariantMap> decode(const QByteArray &json);

protected:
    void persistLocked() override;

private:
    QString m_path;
};

} // namespace tovi

Q_DECLARE_METATYPE(tovi::UnreadableDefaultsValue)
