/*
 * Turns the text fields of a ticket into what the user reads: local times, category names with
 * icons, and status names with tints. A time text is tried against two patterns in turn, and one
 * shared builder makes an instant with a fixed offset from whichever matches. The display step
 * then compares local calendar days with today's. Nothing here throws: a text that cannot be read
 * as a time is handed back unchanged.
 */
#include "support/feedback/TicketLabels.h"

#include "base/Clock.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimeZone>

namespace tovi {

namespace {

// Built once; QRegularExpression is safe to share between threads for matching.
const QRegularExpression &rfc3339() {
    // Groups 1 to 7 (date, time, fraction) are numbered alike in both patterns because build()
    // reads them by index. Here group 8 is "Z", 9 the sign, 10 and 11 the offset; a new capturing
    // group would shift them.
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:(Z)|([+-])(\d{2}):(\d{2}))$)"));
    return re;
}

// There is no "Z" branch, so the sign is group 8. A trailing abbreviation, as in "2024-12-01
// 10:00:00.123456 +0800 CST", is accepted but not captured; only the number sets the offset.
const QRegularExpression &fallbackForm() {
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))? ([+-])(\d{2})(\d{2})(?: [A-Za-z][A-Za-z0-9+-]{0,15})?$)"));
    return re;
}

std::optional<QDateTime> build(const QRegularExpressionMatch &m, bool utc, int signIndex) {
    const auto n = [&m](int i) { return m.captured(i).toInt(); };
    const QDate date(n(1), n(2), n(3));
    int ms = 0;
    if (m.hasCaptured(7)) {
        const QString frac = m.captured(7);
        // Cuts to milliseconds without rounding and pads on the right: "5" becomes 500, "123456"
        // becomes 123.
        ms = frac.left(3).leftJustified(3, u'0').toInt();
    }
    const QTime time(n(4), n(5), n(6), ms);
    // The patterns check digit counts only, so month 13 or second 60 is refused here.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset = 0;
    if (!utc) {
        const int hours = n(signIndex + 1);
        const int minutes = n(signIndex + 2);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-0330" gives -(10800 + 1800) = -12600
        // seconds.
        offset = (hours * 3600 + minutes * 60) * (m.captured(signIndex) == QLatin1String("-") ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offset));
}

} // namespace

std::optional<QDateTime> parseTicketTime(const QString &text) {
    if (const QRegularExpressionMatch m = rfc3339().match(text); m.hasMatch())
        return build(m, m.hasCaptured(8), 9);
    if (const QRegularExpressionMatch m = fallbackForm().match(text); m.hasMatch())
        return build(m, false, 8);
    return std::nullopt;
}

// Goes by calendar day, not elapsed time: 23:50 seen at 00:10 reads "Yesterday 23:50". Both
// instants are made local first, or their dates could not be compared. Future days take the
// month-and-day form.
QString displayTicketTime(const QDateTime &instant, std::optional<QDateTime> now) {
    const QDateTime local = instant.toLocalTime();
    const QDate today = (now ? *now : Clock::shared().now()).toLocalTime().date();
    const QString hm = local.time().toString(QStringLiteral("HH:mm"));
    if (local.date() == today)
        return QCoreApplication::translate("Ticket", "Today") + u' ' + hm;
    if (local.date() == today.addDays(-1))
        return QCoreApplication::translate("Ticket", "Yesterday") + u' ' + hm;
    return local.toString(QStringLiteral("MM-dd HH:mm"));
}

QString formatTicketTime(const QString &text) {
    const std::optional<QDateTime> instant = parseTicketTime(text);
    return instant ? displayTicketTime(*instant) : text;
}

// Matching is case-sensitive, so "BUG" falls through to the last line.
std::pair<QString, QString> ticketCategoryInfo(const QString &category) {
    if (category == QLatin1String("bug"))
        return {QStringLiteral("Bug"), QStringLiteral("ant.fill")};
    if (category == QLatin1String("feature"))
        return {QCoreApplication::translate("Ticket", "Feature"), QStringLiteral("lightbulb.fill")};
    if (category == QLatin1String("question"))
        return {QCoreApplication::translate("Ticket", "Question"), QStringLiteral("questionmark.circle.fill")};
    return {QCoreApplication::translate("Ticket", "Other"), QStringLiteral("ellipsis.circle.fill")};
}

QString ticketStatusLabel(const QString &status) {
    if (status == QLatin1String("pending"))
        return QCoreApplication::translate("Ticket", "Pending");
    if (status == QLatin1String("replied"))
        return QCoreApplication::translate("Ticket", "Replied");
    if (status == QLatin1String("closed"))
        return QCoreApplication::translate("Ticket", "Closed");
    return status;
}

// Closed and unknown statuses share gray.
TicketStatusTint ticketStatusColor(const QString &status) {
    if (status == QLatin1String("pending"))
        return TicketStatusTint::orange;
    if (status == QLatin1String("replied"))
        return TicketStatusTint::blue;
    return TicketStatusTint::gray;
}

} // namespace tovi
