/*
 * Decides who may manage tunnels by asking polkit, and whether a user's tunnels may come up on
 * their own by asking logind, both over one D-Bus connection held in m_bus. These calls are
 * asynchronous: a watcher owned by the policy receives the reply and hands a yes or no to the
 * caller's callback, so the policy's thread needs a running event loop. Root is answered without
 * asking. Without the bus or the service, a group lookup stands in for polkit, and logind's
 * question is answered yes.
 */
#include "AccessPolicy.h"

#include "platform/SystemLog.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QPointer>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tovi::tunneld {

namespace {

const QString kPolkitService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");

// No one answers under that name: the service is not there at all.
bool serviceAbsent(const QDBusError &e) {
    // A lost bus counts as absent as well. A timeout does not, so a service that is there but slow
    // leads to a refusal in both callers.
    return e.type() == QDBusError::ServiceUnknown || e.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           e.type() == QDBusError::Disconnected;
}

void logLine(LogType type, const QString &text) { SystemLog::shared().write(QStringLiteral("app"), type, text); }

} // namespace

struct SystemAccessPolicy::Bus {
    QString name;
    QDBusConnection connection{QString()};
};

SystemAccessPolicy::SystemAccessPolicy(const QString &busAddress, const QString &managerGroup)
    : m_bus(std::make_unique<Bus>()), m_group(managerGroup) {
    if (busAddress.isEmpty()) {
        m_bus->connection = QDBusConnection::systemBus();
    } else {
        // Qt keeps connections by name for the whole process and hands back the existing one when
        // a name is reused, so each policy takes a fresh number.
        static int serial = 0;
        m_bus->name = QStringLiteral("tovi-tunneld-policy-%1").arg(++serial);
        m_bus->connection = QDBusConnection::connectToBus(busAddress, m_bus->name);
    }
}

SystemAccessPolicy::~SystemAccessPolicy() {
    // An empty name marks the shared system bus; closing that here would cut off other users of it
    // in the process.
    if (!m_bus->name.isEmpty())
        QDBusConnection::disconnectFromBus(m_bus->name);
}

bool SystemAccessPolicy::inGroup(uid_t uid, const QString &group) {
    if (group.isEmpty())
        return false;
    const QByteArray groupName = group.toLocal8Bit();
    struct group grBuf {};
    struct group *gr = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(groupName.constData(), &grBuf, buf.data(), buf.size(), &gr) != 0 || !gr)
        return false;
    const gid_t gid = gr->gr_gid;
    struct passwd pwBuf {};
    struct passwd *pw = nullptr;
    std::vector<char> pbuf(16384);
    if (::getpwuid_r(uid, &pwBuf, pbuf.data(), pbuf.size(), &pw) != 0 || !pw)
        return false;
    if (pw->pw_gid == gid)
        return true;
    int n = 64;
    std::vector<gid_t> groups(64);
    // Too small an array makes the call fail and leave the needed count in n: with 100 groups the
    // first try fails, n becomes 100, and the second try fits.
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    // Up to n, not the vector's size: with 3 groups found, the other 61 slots are still 0 and
    // would pass for gid 0.
    for (int i = 0; i < n; ++i)
        if (groups[size_t(i)] == gid)
            return true;
    return false;
}

quint64 SystemAccessPolicy::processStartTime(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.read(4096);
    // The command name may hold spaces and parentheses: count from the last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Skips the parenthesis and the space after it: for "42 (a b) S 1" the rest is "S 1", so index
    // 0 is field 3 and index 19 is field 22.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Fields after the name start at field 3 (state); start time is field 22.
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

// For root, for a missing bus and for a vanished process, done runs before this returns and the
// returned function is empty. Otherwise the reply handler settles it later, unless the caller
// withdraws first.
AccessPolicy::Withdraw SystemAccessPolicy::authorize(const Caller &caller, std::function<void(bool)> done) {
    if (caller.uid == 0) {
        done(true);
        return {};
    }
    const uid_t uid = caller.uid;
    const QString group = m_group;
    auto fallback = [uid, group, done] {
        const bool ok = inGroup(uid, group);
        if (!ok)
            logLine(LogType::Default, QStringLiteral("No polkit authority; uid %1 is not in group %2").arg(uid).arg(group));
        done(ok);
    };
    if (!m_bus->connection.isConnected()) {
        fallback();
        return {};
    }
    const quint64 now = caller.pid > 0 ? processStartTime(caller.pid) : 0;
    // A recorded time of 0 is replaced by the current one, so the comparison below then proves no
    // more than that the process exists. With a recorded 9000 and a current 9500 the pid has been
    // reused and the answer is no.
    const quint64 startTime = caller.startTime != 0 ? caller.startTime : now;
    if (caller.pid <= 0 || now == 0 || now != startTime) {
        // The process is gone, or its pid now names another one: nothing to vouch for.
        done(false);
        return {};
    }

    QDBusMessage call = QDBusMessage::createMethodCall(kPolkitService, QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                                       QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                                       QStringLiteral("CheckAuthorization"));
    QDBusArgument subject;
    subject.beginStructure();
    subject << QStringLiteral("unix-process");
    QVariantMap details;
    // The casts choose the D-Bus types on the wire: polkit reads pid as uint32, start-time as
    // uint64 and uid as int32.
    details.insert(QStringLiteral("pid"), QVariant::fromValue(quint32(caller.pid)));
    details.insert(QStringLiteral("start-time"), QVariant::fromValue(quint64(startTime)));
    details.insert(QStringLiteral("uid"), QVariant::fromValue(qint32(caller.uid)));
    subject << details;
    subject.endStructure();
    // An empty map still needs its type: CheckAuthorization takes string to string here, and an
    // empty QVariantMap would go out as string to variant.
    QDBusArgument noDetails;
    noDetails.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    noDetails.endMap();
    // 1 = AllowUserInteraction: an agent in the caller's session may ask.
    // Named, so that a question nobody waits for can be withdrawn.
    const QString question = QStringLiteral("tovi-tunneld-%1-%2").arg(::getpid()).arg(++m_questions);
    call << QVariant::fromValue(subject) << QString::fromLatin1(action) << QVariant::fromValue(noDetails)
         << quint32(1) << question;
    // Shared by the reply handler and the returned function. Whichever comes first flips it to
    // false and the other then does nothing, so done cannot run after a withdrawal.
    auto open = std::make_shared<bool>(true);
    // Two minutes, since a person may have to type a password. Running out of time arrives as an
    // error and ends in a refusal.
    auto *watcher = new QDBusPendingCallWatcher(m_bus->connection.asyncCall(call, 120000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, uid, done, fallback, open] {
        watcher->deleteLater();
        // Withdrawn: polkit's answer (its Cancelled error, say) concerns nobody.
        if (!std::exchange(*open, false))
            return;
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QDBusError e(reply);
            // The group decides only when polkit is absent. Any other error is a no; otherwise a
            // failing polkit would hand the decision to the group.
            if (serviceAbsent(e)) {
                fallback();
                return;
            }
            logLine(LogType::Error, QStringLiteral("polkit could not decide for uid %1: %2").arg(uid).arg(e.name()));
            done(false);
            return;
        }
        bool authorized = false;
        const QList<QVariant> args = reply.arguments();
        if (!args.isEmpty() && args.first().canConvert<QDBusArgument>()) {
            const QDBusArgument result = args.first().value<QDBusArgument>();
            bool challenge = false;
            result.beginStructure();
            result >> authorized >> challenge;
            result.endStructure();
        }
        done(authorized);
    });
    // The returned function may outlive the policy; the guarded pointer turns it into a no-op
    // then.
    QPointer<SystemAccessPolicy> self(this);
    return [self, open, question] {
        if (!self || !std::exchange(*open, false))
            return;
        QDBusMessage cancel = QDBusMessage::createMethodCall(kPolkitService,
                                                             QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                                             QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                                             QStringLiteral("CancelCheckAuthorization"));
        cancel << question;
        self->m_bus->connection.send(cancel);
    };
}

bool SystemAccessPolicy::hasActiveSession(uid_t uid) const {
    QFile f(QStringLiteral("/run/systemd/users/%1").arg(uid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Whole lines are compared, so a user who is logged in but not active (STATE=online) does not
    // count.
    for (const QByteArray &line : f.read(16384).split('\n'))
        if (line.trimmed() == "STATE=active")
            return true;
    return false;
}

// Needs two round trips: GetUser turns the uid into an object path, then that object's State
// property is read. For root or without a bus, done runs before this returns.
void SystemAccessPolicy::mayAutoStart(uid_t uid, std::function<void(bool)> done) {
    if (uid == 0 || !m_bus->connection.isConnected()) {
        done(true);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("GetUser"));
    call << quint32(uid);
    auto *watcher = new QDBusPendingCallWatcher(m_bus->connection.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, done] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // No logind: keep On-Demand as it always was. No such user: no session.
            done(serviceAbsent(QDBusError(reply)));
            return;
        }
        const QDBusObjectPath path = reply.arguments().value(0).value<QDBusObjectPath>();
        if (path.path().isEmpty()) {
            done(false);
            return;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(kLogindService, path.path(),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.login1.User") << QStringLiteral("State");
        auto *w2 = new QDBusPendingCallWatcher(m_bus->connection.asyncCall(get, 5000), this);
        connect(w2, &QDBusPendingCallWatcher::finished, this, [w2, done] {
            w2->deleteLater();
            const QDBusMessage r = w2->reply();
            if (r.type() == QDBusMessage::ErrorMessage) {
                done(false);
                return;
            }
            const QVariant v = r.arguments().value(0);
            // Properties.Get wraps its value in a variant, which has to be opened to reach the
            // string.
            const QString state = v.canConvert<QDBusVariant>() ? v.value<QDBusVariant>().variant().toString() : v.toString();
            done(state == QLatin1String("active"));
        });
    });
}

} // namespace tovi::tunneld
