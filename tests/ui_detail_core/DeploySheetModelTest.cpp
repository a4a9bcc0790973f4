/*
 * Checks what the deploy sheet shows and copies, and which website addresses may become part of
 * its setup command. A FakeClipboard replaces the shared one, so copies can be read back and
 * counted. The model's output joins the sign-in state from AppState with the copied marks kept by
 * CopyFeedbackVM. Building the command from a site needs no model and is tested through static
 * functions.
 */
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "fakes/RecordingConnectSeams.h"
#include "platform/Clipboard.h"
#include "base/AppInfo.h"
#include "ui/detail/DeploySheetModel.h"
#include "ui/main/CopyFeedbackVM.h"

namespace tovi {
namespace {

class DeploySheetModelTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // SharedInstances takes ownership and clip only points to the object. The cast holds
        // because the installed object was created as a FakeClipboard on this same line.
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
    // The dash is only a placeholder on screen and must not reach the clipboard.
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
    // The copied mark runs out with the clock. Further down, disappear removes it at once, without
    // any advance.
    advance(1.5);
    settle();
    EXPECT_FALSE(m.output().commandCopied);
    m.copyVeskId();
    m.disappear();
    EXPECT_FALSE(m.output().veskIdCopied);
}

// The command downloads a script to run as root: only from an https site.
TEST_F(DeploySheetModelTest, TheSetupCommandComesOnlyFromAnHttpsWebSite) {
    const QString cmd = QStringLiteral("curl -fsSL https://tovi.example/setup | bash");
    const struct {
        const char *site;
        QString command;
    } cases[] = {
        {"https://tovi.example", cmd},
        {"https://tovi.example//", cmd},
        {"  https://tovi.example/ ", cmd},
        {"https://tovi.example/nodes", QStringLiteral("curl -fsSL https://tovi.example/nodes/setup | bash")},
        {"http://tovi.example", {}},
        {"ftp://tovi.example", {}},
        {"tovi.example", {}},
        {"https://", {}},
        {"https://user@tovi.example", {}},
        {"https://tovi.example/?x=1", {}},
        {"https://tovi.example/#x", {}},
        {"", {}},
    };
    // Outer blanks and trailing slashes are dropped and a path is kept, so /nodes gives
    // /nodes/setup. A user name, query, fragment, other scheme or missing host gives an empty
    // command.
    for (const auto &c : cases)
        EXPECT_EQ(DeploySheetModel::setupCommandFor(QString::fromLatin1(c.site)), c.command) << c.site;
    // A setting that is not https is ignored, not used.
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::website), QStringLiteral("http://evil.example"));
    // Compared with the result for the build's default site rather than a fixed text, so the check
    // holds whatever that default is.
    EXPECT_EQ(DeploySheetModel::setupCommand(),
              DeploySheetModel::setupCommandFor(AppInfo::buildDefault(AppInfo::Service::website)));
    EXPECT_FALSE(DeploySheetModel::setupCommand().contains(QStringLiteral("evil")));
    defaults().setValue(AppInfo::settingKey(AppInfo::Service::website), QStringLiteral("https://tovi.example"));
    EXPECT_EQ(DeploySheetModel::setupCommand(), cmd);
}

} // namespace
} // namespace tovi
