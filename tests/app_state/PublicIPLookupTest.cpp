/*
 * Runs the public address lookup against a local HTTPS server and checks what it sends, which
 * answers count as an address and when it gives up. The server answers with whatever `next` holds
 * when a request arrives, so a test fills `next` before it starts a lookup. Time limits follow a
 * clock moved by `advance`, while the network traffic takes real time, so some tests mix both
 * kinds of waiting. The last test lets AppState start the lookup.
 */
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "app/PublicIPLookup.h"
#include "fakes/FakeToviAPI.h"
#include "fakes/HttpsFakeServer.h"
#include "platform/TerminationHold.h"
#include "platform/secrets/SecretBackend.h"
#include "support/RealLoop.h"

namespace tovi {
namespace {

using test::HttpsFakeServer;
using Response = HttpsFakeServer::Response;

class PublicIPLookupTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        ASSERT_TRUE(server.start());
        // The trust is set by a static call and not on `server`, so it would outlast this fixture
        // if TearDown did not take it back.
        HttpsFakeServer::trustCertificate(true);
        defaults().setValue("tovi.publicIPURL", server.url("/").toString());
        // The lambda reads `next` at each request, so a test changes the answer by assigning the
        // member alone.
        server.setFallback([this](const HttpsFakeServer::Request &) { return next; });
    }
    void TearDown() override {
        HttpsFakeServer::trustCertificate(false);
        ToviTest::TearDown();
    }
    std::optional<QString> lookup() { return test::await(PublicIPLookup::shared().lookup()); }

    HttpsFakeServer server;
    Response next;
};

TEST_F(PublicIPLookupTest, sendsAPlainUncachedGetOfTheRoot) {
    next.body = "198.51.100.7\n";
    EXPECT_EQ(lookup(), "198.51.100.7");
    ASSERT_EQ(server.requests().size(), 1);
    const auto requests = server.requests(); // held: requests() returns a copy
    const auto &r = requests.first();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.headers.value("user-agent"), "curl/8.0");
    EXPECT_EQ(r.headers.value("cache-control"), "no-store");
    EXPECT_FALSE(r.headers.contains("cookie"));
}

TEST_F(PublicIPLookupTest, onlyAShortUtf8AnswerOfA2xxIsAnAddress) {
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        std::optional<QString> expected;
    };
    // The refused statuses carry a well-formed address, so only the status can rule them out. The
    // body of `maxBodyBytes + 1` is the shortest one over the cap. The non-UTF-8 literal is split
    // because "\xfe1" would be read as one longer hex escape.
    const Case cases[] = {
        {"address and line break", 200, "  2001:db8::1\r\n", {}, QString("2001:db8::1")},
        {"any text is shown as it is", 200, "<b>x</b>", {}, QString("<b>x</b>")},
        {"error page", 500, "203.0.113.9", {}, std::nullopt},
        {"not found", 404, "203.0.113.9", {}, std::nullopt},
        {"refused redirect", 302, "203.0.113.9", {{"Location", "https://127.0.0.1:1/"}}, std::nullopt},
        {"over the cap", 200, QByteArray(PublicIPLookup::maxBodyBytes + 1, '1'), {}, std::nullopt},
        {"not UTF-8", 200, "\xff\xfe" "1.2.3.4", {}, std::nullopt},
        {"blank", 200, " \n\t", {}, std::nullopt},
        {"empty", 200, "", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        next = Response{};
        next.status = c.status;
        next.body = c.body;
        next.headers = c.headers;
        EXPECT_EQ(lookup(), c.expected) << c.name;
    }
}

TEST_F(PublicIPLookupTest, aReplyHeadWithoutEndEndsTheLookupBeforeItsTimeOut) {
    // The clock stands still: only the bound on the head can end these.
    for (const test::HeaderFlood flood : {test::HeaderFlood::oneLine, test::HeaderFlood::manyLines}) {
        next = Response{};
        next.headerFlood = flood;
        EXPECT_EQ(lookup(), std::nullopt) << int(flood);
    }
    // One request for each kind of flood: a lookup that ends this way is not tried again.
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(PublicIPLookupTest, noServiceMeansNoRequest) {
    defaults().setValue("tovi.publicIPURL", QString());
    // The build default is empty in test builds.
    EXPECT_EQ(lookup(), std::nullopt);
    defaults().setValue("tovi.publicIPURL", QString("http://127.0.0.1:1/"));
    EXPECT_EQ(lookup(), std::nullopt);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(PublicIPLookupTest, givesUpAfterFiveSeconds) {
    next.silent = true;
    // The outer optional says whether the coroutine has finished, the inner one holds its answer.
    // An empty outer value means still waiting; a filled one holding nullopt means it gave up.
    std::optional<std::optional<QString>> result;
    auto run = [&]() -> QCoro::Task<void> { result = co_await PublicIPLookup::shared().lookup(); };
    auto task = run();
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 1; }, 10));
    advance(4.9);
    // The condition never holds, so this only runs the event loop for 0.1 s and lets a time-out
    // that came too early show itself. The next step brings the clock to 4.9 + 0.1 = 5 s.
    test::waitUntil([] { return false; }, 0.1);
    EXPECT_FALSE(result);
    advance(0.1);
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 10));
    EXPECT_EQ(*result, std::nullopt);
}

TEST_F(PublicIPLookupTest, aConnectionShowsTheAddressAndAFailedLookupKeepsIt) {
    SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
    SharedInstances::install<ToviAPI>(std::make_unique<test::FakeToviAPI>());
    SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
    AppState &app = AppState::shared();
    VPNProfile a, b;
    a.id = QUuid::createUuid();
    b.id = QUuid::createUuid();
    app.startConn(a);
    app.startConn(b);

    next.body = "192.0.2.44\n";
    app.updateStatus(VPNStatus::connected("s"), a.id);
    ASSERT_TRUE(test::waitUntil([&] { return app.publicIP().has_value(); }, 10));
    EXPECT_EQ(app.publicIP(), "192.0.2.44");

    next = Response{};
    next.status = 503;
    // A well-formed address again, so only the 503 keeps it from replacing 192.0.2.44.
    next.body = "198.51.100.1";
    app.updateStatus(VPNStatus::connected("s"), b.id);
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 2; }, 10));
    test::waitUntil([] { return false; }, 0.3); // the answer is in and handled
    EXPECT_EQ(app.publicIP(), "192.0.2.44");
}

} // namespace
} // namespace tovi
