#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <optional>

namespace tovi {

class SecretBackend;

// JSON with object members sorted by key, compact: the one encoding of the
// secrets blob, the secret bundles and the stored profile list.
QByteArray sortedJSONData(const QJsonValue &value);

enum class SecretStorageState { readable, transient, corrupt };
enum class SecretEntryRemoval { removed, deferred, failed };
// failed if any failed, else deferred if any deferred, else removed.
SecretEntryRemoval combined(const QList<SecretEntryRemoval> &outcomes);
enum class CorruptResetResult { refused, deleted, deletedUnconfirmed };

using SecretEntries = QMap<QString, QByteArray>;

// Every secret of the application lives in one Secret Service item, a JSON
// blob mapping entry keys to bytes. One read per process fills a cache that
// serves all later reads. Callable from any thread: one non-recursive lock
// is held across each whole operation, so internal steps never call back into
// public ones. Constructors of shared instances must not call it: the
// instance registry is locked while they run, and the keychain's own steps
// use shared instances.
class Keychain : public QObject {
    Q_OBJECT
public:
    static inline const QString keychainPrefix = QStringLiteral("app.tovi");
    static inline const QString keychainService = QStringLiteral("app.tovi.macos");
    static inline const QString secretsKey = QStringLiteral("secrets.v1");
    static inline const QString legacyMigrationDoneKey = QStringLiteral("app.tovi.keychain.legacyMigration.v1.done");
    static const QSet<QString> secretKeys;
    static const QSet<QString> plainKeys;

    // Uses the given backend, or SecretBackend::shared() when null.
    explicit Keychain(SecretBackend *backend = nullptr);
    static Keychain &shared();

    std::optional<QByteArray> data(const QString &key);
    bool set(const QByteArray &value, const QString &key);
    bool remove(const QString &key);
    bool isMissing(const QString &key);
    bool saveIdentityKeys(const QByteArray &encSk, const QByteArray &signSk);
    SecretEntryRemoval removeEntry(const QString &key);

    SecretEntries profileSecretEntries(const QSet<QUuid> &profileIds);
    static bool isProfileEntry(const QString &key, const QSet<QUuid> &profileIds);
    static bool isProfileSecretKey(const QString &key, const QSet<QUuid> &profileIds) {
        return isProfileEntry(key, profileIds);
    }
    bool replaceProfileSecrets(const SecretEntries &remote, const QSet<QUuid> &keepIds, const QSet<QUuid> &remoteIds);

    SecretStorageState storageState();
    void warmUp();
    bool identityStorageUncertain();
    CorruptResetResult resetCorruptStorage();

    // One read-modify-write of an entry under the lock, so concurrent callers
    // never lose each other's change. `edit` sees the current bytes (none when
    // absent) and answers what to store; it must not call the Keychain.
    struct EntryChange {
        enum class Kind { keep, set, remove } kind = Kind::keep;
        QByteArray data;
        static EntryChange keep() { return {}; }
        static EntryChange set(QByteArray d) { return {Kind::set, std::move(d)}; }
        static EntryChange remove() { return {Kind::remove, {}}; }
    };
    enum class ModifyResult { unchanged, written, unreadable, writeFailed };
    ModifyResult modifyEntry(const QString &key, const std::function<EntryChange(const std::optional<QByteArray> &)> &edit);

    // Runs keychain work on a worker thread, so that a slow or prompting
    // secret service never blocks the caller's thread:
    // `auto v = co_await Keychain::onWorker([] { return Keychain::shared().data(k); });`
    // Capture only trivially destructible values (pointers, numbers): GCC 12
    // destroys a by-value coroutine argument twice, so a captured QByteArray
    // or QString would be released once too often.
    template <class F>
    static auto onWorker(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
        co_return co_await QtConcurrent::run(std::move(fn));
    }

    // Removes the entry, or when the storage cannot take the removal now,
    // remembers it and retries on every later access until it succeeds.
    // True only when the entry is gone now.
    bool removeEventually(const QString &key);
    QSet<QString> pendingRemovals();

Q_SIGNALS:
    // The blob was loaded after an earlier load in this process found the
    // storage unreadable. Emitted outside the lock, on the calling thread.
    void storageBecameReadable();

private:
    enum class ReadKind { entries, missing, transient, corrupt };
    struct ReadOutcome {
        ReadKind kind = ReadKind::transient;
        SecretEntries entries;
    };
    struct Loaded {
        std::optional<SecretEntries> map;
        ReadKind how = ReadKind::transient;
    };
    struct ItemRead;

    SecretBackend &backend();
    QString account(const QString &shortKey) const { return keychainPrefix + u'.' + shortKey; }

    // All below: lock held.
    Loaded loadBlob();
    ReadOutcome readState();
    ItemRead readItem(const QString &account);
    bool writeBlob(const SecretEntries &entries);
    bool upsertItem(const QString &key, const QByteArray &data);
    bool deleteItem(const QString &key);
    SecretEntries migrateLegacyIfNeeded(const SecretEntries &current);
    std::optional<std::pair<SecretEntries, bool>> scanLegacyItems();
    bool writeChanged(const SecretEntries &next);
    void applyPendingRemovals();
    void noteUnreadable() { m_sawUnreadable = true; }

    template <class F>
    auto locked(F &&f);

    SecretBackend *m_backend = nullptr;
    QMutex m_lock; // non-recursive
    std::optional<SecretEntries> m_cache;
    bool m_didAttemptLegacyMigration = false;
    bool m_identityStorageUncertain = false;
    QSet<QString> m_pendingRemovals;
    static constexpr double pendingRetryInterval = 30;
    std::optional<double> m_lastFailedRetry;
    bool m_sawUnreadable = false;
    bool m_announceReadable = false;
};

// The legacy move's decision, kept apart from any storage for testing.
struct LegacyMigrationPlan {
    enum class Kind { plan, nothing, deferred } kind = Kind::nothing;
    SecretEntries entries;
    QMap<QString, QByteArray> plainItems;
    QStringList deleteKeys;
    bool complete = true;
};
LegacyMigrationPlan planLegacyMigration(const std::optional<SecretEntries> &scanned, bool complete,
                                        const SecretEntries &current, const QSet<QString> &secretKeys,
                                        const QSet<QString> &plainKeys,
                                        const std::function<std::optional<QByteArray>(const QString &)> &plainValue);

} // namespace tovi
