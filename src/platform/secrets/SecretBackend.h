#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace tovi {

// Outcome of one call into the platform secret storage. Everything but
// success and notFound means the storage could not answer right now.
enum class SecretStatus : int {
    success = 0,
    notFound = -1,    // no such item
    locked = -2,      // the keyring is locked
    unavailable = -3, // no secret service / bus, or the store cannot be opened
    denied = -4,      // access refused or a prompt dismissed
    failed = -5,      // any other error
};
QString secretStatusName(SecretStatus s);

struct SecretRead {
    SecretStatus status = SecretStatus::failed;
    std::optional<QByteArray> data; // only with success
};

struct SecretAccountList {
    SecretStatus status = SecretStatus::failed;
    QStringList accounts; // only with success
};

// Generic-password items addressed by (service, account). Implementations are
// synchronous, never run or spin the caller's event loop, never prompt, and
// may be called from any thread.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    // The backend chosen by the user-defaults setting "tovi.secretStorage":
    // "file" selects the file store; anything else the Secret Service.
    static SecretBackend &shared();
    static std::unique_ptr<SecretBackend> createSelected();
    static inline const QString settingKey = QStringLiteral("tovi.secretStorage");

    virtual SecretRead read(const QString &service, const QString &account) = 0;
    // Replaces the data of an existing item; notFound when there is none.
    virtual SecretStatus update(const QString &service, const QString &account, const QByteArray &data) = 0;
    // Creates the item.
    virtual SecretStatus add(const QString &service, const QString &account, const QByteArray &data) = 0;
    // notFound when there was no such item.
    virtual SecretStatus remove(const QString &service, const QString &account) = 0;
    // Accounts of every item of the service.
    virtual SecretAccountList accounts(const QString &service) = 0;
};

// Secret Service (D-Bus) through libsecret's synchronous calls. Locked items
// and collections are reported as locked rather than unlocked with a prompt,
// and each call looks again, so a keyring unlocked later is picked up.
class LibsecretBackend : public SecretBackend {
public:
    SecretRead read(const QString &service, const QString &account) override;
    SecretStatus update(const QString &service, const QString &account, const QByteArray &data) override;
    SecretStatus add(const QString &service, const QString &account, const QByteArray &data) override;
    SecretStatus remove(const QString &service, const QString &account) override;
    SecretAccountList accounts(const QString &service) override;
};

// For machines without a Secret Service, chosen explicitly by the setting:
// one JSON file, mode 0600 in a 0700 directory, rewritten atomically. A file
// that cannot be parsed is never overwritten.
class FileSecretBackend : public SecretBackend {
public:
    explicit FileSecretBackend(QString path);
    static QString defaultPath(); // $XDG_DATA_HOME/tovi/secrets.json
    QString path() const { return m_path; }

    SecretRead read(const QString &service, const QString &account) override;
    SecretStatus update(const QString &service, const QString &account, const QByteArray &data) override;
    SecretStatus add(const QString &service, const QString &account, const QByteArray &data) override;
    SecretStatus remove(const QString &service, const QString &account) override;
    SecretAccountList accounts(const QString &service) override;

private:
    using Items = QMap<QString, QMap<QString, QByteArray>>; // service -> account -> data
    SecretStatus loadLocked(Items &out) const;
    SecretStatus storeLocked(const Items &items);
    QString m_path;
    QMutex m_mutex;
};

// In memory, for tests: statuses can be scripted per operation.
class MemorySecretBackend : public SecretBackend {
public:
    SecretRead read(const QString &service, const QString &account) override;
    SecretStatus update(const QString &service, const QString &account, const QByteArray &data) override;
    SecretStatus add(const QString &service, const QString &account, const QByteArray &data) override;
    SecretStatus remove(const QString &service, const QString &account) override;
    SecretAccountList accounts(const QString &service) override;

    // Direct access, bypassing scripted statuses and the call log.
    void put(const QString &service, const QString &account, const QByteArray &data);
    std::optional<QByteArray> get(const QString &service, const QString &account) const;
    QStringList storedAccounts(const QString &service) const;

    // A status that every call of the operation returns until cleared.
    std::optional<SecretStatus> readStatus, writeStatus, removeStatus, listStatus;
    // Statuses returned by the next reads, one each, before readStatus.
    QList<SecretStatus> nextReads;
    // When not negative: this many more writes succeed, the one after fails
    // with `failed`, and later ones succeed again (a write failing midway).
    int writesBeforeOneFailure = -1;
    // Reads of these accounts fail with the given status.
    QHash<QString, SecretStatus> readFailures;

    QStringList calls() const; // "read:<account>", "update:<account>", "add:", "remove:", "list"
    void clearCalls();
    int count(const QString &op) const; // calls whose text starts with op

private:
    bool scriptedWriteFails();
    mutable QMutex m_mutex;
    QMap<QString, QMap<QString, QByteArray>> m_items;
    QStringList m_calls;
};

} // namespace tovi
