/*
 * Selects the secret store for the process and implements two stores, one in a JSON file and one
 * in memory with scripted failures. The file store keeps no items between calls: each operation
 * locks the mutex and loads the whole file, and a writer then changes the loaded map and writes it
 * all back under the same lock. The memory store logs each backend call and lets scripted results
 * override the normal outcome. In both, update and remove report a missing account as notFound,
 * while add overwrites an existing one.
 */
#include "platform/secrets/SecretBackend.h"

#include "base/Shared.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>

namespace tovi {

QString secretStatusName(SecretStatus s) {
    // Without a default label the compiler can warn when a new status is not handled here. The
    // return after the switch covers values outside the enumeration.
    switch (s) {
    case SecretStatus::success: return QStringLiteral("success");
    case SecretStatus::notFound: return QStringLiteral("not found");
    case SecretStatus::locked: return QStringLiteral("locked");
    case SecretStatus::unavailable: return QStringLiteral("unavailable");
    case SecretStatus::denied: return QStringLiteral("denied");
    case SecretStatus::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("failed");
}

// string() yields nullopt when the setting is missing or is not text, and that never equals
// "file", so those cases end up with libsecret, as does any other text.
std::unique_ptr<SecretBackend> SecretBackend::createSelected() {
    // Never chosen silently: only an explicit setting selects the file.
    if (UserDefaults::shared().string(settingKey) == QLatin1String("file"))
        return std::make_unique<FileSecretBackend>(FileSecretBackend::defaultPath());
    return std::make_unique<LibsecretBackend>();
}

SecretBackend &SecretBackend::shared() {
    return SharedInstances::get<SecretBackend>([] { return createSelected(); });
}

// ---- file store ----

FileSecretBackend::FileSecretBackend(QString path) : m_path(std::move(path)) {}

QString FileSecretBackend::defaultPath() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/tovi/secrets.json");
}

// The caller must hold m_mutex. A missing file counts as an empty store, which is what lets the
// first add() succeed. Any malformed entry fails the whole load, so a writer stops there and does
// not save a partial set over the file. On failure the output may be partly filled and must not be
// used.
SecretStatus FileSecretBackend::loadLocked(Items &out) const {
    out.clear();
    QFile f(m_path);
    if (!f.exists())
        return SecretStatus::success;
    // A permission problem is kept apart as denied; other open errors become failed.
    if (!f.open(QIODevice::ReadOnly))
        return f.error() == QFileDevice::PermissionsError ? SecretStatus::denied : SecretStatus::failed;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return SecretStatus::failed;
    const QJsonValue items = doc.object().value(QStringLiteral("items"));
    if (!items.isObject())
        return SecretStatus::failed;
    const QJsonObject services = items.toObject();
    for (auto s = services.begin(); s != services.end(); ++s) {
        if (!s.value().isObject())
            return SecretStatus::failed;
        const QJsonObject accounts = s.value().toObject();
        for (auto a = accounts.begin(); a != accounts.end(); ++a) {
            if (!a.value().isString())
                return SecretStatus::failed;
            // Strict decoding turns damaged text into an error; the default would skip bad
            // characters and yield a wrong secret.
            auto decoded = QByteArray::fromBase64Encoding(a.value().toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return SecretStatus::failed;
            out[s.key()][a.key()] = *decoded;
        }
    }
    return SecretStatus::success;
}

// The caller must hold m_mutex and pass the complete set of items, because the file is replaced as
// a whole and anything left out is lost.
SecretStatus FileSecretBackend::storeLocked(const Items &items) {
    const QFileInfo info(m_path);
    QDir dir = info.dir();
    if (!dir.exists()) {
        if (!dir.mkpath(QStringLiteral(".")))
            return SecretStatus::failed;
        // Applies only to a directory created just now; one that already existed keeps its
        // permissions.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QJsonObject services;
    for (auto s = items.begin(); s != items.end(); ++s) {
        QJsonObject accounts;
        for (auto a = s.value().begin(); a != s.value().end(); ++a)
            accounts.insert(a.key(), QString::fromLatin1(a.value().toBase64()));
        // A service whose last account was removed is left out, so no empty objects pile up in the
        // file.
        if (!accounts.isEmpty())
            services.insert(s.key(), accounts);
    }
    const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("items"), services}};
    QSaveFile f(m_path);
    if (!f.open(QIODevice::WriteOnly))
        return SecretStatus::failed;
    // The temporary file must be private before any byte lands in it.
    if (!f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        f.cancelWriting();
        return SecretStatus::failed;
    }
    f.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    // commit() also fails if an earlier write did, so the result of write() needs no check of its
    // own. On failure the previous file stays as it was.
    if (!f.commit())
        return SecretStatus::failed;
    return SecretStatus::success;
}

SecretRead FileSecretBackend::read(const QString &service, const QString &account) {
    QMutexLocker lock(&m_mutex);
    Items items;
    const SecretStatus st = loadLocked(items);
    if (st != SecretStatus::success)
        return {st, std::nullopt};
    const auto s = items.constFind(service);
    // The end check must come first, as the iterator may only be dereferenced when the service
    // exists.
    if (s == items.constEnd() || !s->contains(account))
        return {SecretStatus::notFound, std::nullopt};
    return {SecretStatus::success, s->value(account)};
}

SecretStatus FileSecretBackend::update(const QString &service, const QString &account, const QByteArray &data) {
    QMutexLocker lock(&m_mutex);
    Items items;
    const SecretStatus st = loadLocked(items);
    if (st != SecretStatus::success)
        return st;
    // value() returns an empty map for an unknown service and, unlike operator[], inserts nothing.
    if (!items.value(service).contains(account))
        return SecretStatus::notFound;
    items[service][account] = data;
    return storeLocked(items);
}

SecretStatus FileSecretBackend::add(const QString &service, const QString &account, const QByteArray &data) {
    QMutexLocker lock(&m_mutex);
    Items items;
    const SecretStatus st = loadLocked(items);
    if (st != SecretStatus::success)
        return st;
    // operator[] creates the service's map on first use and replaces the data of an existing
    // account.
    items[service][account] = data;
    return storeLocked(items);
}

SecretStatus FileSecretBackend::remove(const QString &service, const QString &account) {
    QMutexLocker lock(&m_mutex);
    Items items;
    const SecretStatus st = loadLocked(items);
    if (st != SecretStatus::success)
        return st;
    if (!items.value(service).contains(account))
        return SecretStatus::notFound;
    items[service].remove(account);
    return storeLocked(items);
}

SecretAccountList FileSecretBackend::accounts(const QString &service) {
    QMutexLocker lock(&m_mutex);
    Items items;
    const SecretStatus st = loadLocked(items);
    if (st != SecretStatus::success)
        return {st, {}};
    // An unknown service gives success with an empty list, not notFound.
    return {SecretStatus::success, items.value(service).keys()};
}

// ---- in memory ----

SecretRead MemorySecretBackend::read(const QString &service, const QString &account) {
    QMutexLocker lock(&m_mutex);
    // Logged before any scripted result applies, so failed calls are counted too.
    m_calls << QStringLiteral("read:") + account;
    // Each read takes one queued status, and readStatus is ignored while the queue has entries.
    // With locked and success queued, the first read returns locked, the second goes on to the
    // normal lookup, and the third falls back to readStatus.
    if (!nextReads.isEmpty()) {
        const SecretStatus st = nextReads.takeFirst();
        if (st != SecretStatus::success)
            return {st, std::nullopt};
    } else if (readStatus) {
        return {*readStatus, std::nullopt};
    }
    // Failures set for one account still apply after a queued success.
    if (const auto f = readFailures.constFind(account); f != readFailures.constEnd())
        return {*f, std::nullopt};
    const auto s = m_items.constFind(service);
    if (s == m_items.constEnd() || !s->contains(account))
        return {SecretStatus::notFound, std::nullopt};
    return {SecretStatus::success, s->value(account)};
}

// Counts down the writes that may pass before a single failure; the caller must hold m_mutex.
// Starting from 2, two writes pass (2 to 1, 1 to 0), the third sees 0 and fails, and the counter
// drops to -1, which switches the script off.
bool MemorySecretBackend::scriptedWriteFails() {
    if (writesBeforeOneFailure < 0)
        return false;
    return writesBeforeOneFailure-- == 0;
}

SecretStatus MemorySecretBackend::update(const QString &service, const QString &account, const QByteArray &data) {
    QMutexLocker lock(&m_mutex);
    m_calls << QStringLiteral("update:") + account;
    if (writeStatus)
        return *writeStatus;
    // Checked before the countdown, so an update that finds nothing does not use up a scripted
    // write. An update followed by an add for a new account thus counts as one write.
    if (!m_items.value(service).contains(account))
        return SecretStatus::notFound;
    if (scriptedWriteFails())
        return SecretStatus::failed;
    m_items[service][account] = data;
    return SecretStatus::success;
}

SecretStatus MemorySecretBackend::add(const QString &service, const QString &account, const QByteArray &data) {
    QMutexLocker lock(&m_mutex);
    m_calls << QStringLiteral("add:") + account;
    if (writeStatus)
        return *writeStatus;
    if (scriptedWriteFails())
        return SecretStatus::failed;
    m_items[service][account] = data;
    return SecretStatus::success;
}

SecretStatus MemorySecretBackend::remove(const QString &service, const QString &account) {
    QMutexLocker lock(&m_mutex);
    m_calls << QStringLiteral("remove:") + account;
    // Removal has its own scripted status and does not take part in the write countdown.
    if (removeStatus)
        return *removeStatus;
    if (!m_items.value(service).contains(account))
        return SecretStatus::notFound;
    m_items[service].remove(account);
    return SecretStatus::success;
}

SecretAccountList MemorySecretBackend::accounts(const QString &service) {
    QMutexLocker lock(&m_mutex);
    m_calls << QStringLiteral("list");
    if (listStatus)
        return {*listStatus, {}};
    return {SecretStatus::success, m_items.value(service).keys()};
}

// Sets up data directly: it is not logged and ignores the scripted results, so it does not disturb
// what count() and calls() report.
void MemorySecretBackend::put(const QString &service, const QString &account, const QByteArray &data) {
    QMutexLocker lock(&m_mutex);
    m_items[service][account] = data;
}

// Looks at the stored data without logging a read or using up a queued status.
std::optional<QByteArray> MemorySecretBackend::get(const QString &service, const QString &account) const {
    QMutexLocker lock(&m_mutex);
    const auto s = m_items.constFind(service);
    if (s == m_items.constEnd() || !s->contains(account))
        return std::nullopt;
    return s->value(account);
}

QStringList MemorySecretBackend::storedAccounts(const QString &service) const {
    QMutexLocker lock(&m_mutex);
    return m_items.value(service).keys();
}

QStringList MemorySecretBackend::calls() const {
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

void MemorySecretBackend::clearCalls() {
    QMutexLocker lock(&m_mutex);
    m_calls.clear();
}

// Matches by prefix on entries such as "read:account". "read" counts all reads, while "read:a"
// counts reads of "a" and also of "ab".
int MemorySecretBackend::count(const QString &op) const {
    QMutexLocker lock(&m_mutex);
    int n = 0;
    for (const QString &c : m_calls)
        if (c.startsWith(op))
            ++n;
    return n;
}

} // namespace tovi
