// The start trace: steps logged in order with their times only when tracing
// is on, and nothing at all when it is off.
#include "StartTrace.h"

#include "base/Shared.h"
#include "platform/SystemLog.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

class StartTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    }
    void TearDown() override {
        StartTrace::setEnabled(false);
        SharedInstances::resetAll();
    }
    static QStringList lines() { return static_cast<MemorySystemLog &>(SystemLog::shared()).texts(); }
};

TEST_F(StartTraceTest, OffLogsNothing) {
    StartTrace::setEnabled(false);
    StartTrace trace(QStringLiteral("start tvt0"));
    trace.mark(QStringLiteral("wg setconf"));
    traceTool(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set")}, 1'500'000);
    EXPECT_TRUE(lines().isEmpty()) << lines().join('\n').toStdString();
}

TEST_F(StartTraceTest, OnLogsEachStepWithTotalAndStepTimes) {
    StartTrace::setEnabled(true);
    StartTrace trace(QStringLiteral("start tvt0"));
    trace.mark(QStringLiteral("wg setconf"));
    trace.mark(QStringLiteral("routes and rules"));
    traceTool(QStringLiteral("ip"),
              {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("10.0.0.0/8"),
               QStringLiteral("dev"), QStringLiteral("tvt0")},
              2'250'000);
    const QStringList got = lines();
    ASSERT_EQ(got.size(), 3) << got.join('\n').toStdString();
    const QRegularExpression step(QStringLiteral(R"(^trace start tvt0: (\d+\.\d\d) ms \(\+(\d+\.\d\d) ms\) (.+)$)"));
    const auto first = step.match(got[0]);
    const auto second = step.match(got[1]);
    ASSERT_TRUE(first.hasMatch()) << got[0].toStdString();
    ASSERT_TRUE(second.hasMatch()) << got[1].toStdString();
    EXPECT_EQ(first.captured(3), "wg setconf");
    EXPECT_EQ(second.captured(3), "routes and rules");
    // The first step's own time is its total; totals never go back.
    EXPECT_EQ(first.captured(1), first.captured(2));
    EXPECT_GE(second.captured(1).toDouble(), first.captured(1).toDouble());
    // A tool line names the tool and its first four arguments.
    EXPECT_EQ(got[2], "trace tool: 2.25 ms ip -4 route add 10.0.0.0/8");
}

} // namespace
