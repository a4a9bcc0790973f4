#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>

namespace tovi {

// The instant of a ticket time text: RFC 3339 with or without fractional
// seconds, or "yyyy-MM-dd HH:mm:ss[.ffffff] +hhmm [ABBR]". A text without a
// zone names no instant and gives nothing.
std::optional<QDateTime> parseTicketTime(const QString &text);

// "Today 14:05", "Yesterday 09:30", else "12-01 10:00" (local time, 24 h,
// no year); a text that does not parse is returned as it came.
QString formatTicketTime(const QString &text);
// The same for an instant, against `now` (the injected clock's by default).
QString displayTicketTime(const QDateTime &instant, std::optional<QDateTime> now = std::nullopt);

// Label and icon symbol of a category; unknown values read as "Other".
std::pair<QString, QString> ticketCategoryInfo(const QString &category);

enum class TicketStatusTint { orange, blue, gray };
// "Pending", "Replied", "Closed"; any other value as it came.
QString ticketStatusLabel(const QString &status);
TicketStatusTint ticketStatusColor(const QString &status);

} // namespace tovi
