/*
 * Checks how replies from the node service become records or typed errors, and how a node record
 * reads, writes and describes itself. Bodies are handed straight to the decoding functions, so no
 * server or network takes part. A reply passes through the error-body check, the status check and
 * then the decoding of its members, and the outcome is compared together with the log lines it
 * leaves. The remaining tests take the pieces one at a time: code to message, body to code, JSON
 * to node and back, and the node's derived properties. The log is the only state shared between
 * cases, and it is cleared for each one.
 */
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "nodes/HostedNode.h"
#include "nodes/ToviAPI.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace tovi;
using namespace tovi::test;
using APIError = ToviAPI::ToviAPIError;

namespace {

// The leading true marks a genuine HTTP reply. The one case without HTTP sets that member to false
// by hand.
ToviAPI::HTTPReply reply(int status, const QByteArray &body) { return {true, status, body}; }

} // namespace

class NodeReplyTest : public ToviTest {
protected:
    // Matches from the start of the message and keeps the log's order, so a result can be compared
    // as a list.
    QStringList lines(const char *prefix) {
        QStringList out;
        for (const QString &m : appMessages())
            if (m.startsWith(QLatin1String(prefix)))
                out << m;
        return out;
    }
};

// Each row fixes the error's kind, status, code and text as well as what is logged, because the
// same body can lead to different errors under different statuses.
TEST_F(NodeReplyTest, TheResponseStepTurnsRepliesIntoRecordsOrErrors) {
    struct Case {
        const char *name;
        ToviAPI::HTTPReply reply;
        std::optional<APIError::Kind> kind; // none: decodes
        // Filled only when the status itself is outside the success range: an error body on a 200
        // expects no status, the same kind of body on a 403 expects 403.
        std::optional<qint64> status;
        std::optional<QString> code;
        // Not compared for decoding failures, which is why those rows leave it empty.
        QString description;
        QStringList warnings;
        int errorLines;
    };
    const QString expired = QStringLiteral("Tessaron authorization expired. Log out and scan again.");
    // The rows show the order of the checks. A body that says "err" wins over the status, even on
    // a 200 or a reply that is not HTTP. Next comes the status, so 302 and an HTML 500 fail
    // without a code. Only then are members read: an empty 204 passes the status check and fails
    // to decode. An array holding an error object is not an error body, so it too fails as a
    // decoding error.
    const QList<Case> cases{
        {"ok", reply(200, R"({"_res":"ok","vesk_id":"V1"})"), std::nullopt, std::nullopt, std::nullopt, {}, {}, 0},
        {"error body on 200", reply(200, R"({"_res":"err","code":"node_locked"})"), APIError::Kind::reqFailed,
         std::nullopt, "node_locked", "Node is locked", {"[ToviAPI] Server error: node_locked"}, 0},
        {"error without code", reply(200, R"({"_res":"err"})"), APIError::Kind::reqFailed, std::nullopt,
         "unknown_error", "Request failed", {"[ToviAPI] Server error: unknown_error"}, 0},
        {"numeric code", reply(200, R"({"_res":"err","code":5})"), APIError::Kind::reqFailed, std::nullopt,
         "unknown_error", "Request failed", {"[ToviAPI] Server error: unknown_error"}, 0},
        {"403 auth_expired", reply(403, R"({"_res":"err","code":"auth_expired"})"), APIError::Kind::reqFailed, 403,
         "auth_expired", "Request failed", {"[ToviAPI] Server error: auth_expired"}, 0},
        {"401 auth_required", reply(401, R"({"_res":"err","code":"auth_required"})"), APIError::Kind::reqFailed, 401,
         "auth_required", expired, {"[ToviAPI] Server error: auth_required"}, 0},
        {"html 500", reply(500, "<html><body>Bad gateway</body></html>"), APIError::Kind::reqFailed, 500,
         std::nullopt, "Request failed", {}, 0},
        {"empty 204", reply(204, ""), APIError::Kind::decodeFailed, std::nullopt, std::nullopt, {}, {}, 1},
        {"302", reply(302, ""), APIError::Kind::reqFailed, 302, std::nullopt, "Request failed", {}, 0},
        {"no vesk_id", reply(200, R"({"_res":"ok"})"), APIError::Kind::decodeFailed, std::nullopt, std::nullopt, {}, {}, 1},
        {"null vesk_id", reply(200, R"({"_res":"ok","vesk_id":null})"), APIError::Kind::decodeFailed, std::nullopt,
         std::nullopt, {}, {}, 1},
        {"numeric _res", reply(200, R"({"_res":1,"vesk_id":"V"})"), APIError::Kind::decodeFailed, std::nullopt,
         std::nullopt, {}, {}, 1},
        {"array", reply(200, R"([{"_res":"err"}])"), APIError::Kind::decodeFailed, std::nullopt, std::nullopt, {}, {}, 1},
        {"not http", {false, 0, R"({"_res":"err","code":"csrf_rejected"})"}, APIError::Kind::reqFailed, std::nullopt,
         "csrf_rejected", "Request rejected for security reasons. Please try again.",
         {"[ToviAPI] Server error: csrf_rejected"}, 0},
    };
    for (const Case &c : cases) {
        // Without this, lines logged by earlier rows would be counted again below.
        syslog().clear();
        try {
            const ToviAPI::SessionResp r = ToviAPI::responseStep<ToviAPI::SessionResp>(c.reply);
            // Reached only when nothing was thrown, so a row that expects an error fails here.
            EXPECT_FALSE(c.kind) << c.name;
            EXPECT_EQ(r.veskId, "V1") << c.name;
        } catch (const APIError &e) {
            // The row's kind is optional; an unexpected throw in a row that should decode fails
            // here, since a kind never equals an empty optional.
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.status(), c.status) << c.name;
            EXPECT_EQ(e.errorCode(), c.code) << c.name;
            // The rest of a decoding message depends on what went wrong, so only its fixed
            // beginning is checked.
            if (e.kind() == APIError::Kind::decodeFailed)
                EXPECT_TRUE(e.errorDescription().startsWith("Decoding failed: ")) << c.name;
            else
                EXPECT_EQ(e.errorDescription(), c.description) << c.name;
        }
        // Compares the full list, so a missing, repeated or extra warning fails, not just a wrong
        // code.
        EXPECT_EQ(lines("[ToviAPI] Server error"), c.warnings) << c.name;
        const QStringList decodeLines = lines("[ToviAPI] Decoding failed: ");
        EXPECT_EQ(decodeLines.size(), c.errorLines) << c.name;
        for (const QString &l : decodeLines) {
            EXPECT_TRUE(l.contains("type=DecodingError")) << l.toStdString();
            // The replies that fail here include ones with a vesk_id member, and not even that
            // name may reach the log.
            EXPECT_FALSE(l.contains("vesk")) << l.toStdString(); // no reply content
        }
    }
}

TEST_F(NodeReplyTest, RecordsReadTheirMembers) {
    using ACLUser = ToviAPI::ACLUser;
    // A missing nickname or pending reads the same as null: empty text and false. The uid has no
    // such default, and one entry without it fails the whole reply, as the third check shows.
    const auto acl = ToviAPI::responseStep<ToviAPI::ACLResp>(reply(
        200, R"({"_res":"ok","uids":[{"uid":"U1"},{"uid":"U2","nickname":"Bo","pending":true},{"uid":"U3","pending":null,"nickname":null}]})"));
    EXPECT_EQ(acl.uids, (QList<ACLUser>{{"U1", "", false}, {"U2", "Bo", true}, {"U3", "", false}}));
    EXPECT_TRUE(ToviAPI::responseStep<ToviAPI::ACLResp>(reply(200, R"({"_res":"ok","uids":[]})")).uids.isEmpty());
    EXPECT_THROW(ToviAPI::responseStep<ToviAPI::ACLResp>(reply(200, R"({"_res":"ok","uids":[{"nickname":"x"}]})")), APIError);

    // The unknown member "extra" is ignored, so a service can add members without breaking the
    // decoding.
    const auto peer = ToviAPI::responseStep<ToviAPI::PeerAddResp>(
        reply(200, R"({"_res":"ok","peer_id":"p","conf":"[Interface]","synced":true,"extra":1})"));
    EXPECT_EQ(peer, (ToviAPI::PeerAddResp{"ok", "p", "[Interface]", true}));
    // A number is not accepted for a boolean: synced must be true or false, and 1 is an error.
    EXPECT_THROW(ToviAPI::responseStep<ToviAPI::PeerAddResp>(reply(200, R"({"_res":"ok","peer_id":"p","conf":"c","synced":1})")),
                 APIError);
    EXPECT_TRUE(ToviAPI::responseStep<ToviAPI::LockResp>(reply(200, R"({"_res":"ok","locked":true})")).locked);
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Reading it by way
    // of a double would give 9007199254740992.
    EXPECT_EQ(ToviAPI::responseStep<PeerReleaseContract::Response>(reply(200, R"({"_res":"ok","removed":9007199254740993})")).removed,
              9007199254740993LL);
    // Any text but "err" passes as a good answer, and it is kept as sent.
    EXPECT_EQ(ToviAPI::responseStep<ToviAPI::BaseResp>(reply(200, R"({"_res":"anything"})")).res, "anything");
    const auto list = ToviAPI::responseStep<ToviAPI::ListResp<HostedNode>>(reply(200, R"({"_res":"ok","list":[{"id":1},{"id":2}]})"));
    ASSERT_EQ(list.list.size(), 2);
    EXPECT_EQ(list.list[1].id, 2);
}

// Several codes share one message on purpose of display, so the code has to be read from the error
// itself when the exact cause matters.
TEST_F(NodeReplyTest, ServiceCodesMapToFixedMessages) {
    const QString expired = QStringLiteral("Tessaron authorization expired. Log out and scan again.");
    const QString config = QStringLiteral("Configuration invalid");
    const QString tooMany = QStringLiteral("Too many requests. Please try again later.");
    // Codes match exactly, including case: node_locked has its own text, NODE_LOCKED falls back to
    // "Request failed". The same fallback serves codes without an entry and replies that carry no
    // code.
    const QList<QPair<std::optional<QString>, QString>> cases{
        {"auth_required", expired},
        {"user_not_found", expired},
        {"sign_invalid", expired},
        {"node_locked", "Node is locked"},
        {"client_pk_required", config},
        {"invalid_client_pk", config},
        {"client_pk_in_use", config},
        {"private_not_changeable", config},
        {"invalid_type", config},
        {"no_available_ip", "Connection failed"},
        {"auth_rate_limited", tooMany},
        {"acl_rate_limited", tooMany},
        {"node_config_invalid", "Node configuration invalid"},
        {"pending_limit", "Too many nodes are waiting for approval. Approve or reject them first."},
        {"veskid_invalid", "Invalid VeskID"},
        {"invalid_uid", "Invalid VeskID"},
        {"private_only", "This action is only available for private nodes"},
        {"node_id_exhausted", "No node IDs left on the server. Please contact support."},
        {"csrf_rejected", "Request rejected for security reasons. Please try again."},
        {"public_ipv4_required", "The node needs a public IPv4 address"},
        {"invite_not_found", "This invitation is no longer available"},
        {"NODE_LOCKED", "Request failed"},
        {"auth_replayed", "Request failed"},
        {"invalid_response", "Request failed"},
        {std::nullopt, "Request failed"},
    };
    for (const auto &[code, text] : cases) {
        EXPECT_EQ(ToviAPI::message(code), text) << code.value_or("none").toStdString();
        // The text must come from the code alone; the status passed here has no influence on it.
        EXPECT_EQ(APIError::reqFailed(400, code).errorDescription(), text);
    }
    EXPECT_EQ(APIError::invalidURL().errorDescription(), "Invalid URL");
}

// Two results must stay apart: nullopt means the body is no error body, "unknown_error" means it
// is one whose code cannot be read.
TEST_F(NodeReplyTest, ErrorBodiesAreOnlyObjectsThatSayErr) {
    struct Case {
        QByteArray body;
        std::optional<QString> code;
    };
    // The marker is case-sensitive, so "ERR" is not an error. Once "err" is found, a code that is
    // null or an array still counts as an error and gets the substitute code.
    const QList<Case> cases{
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
        {R"({"_res":"ok","code":"x"})", std::nullopt},
        {R"({"_res":"ERR","code":"x"})", std::nullopt},
        {R"({"_res":null,"code":"x"})", std::nullopt},
        {R"({"_res":"err","code":"x"})", "x"},
        {R"({"_res":"err","code":null})", "unknown_error"},
        {R"({"_res":"err","code":["x"]})", "unknown_error"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ToviAPI::serverErrorCode(c.body), c.code) << c.body.constData();
}

// ------------------------------------------------------------ node record

TEST_F(NodeReplyTest, NodesDecodeWithTheirDefaults) {
    struct Case {
        const char *json;
        // Each row brings its own checks, because the rows look at different members.
        std::function<void(const HostedNode &)> check;
    };
    // Two defaults depend on other members. An invite without a node_type becomes private, but a
    // given type such as vip stays. An owner_uid fills in a missing uid, while a uid that is
    // present keeps its own value. For online and name, null counts as missing.
    const QList<Case> cases{
        {R"({"id":7})",
         [](const HostedNode &n) {
             EXPECT_EQ(n.id, 7);
             EXPECT_EQ(n.name, "");
             EXPECT_EQ(n.nodeType, "");
             EXPECT_FALSE(n.uid);
             EXPECT_EQ(n.countryCode, "");
             EXPECT_EQ(n.online, "offline");
             EXPECT_FALSE(n.isInvite);
             EXPECT_FALSE(n.priority || n.tsA || n.geoCC || n.serverPk || n.confV || n.ownerUid);
         }},
        {R"({"id":1,"invite":true})", [](const HostedNode &n) { EXPECT_EQ(n.nodeType, "private"); }},
        {R"({"id":1,"invite":true,"node_type":"vip"})", [](const HostedNode &n) { EXPECT_EQ(n.nodeType, "vip"); }},
        {R"({"id":1,"owner_uid":"O"})", [](const HostedNode &n) { EXPECT_EQ(n.uid, "O"); }},
        {R"({"id":1,"owner_uid":"O","uid":"U"})",
         [](const HostedNode &n) {
             EXPECT_EQ(n.uid, "U");
             EXPECT_EQ(n.ownerUid, "O");
         }},
        {R"({"id":1,"online":null,"name":null})",
         [](const HostedNode &n) {
             EXPECT_EQ(n.online, "offline");
             EXPECT_EQ(n.name, "");
         }},
        {R"({"id":1,"priority":3,"ts_a":1700000000,"protocol":"wg","unknown":{}})",
         [](const HostedNode &n) {
             EXPECT_EQ(n.priority, 3);
             EXPECT_EQ(n.tsA, 1700000000);
             EXPECT_EQ(n.proto, "wg");
         }},
    };
    for (const Case &c : cases) {
        const auto node = HostedNode::decode(QJsonDocument::fromJson(c.json).object());
        // The check dereferences the node, so the test has to stop here if decoding failed.
        ASSERT_TRUE(node) << c.json;
        c.check(*node);
    }
}

TEST_F(NodeReplyTest, NodesWithAMissingIdOrWrongTypesDoNotDecode) {
    // An optional member of the wrong type fails the whole node instead of falling back to its
    // default. An id must be a whole number in range, which rules out 7.5 and 1e300.
    for (const char *json : {R"({})", R"({"id":"7"})", R"({"id":null})", R"({"id":7.5})", R"({"id":1,"name":5})",
                             R"({"id":1,"invite":1})", R"({"id":1,"priority":1.5})", R"({"id":1,"geo_cc":true})",
                             R"({"id":1e300})"}) {
        QString why;
        EXPECT_FALSE(HostedNode::decode(QJsonDocument::fromJson(json).object(), &why)) << json;
        // The caller relies on the reason being filled in whenever decoding returns nothing.
        EXPECT_FALSE(why.isEmpty()) << json;
    }
}

TEST_F(NodeReplyTest, NodesEncodeTheirValuesAndDecodeEqual) {
    // From an id alone, encoding writes six members: those with defaults are written out, while
    // unset optional ones leave no key behind.
    const QJsonObject minimal = HostedNode::decode(QJsonObject{{"id", 7}})->encode();
    QStringList keys = minimal.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"country_code", "id", "invite", "name", "node_type", "online"}));
    EXPECT_EQ(minimal.value("online"), "offline");

    // The uid and owner_uid differ, so a round trip that filled one from the other would be
    // noticed.
    const QJsonObject full{{"id", 9},           {"name", "N"},        {"node_type", "private"}, {"uid", "U"},
                           {"server_addr", "a"}, {"protocol", "wg"},   {"country_code", "DE"},   {"online", "online"},
                           {"status", "ok"},     {"ts_a", 5},          {"region", "eu"},         {"priority", -2},
                           {"geo_cc", "de"},     {"geo_city", "B"},    {"geo_continent", "EU"},  {"server_pk", "pk"},
                           {"hostname", "h"},    {"os_info", "linux"}, {"conf_v", "2"},          {"invite", true},
                           {"owner_uid", "O"}};
    const HostedNode node = *HostedNode::decode(full);
    EXPECT_EQ(node.encode(), full);
    EXPECT_EQ(HostedNode::decode(node.encode()), node);
    // Changing a single optional member proves that the comparison looks at it; an operator that
    // always said equal would satisfy the check above.
    HostedNode other = node;
    other.confV.reset();
    EXPECT_NE(other, node);
}

TEST_F(NodeReplyTest, SharedByOthersAndFlags) {
    HostedNode n;
    n.uid = "U1";
    struct Case {
        const char *type;
        std::optional<QString> uid;
        std::optional<QString> me;
        bool shared;
    };
    // A node is shared when its uid is present, not empty and different from the user's, and its
    // type is neither public nor VIP; an empty type counts like private. The comparison is
    // case-sensitive, so U1 and u1 are two users. With nobody signed in, a private node with a uid
    // counts as shared.
    const QList<Case> cases{
        {"vip2", "U1", "U2", false},      {"public", "U1", std::nullopt, false}, {"private", "U1", std::nullopt, true},
        {"private", "U1", "U2", true},    {"private", "U1", "U1", false},        {"", "U1", "u1", true},
        {"private", "", "U2", false},     {"private", std::nullopt, "U2", false},
    };
    for (const Case &c : cases) {
        n.nodeType = c.type;
        n.uid = c.uid;
        EXPECT_EQ(n.isSharedByOthers(c.me), c.shared) << c.type << " " << c.uid.value_or("-").toStdString();
    }
    n.nodeType = "private";
    n.uid = "U1";
    EXPECT_TRUE(n.isSharedByOthers()); // nobody signed in
    n.countryCode = "FR";
    n.geoCC = "de";
    // geoCC is used although countryCode says FR, and lower case is accepted. Each letter becomes
    // a regional indicator counted from U+1F1E6 for A: d is 3 further, U+1F1E9, and e is 4
    // further, U+1F1EA.
    EXPECT_EQ(n.flagEmoji(), QString::fromUcs4(U"\U0001F1E9\U0001F1EA"));
    n.geoCC = "";
    // An empty or absent geoCC gives no flag; countryCode, still FR, does not step in.
    EXPECT_EQ(n.flagEmoji(), "");
    n.geoCC.reset();
    EXPECT_EQ(n.flagEmoji(), "");
    n.geoCC = "usa";
    // Counted in code points because each of these symbols takes two UTF-16 units in a QString.
    // The length is not limited to two letters, so "usa" yields three.
    EXPECT_EQ(n.flagEmoji().toUcs4().size(), 3);
    EXPECT_TRUE(n.isOfficial() == false);
}
