/*
 * Drives the ticket client against a scripted HTTPS fake and checks both directions: the headers,
 * bodies and paths recorded in fake.requests(), and the values or errors that the client makes of
 * each reply. A reply has to be pushed to fake.script before the call it answers; with nothing
 * scripted the fake answers from its own tickets. Errors travel as exceptions through coroutine
 * tasks, and the fixture's helpers turn them into values that a test can inspect. The request
 * builder tests call makeRequest directly, so they need neither the fixture nor a server.
 */
#include "support/SupportHTTP.h"
#include "support/TicketPushMgr.h"
#include "support/feedback/TicketAPI.h"

#include "fakes/SupportServiceTest.h"
#include "SilenceTimeout.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include "storage/AppLogger.h"

#include <QJsonArray>
#include <QNetworkRequest>
#include <QUuid>

using namespace tovi;
using namespace tovi::test;
using Response = HttpsFakeServer::Response;

namespace {

// Holds hex letters in upper case, so kUuid.toLower() is a different text and the tests can tell
// whether the case was kept.
const QString kUuid = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

} // namespace

// Extends the support fixture with two helpers that catch what a task throws, so a test can check
// the error's type first and its contents afterwards.
class TicketAPITest : public SupportServiceTest {
protected:

    // Runs `task` to its end and returns the error it threw, if any.
    template <typename T>
    std::exception_ptr failure(QCoro::Task<T> task) {
        try {
            // The task's result is dropped, because callers only want to know how it failed.
            await(std::move(task));
        } catch (...) {
            // Keeps the exception object alive after the catch block ends, whatever its type, so
            // failsWith can sort it out later.
            return std::current_exception();
        }
        return nullptr;
    }
    // Callers name E and let T be deduced. An empty result means that the task succeeded or that
    // it threw something other than E, so one ASSERT_TRUE on the result rules out both.
    template <typename E, typename T>
    std::optional<E> failsWith(QCoro::Task<T> task) {
        const std::exception_ptr error = failure(std::move(task));
        try {
            // A null pointer stands for success here, and std::rethrow_exception must not be
            // called with one.
            if (error)
                std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

};

// --- device id and headers ---------------------------------------------------

TEST_F(TicketAPITest, FirstRequestStoresAnUpperCaseDeviceIdAndSendsItEverywhere) {
    TicketAPI &api = TicketAPI::shared();
    await(api.listTickets());
    // Read after the first request, since that request is what creates and stores the id.
    const QString id = *defaults().string(TicketAPI::deviceIdKey);
    EXPECT_EQ(id, id.toUpper());
    // 36 is 32 hex digits plus 4 hyphens; the braced form that QUuid::toString() gives by default
    // would have 38.
    EXPECT_EQ(id.size(), 36);
    EXPECT_FALSE(QUuid::fromString(id).isNull());
    const TicketResponse created = await(api.createTicket("bug", "Title", "Body"));
    ASSERT_EQ(fake.requests().size(), 2);
    EXPECT_EQ(fake.requests()[0].headers.value("x-nemba-device-id"), id.toUtf8());
    EXPECT_EQ(fake.requests()[1].headers.value("x-nemba-device-id"), id.toUtf8());
    // Creating a ticket repeats the id in the JSON body, so header and body must agree with the
    // stored value.
    EXPECT_EQ(fake.bodyOf(1).value("device_id").toString(), id);
    EXPECT_EQ(created.msg, "created");
}

TEST_F(TicketAPITest, AStoredEmptyDeviceIdRefusesEveryRequestBeforeSending) {
    defaults().setValue(TicketAPI::deviceIdKey, QString());
    TicketAPI &api = TicketAPI::shared();
    const auto err = failsWith<URLError>(api.listTickets());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->urlCode(), URLError::Code::badURL);
    // kUuid is well formed and its comment path is an allowed one, so this refusal can only come
    // from the device id.
    EXPECT_TRUE(failsWith<URLError>(api.addComment(kUuid, "x")));
    EXPECT_TRUE(fake.requests().isEmpty());
}

TEST_F(TicketAPITest, HeadersGoInTheirOrderAndPostsAreTypedAsJson) {
    TicketAPI &api = TicketAPI::shared();
    await(api.listTickets());
    const QString uuid = fake.addTicket("t");
    await(api.addComment(uuid, "reply"));
    // Keeps the headers under test in the order they arrived and drops whatever the network stack
    // adds itself. QByteArray compares case-sensitively, so a header sent in another spelling
    // would be missing from the list and fail the comparison.
    const auto ours = [](const HttpsFakeServer::Request &r) {
        QList<QByteArray> names;
        for (const QByteArray &n : r.headerOrder) {
            if (QList<QByteArray>{"Accept", "Content-Type", "X-Nemba-App", "X-Nemba-Device-ID", "Cache-Control"}
                    .contains(n))
                names << n;
        }
        return names;
    };
    // The GET has no body and therefore no Content-Type. addTicket() puts a ticket into the fake
    // without a request, which is why the comment is request 1.
    EXPECT_EQ(ours(fake.requests()[0]), (QList<QByteArray>{"Accept", "X-Nemba-App", "X-Nemba-Device-ID", "Cache-Control"}));
    EXPECT_EQ(ours(fake.requests()[1]),
              (QList<QByteArray>{"Accept", "Content-Type", "X-Nemba-App", "X-Nemba-Device-ID", "Cache-Control"}));
    EXPECT_EQ(fake.requests()[1].headers.value("content-type"), "application/json");
    EXPECT_EQ(fake.requests()[1].headers.value("cache-control"), "no-store");
    EXPECT_EQ(fake.requests()[0].body, QByteArray());
}

// --- bodies -------------------------------------------------------------------

TEST_F(TicketAPITest, CreateSendsAppAndCommentDoesNotAndNeitherCarriesPushFields) {
    // With a token already set, the missing push fields cannot be explained by a missing token.
    TicketPushMgr::shared().setToken(QStringLiteral("abcd"));
    TicketAPI &api = TicketAPI::shared();
    const TicketResponse created = await(api.createTicket("feature", "Dark mode", "Please"));
    await(api.addComment(created.uuid, "Any news?"));
    const QJsonObject create = fake.bodyOf(0);
    // QJsonObject::keys() returns the names sorted, so this list proves which fields exist and not
    // the order in which they were sent.
    EXPECT_EQ(create.keys(), (QStringList{"app", "category", "content", "device_id", "title"}));
    EXPECT_EQ(create.value("app").toString(), "Tovi");
    EXPECT_EQ(create.value("category").toString(), "feature");
    EXPECT_EQ(fake.bodyOf(1).keys(), (QStringList{"content", "device_id"}));
    // Indented JSON puts a space after the colon that follows a key, and none of the values sent
    // here contains that sequence.
    EXPECT_FALSE(fake.requests()[0].body.contains("\": ")) << "bodies are compact";
    EXPECT_EQ(fake.requests()[1].path, "/ticket/" + created.uuid + "/comment");
}

// --- request builder ------------------------------------------------------------

TEST(TicketRequestBuilder, OnlyTheFourRoutesAreAllowed) {
    // `ok` tells whether makeRequest must accept the pair. Method and path belong together and are
    // matched whole and case-sensitively: "/tickets" passes with GET but not with POST, and a
    // trailing slash, braces around the uuid or an escaped slash is enough to refuse a path.
    struct Case { const char *method; QString path; bool ok; };
    const Case cases[] = {
        {"GET", "/tickets", true},
        {"GET", "/tickets/", false},
        {"get", "/tickets", false},
        {"POST", "/tickets", false},
        {"GET", "/ticket/" + kUuid, true},
        {"GET", "/ticket/" + kUuid.toLower(), true},
        {"GET", "/ticket/abc", false},
        {"GET", "/ticket/" + kUuid + "/", false},
        {"GET", "/ticket/{" + kUuid + "}", false},
        {"GET", "/ticket/..%2Ftickets", false},
        {"POST", "/ticket", true},
        {"POST", "/ticket/", false},
        {"POST", "/ticket/" + kUuid + "/comment", true},
        {"POST", "/ticket/" + kUuid + "/Comment", false},
        {"POST", "/ticket/abc/comment", false},
        {"GET", "/ticket/" + kUuid + "/comment", false},
        {"DELETE", "/ticket/" + kUuid, false},
    };
    for (const Case &c : cases) {
        // The inner parentheses make " " + c.path a Qt string first; without them two C string
        // pointers would be added, which does not compile.
        SCOPED_TRACE(QString(c.method + (" " + c.path)).toStdString());
        bool ok = true;
        try {
            // Only builds the request, so the host is never contacted. An exception of another
            // type would leave the loop and fail the test.
            TicketAPI::makeRequest("https://support.invalid", c.path, c.method, "ID");
        } catch (const URLError &e) {
            ok = false;
            EXPECT_EQ(e.urlCode(), URLError::Code::badURL);
        }
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(TicketRequestBuilder, TheUuidIsSentAsGiven) {
    // Lower-case input shows that the builder checks the uuid without rewriting it.
    const QNetworkRequest r = TicketAPI::makeRequest("https://support.invalid", "/ticket/" + kUuid.toLower(), "GET", "ID");
    EXPECT_EQ(r.url().toString(), "https://support.invalid/ticket/" + kUuid.toLower());
    EXPECT_EQ(r.rawHeader("X-Nemba-App"), "Tovi");
    EXPECT_FALSE(r.hasRawHeader("Content-Type"));
}

TEST_F(TicketAPITest, ANonUuidDetailIsRefusedAndALowerCaseOneIsSentInLowerCase) {
    TicketAPI &api = TicketAPI::shared();
    EXPECT_TRUE(failsWith<URLError>(api.loadTicketDetail("abc")));
    EXPECT_TRUE(fake.requests().isEmpty());
    const QString uuid = fake.addTicket("t");
    const TicketDetailResponse detail = await(api.loadTicketDetail(uuid.toLower()));
    EXPECT_EQ(detail.ticket.uuid, uuid);
    // The refused "abc" was never sent, so the lower-case call is request 0. Its path keeps the
    // caller's spelling, while the reply above carries the uuid as addTicket() returned it.
    EXPECT_EQ(fake.requests()[0].path, "/ticket/" + uuid.toLower());
}

// --- replies --------------------------------------------------------------------

TEST_F(TicketAPITest, RefusedRepliesCarryStatusAndServiceCode) {
    // `msg` is empty when the body holds no service message, and the description then falls back
    // to the status, as in "Request failed (404)". When there is a message, as in the first two
    // rows, it is the whole description. The first row also shows that status 200 does not save a
    // reply whose body reports an error.
    struct Case {
        const char *name;
        Response reply;
        std::optional<int> status;
        std::optional<QString> msg;
        QString description;
    };
    Response html;
    html.status = 404;
    html.body = "<html><body>Not Found</body></html>";
    Response redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
    const Case cases[] = {
        {"200 error body", FakeSupportServer::errorBody("x", 200), 200, QString("x"), "x"},
        {"500 error body", FakeSupportServer::errorBody("x", 500), 500, QString("x"), "x"},
        {"HTML 404", html, 404, std::nullopt, "Request failed (404)"},
        {"redirect not followed", redirect, 302, std::nullopt, "Request failed (302)"},
        {"503 broken JSON", FakeSupportServer::json("{", 503), 503, std::nullopt, "Request failed (503)"},
    };
    TicketAPI &api = TicketAPI::shared();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.script.push_back(c.reply);
        const auto err = failsWith<TicketAPI::TicketAPIError>(api.listTickets());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), TicketAPI::TicketAPIError::Kind::requestFailed);
        EXPECT_EQ(err->statusCode(), c.status);
        EXPECT_EQ(err->msg(), c.msg);
        EXPECT_EQ(err->errorDescription(), c.description);
    }
    // Five rows give five requests, so the client did not repeat any call, not even after a 500 or
    // 503.
    EXPECT_EQ(fake.requests().size(), 5) << "the redirect was not followed";
}

TEST_F(TicketAPITest, MismatchedSuccessRepliesFailToDecodeWithOneErrorLine) {
    // In each row the results list is absent, null or cut off by the end of the text. None of them
    // may pass as an empty ticket list.
    struct Case { const char *name; QByteArray body; };
    const Case cases[] = {
        {"missing results", R"({"_res":"ok"})"},
        {"null results", R"({"_res":"ok","results":null})"},
        {"broken JSON", R"({"_res":"ok","results":[)"},
        {"empty body", ""},
    };
    TicketAPI &api = TicketAPI::shared();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so the count below covers this row's request alone.
        AppLogger::shared().setRecentLogs({});
        fake.script.push_back(FakeSupportServer::json(c.body));
        const auto err = failsWith<TicketAPI::TicketAPIError>(api.listTickets());
        // Comes before the log is read, so a line that arrives late is still counted.
        settle();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), TicketAPI::TicketAPIError::Kind::decodingFailed);
        EXPECT_TRUE(err->errorDescription().startsWith("Decoding failed: "));
        int lines = 0;
        for (const LogEntry &e : AppLogger::shared().recentLogs()) {
            if (e.msg.startsWith("[TicketAPI] Decoding failed: ")) {
                ++lines;
                EXPECT_EQ(e.level, LogLevel::error);
            }
        }
        EXPECT_EQ(lines, 1);
    }
}

TEST_F(TicketAPITest, AnyResTextIsAcceptedInASuccessReply) {
    // A `_res` other than "ok" is no reason to refuse a reply whose results can be decoded.
    fake.script.push_back(FakeSupportServer::json(R"({"_res":"anything","results":[]})"));
    EXPECT_TRUE(await(TicketAPI::shared().listTickets()).results.isEmpty());
}

TEST_F(TicketAPITest, EachOperationLogsItsLineWithTheHost) {
    TicketAPI &api = TicketAPI::shared();
    await(api.listTickets());
    const QString uuid = fake.addTicket("t");
    await(api.loadTicketDetail(uuid));
    await(api.addComment(uuid, "c"));
    await(api.createTicket("bug", "t", "c"));
    settle();
    QStringList lines;
    for (const LogEntry &e : AppLogger::shared().recentLogs()) {
        // Other parts may log too, so only the client's own lines are compared. Their order must
        // follow the calls, and each names the bare host without scheme, port or path.
        if (e.msg.startsWith("[TicketAPI]"))
            lines << e.msg;
    }
    EXPECT_EQ(lines, (QStringList{"[TicketAPI] Load tickets from 127.0.0.1", "[TicketAPI] Load ticket detail from 127.0.0.1",
                                  "[TicketAPI] Add comment to 127.0.0.1", "[TicketAPI] Create ticket to 127.0.0.1"}));
}

// --- transport ------------------------------------------------------------------

TEST_F(TicketAPITest, SilenceTimesOutAfterSixtySecondsOnTheClock) {
    // The request is passed as a callable so that it starts inside the helper, after the silent
    // reply is queued. The helper returns nothing if the request ends before the last second of
    // requestTimeout, so the assertion below catches a timeout that comes too early as well as one
    // that never comes.
    const auto error = failureAfterSilence<URLError>(fake, [this](double s) { advance(s); }, TicketAPI::requestTimeout,
                                                     [] { return TicketAPI::shared().listTickets(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->urlCode(), URLError::Code::timedOut);
}

TEST_F(TicketAPITest, ACutBodyOrAnUntrustedCertificateIsATransportError) {
    Response cut = FakeSupportServer::json(R"({"_res":"ok","results":[]})");
    // The complete body would decode, so the error comes from the cut, and it must be reported as
    // a network error and not as a decoding failure.
    cut.cutAfter = 5;
    fake.script.push_back(cut);
    const auto cutError = failsWith<URLError>(TicketAPI::shared().listTickets());
    ASSERT_TRUE(cutError);
    EXPECT_EQ(cutError->urlCode(), URLError::Code::network);

    HttpsFakeServer::trustCertificate(false);
    // The shared client has already reached the fake while its certificate was trusted. A client
    // made after the switch cannot lean on anything left from that exchange.
    TicketAPI fresh(fake.origin());
    const auto tls = failsWith<URLError>(fresh.listTickets());
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->urlCode(), URLError::Code::network);
}

TEST_F(TicketAPITest, AnOversizedReplyIsRefusedWhole) {
    // The padding alone fills the limit and the JSON around it adds 35 bytes. The text is valid
    // and has its results, so size is the only ground for refusing it.
    fake.script.push_back(FakeSupportServer::json(
        R"({"_res":"ok","results":[],"pad":")" + QByteArray(TicketAPI::maxReplyBytes, 'x') + R"("})"));
    const auto err = failsWith<URLError>(TicketAPI::shared().listTickets());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->urlCode(), URLError::Code::tooLarge);
}

TEST_F(TicketAPITest, AReplyHeadWithoutEndIsRefusedAsTooLarge) {
    // A reply head can grow through a single line or through many, and both must end in the same
    // error as an oversized body.
    for (const HeaderFlood flood : {HeaderFlood::oneLine, HeaderFlood::manyLines}) {
        SCOPED_TRACE(int(flood));
        Response r;
        r.headerFlood = flood;
        fake.script.push_back(r);
        const auto err = failsWith<URLError>(TicketAPI::shared().listTickets());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->urlCode(), URLError::Code::tooLarge);
        EXPECT_EQ(err->message(), "The reply was too large.");
    }
}

TEST_F(TicketAPITest, OnlyHttpsOriginsAreUsedAsTheSupportService) {
    struct Case { QString setting; QString base; };
    const Case cases[] = {
        {"https://support.example.org", "https://support.example.org"},
        {"https://support.example.org/", "https://support.example.org"},
        {"http://support.example.org", ""},
        {"https://support.example.org/api", ""},
        {"https://user@support.example.org", ""},
        {"ftp://x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        defaults().setValue(QStringLiteral("tovi.supportURL"), c.setting);
        // An accepted setting loses its trailing slash, because request paths begin with one and
        // are appended directly. Plain http, a path, a user name or another scheme gives an empty
        // base instead of a repaired address.
        EXPECT_EQ(supportBaseURL(), c.base);
    }
}
