#include "support/ToviTest.h"

#include "app/AppDelegate.h"
#include "ui/main/widgets/StatusBarMgr.h"

namespace tovi {
namespace {

class StatusBarMgrTest : public test::ToviTest {};

TEST_F(StatusBarMgrTest, fullQuitStopsTheTunnelsBeforeAskingToTerminate) {
    StatusBarMgr &bar = StatusBarMgr::shared();
    QStringList order;
    bar.stopAllTunnels = [&]() -> QCoro::Task<void> {
        order << "stop requested";
        co_await Clock::shared().sleep(2); // the service takes its time
        order << "stops sent";
    };
    bar.requestTermination = [&] {
        EXPECT_TRUE(QuitFlags::shared().fullQuitRequested);
        order << "terminate";
    };
    auto quit = bar.fullQuit();
    EXPECT_TRUE(QuitFlags::shared().fullQuitRequested);
    EXPECT_EQ(order, QStringList{"stop requested"});
    test::runTask(std::move(quit), clock());
    EXPECT_EQ(order, (QStringList{"stop requested", "stops sent", "terminate"}));
}

} // namespace
} // namespace tovi
