// The system access policy against a fake polkit authority and a fake logind
// on a private bus.
#include "AccessPolicy.h"
#include "fakes/FakePolkit.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <sys/wait.h>
#include <unistd.h>

namespace tovi::tunneld {
namespace {

using test::FakeAuthority;

// org.freedesktop.login1: GetUser and each user's State.
class FakeLogind : public QDBusVirtualObject {
public:
    // A uid missing here is one that `GetUser` answers with a NoSuchUser error, which is a
    // different case from a user with an inactive state.
    QHash<uint, QString> states; // uid → "active", "online", …

    QString introspect(const QString &) const override { return {}; }
    // Calls are told apart by member name alone, so a `Get` receives the user's state whichever
    // property it asks for. Returning false leaves any other call unhandled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() == QLatin1String("GetUser")) {
            const uint uid = message.arguments().value(0).toUInt();
            if (!states.contains(uid)) {
                connection.send(message.createErrorReply("org.freedesktop.login1.NoSuchUser", "no such user"));
                return true;
            }
            // The uid travels in the object path, because the later `Get` carries no other hint of
            // the user: 1000 becomes `/org/freedesktop/login1/user/_1000`, and the part after the
            // last underscore is read back as 1000.
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/user/_%1").arg(uid)))));
            return true;
        }
        if (message.member() == QLatin1String("Get")) {
            const uint uid = message.path().section('_', -1).toUInt();
            // A property read replies with a variant, hence the extra QDBusVariant around the
            // string.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(states.value(uid)))));
            return true;
        }
        return false;
    }
};

class SystemAccessPolicyTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // A non-empty result is the reason the private bus could not start; the test is then
        // skipped and `address` stays empty.
        const QString skip = bus.start();
        if (!skip.isEmpty())
            GTEST_SKIP() << skip.toStdString();
        address = bus.address;
    }
    void runPolkit() { ASSERT_TRUE(bus.servePolkit(authority)); }
    void runLogind() {
        ASSERT_TRUE(bus.connection().registerService("org.freedesktop.login1"));
        // SubPath makes this one object also answer for the paths below it, which is where the
        // per-user objects named by `GetUser` live.
        ASSERT_TRUE(bus.connection().registerVirtualObject("/org/freedesktop/login1", &logind, QDBusConnection::SubPath));
    }
    // Real bus traffic: waits on wall time, briefly.
    std::optional<bool> answer(const std::function<void(std::function<void(bool)>)> &ask) {
        // Stays empty if no answer comes within five seconds. An empty optional equals neither
        // true nor false, so a missing answer fails the caller's comparison instead of passing for
        // a refusal.
        std::optional<bool> out;
        ask([&](bool v) { out = v; });
        QElapsedTimer t;
        t.start();
        while (!out && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return out;
    }
    std::optional<bool> authorize(SystemAccessPolicy &p, Caller c) {
        return answer([&](auto done) { p.authorize(c, done); });
    }
    std::optional<bool> autoStart(SystemAccessPolicy &p, uid_t uid) {
        return answer([&](auto done) { p.mayAutoStart(uid, done); });
    }

    // The fakes outlive the bus that serves them.
    FakeAuthority authority;
    FakeLogind logind;
    // Members are destroyed in reverse order, so the bus must stay declared after both fakes.
    test::PrivateBus bus;
    QString address;
};

TEST_F(SystemAccessPolicyTest, PolkitDecidesForTheCallersProcess) {
    runPolkit();
    authority.allowed = {1000};
    SystemAccessPolicy policy(address, "nogroup");
    const pid_t me = ::getpid();
    struct Case {
        uid_t uid;
        bool allowed;
        int checks; // polkit consulted?
    };
    // Root passes without a question to polkit. Uid 65534 is refused although the policy is given
    // its group: while polkit answers, group membership does not count.
    const Case cases[] = {{0, true, 0}, {1000, true, 1}, {1001, false, 1}, {65534, false, 1}};
    for (const Case &c : cases) {
        // Earlier cases' questions must go, or the count below would add up over the loop.
        authority.checks.clear();
        EXPECT_EQ(authorize(policy, {c.uid, me}), c.allowed) << "uid " << c.uid;
        ASSERT_EQ(authority.checks.size(), c.checks) << "uid " << c.uid;
        if (c.checks == 0)
            continue;
        const FakeAuthority::Check &check = authority.checks.first();
        EXPECT_EQ(check.kind, "unix-process");
        EXPECT_EQ(check.action, "app.tovi.tunneld.manage");
        EXPECT_EQ(check.subject.value("pid").toUInt(), uint(me));
        EXPECT_EQ(check.subject.value("uid").toInt(), int(c.uid));
        EXPECT_EQ(check.subject.value("start-time").toULongLong(), SystemAccessPolicy::processStartTime(me));
        // Without this, two failed lookups that both gave 0 would pass the comparison above.
        EXPECT_NE(check.subject.value("start-time").toULongLong(), 0u);
    }
}

// Uid 1000 is one polkit would allow, so the refusal can only come from the process being gone.
// The child is reaped before the question, since an unreaped one would still hold its pid.
TEST_F(SystemAccessPolicyTest, AGoneProcessIsNeverAuthorised) {
    runPolkit();
    authority.allowed = {1000};
    SystemAccessPolicy policy(address, "nogroup");
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(authorize(policy, {1000, child}), false);
    EXPECT_TRUE(authority.checks.isEmpty());
}

TEST_F(SystemAccessPolicyTest, TheStartTimeRecordedAtConnectIsWhatCounts) {
    runPolkit();
    authority.allowed = {1000};
    SystemAccessPolicy policy(address, "nogroup");
    const pid_t me = ::getpid();
    const quint64 started = SystemAccessPolicy::processStartTime(me);
    ASSERT_NE(started, 0u);
    // The process that connected is still the one behind the pid.
    EXPECT_EQ(authorize(policy, {1000, me, started}), true);
    ASSERT_EQ(authority.checks.size(), 1);
    EXPECT_EQ(authority.checks.first().subject.value("start-time").toULongLong(), started);
    // The pid was recycled: the process asking now is another one.
    authority.checks.clear();
    // One tick off in either direction is refused, so the recorded time has to match exactly; an
    // earlier or later one is no substitute.
    EXPECT_EQ(authorize(policy, {1000, me, started - 1}), false);
    EXPECT_EQ(authorize(policy, {1000, me, started + 1}), false);
    EXPECT_TRUE(authority.checks.isEmpty()) << "polkit was asked about a recycled pid";
}

// A question nobody waits for any more is withdrawn: polkit closes the
// prompt it may show, and its answer (Cancelled) reaches nobody and is no
// error worth logging.
TEST_F(SystemAccessPolicyTest, AWithdrawnQuestionIsCancelledAndItsAnswerGoesNowhere) {
    runPolkit();
    authority.allowed = {1000};
    // Keeps polkit's answer back so that the question is still open when it is withdrawn.
    authority.holdAnswers = true;
    SystemAccessPolicy policy(address, "nogroup");
    std::optional<bool> answered;
    const AccessPolicy::Withdraw withdraw = policy.authorize({1000, ::getpid()}, [&](bool v) { answered = v; });
    ASSERT_TRUE(withdraw);
    // The call has to reach the fake first, as the cancellation id is read from it.
    ASSERT_TRUE(test::waitUntil([&] { return authority.checks.size() == 1; }, 5));
    const QString id = authority.checks.first().cancellationId;
    EXPECT_FALSE(id.isEmpty()) << "the question cannot be withdrawn";
    // Leaves only lines logged from the withdrawal on for the check at the end.
    syslog().clear();
    withdraw();
    ASSERT_TRUE(test::waitUntil([&] { return authority.withdrawn.contains(id); }, 5));
    // Its Cancelled error has come back by now; another question's answer comes after it.
    authority.holdAnswers = false;
    EXPECT_EQ(authorize(policy, {1000, ::getpid()}), true);
    EXPECT_FALSE(answered) << "a withdrawn question was answered";
    for (const MemorySystemLog::Line &line : syslog().lines())
        EXPECT_LT(line.type, LogType::Error) << line.text.toStdString();
    // Withdrawing once more, or an answered question, sends nothing.
    withdraw();
    // Root's question never goes to polkit, so there is nothing to withdraw and the returned
    // function is empty.
    const AccessPolicy::Withdraw none = policy.authorize({0, ::getpid()}, [](bool) {});
    EXPECT_FALSE(none);
}

// No authority is served on this bus, which is what makes the policy fall back to the group.
TEST_F(SystemAccessPolicyTest, WithoutPolkitTheManagerGroupDecides) {
    struct Case {
        const char *group;
        uid_t uid;
        bool allowed;
    };
    // nobody's primary group is nogroup.
    const Case cases[] = {
        {"nogroup", 65534, true},
        {"tovi-no-such-group", 65534, false},
        {"root", 65534, false},
        {"", 65534, false},
        {"tovi-no-such-group", 0, true},
    };
    // The group is fixed when a policy is built, so each case needs its own. A group that is
    // unknown, empty or not the user's refuses, while root passes even with an unknown one.
    for (const Case &c : cases) {
        SystemAccessPolicy policy(address, QString::fromLatin1(c.group));
        EXPECT_EQ(authorize(policy, {c.uid, ::getpid()}), c.allowed) << c.group << " uid " << c.uid;
    }
}

TEST_F(SystemAccessPolicyTest, OnDemandFollowsTheUsersLogindSession) {
    runLogind();
    logind.states = {{1000, "active"}, {1001, "online"}, {1002, "lingering"}};
    SystemAccessPolicy policy(address, "nogroup");
    struct Case {
        uid_t uid;
        bool allowed;
    };
    // Only "active" lets an ordinary user through; "online" is not enough. Uid 1003 is unknown to
    // logind and refused, while root, equally unknown, is allowed.
    const Case cases[] = {{0, true}, {1000, true}, {1001, false}, {1002, false}, {1003, false}};
    for (const Case &c : cases)
        EXPECT_EQ(autoStart(policy, c.uid), c.allowed) << "uid " << c.uid;
}

TEST_F(SystemAccessPolicyTest, WithoutLogindOnDemandStartsAsBefore) {
    SystemAccessPolicy policy(address, "nogroup");
    // With no logind on the bus the answer is yes, unlike the refusal when logind is there and
    // does not know the user.
    EXPECT_EQ(autoStart(policy, 1000), true);
}

} // namespace
} // namespace tovi::tunneld
