/*
 * Drives the two-factor service with scripted dependencies and a manual clock, so listings,
 * pushes, polls and timeouts run without a network. Companion holds the scripted state, and its
 * deps() wraps that state in the callbacks the service uses; a test changes the fields, advances
 * the clock and reads back entries, request counters and log lines. The first group covers the
 * list: merging, gating, locked titles and account key recovery. The second covers codes, which
 * may arrive in the first reply, by push or by polling. After advancing time or delivering a push,
 * tests call settle() so that resumed coroutines can finish before the checks.
 */
#include "CompanionTest.h"

#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/WsMgr.h"
#include "companion/services/QV2FASvc.h"

#include <QCoreApplication>
#include <deque>
#include <qcoro/qcorotask.h>

namespace tovi::test {
namespace {

using Reply = QV2FASvc::Deps::Reply;
using Failure = QV2FASvc::Deps::Failure;

// The companion, account key and socket as the service sees them, scripted.
struct Companion {
    // Without this capability the service resets its list and ends a running fetch, so tests clear
    // the set to simulate lost access.
    QSet<QString> caps{QStringLiteral("ap")};
    // Stands for the current session. Raising it while a request or a wait is under way must make
    // the service discard the outcome.
    qint64 generation = 1;
    bool keyAvailable = true;
    WsState ws = WsState::disconnected;
    bool shouldReconnect = false;
    int connects = 0, disconnects = 0;
    std::optional<QString> connectsUpAfterChecks; // unused marker
    // A negative value means that connecting never succeeds; 0 brings the socket up through a
    // zero-delay timer.
    int upAfterSeconds = -1;                       // socket comes up this long after connect
    QStringList listRequests; // "-" for a full listing
    // Consumed from the front, one per listing request. Once it is empty, a listing gets an empty
    // map, which counts as a reply without entries and not as a failure.
    std::deque<Reply> listReplies;
    int actionRequests = 0;
    std::function<Reply(int)> onAction = [](int) { return Reply(MsgValue::Map{{"status", "pending"}}); };
    QList<bool> ensureCalls;
    AccountKeyEnsureResult ensureResult = AccountKeyEnsureResult::present;
    std::function<void()> onEnsure;

    // The callbacks capture this object and the clock by reference, so both must outlive a service
    // built from them. They read the fields at call time, which lets a test change the state after
    // the service exists.
    QV2FASvc::Deps deps(ManualClock &clock) {
        QV2FASvc::Deps d;
        d.fileList = [this](std::optional<QString> v) -> QCoro::Task<Reply> {
            listRequests.append(v ? *v : QStringLiteral("-"));
            Reply r = MsgValue::Map{};
            if (!listReplies.empty()) {
                r = listReplies.front();
                listReplies.pop_front();
            }
            co_return r;
        };
        d.action = [this](QString act, MsgValue::Map params) -> QCoro::Task<Reply> {
            EXPECT_EQ(act, "file_req_enc_data");
            EXPECT_EQ(params, (MsgValue::Map{{"ids", MsgValue::List{"f1"}}}));
            // The counter is raised before the call, so the handler sees 1 for the first request
            // and 2 for the first poll.
            co_return onAction(++actionRequests);
        };
        d.capabilities = [this] { return caps; };
        d.sessionGeneration = [this] { return generation; };
        d.hasNumericId = [] { return true; };
        d.accountKeyAvailable = [this] { return keyAvailable; };
        d.decryptWithAccountKey = [](const QByteArray &b) -> std::optional<QByteArray> {
            if (!b.startsWith("AK:"))
                return std::nullopt;
            return b.mid(3);
        };
        d.ensureAccountKey = [this](bool force) -> QCoro::Task<AccountKeyEnsureResult> {
            // Records the force flag: false when the key is merely absent, true when a key is
            // present but failed to decrypt an entry.
            ensureCalls.append(force);
            // Runs before the result is returned, so a key that the hook makes available is
            // already there when the service resumes.
            if (onEnsure)
                onEnsure();
            co_return ensureResult;
        };
        d.wsState = [this] { return ws; };
        d.wsConnect = [this, &clock] {
            ++connects;
            // Connecting returns at once and the state changes only when the clock reaches the
            // timer, so a test decides how long the service sees a socket that is still down.
            if (upAfterSeconds >= 0)
                clock.after(upAfterSeconds, [this] { ws = WsState::connected; });
        };
        d.wsDisconnect = [this] {
            ++disconnects;
            ws = WsState::disconnected;
        };
        d.wsShouldReconnect = [this] { return shouldReconnect; };
        return d;
    }
};

// Builds a title as the companion packs it: a map with the label under "l" and, if given, the
// issuer under "i".
QByteArray title(const QString &label, std::optional<QString> issuer = std::nullopt) {
    MsgValue::Map m{{"l", label}};
    if (issuer)
        m.insert("i", *issuer);
    return *Msgpck::pack(m);
}

MsgValue::Map item(const QString &id, MsgValue data, MsgValue::Map extra = {}) {
    MsgValue::Map m{{"id", id}, {"type", "2fa"}, {"data_plain", data}};
    // Extra fields are written last, so they can replace the defaults as well as add flags or a
    // status.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        m.insert(it.key(), it.value());
    return m;
}

using Outcome = std::optional<std::optional<QString>>;

// A fetch left running; `out` is set when it ends.
QCoro::Task<void> startFetch(QV2FASvc *svc, Outcome *out, CancellationToken token = {}) {
    // An empty outer optional in `out` means the fetch is still running; an outer value holding
    // nullopt means it ended without a code. Both pointers are used after suspension, so the
    // service and the outcome must outlive the task.
    auto task = svc->fetchCode(QStringLiteral("f1"), token);
    *out = co_await std::move(task);
}

QStringList labels(const QList<QV2FASvc::Entry> &entries) {
    QStringList out;
    for (const auto &e : entries)
        out.append(e.id + "=" + e.displayName());
    return out;
}

class QV2FASvcTest : public CompanionTest {
protected:
    Companion c;
    std::unique_ptr<QV2FASvc> svc;
    // The wall clock is fixed so that code expiry can be given relative to it. The service is
    // declared after the companion it refers to and is therefore destroyed first.
    void SetUp() override {
        CompanionTest::SetUp();
        clock().setNow(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
        svc = std::make_unique<QV2FASvc>(c.deps(clock()));
    }
    void refresh(bool force = true) { runTask(svc->refresh(force), clock()); }
    // Lets queued continuations run without moving the manual clock. Several passes are made
    // because one continuation may queue another.
    void settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    std::optional<QString> fetch() { return runTask(svc->fetchCode("f1"), clock(), 200); }
    static MsgValue::Map done(MsgValue code) { return {{"status", "done"}, {"totp_data", code}}; }
};

// ------------------------------------------------------------ the list

TEST_F(QV2FASvcTest, DisplayName) {
    EXPECT_EQ((QV2FASvc::Entry{"a", "Mail", "Example"}).displayName(), "Mail (Example)");
    // An empty issuer is treated like an absent one, so no empty brackets appear.
    EXPECT_EQ((QV2FASvc::Entry{"a", "Mail", ""}).displayName(), "Mail");
    EXPECT_EQ((QV2FASvc::Entry{"a", "Mail", std::nullopt}).displayName(), "Mail");
    EXPECT_EQ(QV2FASvc::lockedLabel("x").toUtf8(), QByteArray("\xF0\x9F\x94\x92 #x"));
}

TEST_F(QV2FASvcTest, FullListingReadsEveryTitleShape) {
    // With no key, the entry flagged "ak" can only be listed under its locked label.
    c.keyAvailable = false;
    c.ensureResult = AccountKeyEnsureResult::unavailable;
    // A title may be packed bytes or a plain map. A non-text issuer is dropped (b), and a missing
    // label or unreadable title falls back to the id (c, d, e). The note and the entry with a
    // numeric id are skipped, leaving seven. In a full listing the trashed entry stays, and
    // "deleted" has no effect on a.
    c.listReplies.push_back(MsgValue::Map{
        {"list_ver", 7},
        {"list",
         MsgValue::List{
             item("a", title("Mail", "Example")),
             item("b", MsgValue::Map{{"l", "Bank"}, {"i", 3}}),
             item("c", MsgValue::Map{{"i", "NoLabel"}}),
             item("d", 42),
             item("e", QByteArray("\xff")),
             MsgValue::Map{{"id", "note"}, {"type", "note"}},
             MsgValue::Map{{"id", 5}, {"type", "2fa"}},
             item("k", QByteArray("AK:x"), {{"flags", MsgValue::List{"ak"}}}),
             item("t", title("Trashed"), {{"status", "trash"}}),
         }},
        {"deleted", MsgValue::List{"a"}}});
    refresh();
    EXPECT_EQ(labels(svc->entries()),
              QStringList({"a=Mail (Example)", "b=Bank", "c=c (NoLabel)", "d=d", "e=e",
                           "k=" + QV2FASvc::lockedLabel("k"), "t=Trashed"}));
    EXPECT_EQ(svc->snapshot(), svc->entries());
    EXPECT_EQ(svc->listVer(), "7");
    EXPECT_TRUE(logged("[QV2FA] Refresh successful: 7 entries (diff=false)"));
    EXPECT_TRUE(logged("[QV2FA] Starting refresh, hasConnId=true"));
    settle();
    EXPECT_EQ(c.ensureCalls, QList<bool>{false}); // the key is asked for; nothing stored, no refetch
    EXPECT_EQ(c.listRequests.size(), 1);
}

TEST_F(QV2FASvcTest, IncrementalListingMergesTrashesAndDeletes) {
    c.listReplies.push_back(MsgValue::Map{
        {"list_ver", "v1"},
        {"list", MsgValue::List{item("a", title("A")), item("b", title("B")), item("c", title("C")), item("d", title("D"))}}});
    // Applied to a, b, c, d: d is deleted, b gets a new title, e is added, c leaves because its
    // type is now note, and a leaves because it is trashed. That gives b=B2 and e=E.
    c.listReplies.push_back(MsgValue::Map{
        {"list_ver", "v2"},
        {"deleted", MsgValue::List{"d"}},
        {"list", MsgValue::List{item("b", title("B2")), item("e", title("E")),
                                MsgValue::Map{{"id", "c"}, {"type", "note"}}, item("a", title("A"), {{"status", "trash"}})}}});
    refresh();
    EXPECT_EQ(svc->listVer(), QStringLiteral("v1"));
    refresh();
    // The first request has no version and so asks for everything; the second sends v1, which
    // makes its reply a set of changes to merge.
    EXPECT_EQ(c.listRequests, QStringList({"-", "v1"}));
    EXPECT_EQ(labels(svc->entries()), QStringList({"b=B2", "e=E"}));
    EXPECT_TRUE(logged("[QV2FA] Removing permanently deleted entries: 1"));
    EXPECT_TRUE(logged("[QV2FA] Removing trashed entries: 1"));
    EXPECT_TRUE(logged("[QV2FA] Refresh successful: 2 entries (diff=true)"));

    // Only deletions: published without a success line.
    c.listReplies.push_back(MsgValue::Map{{"list_ver", "v3"}, {"deleted", MsgValue::List{"b"}}});
    refresh();
    EXPECT_EQ(labels(svc->entries()), QStringList({"e=E"}));
    // The count stays at the two earlier refreshes, although the list has already lost b.
    EXPECT_EQ(loggedCount("[QV2FA] Refresh successful"), 2);
}

TEST_F(QV2FASvcTest, RefreshGateSuspensionAndSessionChange) {
    refresh(false);
    EXPECT_EQ(c.listRequests.size(), 1);
    // 59.9 s is still inside the gate and the further 0.1 s reaches exactly 60 s, which lets the
    // unforced refresh through.
    advance(59.9);
    refresh(false); // held off: a failed or empty refresh still counts
    EXPECT_EQ(c.listRequests.size(), 1);
    advance(0.1);
    refresh(false); // exactly 60 s
    EXPECT_EQ(c.listRequests.size(), 2);

    svc->_suspended = true;
    // Forcing skips the time gate but not the suspension.
    refresh();
    EXPECT_EQ(c.listRequests.size(), 2);
    svc->_suspended = false;

    // A reply from before a session change is dropped.
    QV2FASvc::Deps d = c.deps(clock());
    // The session changes while the listing is in flight: the generation is 1 when the refresh
    // starts and 2 when the reply arrives, so neither its entries nor its version may be stored.
    d.fileList = [this](std::optional<QString>) -> QCoro::Task<Reply> {
        c.generation = 2;
        co_return MsgValue::Map{{"list_ver", "x"}, {"list", MsgValue::List{item("a", title("A"))}}};
    };
    QV2FASvc other(d);
    runTask(other.refresh(true), clock());
    EXPECT_TRUE(other.entries().isEmpty());
    EXPECT_FALSE(other.listVer());
    EXPECT_TRUE(logged("[QV2FA] Discarding refresh result after session transition or change"));
}

TEST_F(QV2FASvcTest, MissingCapabilityResetsAndFailureKeepsList) {
    c.listReplies.push_back(MsgValue::Map{{"list_ver", "v1"}, {"list", MsgValue::List{item("a", title("A"))}}});
    refresh();
    // A failed request says nothing about the entries, so the known list survives. Losing the
    // capability, below, clears the list, its snapshot and the version together.
    c.listReplies.push_back(Failure{"http(500)"});
    refresh();
    EXPECT_TRUE(logged("[QV2FA] Refresh failed: http(500)"));
    EXPECT_EQ(svc->entries().size(), 1);

    c.caps.clear();
    refresh();
    EXPECT_TRUE(svc->entries().isEmpty());
    EXPECT_TRUE(svc->snapshot().isEmpty());
    EXPECT_FALSE(svc->listVer());
    EXPECT_TRUE(logged("[QV2FA] Session reset"));
}

TEST_F(QV2FASvcTest, StoredAccountKeyRefetchesInFull) {
    c.keyAvailable = false;
    c.ensureResult = AccountKeyEnsureResult::stored;
    // The key turns up during the ensure call, so the same reply that gave a locked entry the
    // first time can be decrypted the second time.
    c.onEnsure = [this] { c.keyAvailable = true; };
    const MsgValue::Map reply{{"list_ver", "v1"},
                              {"list", MsgValue::List{item("k", QByteArray("AK:") + title("Secret"), {{"flags", MsgValue::List{"ak"}}})}}};
    c.listReplies.push_back(reply);
    c.listReplies.push_back(reply);
    refresh();
    settle();
    EXPECT_EQ(c.ensureCalls, QList<bool>{false});
    // The refetch asks for a full listing although v1 is already held; changes since v1 need not
    // include the entry that is still locked.
    EXPECT_EQ(c.listRequests, QStringList({"-", "-"}));
    EXPECT_EQ(labels(svc->entries()), QStringList({"k=Secret"}));
}

TEST_F(QV2FASvcTest, DecryptFailureRefetchesTheKeyOncePerListVersion) {
    // The key is available here but does not fit the data, and fetching it again brings no new
    // one. Without a limit, each refresh would ask for it once more.
    c.ensureResult = AccountKeyEnsureResult::unchanged;
    const auto reply = [](const QString &ver) {
        return MsgValue::Map{{"list_ver", ver},
                             {"list", MsgValue::List{item("k", QByteArray("bad"), {{"flags", MsgValue::List{1, "ak"}}})}}};
    };
    c.listReplies.push_back(reply("v1"));
    c.listReplies.push_back(reply("v1"));
    c.listReplies.push_back(reply("v2"));
    refresh();
    settle();
    refresh();
    settle();
    // Two refreshes at v1 lead to one forced key request. The version is remembered, and only the
    // move to v2 permits another attempt.
    EXPECT_EQ(c.ensureCalls, QList<bool>{true});
    EXPECT_EQ(svc->akRefetchedAtListVer(), "v1");
    EXPECT_TRUE(logged("retaining locked placeholder for recovery (id=k)"));
    refresh();
    settle();
    EXPECT_EQ(c.ensureCalls, (QList<bool>{true, true}));
    EXPECT_EQ(labels(svc->entries()), QStringList({"k=" + QV2FASvc::lockedLabel("k")}));
}

// ------------------------------------------------------------ codes

TEST_F(QV2FASvcTest, FirstReplyOutcomes) {
    // These two bytes are neither valid UTF-8 nor a packed map, so both ways of reading a code
    // fail.
    const QByteArray bad("\xff\xfe");
    struct Case {
        const char *name;
        Reply reply;
        std::optional<QString> code;
        QString log;
    } cases[] = {
        {"code", done("123456"), "123456", {}},
        {"empty code kept", done(""), "", {}},
        {"denied", MsgValue::Map{{"status", "denied"}}, std::nullopt, "[QV2FA] Vesk denied authorization"},
        {"scope denied", MsgValue::Map{{"status", "done"}, {"scope_denied", MsgValue::List{"f1"}}, {"totp_data", "1"}},
         std::nullopt, "[QV2FA] File restricted by scope: fileIdLen=2"},
        {"list without the id", MsgValue::Map{{"status", "done"}, {"list", MsgValue::List{MsgValue::Map{{"id", "g"}}}}},
         std::nullopt, {}},
        {"list with the id", MsgValue::Map{{"status", "done"}, {"list", MsgValue::List{MsgValue::Map{{"id", "f1"}, {"totp_data", "9"}}}}},
         "9", {}},
        {"missing code", MsgValue::Map{{"status", "done"}, {"x", 1}}, std::nullopt,
         "[QV2FA] Status is done but totp_data is missing: [\"status\", \"x\"]"},
        {"undecodable code", done(bad), std::nullopt, "[QV2FA] Failed to parse totp_data: 2 bytes"},
        {"code of another kind", done(5), std::nullopt, "[QV2FA] Unknown totp_data type: "},
        {"request failure", Failure{"network(\"cut\")"}, std::nullopt, "[QV2FA] Request failed: network(\"cut\")"},
    };
    // In a first reply an empty code counts as a code, unlike in a push. A scope refusal wins over
    // a code sent beside it, and a result list is searched for the requested id. The log gives the
    // length of the id (2 for f1) or the keys of the reply, not their values.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.onAction = [&](int) { return k.reply; };
        EXPECT_EQ(fetch(), k.code);
        if (!k.log.isEmpty())
            EXPECT_TRUE(logged(k.log));
    }
    EXPECT_FALSE(logged("f1)")); // the id is never logged on a scope restriction
    // A first reply that settles the request must not open the socket.
    EXPECT_EQ(c.connects, 0);
}

TEST_F(QV2FASvcTest, CodeExpiryPicksTheNextCode) {
    // The expiry times below are offsets from this instant. With 3 s left the current code A is
    // still used; with 2 s or less, or after expiry, the next code B takes over. A stays if the
    // next code is empty or missing, or if the expiry is missing or not a number.
    const qint64 now = clock().now().toSecsSinceEpoch();
    const auto code = [](MsgValue::Map m) { return MsgValue(*Msgpck::pack(m)); };
    struct Case {
        MsgValue value;
        QString want;
    } cases[] = {
        {code({{"c", "A"}, {"e", now + 3}, {"nc", "B"}}), "A"},
        {code({{"c", "A"}, {"e", now + 2}, {"nc", "B"}}), "B"},
        {code({{"c", "A"}, {"e", now - 5}, {"nc", "B"}}), "B"},
        {code({{"c", "A"}, {"e", now + 1}, {"nc", ""}}), "A"},
        {code({{"c", "A"}, {"e", now + 1}}), "A"},
        {code({{"c", "A"}, {"nc", "B"}}), "A"},
        {code({{"c", "A"}, {"e", "soon"}, {"nc", "B"}}), "A"},
        {QByteArray("123 456"), "123 456"},
    };
    // Bytes that do not unpack to a map are taken as the code's text, so "123 456" comes back
    // unchanged, space included.
    for (const Case &k : cases)
        EXPECT_EQ(QV2FASvc::parseTotpData(&k.value), k.want);
    EXPECT_EQ(QV2FASvc::parseTotpData(nullptr), std::nullopt);
    // A packed list is valid data but not a map, so it is refused.
    EXPECT_EQ(QV2FASvc::unpackMsgpackMap(*Msgpck::pack(MsgValue::List{1})), std::nullopt);
}

TEST_F(QV2FASvcTest, ConnectedSocketWaitsForThePushOnly) {
    c.ws = WsState::connected;
    Outcome result;
    auto task = startFetch(svc.get(), &result);
    settle();
    // The first reply was pending, and since the socket was already up the service neither
    // connects nor polls.
    EXPECT_TRUE(logged("[QV2FA] WS connected; waiting for WS push only"));
    // Long enough for two polls at the 2 s interval, so the request count checked at the end would
    // reveal them.
    advance(5);
    // Another file's refusal and an undecodable release keep the wait going.
    svc->decryptionResultReceived({"denied", {MsgValue::Map{{"id", "other"}}}});
    svc->decryptionResultReceived({"done", {MsgValue::Map{{"id", "f1"}, {"totp_data", 5}}}});
    settle();
    EXPECT_FALSE(result);
    svc->decryptionResultReceived({"done", {MsgValue::Map{{"id", "f1"}, {"totp_data", "777777"}}}});
    settle();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "777777");
    EXPECT_EQ(c.actionRequests, 1); // never polled
    EXPECT_EQ(c.disconnects, 0);    // not ours to close
    EXPECT_TRUE(logged("[QV2FA] Received TOTP via WS push (fileId=f1)"));
}

TEST_F(QV2FASvcTest, PushOutcomesAndTimeout) {
    struct Case {
        const char *name;
        std::optional<QV2FASvc::DecResult> push;
        double endsBy;
    } cases[] = {
        {"denied with empty list", QV2FASvc::DecResult{"denied", {}}, 1},
        {"denied for this file", QV2FASvc::DecResult{"denied", {MsgValue::Map{{"id", "f1"}}}}, 1},
        {"empty code", QV2FASvc::DecResult{"done", {MsgValue::Map{{"id", "f1"}, {"totp_data", ""}}}}, 1},
        {"no push", std::nullopt, 60},
    };
    // The socket is up from the start, so only a push or the timeout can end these fetches.
    c.ws = WsState::connected;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Outcome result;
        auto task = startFetch(svc.get(), &result);
        settle();
        if (k.push)
            svc->decryptionResultReceived(*k.push);
        // Cases with a push are checked after 0.5 s and must have ended; the one without is
        // checked at 59.5 s, still waiting, and again at 60.5 s, past the 60 s limit.
        advance(k.endsBy - 0.5);
        settle();
        EXPECT_EQ(result.has_value(), k.endsBy < 2);
        advance(1);
        settle();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, std::nullopt);
    }
    // Waits for a push and for the timeout run side by side, so a fetch that ends early must also
    // cancel its timers.
    EXPECT_EQ(clock().pendingTimers(), 0); // every child ended
}

TEST_F(QV2FASvcTest, DownSocketFallsBackToPolling) {
    // Request 1 is the initial one, so poll attempt 4 is request 5. The failure at request 3 is
    // logged and polling goes on.
    c.onAction = [](int n) -> Reply {
        if (n == 3)
            return Failure{"http(502)"};
        if (n == 5)
            return MsgValue::Map{{"status", "done"}, {"totp_data", "424242"}};
        return MsgValue::Map{{"status", "pending"}};
    };
    EXPECT_EQ(fetch(), "424242");
    EXPECT_EQ(c.connects, 1);
    EXPECT_EQ(c.disconnects, 1); // the socket it opened is closed again
    EXPECT_TRUE(logged("[QV2FA] Waiting for Vesk authorization... (status=pending)"));
    EXPECT_TRUE(logged("[QV2FA] WS connection: disconnected; using HTTP polling only"));
    EXPECT_TRUE(logged("[QV2FA] Polling failed: http(502); retrying"));
    EXPECT_TRUE(logged("[QV2FA] Received result via HTTP polling (attempt 4)"));
    // 3 s for the socket, then a poll every 2 s.
    EXPECT_NEAR(clock().monotonicSeconds() - 1000, 3 + 4 * 2, 0.2);

    c.onAction = [](int n) -> Reply {
        return n == 1 ? Reply(MsgValue::Map{{"status", "wait"}})
                      : Reply(MsgValue::Map{{"status", "done"}, {"scope_denied", MsgValue::List{"f1"}}});
    };
    // Restarted because the handler tells the first request from the polls by number. The first
    // reply is unfinished, so the scope refusal is met by polling and still ends the fetch.
    c.actionRequests = 0;
    EXPECT_EQ(fetch(), std::nullopt);
    EXPECT_TRUE(logged("[QV2FA] Polling: File restricted by scope: fileIdLen=2"));
}

TEST_F(QV2FASvcTest, SocketComingUpWaitsForPushAndPolls) {
    c.upAfterSeconds = 1;
    c.onAction = [](int) { return Reply(MsgValue::Map{{"status", "pending"}}); };
    Outcome result;
    auto task = startFetch(svc.get(), &result);
    advance(1.5);
    settle();
    EXPECT_TRUE(logged("[QV2FA] WS connection: connected"));
    // 5.6 s have passed in total, enough for two polls after the socket came up at about 1 s; a
    // third would come later.
    advance(4.1);
    EXPECT_EQ(c.actionRequests, 3); // first request and two polls
    svc->decryptionResultReceived({"done", {MsgValue::Map{{"id", "f1"}, {"totp_data", "1"}}}});
    settle();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "1");
    // The push ends the fetch, and the socket it opened is closed because nothing else needs it.
    EXPECT_EQ(c.disconnects, 1);

    // Asked to keep reconnecting meanwhile: the socket stays.
    result.reset();
    c.ws = WsState::disconnected;
    auto task2 = startFetch(svc.get(), &result);
    advance(1.5);
    // Set after the fetch opened the socket, so the service must ask at the end of the wait and
    // not rely on the state at its start. The count therefore stays at 1.
    c.shouldReconnect = true;
    svc->decryptionResultReceived({"done", {MsgValue::Map{{"id", "f1"}, {"totp_data", "2"}}}});
    settle();
    ASSERT_TRUE(result);
    EXPECT_EQ(c.disconnects, 1);
}

TEST_F(QV2FASvcTest, TwoFetchesShareTheSocketTheFirstOpened) {
    c.upAfterSeconds = 0;
    Outcome a, b;
    auto ta = startFetch(svc.get(), &a);
    // Gives A time to bring the socket up, so B finds it connected and waits for a push without
    // polling.
    advance(0.3);
    auto tb = startFetch(svc.get(), &b);
    settle();
    EXPECT_TRUE(logged("[QV2FA] WS connected; waiting for WS push only"));
    // A is answered by a poll; B relies on the socket A opened.
    c.onAction = [](int) { return Reply(MsgValue::Map{{"status", "done"}, {"totp_data", "A"}}); };
    advance(2.5);
    settle();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "A");
    EXPECT_FALSE(b);
    // A opened the socket, but closing it now would leave B with no way to receive its code. The
    // last fetch to finish closes it, even though B did not open it.
    EXPECT_EQ(c.disconnects, 0);
    EXPECT_EQ(c.ws, WsState::connected);
    svc->decryptionResultReceived({"done", {MsgValue::Map{{"id", "f1"}, {"totp_data", "B"}}}});
    settle();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "B");
    EXPECT_EQ(c.disconnects, 1);
}

TEST_F(QV2FASvcTest, SessionChangeSuspensionOrCancelEndTheWait) {
    c.ws = WsState::connected;
    struct Case {
        const char *name;
        std::function<void(QV2FASvc &, Companion &, CancellationSource &)> change;
    } cases[] = {
        {"generation", [](QV2FASvc &, Companion &c, CancellationSource &) { ++c.generation; }},
        {"suspended", [](QV2FASvc &s, Companion &, CancellationSource &) { s._suspended = true; }},
        {"capability", [](QV2FASvc &, Companion &c, CancellationSource &) { c.caps.clear(); }},
        {"cancelled", [](QV2FASvc &, Companion &, CancellationSource &src) { src.cancel(); }},
    };
    // The generation is not put back between cases: a fetch compares it with the value at its own
    // start, so only a change during the wait matters. Suspension and capabilities must be
    // restored, or later fetches would be stopped from the outset.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        svc->_suspended = false;
        c.caps = {"ap"};
        CancellationSource src;
        Outcome result;
        auto task = startFetch(svc.get(), &result, src.token());
        settle();
        k.change(*svc, c, src);
        // A valid code is delivered after the change on purpose; it must be ignored, so the result
        // is nullopt and not "1".
        svc->decryptionResultReceived({"done", {MsgValue::Map{{"id", "f1"}, {"totp_data", "1"}}}});
        advance(0.1);
        settle();
        // Not every change has to wake the fetch at once. Advancing 61 s passes the 60 s limit, so
        // it must have ended by then.
        if (!result) // the timeout child notices at the latest
            advance(61);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, std::nullopt);
    }
}

TEST_F(QV2FASvcTest, ReplyAfterSessionChangeGivesNothing) {
    // The session changes while the first request is in flight, so even a finished reply with a
    // code belongs to the old session and is dropped.
    c.onAction = [this](int) {
        ++c.generation;
        return Reply(done("123"));
    };
    EXPECT_EQ(fetch(), std::nullopt);
}

} // namespace
} // namespace tovi::test
