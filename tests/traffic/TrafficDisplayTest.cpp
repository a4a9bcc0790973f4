/*
 * Pins the exact text that byte totals and rates turn into. Raw numbers become parts, one per
 * direction with download first, and the joined, total and menu texts carry the same arrows and
 * units. Directions with nothing to show drop out, and a text left with no parts is empty or
 * absent.
 */
#include "traffic/TrafficDisplay.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::TrafficDisplay;
using Rate = VPNTrafficStats::Rate;

namespace {

class TrafficDisplayTest : public ::testing::Test {
protected:
    // Expected strings rely on the C locale's decimal point, so the default is set before each
    // test.
    void SetUp() override { QLocale::setDefault(QLocale::c()); }
};

TEST_F(TrafficDisplayTest, BytePartsShowOnlyNonZeroDirections) {
    EXPECT_TRUE(byteParts(0, 0).isEmpty());
    EXPECT_EQ(byteParts(0, 10), (QList<Part>{{Direction::up, "↑10 bytes"}}));
    EXPECT_EQ(byteParts(2048, 1), (QList<Part>{{Direction::down, "↓2.00 kB"}, {Direction::up, "↑1 bytes"}}));
}

TEST_F(TrafficDisplayTest, RateLineLeavesOutDirectionsBelowOneBytePerSecond) {
    EXPECT_TRUE(rateLine(std::nullopt).isEmpty());
    EXPECT_EQ(rateLine(Rate{0.5, 2.0}), (QList<Part>{{Direction::up, "↑2 bytes/s"}}));
    EXPECT_EQ(rateLine(Rate{1536, 1}),
              (QList<Part>{{Direction::down, "↓1.50 kB/s"}, {Direction::up, "↑1 bytes/s"}}));
    EXPECT_TRUE(rateLine(Rate{0, 0.99}).isEmpty());
}

TEST_F(TrafficDisplayTest, TotalTextPutsTheRateInParentheses) {
    EXPECT_FALSE(totalText({0, 0}, Rate{100, 100}));
    EXPECT_EQ(totalText({2 * 1024 * 1024, 0}, Rate{3072, 50}), "↓2.00 MB(3.00 kB/s)");
    EXPECT_EQ(totalText({2048, 1024}, std::nullopt), "↓2.00 kB ↑1.00 kB");
    // The download rate of 0.5 is below one byte per second, so only the upload total gets
    // parentheses; exactly 1 still counts.
    EXPECT_EQ(totalText({2048, 1024}, Rate{0.5, 1}), "↓2.00 kB ↑1.00 kB(1 bytes/s)");
    EXPECT_FALSE(directionText(0, "x", 5));
    EXPECT_EQ(directionText(1, "x", std::nullopt), "x");
}

TEST_F(TrafficDisplayTest, AxisLabelsShareTheCeilingsUnit) {
    struct Case {
        double ceiling;
        QStringList labels;
    };
    // A ceiling of 1000 is below 1024 and keeps all labels in whole bytes, while 1536 puts even
    // its midpoint 768 in kB, as 0.75.
    for (const Case &c : QList<Case>{
             {1024, {"0.00 kB/s", "0.50 kB/s", "1.00 kB/s"}},
             {1000, {"0 bytes/s", "500 bytes/s", "1000 bytes/s"}},
             {3 * 1024 * 1024, {"0.00 MB/s", "1.50 MB/s", "3.00 MB/s"}},
             {1536, {"0.00 kB/s", "0.75 kB/s", "1.50 kB/s"}},
         }) {
        SCOPED_TRACE(c.ceiling);
        EXPECT_EQ(axisLabels({0, c.ceiling / 2, c.ceiling}, c.ceiling), c.labels);
    }
}

TEST_F(TrafficDisplayTest, JoinedAndMenuTitle) {
    EXPECT_FALSE(joined({}));
    EXPECT_EQ(joined(byteParts(1, 2)), "↓1 bytes ↑2 bytes");
    EXPECT_EQ(menuTitle("Home", {0, 0}, Rate{5, 5}), QStringList{"Home"});
    EXPECT_EQ(menuTitle("Home", {1024, 0}, std::nullopt), (QStringList{"Home", "↓1.00 kB"}));
}

} // namespace
