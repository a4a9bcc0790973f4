// The daemon's endpoint look-ups: each user's share across all of that
// user's updates, the total taken in turns, the bound freeing what it
// abandons; and the look-up process itself.
#include "HostLookups.h"

#include "../support/RealLoop.h"
#include "../support/ToviTest.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

// Look-ups that end when the test says so.
class FakeRunner : public HostLookupRunner {
public:
    // Kept in the order the look-ups were started, so hosts() also shows which waiting name was
    // let in first.
    struct Started {
        quint64 id;
        QString host;
        Done done;
    };
    // Only stores `done`: a look-up stays running until answer() or cancel() takes it out, which
    // lets a test look at the state in between.
    void start(quint64 id, const QString &host, Done done) override { running.push_back({id, host, std::move(done)}); }
    // Notes the id even if no look-up with that id is running, so a needless cancel shows up in
    // `cancelled` too. The entry goes without its `done` being called.
    void cancel(quint64 id) override {
        cancelled << id;
        std::erase_if(running, [id](const Started &s) { return s.id == id; });
    }
    QStringList hosts() const {
        QStringList out;
        for (const Started &s : running)
            out << s.host;
        return out;
    }
    // Answers the running look-up of `host` with `address`.
    void answer(const QString &host, const QString &address = QStringLiteral("192.0.2.1")) {
        // Takes the first match: of two running look-ups of the same name, the one started earlier
        // is answered.
        const auto it = std::find_if(running.begin(), running.end(), [&](const Started &s) { return s.host == host; });
        // A failed ASSERT leaves only this helper. The calling test goes on, with the failure
        // recorded.
        ASSERT_NE(it, running.end()) << host.toStdString() << " is not running";
        // The callback is copied out and the entry erased before the call, because the place this
        // frees can go to a waiting name at once. The start() for that name appends to `running`,
        // which may invalidate `it`.
        const Done done = it->done;
        running.erase(it);
        HostAnswer a;
        a.kind = HostAnswer::Kind::found;
        a.addresses << QHostAddress(address);
        done(a);
    }
    std::vector<Started> running;
    QList<quint64> cancelled;
};

// One lookUp() call, kept running on the manual clock.
struct Batch {
    // Empty until lookUp() has returned, so has_value() tells a finished call from one that still
    // waits for names.
    std::optional<QHash<QString, HostAnswer>> result;
    QCoro::Task<void> task;
};

class HostLookupsTest : public test::ToviTest {
protected:
    HostLookups &make(int perUser, int total) {
        // HostLookups takes ownership of the runner. The raw pointer is kept to steer it and is
        // valid only as long as `lookups` is.
        auto r = std::make_unique<FakeRunner>();
        runner = r.get();
        lookups = std::make_unique<HostLookups>(std::move(r), perUser, total);
        return *lookups;
    }
    std::shared_ptr<Batch> lookUp(uid_t uid, const QStringList &hosts, double seconds = 5) {
        auto b = std::make_shared<Batch>();
        // The lambda captures nothing on purpose: it is a temporary, gone after this statement,
        // while its coroutine may stay suspended much longer. Parameters are copied into the
        // coroutine's frame, so the hosts and the shared Batch outlast the call. `l` is a bare
        // pointer and needs `lookups` to stay alive while the call runs.
        b->task = [](HostLookups *l, std::shared_ptr<Batch> b, uid_t uid, QStringList hosts, double s) -> QCoro::Task<void> {
            b->result = co_await l->lookUp(uid, hosts, s);
        }(lookups.get(), b, uid, hosts, seconds);
        settle();
        return b;
    }
    // names("b", 3) gives b0.lab.test, b1.lab.test and b2.lab.test. Different prefixes keep the
    // names of two calls apart in hosts().
    static QStringList names(const QString &prefix, int n) {
        QStringList out;
        for (int i = 0; i < n; ++i)
            out << QStringLiteral("%1%2.lab.test").arg(prefix).arg(i);
        return out;
    }

    void TearDown() override {
        // Destroys the runner as well, so `runner` must not be used from here on.
        lookups.reset();
        ToviTest::TearDown();
    }

    FakeRunner *runner = nullptr;
    std::unique_ptr<HostLookups> lookups;
};

constexpr uid_t kA = 1001;
constexpr uid_t kB = 1002;
constexpr uid_t kC = 1003;

TEST_F(HostLookupsTest, AUsersShareSpansAllItsUpdatesAndNeverHoldsUpAnotherUser) {
    // Six names in all can't reach a total of 16, so only the share of two makes a name wait here.
    HostLookups &l = make(/*perUser*/ 2, /*total*/ 16);
    // Five names from two calls against one share of two: b0 and b1 run, while b2, c0 and c1 wait.
    auto b1 = lookUp(kB, names("b", 3));
    auto b2 = lookUp(kB, names("c", 2));
    EXPECT_EQ(l.running(kB), 2);
    EXPECT_EQ(l.waiting(kB), 3);
    EXPECT_EQ(runner->hosts(), (QStringList{"b0.lab.test", "b1.lab.test"}));

    // A's name starts at once, beside B's running and waiting ones, and is answered.
    auto a = lookUp(kA, {"a.lab.test"});
    EXPECT_EQ(runner->hosts().last(), "a.lab.test");
    runner->answer("a.lab.test", "198.18.0.1");
    settle();
    ASSERT_TRUE(a->result.has_value());
    EXPECT_EQ(a->result->value("a.lab.test").kind, HostAnswer::Kind::found);
    EXPECT_EQ(a->result->value("a.lab.test").addresses, QList<QHostAddress>{QHostAddress("198.18.0.1")});
    EXPECT_EQ(l.running(kA), 0);

    // B's next waiting name, in order, takes the place one of B's leaves.
    runner->answer("b0.lab.test");
    settle();
    EXPECT_EQ(runner->hosts(), (QStringList{"b1.lab.test", "b2.lab.test"}));
    // These two answers complete the first call and free both of B's places, which go to c0 and
    // c1. The second call stays open, since neither of its names has been answered.
    runner->answer("b1.lab.test");
    runner->answer("b2.lab.test");
    settle();
    ASSERT_TRUE(b1->result.has_value());
    EXPECT_EQ(b1->result->size(), 3);
    EXPECT_FALSE(b2->result.has_value());
    EXPECT_EQ(runner->hosts(), (QStringList{"c0.lab.test", "c1.lab.test"}));
}

TEST_F(HostLookupsTest, AtTheBoundWhatRunsIsCancelledWhatWaitsIsDroppedAndTheShareIsFreeAgain) {
    HostLookups &l = make(/*perUser*/ 2, /*total*/ 16);
    auto never = lookUp(kB, names("n", 5));
    // One name is answered in time, to show that the bound keeps what is already known. Now n1 and
    // n2 run, while n3 and n4 wait.
    runner->answer("n0.lab.test");
    settle();
    // The ids must be noted now, since cancel() takes the entries out of `running`.
    QList<quint64> abandoned{runner->running[0].id, runner->running[1].id};
    // A copy of the callback outlives the cancel, so the test can play an answer that arrives too
    // late.
    const FakeRunner::Done lateAnswer = runner->running[0].done;
    // 4.9 seconds stay just inside the default bound of 5, and the next 0.2 step over it.
    advance(4.9);
    EXPECT_FALSE(never->result.has_value());
    advance(0.2);
    ASSERT_TRUE(never->result.has_value());
    EXPECT_EQ(never->result->value("n0.lab.test").kind, HostAnswer::Kind::found);
    for (const QString &host : names("n", 5).mid(1))
        EXPECT_EQ(never->result->value(host).kind, HostAnswer::Kind::late) << host.toStdString();
    EXPECT_EQ(never->result->size(), 5);
    // Both lists are sorted because the order of the cancels doesn't matter. The lists must be
    // equal, so n3 and n4, which were never started, must not be cancelled.
    std::sort(abandoned.begin(), abandoned.end());
    std::sort(runner->cancelled.begin(), runner->cancelled.end());
    EXPECT_EQ(runner->cancelled, abandoned);
    EXPECT_TRUE(runner->running.empty());
    EXPECT_EQ(l.running(kB), 0);
    EXPECT_EQ(l.waiting(kB), 0);
    EXPECT_EQ(l.runningTotal(), 0);

    // The next update of the same user gets its whole share at once.
    auto next = lookUp(kB, names("m", 2));
    EXPECT_EQ(runner->hosts(), (QStringList{"m0.lab.test", "m1.lab.test"}));
    // An answer to an abandoned look-up that comes anyway changes nothing.
    HostAnswer a;
    a.kind = HostAnswer::Kind::found;
    a.addresses << QHostAddress("192.0.2.9");
    lateAnswer(a);
    // Still two: the late answer must not free a place that m0 or m1 now holds.
    EXPECT_EQ(l.running(kB), 2);
    runner->answer("m0.lab.test");
    runner->answer("m1.lab.test");
    settle();
    ASSERT_TRUE(next->result.has_value());
    EXPECT_EQ(next->result->value("m0.lab.test").kind, HostAnswer::Kind::found);
}

TEST_F(HostLookupsTest, APlaceOfTheTotalGoesToTheWaitingUserWithFewestRunning) {
    // B fills its share of three and leaves one of the four places to C. A then has to wait
    // although it runs nothing.
    HostLookups &l = make(/*perUser*/ 3, /*total*/ 4);
    auto b = lookUp(kB, names("b", 6));
    auto c = lookUp(kC, names("c", 6));
    EXPECT_EQ(l.running(kB), 3);
    EXPECT_EQ(l.running(kC), 1);
    auto a = lookUp(kA, {"a.lab.test"});
    EXPECT_EQ(l.running(kA), 0);
    EXPECT_EQ(l.waiting(kA), 1);

    // The freed place goes to A with none running, before C with one and B with two, although A
    // asked last.
    runner->answer("b0.lab.test");
    settle();
    EXPECT_EQ(l.running(kA), 1);
    EXPECT_EQ(l.running(kB), 2);
    EXPECT_EQ(l.runningTotal(), 4);
    runner->answer("a.lab.test");
    settle();
    ASSERT_TRUE(a->result.has_value());
    // Then C, with one running, before B with two.
    EXPECT_EQ(l.running(kC), 2);
    EXPECT_EQ(l.running(kB), 2);
}

TEST_F(HostLookupsTest, ANameTwiceInOneUpdateIsLookedUpOnce) {
    // Both limits lie above the number of names, so a second x.lab.test would show up in hosts()
    // if it were started.
    make(4, 16);
    auto b = lookUp(kA, {"x.lab.test", "y.lab.test", "x.lab.test"});
    EXPECT_EQ(runner->hosts(), (QStringList{"x.lab.test", "y.lab.test"}));
    runner->answer("x.lab.test");
    runner->answer("y.lab.test");
    settle();
    ASSERT_TRUE(b->result.has_value());
    // The result is keyed by name, so one entry serves both mentions.
    EXPECT_EQ(b->result->size(), 2);
}

TEST(HostLookupAnswer, ReadsGetentOutput) {
    struct Case {
        const char *name;
        int exitCode;
        QByteArray out;
        QByteArray err;
        HostAnswer::Kind kind;
        QList<QHostAddress> addresses;
        QString error;
    };
    // getent prints an address once per socket type, so five lines give two addresses. Exit code 2
    // is its "key not found". For other failures the error takes the first line of stderr, or the
    // exit code when stderr is empty.
    const QList<Case> cases = {
        {"each address once, in order",
         0,
         "192.0.2.7       STREAM node.lab.test\n192.0.2.7       DGRAM  \n192.0.2.7       RAW    \n"
         "2001:db8::7     STREAM \n2001:db8::7     DGRAM  \n",
         {},
         HostAnswer::Kind::found,
         {QHostAddress("192.0.2.7"), QHostAddress("2001:db8::7")},
         {}},
        {"not found", 2, {}, {}, HostAnswer::Kind::notFound, {}, "Host not found"},
        {"no address in the output", 0, "\n", {}, HostAnswer::Kind::notFound, {}, "Host not found"},
        {"another failure",
         1,
         {},
         "Unknown database: ahosts\nTry `getent --help'\n",
         HostAnswer::Kind::notFound,
         {},
         "getent failed: Unknown database: ahosts"},
        {"killed", -1, {}, {}, HostAnswer::Kind::notFound, {}, "getent failed: exit code -1"},
    };
    for (const Case &c : cases) {
        const HostAnswer a = ProcessLookupRunner::parse(c.exitCode, c.out, c.err);
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(a.addresses, c.addresses) << c.name;
        EXPECT_EQ(a.error, c.error) << c.name;
    }
}

// The real process runner against a stand-in for getent: answers, names
// passed as names (never as options), and a cancelled look-up killed.
TEST(ProcessLookupRunnerTest, RunsOneProcessPerNameAndKillsACancelledOne) {
    QTemporaryDir dir;
    const QString script = dir.path() + "/getent";
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script insists on exactly `ahosts -- <name>` and otherwise exits with 1, so a missing
    // `--` turns the expected answers into failures. `exec` puts sleep in the shell's place, so
    // killing the process ends the sleep itself and leaves no child behind.
    f.write("#!/bin/sh\n"
            "[ \"$1\" = ahosts ] && [ \"$2\" = -- ] && [ $# -eq 3 ] || exit 1\n"
            "case \"$3\" in\n"
            "  never.lab.test) exec sleep 600 ;;\n"
            "  gone.lab.test) exit 2 ;;\n"
            "  *) printf '%s\\n' \"192.0.2.7       STREAM $3\" \"192.0.2.7       DGRAM\" ;;\n"
            "esac\n");
    // Closed before the first start: this flushes the script, and Linux refuses to execute a file
    // that is still open for writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ProcessLookupRunner runner(script);
    std::map<quint64, HostAnswer> got;
    auto record = [&got](quint64 id) { return [&got, id](HostAnswer a) { got[id] = std::move(a); }; };
    runner.start(1, "node.lab.test", record(1));
    runner.start(2, "gone.lab.test", record(2));
    // "-s" is an option of getent itself. It is answered as found only if it arrives after `--`,
    // as a name.
    runner.start(3, "-s", record(3));
    runner.start(4, "never.lab.test", record(4));
    // Look-up 4 sleeps for 600 seconds, far beyond this wait, so the other three are the ones
    // counted.
    ASSERT_TRUE(test::waitUntil([&] { return got.size() == 3; }, 30));
    EXPECT_EQ(got[1].kind, HostAnswer::Kind::found);
    EXPECT_EQ(got[1].addresses, QList<QHostAddress>{QHostAddress("192.0.2.7")});
    EXPECT_EQ(got[2].kind, HostAnswer::Kind::notFound);
    EXPECT_EQ(got[2].error, "Host not found");
    EXPECT_EQ(got[3].kind, HostAnswer::Kind::found) << got[3].error.toStdString();

    runner.cancel(4);
    // Reaped once killed, and never answered.
    ASSERT_TRUE(test::waitUntil([&] { return runner.processes() == 0; }, 30));
    EXPECT_FALSE(got.contains(4));
}

} // namespace
