#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tovi::tunneld {

// What running tunnels changed on the machine, on disk, so that the next
// start of the daemon can put it back after a crash (kill -9, power loss of
// the process): routes, rules, interfaces, the resolver.
//
// Layout: one file per thing that must be undone, `<dir>/journal/<key>.json`
// (root only), written before the change and removed once it is undone.
// Routes, rules and interfaces go under the runtime directory: a reboot
// resets them too. The resolver's records ("dns-" keys) go under the state
// directory: a changed resolv.conf outlives a reboot, and so must the note
// of what it was. They hold the original file, never a secret.
class Journal {
public:
    // Where records go; empty turns the journal off.
    static void configure(const QString &runtimeDir, const QString &stateDir = {});
    static QString directory();
    // Where the records that must outlive a reboot go.
    static QString durableDirectory();

    static void write(const QString &key, const QJsonObject &record);
    // The same with the record as JSON text, for records too large to build
    // as a QJsonObject on every change.
    static void write(const QString &key, const QByteArray &json);
    static void remove(const QString &key);
    static QStringList keys();
    static QJsonObject read(const QString &key);

    // Puts back everything a previous run left recorded, removes stale
    // runtime folders and half-written temporary files under `stateDir` and
    // the journal. Runs blocking, before the daemon takes requests. Returns
    // what it did, for the log.
    static QStringList recover(const QString &runtimeDir, const QString &stateDir);
};

} // namespace tovi::tunneld
