/*
 * Exercises the About page as a user would, with key presses and clicks, and checks the outcome in
 * the widgets and in the shared objects behind them. The fixture builds the page on demand, so a
 * test can prepare tickets, settings or a pending notification first and then call show. Support
 * requests go to the fake server, the update engine is scripted, and advance moves time forward
 * for the countdown and the quick presses. The last two tests cover the debug log sheet by itself
 * and need no fixture.
 */
#include "AboutTestSupport.h"

#include "nodes/ToviAPI.h"
#include "storage/AppLogger.h"
#include "support/TicketPushMgr.h"
#include "support/about/widgets/AboutLogsTabV.h"
#include "support/about/widgets/AboutTabViews.h"
#include "support/about/widgets/AboutUpdateControlsV.h"
#include "support/about/widgets/AboutV.h"
#include "platform/UserDefaults.h"
#include "update/UpdateMgr.h"
#include "update/ombrel/UpdateConfig.h"
#include "support/debug/DebugLogSender.h"
#include "support/debug/widgets/DebugLogSendSheetV.h"
#include "support/feedback/widgets/FeedbackInlineV.h"
#include "support/feedback/widgets/FeedbackNewV.h"
#include "ui/main/widgets/HoverStyles.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

using namespace tovi;
using namespace tovi::test;

class AboutVTest : public AboutFixture {
protected:
    void SetUp() override {
        AboutFixture::SetUp();
        // The sender is a shared object, so its identity source is replaced for each test. Two
        // empty strings keep the result independent of any identity on the machine.
        DebugLogSender::shared().identity = [] { return std::pair<QString, QString>{}; };
    }
    void TearDown() override {
        // The page is destroyed before the fixture takes away the fakes it uses.
        page.reset();
        AboutFixture::TearDown();
    }
    // Calling this again replaces the page, and references or child pointers from the earlier one
    // then dangle. The new page is constructed before the assignment destroys the old one, so a
    // test that needs them strictly one after the other resets page first.
    AboutV &show() {
        page = std::make_unique<AboutV>();
        page->resize(640, 720);
        page->show();
        settle();
        return *page;
    }
    // Looks up a child of the current page by object name. The result is null when there is no
    // such child, so callers check it.
    template <class T>
    T *find(const char *name) const {
        return page->findChild<T *>(QString::fromLatin1(name));
    }
    std::unique_ptr<AboutV> page;
};

TEST_F(AboutVTest, opensOnTheChangelogAndDigitsChooseTabs) {
    AboutV &v = show();
    EXPECT_EQ(v.selectedTab(), AboutTab::changelog);
    EXPECT_TRUE(v.keyMonitorInstalled());
    EXPECT_EQ(v.tabButton(AboutTab::logs)->text(), "Logs [4]");
    QTest::keyClick(v.versionButton(), Qt::Key_4, Qt::NoModifier, -1);
    EXPECT_EQ(v.selectedTab(), AboutTab::logs);
    EXPECT_NE(qobject_cast<AboutLogsTabV *>(v.tabContent()), nullptr);
    // With Ctrl held the digit must not choose a tab: Logs stays selected, and the plain 2 that
    // follows does switch.
    QTest::keyClick(v.versionButton(), Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(v.selectedTab(), AboutTab::logs);
    QTest::keyClick(v.versionButton(), Qt::Key_2);
    EXPECT_NE(qobject_cast<AboutAPITabV *>(v.tabContent()), nullptr);
    v.tabButton(AboutTab::feedback)->click();
    EXPECT_NE(qobject_cast<FeedbackInlineV *>(v.tabContent()), nullptr);
    EXPECT_EQ(v.tabContent()->height(), 280);
    // Hiding the page must take its key monitor away, or a page out of sight could go on reacting
    // to keys.
    v.hide();
    EXPECT_FALSE(v.keyMonitorInstalled());
}

TEST_F(AboutVTest, aDigitPressedInsideATabReplacesThatTab) {
    AboutV &v = show();
    v.selectTab(AboutTab::feedback);
    QPointer<QWidget> old = v.tabContent();
    // The key goes to a button inside the tab that the key replaces, so the old tab must outlive
    // the handling of its own event.
    QTest::keyClick(qobject_cast<FeedbackInlineV *>(old.data())->newTicketButton(), Qt::Key_1);
    EXPECT_EQ(v.selectedTab(), AboutTab::changelog);
    settle();
    // Delivers deletions that are still queued. The null QPointer then proves that the old tab was
    // destroyed and not just hidden.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
}

TEST_F(AboutVTest, aPendingTicketOpensTheFeedbackTab) {
    // Set before the page exists, so this covers a notification that arrived while About was
    // closed.
    TicketPushMgr::shared().setPendingTicketUUID(QStringLiteral("abc"));
    AboutV &v = show();
    EXPECT_EQ(v.selectedTab(), AboutTab::feedback);
}

TEST_F(AboutVTest, typingADigitIntoAFieldDoesNotChangeTheTab) {
    AboutV &v = show();
    v.selectTab(AboutTab::api);
    // The field is a child of the tab, so its key presses come from inside the page. A digit must
    // stay text there, while Escape still dismisses the page.
    auto *field = new QLineEdit(v.tabContent());
    field->show();
    field->setFocus();
    settle();
    QTest::keyClick(field, Qt::Key_3);
    EXPECT_EQ(v.selectedTab(), AboutTab::api);
    EXPECT_EQ(field->text(), "3");
    QSignalSpy dismissed(&v, &AboutV::dismissed);
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(dismissed.size(), 1);
}

TEST_F(AboutVTest, escapeClosesTheDebugSheetFirst) {
    AboutV &v = show();
    v.selectTab(AboutTab::logs);
    auto *logs = qobject_cast<AboutLogsTabV *>(v.tabContent());
    logs->showSendConfirmation();
    settle();
    ASSERT_NE(logs->sheet(), nullptr);
    QSignalSpy dismissed(&v, &AboutV::dismissed);
    // Two presses are needed to leave: the first closes the sheet without a dismissed signal, and
    // the second, sent to the page, dismisses it once.
    QTest::keyClick(logs->sheet(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(logs->sheet(), nullptr);
    EXPECT_EQ(dismissed.size(), 0);
    QTest::keyClick(v.versionButton(), Qt::Key_Escape);
    EXPECT_EQ(dismissed.size(), 1);
}

TEST_F(AboutVTest, escapeClosesTheNewTicketFormAndKeepsItsText) {
    AboutV &v = show();
    v.selectTab(AboutTab::feedback);
    auto *feedback = qobject_cast<FeedbackInlineV *>(v.tabContent());
    feedback->showNewTicket();
    settle();
    ASSERT_NE(feedback->newTicketSheet(), nullptr);
    QTest::keyClicks(feedback->newTicketSheet()->titleField(), "Crash on wake");
    // The spy is created before Escape, so a dismissal caused by that key would be counted.
    QSignalSpy dismissed(&v, &AboutV::dismissed);
    QTest::keyClick(feedback->newTicketSheet()->titleField(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(feedback->newTicketSheet(), nullptr);
    EXPECT_EQ(dismissed.size(), 0);
    EXPECT_EQ(v.selectedTab(), AboutTab::feedback);
    // The draft lives in the view model, which outlasts the form, so the title is still there
    // after the sheet has gone.
    EXPECT_EQ(feedback->vm().title(), "Crash on wake");
}

TEST_F(AboutVTest, escapeClosesAnAlertBeforeTheFormUnderIt) {
    // The first reply is cut-off JSON, so loading the list fails and leaves an error in the view
    // model. Opening the form then shows that error as an alert, which gives the two layers this
    // test needs.
    fake.script.push_back(FakeSupportServer::json("{"));
    AboutV &v = show();
    v.selectTab(AboutTab::feedback);
    auto *feedback = qobject_cast<FeedbackInlineV *>(v.tabContent());
    ASSERT_TRUE(waitUntil([&] { return feedback->vm().errorMsg().has_value(); }, 20));
    feedback->showNewTicket();
    settle();
    FeedbackNewV *form = feedback->newTicketSheet();
    ASSERT_NE(form, nullptr);
    ASSERT_NE(form->failureAlert(), nullptr);
    QTest::keyClick(form->failureAlert(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(form->failureAlert(), nullptr);
    // The same form object must still be open: Escape closes the alert and clears the error but
    // does not reach the form beneath.
    EXPECT_EQ(feedback->newTicketSheet(), form);
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(feedback->vm().errorMsg());
}

TEST_F(AboutVTest, fiveQuickVersionPressesSwitchTheServerAndShowTheBadge) {
    AboutV &v = show();
    EXPECT_TRUE(v.devBadge()->isHidden());
    // The presses are 1.9 seconds apart, so the fifth comes 4 × 1.9 = 7.6 seconds after the first
    // and must still count. Quick therefore can't mean that all five fall within a couple of
    // seconds.
    for (int i = 0; i < 5; ++i) {
        v.versionButton()->click();
        advance(1.9);
    }
    EXPECT_TRUE(ToviAPI::shared().useDevServer());
    EXPECT_FALSE(v.devBadge()->isHidden());
    // One matching message shows that five presses switch once and not repeatedly.
    EXPECT_EQ(appMessages().filter("[About] Switched server to DEV").size(), 1);
    page.reset();
    // A new page shows the badge from the start.
    AboutV &again = show();
    EXPECT_FALSE(again.devBadge()->isHidden());
}

TEST_F(AboutVTest, theUpdateKeyChecksWhenIdle) {
    AboutV &v = show();
    // Forgets calls made while the page opened, so the count below belongs to the key press.
    engine->calls.clear();
    EXPECT_EQ(v.updateControls()->button()->text(), "Check Updates");
    EXPECT_EQ(v.updateControls()->button()->style(), HoverStyle::bordered);
    QTest::keyClick(v.versionButton(), Qt::Key_U, Qt::ShiftModifier);
    EXPECT_EQ(engine->calls.count("check"), 1);
}

TEST_F(AboutVTest, updateControlsFollowTheFacade) {
    AboutV &v = show();
    // Speaks to the shared facade directly, as the engine would, and the controls have to follow
    // without being told.
    Ombrel::shared().didFindValidUpdate(ombrel::UpdateItem{"0.2.0", "0.2.0"});
    settle();
    AboutUpdateControlsV *c = v.updateControls();
    EXPECT_EQ(c->button()->text(), "Download & Install");
    EXPECT_EQ(c->button()->style(), HoverStyle::prominent);
    EXPECT_TRUE(c->button()->isVisible());
    EXPECT_EQ(c->indicator()->toolTip(), "New version: 0.2.0");
    // The error ends the update, so the button offers a check again, but the version found earlier
    // is remembered and keeps the prominent style.
    Ombrel::shared().didAbortWithError(Error(QStringLiteral("Test"), 1, QStringLiteral("feed unreachable")));
    settle();
    EXPECT_EQ(c->button()->text(), "Check Updates");
    EXPECT_EQ(c->button()->style(), HoverStyle::prominent); // a version is known
}

TEST_F(AboutVTest, autoUpgradeSwitchIsOffLimitsWithoutAnUpdateService) {
    // A feed address and a key of 32 bytes in Base64 are both set before the page is built, and
    // together they make hasUpdateService true.
    ombrel::UpdateConfig::values().feedURL = QStringLiteral("https://updates.example/feed.xml");
    ombrel::UpdateConfig::values().publicKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    show();
    HoverToggle *withService = find<HoverToggle>("autoUpgrade");
    ASSERT_NE(withService, nullptr);
    ASSERT_TRUE(UpdateMgr::hasUpdateService());
    EXPECT_TRUE(withService->isEnabled());
    EXPECT_EQ(withService->toolTip(), "Check for updates automatically");

    // Clearing the key alone is enough to lose the service although the feed address is still set.
    // The page is then built anew, which leaves withService dangling, so it must not be used from
    // here on.
    ombrel::UpdateConfig::values().publicKey.clear();
    ASSERT_FALSE(UpdateMgr::hasUpdateService());
    show();
    HoverToggle *without = find<HoverToggle>("autoUpgrade");
    ASSERT_NE(without, nullptr);
    EXPECT_FALSE(without->isEnabled());
    EXPECT_EQ(without->toolTip(), "This build of Tovi has no update service.");
}

TEST_F(AboutVTest, logsTabCopiesClearsAndSends) {
    AboutV &v = show();
    v.selectTab(AboutTab::logs);
    auto *logs = qobject_cast<AboutLogsTabV *>(v.tabContent());
    // Cleared while the tab is open, so the count, the empty text and the send button have to
    // follow the log by themselves.
    AppLogger::shared().setRecentLogs({});
    settle();
    EXPECT_EQ(logs->countLabel()->text(), "(0)");
    EXPECT_FALSE(logs->emptyText()->isHidden());
    EXPECT_FALSE(logs->sendButton()->isEnabled());
    // Copying an empty log still touches the clipboard: it is cleared once and ends up with empty
    // text.
    logs->copyButton()->click();
    EXPECT_EQ(board->text(), "");
    EXPECT_EQ(board->clears, 1);

    // The tags must come out as typed. Read as rich text they would vanish from the view, and a
    // log line could change how the box looks.
    AppLogger::info("[Test] hello <b>there</b>");
    settle();
    EXPECT_EQ(logs->countLabel()->text(), "(1)");
    EXPECT_TRUE(logs->emptyText()->isHidden());
    EXPECT_EQ(logs->logBox()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(logs->logBox()->text().endsWith(" [Test] hello <b>there</b>")) << logs->logBox()->text().toStdString();
    logs->copyButton()->click();
    EXPECT_EQ(board->text(), AboutV::logsText());
    EXPECT_FALSE(board->lastConcealed);

    ASSERT_TRUE(logs->sendButton()->isEnabled());
    logs->sendButton()->click();
    settle();
    ASSERT_NE(logs->sheet(), nullptr);
    // Confirming closes the sheet at once while the sending goes on, so the outcome is awaited
    // separately.
    logs->sheet()->sendButton()->click();
    settle();
    EXPECT_EQ(logs->sheet(), nullptr);
    ASSERT_TRUE(waitUntil([] { return !DebugLogSender::shared().isSending(); }, 20));
    EXPECT_FALSE(logs->sentLabel()->isHidden());
    EXPECT_EQ(logs->sentLabel()->text(), "Sent: 471100");
    // One second into the wait the button reads 59s, which fits a pause of 60 seconds. Another 60
    // seconds makes 61 in total, past the end, so the button is enabled again and its text is
    // gone.
    advance(1.0);
    EXPECT_EQ(logs->sendButton()->text(), "59s");
    EXPECT_FALSE(logs->sendButton()->isEnabled());
    advance(60.0);
    EXPECT_TRUE(logs->sendButton()->text().isEmpty());
    EXPECT_TRUE(logs->sendButton()->isEnabled());

    logs->clearButton()->click();
    settle();
    EXPECT_EQ(logs->countLabel()->text(), "(0)");
    EXPECT_FALSE(logs->sentLabel()->isHidden()); // the outcome stays
}

TEST_F(AboutVTest, apiTabStoresTheSwitchAndCopiesTheTemplate) {
    AboutV &v = show();
    v.selectTab(AboutTab::api);
    auto *api = qobject_cast<AboutAPITabV *>(v.tabContent());
    EXPECT_FALSE(api->allowSwitch()->isChecked());
    api->allowSwitch()->click();
    // Read from the stored defaults and not from the widget, so this proves that the click was
    // saved.
    EXPECT_EQ(defaults().boolean("tovi.allowAPICall"), true);
    api->copyButton()->click();
    // The template carries a literal placeholder where the token belongs, so copying it does not
    // reveal a real one.
    EXPECT_EQ(board->text(), "tovi://connect?token=<api-token>");
    EXPECT_EQ(AboutAPITabV::usageText(),
              QString::fromUtf8("tovi://connect?token=\u2026  \u2014 Connect to last used node\n"
                                "tovi://connect?id=123&token=\u2026  \u2014 Connect to node #123"));
}

TEST_F(AboutVTest, withoutASupportServiceTheTabsSaySo) {
    // Changed before the page is created, so both tabs start without a usable service.
    defaults().setValue(QStringLiteral("tovi.supportURL"), QStringLiteral("http://127.0.0.1:1"));
    AboutV &v = show();
    v.selectTab(AboutTab::logs);
    auto *logs = qobject_cast<AboutLogsTabV *>(v.tabContent());
    EXPECT_FALSE(logs->noServiceText()->isHidden());
    // An empty log would disable the button too. With one entry present, the missing service is
    // the remaining reason.
    AppLogger::info("x");
    settle();
    EXPECT_FALSE(logs->sendButton()->isEnabled());
    v.selectTab(AboutTab::feedback);
    auto *feedback = qobject_cast<FeedbackInlineV *>(v.tabContent());
    EXPECT_EQ(feedback->content(), FeedbackInlineV::Content::noService);
    EXPECT_TRUE(feedback->newTicketButton()->isHidden());
    // Neither opening the tabs nor writing a log entry may have contacted the fake server.
    EXPECT_TRUE(fake.requests().isEmpty());
}

TEST(DebugLogSendSheet, disclosureLinksOnlyAnHttpsPrivacyPage) {
    const QString linked = DebugLogSendSheetV::disclosureMarkdown("https://example.test/privacy?a=(1)");
    // The parentheses are percent-encoded, (1) becoming %281%29, because a stray closing one could
    // end the Markdown link early.
    EXPECT_TRUE(linked.contains("[Privacy Policy](https://example.test/privacy?a=%281%29)")) << linked.toStdString();
    const QString plain = DebugLogSendSheetV::disclosureMarkdown("");
    EXPECT_TRUE(plain.endsWith("See the Privacy Policy.")) << plain.toStdString();
    // Looks for the "](" that joins a link's text to its target; its absence shows that an address
    // with another scheme is not turned into a link.
    EXPECT_FALSE(DebugLogSendSheetV::disclosureMarkdown("javascript:alert(1)").contains("]("));
}

TEST(DebugLogSendSheet, returnSendsAfterClosingAndEscapeOnlyCloses) {
    int sent = 0;
    bool closedFirst = false;
    DebugLogSendSheetV sheet([&] { ++sent; });
    // Runs on both closings and overwrites the flag each time. On Return, sent is still 0 if the
    // sheet closes before the callback; had the callback run first, sent would be 1 and the flag
    // false.
    QObject::connect(&sheet, &QDialog::finished, [&] { closedFirst = sent == 0; });
    sheet.show();
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(sent, 0);
    EXPECT_FALSE(sheet.isVisible());
    sheet.show();
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(closedFirst);
    EXPECT_FALSE(sheet.isVisible());
}
