#include "Dns.h"

#include "Exec.h"
#include "platform/SystemLog.h"
#include "platform/tunnel/TunnelProtocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <unistd.h>

namespace tovi::tunneld {

namespace {
struct State {
    Dns::Backend backend = Dns::Backend::file;
    QString resolvConf = QStringLiteral("/etc/resolv.conf");
    // file back-end: what was there before the first tunnel
    bool saved = false;
    QByteArray original;
    QString originalLink; // resolv.conf was a symlink to this
    QList<std::tuple<QString, QStringList, QStringList>> stack;
};
State &st() {
    static State s;
    return s;
}

bool atomicWrite(const QString &path, const QByteArray &data) {
    const QString tmp = path + QStringLiteral(".tovi-tmp");
    ::unlink(QFile::encodeName(tmp).constData());
    const int fd = ::open(QFile::encodeName(tmp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    qsizetype off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + off, size_t(data.size() - off));
        if (n <= 0) {
            ::close(fd);
            ::unlink(QFile::encodeName(tmp).constData());
            return false;
        }
        off += n;
    }
    ::fsync(fd);
    ::close(fd);
    return ::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0;
}
} // namespace

void Dns::configure(const QString &name, const QString &resolvConfPath) {
    State &s = st();
    s.resolvConf = resolvConfPath;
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
    else if (!findTool(QStringLiteral("resolvconf")).isEmpty())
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
    QByteArray out = "# Written by tovi-tunneld for " + ifname.toLatin1() + "; restored when the tunnel ends.\n";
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
        bool ok;
        if (!s.originalLink.isEmpty()) {
            ::unlink(QFile::encodeName(s.resolvConf).constData());
            ok = ::symlink(QFile::encodeName(s.originalLink).constData(), QFile::encodeName(s.resolvConf).constData()) == 0;
        } else {
            ok = atomicWrite(s.resolvConf, s.original);
        }
        s.saved = false;
        s.original.clear();
        s.originalLink.clear();
        if (!ok)
            return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not restore ") + s.resolvConf);
        return std::nullopt;
    }
    if (!s.saved) {
        const QFileInfo fi(s.resolvConf);
        if (fi.isSymLink()) {
            s.originalLink = fi.symLinkTarget();
            QFile f(s.resolvConf);
            if (f.open(QIODevice::ReadOnly))
                s.original = f.readAll();
        } else if (fi.exists()) {
            QFile f(s.resolvConf);
            if (!f.open(QIODevice::ReadOnly))
                return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not read ") + s.resolvConf);
            s.original = f.readAll();
        }
        s.saved = true;
    }
    const auto &[ifname, servers, search] = s.stack.last();
    if (!atomicWrite(s.resolvConf, resolvConfText(ifname, servers, search)))
        return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Could not write ") + s.resolvConf);
    return std::nullopt;
}

QCoro::Task<std::optional<Error>> Dns::apply(const QString &ifname, const QStringList &servers,
                                             const QStringList &search) {
    State &s = st();
    if (servers.isEmpty() && search.isEmpty()) {
        co_await revert(ifname);
        co_return std::nullopt;
    }
    switch (s.backend) {
    case Backend::none: co_return std::nullopt;
    case Backend::resolvectl: {
        const QStringList dnsArgs = QStringList{QStringLiteral("dns"), ifname} + servers;
        ExecResult r = co_await exec(QStringLiteral("resolvectl"), dnsArgs);
        if (!r.ok())
            co_return vpnerr::make(vpnerr::connectionFailed, r.describe(QStringLiteral("resolvectl dns")));
        // "~." routes every lookup through this interface.
        const QStringList domainArgs = QStringList{QStringLiteral("domain"), ifname} + search + QStringList{QStringLiteral("~.")};
        r = co_await exec(QStringLiteral("resolvectl"), domainArgs);
        if (!r.ok())
            co_return vpnerr::make(vpnerr::connectionFailed, r.describe(QStringLiteral("resolvectl domain")));
        co_return std::nullopt;
    }
    case Backend::resolvconf: {
        const QStringList args{QStringLiteral("-a"), QStringLiteral("tovi.") + ifname, QStringLiteral("-m"),
                               QStringLiteral("0"), QStringLiteral("-x")};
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
    switch (s.backend) {
    case Backend::none: co_return;
    case Backend::resolvectl: {
        // Deleting the interface drops its settings too; this covers live updates.
        const QStringList args{QStringLiteral("revert"), ifname};
        co_await exec(QStringLiteral("resolvectl"), args);
        co_return;
    }
    case Backend::resolvconf: {
        const QStringList args{QStringLiteral("-d"), QStringLiteral("tovi.") + ifname, QStringLiteral("-f")};
        co_await exec(QStringLiteral("resolvconf"), args);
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

} // namespace tovi::tunneld
