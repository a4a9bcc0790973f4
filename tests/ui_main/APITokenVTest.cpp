/*
 * Drives the API token view through its missing, failed and ready states over an in-memory store,
 * with no real token file. A test sets the fixture's file or readFailure first and then calls
 * make, which builds the view on two callbacks that read and write those fields. Clicks on the
 * view's buttons change the same state, and the checks read it back through the labels and the
 * view model.
 */
#include "support/ToviTest.h"

#include "app/APITokenVM.h"
#include "app/widgets/APITokenV.h"
#include "base/Shared.h"
#include "platform/Clipboard.h"
#include "ui/main/widgets/CopyIconButton.h"

#include "support/ScreenshotPalette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QStyle>

namespace tovi {
namespace {

using Failure = APITokenFile::Failure;

class APITokenVTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>());
    }
    // The callbacks read the fixture when they are called, so a token made by generate is what
    // later reads return.
    APITokenV *make() {
        APITokenVM::Store s;
        s.read = [this]() -> APITokenFile::TokenResult { return file ? APITokenFile::TokenResult(*file) : readFailure; };
        s.generate = [this]() -> APITokenFile::TokenResult {
            // As long as the ready test's token, 60 + 4 = 64 characters, but different in content,
            // so a replacement is easy to tell.
            file = QString(64, 'd');
            return *file;
        };
        view = std::make_unique<APITokenV>(new APITokenVM(s, defaults()));
        view->resize(420, 160);
        view->show();
        settle();
        return view.get();
    }
    // Gives null for an unknown name, and most callers use the result unchecked.
    template <class T> T *child(const char *name) { return view->findChild<T *>(QString::fromLatin1(name)); }
    // Saves pictures for people to look at; nothing is compared. The view keeps the dark palette
    // afterwards, as that pass comes last.
    void shoot(const QString &name) {
        const QString dir = QDir::currentPath() + "/../../screenshots";
        QDir().mkpath(dir);
        for (bool dark : {false, true}) {
            const QPalette p = dark ? test::darkPalette() : QApplication::style()->standardPalette();
            view->setPalette(p);
            view->setAutoFillBackground(true);
            settle();
            view->grab().save(dir + "/api_token_" + name + (dark ? "_dark.png" : "_light.png"));
        }
    }

    // Empty stands for no readable token, and reads then report readFailure.
    std::optional<QString> file;
    Failure readFailure = Failure::missing;
    std::unique_ptr<APITokenV> view;
};

TEST_F(APITokenVTest, MissingState) {
    make();
    EXPECT_EQ(child<QLabel>("statusIcon")->property("symbol").toString(), "key.fill");
    EXPECT_TRUE(child<QLabel>("notGenerated")->isVisible());
    EXPECT_FALSE(child<CopyIconButton>("copy")->isEnabled());
    EXPECT_EQ(child<QAbstractButton>("generate")->toolTip(), "Generate");
    EXPECT_FALSE(child<QWidget>("token")->isVisible());
    shoot("missing");
    child<QAbstractButton>("generate")->click(); // no question without a token
    settle();
    EXPECT_EQ(view->vm().token(), QString(64, 'd'));
    EXPECT_FALSE(view->findChild<QMessageBox *>());
}

TEST_F(APITokenVTest, FailureState) {
    readFailure = Failure::wrongMode;
    make();
    EXPECT_EQ(child<QLabel>("statusIcon")->property("symbol").toString(), "exclamationmark.triangle.fill");
    EXPECT_FALSE(child<QWidget>("token")->isVisible());
    EXPECT_TRUE(child<QLabel>("message")->isVisible());
    // Only the start of the message is fixed, so text may follow it.
    EXPECT_TRUE(child<QLabel>("message")->text().startsWith("The token file must have mode 0600."));
    shoot("failure");
}

TEST_F(APITokenVTest, ReadyStateRevealAndConfirmation) {
    file = QString(60, 'e') + "9f8a";
    make();
    EXPECT_EQ(child<QLabel>("statusIcon")->property("symbol").toString(), "checkmark.seal.fill");
    // The mask is 12 bullets plus the last four characters, so it is 16 long and does not show the
    // token's real length of 64.
    EXPECT_EQ(child<QLabel>("token")->text(), QString(12, QChar(0x2022)) + "9f8a");
    EXPECT_EQ(child<QAbstractButton>("generate")->toolTip(), "Regenerate Token");
    shoot("ready");
    child<QAbstractButton>("reveal")->click();
    EXPECT_EQ(child<QLabel>("token")->text(), *file);
    EXPECT_EQ(child<QAbstractButton>("reveal")->toolTip(), "Hide");

    child<QAbstractButton>("generate")->click();
    settle();
    // The same box is used again after Cancel, so the view has to keep this dialog and reopen it
    // rather than build a new one.
    auto *box = view->findChild<QMessageBox *>("confirmRegenerate");
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    box->grab().save(QDir::currentPath() + "/../../screenshots/api_token_confirm.png");
    box->button(QMessageBox::Cancel)->click(); // cancel: unchanged
    settle();
    EXPECT_EQ(view->vm().token(), QString(60, 'e') + "9f8a");
    EXPECT_FALSE(view->vm().confirmingRegenerate());
    child<QAbstractButton>("generate")->click();
    settle();
    // Only this confirmation may call generate; the click on the view's button just asked.
    box->findChild<QAbstractButton *>("confirmRegenerateButton")->click();
    settle();
    EXPECT_EQ(view->vm().token(), QString(64, 'd'));

    view->hide(); // the token is dropped with the view
    EXPECT_TRUE(view->vm().token().isEmpty());
}

} // namespace
} // namespace tovi
