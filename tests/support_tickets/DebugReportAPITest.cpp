/*
 * Exercises the upload of a debug report against a fake HTTPS server and a clock that the tests
 * move by hand. A send passes local checks for cooldown and log size, posts one JSON object, and
 * either yields a six-digit report number or throws a SendError whose kind tells the failures
 * apart. An accepted report stores the end of a cooldown in the settings, while the server and
 * network failures tried here leave that value unset, which lets the table tests send again at
 * once.
 */
#include "support/SupportHTTP.h"
#include "support/debug/DebugReportAPI.h"

#include "fakes/SupportServiceTest.h"
#include "SilenceTimeout.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include <QJsonDocument>
#include <cmath>
#include <limits>

using namespace tovi;
using namespace tovi::test;
using Response = HttpsFakeServer::Response;
using Kind = DebugReportAPI::SendError::Kind;

class DebugReportAPITest : public SupportServiceTest {
protected:

    // Gives the error of one send, or nothing when it was accepted. Acceptance starts the
    // cooldown, so a second call within 60 seconds gets an error without a request. Exceptions of
    // other types pass through and fail the test.
    std::optional<DebugReportAPI::SendError> sendFails(const QString &logs = QStringLiteral("log line")) {
        try {
            await(DebugReportAPI::shared().send(logs, "0.1.0 (0.1.0)", "vesk-1", "Ann"));
        } catch (const DebugReportAPI::SendError &e) {
            return e;
        }
        return std::nullopt;
    }
    // Seconds with a fraction, the unit in which the cooldown's end is stored.
    double nowSeconds() const { return Clock::shared().now().toMSecsSinceEpoch() / 1000.0; }

};

TEST_F(DebugReportAPITest, ASendPostsTheSixKeysAndReturnsTheReportNumber) {
    fake.debugCode = 123456;
    EXPECT_EQ(await(DebugReportAPI::shared().send("line 1\nline 2", "0.1.0 (0.1.0)", "vesk-1", "Ann")), "123456");
    ASSERT_EQ(fake.requests().size(), 1);
    const auto requests = fake.requests(); // held: requests() returns a copy
    const auto &r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/debug");
    QList<QByteArray> ours;
    for (const QByteArray &n : r.headerOrder) {
        if (n == "Content-Type" || n == "Accept" || n == "Cache-Control")
            ours << n;
    }
    EXPECT_EQ(ours, (QList<QByteArray>{"Content-Type", "Accept", "Cache-Control"}));
    const QJsonObject body = fake.bodyOf(0);
    EXPECT_EQ(body, (QJsonObject{{"app", "tovi"}, {"platform", "linux"}, {"app_version", "0.1.0 (0.1.0)"},
                                 {"vesk_id", "vesk-1"}, {"nickname", "Ann"}, {"logs", "line 1\nline 2"}}));
}

TEST_F(DebugReportAPITest, ASecondSendWithinTheMinuteNeverReachesTheNetwork) {
    ASSERT_FALSE(sendFails());
    EXPECT_EQ(DebugReportAPI::shared().cooldownRemaining(), 60);
    advance(10);
    const auto err = sendFails();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), Kind::cooldown);
    EXPECT_EQ(err->number(), 50);
    EXPECT_EQ(fake.requests().size(), 1);
    // At 59.5 seconds half a second is left, and the remainder is rounded up to 1, so 0 appears
    // just when a send is allowed again.
    advance(49.5);
    EXPECT_EQ(DebugReportAPI::shared().cooldownRemaining(), 1);
    advance(0.5);
    EXPECT_EQ(DebugReportAPI::shared().cooldownRemaining(), 0);
    EXPECT_FALSE(sendFails());
}

TEST_F(DebugReportAPITest, StoredCooldownsAreClampedAndNonFiniteOnesIgnored) {
    struct Case { const char *name; QVariant stored; int left; };
    const double now = nowSeconds();
    // The stored value is an end time: now + 29.2 leaves 29.2 seconds, rounded up to 30, and a far
    // one is cut to 60. Infinity is dropped instead of cut, so it blocks nothing.
    const Case cases[] = {
        {"far future", now + 1e12, 60},
        {"past", now - 5, 0},
        {"30 s", now + 29.2, 30},
        {"infinite", std::numeric_limits<double>::infinity(), 0},
        {"NaN", std::nan(""), 0},
        {"text", QStringLiteral("soon"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defaults().setValue(DebugReportAPI::cooldownKey, c.stored);
        EXPECT_EQ(DebugReportAPI::shared().cooldownRemaining(), c.left);
    }
}

TEST_F(DebugReportAPITest, LogsAreSentWholeUpToTheLimitAndRefusedBeyondIt) {
    const QString euro = QString::fromUtf8("€"); // three UTF-8 bytes
    struct Case { const char *name; QString logs; bool sent; };
    // The limit counts UTF-8 bytes, not characters. With a limit of 300, the third row would hold
    // 100 letters and 100 euro signs: 200 characters but 400 bytes, hence refused.
    const Case cases[] = {
        {"empty", QString(), false},
        {"one byte over", QString(DebugReportAPI::maxLogBytes + 1, u'x'), false},
        {"multi-byte over", QString(DebugReportAPI::maxLogBytes / 3, u'x') + euro.repeated(DebugReportAPI::maxLogBytes / 3), false},
        {"exactly the limit", QString(DebugReportAPI::maxLogBytes - 3, u'x') + euro, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defaults().remove(DebugReportAPI::cooldownKey);
        // Both the count that a refused send must not change and the index of the request that an
        // accepted one adds.
        const qsizetype before = fake.requests().size();
        const auto err = sendFails(c.logs);
        EXPECT_EQ(!err, c.sent);
        if (err) {
            EXPECT_EQ(err->kind(), Kind::malformed);
            EXPECT_EQ(fake.requests().size(), before);
        } else {
            EXPECT_EQ(fake.bodyOf(before).value("logs").toString(), c.logs);
        }
    }
}

TEST_F(DebugReportAPITest, RepliesWithoutAValidNumberFailAndLeaveTheCooldownAlone) {
    struct Case { const char *name; Response reply; Kind kind; int number; QString text; };
    Response redirect;
    redirect.status = 301;
    // The 301 itself must be reported; a client that followed it would go to port 1 and come back
    // with another outcome.
    redirect.headers = {{"Location", "https://127.0.0.1:1/x"}};
    const auto ok = [](const QByteArray &body) { return FakeSupportServer::json(body); };
    // Numbers outside 100000 to 999999 or with a fraction are refused under status 200, and a
    // textual code becomes the error text even beside ok. The other statuses listed fail as http
    // whatever the body says: 201 carries a valid number and is still refused.
    const Case cases[] = {
        {"code too small", ok(R"({"_res":"ok","code":99999})"), Kind::server, 0, "invalid_response"},
        {"code too large", ok(R"({"_res":"ok","code":1000000})"), Kind::server, 0, "invalid_response"},
        {"fractional code", ok(R"({"_res":"ok","code":123456.5})"), Kind::server, 0, "invalid_response"},
        {"huge code", ok(R"({"_res":"ok","code":1e300})"), Kind::server, 0, "invalid_response"},
        {"text code beside ok", ok(R"({"_res":"ok","code":"123456"})"), Kind::server, 0, "123456"},
        {"error text", ok(R"({"_res":"err","code":"rate_limited"})"), Kind::server, 0, "rate_limited"},
        {"error number", ok(R"({"_res":"err","code":123456})"), Kind::server, 0, "invalid_response"},
        {"no code", ok(R"({"_res":"ok"})"), Kind::server, 0, "invalid_response"},
        {"201", FakeSupportServer::json(R"({"_res":"ok","code":123456})", 201), Kind::http, 201, {}},
        {"204", FakeSupportServer::json({}, 204), Kind::http, 204, {}},
        {"redirect", redirect, Kind::http, 301, {}},
        {"500 error body", FakeSupportServer::errorBody("x", 500), Kind::http, 500, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.script.push_back(c.reply);
        const auto err = sendFails();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), c.kind);
        EXPECT_EQ(err->number(), c.number);
        if (c.kind == Kind::server) {
            EXPECT_EQ(err->text(), c.text);
        }
        // A stored cooldown would also make the next row fail locally with the wrong kind.
        EXPECT_FALSE(defaults().value(DebugReportAPI::cooldownKey).isValid());
    }
}

TEST_F(DebugReportAPITest, UnreadableBodiesAndTransportFailuresAreNetworkErrors) {
    // Here the reply's envelope is broken: no JSON, no _res, an array, a _res that is not text. An
    // intact envelope with a bad code is a server error instead.
    const QByteArray bodies[] = {"not json", R"({"code":123456})", R"([1])", R"({"_res":5,"code":123456})"};
    for (const QByteArray &body : bodies) {
        SCOPED_TRACE(body.constData());
        fake.script.push_back(FakeSupportServer::json(body));
        const auto err = sendFails();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), Kind::network);
        EXPECT_FALSE(err->text().isEmpty());
    }
    // Valid if it arrived whole, so the failure comes from the cut alone.
    Response cut = FakeSupportServer::json(R"({"_res":"ok","code":123456})");
    cut.cutAfter = 4;
    fake.script.push_back(cut);
    auto err = sendFails();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), Kind::network);
    EXPECT_FALSE(defaults().value(DebugReportAPI::cooldownKey).isValid());
}

TEST_F(DebugReportAPITest, AReplyHeadWithoutEndIsRefusedAsTooLarge) {
    // The size limit has to hold for one endless line as well as for an endless run of lines.
    for (const test::HeaderFlood flood : {test::HeaderFlood::oneLine, test::HeaderFlood::manyLines}) {
        SCOPED_TRACE(int(flood));
        Response r;
        r.headerFlood = flood;
        fake.script.push_back(r);
        const auto err = sendFails();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind(), Kind::network);
        EXPECT_EQ(err->text(), "The reply was too large.");
        EXPECT_FALSE(defaults().value(DebugReportAPI::cooldownKey).isValid());
    }
}

TEST_F(DebugReportAPITest, SilenceTimesOutAfterThirtySeconds) {
    const auto error = failureAfterSilence<DebugReportAPI::SendError>(
        fake, [this](double s) { advance(s); }, DebugReportAPI::requestTimeout,
        [] { return DebugReportAPI::shared().send("x", "v", "", ""); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::network);
}

TEST_F(DebugReportAPITest, WithoutASupportServiceNothingIsSent) {
    // A separate object with an empty address; the shared one keeps its endpoint.
    DebugReportAPI off{QString()};
    EXPECT_TRUE(off.endpoint().isEmpty());
    try {
        await(off.send("x", "v", "", ""));
        FAIL() << "sent";
    } catch (const DebugReportAPI::SendError &e) {
        EXPECT_EQ(e.kind(), Kind::network);
    }
    EXPECT_TRUE(fake.requests().isEmpty());
}

TEST(DebugReportReply, ANonHttpReplyIsMalformed) {
    try {
        DebugReportAPI::parseResponse(SupportReply{});
        FAIL();
    } catch (const DebugReportAPI::SendError &e) {
        EXPECT_EQ(e.kind(), Kind::malformed);
    }
    // The lowest and highest numbers accepted; their neighbours 99999 and 1000000 are refused in
    // the table above.
    EXPECT_EQ(DebugReportAPI::parseResponse(SupportReply{true, 200, R"({"_res":"ok","code":100000})"}), "100000");
    EXPECT_EQ(DebugReportAPI::parseResponse(SupportReply{true, 200, R"({"_res":"ok","code":999999})"}), "999999");
}
