/*
 * Checks how JSON reply bodies become typed ticket records, and how anything incomplete or wrongly
 * typed is refused. Bodies are built as raw bytes, either written out or spliced together from one
 * complete item and one complete comment, and passed to decodeTicketReply. Tables of cases go
 * through decodes, which turns the decoding exception into a bool, while tests that look at field
 * values call the decoder directly. Error bodies take a separate path through ticketErrorCode,
 * which answers with an optional instead of throwing. No server or widget is involved.
 */
#include "support/feedback/TicketRecords.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace tovi;

namespace {

const char *kItem = R"({"uuid":"6F9619FF-8B86-D011-B42D-00C04FC964FF","category":"bug","title":"t","status":"pending","atime":"a","mtime":"m"})";
const char *kComment = R"({"id":"7","author_type":"admin","author_id":"9","content":"hi","atime":"a"})";

// Splices the comments text in as raw JSON, so a case can supply an array, null or malformed
// entries. A null QByteArray leaves the key out altogether, whereas "[]" yields ,"comments":[]
// inside the ticket. The closing "}}" ends first the ticket and then the reply.
QByteArray detailWith(const QByteArray &comments) {
    return R"({"_res":"ok","ticket":{"uuid":"u","category":"bug","title":"t","content":"c","status":"replied","atime":"a","mtime":"m")"
           + (comments.isNull() ? QByteArray() : QByteArray(R"(,"comments":)") + comments) + "}}";
}

template <typename T>
bool decodes(const QByteArray &body) {
    // Catching just TicketDecodingError means that any other exception escapes and fails the test
    // instead of counting as a refusal.
    try {
        decodeTicketReply<T>(body);
        return true;
    } catch (const TicketDecodingError &) {
        return false;
    }
}

} // namespace

// --- whole-reply decoding ---------------------------------------------------

TEST(TicketRecords, ListRepliesDecodeOnlyWhenEveryItemIsComplete) {
    struct Case { const char *name; QByteArray body; bool ok; qsizetype count; };
    const QByteArray item(kItem);
    QByteArray noMtime = item;
    // The replacement works on literal text, so it has to match the bytes of kItem exactly. If
    // kItem were reformatted, nothing would be removed and the "lacks mtime" case would decode.
    noMtime.replace(R"(,"mtime":"m")", "");
    const Case cases[] = {
        {"empty list", R"({"_res":"ok","results":[]})", true, 0},
        {"any _res text", R"({"_res":"anything","results":[]})", true, 0},
        {"extra keys ignored", R"({"_res":"ok","results":[],"page":1})", true, 0},
        {"two items kept in order", "{\"_res\":\"ok\",\"results\":[" + item + "," + item + "]}", true, 2},
        {"one item lacks mtime", "{\"_res\":\"ok\",\"results\":[" + item + "," + noMtime + "]}", false, 0},
        {"results missing", R"({"_res":"ok"})", false, 0},
        {"results null", R"({"_res":"ok","results":null})", false, 0},
        {"_res missing", R"({"results":[]})", false, 0},
        {"_res a number", R"({"_res":1,"results":[]})", false, 0},
        {"item not an object", R"({"_res":"ok","results":[1]})", false, 0},
        {"broken JSON", R"({"_res":"ok","results":[)", false, 0},
        {"top-level array", R"([])", false, 0},
        {"empty body", "", false, 0},
        {"HTML", "<html>404</html>", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodes<TicketListResponse>(c.body), c.ok);
        // The count means something only for bodies that decode; the zeros in the refused rows are
        // never compared.
        if (c.ok) {
            EXPECT_EQ(decodeTicketReply<TicketListResponse>(c.body).results.size(), c.count);
        }
    }
}

TEST(TicketRecords, ListItemFieldsAreKeptExactly) {
    const auto reply = decodeTicketReply<TicketListResponse>(QByteArray(R"({"_res":"ok","results":[)") + kItem + "]}");
    ASSERT_EQ(reply.results.size(), 1);
    EXPECT_EQ(reply.results[0], (TicketItem{"6F9619FF-8B86-D011-B42D-00C04FC964FF", "bug", "t", "pending", "a", "m"}));
    EXPECT_EQ(reply.res, "ok");
}

TEST(TicketRecords, DetailRepliesNeedTheCommentsArrayAndWellTypedComments) {
    struct Case { const char *name; QByteArray comments; bool ok; };
    const QByteArray comment(kComment);
    QByteArray numericId = comment;
    // Changes the type but keeps the value: "7" becomes 7, which must be refused and not converted
    // to a string.
    numericId.replace(R"("id":"7")", R"("id":7)");
    QByteArray nullAuthor = comment;
    nullAuthor.replace(R"("author_id":"9")", R"("author_id":null)");
    // In the last case a complete comment comes before the bad one, so a decoder that looked at
    // the first entry alone would wrongly pass.
    const Case cases[] = {
        {"no comments", "[]", true},
        {"one comment", "[" + comment + "]", true},
        {"comments key missing", QByteArray(), false},
        {"comments null", "null", false},
        {"numeric comment id", "[" + numericId + "]", false},
        {"null author id", "[" + comment + "," + nullAuthor + "]", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodes<TicketDetailResponse>(detailWith(c.comments)), c.ok);
    }
    const auto reply = decodeTicketReply<TicketDetailResponse>(detailWith("[" + comment + "]"));
    EXPECT_EQ(reply.ticket.content, "c");
    ASSERT_EQ(reply.ticket.comments.size(), 1);
    EXPECT_EQ(reply.ticket.comments[0], (TicketComment{"7", "admin", "9", "hi", "a"}));
    // The ticket key is present here but holds null, which counts as a failure just like a missing
    // object.
    EXPECT_FALSE(decodes<TicketDetailResponse>(R"({"_res":"ok","ticket":null})"));
}

TEST(TicketRecords, CreateAndCommentRepliesNeedTheirMessage) {
    EXPECT_TRUE(decodes<TicketResponse>(R"({"_res":"ok","message":"created","uuid":"u"})"));
    // The first refusal lacks message and the next lacks uuid, so neither field can stand in for
    // the other.
    EXPECT_FALSE(decodes<TicketResponse>(R"({"_res":"ok","uuid":"u"})"));
    EXPECT_FALSE(decodes<TicketResponse>(R"({"_res":"ok","message":"created"})"));
    EXPECT_TRUE(decodes<CommentResponse>(R"({"_res":"ok","message":"added"})"));
    EXPECT_FALSE(decodes<CommentResponse>(R"({"_res":"ok","message":false})"));
    const auto created = decodeTicketReply<TicketResponse>(R"({"_res":"ok","message":"created","uuid":"u"})");
    EXPECT_EQ(created.msg, "created");
    EXPECT_EQ(created.uuid, "u");
}

TEST(TicketRecords, DecodingErrorsNameTheFailingKey) {
    try {
        // The first comment is complete and the second has a numeric id, so the path in the
        // message must end in comments[1], counting from zero. The second entry lacks its other
        // keys too, which pins id as the key that is reported.
        decodeTicketReply<TicketDetailResponse>(detailWith(QByteArray("[") + kComment + R"(,{"id":7}])"));
        // Without this line a body that decoded would throw nothing, and the test would pass
        // without checking anything.
        FAIL() << "decoded";
    } catch (const TicketDecodingError &e) {
        EXPECT_EQ(e.message(), R"(key "id" at ticket.comments[1] is not a string)");
    }
}

// --- error bodies -------------------------------------------------------------

TEST(TicketRecords, ErrorBodiesNeedErrAndAStringCode) {
    struct Case { const char *body; std::optional<QString> code; };
    // An empty code is still a code: "" must give an engaged optional holding an empty string,
    // distinct from nullopt. The reportable key may be absent, null or a bool, but text in it
    // makes the whole body unusable.
    const Case cases[] = {
        {R"({"_res":"err","code":"x"})", QString("x")},
        {R"({"_res":"err","code":"x","reportable":true})", QString("x")},
        {R"({"_res":"err","code":"x","reportable":null})", QString("x")},
        {R"({"_res":"err","code":""})", QString("")},
        {R"({"_res":"err","message":"x"})", std::nullopt},
        {R"({"_res":"err","code":"x","reportable":"yes"})", std::nullopt},
        {R"({"_res":"ok","code":"x"})", std::nullopt},
        {R"({"_res":"ERR","code":"x"})", std::nullopt},
        {R"({"_res":"err","code":5})", std::nullopt},
        {R"({"code":"x"})", std::nullopt},
        {"<html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ticketErrorCode(c.body), c.code);
    }
}

TEST(TicketRecords, RecordsEncodeWithTheSameKeys) {
    // A round trip: the record is encoded, wrapped in a reply by hand and decoded again. A key
    // spelled differently in the encoder and the decoder would make decoding throw or the
    // comparison fail.
    TicketDetail detail{"u", "bug", "t", "c", "closed", "a", "m", {TicketComment{"1", "user", "2", "x", "a"}}};
    const QByteArray body = "{\"_res\":\"ok\",\"ticket\":" + QJsonDocument(toJson(detail)).toJson(QJsonDocument::Compact) + "}";
    EXPECT_EQ(decodeTicketReply<TicketDetailResponse>(body).ticket, detail);
}
