#pragma once
// The app in a child process (quitchild/full-quit-child.cpp), driven by
// lines on its standard input; as root, or as a user other than root whom
// the test's polkit lets manage tunnels.
#include "NetLab.h"

#include "base/Shared.h"
#include "fakes/FakePolkit.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/ProfileStorage.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QThreadPool>
#include <grp.h>
#include <unistd.h>

namespace tovi::netlab {

// The child's process and what it said.
class AppChild {
public:
    ~AppChild() { kill(); }
    void kill() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Starts the app over the stores at `defaults` and `secrets` and the
    // daemon's socket; as `uid` (its own group, no others, its home `home`)
    // unless that is 0. True once it said "started".
    bool start(const QString &defaults, const QString &secrets, const QString &socket, uid_t uid = 0,
               const QString &home = {}) {
        said.clear();
        heard.clear();
        if (!std::exchange(m_wired, true)) {
            QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
                const QString more = QString::fromUtf8(m_process.readAllStandardOutput());
                said += more;
                heard += more;
            });
            QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                             [this] { log += QString::fromUtf8(m_process.readAllStandardError()); });
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("JOURNAL_STREAM");
        if (uid != 0) {
            env.insert("HOME", home);
            env.insert("XDG_CONFIG_HOME", home + "/config");
            env.insert("XDG_DATA_HOME", home + "/data");
            env.insert("XDG_CACHE_HOME", home + "/cache");
            env.insert("XDG_RUNTIME_DIR", home + "/run");
            m_process.setChildProcessModifier([uid] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                    ::_exit(100);
            });
        }
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(TOVI_FULL_QUIT_CHILD), {defaults, secrets, socket});
        return m_process.waitForStarted(10000) && waitForLine(QStringLiteral("started"));
    }
    // Sends `command`; true once it answered `answer`.
    bool tell(const QByteArray &command, const QString &answer, double seconds = kStateTimeout) {
        said.clear();
        m_process.write(command + "\n");
        return waitForLine(answer, seconds);
    }
    bool waitForLine(const QString &line, double seconds = kStateTimeout) {
        return waitUntil([&] { return said.contains(line + "\n"); }, seconds);
    }
    // Every line it said since it started that begins with `prefix` (and a
    // space, or nothing more), that part taken off.
    QStringList lines(const QString &prefix) const {
        QStringList out;
        for (const QString &l : heard.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (l == prefix || l.startsWith(prefix + QLatin1Char(' ')))
                out << l.mid(prefix.size() + 1);
        return out;
    }
    QProcess &process() { return m_process; }

    QString said;  // since the last command
    QString heard; // since it started
    QString log;   // its standard error, across starts

private:
    QProcess m_process;
    bool m_wired = false;
};

// A user other than root whom polkit lets manage tunnels: a throw-away uid,
// a fake polkit authority of ours on a private bus (the daemon started with
// daemonArgs() asks it), and the app's stores in a home of the user's own.
class PolkitUser {
public:
    // Empty when ready; otherwise why not (for a skip). The home is made in `dir`.
    QString setUp(const QString &dir) {
        const QString skip = bus.start();
        if (!skip.isEmpty())
            return skip;
        if (!bus.servePolkit(authority))
            return QStringLiteral("no fake polkit on the private bus");
        uid = uid_t(64000 + (::getpid() % 1000));
        authority.allowed = {qint32(uid)};
        home = dir + "/home";
        defaultsPath = home + "/defaults.json";
        secretsPath = home + "/secrets.json";
        return QDir().mkpath(home) ? QString() : QStringLiteral("no home for the user");
    }
    // No group grants it anything: polkit decides.
    QStringList daemonArgs() const {
        return {"--manager-group", "tovi-e2e-no-such-group", "--bus-address", bus.address};
    }
    // Writes `profiles` into the user's stores as the app keeps them, and
    // hands the stores to the user. Before start().
    bool addProfiles(const QList<VPNProfile> &profiles) {
        SharedInstances::install<UserDefaults>(std::make_unique<FileUserDefaults>(defaultsPath));
        SharedInstances::install<SecretBackend>(std::make_unique<FileSecretBackend>(secretsPath));
        SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
        bool ok = true;
        for (const VPNProfile &p : profiles)
            ok = ProfileStorage::shared().addOrUpdate(p) && ok;
        // Keychain writes run on workers, and their ends on this thread.
        for (int i = 0; i < 3; ++i) {
            QThreadPool::globalInstance()->waitForDone(5000);
            QCoreApplication::processEvents();
        }
        // This process lets go of the files.
        SharedInstances::install<ProfileStorage>(std::make_unique<ProfileStorage>());
        SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
        SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
        return ok && handOver(home);
    }
    bool start(const QString &socket) { return app.start(defaultsPath, secretsPath, socket, uid, home); }

    test::FakeAuthority authority; // outlives the bus that serves it
    test::PrivateBus bus;
    uid_t uid = 0;
    QString home, defaultsPath, secretsPath;
    AppChild app;

private:
    bool handOver(const QString &path) {
        if (::chown(QFile::encodeName(path).constData(), uid, uid) != 0)
            return false;
        const QFileInfo info(path);
        if (!info.isDir())
            return true;
        for (const QString &name : QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!handOver(path + "/" + name))
                return false;
        return true;
    }
};

} // namespace tovi::netlab
