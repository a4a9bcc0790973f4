/*
 * Checks how the push manager tracks permission and the device token, which fields it offers for a
 * request, and what it does when a reply notification is shown or clicked. Fakes stand in for the
 * notification server and the registration service, so no desktop service is involved. A valid
 * click stores the ticket's uuid as pending, shows the main window and then asks for the about
 * page; the uuid stays until someone takes it. These tests run without a push environment, as on
 * Linux.
 */
#include "platform/NotificationAuthorization.h"
#include "platform/RemoteNotifications.h"
#include "support/TicketPushMgr.h"

#include "support/RealLoop.h"
#include "support/ToviTest.h"

using namespace tovi;
using namespace tovi::test;
using Status = NotificationAuthorizationStatus;

namespace {

const QString kUpper = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Builds a notification payload. An invalid QVariant leaves its key out altogether, which lets the
// tables tell a missing field from one with the wrong type.
QVariantMap reply(const QVariant &app, const QVariant &uuid, const QVariant &action = QStringLiteral("ticket_replied")) {
    QVariantMap info{{"aps", QVariantMap{{"alert", "New reply"}}}};
    if (action.isValid())
        info.insert("action", action);
    if (app.isValid())
        info.insert("app", app);
    if (uuid.isValid())
        info.insert("ticket_uuid", uuid);
    return info;
}

} // namespace

class TicketPushMgrTest : public ToviTest {
protected:
    void SetUp() override {
        // Has to run first: the cast below is only valid if the shared authorization object is
        // already the fake.
        ToviTest::SetUp();
        auth = &static_cast<FakeNotificationAuthorization &>(NotificationAuthorization::shared());
        // The unique_ptr hands ownership to SharedInstances, so `remote` merely points at the
        // installed fake and must not be deleted here.
        remote = &static_cast<FakeRemoteNotifications &>(SharedInstances::install<RemoteNotifications>(
            std::make_unique<FakeRemoteNotifications>()));
    }
    FakeNotificationAuthorization *auth = nullptr;
    FakeRemoteNotifications *remote = nullptr;
};

TEST_F(TicketPushMgrTest, AuthorizationFollowsTheNotificationServerAndNeverRegistersWithoutAPushEnvironment) {
    struct Case { Status status; bool authorized; };
    const Case cases[] = {
        {Status::authorized, true}, {Status::provisional, true}, {Status::denied, false}, {Status::notDetermined, false}};
    TicketPushMgr &push = TicketPushMgr::shared();
    for (const Case &c : cases) {
        // Set again in each round, so an empty token afterwards proves that refreshAuthorization()
        // cleared it, even when notifications are authorized.
        push.setToken(QStringLiteral("ab"));
        auth->current = c.status;
        await(push.refreshAuthorization());
        EXPECT_EQ(push.authorized(), c.authorized);
        EXPECT_EQ(push.token(), std::nullopt) << "no push environment on Linux";
    }
    EXPECT_EQ(remote->registerCalls, 0);
}

TEST_F(TicketPushMgrTest, TheTokenKeepsLeadingZerosInLowerCaseAndIsNeverLogged) {
    // 32 bytes become 64 hex digits. The first bytes 00, AB, 11, 11 give "00ab1111"; a conversion
    // through a number would lose the leading zeros.
    QByteArray token(32, '\x11');
    token[0] = '\x00';
    token[1] = '\xAB';
    TicketPushMgr::shared().didRegister(token);
    const QString text = *TicketPushMgr::shared().token();
    EXPECT_EQ(text.size(), 64);
    EXPECT_TRUE(text.startsWith("00ab1111"));
    settle();
    // Compares the complete list of messages, so a second line holding the token would fail too.
    EXPECT_EQ(appMessages(), QStringList{"[Push] Device registration completed"});
}

TEST(TicketPushFields, AllFourOrNone) {
    const QString hex4096(4096, u'a');
    // `fields` tells whether the set is complete. A token needs an even, non-zero number of hex
    // digits, at most 4096, and the environment must be exactly "production" or "sandbox". One bad
    // value drops all four fields, so a partial set is never returned.
    struct Case { const char *name; std::optional<QString> token; std::optional<QString> appId; std::optional<QString> env; bool fields; };
    const Case cases[] = {
        {"4096 digits", hex4096, "org.tovi.Tovi", "production", true},
        {"sandbox", "00AB", "org.tovi.Tovi", "sandbox", true},
        {"4098 digits", QString(4098, u'a'), "org.tovi.Tovi", "production", false},
        {"3 digits", "abc", "org.tovi.Tovi", "production", false},
        {"non-hex", "zz", "org.tovi.Tovi", "production", false},
        {"blank", "a ", "org.tovi.Tovi", "production", false},
        {"empty", "", "org.tovi.Tovi", "production", false},
        {"no token", std::nullopt, "org.tovi.Tovi", "production", false},
        {"empty app id", "ab", "", "production", false},
        {"no environment", "ab", "org.tovi.Tovi", std::nullopt, false},
        {"development", "ab", "org.tovi.Tovi", "development", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto fields = TicketPushMgr::pushFields(c.token, c.appId, c.env);
        EXPECT_EQ(fields.size(), c.fields ? 4 : 0);
        if (c.fields) {
            // The token goes out as given: "00AB" keeps its capitals, unlike the text that
            // didRegister() produces.
            EXPECT_EQ(fields.value("push_token"), *c.token);
            EXPECT_EQ(fields.value("push_environment"), *c.env);
            EXPECT_EQ(fields.value("push_app_id"), *c.appId);
            EXPECT_EQ(fields.value("push_platform"), "linux");
        }
    }
    EXPECT_EQ(TicketPushMgr::pushEnvironment(), std::nullopt);
}

TEST(TicketPushCheck, OnlyReplyNotificationsOfThisAppWithAUuidAreShown) {
    // Types are checked as well as values: the number 1 as action or 5 as uuid is refused,
    // although QVariant could convert both to text. The app name must match in case, but the uuid
    // may come in either case.
    struct Case { const char *name; QVariantMap info; bool shown; };
    const Case cases[] = {
        {"upper-case uuid", reply("Tovi", kUpper), true},
        {"lower-case uuid", reply("Tovi", kUpper.toLower()), true},
        {"app in lower case", reply("tovi", kUpper), false},
        {"other action", reply("Tovi", kUpper, "ticket_closed"), false},
        {"no action", reply("Tovi", kUpper, QVariant()), false},
        {"action not text", reply("Tovi", kUpper, 1), false},
        {"no hyphens", reply("Tovi", QString(kUpper).remove(u'-')), false},
        {"braces", reply("Tovi", "{" + kUpper + "}"), false},
        {"35 characters", reply("Tovi", kUpper.left(35)), false},
        {"uuid not text", reply("Tovi", 5), false},
        {"no app", reply(QVariant(), kUpper), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TicketPushMgr::willPresent(c.info) == TicketPushMgr::Presentation::bannerAndSound, c.shown);
    }
    // The last argument is the app name expected. The accepted uuid comes back in lower case, so
    // later comparisons see a single spelling.
    EXPECT_EQ(TicketPushMgr::validTicketUUID(QString("Tovi"), kUpper, "Tovi"), kUpper.toLower());
}

TEST_F(TicketPushMgrTest, AClickOpensTheTicketOnTheAboutPageAndADismissDoesNothing) {
    TicketPushMgr &push = TicketPushMgr::shared();
    QStringList calls;
    // Records the pending uuid at the moment of the call, which proves that it is stored before
    // the window is shown.
    push.showMainWindow = [&] { calls << "show:" + push.pendingTicketUUID().value_or("none"); };
    push.postShowAbout = [&](const QUuid &id, int retries) {
        EXPECT_FALSE(id.isNull());
        calls << "about " + QString::number(retries);
    };
    // The second argument marks a dismissal. This payload is valid and only dismissed, while the
    // next one is a real click with the wrong app name; neither may leave a trace.
    push.didReceive(reply("Tovi", kUpper), true);
    push.didReceive(reply("tovi", kUpper), false);
    settle();
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(push.pendingTicketUUID(), std::nullopt);

    push.didReceive(reply("Tovi", kUpper), false);
    // The callbacks must not run inside didReceive(), so nothing is recorded until the event loop
    // turns.
    EXPECT_TRUE(calls.isEmpty()) << "the state changes on the next turn";
    settle();
    EXPECT_EQ(calls, (QStringList{"show:" + kUpper.toLower(), "about 2"}));
    // Taking the uuid also clears it, so one click opens the ticket once.
    EXPECT_EQ(push.takePendingTicketUUID(), kUpper.toLower());
    EXPECT_EQ(push.pendingTicketUUID(), std::nullopt);
}
