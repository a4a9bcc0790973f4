/*
 * Keeps each user's configurations in memory and mirrors them to one JSON file per user. Changes
 * are checked and made on the store's own thread, then a snapshot goes to a single worker thread
 * that writes the file. The worker touches none of the hashes; it posts the outcome back to
 * m_home's thread, where m_onDisk is brought up to date or, after a failed last write, memory is
 * rolled back to it. The thread that builds the store therefore needs a running event loop for
 * outcomes to arrive.
 */
#include "ConfigStore.h"

#include <QCborValue>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::tunneld {

// The chmod runs on existing directories too, so a mode loosened since is tightened again on each
// call. It reaches the last component alone, so write() calls this for the state directory and
// again for the user's.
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

// Until the rename the target is untouched, so a failure before it leaves the old content whole,
// and a reader sees either the old or the new file. The temporary file sits beside the target
// because rename does not work across file systems.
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
    // Before the rename: the other way round, a power cut could leave the new name on a file whose
    // data never reached the disk.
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

ConfigStore::ConfigStore(QString stateDir)
    : m_dir(std::move(stateDir)), m_writer(std::make_unique<QThreadPool>()), m_home(std::make_unique<QObject>()) {
    // One writer: a user's writes land in the order they were made.
    m_writer->setMaxThreadCount(1);
    m_writer->setExpiryTimeout(-1);
}

// Queued tasks hold this and m_home, so they have to finish before the members go. Reports they
// posted but that were not delivered yet are dropped with m_home, and their written callbacks do
// not run.
ConfigStore::~ConfigStore() { waitForWrites(); }

// Waits for the files, not for the reports: these may still sit in the event queue afterwards, so
// m_onDisk can lag behind.
void ConfigStore::waitForWrites() { m_writer->waitForDone(); }

namespace {

// Save times are on the boot clock, which starts again at every boot: they
// are read back only in the boot that wrote them.
QString bootId() {
    static const QString id = [] {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QString();
    }();
    return id;
}

// Builds {version, configurations, saved: {boot, at: {id: ms}}}. It runs on the writer thread, so
// it works from the values it is given and not from the store.
QByteArray fileText(const QList<TunnelConfiguration> &list, const QHash<QString, qint64> &savedAt) {
    QJsonArray arr;
    QJsonObject times;
    for (const TunnelConfiguration &c : list) {
        arr.append(QCborValue(tunnelproto::configToCbor(c)).toJsonValue());
        if (const qint64 at = savedAt.value(c.id, 0); at > 0)
            times.insert(c.id, at);
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    root.insert(QStringLiteral("configurations"), arr);
    // Beside the configurations: what the app reads back stays as it saved it.
    if (!times.isEmpty() && !bootId().isEmpty())
        root.insert(QStringLiteral("saved"), QJsonObject{{QStringLiteral("boot"), bootId()}, {QStringLiteral("at"), times}});
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QHash<QString, qint64> saveTimesOf(const QJsonObject &root, const QList<TunnelConfiguration> &list) {
    QHash<QString, qint64> out;
    const QJsonObject saved = root.value(QStringLiteral("saved")).toObject();
    // A time of 5000000 ms from the last boot would lie in the future for a machine that has been
    // up 60000 ms, so times of another boot are dropped.
    if (bootId().isEmpty() || saved.value(QStringLiteral("boot")).toString() != bootId())
        return out;
    const QJsonObject times = saved.value(QStringLiteral("at")).toObject();
    for (const TunnelConfiguration &c : list)
        if (const qint64 at = times.value(c.id).toInteger(0); at > 0)
            out.insert(c.id, at);
    return out;
}
} // namespace

qint64 ConfigStore::storedSize(const TunnelConfiguration &c) {
    return QJsonDocument(QCborValue(tunnelproto::configToCbor(c)).toJsonValue().toObject()).toJson(QJsonDocument::Compact).size();
}

QString ConfigStore::idStandIn() { return QUuid().toString(QUuid::WithoutBraces).toUpper(); }

namespace {
// An id that JSON holds as it is, so two of the same length take as many bytes.
bool plainId(const QString &id) {
    // A quote or backslash would be escaped into two bytes, and a letter such as é takes two in
    // UTF-8, so equal length would not mean equal size.
    return std::all_of(id.begin(), id.end(), [](QChar c) { return (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-'); });
}
} // namespace

qint64 ConfigStore::bytesOf(uid_t uid) const {
    qint64 n = 0;
    for (qint64 b : m_sizes.value(uid))
        n += b;
    return n;
}

void ConfigStore::resize(uid_t uid) {
    QHash<QString, qint64> sizes;
    for (const TunnelConfiguration &c : m_byUser.value(uid))
        sizes.insert(c.id, storedSize(c));
    if (sizes.isEmpty())
        m_sizes.remove(uid);
    else
        m_sizes.insert(uid, sizes);
}

QString ConfigStore::userFile(uid_t uid) const {
    return m_dir + QStringLiteral("/%1/configurations.json").arg(uid);
}

// Moving takes the file out of the way, so the user starts with nothing; copying leaves it in use.
// Neither overwrites an existing file, so earlier ones set aside survive.
void ConfigStore::setAside(uid_t uid, bool move, QStringList *problems) {
    const QString from = userFile(uid);
    const QString to = from + QStringLiteral(".unreadable-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
    const bool done = move ? QFile::rename(from, to) : QFile::copy(from, to);
    if (problems)
        *problems << (done ? QStringLiteral("the configurations of uid %1 were set aside as %2").arg(uid).arg(to)
                           : QStringLiteral("could not set aside the configurations of uid %1").arg(uid));
}

void ConfigStore::load(QStringList *problems) {
    waitForWrites();
    m_byUser.clear();
    m_onDisk.clear();
    m_sizes.clear();
    m_savedAt.clear();
    m_savedAtOnDisk.clear();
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
        // opened is checked on its own because err still says NoError when nothing was parsed.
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
            // A copy, as the readable entries stay in use; the next save writes the file without
            // the skipped ones.
            setAside(uid_t(uid), /*move*/ false, problems);
        }
        if (!list.isEmpty()) {
            m_byUser.insert(uid_t(uid), list);
            m_onDisk.insert(uid_t(uid), list);
            resize(uid_t(uid));
            if (const SaveTimes times = saveTimesOf(doc.object(), list); !times.isEmpty()) {
                m_savedAt.insert(uid_t(uid), times);
                m_savedAtOnDisk.insert(uid_t(uid), times);
            }
        }
    }
}

std::optional<TunnelConfiguration> ConfigStore::get(uid_t uid, const QString &id) const {
    for (const TunnelConfiguration &c : m_byUser.value(uid))
        if (c.id == id)
            return c;
    return std::nullopt;
}

// Finds the slot, checks count and bytes against a copy of the list, then changes memory and
// queues the write. The stale id and both quota checks throw before memory changes, so a refused
// save leaves the store as it was and written is not called.
TunnelConfiguration ConfigStore::save(uid_t uid, TunnelConfiguration config, Written written,
                                     const std::optional<Measured> &measured, std::optional<qint64> savedAtMs) {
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
    // Only a new entry is counted: with 200 stored and a limit of 200 the list is now 201 long and
    // the save fails, while replacing one of the 200 passes.
    if (index < 0 && list.size() > m_quota.count)
        throw vpnerr::make(vpnerr::configurationReadWriteFailed,
                           QStringLiteral("You have %1 saved VPN configurations, the most allowed; remove one first")
                               .arg(m_quota.count));
    // The size may have been taken with another id in place. Swapping one plain id for another of
    // the same length changes no byte count, so the figure still holds; otherwise the
    // configuration is measured here.
    const bool measuredAlike = measured && measured->sizedId.size() == config.id.size() && plainId(measured->sizedId) &&
                               plainId(config.id);
    const qint64 size = measuredAlike ? measured->size : storedSize(config);
    const qint64 old = bytesOf(uid);
    // Takes the replaced entry's size out first. With 7 MiB stored and a limit of 8, growing an
    // entry from 2 to 4 gives 9 and fails. With the limit lowered to 5, shrinking it from 2 to 1
    // gives 6, over the limit but under 7, and passes.
    const qint64 bytes = old - m_sizes.value(uid).value(config.id, 0) + size;
    // A smaller replacement is always fine, even over a lowered quota.
    if (bytes > m_quota.bytes && bytes > old)
        throw vpnerr::make(vpnerr::configurationReadWriteFailed,
                           QStringLiteral("Your saved VPN configurations would take more than %1 MiB; remove some first")
                               .arg(m_quota.bytes / (1024 * 1024)));
    m_byUser.insert(uid, list);
    m_sizes[uid].insert(config.id, size);
    if (savedAtMs)
        m_savedAt[uid].insert(config.id, *savedAtMs);
    write(uid, std::move(written));
    return config;
}

// When the last entry goes, the user's keys go too, so users() no longer lists them. The file
// stays, holding an empty list, and load() then skips that user. For an unknown id nothing is
// written and written is not called.
bool ConfigStore::remove(uid_t uid, const QString &id, Written written) {
    QList<TunnelConfiguration> list = m_byUser.value(uid);
    const qsizetype n = list.removeIf([&](const TunnelConfiguration &c) { return c.id == id; });
    if (n == 0)
        return false;
    if (list.isEmpty())
        m_byUser.remove(uid);
    else
        m_byUser.insert(uid, list);
    if (m_sizes.contains(uid)) {
        m_sizes[uid].remove(id);
        if (m_sizes[uid].isEmpty())
            m_sizes.remove(uid);
    }
    if (m_savedAt.contains(uid)) {
        m_savedAt[uid].remove(id);
        if (m_savedAt[uid].isEmpty())
            m_savedAt.remove(uid);
    }
    write(uid, std::move(written));
    return true;
}

// Copies what the task needs while still on the store's thread, because the hashes may change
// before the task runs. Each snapshot is the user's whole list, so a later write also carries the
// changes of the earlier ones.
void ConfigStore::write(uid_t uid, Written written) {
    // Tells a finished write whether a newer one of the same user has been queued since.
    const quint64 serial = ++m_lastWrite[uid];
    const QList<TunnelConfiguration> snapshot = m_byUser.value(uid);
    const SaveTimes times = m_savedAt.value(uid);
    const QString dir = m_dir;
    const QString userDir = m_dir + QStringLiteral("/%1").arg(uid);
    const QString file = userFile(uid);
    QObject *home = m_home.get();
    m_writer->start([this, home, uid, serial, snapshot, times, dir, userDir, file, written] {
        // Implicitly shared values: the snapshot is this thread's own copy.
        QString why;
        bool ok = makePrivateDir(dir, &why) && makePrivateDir(userDir, &why);
        if (ok)
            ok = writeFileAtomically(file, fileText(snapshot, times), &why);
        std::optional<Error> error;
        if (!ok)
            error = vpnerr::make(vpnerr::configurationReadWriteFailed, QStringLiteral("Cannot store the VPN configuration: ") + why);
        // Runs on the store's thread, unless the store is gone by then.
        QMetaObject::invokeMethod(home, [this, uid, serial, snapshot, times, error, written] {
            // Say saves 1 and 2 are queued. If 1 fails, memory stays, as 2 carries both changes.
            // If 1 succeeds and 2 fails, memory returns to the state of 1, which m_onDisk holds by
            // then.
            if (!error) {
                if (snapshot.isEmpty())
                    m_onDisk.remove(uid);
                else
                    m_onDisk.insert(uid, snapshot);
                if (times.isEmpty())
                    m_savedAtOnDisk.remove(uid);
                else
                    m_savedAtOnDisk.insert(uid, times);
            } else if (serial == m_lastWrite.value(uid)) {
                // Nothing newer follows: memory goes back to what is on disk.
                const QList<TunnelConfiguration> disk = m_onDisk.value(uid);
                if (disk.isEmpty())
                    m_byUser.remove(uid);
                else
                    m_byUser.insert(uid, disk);
                resize(uid);
                if (const SaveTimes diskTimes = m_savedAtOnDisk.value(uid); diskTimes.isEmpty())
                    m_savedAt.remove(uid);
                else
                    m_savedAt.insert(uid, diskTimes);
            }
            // Called after the maps are settled, so a callback that reads the store sees the
            // outcome.
            if (written)
                written(error);
        }, Qt::QueuedConnection);
    });
}

} // namespace tovi::tunneld
