#include "ConfigStore.h"

#include <QCborValue>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::tunneld {

bool makePrivateDir(const QString &path, QString *why) {
    if (!QDir().mkpath(path)) {
        if (why)
            *why = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
        if (why)
            *why = QStringLiteral("cannot restrict %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool writeFileAtomically(const QString &path, const QByteArray &data, QString *why, bool durable) {
    auto fail = [&](const QString &what) {
        if (why)
            *why = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    };
    const QByteArray target = QFile::encodeName(path);
    const QByteArray tmp = target + ".tmp-" + QByteArray::number(::getpid());
    ::unlink(tmp.constData());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail(QStringLiteral("cannot create %1").arg(QString::fromLocal8Bit(tmp)));
    ::fchmod(fd, 0600); // whatever the umask said
    qsizetype off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + off, size_t(data.size() - off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.constData());
            return fail(QStringLiteral("cannot write %1").arg(path));
        }
        off += n;
    }
    if (durable && ::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(tmp.constData());
        return fail(QStringLiteral("cannot sync %1").arg(path));
    }
    ::close(fd);
    if (::rename(tmp.constData(), target.constData()) != 0) {
        ::unlink(tmp.constData());
        return fail(QStringLiteral("cannot replace %1").arg(path));
    }
    if (!durable)
        return true;
    // Make the rename itself durable.
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

ConfigStore::ConfigStore(QString stateDir) : m_dir(std::move(stateDir)) {}

namespace {
qint64 storedBytes(const QList<TunnelConfiguration> &list) {
    qint64 bytes = 0;
    for (const TunnelConfiguration &c : list)
        bytes += QJsonDocument(QCborValue(tunnelproto::configToCbor(c)).toJsonValue().toObject()).toJson(QJsonDocument::Compact).size();
    return bytes;
}
} // namespace

QString ConfigStore::userFile(uid_t uid) const {
    return m_dir + QStringLiteral("/%1/configurations.json").arg(uid);
}

void ConfigStore::setAside(uid_t uid, bool move, QStringList *problems) {
    const QString from = userFile(uid);
    const QString to = from + QStringLiteral(".unreadable-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
    const bool done = move ? QFile::rename(from, to) : QFile::copy(from, to);
    if (problems)
        *problems << (done ? QStringLiteral("the configurations of uid %1 were set aside as %2").arg(uid).arg(to)
                           : QStringLiteral("could not set aside the configurations of uid %1").arg(uid));
}

void ConfigStore::load(QStringList *problems) {
    m_byUser.clear();
    QDir dir(m_dir);
    const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        bool ok = false;
        const uint uid = name.toUInt(&ok);
        if (!ok)
            continue;
        QFile f(userFile(uid));
        if (!f.exists())
            continue;
        QJsonParseError err{};
        QJsonDocument doc;
        const bool opened = f.open(QIODevice::ReadOnly);
        if (opened)
            doc = QJsonDocument::fromJson(f.readAll(), &err);
        f.close();
        if (!opened || err.error != QJsonParseError::NoError || !doc.isObject()) {
            if (problems)
                *problems << QStringLiteral("the configurations of uid %1 are unreadable").arg(uid);
            setAside(uid_t(uid), /*move*/ true, problems);
            continue;
        }
        QList<TunnelConfiguration> list;
        int skipped = 0;
        for (const QJsonValue &v : doc.object().value(QStringLiteral("configurations")).toArray()) {
            auto c = tunnelproto::configFromCbor(QCborValue::fromJsonValue(v).toMap());
            if (c && !c->id.isEmpty())
                list.append(*c);
            else
                ++skipped;
        }
        if (skipped > 0) {
            if (problems)
                *problems << QStringLiteral("skipped %1 unreadable configurations of uid %2").arg(skipped).arg(uid);
            setAside(uid_t(uid), /*move*/ false, problems);
        }
        if (!list.isEmpty())
            m_byUser.insert(uid_t(uid), list);
    }
}

std::optional<TunnelConfiguration> ConfigStore::get(uid_t uid, const QString &id) const {
    for (const TunnelConfiguration &c : m_byUser.value(uid))
        if (c.id == id)
            return c;
    return std::nullopt;
}

TunnelConfiguration ConfigStore::save(uid_t uid, TunnelConfiguration config) {
    QList<TunnelConfiguration> list = m_byUser.value(uid);
    qsizetype index = -1;
    if (config.id.isEmpty()) {
        const std::optional<QString> profileId =
            config.protocol ? config.protocol->providerString(QStringLiteral("profileId")) : std::nullopt;
        if (profileId && !profileId->isEmpty()) {
            for (qsizetype i = 0; i < list.size(); ++i) {
                if (list[i].protocol && list[i].protocol->providerString(QStringLiteral("profileId")) == profileId) {
                    index = i;
                    break;
                }
            }
        }
        config.id = index >= 0 ? list[index].id : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    } else {
        for (qsizetype i = 0; i < list.size(); ++i)
            if (list[i].id == config.id)
                index = i;
        if (index < 0)
            throw vpnerr::make(vpnerr::configurationStale, QStringLiteral("The VPN configuration no longer exists"));
    }
    const QList<TunnelConfiguration> before = list;
    if (index >= 0)
        list[index] = config;
    else
        list.append(config);
    if (index < 0 && list.size() > m_quota.count)
        throw vpnerr::make(vpnerr::configurationReadWriteFailed,
                           QStringLiteral("You have %1 saved VPN configurations, the most allowed; remove one first")
                               .arg(m_quota.count));
    const qint64 bytes = storedBytes(list);
    // A smaller replacement is always fine, even over a lowered quota.
    if (bytes > m_quota.bytes && bytes > storedBytes(before))
        throw vpnerr::make(vpnerr::configurationReadWriteFailed,
                           QStringLiteral("Your saved VPN configurations would take more than %1 MiB; remove some first")
                               .arg(m_quota.bytes / (1024 * 1024)));
    m_byUser.insert(uid, list);
    try {
        write(uid);
    } catch (...) {
        m_byUser.insert(uid, before);
        throw;
    }
    return config;
}

bool ConfigStore::remove(uid_t uid, const QString &id) {
    QList<TunnelConfiguration> list = m_byUser.value(uid);
    const QList<TunnelConfiguration> before = list;
    const qsizetype n = list.removeIf([&](const TunnelConfiguration &c) { return c.id == id; });
    if (n == 0)
        return false;
    if (list.isEmpty())
        m_byUser.remove(uid);
    else
        m_byUser.insert(uid, list);
    try {
        write(uid);
    } catch (...) {
        m_byUser.insert(uid, before);
        throw;
    }
    return true;
}

void ConfigStore::write(uid_t uid) {
    QString why;
    if (!makePrivateDir(m_dir, &why) || !makePrivateDir(m_dir + QStringLiteral("/%1").arg(uid), &why))
        throw vpnerr::make(vpnerr::configurationReadWriteFailed, QStringLiteral("Cannot store the VPN configuration: ") + why);
    QJsonArray arr;
    for (const TunnelConfiguration &c : m_byUser.value(uid))
        arr.append(QCborValue(tunnelproto::configToCbor(c)).toJsonValue());
    QJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("configurations"), arr);
    if (!writeFileAtomically(userFile(uid), QJsonDocument(root).toJson(QJsonDocument::Compact), &why))
        throw vpnerr::make(vpnerr::configurationReadWriteFailed, QStringLiteral("Cannot store the VPN configuration: ") + why);
}

} // namespace tovi::tunneld
