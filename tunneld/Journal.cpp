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
QString &durableRef() {
    static QString d;
    return d;
}
bool durableKey(const QString &key) { return key.startsWith(QLatin1String("dns-")); }
QString dirOf(const QString &key) { return durableKey(key) && !durableRef().isEmpty() ? durableRef() : dirRef(); }
QString pathOf(const QString &key) { return dirOf(key) + QLatin1Char('/') + key + QStringLiteral(".json"); }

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
} // namespace

void Journal::configure(const QString &runtimeDir, const QString &stateDir) {
    dirRef() = runtimeDir.isEmpty() ? QString() : runtimeDir + QStringLiteral("/journal");
    durableRef() = stateDir.isEmpty() || runtimeDir.isEmpty() ? QString() : stateDir + QStringLiteral("/journal");
}

QString Journal::directory() { return dirRef(); }
QString Journal::durableDirectory() { return durableRef(); }

void Journal::write(const QString &key, const QJsonObject &record) {
    write(key, QJsonDocument(record).toJson(QJsonDocument::Compact));
}

void Journal::write(const QString &key, const QByteArray &json) {
    if (dirRef().isEmpty() || !goodKey(key))
        return;
    const QString dir = dirOf(key);
    QString why;
    if (!makePrivateDir(dir, &why) || !writeFileAtomically(pathOf(key), json, &why, /*durable*/ !onTmpfs(dir)))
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
    for (const QString &dir : {dirRef(), durableRef()}) {
        if (dir.isEmpty())
            continue;
        for (const QString &name : QDir(dir).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            const QString key = name.chopped(5);
            // Each key is read where it is written.
            if (dirOf(key) == dir && !out.contains(key))
                out << key;
        }
    }
    return out;
}

QJsonObject Journal::read(const QString &key) {
    QFile f(pathOf(key));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

QStringList Journal::recover(const QString &runtimeDir, const QString &stateDir) {
    QStringList done;
    configure(runtimeDir, stateDir);
    // Records cut short by the crash: the change they were about to
    // announce had not been made yet.
    for (const QString &dir : {dirRef(), durableRef()}) {
        if (dir.isEmpty())
            continue;
        for (const QString &name : QDir(dir).entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden)) {
            QFile::remove(dir + QLatin1Char('/') + name);
            done << QStringLiteral("removed the temporary file %1/%2").arg(dir, name);
        }
    }
    for (const QString &key : keys()) {
        const QJsonObject r = read(key);
        const QString kind = r.value(QStringLiteral("kind")).toString();
        if (kind == QLatin1String("wireguard")) {
            const QString ifname = r.value(QStringLiteral("interface")).toString();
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
            done << QStringLiteral("removed what tunnel interface %1 had set up").arg(ifname);
        } else if (kind.startsWith(QLatin1String("dns-"))) {
            Dns::recover(r);
            done << QStringLiteral("restored the resolver (%1)").arg(kind);
        }
        remove(key);
    }
    // Scratch folders of sessions that no longer run.
    const QFileInfoList scratch = QDir(runtimeDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &d : scratch) {
        if (d.fileName() == QLatin1String("journal"))
            continue;
        QDir(d.absoluteFilePath()).removeRecursively();
        done << QStringLiteral("removed the stale runtime folder %1").arg(d.fileName());
    }
    // Half-written saves.
    QDirIterator it(stateDir, {QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        QFile::remove(f);
        done << QStringLiteral("removed the temporary file %1").arg(f);
    }
    return done;
}

} // namespace tovi::tunneld
