#pragma once

#include "base/Error.h"
#include "platform/tunnel/TunnelProtocol.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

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

    explicit ConfigStore(QString stateDir);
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
    TunnelConfiguration save(uid_t uid, TunnelConfiguration config);
    // Returns false when there was no such configuration.
    bool remove(uid_t uid, const QString &id);

    QString userFile(uid_t uid) const;

private:
    void write(uid_t uid);
    void setAside(uid_t uid, bool move, QStringList *problems);
    QString m_dir;
    Quota m_quota;
    QHash<uid_t, QList<TunnelConfiguration>> m_byUser;
};

// Writes `data` to `path` through a 0600 temporary file, fsync and rename.
// Not `durable`: without the syncs (for memory-backed directories).
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *why = nullptr, bool durable = true);
// Creates `path` (and parents) as root-only directories (0700).
bool makePrivateDir(const QString &path, QString *why = nullptr);

} // namespace tovi::tunneld
