/*
 * Tests how owed logout steps are carried out and how the resume decision picks a scope for them.
 * EngineRig feeds the step engine from an in-memory ledger, and FlowRig does the same for the
 * resume flow with stored and restored ids. Both write hook calls as text into a list, so most
 * tests compare that list to check order and omissions together. The scope links the two halves:
 * the flow chooses teardown or isolated, and the engine plans each record's steps from it.
 */
#include "support/ToviTest.h"

#include "QtPrinters.h"
#include "app/PendingLocalLogoutSteps.h"

#include <QHash>

namespace tovi {
namespace {

using Step = PendingLocalLogoutStep;
using Scope = PendingLogoutResumeScope;
const QSet<Step> allSteps{Step::removeNEPreferences, Step::removeDeviceKey, Step::clearLocalSession};

// Owes all steps unless a test passes fewer. The vault has no default, because absent, empty and
// named vaults are planned differently.
PendingLocalLogoutRecord rec(const QString &epoch, std::optional<QString> vesk, QSet<Step> steps = allSteps) {
    PendingLocalLogoutRecord r;
    r.epoch = epoch;
    r.veskId = std::move(vesk);
    r.steps = std::move(steps);
    return r;
}

// The engine over an in-memory ledger: every hook call is written to `calls`
// and markDone edits the ledger the way the stored one is edited.
struct EngineRig {
    QList<PendingLocalLogoutRecord> ledger;
    QStringList calls;
    // Lets a test check how often the engine reads the ledger in one run.
    int loads = 0;
    bool neAnswer = true;
    // Vaults not listed here answer "removed", so a test names only the ones that should go wrong.
    QHash<QString, SecretEntryRemoval> keyAnswers;
    // Together with keyAbsent this describes the state after the session was cleared; the defaults
    // stand for a complete clean-up.
    bool veskLeft = false;
    bool keyAbsent = true;

    // The hooks capture this rig, so it must outlive the returned engine and any task started from
    // it.
    PendingLocalLogoutSteps steps() {
        PendingLocalLogoutSteps s;
        s.loadLedger = [this] {
            ++loads;
            // Returns a copy, so the edits made by markDone during a run do not change the list
            // the engine is working through.
            return ledger;
        };
        s.markDone = [this](Step step, const QStringList &epochs) {
            calls << "markDone " + rawValue(step) + " " + epochs.join(',');
            for (const QString &e : epochs)
                for (qsizetype i = 0; i < ledger.size(); ++i)
                    if (ledger[i].epoch == e) {
                        ledger[i].steps.remove(step);
                        // A record without steps is finished and leaves the ledger. The loop
                        // breaks right after, so the index is not used once the list has shifted,
                        // and only the first record with that epoch is edited.
                        if (ledger[i].steps.isEmpty())
                            ledger.removeAt(i);
                        break;
                    }
        };
        // A coroutine lambda reads its captures from the closure object, not from the coroutine
        // frame. The engine holding this hook must therefore stay alive until the task has
        // finished.
        s.removeNEPreferences = [this]() -> QCoro::Task<bool> {
            calls << "removeNEPreferences";
            co_return neAnswer;
        };
        s.removeDeviceKey = [this](const QString &v) {
            calls << "removeDeviceKey " + v;
            return keyAnswers.value(v, SecretEntryRemoval::removed);
        };
        s.clearLocalSession = [this] { calls << "clearLocalSession"; };
        s.veskIdPresent = [this] {
            calls << "veskIdPresent";
            return veskLeft;
        };
        s.accountKeyAbsent = [this] {
            calls << "accountKeyAbsent";
            return keyAbsent;
        };
        s.reportFailure = [this](Step step) { calls << "failure " + rawValue(step); };
        s.reportDeferred = [this](Step step) { calls << "deferred " + rawValue(step); };
        return s;
    }
};

class PendingLocalLogoutStepsTest : public test::ToviTest {
protected:
    // The engine returned by rig.steps() is a temporary that lives until the end of this full
    // expression. The task has to finish inside runTask; starting it here and awaiting it in a
    // later statement would leave it with a destroyed engine.
    void run(EngineRig &rig, const Scope &scope) { test::runTask(rig.steps().run(scope), clock()); }
};

// An empty string counts the same as an absent one, and the second value decides when the first
// has no content.
TEST_F(PendingLocalLogoutStepsTest, hasNonEmptyLooksAtTheFirstThenTheSecond) {
    const std::optional<QString> none;
    EXPECT_FALSE(hasNonEmpty(none, none));
    EXPECT_FALSE(hasNonEmpty(QString(), QString()));
    EXPECT_TRUE(hasNonEmpty(QStringLiteral("v"), none));
    EXPECT_TRUE(hasNonEmpty(QString(), QStringLiteral("a")));
    EXPECT_TRUE(hasNonEmpty(none, QStringLiteral("a")));
}

TEST_F(PendingLocalLogoutStepsTest, scopesCompareByCaseAndVault) {
    EXPECT_EQ(Scope::teardown(), Scope::teardown());
    EXPECT_EQ(Scope::isolated(std::nullopt), Scope::isolated(std::nullopt));
    EXPECT_EQ(Scope::isolated(QStringLiteral("v")), Scope::isolated(QStringLiteral("v")));
    EXPECT_FALSE(Scope::isolated(QStringLiteral("v")) == Scope::isolated(std::nullopt));
    // An empty vault and an absent one are different scopes, although plan returns nothing for
    // either.
    EXPECT_FALSE(Scope::isolated(QString()) == Scope::isolated(std::nullopt));
    EXPECT_FALSE(Scope::isolated(std::nullopt) == Scope::teardown());
}

// Checks plan on its own, without hooks. Teardown takes whatever the record owes, in the fixed
// step order and not in the order given. An isolated run takes at most the device-key step, and
// only if its own vault is named and the record's vault differs: record W under scope V gives
// removeDeviceKey, record V under scope V gives nothing.
TEST_F(PendingLocalLogoutStepsTest, plans) {
    struct Case {
        const char *name;
        PendingLocalLogoutRecord record;
        Scope scope;
        QList<Step> planned;
    };
    const QList<Case> cases{
        {"teardown takes every owed step in step order", rec("E", "V"), Scope::teardown(),
         {Step::removeNEPreferences, Step::removeDeviceKey, Step::clearLocalSession}},
        {"teardown takes only what is owed", rec("E", "V", {Step::clearLocalSession, Step::removeDeviceKey}),
         Scope::teardown(), {Step::removeDeviceKey, Step::clearLocalSession}},
        {"isolated without a vault plans nothing", rec("E", "W"), Scope::isolated(std::nullopt), {}},
        {"isolated with an empty vault plans nothing", rec("E", "W"), Scope::isolated(QString()), {}},
        {"isolated: the active vault's own record is left alone", rec("E", "V"), Scope::isolated("V"), {}},
        {"isolated: another vault's device key only", rec("E", "W"), Scope::isolated("V"), {Step::removeDeviceKey}},
        {"isolated: a record without vault owes its device-key step", rec("E", std::nullopt), Scope::isolated("V"),
         {Step::removeDeviceKey}},
        {"isolated: an empty vault differs from the active one", rec("E", QString()), Scope::isolated("V"),
         {Step::removeDeviceKey}},
        {"isolated: nothing when the key step is done",
         rec("E", "W", {Step::removeNEPreferences, Step::clearLocalSession}), Scope::isolated("V"), {}},
        {"vault ids compare exactly", rec("E", "v"), Scope::isolated("V"), {Step::removeDeviceKey}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PendingLocalLogoutSteps::plan(c.record, c.scope), c.planned) << c.name;
}

// The configuration removal runs once for the records that owe it, here E1 alone. Device keys go
// record by record, each marked before the next is tried. The session is cleared once for both
// records and marked in one call, after the two checks that follow the clearing.
TEST_F(PendingLocalLogoutStepsTest, teardownRunsThePhasesInOrderAndEmptiesTheLedger) {
    EngineRig rig;
    rig.ledger = {rec("E1", "V1"), rec("E2", "V2", {Step::removeDeviceKey, Step::clearLocalSession})};
    run(rig, Scope::teardown());
    EXPECT_EQ(rig.calls, QStringList({"removeNEPreferences", "markDone removeNEPreferences E1", "removeDeviceKey V1",
                                      "markDone removeDeviceKey E1", "removeDeviceKey V2", "markDone removeDeviceKey E2",
                                      "clearLocalSession", "veskIdPresent", "accountKeyAbsent",
                                      "markDone clearLocalSession E1,E2"}));
    EXPECT_TRUE(rig.ledger.isEmpty());
    // One load serves the whole run; later phases work from that first list.
    EXPECT_EQ(rig.loads, 1);
}

// The removal is tried once for both records, so one failure keeps the step in both. E1 still gets
// through its other two steps and ends up owing only the failed one.
TEST_F(PendingLocalLogoutStepsTest, failedConfigurationRemovalStaysAndLaterPhasesStillRun) {
    EngineRig rig;
    rig.neAnswer = false;
    rig.ledger = {rec("E1", "V1"), rec("E2", "V2", {Step::removeNEPreferences})};
    run(rig, Scope::teardown());
    // Only the first two entries are compared: the failure is reported and no markDone may come
    // between it and the attempt.
    EXPECT_EQ(rig.calls.mid(0, 2), QStringList({"removeNEPreferences", "failure removeNEPreferences"}));
    EXPECT_TRUE(rig.calls.contains("markDone clearLocalSession E1"));
    ASSERT_EQ(rig.ledger.size(), 2);
    EXPECT_EQ(rig.ledger[0].steps, QSet<Step>{Step::removeNEPreferences});
    EXPECT_EQ(rig.ledger[1].steps, QSet<Step>{Step::removeNEPreferences});
}

// One record per outcome, and none of them stops the next. Deferred and failed both keep the
// record but are reported through different hooks. E4 has an empty vault, so there is no key to
// remove and the step is marked done without calling removeDeviceKey.
TEST_F(PendingLocalLogoutStepsTest, deviceKeyOutcomesPerRecord) {
    EngineRig rig;
    rig.keyAnswers = {{"V1", SecretEntryRemoval::deferred}, {"V2", SecretEntryRemoval::failed}};
    rig.ledger = {rec("E1", "V1", {Step::removeDeviceKey}), rec("E2", "V2", {Step::removeDeviceKey}),
                  rec("E3", "V3", {Step::removeDeviceKey}), rec("E4", QString(), {Step::removeDeviceKey})};
    run(rig, Scope::teardown());
    EXPECT_EQ(rig.calls, QStringList({"removeDeviceKey V1", "deferred removeDeviceKey", "removeDeviceKey V2",
                                      "failure removeDeviceKey", "removeDeviceKey V3", "markDone removeDeviceKey E3",
                                      "markDone removeDeviceKey E4"}));
    ASSERT_EQ(rig.ledger.size(), 2);
    EXPECT_EQ(rig.ledger[0].epoch, "E1");
    EXPECT_EQ(rig.ledger[1].epoch, "E2");
}

// Calling clearLocalSession isn't proof enough: the step counts as done only if no vault id is
// left and the account key is absent. If either check fails, both records stay and the failure is
// reported.
TEST_F(PendingLocalLogoutStepsTest, localSessionCountsOnlyWhenVaultAndKeyAreGone) {
    struct Case {
        bool veskLeft, keyAbsent, done;
    };
    for (const Case c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
        EngineRig rig;
        rig.veskLeft = c.veskLeft;
        rig.keyAbsent = c.keyAbsent;
        rig.ledger = {rec("E1", "V1", {Step::clearLocalSession}), rec("E2", "V2", {Step::clearLocalSession})};
        run(rig, Scope::teardown());
        // Once for the run, not once per record, although two records owe the step.
        EXPECT_EQ(rig.calls.count("clearLocalSession"), 1);
        EXPECT_EQ(rig.ledger.isEmpty(), c.done) << c.veskLeft << c.keyAbsent;
        EXPECT_EQ(rig.calls.contains("failure clearLocalSession"), !c.done);
    }
}

// The scope protects the vault V. E1 names it and is left whole, E2 names another vault and loses
// its key, and E3 has no vault, so its step is marked without a removal call.
TEST_F(PendingLocalLogoutStepsTest, isolatedRunTouchesOnlyOtherVaultsKeys) {
    EngineRig rig;
    rig.ledger = {rec("E1", "V"), rec("E2", "W"), rec("E3", std::nullopt)};
    run(rig, Scope::isolated("V"));
    EXPECT_EQ(rig.calls, QStringList({"removeDeviceKey W", "markDone removeDeviceKey E2", "markDone removeDeviceKey E3"}));
    ASSERT_EQ(rig.ledger.size(), 3);
    EXPECT_EQ(rig.ledger[0].steps, allSteps);
    // Only the key step is settled; the other two wait for a teardown run.
    EXPECT_EQ(rig.ledger[1].steps, QSet<Step>({Step::removeNEPreferences, Step::clearLocalSession}));
}

// Two ways to have nothing to do: a record whose scope names no vault, and an empty ledger. In
// neither may a removal or a check be called.
TEST_F(PendingLocalLogoutStepsTest, nothingPlannedCallsNoHook) {
    EngineRig rig;
    rig.ledger = {rec("E1", "V")};
    run(rig, Scope::isolated(std::nullopt));
    EXPECT_TRUE(rig.calls.isEmpty());
    EngineRig empty;
    run(empty, Scope::teardown());
    EXPECT_TRUE(empty.calls.isEmpty());
}

// ------------------------------------------------------------ resume flow

struct FlowRig {
    // While this is true the flow must stop before it even loads the ledger.
    bool barrier = false;
    QList<PendingLocalLogoutRecord> ledger;
    // restored is the vault id of the running session; the other three are what storage holds.
    std::optional<QString> restored, epoch, vesk, app;
    QStringList calls;

    // Only the load and the two run hooks are logged. Reading the barrier or an id leaves no
    // entry, so the expected lists do not depend on how often those are read.
    PendingLogoutResumeFlow flow() {
        PendingLogoutResumeFlow f;
        f.barrierInProgress = [this] { return barrier; };
        f.loadLedger = [this] {
            calls << "load";
            return ledger;
        };
        f.restoredVeskId = [this] { return restored; };
        f.persistedEpoch = [this] { return epoch; };
        f.persistedVeskId = [this] { return vesk; };
        f.persistedAppId = [this] { return app; };
        // The placeholder keeps an absent vault visible in the log, where an empty string would
        // look the same as an empty vault id.
        f.runIsolated = [this](const std::optional<QString> &v) { calls << "isolated " + v.value_or("<none>"); };
        f.runTeardown = [this](bool flag) { calls << QStringLiteral("teardown %1").arg(flag); };
        return f;
    }
};

// The checks apply in this order. A running barrier or an empty ledger ends the flow without a
// scope. A non-empty restored vault gives an isolated run around it. A missing stored epoch, or
// one the ledger names, gives teardown. Otherwise a stored vault or app id belongs to a later
// session and is protected: ledger E, stored epoch E2 and vault W give isolated W. With both ids
// empty it is teardown again.
TEST_F(PendingLocalLogoutStepsTest, resumeDecisions) {
    const std::optional<QString> none;
    struct Case {
        const char *name;
        bool barrier;
        QList<PendingLocalLogoutRecord> ledger;
        std::optional<QString> restored, epoch, vesk, app;
        // Empty when nothing was run, which differs from an isolated scope without a vault.
        std::optional<Scope> result;
        // The number after "teardown" is the flag passed along: 1 if at least one record still
        // owes removeNEPreferences, otherwise 0.
        QStringList calls;
    };
    const QList<Case> cases{
        {"a running clean-up covers the ledger", true, {rec("E", "V")}, none, none, none, none, std::nullopt, {}},
        {"empty ledger", false, {}, none, none, none, none, std::nullopt, {"load"}},
        {"signed in: isolated around that vault", false, {rec("E", "V")}, "V", "E2", "V", "A",
         Scope::isolated("V"), {"load", "isolated V"}},
        {"signed in with an empty vault id counts as not signed in", false, {rec("E", "V")}, QString(), none, "V",
         "A", Scope::teardown(), {"load", "teardown 1"}},
        {"no stored epoch: teardown even with a stored identity", false, {rec("E", "V")}, none, none, "V", "A",
         Scope::teardown(), {"load", "teardown 1"}},
        {"stored epoch in the ledger: teardown", false, {rec("E", "V")}, none, "E", "V", "A", Scope::teardown(),
         {"load", "teardown 1"}},
        {"a later session's stored identity is protected", false, {rec("E", "V")}, none, "E2", "W", "A",
         Scope::isolated("W"), {"load", "isolated W"}},
        {"stored app id only: isolated without vault", false, {rec("E", "V")}, none, "E2", none, "A",
         Scope::isolated(std::nullopt), {"load", "isolated <none>"}},
        {"stored ids empty: teardown", false, {rec("E", "V")}, none, "E2", QString(), QString(), Scope::teardown(),
         {"load", "teardown 1"}},
        {"teardown flag off when no record owes the configurations", false,
         {rec("E", "V", {Step::removeDeviceKey}), rec("F", "W", {Step::clearLocalSession})}, none, none, none, none,
         Scope::teardown(), {"load", "teardown 0"}},
        {"teardown flag on when any record owes them", false,
         {rec("E", "V", {Step::removeDeviceKey}), rec("F", "W", {Step::removeNEPreferences})}, none, none, none, none,
         Scope::teardown(), {"load", "teardown 1"}},
    };
    for (const Case &c : cases) {
        FlowRig rig;
        rig.barrier = c.barrier;
        rig.ledger = c.ledger;
        rig.restored = c.restored;
        rig.epoch = c.epoch;
        rig.vesk = c.vesk;
        rig.app = c.app;
        // The returned scope and the logged call are checked separately, since the flow could
        // report one decision and run another.
        EXPECT_EQ(rig.flow().run(), c.result) << c.name;
        EXPECT_EQ(rig.calls, c.calls) << c.name;
    }
}

} // namespace
} // namespace tovi
