/*
 * Starts the built program as separate processes and judges it from outside, by exit codes, error
 * output and the files it leaves. One long-lived primary instance is brought up to the end of its
 * launch, then short second invocations hand it a URL or a quit request through the runtime folder
 * they share. All processes of a test get the same environment, so changes to env must be made
 * before they start. The waits here are in real time and have upper limits, so a hang becomes a
 * failure.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include "app/APITokenFile.h"
#include "platform/UserDefaults.h"
#include "storage/VPNProfile.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>
#include <sys/stat.h>

// Runs the real `tovi` offscreen in a private XDG environment.
class ExecutableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.path() + "/run");
        // Only the owner may enter or change the runtime folder. The app refuses to start when
        // others can write to it, as a test further down shows.
        QFile::setPermissions(dir.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", dir.path() + "/run");
        env.insert("XDG_CONFIG_HOME", dir.path() + "/config");
        env.insert("XDG_DATA_HOME", dir.path() + "/data");
        env.insert("HOME", dir.path());
        // Keeps the child processes from being pointed at the session bus of the desktop that runs
        // the tests.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
    }
    // A test may stop early with its primary still running; that one is killed here, before the
    // temporary folder is removed.
    void TearDown() override {
        if (primary.state() != QProcess::NotRunning) {
            primary.kill();
            primary.waitForFinished(5000);
        }
    }

    // Returns when the launch is complete, so a second invocation finds an instance that is ready
    // to answer. A failed ASSERT in here ends only this helper, not the test that called it.
    void startPrimary() {
        primary.setProcessEnvironment(env);
        primary.start(TOVI_EXECUTABLE, {});
        ASSERT_TRUE(primary.waitForStarted(5000));
        // Ready once the launch sequence has logged its end.
        QElapsedTimer t;
        t.start();
        // stderrOf() adds new output to primaryErr and returns all of it, so the marker is found
        // even when it arrives in pieces. Each wait lasts at most 200 ms, then the output is
        // looked at again, for up to 15 s.
        while (!stderrOf(primary).contains("[AppDelegate] App launch completed") && t.elapsed() < 15000)
            primary.waitForReadyRead(200);
        ASSERT_TRUE(primaryErr.contains("[AppDelegate] App launch completed")) << primaryErr.toStdString();
    }

    // Reading empties the process's buffer, so the text is gathered in primaryErr; a later check
    // still sees what an earlier call has read.
    QString stderrOf(QProcess &p) {
        primaryErr += QString::fromUtf8(p.readAllStandardError());
        return primaryErr;
    }

    // Gives -1 if the process does not end within 15 s. A second invocation that started a full
    // app instead of handing over would therefore fail a check for exit code 0.
    int runSecond(const QStringList &args) {
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(TOVI_EXECUTABLE, args);
        if (!second.waitForFinished(15000))
            return -1;
        return second.exitCode();
    }

    // Declared before the processes, so it is destroyed after them and the folder outlives
    // everything that runs in it.
    QTemporaryDir dir;
    QProcessEnvironment env;
    QProcess primary;
    QString primaryErr;
};

TEST_F(ExecutableTest, LaunchSequenceLogsInOrder) {
    startPrimary();
    const QString err = primaryErr;
    EXPECT_FALSE(err.contains("DMG mode"));
    EXPECT_TRUE(err.indexOf("[AppDelegate] App launch completed") >= 0);
    // The update manager starts with the launch, after the main window.
    EXPECT_TRUE(err.contains("[Ombrel] 初始化"));
    const qsizetype updates = err.indexOf("[更新] 初始化 (Ombrel facade)");
    // Must be checked by itself: indexOf gives -1 for a missing line, and -1 would pass the order
    // check that follows.
    EXPECT_GE(updates, 0);
    EXPECT_LT(updates, err.indexOf("[AppDelegate] App launch completed"));
}

TEST_F(ExecutableTest, AnUpdateRelaunchWaitsForTheOldInstanceToEnd) {
    startPrimary();
    QProcess relaunched;
    relaunched.setProcessEnvironment(env);
    // The new process is told the id of the old one and has to wait until that process is gone.
    relaunched.start(TOVI_EXECUTABLE, {"--wait-for-pid", QString::number(primary.processId())});
    ASSERT_TRUE(relaunched.waitForStarted(5000));
    // While the old instance runs, the new one neither hands over nor starts.
    EXPECT_FALSE(relaunched.waitForFinished(1000));
    EXPECT_EQ(relaunched.state(), QProcess::Running);

    primary.terminate();
    ASSERT_TRUE(primary.waitForFinished(10000));
    // Gathered apart from primaryErr, which already holds the old instance's completion line and
    // would end the loop at once.
    QString err;
    QElapsedTimer t;
    t.start();
    while (!err.contains("[AppDelegate] App launch completed") && t.elapsed() < 15000) {
        relaunched.waitForReadyRead(200);
        err += QString::fromUtf8(relaunched.readAllStandardError());
    }
    EXPECT_TRUE(err.contains("[AppDelegate] App launch completed")) << err.toStdString();
    relaunched.terminate();
    EXPECT_TRUE(relaunched.waitForFinished(10000));
}

TEST_F(ExecutableTest, SecondInvocationHandsOverTheURLAndExits) {
    startPrimary();
    EXPECT_EQ(runSecond({"tovi://connect?token=x"}), 0);
    // The running instance never logs the URL or its token.
    QThread::msleep(200);
    // The pause gives the primary time to log something about the URL, since the absence of a text
    // proves little right after the hand-over.
    EXPECT_FALSE(stderrOf(primary).contains("token=x"));
    EXPECT_EQ(primary.state(), QProcess::Running);
}

TEST_F(ExecutableTest, WithoutAChannelOnlyTheUserReachesTheAppSaysSoAndExits) {
    // A runtime folder anyone may write to: its "tovi" folder could be anyone's.
    const QString open = dir.path() + "/open";
    ASSERT_TRUE(QDir().mkpath(open));
    // mkpath is subject to the umask, so the mode is set explicitly. 0777 has no sticky bit: any
    // user could replace entries in the folder.
    ASSERT_EQ(chmod(QFile::encodeName(open).constData(), 0777), 0);
    env.insert("XDG_RUNTIME_DIR", open);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(TOVI_EXECUTABLE, {});
    ASSERT_TRUE(p.waitForFinished(15000));
    EXPECT_EQ(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains("Tovi cannot start: the folder " + open + " can be changed by another user, so a second "
                             "Tovi could not find this one."))
        << err.toStdString();
    EXPECT_FALSE(err.contains("App launch completed"));
    // The refusal comes before anything is created in the open folder.
    EXPECT_FALSE(QFileInfo::exists(open + "/tovi"));
}

// A link from another program, with the token of the file in HOME, reaches
// the connect of the last used profile; a wrong token is refused. HOME is a
// private folder of the test's own, wherever the checkout sits.
TEST_F(ExecutableTest, URLCommandWithTheFileTokenConnects) {
    QTemporaryDir home(QDir::tempPath() + "/exehome-XXXXXX");
    ASSERT_TRUE(home.isValid());
    env.insert("HOME", home.path());
    const QByteArray oldHome = qgetenv("HOME");
    // generateAndWrite() finds its folder through HOME of the calling process, here the test
    // itself. HOME is therefore switched for this one call and put back, while the child processes
    // get the same folder through env.
    qputenv("HOME", QFile::encodeName(home.path()));
    const auto token = tovi::APITokenFile::generateAndWrite();
    qputenv("HOME", oldHome);
    ASSERT_TRUE(token.ok());
    // This is the app's own defaults file under XDG_CONFIG_HOME. API calls, the profile and its id
    // as last used are all stored before startPrimary(), so that the app finds them at launch.
    tovi::FileUserDefaults defaults(dir.path() + "/config/tovi/defaults.json");
    defaults.setValue("tovi.allowAPICall", true);
    // No tunnel service runs beside this app: the command reaches the
    // connect, which the window's rule refuses before any credential panel.
    tovi::VPNProfile last;
    last.id = QUuid::createUuid();
    last.name = "last";
    last.protocolType = tovi::VPNProtocol::openVPN;
    last.rawConfig = "client\nauth-user-pass\n";
    defaults.setValue("tovi.profiles", QJsonDocument(QJsonArray{last.toJson()}).toJson(QJsonDocument::Compact));
    defaults.setValue("tovi.lastConnProfileId", tovi::uuidText(last.id));

    startPrimary();
    // A well-formed token of 64 hex digits that is not the one in the file. Both invocations exit
    // with 0, because they only hand over; the verdict is found in the primary's log.
    EXPECT_EQ(runSecond({"tovi://connect?token=" + QString(64, 'e')}), 0);
    EXPECT_EQ(runSecond({"tovi://connect?token=" + token.token()}), 0);
    QElapsedTimer t;
    t.start();
    // The "Received" line is the last of the three compared below, so once it is there the other
    // two can be searched for as well.
    while (!stderrOf(primary).contains("[URL] Received command: connect") && t.elapsed() < 10000)
        primary.waitForReadyRead(200);
    const QString err = stderrOf(primary);
    const auto rejected = err.indexOf("[URL] Rejected command connect: token_file_bad_content");
    const auto reached = err.indexOf("[URL] Tunnel service not ready; ignoring connect: last used profile");
    const auto received = err.indexOf("[URL] Received command: connect");
    // The expected order is rejection of the first link, then the connect attempt of the second,
    // then its "Received" line. Finding the first at 0 or later makes the chain sound, since a
    // missing line has index -1 and would fail here or in the next comparison.
    EXPECT_GE(rejected, 0) << err.toStdString();
    EXPECT_GT(reached, rejected) << err.toStdString();
    EXPECT_GT(received, reached) << err.toStdString();
    EXPECT_FALSE(err.contains("[AuthPanel] Authentication window shown")) << err.toStdString();
    EXPECT_FALSE(err.contains(token.token()));
}

TEST_F(ExecutableTest, UpdateQuitEndsTheRunningInstance) {
    startPrimary();
    // The second process only delivers the request and ends; the primary then has to quit by
    // itself, with code 0.
    EXPECT_EQ(runSecond({"--update-quit"}), 0);
    ASSERT_TRUE(primary.waitForFinished(10000));
    EXPECT_EQ(primary.exitCode(), 0);
    EXPECT_TRUE(stderrOf(primary).contains("[AppDelegate] Update-quit event received; terminating through the update path"));
}

TEST_F(ExecutableTest, SigtermEndsTheProcessInOrder) {
    startPrimary();
    primary.terminate();
    ASSERT_TRUE(primary.waitForFinished(10000));
    // NormalExit tells an orderly end from death by the signal: without a handler, SIGTERM would
    // be reported as a crash exit.
    EXPECT_EQ(primary.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(primary.exitCode(), 0);
}

TEST_F(ExecutableTest, UpdateQuitWithNothingRunningExitsCleanly) {
    // Exit code 0 also shows that no app was started in its place, as that would run into the time
    // limit and give -1.
    EXPECT_EQ(runSecond({"--update-quit"}), 0);
}
