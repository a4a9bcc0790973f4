#include "Dns.h"

#include "Exec.h"
#include "Journal.h"
#include "platform/SystemLog.h"
#include "platform/tunnel/TunnelProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <cerrno>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace tovi::tunneld {

namespace {

// resolv.conf as it was before the first tunnel: content or link target,
// and who owns it with what mode, so every program can read it again.
struct SavedFile {
    bool existed = false;
    QByteArray content;
    QString link;
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;

    QJsonObject toJson(const QString &path) const {
        QJsonObject o;
        o.insert(QStringLiteral("kind"), QStringLiteral("dns-file"));
        o.insert(QStringLiteral("path"), path);
        o.insert(QStringLiteral("existed"), existed);
        o.insert(QStringLiteral("content"), QString::fromLatin1(content.toBase64()));
        o.insert(QStringLiteral("link"), link);
        o.insert(QStringLiteral("mode"), int(mode));
        o.insert(QStringLiteral("uid"), qint64(uid));
        o.insert(QStringLiteral("gid"), qint64(gid));
        return o;
    }
    static SavedFile fromJson(const QJsonObject &o) {
        SavedFile f;
        f.existed = o.value(QStringLiteral("existed")).toBool();
        f.content = QByteArray::fromBase64(o.value(QStringLiteral("content")).toString().toLatin1());
        f.link = o.value(QStringLiteral("link")).toString();
        f.mode = mode_t(o.value(QStringLiteral("mode")).toInt(0644)) & 07777;
        f.uid = uid_t(o.value(QStringLiteral("uid")).toInteger());
        f.gid = gid_t(o.value(QStringLiteral("gid")).toInteger());
        return f;
    }
};

struct State {
    Dns::Backend backend = Dns::Backend::file;
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    // file back-end: what was there before the first tunnel
    bool saved = false;
    SavedFile original;
    QList<std::tuple<QString, QStringList, QStringList>> stack;
    // Every back-end: the servers each interface gave the resolver.
    QHash<QString, QStringList> servers;
};
State &st() {
    static State s;
    return s;
}

const QString kFileKey = QStringLiteral("dns-file");
// How every resolv.conf this daemon writes begins.
const QByteArray kOwnHeader = QByteArrayLiteral("# Written by tovi-tunneld");
QString linkKey(const QString &ifname) { return QStringLiteral("dns-") + ifname; }

// Debian's resolvconf lists records in the order of its interface-order
// file, where "tun*" comes before every LAN record: under any other name the
// LAN's servers would come first and a full tunnel's lookups would leave it.
// openresolv orders by the metric (-m 0) instead.
QString resolvconfRecord(const QString &ifname) { return QStringLiteral("tun.") + ifname; }

// A resolvconf of its own, not systemd-resolved's stand-in, which only works
// where resolved runs (and resolvectl is then the better choice).
bool realResolvconf() {
    const QString tool = findTool(QStringLiteral("resolvconf"));
    return !tool.isEmpty() && !QFileInfo(tool).canonicalFilePath().endsWith(QLatin1String("/resolvectl"));
}

QStringList resolvconfDeleteArgs(const QString &record) {
    // -f: no complaint about a record already gone (openresolv; Debian's ignores it).
    return {QStringLiteral("-d"), record, QStringLiteral("-f")};
}

// Replaces `path` through a temporary file that already has the mode and
// owner the result must have.
bool atomicWrite(const QString &path, const QByteArray &data, mode_t mode, uid_t uid, gid_t gid) {
    const QString tmp = path + QStringLiteral(".tovi-tmp");
    ::unlink(QFile::encodeName(tmp).constData());
    const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    auto fail = [&] {
        ::close(fd);
        ::unlink(QFile::encodeName(tmp).constData());
        return false;
    };
    qsizetype off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + off, size_t(data.size() - off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail();
        off += n;
    }
    // The daemon's umask is 077: without this every other program loses DNS.
    if (::fchown(fd, uid, gid) != 0 && ::geteuid() == 0)
        return fail();
    if (::fchmod(fd, mode) != 0)
        return fail();
    ::fsync(fd);
    ::close(fd);
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(QFile::encodeName(tmp).constData());
        return false;
    }
    return true;
}

bool restoreFile(const QString &path, const SavedFile &f) {
    const QByteArray p = QFile::encodeName(path);
    if (!f.link.isEmpty()) {
        ::unlink(p.constData());
        return ::symlink(QFile::encodeName(f.link).constData(), p.constData()) == 0;
    }
    if (!f.existed)
        return ::unlink(p.constData()) == 0 || errno == ENOENT;
    return atomicWrite(path, f.content, f.mode, f.uid, f.gid);
}

// Runs a back-end's tool and waits for it, a bounded time: a hung service
// must not hold up a recovery or a shutdown.
bool runNow(const QString &name, const QStringList &args) {
    const QString tool = findTool(name);
    if (tool.isEmpty())
        return false;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(tool, args);
    if (!p.waitForStarted(5000))
        return false;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        SystemLog::shared().write(QStringLiteral("app"), LogType::Error,
                                  name + QStringLiteral(" failed: ") +
                                      QString::fromUtf8(p.readAllStandardError()).trimmed().section(QLatin1Char('\n'), 0, 0));
        return false;
    }
    return true;
}

} // namespace

void Dns::configure(const QString &name, const QString &resolvConfPath) {
    State &s = st();
    s.resolvConf = resolvConfPath;
    // A write cut short by a crash.
    QFile::remove(resolvConfPath + QStringLiteral(".tovi-tmp"));
    if (name == QLatin1String("none"))
        s.backend = Backend::none;
    else if (name == QLatin1String("resolvectl"))
        s.backend = Backend::resolvectl;
    else if (name == QLatin1String("resolvconf"))
        s.backend = Backend::resolvconf;
    else if (name == QLatin1String("file"))
        s.backend = Backend::file;
    else if (!findTool(QStringLiteral("resolvectl")).isEmpty() && QFileInfo::exists(QStringLiteral("/run/systemd/resolve")))
        s.backend = Backend::resolvectl;
    else if (realResolvconf())
        s.backend = Backend::resolvconf;
    else
        s.backend = Backend::file;
}

Dns::Backend Dns::backend() { return st().backend; }

QString Dns::backendName() {
    switch (st().backend) {
    case Backend::none: return QStringLiteral("none");
    case Backend::resolvectl: return QStringLiteral("resolvectl");
    case Backend::resolvconf: return QStringLiteral("resolvconf");
    case Backend::file: return QStringLiteral("file");
    }
    return {};
}

QByteArray Dns::resolvConfText(const QString &ifname, const QStringList &servers, const QStringList &search) {
    QByteArray out = kOwnHeader + " for " + ifname.toLatin1() + "; restored when the tunnel ends.\n";
    for (const QString &s : servers)
        out += "nameserver " + s.toLatin1() + "\n";
    if (!search.isEmpty())
        out += "search " + search.join(QLatin1Char(' ')).toLatin1() + "\n";
    return out;
}

std::optional<Error> Dns::writeFileState() {
    State &s = st();
    if (s.stack.isEmpty()) {
        if (!s.saved)
            return std::nullopt;
        const bool ok = restoreFile(s.resolvConf, s.original);
        s.saved = false;
        s.original = SavedFile{};
        if (!ok)
            return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not restore ") + s.resolvConf);
        Journal::remove(kFileKey);
        return std::nullopt;
    }
    if (!s.saved) {
        SavedFile f;
        const QByteArray p = QFile::encodeName(s.resolvConf);
        struct stat lst {};
        if (::lstat(p.constData(), &lst) == 0) {
            f.existed = true;
            if (S_ISLNK(lst.st_mode)) {
                // As written, relative or not.
                char target[4096];
                const ssize_t n = ::readlink(p.constData(), target, sizeof target - 1);
                if (n <= 0)
                    return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not read ") + s.resolvConf);
                f.link = QFile::decodeName(QByteArray(target, int(n)));
            }
            struct stat st {};
            if (::stat(p.constData(), &st) == 0) {
                f.mode = st.st_mode & 07777;
                f.uid = st.st_uid;
                f.gid = st.st_gid;
                QFile in(s.resolvConf);
                if (!in.open(QIODevice::ReadOnly))
                    return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not read ") + s.resolvConf);
                f.content = in.readAll();
            } else if (f.link.isEmpty()) {
                return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not read ") + s.resolvConf);
            }
        }
        // On disk before the file changes: a crash must not make the
        // tunnel's servers the "original".
        Journal::write(kFileKey, f.toJson(s.resolvConf));
        s.original = f;
        s.saved = true;
    }
    const auto &[ifname, servers, search] = s.stack.last();
    const SavedFile &o = s.original;
    if (!atomicWrite(s.resolvConf, resolvConfText(ifname, servers, search), o.existed && o.link.isEmpty() ? o.mode : 0644,
                     o.uid, o.gid))
        return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not write ") + s.resolvConf);
    return std::nullopt;
}

void Dns::recover(const QJsonObject &record) {
    const QString kind = record.value(QStringLiteral("kind")).toString();
    if (kind == QLatin1String("dns-file")) {
        const QString path = record.value(QStringLiteral("path")).toString();
        if (path.isEmpty())
            return;
        // The record outlives a reboot: once something else has written the
        // file since, that is what stays.
        QFile now(path);
        const bool ours = now.open(QIODevice::ReadOnly) && now.read(64).startsWith(kOwnHeader);
        if (ours)
            restoreFile(path, SavedFile::fromJson(record));
        return;
    }
    if (kind == QLatin1String("dns-link")) {
        const QString ifname = record.value(QStringLiteral("interface")).toString();
        if (ifname.isEmpty())
            return;
        if (record.value(QStringLiteral("backend")).toString() == QLatin1String("resolvconf")) {
            // Records of older versions were named "tovi.<interface>".
            QString name = record.value(QStringLiteral("record")).toString();
            if (name.isEmpty())
                name = QStringLiteral("tovi.") + ifname;
            runNow(QStringLiteral("resolvconf"), resolvconfDeleteArgs(name));
        } else {
            // An interface that is gone took its settings with it.
            if (QFileInfo::exists(QStringLiteral("/sys/class/net/") + ifname))
                runNow(QStringLiteral("resolvectl"), {QStringLiteral("revert"), ifname});
        }
    }
}

void Dns::journalLink(const QString &ifname) {
    QJsonObject o;
    o.insert(QStringLiteral("kind"), QStringLiteral("dns-link"));
    o.insert(QStringLiteral("backend"), backendName());
    o.insert(QStringLiteral("interface"), ifname);
    if (st().backend == Backend::resolvconf)
        o.insert(QStringLiteral("record"), resolvconfRecord(ifname));
    Journal::write(linkKey(ifname), o);
}

QStringList Dns::serversOf(const QString &ifname) { return st().servers.value(ifname); }

QCoro::Task<std::optional<Error>> Dns::apply(const QString &ifname, const QStringList &servers,
                                             const QStringList &search, bool allTraffic) {
    State &s = st();
    if (servers.isEmpty() && search.isEmpty()) {
        co_await revert(ifname);
        co_return std::nullopt;
    }
    // Counted from the first attempt: a half-applied change may be in use.
    s.servers.insert(ifname, servers);
    switch (s.backend) {
    case Backend::none: co_return std::nullopt;
    case Backend::resolvectl: {
        journalLink(ifname);
        const QString tool = QStringLiteral("resolvectl");
        const QStringList dnsArgs = QStringList{QStringLiteral("dns"), ifname} + servers;
        ExecResult r = co_await exec(tool, dnsArgs);
        if (!r.ok())
            co_return vpnerr::make(vpnerr::connectionFailed, r.describe(QStringLiteral("resolvectl dns")));
        // "~." makes this link the only one for every name outside the other
        // links' own domains; without it, and with the default route off,
        // only names in the search domains come here.
        const bool everything = allTraffic || search.isEmpty();
        QStringList domains = search;
        if (everything)
            domains << QStringLiteral("~.");
        const QStringList domainArgs = QStringList{QStringLiteral("domain"), ifname} + domains;
        r = co_await exec(tool, domainArgs);
        if (!r.ok())
            co_return vpnerr::make(vpnerr::connectionFailed, r.describe(QStringLiteral("resolvectl domain")));
        const QStringList routeArgs{QStringLiteral("default-route"), ifname,
                                    everything ? QStringLiteral("yes") : QStringLiteral("no")};
        r = co_await exec(tool, routeArgs);
        if (!r.ok())
            co_return vpnerr::make(vpnerr::connectionFailed, r.describe(QStringLiteral("resolvectl default-route")));
        co_return std::nullopt;
    }
    case Backend::resolvconf: {
        journalLink(ifname);
        // -m 0: first; -x: the only servers while a full tunnel runs (both
        // openresolv; Debian's resolvconf ignores them and goes by the name).
        QStringList args{QStringLiteral("-a"), resolvconfRecord(ifname), QStringLiteral("-m"), QStringLiteral("0")};
        if (allTraffic)
            args << QStringLiteral("-x");
        const ExecResult r = co_await exec(QStringLiteral("resolvconf"), args, resolvConfText(ifname, servers, search));
        if (!r.ok())
            co_return vpnerr::make(vpnerr::connectionFailed, r.describe(QStringLiteral("resolvconf")));
        co_return std::nullopt;
    }
    case Backend::file: {
        for (qsizetype i = 0; i < s.stack.size(); ++i)
            if (std::get<0>(s.stack[i]) == ifname)
                s.stack.removeAt(i--);
        s.stack.append({ifname, servers, search});
        co_return writeFileState();
    }
    }
    co_return std::nullopt;
}

QCoro::Task<void> Dns::revert(const QString &ifname) {
    State &s = st();
    s.servers.remove(ifname);
    switch (s.backend) {
    case Backend::none: co_return;
    case Backend::resolvectl: {
        // Deleting the interface drops its settings too; this covers live updates.
        const QStringList args{QStringLiteral("revert"), ifname};
        co_await exec(QStringLiteral("resolvectl"), args);
        Journal::remove(linkKey(ifname));
        co_return;
    }
    case Backend::resolvconf: {
        const QStringList args = resolvconfDeleteArgs(resolvconfRecord(ifname));
        const ExecResult r = co_await exec(QStringLiteral("resolvconf"), args);
        // Kept when the record may still be there: the next start removes it.
        if (r.ok())
            Journal::remove(linkKey(ifname));
        else
            SystemLog::shared().write(QStringLiteral("app"), LogType::Error, r.describe(QStringLiteral("resolvconf -d")));
        co_return;
    }
    case Backend::file: {
        bool had = false;
        for (qsizetype i = 0; i < s.stack.size(); ++i)
            if (std::get<0>(s.stack[i]) == ifname) {
                s.stack.removeAt(i--);
                had = true;
            }
        if (had) {
            if (auto e = writeFileState())
                SystemLog::shared().write(QStringLiteral("app"), LogType::Error, e->message());
        }
        co_return;
    }
    }
}

void Dns::revertNow(const QString &ifname) {
    State &s = st();
    s.servers.remove(ifname);
    switch (s.backend) {
    case Backend::none: return;
    case Backend::resolvectl:
        if (QFileInfo::exists(QStringLiteral("/sys/class/net/") + ifname))
            runNow(QStringLiteral("resolvectl"), {QStringLiteral("revert"), ifname});
        Journal::remove(linkKey(ifname));
        return;
    case Backend::resolvconf:
        if (runNow(QStringLiteral("resolvconf"), resolvconfDeleteArgs(resolvconfRecord(ifname))))
            Journal::remove(linkKey(ifname));
        return;
    case Backend::file:
        revert(ifname); // completes at once
        return;
    }
}

} // namespace tovi::tunneld
