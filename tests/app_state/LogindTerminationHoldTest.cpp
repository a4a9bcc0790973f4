#include "support/ToviTest.h"

#include "platform/PowerOffNotice.h"
#include "platform/TerminationHold.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tovi {
namespace {

// Stands in for logind on a private bus: each Inhibit call hands out the
// write end of a fresh pipe and keeps the read end, so the test sees when
// every copy of the lock descriptor has been closed.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    struct Call {
        QString what, who, why, mode;
        int readEnd;
    };
    QList<Call> calls;

    ~FakeLogind() override {
        for (const Call &c : calls)
            ::close(c.readEnd);
    }

    // True once nobody holds the lock of call `i` any more.
    bool released(int i) const {
        pollfd p{calls[i].readEnd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char b;
        return ::read(calls[i].readEnd, &b, 1) == 0;
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        calls.append({what, who, why, mode, fds[0]});
        QDBusUnixFileDescriptor out(fds[1]); // keeps its own copy
        ::close(fds[1]);
        return out;
    }

Q_SIGNALS:
    void PrepareForShutdown(bool active);
};

class LogindTerminationHoldTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            GTEST_SKIP() << "dbus-daemon not installed";
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        ASSERT_TRUE(daemon.waitForReadyRead(10000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        service = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "logind-fake"));
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "tovi-client"));
        ASSERT_TRUE(service->isConnected() && client->isConnected());
        ASSERT_TRUE(service->registerService("org.freedesktop.login1"));
        ASSERT_TRUE(service->registerObject("/org/freedesktop/login1", &logind,
                                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        stranger = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "stranger"));
    }
    // Anyone on the bus may send a signal that looks like logind's.
    void spoofShutdown(bool active) {
        QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                    "PrepareForShutdown");
        m << active;
        stranger->send(m);
    }
    // Lets queued bus traffic arrive without waiting for a condition.
    void pump() {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    void TearDown() override {
        if (client)
            QDBusConnection::disconnectFromBus("tovi-client");
        if (service)
            QDBusConnection::disconnectFromBus("logind-fake");
        if (stranger)
            QDBusConnection::disconnectFromBus("stranger");
        daemon.kill();
        daemon.waitForFinished();
        ToviTest::TearDown();
    }
    // Real bus traffic: wait on wall time, briefly.
    template <class F>
    bool eventually(F f) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (f())
                return true;
        }
        return false;
    }

    QProcess daemon;
    FakeLogind logind;
    std::unique_ptr<QDBusConnection> service, client, stranger;
};

TEST_F(LogindTerminationHoldTest, takesOneDelayLockAndClosesItOnRelease) {
    LogindTerminationHold hold(*client);
    hold.hold(QString::fromUtf8("VPN 連接中"));
    hold.hold(QString::fromUtf8("VPN 連接中"));
    ASSERT_TRUE(eventually([&] { return logind.calls.size() == 1; }));
    const auto &c = logind.calls[0];
    EXPECT_EQ(c.what, "shutdown");
    EXPECT_EQ(c.who, "Tovi");
    EXPECT_EQ(c.why, QString::fromUtf8("VPN 連接中"));
    EXPECT_EQ(c.mode, "delay");
    ASSERT_TRUE(eventually([&] { return hold.hasLock(); }));
    EXPECT_TRUE(hold.isHeld());
    EXPECT_FALSE(logind.released(0));

    hold.release();
    EXPECT_FALSE(hold.isHeld());
    EXPECT_FALSE(hold.hasLock());
    // The bus keeps its own copy of the descriptor until its reply is gone.
    EXPECT_TRUE(eventually([&] { return logind.released(0); }));
    hold.release();
    EXPECT_EQ(logind.calls.size(), 1);
}

TEST_F(LogindTerminationHoldTest, releaseBeforeTheAnswerDropsTheLock) {
    LogindTerminationHold hold(*client);
    hold.hold("r");
    hold.release();
    ASSERT_TRUE(eventually([&] { return logind.calls.size() == 1; }));
    EXPECT_TRUE(eventually([&] { return logind.released(0); }));
    EXPECT_FALSE(hold.isHeld());
    EXPECT_FALSE(hold.hasLock());
}

TEST_F(LogindTerminationHoldTest, shutdownNoticeLetsTheLockGoAndACalledOffShutdownTakesItBack) {
    LogindTerminationHold hold(*client);
    hold.hold("VPN connected");
    ASSERT_TRUE(eventually([&] { return hold.hasLock(); }));

    // Only logind may announce a shutdown.
    spoofShutdown(true);
    pump();
    EXPECT_TRUE(hold.hasLock());
    EXPECT_FALSE(logind.released(0));

    Q_EMIT logind.PrepareForShutdown(true);
    ASSERT_TRUE(eventually([&] { return logind.released(0); }));
    EXPECT_FALSE(hold.hasLock());
    EXPECT_TRUE(hold.isHeld()); // still wanted by the app

    Q_EMIT logind.PrepareForShutdown(false);
    ASSERT_TRUE(eventually([&] { return hold.hasLock(); }));
    EXPECT_EQ(logind.calls.size(), 2);
    hold.release();
    EXPECT_TRUE(eventually([&] { return logind.released(1); }));

    // Called off with the hold no longer wanted: no new lock.
    Q_EMIT logind.PrepareForShutdown(true);
    Q_EMIT logind.PrepareForShutdown(false);
    pump();
    EXPECT_EQ(logind.calls.size(), 2);
}

TEST_F(LogindTerminationHoldTest, powerOffNoticeStartsWithoutWaitingAndFiresOnlyForLogind) {
    LogindPowerOffNotice notice(*client);
    int notices = 0;
    QObject::connect(&notice, &PowerOffNotice::willPowerOff, [&] { ++notices; });
    // logind answers on this very thread: a blocking call could not get its
    // answer before start() returns.
    notice.start();
    EXPECT_FALSE(notice.hasInhibitor());
    ASSERT_TRUE(eventually([&] { return notice.hasInhibitor(); }));
    ASSERT_EQ(logind.calls.size(), 1);
    EXPECT_EQ(logind.calls[0].mode, "delay");

    spoofShutdown(true);
    pump();
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE(logind.released(0));

    Q_EMIT logind.PrepareForShutdown(true);
    ASSERT_TRUE(eventually([&] { return notices == 1; }));
    EXPECT_TRUE(eventually([&] { return logind.released(0); }));
    EXPECT_FALSE(notice.hasInhibitor());

    Q_EMIT logind.PrepareForShutdown(false);
    ASSERT_TRUE(eventually([&] { return notice.hasInhibitor(); }));
    EXPECT_EQ(logind.calls.size(), 2);
    EXPECT_EQ(notices, 1);
}

} // namespace
} // namespace tovi

#include "LogindTerminationHoldTest.moc"
