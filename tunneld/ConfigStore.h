#pragma once

#include "base/Error.h"
#include "platform/tunnel/TunnelProtocol.h"

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

class QObject;
class QThreadPool;

namespace tovi::tunneld {

// The saved VPN configurations, per calling user.
//
// Layout: <stateDir>/ (0700, root) / <uid>/ (0700) / configurations.json
// (0600), replaced atomically on every change. The files hold provider
// secrets in clear (the tunnels need them), which is why nothing but root
// may read them and why no part of a configuration is ever logged.
class ConfigStore {
public:
    // Per user: how many configurations, and how many bytes of them on disk.
    struct Quota {
        int count = 200;
        qint64 bytes = 8 * 1024 * 1024;
    };

    // `done` of a change: nothing when it is on disk, else why not.
    using Written = std::function<void(std::optional<Error>)>;

    explicit ConfigStore(QString stateDir);
    ~ConfigStore();
    Quota &quota() { return m_quota; }

    // Reads every user's file. An unreadable file is moved aside (to
    // "configurations.json.unreadable-<time>") and reported in `problems`,
    // so the next save cannot overwrite it; a file with some unreadable
    // entries is copied aside the same way before they can be lost.
    void load(QStringList *problems = nullptr);

    QList<uid_t> users() const { return m_byUser.keys(); }
    QList<TunnelConfiguration> list(uid_t uid) const { return m_byUser.value(uid); }
    std::optional<TunnelConfiguration> get(uid_t uid, const QString &id) const;

    // Stores `config` and returns it as stored. A configuration without id
    // gets a new one, unless its "profileId" already has an entry: then it
    // replaces that entry (keeping its id and place). A configuration with an
    // id that is not stored fails with configurationStale. Past the quota it
    // fails with configurationReadWriteFailed and a message that says so.
    //
    // The change is in memory at once; the file is written on a worker
    // thread (one user's large file must not hold up everyone else), in
    // order, and `written` runs on the calling thread once it is on disk.
    // When that write fails and no later change of the same user follows,
    // the user's configurations go back to what is on disk.
    //
    // `measured`, when given, is `config`'s stored size worked out before
    // (off the event loop, it takes milliseconds for a large one) with the
    // id it then had (`sizedId`): it counts when the stored id is as long.
    struct Measured {
        qint64 size = 0;
        QString sizedId;
    };
    //
    // `savedAtMs`: when its user sent the save (ms on the boot clock);
    // without it (a change the daemon makes itself) it keeps the time it had.
    TunnelConfiguration save(uid_t uid, TunnelConfiguration config, Written written = {},
                             const std::optional<Measured> &measured = std::nullopt,
                             std::optional<qint64> savedAtMs = std::nullopt);
    // When its user last sent a save of configuration `id` in this boot (ms
    // on the boot clock, kept in the file beside the configurations, so a restart
    // keeps it); 0 when not since the machine started, or in a file of an
    // older daemon.
    qint64 savedAtMs(uid_t uid, const QString &id) const { return m_savedAt.value(uid).value(id, 0); }
    // How many bytes `config` takes in the file; safe on any thread.
    static qint64 storedSize(const TunnelConfiguration &config);
    // A stand-in id as long as those the store gives, for measuring a
    // configuration before it has one.
    static QString idStandIn();
    // Returns false when there was no such configuration.
    bool remove(uid_t uid, const QString &id, Written written = {});
    // Blocks until every write asked for so far is done (tests, shutdown).
    void waitForWrites();

    QString userFile(uid_t uid) const;

private:
    void write(uid_t uid, Written written);
    void setAside(uid_t uid, bool move, QStringList *problems);
    qint64 bytesOf(uid_t uid) const;
    void resize(uid_t uid);
    QString m_dir;
    Quota m_quota;
    QHash<uid_t, QList<TunnelConfiguration>> m_byUser;
    // Stored size of each configuration by id, so a save does not measure them all again.
    QHash<uid_t, QHash<QString, qint64>> m_sizes;
    // What is on disk, for going back after a failed write.
    QHash<uid_t, QList<TunnelConfiguration>> m_onDisk;
    // Save times by id, as savedAtMs() gives them, and those on disk.
    using SaveTimes = QHash<QString, qint64>;
    QHash<uid_t, SaveTimes> m_savedAt;
    QHash<uid_t, SaveTimes> m_savedAtOnDisk;
    QHash<uid_t, quint64> m_lastWrite;
    std::unique_ptr<QThreadPool> m_writer;
    std::unique_ptr<QObject> m_home; // where finished writes report back
};

// Writes `data` to `path` through a 0600 temporary file, fsync and rename.
// Not `durable`: without the syncs (for memory-backed directories).
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *why = nullptr, bool durable = true);
// Creates `path` (and parents) as root-only directories (0700).
bool makePrivateDir(const QString &path, QString *why = nullptr);

} // namespace tovi::tunneld
