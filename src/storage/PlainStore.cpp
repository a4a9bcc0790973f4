/*
 * Keeps text and byte values in the user defaults, putting the prefix before each key. An empty
 * optional passed to a setter removes the entry. Each reader tries its own type first and then
 * converts from the other.
 */
#include "storage/PlainStore.h"

#include "base/Shared.h"
#include "platform/UserDefaults.h"

#include <QStringDecoder>

namespace tovi {

PlainStore &PlainStore::shared() {
    return SharedInstances::get<PlainStore>([] { return std::make_unique<PlainStore>(); });
}

std::optional<QString> PlainStore::string(const QString &key) const {
    const UserDefaults &d = UserDefaults::shared();
    if (auto s = d.string(prefix + key))
        return s;
    const auto bytes = d.data(prefix + key);
    if (!bytes)
        return std::nullopt;
    // Stateless makes a UTF-8 sequence cut off at the end count as an error instead of waiting for
    // more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: storing its result in a QString runs it, so hasError() has to come
    // afterwards.
    QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QByteArray> PlainStore::data(const QString &key) const {
    const UserDefaults &d = UserDefaults::shared();
    if (auto b = d.data(prefix + key))
        return b;
    if (auto s = d.string(prefix + key))
        return s->toUtf8();
    return std::nullopt;
}

void PlainStore::set(const QString &value, const QString &key) {
    UserDefaults::shared().setValue(prefix + key, value);
}

void PlainStore::set(const QByteArray &value, const QString &key) {
    UserDefaults::shared().setValue(prefix + key, value);
}

void PlainStore::set(const std::optional<QString> &value, const QString &key) {
    if (value)
        set(*value, key);
    else
        remove(key);
}

void PlainStore::set(const std::optional<QByteArray> &value, const QString &key) {
    if (value)
        set(*value, key);
    else
        remove(key);
}

void PlainStore::remove(const QString &key) {
    UserDefaults::shared().remove(prefix + key);
}

} // namespace tovi
