/*
 * Tests the view model behind the API token display without touching the disk. Its store is a pair
 * of functions over the fixture's fields, so a test sets up a file state, calls load() or
 * generate(), and looks at status, token and message. Copying goes to a fake clipboard that also
 * notes whether the text was marked as concealed.
 */
#include "support/ToviTest.h"

#include "app/APITokenVM.h"
#include "base/Shared.h"
#include "platform/Clipboard.h"

namespace tovi {
namespace {

using Failure = APITokenFile::Failure;
using Status = APITokenPresentation::Status;
// 60 + 4 = 64 digits, with an end that differs from the rest so the visible tail of the masked
// form can be recognised.
const QString tokenA = QString(60, 'a') + "b1c2";

class APITokenVMTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        board = &static_cast<FakeClipboard &>(SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>()));
    }
    // The functions read the fixture's fields when called, so a test can change file or the
    // failures between two loads of the same view model.
    APITokenVM::Store store() {
        APITokenVM::Store s;
        s.read = [this]() -> APITokenFile::TokenResult { return file ? APITokenFile::TokenResult(*file) : readFailure; };
        s.generate = [this]() -> APITokenFile::TokenResult {
            // A failure leaves file as it was, like a write that did not replace the old token.
            // Success stores the new token, so a later read finds it.
            if (generateFailure)
                return *generateFailure;
            file = QString(64, 'c');
            return *file;
        };
        return s;
    }
    std::optional<QString> file;
    Failure readFailure = Failure::missing;
    std::optional<Failure> generateFailure;
    FakeClipboard *board = nullptr;
};

TEST_F(APITokenVMTest, LoadStates) {
    APITokenVM vm(store(), defaults());
    EXPECT_EQ(vm.status(), Status::missing());
    vm.load();
    EXPECT_EQ(vm.status(), Status::missing());
    // A missing token is a normal state and shows no message, unlike the wrong mode below.
    EXPECT_FALSE(vm.visibleMessage());
    readFailure = Failure::wrongMode;
    vm.load();
    EXPECT_EQ(vm.status(), Status::failed(Failure::wrongMode));
    EXPECT_EQ(vm.visibleMessage(), APITokenPresentation::message(Failure::wrongMode));
    file = tokenA;
    vm.load();
    EXPECT_EQ(vm.status(), Status::ready());
    EXPECT_EQ(vm.token(), tokenA);
}

TEST_F(APITokenVMTest, MaskAndReveal) {
    file = tokenA;
    APITokenVM vm(store(), defaults());
    vm.load();
    // Twelve bullets and the last four digits, 16 characters in all, so the mask does not show the
    // real length of 64.
    EXPECT_EQ(vm.maskedToken(), QString(12, QChar(0x2022)) + "b1c2");
    vm.setRevealed(true);
    EXPECT_EQ(vm.maskedToken(), tokenA);
    vm.setRevealed(false);
    EXPECT_EQ(vm.maskedToken().size(), 16);
}

TEST_F(APITokenVMTest, GenerateAsksOnlyWhenATokenExists) {
    APITokenVM vm(store(), defaults());
    vm.load();
    vm.requestGenerate();
    // With no token there is nothing to lose, so the first request generates at once. The second
    // would replace that token and only raises the question.
    EXPECT_FALSE(vm.confirmingRegenerate());
    EXPECT_EQ(vm.token(), QString(64, 'c'));
    EXPECT_EQ(defaults().boolean(APITokenVM::needsExportKey), false);
    EXPECT_FALSE(vm.needsExport());
    vm.requestGenerate();
    EXPECT_TRUE(vm.confirmingRegenerate());
}

TEST_F(APITokenVMTest, FailedGenerationLogsReloadsAndShowsTheMessage) {
    file = tokenA;
    generateFailure = Failure::writeFailed;
    APITokenVM vm(store(), defaults());
    vm.generate();
    EXPECT_TRUE(appMessages().contains("[APIToken] Generation failed: token_file_write_failed"));
    // The failed generation is followed by a reload, which finds the old file; status and message
    // are therefore independent, and a ready token can be shown together with an error.
    EXPECT_EQ(vm.status(), Status::ready()); // the old token stays usable
    EXPECT_EQ(vm.token(), tokenA);
    EXPECT_EQ(vm.visibleMessage(), QString("Could not save API token. Please retry."));
    vm.load();
    EXPECT_FALSE(vm.visibleMessage());
}

TEST_F(APITokenVMTest, CopyIsConcealedAndResetForgets) {
    APITokenVM vm(store(), defaults());
    vm.copyToken();
    // Without a token the clipboard is left alone, so what the user had copied is not wiped.
    EXPECT_EQ(board->writes, 0);
    file = tokenA;
    vm.load();
    vm.setRevealed(true);
    vm.copyToken();
    EXPECT_EQ(board->text(), tokenA);
    EXPECT_TRUE(board->lastConcealed);
    vm.reset();
    EXPECT_TRUE(vm.token().isEmpty());
    EXPECT_FALSE(vm.revealed());
    // reset() drops the token and hides it again but leaves the status, so ready does not imply
    // that token() holds text.
    EXPECT_EQ(vm.status(), Status::ready());
}

} // namespace
} // namespace tovi
