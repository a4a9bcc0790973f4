/*
 * Checks when credentials count as empty and how a VPNAuthSession decides whether an answer still
 * belongs to the form on screen. The fixture shows one form with one open one-time-code request,
 * and the tests vary a single part at a time.
 */
#include "vpn/VPNCreds.h"

#include <gtest/gtest.h>

using namespace tovi;

TEST(VPNCredsTest, EmptyMeansNoUserNameAndNoPassword) {
    const struct {
        // The fields are user name, password, PIN and one-time code. The last two do not count, so
        // a PIN alone is still empty.
        VPNCreds creds;
        bool empty;
    } cases[] = {
        {{}, true},
        {{"", "", "1234", ""}, true},
        {{"", "", "", "654321"}, true},
        {{"alice", "", "", ""}, false},
        {{"", "secret", "", ""}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.creds.isEmpty(), c.empty) << c.creds.username.toStdString() << "/" << c.creds.pin.toStdString();
}

namespace {

struct AuthSessionTest : ::testing::Test {
    void SetUp() override {
        shown = {QUuid::createUuid(), profile, 3};
        session.current = shown;
        // The request embeds the identity of the shown form, so it is tied to that form and not
        // merely to the file.
        request = {QUuid::createUuid(), shown, QStringLiteral("file-1"), 3};
        session.otpRequest = request;
    }
    const QUuid profile = QUuid::createUuid();
    VPNAuthSession::Identity shown;
    VPNAuthSession::OTPRequest request;
    VPNAuthSession session;
};

} // namespace

TEST_F(AuthSessionTest, MatchesOnlyTheShownFormForItsProfile) {
    EXPECT_TRUE(session.matches(shown, profile));
    EXPECT_FALSE(session.matches(shown, std::nullopt));
    EXPECT_FALSE(session.matches(shown, QUuid::createUuid()));

    VPNAuthSession::Identity otherAccount = shown;
    // The form has the same id and profile, but an account change from generation 3 to 4 makes it
    // stale.
    otherAccount.accountGeneration = 4;
    EXPECT_FALSE(session.matches(otherAccount, profile));

    session.current.reset();
    EXPECT_FALSE(session.matches(shown, profile));
}

TEST_F(AuthSessionTest, EachOneTimeCodeRequestIsAnsweredOnce) {
    VPNAuthSession::OTPRequest otherFile = request;
    otherFile.fileID = QStringLiteral("file-2");
    EXPECT_FALSE(session.isPending(otherFile));
    // A request that does not match leaves the open one in place for its real answer.
    EXPECT_TRUE(session.otpRequest.has_value());

    VPNAuthSession::OTPRequest otherForm = request;
    otherForm.session.id = QUuid::createUuid();
    EXPECT_FALSE(session.isPending(otherForm));

    // A match consumes the request, so asking changes state: the second identical call returns
    // false.
    EXPECT_TRUE(session.isPending(request));
    EXPECT_FALSE(session.otpRequest.has_value());
    EXPECT_FALSE(session.isPending(request));
}
