#pragma once

#include "base/Error.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi::tunneld {

// DNS of the running tunnels, shared by all providers.
//
// Back-ends, chosen once: systemd-resolved (resolvectl, per interface:
// servers, domains and whether it takes lookups outside its domains),
// resolvconf (a per interface record named "tun.<interface>", which
// Debian's resolvconf orders before every LAN record), or, when neither is there, the
// resolv.conf file itself: the original (content, mode and owner) is kept,
// in the journal too, and put back when the last tunnel with DNS goes down;
// while several tunnels carry DNS, the most recently applied one is in the
// file.
class Dns {
public:
    enum class Backend { none, resolvectl, resolvconf, file };

    // `name` is the daemon option: auto, resolvectl, resolvconf, file, none.
    static void configure(const QString &name, const QString &resolvConfPath);
    static Backend backend();
    static QString backendName();

    // `allTraffic`: the tunnel carries the default route, so every lookup
    // goes to its servers; otherwise, where the back-end can route by domain
    // (resolvectl), only lookups in the search domains do (all of them when
    // there are none).
    static QCoro::Task<std::optional<Error>> apply(const QString &ifname, const QStringList &servers,
                                                   const QStringList &search, bool allTraffic = true);
    static QCoro::Task<void> revert(const QString &ifname);
    // The same, finished before it returns: for paths that cannot wait (a
    // killed session, a daemon on its way out).
    static void revertNow(const QString &ifname);

    // The name servers the resolver has from interface `ifname` now (also
    // those a server pushed), whatever the back-end; empty when none.
    static QStringList serversOf(const QString &ifname);

    // Puts back what a journal record of a previous run describes.
    static void recover(const QJsonObject &record);

    // The resolv.conf text for servers and search domains.
    static QByteArray resolvConfText(const QString &ifname, const QStringList &servers, const QStringList &search);

private:
    struct Entry {
        QString ifname;
        QStringList servers;
        QStringList search;
    };
    static std::optional<Error> writeFileState();
    static void journalLink(const QString &ifname);
};

} // namespace tovi::tunneld
