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
    explicit ConfigStore(QString stateDir);

    // Reads every user's file; unreadable files are reported in `problems`
    // and skipped (their configurations are not lost: the file stays).
    void load(QStringList *problems = nullptr);

    QList<uid_t> users() const { return m_byUser.keys(); }
    QList<TunnelConfiguration> list(uid_t uid) const { return m_byUser.value(uid); }
    std::optional<TunnelConfiguration> get(uid_t uid, const QString &id) const;

    // Stores `config` and returns it as stored. A configuration without id
    // gets a new one, unless its "profileId" already has an entry: then it
    // replaces that entry (keeping its id and place). A configuration with an
    // id that is not stored fails with configurationStale.
    TunnelConfiguration save(uid_t uid, TunnelConfiguration config);
    // Returns false when there was no such configuration.
    bool remove(uid_t uid, const QString &id);

    QString userFile(uid_t uid) const;

private:
    void write(uid_t uid);
    QString m_dir;
    QHash<uid_t, QList<TunnelConfiguration>> m_byUser;
};

// Writes `data` to `path` through a 0600 temporary file, fsync and rename.
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *why = nullptr);
// Creates `path` (and parents) as root-only directories (0700).
bool makePrivateDir(const QString &path, QString *why = nullptr);

} // namespace tovi::tunneld
