/*
 * Converts between the JSON bodies of the ticket service and the plain record structs. A reply is
 * parsed to a root object, wrapped in a Reader, and read field by field; nested objects and array
 * items get Readers of their own that carry a longer path. The first bad field throws
 * TicketDecodingError, so no half-filled record leaves a decoder. The error-code lookup stands
 * apart: it answers with nothing instead of throwing. The encoders write the keys that the readers
 * expect.
 */
#include "support/feedback/TicketRecords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace tovi {

namespace {

// Reads required string fields of one object, naming the path of the first
// failure (e.g. `ticket.comments[2].id`).
class Reader {
public:
    Reader(const QJsonObject &object, QString path) : m_object(object), m_path(std::move(path)) {}

    // A missing key and a wrong type give different messages; JSON null counts as the wrong type.
    // An empty string passes.
    QString string(const char *key) const {
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (value.isUndefined())
            throw TicketDecodingError(QStringLiteral("key \"%1\" missing at %2").arg(QLatin1String(key), where()));
        if (!value.isString())
            throw TicketDecodingError(QStringLiteral("key \"%1\" at %2 is not a string").arg(QLatin1String(key), where()));
        return value.toString();
    }

    // Unlike string(), a missing key is reported here as "not an object" too, since an undefined
    // value fails the same test.
    QJsonObject object(const char *key) const {
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (!value.isObject())
            throw TicketDecodingError(QStringLiteral("key \"%1\" at %2 is not an object").arg(QLatin1String(key), where()));
        return value.toObject();
    }

    // Hands each item to `readOne` in a Reader with its own path, so a bad third comment is
    // reported at `ticket.comments[2]`. An exception from `readOne` drops the items read so far.
    // An empty array is valid and gives an empty list.
    template <typename T, typename F>
    QList<T> array(const char *key, F readOne) const {
        const QJsonValue value = m_object.value(QLatin1String(key));
        if (!value.isArray())
            throw TicketDecodingError(QStringLiteral("key \"%1\" at %2 is not an array").arg(QLatin1String(key), where()));
        const QJsonArray items = value.toArray();
        QList<T> out;
        out.reserve(items.size());
        for (qsizetype i = 0; i < items.size(); ++i) {
            const QString itemPath = childPath(key) + u'[' + QString::number(i) + u']';
            if (!items.at(i).isObject())
                throw TicketDecodingError(QStringLiteral("%1 is not an object").arg(itemPath));
            // The temporary object lives until this statement ends, which is long enough for the
            // Reader that refers to it; `readOne` must not keep that Reader.
            out.append(readOne(Reader(items.at(i).toObject(), itemPath)));
        }
        return out;
    }

    // At the top level the key stands alone, as in "results"; below it is joined with a dot, as in
    // "ticket.comments".
    QString childPath(const char *key) const {
        return m_path.isEmpty() ? QString::fromLatin1(key) : m_path + u'.' + QLatin1String(key);
    }

private:
    QString where() const { return m_path.isEmpty() ? QStringLiteral("top level") : m_path; }
    // A reference, not a copy: the object must outlive the Reader, which is why the decoders keep
    // theirs in named locals.
    const QJsonObject &m_object;
    QString m_path;
};

QJsonObject parseObject(const QByteArray &body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw TicketDecodingError(QStringLiteral("malformed JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
    // Valid JSON may still be an array at the top, and the readers need keys.
    if (!doc.isObject())
        throw TicketDecodingError(QStringLiteral("the reply is not a JSON object"));
    return doc.object();
}

// The values are matched to the struct by position, so their order must follow the declaration of
// TicketItem. All are strings, and a swap would compile unnoticed. Braces evaluate left to right,
// so the first bad field in this order is the one reported.
TicketItem readItem(const Reader &r) {
    return TicketItem{r.string("uuid"), r.string("category"), r.string("title"),
                      r.string("status"), r.string("atime"), r.string("mtime")};
}

// Filled by position as well; only here do the snake_case keys meet the camelCase fields.
TicketComment readComment(const Reader &r) {
    return TicketComment{r.string("id"), r.string("author_type"), r.string("author_id"),
                         r.string("content"), r.string("atime")};
}

TicketDetail readDetail(const Reader &r) {
    TicketDetail d;
    d.uuid = r.string("uuid");
    d.category = r.string("category");
    d.title = r.string("title");
    d.content = r.string("content");
    d.status = r.string("status");
    d.atime = r.string("atime");
    d.mtime = r.string("mtime");
    // The key is required even for a ticket without comments, which must send an empty array.
    d.comments = r.array<TicketComment>("comments", readComment);
    return d;
}

} // namespace

// Keys that are not asked for are ignored, and the value of "_res" is stored without being
// compared with anything.
template <>
TicketListResponse decodeTicketReply<TicketListResponse>(const QByteArray &body) {
    const QJsonObject root = parseObject(body);
    const Reader r(root, {});
    return TicketListResponse{r.string("_res"), r.array<TicketItem>("results", readItem)};
}

template <>
TicketDetailResponse decodeTicketReply<TicketDetailResponse>(const QByteArray &body) {
    const QJsonObject root = parseObject(body);
    const Reader r(root, {});
    // Read ahead of the ticket, so a reply lacking both is reported for "_res".
    const QString res = r.string("_res");
    const QJsonObject ticket = r.object("ticket");
    return TicketDetailResponse{res, readDetail(Reader(ticket, QStringLiteral("ticket")))};
}

template <>
TicketResponse decodeTicketReply<TicketResponse>(const QByteArray &body) {
    const QJsonObject root = parseObject(body);
    const Reader r(root, {});
    return TicketResponse{r.string("_res"), r.string("message"), r.string("uuid")};
}

template <>
CommentResponse decodeTicketReply<CommentResponse>(const QByteArray &body) {
    const QJsonObject root = parseObject(body);
    const Reader r(root, {});
    return CommentResponse{r.string("_res"), r.string("message")};
}

// Every mismatch, malformed JSON included, gives nothing, so it can be tried on any body. {"_res":
// "err", "code": "x"} gives "x"; with another "_res" the code is ignored.
std::optional<QString> ticketErrorCode(const QByteArray &body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue res = root.value(QLatin1String("_res"));
    const QJsonValue code = root.value(QLatin1String("code"));
    const QJsonValue reportable = root.value(QLatin1String("reportable"));
    if (!res.isString() || !code.isString())
        return std::nullopt;
    // Absent, null and boolean pass; any other type, such as the string "true", disqualifies the
    // whole body even when the code is readable.
    if (!reportable.isUndefined() && !reportable.isNull() && !reportable.isBool())
        return std::nullopt;
    if (res.toString() != QLatin1String("err"))
        return std::nullopt;
    return code.toString();
}

// These keys must stay the same as those in readItem, or a round trip fails to decode.
QJsonObject toJson(const TicketItem &item) {
    return QJsonObject{{"uuid", item.uuid}, {"category", item.category}, {"title", item.title},
                       {"status", item.status}, {"atime", item.atime}, {"mtime", item.mtime}};
}

QJsonObject toJson(const TicketComment &comment) {
    return QJsonObject{{"id", comment.id}, {"author_type", comment.authorType}, {"author_id", comment.authorId},
                       {"content", comment.content}, {"atime", comment.atime}};
}

// Writes "comments" even when the list is empty, because readDetail refuses a ticket without it.
QJsonObject toJson(const TicketDetail &detail) {
    QJsonArray comments;
    for (const TicketComment &c : detail.comments)
        comments.append(toJson(c));
    return QJsonObject{{"uuid", detail.uuid}, {"category", detail.category}, {"title", detail.title},
                       {"content", detail.content}, {"status", detail.status}, {"atime", detail.atime},
                       {"mtime", detail.mtime}, {"comments", comments}};
}

} // namespace tovi
