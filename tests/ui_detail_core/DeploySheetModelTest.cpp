#include "support/ToviTest.h"

#include "app/AppState.h"
#include "fakes/RecordingConnectSeams.h"
#include "platform/Clipboard.h"
#include "ui/detail/DeploySheetModel.h"
#include "ui/main/CopyFeedbackVM.h"

namespace tovi {
namespace {

class DeploySheetModelTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        clip = &static_cast<FakeClipboard &>(SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>()));
    }
    FakeClipboard *clip = nullptr;
    CopyFeedbackVM feedback;
    const QString cmd = QStringLiteral("curl -fsSL https://tovi.test/setup | bash");
};

TEST_F(DeploySheetModelTest, SignedOutShowsADashAndCopiesOnlyTheCommand) {
    DeploySheetModel m(AppState::shared(), feedback, cmd);
    EXPECT_EQ(m.output().veskId, QStringLiteral("-"));
    EXPECT_FALSE(m.output().canCopyVeskId);
    m.copyVeskId();
    EXPECT_EQ(clip->writes, 0);
    m.copyCommand();
    EXPECT_EQ(clip->text(), cmd);
    EXPECT_TRUE(m.output().commandCopied);
    EXPECT_FALSE(m.output().veskIdCopied);
}

TEST_F(DeploySheetModelTest, VeskIdFollowsSignInAndTheCopiedLookMovesAndClears) {
    DeploySheetModel m(AppState::shared(), feedback, cmd);
    int changes = 0;
    QObject::connect(&m, &DeploySheetModel::changed, [&] { ++changes; });
    ASSERT_TRUE(test::logInForTest());
    EXPECT_GT(changes, 0);
    EXPECT_EQ(m.output().veskId, QStringLiteral("V1"));
    m.copyVeskId();
    EXPECT_EQ(clip->text(), QStringLiteral("V1"));
    EXPECT_TRUE(m.output().veskIdCopied);
    m.copyCommand();
    EXPECT_FALSE(m.output().veskIdCopied);
    EXPECT_TRUE(m.output().commandCopied);
    advance(1.5);
    settle();
    EXPECT_FALSE(m.output().commandCopied);
    m.copyVeskId();
    m.disappear();
    EXPECT_FALSE(m.output().veskIdCopied);
}

} // namespace
} // namespace tovi
