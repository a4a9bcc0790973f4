/*
 * Exercises the local socket through which a second start of the program hands its request to the
 * one already running: delivery, refusal of malformed requests, the limits on time and open
 * connections, the choice of the socket's path, and the owner and mode checks on the folders
 * around it. A sending call blocks until it has its answer, so where a channel of the test thread
 * has to serve it, it runs on a worker while the test thread processes events. Cases that need
 * another user's folder or process run only as root and are skipped otherwise.
 */
#include "platform/InstanceChannel.h"
#include "support/ToviTest.h"

#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovi;
using tovi::test::ToviTest;
using Listen = InstanceChannel::Listen;

class InstanceChannelTest : public ToviTest {
protected:
    QString sockPath() const { return tempPath() + "/run/tovi/instance.sock"; }

    // The sender blocks, so it runs on a worker while this thread serves.
    template <class F>
    bool sendFromWorker(F f) {
        QFuture<bool> fut = QtConcurrent::run(f);
        // Waiting on the future directly would stop the event loop of the thread that has to
        // accept and answer, and the sender would get no reply.
        while (!fut.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return fut.result();
    }
};

TEST_F(InstanceChannelTest, SecondInvocationHandsRequestsToTheRunningOne) {
    LocalInstanceChannel primary(sockPath());
    ASSERT_EQ(primary.listen(), Listen::listening);
    // All three signals write into one list, so the comparison below checks their order as well as
    // their content.
    QStringList got;
    QObject::connect(&primary, &InstanceChannel::openURLReceived, [&](const QString &u) { got << u; });
    QObject::connect(&primary, &InstanceChannel::reopenReceived, [&] { got << "reopen"; });
    QObject::connect(&primary, &InstanceChannel::updateQuitReceived,
                     [&](quint32 c, quint32 i) { got << QString("uq %1 %2").arg(c).arg(i); });

    // Each sender is built inside its lambda, on the worker, because a Qt socket object belongs to
    // the thread that creates it. The path is captured as a copy.
    const QString path = sockPath();
    EXPECT_TRUE(sendFromWorker([path] { return LocalInstanceChannel(path).sendOpenURL("tovi://connect?token=x"); }));
    EXPECT_TRUE(sendFromWorker([path] { return LocalInstanceChannel(path).sendReopen(); }));
    EXPECT_TRUE(sendFromWorker([path] { return LocalInstanceChannel(path).sendUpdateQuit(1, 2); }));
    EXPECT_EQ(got, (QStringList{"tovi://connect?token=x", "reopen", "uq 1 2"}));

    LocalInstanceChannel second(sockPath());
    // Listening runs on the worker too, so that the primary can answer on this thread if it is
    // contacted. The reference to `second` stays valid because the call returns only after the
    // worker has finished.
    EXPECT_TRUE(sendFromWorker([&] { return second.listen() == Listen::anotherRuns; }));
}

TEST_F(InstanceChannelTest, StaleSocketOfACrashedInstanceIsReplaced) {
    {
        // The inner scope ends this channel before the next one asks for the same path.
        LocalInstanceChannel first(sockPath());
        ASSERT_EQ(first.listen(), Listen::listening);
    }
    LocalInstanceChannel again(sockPath());
    EXPECT_EQ(again.listen(), Listen::listening);
}

TEST_F(InstanceChannelTest, NoRunningInstanceMeansNotDelivered) {
    // Nothing has listened on this path, so the send must come back with false.
    EXPECT_FALSE(LocalInstanceChannel(sockPath()).sendReopen());
}

TEST_F(InstanceChannelTest, MalformedRequestsAreRefused) {
    LocalInstanceChannel ch(sockPath());
    // The trailing underscore keeps the name apart from Qt's `signals` macro.
    int signals_ = 0;
    QObject::connect(&ch, &InstanceChannel::openURLReceived, [&] { ++signals_; });
    // The lines are, in order: no JSON, a missing url, a url that is a number, an unknown command,
    // a class that is not a number, and a line one byte over the size limit.
    for (const QByteArray &line : {QByteArray("garbage"), QByteArray(R"({"cmd":"open-url"})"),
                                   QByteArray(R"({"cmd":"open-url","url":5})"), QByteArray(R"({"cmd":"rm -rf"})"),
                                   QByteArray(R"({"cmd":"update-quit","class":"x","id":1})"),
                                   QByteArray(LocalInstanceChannel::maxRequestBytes + 1, 'a')})
        EXPECT_FALSE(ch.dispatch(line)) << line.left(40).constData();
    EXPECT_EQ(signals_, 0);
}

namespace {

// Runs the event loop until `done` or about two seconds have passed.
bool spinUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 200 && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The condition is asked once more, so that one met by the last round still counts.
    return done();
}

} // namespace

TEST_F(InstanceChannelTest, AHalfSentRequestIsClosedOnTheClockAndOpenOnesAreCapped) {
    LocalInstanceChannel ch(sockPath());
    ASSERT_EQ(ch.listen(), Listen::listening);
    std::vector<std::unique_ptr<QLocalSocket>> peers;
    // Two clients more than the cap, so exactly two have to be turned away.
    for (int i = 0; i < LocalInstanceChannel::maxOpenConnections + 2; ++i) {
        peers.push_back(std::make_unique<QLocalSocket>());
        peers.back()->connectToServer(sockPath());
        // A local connect succeeds as soon as it is queued on the listening socket, before the
        // channel has accepted it. That is why even the clients over the cap pass here.
        ASSERT_TRUE(peers.back()->waitForConnected(2000));
        // The text stops inside the command and has no line end, so the request stays unfinished
        // and its connection stays open.
        peers.back()->write(R"({"cmd":"reo)");
        peers.back()->flush();
    }
    ASSERT_TRUE(spinUntil([&] { return ch.openConnections() == LocalInstanceChannel::maxOpenConnections; }));
    // Counts from the clients' side, since the channel's own count would not show whether the
    // surplus sockets were really closed.
    const auto connected = [&] {
        return std::count_if(peers.begin(), peers.end(),
                             [](const auto &p) { return p->state() == QLocalSocket::ConnectedState; });
    };
    EXPECT_TRUE(spinUntil([&] { return connected() == LocalInstanceChannel::maxOpenConnections; }))
        << "those over the cap are closed at once";

    // Half a second before the limit all connections must still be open. The further second below
    // ends half a second past it, so the two checks enclose the timeout without any real waiting.
    advance(LocalInstanceChannel::requestTimeout - 0.5);
    settle();
    EXPECT_EQ(ch.openConnections(), LocalInstanceChannel::maxOpenConnections);
    advance(1);
    EXPECT_TRUE(spinUntil([&] { return connected() == 0 && ch.openConnections() == 0; }))
        << connected() << " connected, " << ch.openConnections() << " open";

    // The freed places serve requests again.
    int reopens = 0;
    QObject::connect(&ch, &InstanceChannel::reopenReceived, [&] { ++reopens; });
    const QString path = sockPath();
    EXPECT_TRUE(sendFromWorker([path] { return LocalInstanceChannel(path).sendReopen(); }));
    EXPECT_EQ(reopens, 1);
}

TEST_F(InstanceChannelTest, AParentFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    const QString parent = tempPath() + "/other";
    ASSERT_TRUE(QDir().mkpath(parent));
    ASSERT_EQ(chown(QFile::encodeName(parent).constData(), 65534, 65534), 0);
    LocalInstanceChannel ch(parent + "/tovi/instance.sock");
    EXPECT_EQ(ch.listen(), Listen::noSafeChannel) << "no second instance may run unseen beside this one";
    // The message names the parent, which is the folder at fault, and not the channel's own folder
    // below it.
    EXPECT_EQ(ch.failure(), "the folder " + parent + " can be changed by another user");
    EXPECT_FALSE(QFileInfo::exists(parent + "/tovi/instance.sock"));

    // A world-writable parent is trusted only as root's sticky folder.
    const QString shared = tempPath() + "/shared";
    ASSERT_TRUE(QDir().mkpath(shared));
    // The mode is set with chmod because the umask would strip bits from a folder as it is
    // created.
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 0777), 0);
    LocalInstanceChannel open(shared + "/tovi/instance.sock");
    EXPECT_EQ(open.listen(), Listen::noSafeChannel);
    EXPECT_FALSE(QFileInfo::exists(shared + "/tovi/instance.sock"));
    // Only the sticky bit differs from the refused case, 01777 against 0777. It keeps other users
    // from renaming or removing entries that they do not own. The folder is root's, as the test
    // gets this far only as root.
    ASSERT_EQ(chmod(QFile::encodeName(shared).constData(), 01777), 0);
    LocalInstanceChannel sticky(shared + "/tovi/instance.sock");
    EXPECT_EQ(sticky.listen(), Listen::listening);
    EXPECT_TRUE(QFileInfo::exists(shared + "/tovi/instance.sock"));
}

TEST_F(InstanceChannelTest, NothingIsSentToAListenerOfAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    // Outside the private temporary folder, so that the other user reaches it.
    QTemporaryDir foreign(QDir::tempPath() + "/tovi-foreign-XXXXXX");
    ASSERT_TRUE(foreign.isValid());
    const QString dir = foreign.path();
    // QTemporaryDir makes its folder for the owner alone, and the child has to create its socket
    // in it after changing user.
    ASSERT_EQ(chmod(QFile::encodeName(dir).constData(), 0777), 0);
    const QByteArray path = QFile::encodeName(dir + "/instance.sock");
    // Carries one "L" once the child is listening, then whatever the child received from the
    // sender.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child gives up its group before its user, because without root it could no longer change
    // the group. It leaves through _exit on each path, so the exit handlers and buffers copied
    // from the parent are not run or flushed a second time.
    if (child == 0) {
        // Another user's listener that answers "ok" and reports what it got.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the structure was zeroed, so the path
        // stays terminated.
        strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
        if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(s, 1) != 0)
            _exit(3);
        // Sent only after listen has succeeded, so the parent cannot try to connect before the
        // socket is there.
        if (write(report[1], "L", 1) != 1)
            _exit(4);
        const int c = accept(s, nullptr, nullptr);
        char buf[256];
        // A sender that connects and hangs up without writing gives 0 here, and then nothing is
        // reported.
        const ssize_t n = read(c, buf, sizeof buf);
        if (n > 0 && write(report[1], buf, size_t(n)) != n)
            _exit(4);
        (void)!write(c, "ok\n", 3);
        _exit(0);
    }
    // The parent's copy of the writing end must be closed, or the reading loop below would never
    // see the end of the pipe.
    close(report[1]);
    char ready = 0;
    // Waits for the child to listen. If it exits earlier, read returns 0 and the test stops here.
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    // The listener would answer "ok", so a sender that ignored whose socket it is would report
    // success.
    EXPECT_FALSE(LocalInstanceChannel(dir + "/instance.sock").sendOpenURL("tovi://connect?token=secret"));
    int status = 0;
    // The report is at most 256 bytes and fits into the pipe, so the child can exit before it is
    // read.
    waitpid(child, &status, 0);
    QByteArray got;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        got.append(buf, n);
    close(report[0]);
    EXPECT_FALSE(got.contains("secret")) << got.constData();
}

TEST_F(InstanceChannelTest, WithoutARuntimeFolderTheChannelGoesToLogindsFolderOrOneOfOurOwn) {
    const QString logind = tempPath() + "/logind";
    ASSERT_TRUE(QDir().mkpath(logind));
    const QByteArray path = QFile::encodeName(logind);
    const uid_t me = getuid();
    // For user id 1000 this is /tmp/tovi-1000/instance.sock.
    const QString fallback = QStringLiteral("/tmp/tovi-%1/instance.sock").arg(me);
    struct Case {
        const char *name;
        std::function<bool()> prepare; // false: cannot be set up here
        QString runtime;
        QString expected;
    };
    // The cases share one logind folder and build on each other, so their order matters: the mode
    // is changed first, then the owner, and the last case removes the folder. In the first case
    // that folder would do as well, which shows that the session's folder takes precedence.
    const QList<Case> cases{
        {"the session's runtime folder first", [&] { return chmod(path.constData(), 0700) == 0; }, tempPath() + "/run",
         tempPath() + "/run/tovi/instance.sock"},
        {"logind's folder of ours", [&] { return chmod(path.constData(), 0700) == 0; }, {}, logind + "/tovi/instance.sock"},
        {"logind's folder open to others", [&] { return chmod(path.constData(), 0755) == 0; }, {}, fallback},
        {"another user's folder", [&] { return geteuid() == 0 && chmod(path.constData(), 0700) == 0 && chown(path.constData(), 65534, 65534) == 0; },
         {}, fallback},
        {"no logind folder", [&] { return QDir(logind).removeRecursively(); }, {}, fallback},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prepare()) {
            // Leaves out this case only; GTEST_SKIP would end the whole test.
            std::printf("skipped \"%s\": needs root\n", c.name);
            continue;
        }
        EXPECT_EQ(LocalInstanceChannel::socketPathFor(c.runtime, logind, me), c.expected);
    }
    const QString link = tempPath() + "/link";
    ASSERT_TRUE(QDir().mkpath(tempPath() + "/target"));
    // The target is ours and closed, so being a link is the only ground for refusing it.
    ASSERT_EQ(chmod(QFile::encodeName(tempPath() + "/target").constData(), 0700), 0);
    ASSERT_TRUE(QFile::link(tempPath() + "/target", link));
    EXPECT_EQ(LocalInstanceChannel::socketPathFor({}, link, me), fallback) << "a link is not logind's folder";
}

// The channel's own folder as another user, an older Tovi or the umask may
// have left it: made 0700 by us, or refused unless it is ours and closed.
TEST_F(InstanceChannelTest, TheChannelsFolderIsOursAloneOrRefused) {
    const QString parent = tempPath() + "/tmp";
    ASSERT_TRUE(QDir().mkpath(parent));
    // Closes the parent, so that the outcome depends on the channel's own folder alone.
    ASSERT_EQ(chmod(QFile::encodeName(parent).constData(), 0700), 0);
    const QString dir = parent + "/tovi-1";
    const QByteArray path = QFile::encodeName(dir);
    struct Case {
        const char *name;
        mode_t umask;
        std::function<bool()> prepare; // false: cannot be set up here
        const char *failure;           // empty: listening
    };
    // A umask removes bits from the mode asked for: 002 turns 0777 into 0775, and 0777 leaves
    // nothing, so the channel cannot rely on the mode given at creation. A folder others can only
    // read (0755) is accepted and tightened, while one the group can write to (0770) is refused.
    // That case needs its own chmod, because the umask could strip the group's write bit in mkdir.
    const QList<Case> cases{
        {"made with a umask that opens folders to the group", 002, [] { return true; }, ""},
        {"made with a umask that closes everything", 0777, [] { return true; }, ""},
        {"ours and closed", 022, [&] { return mkdir(path.constData(), 0700) == 0; }, ""},
        {"ours and readable, as an older Tovi made it", 022, [&] { return mkdir(path.constData(), 0755) == 0; }, ""},
        {"ours but writable by the group", 022,
         [&] { return mkdir(path.constData(), 0700) == 0 && chmod(path.constData(), 0770) == 0; },
         "the folder %1 is open to other users"},
        {"another user's", 022,
         [&] { return geteuid() == 0 && mkdir(path.constData(), 0700) == 0 && chown(path.constData(), 65534, 65534) == 0; },
         "the folder %1 belongs to another user"},
        {"a link to a folder of ours", 022,
         [&] { return QDir().mkpath(parent + "/elsewhere") && QFile::link(parent + "/elsewhere", dir); },
         "%1 is not a folder"},
        {"a file", 022, [&] { return QFile(dir).open(QIODevice::WriteOnly); }, "%1 is not a folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with nothing at the path. The previous one may have left a folder, a
        // file or a link there, and the two calls together cover all three.
        QDir(dir).removeRecursively();
        QFile::remove(dir);
        QDir(parent + "/elsewhere").removeRecursively();
        if (!c.prepare()) {
            std::printf("skipped \"%s\": needs root\n", c.name);
            continue;
        }
        LocalInstanceChannel ch(dir + "/instance.sock");
        // The umask holds for the whole process, so it is changed for the listen call alone and
        // put back before any check can end the test.
        const mode_t old = umask(c.umask);
        const Listen got = ch.listen();
        umask(old);
        if (!*c.failure) {
            EXPECT_EQ(got, Listen::listening) << ch.failure().toStdString();
            struct stat st{};
            // lstat does not follow links, so this looks at the folder itself. The mask 07777
            // includes the special bits, which must be clear too.
            ASSERT_EQ(lstat(path.constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, getuid());
        } else {
            EXPECT_EQ(got, Listen::noSafeChannel);
            EXPECT_EQ(ch.failure(), QString::fromLatin1(c.failure).arg(dir));
            EXPECT_FALSE(QFileInfo::exists(dir + "/instance.sock"));
        }
    }
}
