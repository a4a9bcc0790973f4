// The two-factor service against the fake companion relay: the real client,
// sealed envelopes and HTTPS on loopback.
#include "RelayTest.h"

#include "companion/Msgpck.h"
#include "companion/services/QV2FASvc.h"

namespace tovi::test {
namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;

class QV2FASvcRelayTest : public RelayTest {};

TEST_F(QV2FASvcRelayTest, ListsEntriesAndFetchesACode) {
    pair();
    // The first entry carries its title as packed bytes, which the service must unpack before it
    // can show a label; the second is of another type.
    relay->onAction.insert("file_list", [this](const FakeCompanionRelay::Envelope &) {
        const Map body{{"list_ver", 3},
                       {"list", List{Map{{"id", "f1"}, {"type", "2fa"}, {"data_plain", *Msgpck::pack(Map{{"l", "Mail"}, {"i", "Example"}})}},
                                     Map{{"id", "n1"}, {"type", "note"}}}}};
        return FakeCompanionRelay::Response::sealed(relay->seal("file_list", body));
    });
    relay->onAction.insert("file_req_enc_data", [this](const FakeCompanionRelay::Envelope &e) {
        // The code is released only if the request names exactly f1, so a wrong id list would show
        // up below as a missing code.
        const bool asked = e.body.value("ids") == MsgValue(List{"f1"});
        const Map body{{"status", asked ? "done" : "denied"}, {"list", List{Map{{"id", "f1"}, {"totp_data", "246810"}}}}};
        return FakeCompanionRelay::Response::sealed(relay->seal("file_req_enc_data", body));
    });
    QV2FASvc &svc = QV2FASvc::shared();
    wait(svc.refresh(true));
    // Only f1 remains, because the entry of type note is not a two-factor entry.
    ASSERT_EQ(svc.entries().size(), 1);
    EXPECT_EQ(svc.entries().first().displayName(), "Mail (Example)");
    // The relay sent the number 3, but the service holds the version as text, which is why the
    // next request carries the string "3".
    EXPECT_EQ(svc.listVer(), "3");
    EXPECT_EQ(wait(svc.fetchCode("f1")), "246810");
    EXPECT_EQ(relay->envelopes.last().to, "file_req_enc_data");
    EXPECT_FALSE(logged("246810")); // no code in the log

    // The next refresh asks for changes since the version it holds.
    wait(svc.refresh(true));
    EXPECT_EQ(relay->envelopes.last().body.value("list_ver"), MsgValue("3"));
}

TEST_F(QV2FASvcRelayTest, ServerErrorsGiveNothing) {
    pair();
    relay->onAction.insert("file_req_enc_data", [](const FakeCompanionRelay::Envelope &) {
        return FakeCompanionRelay::Response::raw(403, "forbidden");
    });
    // An HTTP error on the first request ends the fetch with no code, and the status is kept in
    // the log line.
    EXPECT_EQ(wait(QV2FASvc::shared().fetchCode("f1")), std::nullopt);
    EXPECT_TRUE(logged("[QV2FA] Request failed: http(403)"));
}

TEST_F(QV2FASvcRelayTest, WithoutTwoFactorAccessTheListIsReset) {
    pair("A1", {"sso", "app_data"});
    wait(QV2FASvc::shared().refresh(true));
    // The capability is checked before anything is sent, so even a forced refresh produces no
    // envelope.
    EXPECT_TRUE(relay->envelopes.isEmpty());
    EXPECT_TRUE(logged("[QV2FA] Session reset"));
}

} // namespace
} // namespace tovi::test
