#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tovi {

// Small non-secret identifiers and markers, kept in the user defaults under
// one key prefix. Values are text or bytes; either reader accepts either form.
// Nothing is cached, so every read sees the latest write; usable from any
// thread (the user defaults are).
class PlainStore {
public:
    static inline const QString prefix = QStringLiteral("app.tovi.plain.");
    static PlainStore &shared();

    std::optional<QString> string(const QString &key) const;
    std::optional<QByteArray> data(const QString &key) const;
    void set(const QString &value, const QString &key);
    void set(const QByteArray &value, const QString &key);
    void set(std::nullopt_t, const QString &key) { remove(key); }
    void set(const std::optional<QString> &value, const QString &key);
    void set(const std::optional<QByteArray> &value, const QString &key);
    void remove(const QString &key);
};

} // namespace tovi
