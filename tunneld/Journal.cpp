#include "Journal.h"

#include "ConfigStore.h"
#include "Dns.h"
#include "Exec.h"
#include "RouteRules.h"
#include "platform/SystemLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace tovi::tunneld {

namespace {
QString &dirRef() {
    static QString d;
    return d;
}
// The resolver's records: a changed resolv.conf outlives a reboot.
bool durableKey(const QString &key) { return key.startsWith(QLatin1String("dns-")); }
QString pathOf(const QString &key) { return dirRef() + QLatin1Char('/') + key + QStringLiteral(".json"); }

// Keys become file names: nothing but a plain name.
bool goodKey(const QString &key) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.-]{1,100}$"));
    return re.match(key).hasMatch() && !key.startsWith(QLatin1Char('.'));
}

// Memory-backed directories lose their content with the machine anyway:
// syncing them buys nothing and costs the start path.
bool onTmpfs(const QString &dir) {
    struct statfs fs {};
    return ::statfs(QFile::encodeName(dir).constData(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Takes back what a WireGuard session recorded: its interface first (its
// routes go with it, however many), then what is left of its rules, and a
// killed wireguard-go's control socket.
QString undoWireGuard(const QJsonObject &r) {
    const QString ifname = r.value(QStringLiteral("interface")).toString();
    // Written before a reboot, which took everything it names along: an
    // interface of that name now is someone else's.
    if (r.contains(QStringLiteral("boot")) && r.value(QStringLiteral("boot")).toString() != Journal::bootId())
        return QStringLiteral("dropped what tunnel interface %1 had set up before the machine restarted").arg(ifname);
    QList<QStringList> undo;
    for (const QJsonValue &entry : r.value(QStringLiteral("undo")).toArray()) {
        QStringList args;
        for (const QJsonValue &v : entry.toArray())
            args << v.toString();
        // Only our own kinds of change: route and rule deletions.
        if (args.size() >= 3 && (args[1] == QLatin1String("route") || args[1] == QLatin1String("rule")) &&
            args[2] == QLatin1String("del"))
            undo.prepend(args); // newest first
    }
    // The interface goes first and its routes with it, however many;
    // of an interface already gone only the rules are left.
    const QString sysLink = QStringLiteral("/sys/class/net/") + ifname;
    if (!ifname.isEmpty() && QFileInfo::exists(sysLink))
        execNow(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), ifname});
    if (!ifname.isEmpty() && !QFileInfo::exists(sysLink))
        undo = routerules::rulesOnly(undo);
    for (const IpRun &run : ipBatches(undo))
        execNow(QStringLiteral("ip"), run.args, run.input);
    const QString socket = r.value(QStringLiteral("socket")).toString();
    if (socket.startsWith(QLatin1String("/var/run/wireguard/")) && !socket.contains(QLatin1String("/..")))
        QFile::remove(socket);
    return QStringLiteral("removed what tunnel interface %1 had set up").arg(ifname);
}
} // namespace

void Journal::configure(const QString &stateDir) {
    dirRef() = stateDir.isEmpty() ? QString() : stateDir + QStringLiteral("/journal");
}

QString Journal::directory() { return dirRef(); }

QString Journal::bootId() {
    static const QString id = [] {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()) : QString();
    }();
    return id;
}

void Journal::write(const QString &key, const QJsonObject &record) {
    write(key, QJsonDocument(record).toJson(QJsonDocument::Compact));
}

void Journal::write(const QString &key, const QByteArray &json) {
    if (dirRef().isEmpty() || !goodKey(key))
        return;
    const QString dir = dirRef();
    QString why;
    if (!makePrivateDir(dir, &why) ||
        !writeFileAtomically(pathOf(key), json, &why, /*durable*/ durableKey(key) && !onTmpfs(dir)))
        SystemLog::shared().write(QStringLiteral("app"), LogType::Error, QStringLiteral("Could not record %1: %2").arg(key, why));
}

void Journal::remove(const QString &key) {
    if (dirRef().isEmpty() || !goodKey(key))
        return;
    QFile::remove(pathOf(key));
}

QStringList Journal::keys() {
    if (dirRef().isEmpty())
        return {};
    QStringList out;
    for (const QString &name : QDir(dirRef()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name))
        out << name.chopped(5);
    return out;
}

QJsonObject Journal::read(const QString &key) {
    QFile f(pathOf(key));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

QStringList Journal::undoRecorded() {
    QStringList done;
    for (const QString &key : keys()) {
        const QJsonObject r = read(key);
        const QString kind = r.value(QStringLiteral("kind")).toString();
        if (kind == QLatin1String("wireguard")) {
            done << undoWireGuard(r);
        } else if (kind.startsWith(QLatin1String("dns-"))) {
            Dns::recover(r);
            done << QStringLiteral("restored the resolver (%1)").arg(kind);
        }
        remove(key);
    }
    return done;
}

QStringList Journal::recover(const QString &runtimeDir, const QString &stateDir) {
    QStringList done;
    configure(stateDir);
    done << undoRecorded();
    // Scratch folders of sessions that no longer run.
    const QFileInfoList scratch = QDir(runtimeDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &d : scratch) {
        QDir(d.absoluteFilePath()).removeRecursively();
        done << QStringLiteral("removed the stale runtime folder %1").arg(d.fileName());
    }
    // Half-written saves, and records cut short by the crash (the change
    // they were about to announce had not been made yet).
    QDirIterator it(stateDir, {QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        QFile::remove(f);
        done << QStringLiteral("removed the temporary file %1").arg(f);
    }
    return done;
}

} // namespace tovi::tunneld
