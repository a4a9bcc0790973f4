/*
 * Exercises the ledger of unfinished local logouts against storage held in plain variables. Each
 * storage test seeds bytes or records, goes through load, persist, markDone or
 * recordPendingLocalLogout, and then inspects what was stored and reported. The static markDone
 * and recordPendingLocalLogout work on the stored ledger through the hooks, so a ledger object
 * that a test already holds does not see their changes and has to be loaded again. Content that
 * can't be read moves to an "unreadable" array on the next write, tagged with an epoch that
 * decides how long it stays.
 */
#include "app/PendingLocalLogoutLedger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

using Step = PendingLocalLogoutStep;

// The stored key, epoch and reports of one test.
struct Store {
    // An empty optional means the key does not exist, which the tests tell apart from a key that
    // holds an unreadable document.
    std::optional<QByteArray> bytes;
    std::optional<QString> epoch;
    QStringList reports;
    int writes = 0;
    // Counts generated epochs, so a test can tell a reused stored epoch from a new one.
    int made = 0;

    // The lambdas capture this, so the store must outlive the hooks. Each call hands out a new set
    // over the same fields, which is why repeated s.hooks() calls behave like one lasting storage.
    PendingLogoutStorageHooks hooks() {
        return {[this] { return bytes; },
                [this](const std::optional<QByteArray> &b) {
                    bytes = b;
                    ++writes;
                },
                [this] { return epoch; }, [this](const std::optional<QString> &e) { epoch = e; },
                [this] {
                    // Incremented before use, so the first epoch ends in 000000000001: the number
                    // is zero-padded to twelve decimal digits to fill the last UUID group.
                    ++made;
                    return QStringLiteral("00000000-0000-4000-8000-%1").arg(made, 12, 10, QLatin1Char('0'));
                },
                [this](const QString &m) { reports << m; }};
    }
    // With the key absent this parses an empty array and ends in an empty object, so lookups give
    // empty values and an expectation fails instead of the test crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(bytes.value_or(QByteArray())).object(); }
};

const QSet<Step> allSteps{Step::removeNEPreferences, Step::removeDeviceKey, Step::clearLocalSession};

// The raw strings are what the stored document contains, so changing one would turn steps already
// on disk into unknown ones.
TEST(PendingLogoutSteps, rawValuesAndOrder) {
    EXPECT_EQ(rawValue(Step::removeNEPreferences), "removeNEPreferences");
    EXPECT_EQ(rawValue(Step::removeDeviceKey), "removeDeviceKey");
    EXPECT_EQ(rawValue(Step::clearLocalSession), "clearLocalSession");
    EXPECT_EQ(pendingLocalLogoutStepFromRaw("removeDeviceKey"), Step::removeDeviceKey);
    // Matching is case-sensitive: a different first letter is already no known step.
    EXPECT_FALSE(pendingLocalLogoutStepFromRaw("RemoveDeviceKey"));
    EXPECT_EQ(allPendingLocalLogoutSteps(),
              (QList<Step>{Step::removeNEPreferences, Step::removeDeviceKey, Step::clearLocalSession}));
}

TEST(PendingLogoutLedger, absentKeyReadsEmptyWithoutReport) {
    Store s;
    auto l = PendingLocalLogoutLedger::load(s.hooks());
    EXPECT_TRUE(l.isEmpty());
    EXPECT_FALSE(l.contains(QStringLiteral("E")));
    EXPECT_FALSE(l.mayContain(QStringLiteral("E")));
    EXPECT_TRUE(s.reports.isEmpty());
    // Marking a step in a ledger that does not exist must not create the key.
    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {"E"}, s.hooks());
    EXPECT_FALSE(s.bytes.has_value());
}

TEST(PendingLogoutLedger, roundTripKeepsOrderVaultAndSteps) {
    Store s;
    PendingLocalLogoutLedger l;
    l.record("A", QStringLiteral("vault-a"));
    l.record("B", std::nullopt);
    l.persist(s.hooks());
    const auto back = PendingLocalLogoutLedger::load(s.hooks());
    ASSERT_EQ(back.records.size(), 2);
    EXPECT_EQ(back.records[0], (PendingLocalLogoutRecord{"A", QStringLiteral("vault-a"), allSteps, {}}));
    EXPECT_EQ(back.records[1], (PendingLocalLogoutRecord{"B", std::nullopt, allSteps, {}}));
    // A missing vault is written by leaving the member out, not as null, although the reader
    // accepts null as well.
    EXPECT_FALSE(s.json()["records"].toArray()[1].toObject().contains("veskId"));
    EXPECT_TRUE(s.reports.isEmpty());
}

// These documents differ from what persist writes but are still valid, so none may cause a report.
// A repeated step collapses in the set, a null veskId reads as absent, an empty veskId stays an
// empty string, and extra members are ignored.
TEST(PendingLogoutLedger, readsLenientFormsOfValidDocuments) {
    struct Case {
        const char *json;
        std::optional<QString> vesk;
        QSet<Step> steps;
    } cases[] = {
        {R"({"records":[{"epoch":"E","steps":["removeDeviceKey","removeDeviceKey"]}]})", std::nullopt,
         {Step::removeDeviceKey}},
        {R"({"records":[{"epoch":"E","veskId":null,"steps":[]}]})", std::nullopt, {}},
        {R"({"records":[{"steps":["clearLocalSession"],"extra":1,"epoch":"E","veskId":""}],"x":2})", QString(""),
         {Step::clearLocalSession}},
    };
    for (const auto &c : cases) {
        Store s;
        s.bytes = QByteArray(c.json);
        auto l = PendingLocalLogoutLedger::load(s.hooks());
        ASSERT_EQ(l.records.size(), 1) << c.json;
        EXPECT_EQ(l.records[0].veskId, c.vesk) << c.json;
        EXPECT_EQ(l.records[0].steps, c.steps) << c.json;
        EXPECT_TRUE(s.reports.isEmpty()) << c.json;
    }
}

TEST(PendingLogoutLedger, unknownStepKeepsRecordAndSurvivesRoundTrip) {
    Store s;
    s.bytes = QByteArray(R"({"records":[{"epoch":"E","veskId":"v","steps":["removeDeviceKey","wipeCaches"]},)"
                         R"({"epoch":"F","steps":["clearLocalSession"]}]})");
    auto l = PendingLocalLogoutLedger::load(s.hooks());
    // Loading only flags that the stored form should be rewritten; the report comes with the write
    // that markDone does below.
    EXPECT_TRUE(l.wantsRewrite());
    ASSERT_EQ(l.records.size(), 2);
    EXPECT_EQ(l.records[0].steps, QSet<Step>{Step::removeDeviceKey});
    EXPECT_EQ(l.records[0].unknownSteps, QSet<QString>{"wipeCaches"});
    EXPECT_TRUE(l.contains(QStringLiteral("E")));

    // Finishing the known step leaves the record: the unknown one is still owed.
    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {"E"}, s.hooks());
    // Exactly one report, although the document was loaded twice by now: once directly and once
    // inside markDone.
    EXPECT_EQ(s.reports, QStringList{"Pending logout record unreadable"});
    auto after = PendingLocalLogoutLedger::load(s.hooks());
    ASSERT_EQ(after.records.size(), 2);
    // No known step is left, yet the record must survive with its vault, because removal requires
    // the unknown steps to be empty too.
    EXPECT_TRUE(after.records[0].steps.isEmpty());
    EXPECT_EQ(after.records[0].unknownSteps, QSet<QString>{"wipeCaches"});
    EXPECT_EQ(after.records[0].veskId, QStringLiteral("v"));
    EXPECT_EQ(after.records[1].epoch, "F");
}

// The first record has a string where the steps array belongs, so it can't become a record, but
// its epoch is still legible. The second record is sound and must stay usable beside it.
TEST(PendingLogoutLedger, unreadableRecordIsKeptAndBlocksItsEpoch) {
    Store s;
    s.bytes = QByteArray(R"({"records":[{"epoch":"E","steps":"removeDeviceKey"},)"
                         R"({"epoch":"F","veskId":"v","steps":["removeDeviceKey","clearLocalSession"]}]})");
    auto l = PendingLocalLogoutLedger::load(s.hooks());
    ASSERT_EQ(l.records.size(), 1);
    EXPECT_EQ(l.records[0].epoch, "F");
    // The two queries differ on purpose here: contains looks for a readable record, while
    // mayContain also counts unreadable parts. E is therefore "not contained" but "possibly
    // contained", and G is neither, since the unreadable part names another epoch.
    EXPECT_FALSE(l.contains(QStringLiteral("E")));
    EXPECT_TRUE(l.mayContain(QStringLiteral("E")));
    EXPECT_FALSE(l.mayContain(QStringLiteral("G")));

    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {"F"}, s.hooks());
    EXPECT_EQ(s.reports, QStringList{"Pending logout record unreadable"});
    const QJsonArray recs = s.json()["records"].toArray();
    ASSERT_EQ(recs.size(), 1);
    EXPECT_EQ(recs[0].toObject()["steps"].toArray(), QJsonArray{"clearLocalSession"});
    // Kept verbatim, tagged with the session it names.
    const QJsonArray kept = s.json()["unreadable"].toArray();
    ASSERT_EQ(kept.size(), 1);
    // A record that was valid JSON is kept as JSON under "data"; a document that could not be
    // parsed at all is kept as base64 text instead.
    EXPECT_EQ(kept[0].toObject()["data"].toObject()["steps"].toString(), "removeDeviceKey");
    EXPECT_EQ(kept[0].toObject()["epoch"].toString(), "E");
    EXPECT_TRUE(PendingLocalLogoutLedger::load(s.hooks()).mayContain(QStringLiteral("E")));
}

// Follows an unreadable part through its whole life: found, written once with a report, quiet on
// later loads, and dropped when the stored epoch has moved on. The three cases reach the same
// epoch in two ways: one part names OLD itself, the other two have no epoch and take the stored
// one.
TEST(PendingLogoutLedger, unreadablePartsAreReportedOnceAndGoWhenTheirSessionIsOver) {
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    const QList<Case> cases = {
        {"whole document", "{not json"},
        {"record with its epoch", R"({"records":[{"epoch":"OLD","steps":"removeDeviceKey"}]})"},
        {"record without an epoch", R"({"records":[{"steps":[]}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        s.epoch = QStringLiteral("OLD");
        s.bytes = c.bytes;
        EXPECT_TRUE(PendingLocalLogoutLedger::load(s.hooks()).wantsRewrite());
        // An empty epoch list touches no record, but the call still writes the pending rewrite,
        // which moves the part to its kept form and reports it.
        PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {}, s.hooks()); // keeps it
        EXPECT_EQ(s.reports.size(), 1);

        // Kept: no more reports, and it stays while its session is the stored one.
        for (int i = 0; i < 3; ++i) {
            const auto l = PendingLocalLogoutLedger::load(s.hooks());
            EXPECT_FALSE(l.wantsRewrite());
            EXPECT_TRUE(l.mayContain(QStringLiteral("OLD")));
            PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {}, s.hooks());
        }
        EXPECT_EQ(s.reports.size(), 1);
        ASSERT_TRUE(s.bytes.has_value());

        // A newer session is stored: the part goes, and with it the key.
        s.epoch = QStringLiteral("NEW");
        // The load compares the kept part's epoch with the stored one. OLD is no longer stored and
        // no readable record names it, so the part is left out and a rewrite is wanted to make
        // that last.
        const auto l = PendingLocalLogoutLedger::load(s.hooks());
        EXPECT_TRUE(l.wantsRewrite());
        EXPECT_FALSE(l.mayContain(QStringLiteral("OLD")));
        l.persist(s.hooks());
        // Persisting a ledger with nothing left in it removes the key instead of storing an empty
        // document.
        EXPECT_FALSE(s.bytes.has_value());
        EXPECT_EQ(s.reports.size(), 1);
    }
}

// Two records share the epoch OLD, one unreadable and one sound. As long as the sound one is
// pending, the kept part must stay even though the stored epoch is already NEW.
TEST(PendingLogoutLedger, keptPartStaysWhileAReadableRecordNamesItsSession) {
    Store s;
    s.epoch = QStringLiteral("OLD");
    s.bytes = QByteArray(R"({"records":[{"epoch":"OLD","steps":"bad"},{"epoch":"OLD","steps":["removeDeviceKey"]}]})");
    // Writes the bad record into its kept form while OLD is still the stored epoch; this gives the
    // single report checked at the end.
    PendingLocalLogoutLedger::load(s.hooks()).persist(s.hooks());
    s.epoch = QStringLiteral("NEW");
    EXPECT_EQ(PendingLocalLogoutLedger::load(s.hooks()).carried.size(), 1);
    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {"OLD"}, s.hooks());
    // The readable record is done; the next load lets the kept part go.
    EXPECT_TRUE(PendingLocalLogoutLedger::load(s.hooks()).isEmpty());
    // The load above dropped the part only in memory. This call names no epoch and serves to write
    // the now empty ledger, which removes the key.
    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {}, s.hooks());
    EXPECT_FALSE(s.bytes.has_value());
    EXPECT_EQ(s.reports.size(), 1);
}

// Unlike an unreadable part, a record with an unknown step does not expire: its epoch OLD differs
// from the stored NEW from the start, and it still stays.
TEST(PendingLogoutLedger, unknownStepsAreReportedOnceButNeverDropped) {
    Store s;
    s.epoch = QStringLiteral("NEW");
    s.bytes = QByteArray(R"({"records":[{"epoch":"OLD","steps":["wipeCaches"]}]})");
    PendingLocalLogoutLedger::load(s.hooks()).persist(s.hooks());
    for (int i = 0; i < 2; ++i) {
        const auto l = PendingLocalLogoutLedger::load(s.hooks());
        ASSERT_EQ(l.records.size(), 1);
        EXPECT_EQ(l.records[0].unknownSteps, QSet<QString>{"wipeCaches"});
        // The record doesn't owe this step, so the call leaves it as it is and must not report the
        // unknown step again.
        PendingLocalLogoutLedger::markDone(Step::removeNEPreferences, {"OLD"}, s.hooks());
    }
    EXPECT_EQ(s.reports, QStringList{"Pending logout record unreadable"});
}

// Runs the same check through both writers, recording and markDone, since either could otherwise
// replace the document it failed to parse.
TEST(PendingLogoutLedger, unreadableDocumentIsNeverErased) {
    const QByteArray garbage("{not json");
    for (bool viaRecording : {false, true}) {
        Store s;
        s.bytes = garbage;
        s.epoch = QStringLiteral("OLD");
        auto l = PendingLocalLogoutLedger::load(s.hooks());
        EXPECT_TRUE(l.records.isEmpty());
        // Fresh from storage it may cover any session.
        EXPECT_TRUE(l.mayContain(QStringLiteral("ANY")));
        EXPECT_EQ(s.bytes, garbage); // reading leaves it alone

        if (viaRecording)
            recordPendingLocalLogout(QStringLiteral("v"), s.hooks());
        else
            PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {"OLD"}, s.hooks());
        ASSERT_TRUE(s.bytes.has_value());
        const QJsonArray carried = s.json()["unreadable"].toArray();
        ASSERT_EQ(carried.size(), 1);
        // Arbitrary bytes can't be embedded in JSON as they are, so the decoded base64 must equal
        // the original byte for byte.
        EXPECT_EQ(QByteArray::fromBase64(carried[0].toObject()["data"].toString().toLatin1()), garbage);
        EXPECT_EQ(carried[0].toObject()["epoch"].toString(), "OLD");

        // Once written, it covers the session that was stored then, not later ones.
        auto again = PendingLocalLogoutLedger::load(s.hooks());
        EXPECT_TRUE(again.mayContain(QStringLiteral("OLD")));
        EXPECT_FALSE(again.mayContain(QStringLiteral("NEW")));
        // Recording adds one readable record, for the stored epoch OLD; markDone adds none.
        EXPECT_EQ(again.records.size(), viaRecording ? 1 : 0);
        // And it keeps riding along on later writes.
        PendingLocalLogoutLedger::markDone(Step::removeNEPreferences, {"OLD"}, s.hooks());
        EXPECT_EQ(s.json()["unreadable"].toArray().size(), 1);
    }
}

// Each document breaks one expectation: the top level is no object, "records" is missing or no
// array, the epoch is missing or a number, the vault is a number, a step is a number, or a record
// is no object. A step of the wrong type spoils its record, whereas an unknown step name does not.
TEST(PendingLogoutLedger, unreadableShapesAreReported) {
    for (const char *json : {"[]", "{}", R"({"records":{}})", R"({"records":[{"steps":[]}]})",
                             R"({"records":[{"epoch":1,"steps":[]}]})", R"({"records":[{"epoch":"E","veskId":3,"steps":[]}]})",
                             R"({"records":[{"epoch":"E","steps":[1]}]})", R"({"records":[7]})"}) {
        Store s;
        s.bytes = QByteArray(json);
        auto l = PendingLocalLogoutLedger::load(s.hooks());
        EXPECT_TRUE(l.records.isEmpty()) << json;
        EXPECT_TRUE(l.hasUnreadableParts()) << json;
        l.persist(s.hooks());
        EXPECT_EQ(s.reports, QStringList{"Pending logout record unreadable"}) << json;
    }
}

// Recording an epoch twice must merge into one record, so a repeated logout owes every step again.
// The vault is filled in while it is absent and then stays: absent, "first", and "second" is
// ignored.
TEST(PendingLogoutLedger, recordAddsStepsAndKeepsFirstVault) {
    PendingLocalLogoutLedger l;
    l.record("E", std::nullopt);
    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {}, {}); // no hooks: harmless
    // Drops two steps by hand so that the next record call has something to add back.
    l.records[0].steps = {Step::clearLocalSession};
    l.record("E", QStringLiteral("first"));
    l.record("E", QStringLiteral("second"));
    ASSERT_EQ(l.records.size(), 1);
    EXPECT_EQ(l.records[0].steps, allSteps);
    EXPECT_EQ(l.records[0].veskId, QStringLiteral("first"));
    // An absent epoch matches no record, even in a ledger that has one.
    EXPECT_FALSE(l.contains(std::nullopt));
}

TEST(PendingLogoutLedger, markDoneTouchesOnlyNamedRecordsAndRemovesEmptyOnes) {
    Store s;
    PendingLocalLogoutLedger l;
    l.records = {{"A", std::nullopt, {Step::removeDeviceKey}, {}},
                 {"B", QStringLiteral("v"), {Step::removeDeviceKey, Step::clearLocalSession}, {}}};
    l.persist(s.hooks());

    // X names no record and is skipped. A owes the same step but isn't named, so it must keep it.
    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {"X", "B"}, s.hooks());
    auto mid = PendingLocalLogoutLedger::load(s.hooks());
    ASSERT_EQ(mid.records.size(), 2);
    EXPECT_EQ(mid.records[0].steps, QSet<Step>{Step::removeDeviceKey});
    EXPECT_EQ(mid.records[1].steps, QSet<Step>{Step::clearLocalSession});

    PendingLocalLogoutLedger::markDone(Step::removeDeviceKey, {"A"}, s.hooks());
    PendingLocalLogoutLedger::markDone(Step::clearLocalSession, {"B"}, s.hooks());
    // Each call emptied one record; with the last one gone the key goes too.
    EXPECT_FALSE(s.bytes.has_value());
}

// markDone works on the stored ledger, not on a caller's copy. Writing back an older copy would
// lose the logout recorded in between.
TEST(PendingLogoutLedger, markDoneReloadsSoLaterRecordsSurvive) {
    Store s;
    recordPendingLocalLogout(std::nullopt, s.hooks());
    const QString first = *s.epoch;
    // Someone records another logout after our caller loaded its copy.
    s.epoch = QStringLiteral("SECOND");
    // An epoch is already stored, so recording uses SECOND instead of generating one, which gives
    // a second record.
    recordPendingLocalLogout(QStringLiteral("v2"), s.hooks());
    PendingLocalLogoutLedger::markDone(Step::removeNEPreferences, {first}, s.hooks());
    auto l = PendingLocalLogoutLedger::load(s.hooks());
    ASSERT_EQ(l.records.size(), 2);
    EXPECT_EQ(l.records[1].epoch, "SECOND");
    EXPECT_EQ(l.records[1].steps, allSteps);
}

// The return value holds the ledger bytes and epoch as they were before the call, both empty on
// the first logout. A second logout under the same epoch generates no new one and joins the
// existing record.
TEST(PendingLogoutLedger, recordingCreatesEpochAndHandsBackPrevious) {
    Store s;
    auto prev = recordPendingLocalLogout(QStringLiteral("v"), s.hooks());
    EXPECT_FALSE(prev.previousLedger.has_value());
    EXPECT_FALSE(prev.previousEpoch.has_value());
    ASSERT_TRUE(s.epoch.has_value());
    EXPECT_EQ(s.made, 1);
    auto l = PendingLocalLogoutLedger::load(s.hooks());
    EXPECT_TRUE(l.contains(s.epoch));

    const auto bytesBefore = s.bytes;
    const auto epochBefore = s.epoch;
    auto prev2 = recordPendingLocalLogout(QStringLiteral("other"), s.hooks());
    EXPECT_EQ(prev2.previousLedger, bytesBefore);
    EXPECT_EQ(prev2.previousEpoch, epochBefore);
    EXPECT_EQ(s.made, 1);
    EXPECT_EQ(PendingLocalLogoutLedger::load(s.hooks()).records.size(), 1);
}

// The 36 characters are 32 hex digits and four hyphens, without braces. Upper case matters because
// a string comparison of epochs would treat another case as a different session.
TEST(SessionEpoch, isUpperCaseCanonicalUuid) {
    const QString e = makeSessionEpoch();
    EXPECT_EQ(e.size(), 36);
    EXPECT_EQ(e, e.toUpper());
    EXPECT_FALSE(QUuid::fromString(e).isNull());
    EXPECT_NE(e, makeSessionEpoch());
}

} // namespace
} // namespace tovi
