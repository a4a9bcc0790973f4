// The daemon under load from many real client sockets: descriptors and
// memory stay flat, the listener survives running out of descriptors.
// Needs root (a second uid); no network: only the daemon's Unix socket.
#include "NetLab.h"
#include "RawClient.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Starts a real daemon on a socket in a temporary directory, crowds that socket and measures the
// daemon from outside: descriptors and resident memory through /proc, health by asking for a
// reply. A test calls startDaemon() first, since the measurements need its process id, and takes
// any baseline before adding load. Two tests put the crowd in a forked child under another uid,
// while the test process stays root and checks that it is still served.
class TunneldBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        socketPath = dir.path() + "/tunneld.sock";
    }
    void TearDown() override {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            if (!daemon.waitForFinished(5000))
                daemon.kill();
            // Reaps the process after a kill; returns at once if it had already ended. `dir` is
            // declared first and so destroyed after `daemon`: the files go once the process is
            // gone.
            daemon.waitForFinished(2000);
        }
    }
    // `limitFiles` > 0 runs it under that many descriptors.
    void startDaemon(int limitFiles = 0) {
        QStringList args{"--socket", socketPath, "--state-dir", dir.path() + "/state", "--runtime-dir", dir.path() + "/run",
                         "--interface-prefix", "tvb", "--dns-backend", "none", "--bus-address",
                         "unix:path=" + dir.path() + "/no-bus", "--manager-group", "tovi-e2e-no-such-group"};
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.setStandardOutputFile(QProcess::nullDevice());
        // prlimit sets the soft and hard limit alike (48 becomes --nofile=48:48), then execs the
        // daemon, so processId() is the daemon's own in both branches.
        if (limitFiles > 0)
            daemon.start(tool("prlimit"), QStringList{QStringLiteral("--nofile=%1:%1").arg(limitFiles), TOVI_TUNNELD_BINARY} + args);
        else
            daemon.start(TOVI_TUNNELD_BINARY, args);
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return answers(); }, 10)) << "daemon did not start";
    }
    // Uses a new client for each call, so true means that the daemon still takes new connections,
    // not just that an old one works.
    bool answers() { return RawClient(socketPath).call("hello", {}, 3000).value("ok").toBool(); }
    // Links such as socket:[123] lead to no real path, and QDir lists them only with the System
    // filter.
    int fds() const { return int(QDir(QStringLiteral("/proc/%1/fd").arg(daemon.processId())).entryList(QDir::NoDotAndDotDot | QDir::System).size()); }
    qint64 rssKiB() const {
        QFile f(QStringLiteral("/proc/%1/status").arg(daemon.processId()));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        // A line "VmRSS:  5120 kB" yields 5120; without such a line the result is -1, which the
        // memory test's check for a positive baseline catches.
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        return -1;
    }

    // Runs `body` as nobody; it holds what it opened until the parent has
    // looked (`look`), then exits.
    void asNobodyWhile(const std::function<int()> &body, const std::function<void()> &look) {
        // `ready` brings back the one-byte result of `body`; nothing is ever written to `done`,
        // whose closing is the signal to exit.
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        // The child leaves only through _exit(): a normal return would run the fixture's clean-up
        // a second time, against the parent's daemon and directory.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            // Groups and gid go first, because after setuid() the process may no longer change
            // them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(100);
            const char rc = char(body());
            [[maybe_unused]] auto n = ::write(ready[1], &rc, 1);
            char c;
            // Blocks until the parent closes done[1]. The child had to close its own copy, or end
            // of file would never come.
            n = ::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        char rc = 0;
        // If the child dies before reporting, the last write end closes and this reads 0 bytes
        // instead of hanging.
        ASSERT_EQ(::read(ready[0], &rc, 1), 1);
        EXPECT_EQ(rc, 0) << "the child failed at step " << int(rc);
        look();
        ::close(done[1]);
        ::close(ready[0]);
        ::waitpid(child, nullptr, 0);
    }

    QTemporaryDir dir;
    QString socketPath;
    QProcess daemon;
};

int connectTo(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    // Also fails when socket() returned -1, so a caller out of descriptors gets -1 too.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST_F(TunneldBoundsTest, OneUsersManyConnectionsLeaveDescriptorsFlat) {
    startDaemon();
    const int baseline = fds();
    const QString path = socketPath;
    asNobodyWhile(
        [&] {
            // The descriptors are dropped on purpose: they stay open until the child exits.
            for (int i = 0; i < 1500; ++i)
                if (connectTo(path) < 0)
                    break; // the backlog is full: enough
            return 0;
        },
        [&] {
            ::usleep(500000);
            // With a baseline of 12, at most 46 may be open, however many of the 1500 got through.
            EXPECT_LE(fds(), baseline + 32 + 2) << "connections of one uid are not capped";
            EXPECT_TRUE(answers()) << "another user is shut out";
        });
    EXPECT_TRUE(waitUntil([&] { return fds() <= baseline + 1; }, 5)) << fds() << " open, " << baseline << " before";
    EXPECT_TRUE(answers());
    EXPECT_TRUE(QFileInfo::exists(socketPath));
}

TEST_F(TunneldBoundsTest, RunningOutOfDescriptorsNeverSilencesTheListener) {
    if (tool("prlimit").isEmpty())
        GTEST_SKIP() << "prlimit not installed";
    startDaemon(48);
    std::vector<int> held;
    // connect() succeeds once the kernel has queued the connection, so clients can pile up beyond
    // what the daemon has accepted.
    for (int i = 0; i < 120; ++i) {
        const int fd = connectTo(socketPath);
        if (fd < 0)
            break;
        held.push_back(fd);
    }
    ::usleep(500000);
    EXPECT_EQ(daemon.state(), QProcess::Running);
    // Frees the daemon's descriptors first; the check after it needs a new connection to be
    // accepted.
    for (int fd : held)
        ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return answers(); }, 10)) << "the daemon went deaf";
    EXPECT_TRUE(QFileInfo::exists(socketPath));
    EXPECT_EQ(daemon.state(), QProcess::Running);
}

TEST_F(TunneldBoundsTest, StalledAndNonReadingClientsKeepMemoryFlat) {
    startDaemon();
    const qint64 before = rssKiB();
    ASSERT_GT(before, 0);
    const QString path = socketPath;
    asNobodyWhile(
        [&] {
            // A saved configuration of about 500 KB makes every list reply big.
            RawClient saver(path);
            TunnelConfiguration c = wireGuardRecord("[Interface]\n# " + QString(500 * 1024, 'x') + "\n", "big");
            c.protocol->providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
            if (!saver.save(c).value("ok").toBool())
                return 1;
            // 30 connections stall halfway through a 1 MiB frame.
            QByteArray header(4, '\0');
            // The length prefix announces the full frame but only 600 KiB follow, so the daemon
            // never has a whole one to handle.
            qToBigEndian<quint32>(kMaxTunnelFrame, header.data());
            const QByteArray half = header + QByteArray(600 * 1024, 'a');
            for (int i = 0; i < 30; ++i) {
                const int fd = connectTo(path);
                if (fd < 0)
                    break;
                ::fcntl(fd, F_SETFL, O_NONBLOCK);
                [[maybe_unused]] auto n = ::write(fd, half.constData(), size_t(half.size()));
            }
            // One more asks for the list over and over and never reads.
            const int greedy = connectTo(path);
            ::fcntl(greedy, F_SETFL, O_NONBLOCK);
            QCborMap req;
            req.insert(QStringLiteral("op"), QStringLiteral("list"));
            for (int i = 0; i < 5000; ++i) {
                req.insert(QStringLiteral("id"), i + 1);
                const QByteArray f = tunnelproto::encodeFrame(req);
                // A short or failed write means the socket buffer is full: the daemon is not
                // keeping up with the requests.
                if (::write(greedy, f.constData(), size_t(f.size())) != f.size())
                    break;
            }
            return 0;
        },
        [&] {
            ::usleep(1500000);
            const qint64 during = rssKiB();
            // The limit is 49152 KiB. At about 500 KiB a reply, some hundred unread replies held
            // in memory would break it, and up to 5000 are asked for.
            EXPECT_LT(during - before, 48 * 1024) << "RSS grew from " << before << " KiB to " << during << " KiB";
            EXPECT_TRUE(answers());
        });
}
