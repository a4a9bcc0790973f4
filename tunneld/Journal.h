#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tovi::tunneld {

// What running tunnels changed on the machine, on disk, so that the next
// start of the daemon can put it back after a crash (kill -9, power loss of
// the process): routes, rules, interfaces, the resolver.
//
// Layout: <runtime-dir>/journal/<key>.json (root only), one file per thing
// that must be undone, written before or right after the change and removed
// once it is undone. The journal lives under the runtime directory: a reboot
// resets what it describes too.
class Journal {
public:
    // Where records go; empty turns the journal off.
    static void configure(const QString &runtimeDir);
    static QString directory();

    static void write(const QString &key, const QJsonObject &record);
    static void remove(const QString &key);
    static QStringList keys();
    static QJsonObject read(const QString &key);

    // Puts back everything a previous run left recorded, removes stale
    // runtime folders and half-written temporary files under `stateDir`.
    // Runs blocking, before the daemon takes requests. Returns what it did,
    // for the log.
    static QStringList recover(const QString &runtimeDir, const QString &stateDir);
};

} // namespace tovi::tunneld
