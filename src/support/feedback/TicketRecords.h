#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <variant>

class QJsonObject;

namespace tovi {

// The support service's ticket documents. Every field is required and must be
// a JSON string unless stated; one bad field fails the whole reply.

struct TicketItem {
    QString uuid;
    QString category;
    QString title;
    QString status;
    QString atime;
    QString mtime;
    bool operator==(const TicketItem &) const = default;
};

struct TicketComment {
    QString id;
    QString authorType; // "author_type"
    QString authorId;   // "author_id"
    QString content;
    QString atime;
    bool operator==(const TicketComment &) const = default;
};

struct TicketDetail {
    QString uuid;
    QString category;
    QString title;
    QString content;
    QString status;
    QString atime;
    QString mtime;
    QList<TicketComment> comments;
    bool operator==(const TicketDetail &) const = default;
};

struct TicketListResponse {
    QString res; // "_res"
    QList<TicketItem> results;
};

struct TicketDetailResponse {
    QString res;
    TicketDetail ticket;
};

struct TicketResponse {
    QString res;
    QString msg; // "message"
    QString uuid;
};

struct CommentResponse {
    QString res;
    QString msg;
};

// A reply body that does not match its record: which key failed and how.
class TicketDecodingError : public Error {
public:
    explicit TicketDecodingError(QString message)
        : Error(QStringLiteral("TicketDecoding"), 1, std::move(message), QStringLiteral("DecodingError")) {}
};

// Decoders of whole reply bodies; they throw TicketDecodingError.
template <typename T>
T decodeTicketReply(const QByteArray &body);
template <> TicketListResponse decodeTicketReply<TicketListResponse>(const QByteArray &body);
template <> TicketDetailResponse decodeTicketReply<TicketDetailResponse>(const QByteArray &body);
template <> TicketResponse decodeTicketReply<TicketResponse>(const QByteArray &body);
template <> CommentResponse decodeTicketReply<CommentResponse>(const QByteArray &body);

// The error code of an error body ({"_res": "err", "code": <string>}, with an
// optional boolean "reportable"), or nothing when `body` is not one.
std::optional<QString> ticketErrorCode(const QByteArray &body);

// Encoders with the same keys (fixtures and round trips).
QJsonObject toJson(const TicketItem &item);
QJsonObject toJson(const TicketComment &comment);
QJsonObject toJson(const TicketDetail &detail);

} // namespace tovi
