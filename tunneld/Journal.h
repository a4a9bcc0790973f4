#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tovi::tunneld {

// What running tunnels changed on the machine, on disk, so that what a run
// of the daemon could not undo before it ended (kill -9, power loss of the
// process, an end the unit's time-out cut short) is undone later: routes,
// rules, interfaces, the resolver.
//
// Layout: one file per thing that must be undone, `<state-dir>/journal/<key>.json`
// (root only), written before the change and removed once it is undone. It
// lives beside the saved configurations, not in the runtime directory,
// which a stop of the unit drops. Routes, rules and interfaces ("wireguard"
// records) name the boot they were written in: a reboot resets what they
// describe, so those of another boot are dropped, never undone, and they
// are not synced to disk. The resolver's records ("dns-" keys) outlive a
// reboot, as a changed resolv.conf does, and are synced. No record holds a
// secret.
class Journal {
public:
    // Where records go; empty turns the journal off.
    static void configure(const QString &stateDir);
    static QString directory();
    // The kernel's id of the running boot ("" where it cannot be read).
    static QString bootId();

    static void write(const QString &key, const QJsonObject &record);
    // The same with the record as JSON text, for records too large to build
    // as a QJsonObject on every change.
    static void write(const QString &key, const QByteArray &json);
    static void remove(const QString &key);
    static QStringList keys();
    static QJsonObject read(const QString &key);

    // Undoes everything still recorded and drops the records: at the next
    // start, and at the daemon's exit for what its sessions left (blocking,
    // no tool run of the daemon may be under way). Returns what it did, for
    // the log.
    static QStringList undoRecorded();
    // Configures the journal, undoes what a previous run left recorded,
    // removes stale runtime folders and half-written temporary files under
    // `stateDir` (the store's and the journal's). Runs blocking, before the
    // daemon takes requests. Returns what it did, for the log.
    static QStringList recover(const QString &runtimeDir, const QString &stateDir);
};

} // namespace tovi::tunneld
