/*
 * Checks how a peer registration runs against scripted steps, and how its errors are sorted. The
 * flow test fills a HostedPeerRegistrationFlow with lambdas that share local state: the session
 * token, the intent flag, the device key and logs of the calls. Control goes from reading the key
 * to registering it, on a key-in-use refusal through one rotation to a second registration, and
 * then to recording the accepted key. Changes to the token or the intent are applied while a step
 * is suspended, so the flow has to look again afterwards. The other tests compare classified
 * exceptions with the expected failures and scopes.
 */
#include "support/ToviTest.h"

#include "base/Error.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedPeerRegistrationFlow.h"
#include "nodes/manage/HostedPeerRegistration.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class HostedPeerRegistrationFlowTest : public ToviTest {};

// The order of the steps and where the flow gives up, driven by scripted
// steps: what each registration answers, what the rotation does, and what
// changes meanwhile (the session, the caller's intent).
TEST_F(HostedPeerRegistrationFlowTest, RegistersRotatesOnceAndGivesUpWhenStale) {
    enum class Answer { accept, inUse, fail };
    // The first enumerator here and in Rotation must stay the neutral one: the table writes {} for
    // these fields, which value-initialises them to zero, that is to none and to allowed.
    enum class Change { none, session, intent };
    enum class Rotation { allowed, refused, throws };
    // How a run looks to its caller; failed stands both for a registration that failed for another
    // reason and for a rotation that threw.
    enum class End { reply, cancelled, refused, inUse, failed, keyError };
    struct Case {
        const char *name;
        // Consumed one by one, one for each call of registerKey, so a case needs at least as many
        // answers as the registrations it expects.
        QList<Answer> answers;
        Rotation rotation = Rotation::allowed;
        Change duringRegister = Change::none;  // while the first registration runs
        Change duringRotation = Change::none;
        bool tokenAtStart = true;
        bool intentAtStart = true;
        bool keyFails = false;
        // Has no default, and the rows are positional, so a row has to spell out all the fields
        // before it to reach this one.
        End end;
        QStringList registered;
        QStringList rotated;
        // Keys handed to recordRegistered; empty in each case that does not end in a reply.
        QStringList recorded;
    };
    // The second row, traced: registering k1 throws "in use", the rotation is called with k1 and
    // makes k2 the device key, registering k2 is accepted, and k2 alone is recorded. In the last
    // row the token changes during the rotation, so the second answer is left unused and k2 is not
    // registered.
    const Case cases[] = {
        {"accepted", {Answer::accept}, {}, {}, {}, true, true, false, End::reply, {"k1"}, {}, {"k1"}},
        {"in use, rotated, accepted", {Answer::inUse, Answer::accept}, {}, {}, {}, true, true, false, End::reply,
         {"k1", "k2"}, {"k1"}, {"k2"}},
        {"in use, rotation refused", {Answer::inUse}, Rotation::refused, {}, {}, true, true, false, End::refused,
         {"k1"}, {"k1"}, {}},
        {"in use twice: no second rotation", {Answer::inUse, Answer::inUse}, {}, {}, {}, true, true, false, End::inUse,
         {"k1", "k2"}, {"k1"}, {}},
        {"rotation fails", {Answer::inUse}, Rotation::throws, {}, {}, true, true, false, End::failed, {"k1"}, {"k1"}, {}},
        {"other failure", {Answer::fail}, {}, {}, {}, true, true, false, End::failed, {"k1"}, {}, {}},
        {"no session", {Answer::accept}, {}, {}, {}, false, true, false, End::cancelled, {}, {}, {}},
        {"not wanted", {Answer::accept}, {}, {}, {}, true, false, false, End::cancelled, {}, {}, {}},
        {"no usable key", {Answer::accept}, {}, {}, {}, true, true, true, End::keyError, {}, {}, {}},
        {"signed out during the request", {Answer::accept}, {}, Change::session, {}, true, true, false, End::cancelled,
         {"k1"}, {}, {}},
        {"given up during the request", {Answer::accept}, {}, Change::intent, {}, true, true, false, End::cancelled,
         {"k1"}, {}, {}},
        {"given up before rotating", {Answer::inUse}, {}, Change::intent, {}, true, true, false, End::cancelled, {"k1"},
         {}, {}},
        {"signed out during the rotation", {Answer::inUse, Answer::accept}, {}, {}, Change::session, true, true, false,
         End::cancelled, {"k1"}, {"k1"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The session starts with token 4 and a change makes it 5, not empty: a flow that only
        // asked whether some token exists would miss that the session is another one.
        std::optional<qint64> token = c.tokenAtStart ? std::optional<qint64>(4) : std::nullopt;
        bool intent = c.intentAtStart;
        QString deviceKey = QStringLiteral("k1");
        QStringList registered, rotated, recorded;
        // A copy, since takeFirst() below empties the list and the case itself is const.
        QList<Answer> answers = c.answers;
        const auto apply = [&](Change ch) {
            if (ch == Change::session)
                token = 5;
            if (ch == Change::intent)
                intent = false;
        };

        HostedPeerRegistrationFlow<int> flow;
        flow.sessionToken = [&] { return token; };
        flow.isCurrentIntent = [&] { return intent; };
        // Read again for the second registration, which is how the key set by the rotation reaches
        // it. Throwing here ends the run before anything is registered.
        flow.currentPublicKey = [&] {
            if (c.keyFails)
                throw Error(QStringLiteral("app.tovi.hostedwg"), 1, QStringLiteral("Hosted WireGuard key invalid"));
            return deviceKey;
        };
        flow.registerKey = [&](QString key) -> QCoro::Task<int> {
            registered << key;
            const Answer a = answers.takeFirst();
            // Taken before the suspension, from the log that already holds this call's key, so the
            // first call sees a size of 1.
            const bool first = registered.size() == 1;
            co_await Clock::shared().sleep(1);
            // Applied before the answer is thrown or returned, so a refusal can also meet a
            // changed state: in "given up before rotating" the key is in use, yet no rotation may
            // follow.
            if (first)
                apply(c.duringRegister);
            if (a == Answer::inUse)
                throw std::runtime_error("in use");
            if (a == Answer::fail)
                throw std::runtime_error("failed");
            // A different value for each call: 201 for the first registration, 202 for the one
            // after a rotation.
            co_return 200 + int(registered.size());
        };
        flow.isKeyInUse = [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::runtime_error &r) {
                // The text tells the two scripted failures apart; "failed" is a runtime_error as
                // well and must not start a rotation.
                return QByteArray(r.what()) == "in use";
            } catch (...) {
            }
            return false;
        };
        // The refused key is logged before anything can go wrong, so the cases whose rotation
        // refuses or throws still expect k1 in rotated.
        flow.rotateSerialized = [&](QString refused) -> QCoro::Task<bool> {
            rotated << refused;
            co_await Clock::shared().sleep(1);
            apply(c.duringRotation);
            // A logic_error, not a runtime_error, so it cannot be taken for a scripted
            // registration failure by isKeyInUse or by the handlers below.
            if (c.rotation == Rotation::throws)
                throw std::logic_error("rotation failed");
            if (c.rotation == Rotation::refused)
                co_return false;
            // Changed only when the rotation succeeds; after a refusal or a failure the device key
            // is still k1.
            deviceKey = QStringLiteral("k2");
            co_return true;
        };
        flow.recordRegistered = [&](QString key) { recorded << key; };
        // Code 6 sets this error apart from the unusable key above, which has code 1 in the same
        // domain; the handler below relies on that.
        flow.refusedError = [] { return std::make_exception_ptr(Error(QStringLiteral("app.tovi.hostedwg"), 6)); };

        // Stands unless a handler below replaces it, so a run that throws nothing counts as a
        // reply.
        End end = End::reply;
        std::optional<std::pair<int, QString>> result;
        try {
            // The scripted steps sleep on the shared clock, so the run needs the test clock to
            // move it past each sleep.
            result = runTask(flow.run(), clock());
        } catch (const CancellationError &) {
            end = End::cancelled;
        } catch (const Error &e) {
            end = e.code() == 6 ? End::refused : End::keyError;
        } catch (const std::runtime_error &e) {
            end = QByteArray(e.what()) == "in use" ? End::inUse : End::failed;
        } catch (const std::logic_error &) {
            end = End::failed;
        }
        // Compared as int so that a mismatch prints plain numbers.
        EXPECT_EQ(int(end), int(c.end));
        EXPECT_EQ(registered, c.registered);
        EXPECT_EQ(rotated, c.rotated);
        EXPECT_EQ(recorded, c.recorded);
        if (result)
            EXPECT_EQ(result->second, c.registered.last()) << "the key that was registered";
    }
}

// Each case goes through classify() and then rejectionScope(): the first keeps what is known of
// the error, the second says whether the refusal concerns the account, the node, or nothing
// lasting, so that a retry makes sense.
TEST(HostedRefreshFailure, ClassifiesEveryErrorAndItsScope) {
    using Kind = HostedRefreshFailure::Kind;
    using Scope = HostedRefreshFailure::RejectionScope;
    // Status and code are both optional, because a server failure may come with only one of them,
    // as in the 502 without a code.
    const auto server = [](std::optional<qint64> status, std::optional<QString> code) {
        return std::make_exception_ptr(ToviAPI::ToviAPIError::reqFailed(status, code));
    };
    struct Case {
        const char *name;
        std::exception_ptr error;
        HostedRefreshFailure failure;
        Scope scope;
    };
    const auto serverFailure = [](std::optional<QString> code, std::optional<qint64> status, bool account) {
        HostedRefreshFailure f;
        f.kind = Kind::server;
        f.code = code;
        f.status = status;
        f.accountLevel = account;
        return f;
    };
    const auto of = [](Kind k) {
        HostedRefreshFailure f;
        f.kind = k;
        return f;
    };
    // Transport failures keep their URLError code, so a time-out and a cut connection compare
    // unequal although both lead to a retry.
    HostedRefreshFailure timedOut = of(Kind::transport);
    timedOut.transportCode = URLError::Code::timedOut;
    HostedRefreshFailure cut = of(Kind::transport);
    cut.transportCode = URLError::Code::network;
    // The status alone does not decide the scope: no_available_ip and client_pk_in_use both come
    // with 409, yet the first is held against the node and the second is retried. Likewise 403 is
    // an account matter with user_not_found and a node matter with node_locked. A server failure
    // without any code is retried, while a code without a status still counts.
    const Case cases[] = {
        {"cancelled", std::make_exception_ptr(CancellationError()), of(Kind::cancelled), Scope::cancelled},
        {"key in use, not rotated", std::make_exception_ptr(keyInUseError()), of(Kind::keyInUseRefused), Scope::node},
        {"hosted key invalid", std::make_exception_ptr(hostedWGError(1, "Hosted WireGuard key invalid")), of(Kind::other),
         Scope::retry},
        {"auth_required", server(401, QStringLiteral("auth_required")),
         serverFailure(QStringLiteral("auth_required"), 401, true), Scope::account},
        {"user_not_found", server(403, QStringLiteral("user_not_found")),
         serverFailure(QStringLiteral("user_not_found"), 403, true), Scope::account},
        {"sign_invalid", server(403, QStringLiteral("sign_invalid")),
         serverFailure(QStringLiteral("sign_invalid"), 403, true), Scope::account},
        {"node_locked", server(403, QStringLiteral("node_locked")),
         serverFailure(QStringLiteral("node_locked"), 403, false), Scope::node},
        {"no_available_ip", server(409, QStringLiteral("no_available_ip")),
         serverFailure(QStringLiteral("no_available_ip"), 409, false), Scope::node},
        {"client_pk_in_use again", server(409, QStringLiteral("client_pk_in_use")),
         serverFailure(QStringLiteral("client_pk_in_use"), 409, false), Scope::retry},
        {"5xx without code", server(502, std::nullopt), serverFailure(std::nullopt, 502, false), Scope::retry},
        {"code without status", server(std::nullopt, QStringLiteral("peer_limit")),
         serverFailure(QStringLiteral("peer_limit"), std::nullopt, false), Scope::node},
        {"undecodable body", std::make_exception_ptr(ToviAPI::ToviAPIError::decodeFailed("x")), of(Kind::other),
         Scope::retry},
        {"time-out", std::make_exception_ptr(URLError(URLError::Code::timedOut, "t")), timedOut, Scope::retry},
        {"cut connection", std::make_exception_ptr(URLError(URLError::Code::network, "n")), cut, Scope::retry},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), of(Kind::other), Scope::retry},
    };
    for (const Case &c : cases) {
        const HostedRefreshFailure f = HostedRefreshFailure::classify(c.error);
        EXPECT_EQ(f, c.failure) << c.name;
        EXPECT_EQ(int(f.rejectionScope()), int(c.scope)) << c.name;
    }
    // A failure marked account-level counts for the account whatever its code.
    EXPECT_EQ(serverFailure(QStringLiteral("node_locked"), 403, true).rejectionScope(), Scope::account);
}

// The classification test above expects keyInUseRefused for this very error, and its domain and
// code match those the flow test scripts as refusedError.
TEST(HostedPeerRegistration, KeyInUseErrorAndDeviceName) {
    const Error e = keyInUseError();
    EXPECT_EQ(e.domain(), QStringLiteral("app.tovi.hostedwg"));
    EXPECT_EQ(e.code(), 6);
    EXPECT_EQ(e.message(), QStringLiteral("This device key is already used by another account. Disconnect other "
                                          "self-hosted nodes, then connect again."));
    EXPECT_FALSE(hostedPeerDeviceName().isEmpty());
}

} // namespace
