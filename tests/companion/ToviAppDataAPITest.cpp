// The AppData transport against the fake companion relay on loopback.
#include "RelayTest.h"

#include "companion/Msgpck.h"
#include "companion/services/ToviAppDataAPI.h"
#include "storage/PrivateHTTPSession.h"

namespace tovi::test {
namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;
using APIError = QVAPI::APIError;
using Response = FakeCompanionRelay::Response;

// Adds the app-data client to the relay fixture. Tests check error() before they read the map,
// since std::get on a Result that holds an error would throw.
class ToviAppDataAPITest : public RelayTest {
protected:
    ToviAppDataAPI &data() { return ToviAppDataAPI::shared(); }
    // Gives null on success. The pointer refers into r, so with a temporary Result it may be used
    // only within the same statement.
    static const APIError *error(const ToviAppDataAPI::Result &r) { return std::get_if<APIError>(&r); }
    // Grants app_data, without which call() refuses to send, and leaves out "ap" to show that it
    // is not needed.
    void pairForData() { pair("A1", {"sso", "app_data"}); }
};

TEST_F(ToviAppDataAPITest, EndpointIsTheCompanionActionURL) {
    EXPECT_EQ(data().endpoint, relay->baseURL() + "/");
}

TEST_F(ToviAppDataAPITest, ReplyAttachmentsJoinTheBody) {
    pairForData();
    // The reply carries two attachments outside its body, and data_filekey__ = 1 is a zero-based
    // index into them.
    relay->onAction.insert("app_req_filekey", [this](const FakeCompanionRelay::Envelope &) {
        return Response::sealed(relay->seal("app_req_filekey", Map{{"status", "done"}, {"data_filekey__", 1}}, {},
                                            {QByteArray("A"), QByteArray("B")}));
    });
    // This reply has no attachments but a field of its own named raw, the name under which
    // attachments would be added.
    relay->onAction.insert("app_get_data", [this](const FakeCompanionRelay::Envelope &) {
        return Response::sealed(relay->seal("app_get_data", Map{{"raw", "kept"}, {"ver", "3"}}));
    });
    const auto key = wait(data().call("app_req_filekey", {}, std::nullopt));
    ASSERT_FALSE(error(key));
    const Map &body = std::get<Map>(key);
    // The attachments appear as the list raw beside the untouched fields, so index 1 resolves to
    // "B" on the next line.
    EXPECT_EQ(body, (Map{{"status", "done"}, {"data_filekey__", 1}, {"raw", List{QByteArray("A"), QByteArray("B")}}}));
    EXPECT_EQ(ToviAppDataAPI::binaryField("data_filekey", body), QByteArray("B"));
    EXPECT_EQ(relay->envelopes.last().id, "app.A1");

    const auto got = wait(data().call("app_get_data", {}, std::nullopt));
    ASSERT_FALSE(error(got));
    // With no attachments to add, the body's own raw is not overwritten by an empty list.
    EXPECT_EQ(std::get<Map>(got).value("raw"), MsgValue("kept"));
}

TEST_F(ToviAppDataAPITest, SetDataSendsTheSnapshotAsAttachmentZero) {
    pairForData();
    relay->onAction.insert("app_set_data", [this](const FakeCompanionRelay::Envelope &) {
        return Response::sealed(relay->seal("app_set_data", Map{{"status", "ok"}, {"ver", "18"}}));
    });
    const auto r = wait(data().setData("SNAPSHOT", "17"));
    ASSERT_FALSE(error(r));
    const auto &sent = relay->envelopes.last();
    EXPECT_EQ(sent.to, "app_set_data");
    // Only the index and the version are in the body; the snapshot travels as attachment 0, to
    // which data_enc__ points. The version sent is the caller's 17, not the 18 that the relay
    // answers with.
    EXPECT_EQ(sent.body.size(), 2);
    EXPECT_EQ(Msgpck::int64(sent.body.value("data_enc__")), 0);
    EXPECT_EQ(sent.body.value("ver"), MsgValue("17"));
    EXPECT_EQ(sent.raw, QList<QByteArray>{"SNAPSHOT"});
}

TEST_F(ToviAppDataAPITest, BinaryField) {
    const List raw{QByteArray("A"), QByteArray("B")};
    // The rules behind the table: a binary value under k wins over any index. Otherwise k__ has to
    // be an integer within raw, so with two entries 1 gives "B", while 2, -1 and the string "0"
    // give nothing. A text value under k does not count as binary, so the index is used after all.
    // A missing raw or an entry that is not binary also gives nothing.
    struct Case {
        Map map;
        std::optional<QByteArray> want;
    } cases[] = {
        {{{"k__", 1}, {"raw", raw}}, QByteArray("B")},
        {{{"k__", 2}, {"raw", raw}}, std::nullopt},
        {{{"k__", -1}, {"raw", raw}}, std::nullopt},
        {{{"k__", "0"}, {"raw", raw}}, std::nullopt},
        {{{"k", QByteArray("D")}, {"k__", 1}, {"raw", raw}}, QByteArray("D")},
        {{{"k", "text"}, {"k__", 0}, {"raw", raw}}, QByteArray("A")},
        {{{"k__", 0}}, std::nullopt},
        {{{"k__", 0}, {"raw", List{"s"}}}, std::nullopt},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ToviAppDataAPI::binaryField("k", k.map), k.want);
}

TEST_F(ToviAppDataAPITest, Failures) {
    // Without a paired app identity or the capability nothing is sent.
    EXPECT_EQ(error(wait(data().call("app_get_data", {}, std::nullopt)))->kind, APIError::Kind::handshake);
    // A paired app identity alone is not enough: "ap" does not stand in for app_data, and the
    // refusal is the same as with no pairing.
    pair("A1", {"sso", "ap"});
    EXPECT_EQ(error(wait(data().call("app_get_data", {}, std::nullopt)))->kind, APIError::Kind::handshake);
    EXPECT_TRUE(relay->envelopes.isEmpty());

    // Pairing again replaces the capabilities from above, so the cases below get as far as the
    // relay.
    pairForData();
    // A body that cannot be opened is reported as a crypto error here, while QVAPI::action() calls
    // it a server error, "malformed". Endless headers end in the same size error as an oversized
    // body.
    struct Case {
        const char *name;
        std::function<Response()> answer;
        APIError want;
    } cases[] = {
        {"404", [] { return Response::raw(404, "nope"); }, {APIError::Kind::http, 404, {}}},
        {"403", [] { return Response::raw(403, ""); }, {APIError::Kind::http, 403, {}}},
        {"server code", [] { return Response::error("file_ver_conflict"); }, {APIError::Kind::server, 0, "file_ver_conflict"}},
        {"unopenable", [] { return Response::raw(200, "garbage"); }, {APIError::Kind::crypto, 0, {}}},
        {"one endless header line", [] { return Response{.headerFlood = HeaderFlood::oneLine}; },
         {APIError::Kind::network, 0, "The reply was too large."}},
        {"header lines without end", [] { return Response{.headerFlood = HeaderFlood::manyLines}; },
         {APIError::Kind::network, 0, "The reply was too large."}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        relay->onAction.insert("app_get_data", [&](const FakeCompanionRelay::Envelope &) { return k.answer(); });
        const auto r = wait(data().call("app_get_data", {}, std::nullopt));
        ASSERT_TRUE(error(r));
        EXPECT_EQ(*error(r), k.want);
    }
}

TEST_F(ToviAppDataAPITest, AnOversizedReplyIsRefusedBeforeAnyDecoding) {
    pairForData();
    // 0xc1 is never valid MessagePack: any decoding would log its failure.
    const QByteArray junk(maxCompanionReplyBytes + 1, '\xc1');
    relay->onAction.insert("app_get_data", [&](const FakeCompanionRelay::Envelope &) { return Response::raw(200, junk); });
    const auto r = wait(data().call("app_get_data", {}, std::nullopt));
    ASSERT_TRUE(error(r));
    EXPECT_EQ(*error(r), (APIError{APIError::Kind::network, 0, "The reply was too large."}));
    // An empty Msgpck log shows that the size was checked before the bytes reached the decoder;
    // checking only the error would not prove the order.
    EXPECT_TRUE(syslog().texts("Msgpck").isEmpty()) << syslog().texts("Msgpck").join('\n').toStdString();

    // A reply at the cap is still read.
    const QByteArray atCap(maxCompanionReplyBytes, '\xc1');
    relay->onAction.insert("app_get_data", [&](const FakeCompanionRelay::Envelope &) { return Response::raw(200, atCap); });
    const auto full = wait(data().call("app_get_data", {}, std::nullopt));
    ASSERT_TRUE(error(full));
    // The cap itself is allowed: the reply passes the size check and fails only when it is opened,
    // hence crypto and not network.
    EXPECT_EQ(error(full)->kind, APIError::Kind::crypto);
}

TEST_F(ToviAppDataAPITest, SessionChangeInFlightDropsTheReply) {
    pairForData();
    relay->onAction.insert("app_get_data", [this](const FakeCompanionRelay::Envelope &) {
        // Changes the session while the request is in flight. The reply is well formed and says
        // ok, so the changed generation is the only reason to drop it.
        crypto().advanceSessionGeneration();
        return Response::sealed(relay->seal("app_get_data", Map{{"status", "ok"}}));
    });
    const auto r = wait(data().call("app_get_data", {}, std::nullopt));
    ASSERT_TRUE(error(r));
    // The caller gets the same error kind as with no identity at all, so data fetched for the old
    // session cannot be taken for the new one.
    EXPECT_EQ(error(r)->kind, APIError::Kind::handshake);
}

} // namespace
} // namespace tovi::test
