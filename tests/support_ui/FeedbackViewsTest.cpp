/*
 * Tests the feedback panel outside the About page, from the ticket list through a conversation to
 * the form for a new ticket. The fake service holds the tickets, and a reply pushed onto
 * fake.script takes the place of the normal answer when a failure is wanted. Loading is
 * asynchronous, so the tests create the panel with show, wait with loaded and then look at the
 * widgets. Drafts and errors sit in the panel's view model, which explains why they survive a
 * closed form or appear in both the banner and an alert.
 */
#include "AboutTestSupport.h"

#include "support/TicketPushMgr.h"
#include "support/feedback/widgets/FeedbackInlineV.h"
#include "support/feedback/widgets/FeedbackNewV.h"
#include "support/feedback/widgets/FeedbackWidgets.h"
#include "support/feedback/widgets/TicketDetailContent.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/HoverStyles.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>

using namespace tovi;
using namespace tovi::test;

using Content = FeedbackInlineV::Content;

class FeedbackViewsTest : public AboutFixture {
protected:
    void TearDown() override {
        // The panel is destroyed while the fakes and shared instances are still in place.
        panel.reset();
        AboutFixture::TearDown();
    }
    FeedbackInlineV &show() {
        // Uses the shared push manager, so a test can announce a ticket both before and after the
        // panel is created.
        panel = std::make_unique<FeedbackInlineV>(TicketPushMgr::shared());
        panel->resize(600, 280);
        panel->show();
        settle();
        return *panel;
    }
    // Waits for the list and the detail together, because a click on a row or a pending ticket
    // starts a second load. It returns false when the wait runs out, so callers assert it.
    bool loaded() {
        return waitUntil([this] { return !panel->vm().isLoading() && !panel->vm().isLoadingDetail(); }, 20);
    }
    // Adds a comment with a free choice of author type, straight into the fake's record. Ids start
    // from the current count plus 100, so a ticket with one comment gets "101". The array is a
    // copy and must be inserted back; an unknown uuid changes nothing.
    void addComment(const QString &uuid, const QString &author, const QString &content) {
        for (auto &t : fake.tickets)
            if (t.detail.value("uuid").toString() == uuid) {
                QJsonArray comments = t.detail.value("comments").toArray();
                comments.append(QJsonObject{{"id", QString::number(comments.size() + 100)},
                                            {"author_type", author},
                                            {"author_id", "7"},
                                            {"content", content},
                                            {"atime", "2026-03-01T10:00:00Z"}});
                t.detail.insert("comments", comments);
            }
    }
    std::unique_ptr<FeedbackInlineV> panel;
};

TEST_F(FeedbackViewsTest, emptyThenListThenConversationAndBack) {
    FeedbackInlineV &v = show();
    ASSERT_TRUE(loaded());
    EXPECT_EQ(v.content(), Content::empty);
    EXPECT_FALSE(v.newTicketButton()->isHidden());

    const QString uuid = fake.addTicket("<b>Wi-Fi</b> drops");
    fake.addTicket("Second", "closed");
    // Starts a reload by hand, since the tickets were added after the panel had loaded. The
    // loading state is checked before anything is awaited, so it has to be set as soon as the call
    // starts.
    QCoro::connect(v.vm().loadTickets(), &v, [] {});
    EXPECT_EQ(v.content(), Content::loading);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(v.content(), Content::list);
    ASSERT_EQ(v.rows().size(), 2);
    auto *title = v.rows()[0]->findChild<QLabel *>("rowTitle");
    // The title must keep its tags as visible characters, both here and in the conversation below.
    EXPECT_EQ(title->text(), "<b>Wi-Fi</b> drops");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);

    v.rows()[0]->click();
    EXPECT_EQ(v.content(), Content::conversation);
    EXPECT_TRUE(v.newTicketButton()->isHidden());
    EXPECT_FALSE(v.backButton()->isHidden());
    ASSERT_NE(v.detail(), nullptr);
    // The panel switches to the conversation on the click itself and shows it as loading until the
    // detail arrives.
    EXPECT_EQ(v.detail()->state(), TicketDetailContent::State::loading);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(v.detail()->state(), TicketDetailContent::State::conversation);
    EXPECT_EQ(v.detail()->conversation()->findChild<QLabel *>("ticketTitle")->text(), "<b>Wi-Fi</b> drops");
    EXPECT_EQ(v.detail()->conversation()->findChild<QLabel *>("conversationHeading"), nullptr);

    v.backButton()->click();
    EXPECT_EQ(v.content(), Content::list);
    EXPECT_EQ(v.detail(), nullptr);
}

TEST_F(FeedbackViewsTest, onlyExactAdminIsSupportAndAReplyIsSentAsTyped) {
    const QString uuid = fake.addTicket("Help");
    fake.addAdminComment(uuid, "We are on it");
    // Neither a capital letter nor an empty author type may earn the support label; the comparison
    // is exact.
    addComment(uuid, "Admin", "I pretend");
    addComment(uuid, "", "me");
    FeedbackInlineV &v = show();
    ASSERT_TRUE(loaded());
    v.rows()[0]->click();
    ASSERT_TRUE(loaded());
    TicketDetailContent *d = v.detail();
    const auto rows = d->conversation()->findChildren<CommentRow *>();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0]->isSupport());
    EXPECT_NE(rows[0]->findChild<QLabel *>("supportLabel"), nullptr);
    EXPECT_FALSE(rows[1]->isSupport());
    EXPECT_EQ(rows[1]->findChild<QLabel *>("supportLabel"), nullptr);
    EXPECT_FALSE(rows[2]->isSupport());
    EXPECT_EQ(rows[0]->bubble()->textFormat(), Qt::PlainText);

    // Blank text: nothing to send, not even with Ctrl+Return.
    QTest::keyClicks(d->composer(), "  ");
    d->composer()->insertPlainText("\n");
    EXPECT_FALSE(d->sendButton()->isEnabled());
    QTest::keyClick(d->composer(), Qt::Key_Return, Qt::ControlModifier);
    const qsizetype before = fake.requests().size();
    settle();
    EXPECT_EQ(fake.requests().size(), before);

    // The blanks around the word are there to show that the reply isn't trimmed on its way to the
    // server.
    d->composer()->setPlainText(" thanks ");
    EXPECT_FALSE(d->placeholder()->isVisible());
    EXPECT_TRUE(d->sendButton()->isEnabled());
    QTest::keyClick(d->composer(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !v.vm().isAddingComment() && !v.vm().isLoadingDetail(); }, 20));
    // Sending is followed by a reload of the conversation, so the reply is the second to last
    // request and not the last.
    EXPECT_EQ(fake.bodyOf(fake.requests().size() - 2).value("content").toString(), " thanks ");
    EXPECT_EQ(v.detail()->composer()->toPlainText(), "");
    // The rows replaced by the reload go with the next turns of the loop.
    const auto rowCount = [&] { return v.detail()->conversation()->findChildren<CommentRow *>().size(); };
    // Three comments existed and one was sent, so four rows remain once the old ones are gone.
    EXPECT_TRUE(waitUntil([&] { return rowCount() == 4; }, 10)) << rowCount();
}

TEST_F(FeedbackViewsTest, aLowerCasePendingTicketOpensTheConversation) {
    const QString uuid = fake.addTicket("Upper");
    // The lower-case form must still find the ticket, so matching can't depend on letter case.
    // Creating the panel also uses up the pending id, which keeps the ticket from being opened a
    // second time.
    TicketPushMgr::shared().setPendingTicketUUID(uuid.toLower());
    FeedbackInlineV &v = show();
    EXPECT_FALSE(TicketPushMgr::shared().pendingTicketUUID());
    ASSERT_TRUE(loaded());
    ASSERT_NE(v.detail(), nullptr);
    EXPECT_EQ(v.detail()->state(), TicketDetailContent::State::conversation);
}

TEST_F(FeedbackViewsTest, aReplyNotificationClosesTheFormAndOpensTheTicket) {
    const QString uuid = fake.addTicket("Later");
    FeedbackInlineV &v = show();
    ASSERT_TRUE(loaded());
    v.showNewTicket();
    settle();
    ASSERT_NE(v.newTicketSheet(), nullptr);
    QTest::keyClicks(v.newTicketSheet()->titleField(), "draft");
    // Arrives while the form is open. The ticket wins and the form closes, but the typed title is
    // kept in the view model for later.
    TicketPushMgr::shared().setPendingTicketUUID(uuid);
    settle();
    EXPECT_EQ(v.newTicketSheet(), nullptr);
    EXPECT_EQ(v.content(), Content::conversation);
    EXPECT_EQ(v.vm().title(), "draft");
}

TEST_F(FeedbackViewsTest, failuresShowInTheBannerUntilDismissed) {
    fake.script.push_back(FakeSupportServer::json("<html>404</html>", 404));
    FeedbackInlineV &v = show();
    ASSERT_TRUE(loaded());
    ASSERT_NE(v.banner(), nullptr);
    EXPECT_FALSE(v.banner()->msg().isEmpty());
    // Dismissing has to clear the error in the view model as well; otherwise the banner would have
    // cause to come back.
    v.banner()->closeButton()->click();
    settle();
    EXPECT_EQ(v.banner(), nullptr);
    EXPECT_FALSE(v.vm().errorMsg());
}

TEST_F(FeedbackViewsTest, newTicketFormSubmitsAndClosesOnlyWhenUnchanged) {
    FeedbackInlineV &v = show();
    ASSERT_TRUE(loaded());
    v.showNewTicket();
    settle();
    FeedbackNewV *form = v.newTicketSheet();
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(form->submitButton()->isEnabled());
    // The shortcut must obey the same condition as the disabled button, so an incomplete form
    // sends nothing.
    QTest::keyClick(form->titleField(), Qt::Key_Return, Qt::ControlModifier);
    settle();
    EXPECT_TRUE(fake.requests().size() == 1); // only the list load

    form->categoryButton("question")->click();
    EXPECT_EQ(v.vm().category(), "question");
    // A single blank in each field is enough to enable the button, so the check is for empty text
    // without trimming.
    QTest::keyClicks(form->titleField(), " ");
    form->detailsEditor()->setPlainText(" ");
    EXPECT_TRUE(form->submitButton()->isEnabled()); // blanks count
    form->titleField()->clear();
    QTest::keyClicks(form->titleField(), "VPN stalls");
    form->detailsEditor()->setPlainText("After sleep");
    QTest::keyClick(form->titleField(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(v.vm().isSubmitting());
    ASSERT_TRUE(waitUntil([&] { return form->successAlert() != nullptr; }, 20));
    // Request 0 was the list load, so the submission is request 1.
    const QJsonObject body = fake.bodyOf(1);
    EXPECT_EQ(body.value("title").toString(), "VPN stalls");
    EXPECT_EQ(body.value("category").toString(), "question");
    // Closing may delete the form, so it is watched through a QPointer; being gone and being
    // hidden both count as closed.
    QPointer<FeedbackNewV> guard(form);
    form->successAlert()->accept();
    settle();
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
}

TEST_F(FeedbackViewsTest, aLeftoverErrorShowsAsSubmissionFailed) {
    // The status is 200 but the body is broken JSON, so a successful status alone doesn't prevent
    // an error.
    fake.script.push_back(FakeSupportServer::json("{", 200));
    FeedbackInlineV &v = show();
    ASSERT_TRUE(loaded());
    ASSERT_TRUE(v.vm().errorMsg());
    v.showNewTicket();
    settle();
    ASSERT_NE(v.newTicketSheet()->failureAlert(), nullptr);
    EXPECT_EQ(v.newTicketSheet()->failureAlert()->text(), *v.vm().errorMsg());
    // Accepting the alert clears the shared error, so the panel's banner has to go as well.
    v.newTicketSheet()->failureAlert()->accept();
    settle();
    EXPECT_FALSE(v.vm().errorMsg());
    EXPECT_EQ(v.banner(), nullptr);
}
