/*
 * Checks the functions that decide what the pairing page shows: from a pairing status and a few
 * flags they return the texts, the buttons and the kind of content. Each is called directly with
 * plain values, so no model, relay or storage has to be set up.
 */
#include "companion/PairingPage.h"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::PairingPage;
using K = PairingStatus::Kind;

namespace {
const QString choose = "Choose permissions before generating a QR code";
const QString scan = "Scan QR code with Tessaron app";
} // namespace

TEST(PairingPage, HeaderSubtitle) {
    struct Case {
        PairingStatus status;
        bool paired, needsAuth;
        QString text;
    };
    // A running pairing decides first, even when paired. "Connected" needs the idle status, an
    // existing pairing and no further authorization, all three at once.
    const QList<Case> cases{
        {{K::connecting, {}}, true, false, scan},
        {{K::waitingScan, {}}, false, true, scan},
        {{K::idle, {}}, true, false, "Connected"},
        {{K::idle, {}}, true, true, choose},
        {{K::idle, {}}, false, false, choose},
        {{K::success, {}}, true, false, choose}, // the content says "Connected"
        {PairingStatus::failed("x"), true, false, choose},
    };
    for (const Case &c : cases)
        EXPECT_EQ(headerSubtitle(c.status, c.paired, c.needsAuth), c.text);
}

TEST(PairingPage, NeedsAuthorizationAndPaired) {
    // "sso" alone is not a pairing; "ap" or "app_data" has to be there too.
    EXPECT_FALSE(isPaired({"sso"}));
    EXPECT_TRUE(isPaired({"sso", "ap"}));
    EXPECT_TRUE(isPaired({"app_data"}));
    EXPECT_TRUE(needsAuthorization(true, false, {"sso"}));
    EXPECT_FALSE(needsAuthorization(true, false, {"sso", "ap"}));
    // Holding "ap" satisfies the first flag, but the second asks for access not yet granted, so
    // authorization is needed again.
    EXPECT_TRUE(needsAuthorization(true, true, {"sso", "ap"}));
    EXPECT_FALSE(needsAuthorization(false, false, {}));
}

TEST(PairingPage, LeadingButton) {
    using L = LeadingButton;
    EXPECT_EQ(leadingButton(SecretStorageState::corrupt, true), L::resetSecureStorage); // even when paired
    EXPECT_EQ(leadingButton(SecretStorageState::readable, true), L::disconnect);
    // Storage in the transient state makes a difference only without a pairing: then no button is
    // offered, while readable storage offers the identity reset.
    EXPECT_EQ(leadingButton(SecretStorageState::transient, true), L::disconnect);
    EXPECT_EQ(leadingButton(SecretStorageState::transient, false), L::none);
    EXPECT_EQ(leadingButton(SecretStorageState::readable, false), L::resetPairingIdentity);
}

TEST(PairingPage, TrailingButton) {
    using T = TrailingButton::Kind;
    EXPECT_EQ(trailingButton(PairingStatus::failed("x"), false, false, false, false), (TrailingButton{T::retry, true}));
    EXPECT_EQ(trailingButton({}, true, false, true, false), TrailingButton{});
    EXPECT_EQ(trailingButton({}, true, true, true, true), (TrailingButton{T::connect, true}));
    // The connect button is still shown here, but its second field is false.
    EXPECT_EQ(trailingButton({}, false, true, false, false), (TrailingButton{T::connect, false}));
}

// Without a companion service there is nothing to connect or retry, and the
// header says why, whatever the state.
TEST(PairingPage, WithoutACompanionService) {
    const QString off = "This build has no companion service, so signing in is off.";
    for (const PairingStatus &status : {PairingStatus{}, PairingStatus::failed("x")}) {
        for (bool paired : {false, true}) {
            // The last argument says whether there is a companion service; the tests above leave
            // it out and take the default.
            EXPECT_EQ(trailingButton(status, paired, true, true, true, false), TrailingButton{});
            EXPECT_EQ(headerSubtitle(status, paired, false, false), off);
        }
    }
}

TEST(PairingPage, AuthorizeTitleAndCountdown) {
    EXPECT_EQ(authorizeTitle(true, true), "Authorize 2FA access + Authorize encrypted cloud sync");
    EXPECT_EQ(authorizeTitle(true, false), "Authorize 2FA access");
    EXPECT_EQ(authorizeTitle(false, true), "Authorize encrypted cloud sync");
    EXPECT_EQ(countdownText(120), "120s");
    // A failure brings back the form, not the QR code.
    EXPECT_EQ(content(PairingStatus::failed("x")), Content::form);
    EXPECT_EQ(content({K::waitingScan, {}}), Content::qr);
}
