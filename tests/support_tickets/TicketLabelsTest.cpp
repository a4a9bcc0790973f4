/*
 * Checks the functions that turn the service's raw times, categories and statuses into what the
 * user sees. Times go through two stages, parsing text into an instant and then wording that
 * instant relative to a given "now"; text that cannot be parsed is shown unchanged. The tests are
 * tables over plain function calls and need no fixture or server.
 */
#include "support/feedback/TicketLabels.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace tovi;

namespace {

QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace

TEST(TicketTime, AcceptedFormsNameTheSameInstantWhateverTheMachineZone) {
    // Each row works out to 10:00 UTC on the same day: 12:00 at +02:00 is two hours earlier in
    // UTC, and 05:30 at -04:30 is four and a half hours later. Digits beyond milliseconds are cut,
    // so .123456 becomes 123 ms, while .5 means 500 ms.
    struct Case { const char *text; QDateTime instant; };
    const Case cases[] = {
        {"2026-12-01T10:00:00Z", utc(2026, 12, 1, 10, 0)},
        {"2026-12-01T10:00:00.250Z", utc(2026, 12, 1, 10, 0, 0, 250)},
        {"2026-12-01T12:00:00+02:00", utc(2026, 12, 1, 10, 0)},
        {"2026-12-01T05:30:00.123456-04:30", utc(2026, 12, 1, 10, 0, 0, 123)},
        {"2026-12-01 10:00:00.123456 +0000 UTC", utc(2026, 12, 1, 10, 0, 0, 123)},
        {"2026-12-01 11:00:00.5 +0100", utc(2026, 12, 1, 10, 0, 0, 500)},
        {"2026-12-01 10:00:00 +0000 UTC", utc(2026, 12, 1, 10, 0)},
        {"2026-12-01 18:00:00 +0800", utc(2026, 12, 1, 10, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseTicketTime(QString::fromLatin1(c.text));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->toUTC(), c.instant);
    }
}

TEST(TicketTime, TextsWithoutAZoneOrOutOfRangeAreShownAsTheyCame) {
    // The first five lack a zone, the next four have a month, day, hour or offset out of range,
    // and the rest break the form through a small z, a leading space, a dot without digits or
    // plain words.
    const char *texts[] = {
        "", "1700000000", "2026-12-01T10:00:00", "2026-12-01 10:00:00", "2026-12-01",
        "2026-13-01T10:00:00Z", "2026-02-30T10:00:00Z", "2026-12-01T25:00:00Z", "2026-12-01T10:00:00+24:00",
        "2026-12-01T10:00:00z", " 2026-12-01T10:00:00Z", "2026-12-01T10:00:00.Z", "yesterday",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseTicketTime(QString::fromLatin1(text)));
        EXPECT_EQ(formatTicketTime(QString::fromLatin1(text)), QString::fromLatin1(text));
    }
}

TEST(TicketTime, DisplayDependsOnTheLocalDay) {
    // `now` is passed in, so the result does not depend on the day the test runs. Local time is
    // used because the wording compares local calendar days.
    const QDateTime now(QDate(2026, 12, 16), QTime(15, 0), Qt::LocalTime);
    const auto at = [](int day, int h, int m) { return QDateTime(QDate(2026, 12, day), QTime(h, m), Qt::LocalTime); };
    EXPECT_EQ(displayTicketTime(at(16, 9, 5), now), "Today 09:05");
    EXPECT_EQ(displayTicketTime(at(16, 0, 0), now), "Today 00:00");
    // Only 15 hours and 1 minute before `now`, yet "Yesterday": the calendar day decides, not a
    // span of 24 hours.
    EXPECT_EQ(displayTicketTime(at(15, 23, 59), now), "Yesterday 23:59");
    EXPECT_EQ(displayTicketTime(at(14, 13, 7), now), "12-14 13:07");
    // A later day has no word of its own and gets the plain date.
    EXPECT_EQ(displayTicketTime(at(17, 8, 0), now), "12-17 08:00");
    // Same day and month one year earlier, so the year must take part in the comparison although
    // it is not displayed.
    EXPECT_EQ(displayTicketTime(QDateTime(QDate(2025, 12, 16), QTime(9, 0), Qt::LocalTime), now), "12-16 09:00");
}

TEST(TicketLabels, CategoriesMatchExactly) {
    struct Case { const char *value; const char *label; const char *icon; };
    const Case cases[] = {
        {"bug", "Bug", "ant.fill"},
        {"feature", "Feature", "lightbulb.fill"},
        {"question", "Question", "questionmark.circle.fill"},
        {"other", "Other", "ellipsis.circle.fill"},
        {"Bug", "Other", "ellipsis.circle.fill"},
        {"", "Other", "ellipsis.circle.fill"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // "Bug" differs from "bug" only in its capital and must fall through to "Other".
        const auto [label, icon] = ticketCategoryInfo(QString::fromLatin1(c.value));
        EXPECT_EQ(label, c.label);
        EXPECT_EQ(icon, c.icon);
    }
}

TEST(TicketLabels, StatusesMatchExactlyAndUnknownOnesAreGray) {
    // An unknown status is shown as its own text. "Pending" therefore has the same label as
    // "pending", and only the gray tint reveals that it was not recognized.
    struct Case { const char *value; const char *label; TicketStatusTint tint; };
    const Case cases[] = {
        {"pending", "Pending", TicketStatusTint::orange},
        {"replied", "Replied", TicketStatusTint::blue},
        {"closed", "Closed", TicketStatusTint::gray},
        {"Pending", "Pending", TicketStatusTint::gray},
        {"on_hold", "on_hold", TicketStatusTint::gray},
        {"", "", TicketStatusTint::gray},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ticketStatusLabel(QString::fromLatin1(c.value)), c.label);
        EXPECT_EQ(ticketStatusColor(QString::fromLatin1(c.value)), c.tint);
    }
}
