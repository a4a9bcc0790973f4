/*
 * Drives the feedback view model against a scripted ticket service on a manual clock. Each service
 * call takes the next scripted outcome, waits its delay and then returns or throws, so a test can
 * make replies land out of order or after the user has moved on. The model ties a reply to the
 * request or selection it was made for and drops the stale ones. Submissions and comments go in
 * two steps: a make call checks the input and takes the busy flag, and the task started with its
 * result sends, reloads and frees the flag.
 */
#include "support/feedback/FeedbackVM.h"
#include "support/feedback/TicketAPI.h"

#include "support/ToviTest.h"

#include "storage/AppLogger.h"

#include <deque>
#include <variant>

using namespace tovi;
using namespace tovi::test;

namespace {

// Answers each call after its scripted delay on the manual clock, so tests
// decide the order in which replies land.
class ScriptedTicketService : public TicketService {
public:
    // A T in the variant is returned to the caller, while a code is thrown as a request failure
    // with status 500.
    template <typename T>
    struct Outcome {
        double delay = 1;
        std::variant<T, QString> value; // a QString is an error code
    };
    template <typename T>
    static Outcome<T> fails(double delay = 1, const QString &code = "boom") { return Outcome<T>{delay, code}; }

    // Used from the front, one per call. A call that finds its queue empty succeeds after one
    // second with a fallback, so tests script just the replies they care about.
    std::deque<Outcome<TicketListResponse>> lists;
    std::deque<Outcome<TicketDetailResponse>> details;
    std::deque<Outcome<TicketResponse>> creates;
    std::deque<Outcome<CommentResponse>> comments;
    // Written when a call starts, not when its reply lands, so the order here is the order of the
    // calls.
    QStringList calls;

    QCoro::Task<TicketListResponse> listTickets() override {
        calls << "list";
        TicketListResponse fallback{"ok", {}};
        TicketListResponse reply = co_await answer(lists, std::move(fallback));
        co_return reply;
    }
    QCoro::Task<TicketDetailResponse> loadTicketDetail(QString uuid) override {
        calls << "detail " + uuid;
        // The fallback echoes the uuid asked for, because the model takes a detail for another
        // ticket as a failure.
        TicketDetailResponse fallback{"ok", detail(uuid)};
        TicketDetailResponse reply = co_await answer(details, std::move(fallback));
        co_return reply;
    }
    QCoro::Task<TicketResponse> createTicket(QString category, QString title, QString content) override {
        calls << "create " + category + "/" + title + "/" + content;
        TicketResponse fallback{"ok", "created", "U"};
        TicketResponse reply = co_await answer(creates, std::move(fallback));
        co_return reply;
    }
    QCoro::Task<CommentResponse> addComment(QString uuid, QString content) override {
        calls << "comment " + uuid + "/" + content;
        CommentResponse fallback{"ok", "added"};
        CommentResponse reply = co_await answer(comments, std::move(fallback));
        co_return reply;
    }

    static TicketDetail detail(const QString &uuid, const QString &title = "t") {
        return TicketDetail{uuid, "bug", title, "c", "pending", "a", "m", {}};
    }
    static TicketItem item(const QString &uuid) { return TicketItem{uuid, "bug", "t", "pending", "a", "m"}; }

private:
    template <typename T>
    QCoro::Task<T> answer(std::deque<Outcome<T>> &queue, T fallback) {
        // The outcome is taken before the wait, which binds it to the order of calls. With delays
        // of 5 and 1, the first call keeps the 5 and its reply lands second.
        Outcome<T> outcome{1, std::move(fallback)};
        if (!queue.empty()) {
            outcome = queue.front();
            queue.pop_front();
        }
        co_await Clock::shared().sleep(outcome.delay);
        if (const QString *code = std::get_if<QString>(&outcome.value))
            throw TicketAPI::TicketAPIError::requestFailed(500, *code);
        co_return std::get<T>(outcome.value);
    }
};

} // namespace

class FeedbackVMTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        vm = FeedbackVM::create(api);
    }
    // Makes the task and keeps it in the fixture, then settles so that the call gets to the
    // service before the test goes on. The functions passed as make are no coroutines themselves,
    // so their captures need to last just for the call.
    template <typename F>
    void start(F &&make) {
        tasks.push_back(make());
        settle();
    }
    QStringList errorLines() {
        settle();
        QStringList out;
        for (const LogEntry &e : AppLogger::shared().recentLogs()) {
            if (e.level == LogLevel::error)
                out << e.msg;
        }
        return out;
    }
    void openLoaded(const QString &uuid) {
        vm->select(uuid);
        start([&] { return vm->loadDetail(*vm->selection()); });
        advance(1);
        ASSERT_TRUE(vm->ticketDetail());
    }

    // Members are destroyed in reverse order: tasks first, then the model, and last the service
    // that both use.
    ScriptedTicketService api;
    std::shared_ptr<FeedbackVM> vm;
    std::vector<QCoro::Task<void>> tasks;
};

// --- list ---------------------------------------------------------------------

TEST_F(FeedbackVMTest, OnlyTheNewestListLoadLandsAndClearsTheBusyFlag) {
    // The first load gets the 5-second reply and the second the 1-second one. At 1 second NEW
    // lands and ends the busy state although the older load is still waiting; at 5 seconds OLD
    // arrives and is dropped.
    api.lists.push_back({5, TicketListResponse{"ok", {ScriptedTicketService::item("OLD")}}});
    api.lists.push_back({1, TicketListResponse{"ok", {ScriptedTicketService::item("NEW")}}});
    start([&] { return vm->loadTickets(); });
    start([&] { return vm->loadTickets(); });
    advance(1);
    ASSERT_EQ(vm->tickets().size(), 1);
    EXPECT_EQ(vm->tickets()[0].uuid, "NEW");
    EXPECT_FALSE(vm->isLoading());
    advance(4);
    EXPECT_EQ(vm->tickets()[0].uuid, "NEW");
}

TEST_F(FeedbackVMTest, AFailedListLoadKeepsTheTicketsAndShowsAnErrorOnlyWithNothingOpen) {
    api.lists.push_back({1, TicketListResponse{"ok", {ScriptedTicketService::item("A")}}});
    api.lists.push_back(ScriptedTicketService::fails<TicketListResponse>());
    start([&] { return vm->loadTickets(); });
    advance(1);
    start([&] { return vm->loadTickets(); });
    advance(1);
    EXPECT_EQ(vm->tickets().size(), 1);
    EXPECT_EQ(vm->errorMsg(), QString("Loading failed, please try again"));
    ASSERT_EQ(errorLines().size(), 1);
    EXPECT_TRUE(errorLines()[0].startsWith("[Feedback] Failed to load tickets: type=TicketAPI.TicketAPIError"));

    openLoaded("A");
    vm->setErrorMsg(QString("conversation error"));
    api.lists.push_back(ScriptedTicketService::fails<TicketListResponse>());
    start([&] { return vm->loadTickets(); });
    advance(1);
    EXPECT_EQ(vm->errorMsg(), QString("conversation error"));
    EXPECT_EQ(errorLines().size(), 2);
}

TEST_F(FeedbackVMTest, ACancelledListLoadLeavesNoTrace) {
    // The service takes no token, so its failure still arrives after the cancel; the model has to
    // swallow it without a message or a log line.
    api.lists.push_back(ScriptedTicketService::fails<TicketListResponse>());
    CancellationSource source;
    start([&] { return vm->loadTickets(source.token()); });
    source.cancel();
    advance(1);
    EXPECT_EQ(vm->errorMsg(), std::nullopt);
    EXPECT_FALSE(vm->isLoading());
    EXPECT_TRUE(errorLines().isEmpty());
}

// --- selection and detail -----------------------------------------------------------

TEST_F(FeedbackVMTest, SelectingTheOpenTicketAgainChangesNothing) {
    openLoaded("A");
    vm->setNewComment("draft");
    // The selection also tells one opening from the next, so an equal value shows that the ticket
    // was not opened anew.
    const auto before = vm->selection();
    vm->select(QString("A"));
    EXPECT_EQ(vm->selection(), before);
    EXPECT_EQ(vm->newComment(), "draft");
    EXPECT_TRUE(vm->ticketDetail());
}

TEST_F(FeedbackVMTest, LateDetailRepliesForAClosedOrReopenedTicketAreDropped) {
    api.details.push_back(ScriptedTicketService::fails<TicketDetailResponse>(5));
    vm->select(QString("A"));
    start([&] { return vm->loadDetail(*vm->selection()); });
    vm->select(std::nullopt);
    // Closing ends the loading state at once, long before the reply.
    EXPECT_FALSE(vm->isLoadingDetail());
    advance(5);
    EXPECT_EQ(vm->errorMsg(), std::nullopt);
    EXPECT_FALSE(vm->isLoadingDetail());

    // Both replies are for A, so the uuid cannot tell them apart; the selection from before the
    // reopening marks the first load's reply as stale. The second title lands after 1 second, and
    // the first, after 5, must not replace it.
    api.details.push_back({5, TicketDetailResponse{"ok", ScriptedTicketService::detail("A", "first")}});
    api.details.push_back({1, TicketDetailResponse{"ok", ScriptedTicketService::detail("A", "second")}});
    vm->select(QString("A"));
    start([&] { return vm->loadDetail(*vm->selection()); });
    vm->select(std::nullopt);
    vm->select(QString("A"));
    start([&] { return vm->loadDetail(*vm->selection()); });
    advance(5);
    ASSERT_TRUE(vm->ticketDetail());
    EXPECT_EQ(vm->ticketDetail()->title, "second");
    EXPECT_TRUE(errorLines().isEmpty());
}

TEST_F(FeedbackVMTest, ADetailForAnotherTicketIsAFailureAndUuidsCompareWithoutCase) {
    const QString upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    api.details.push_back({1, TicketDetailResponse{"ok", ScriptedTicketService::detail(upper)}});
    // The lower-case uuid is selected and the upper-case one comes back, yet the detail is
    // accepted. OTHER is refused afterwards with the model's own failure type rather than an API
    // error.
    openLoaded(upper.toLower());
    api.details.push_back({1, TicketDetailResponse{"ok", ScriptedTicketService::detail("OTHER")}});
    start([&] { return vm->loadDetail(*vm->selection()); });
    advance(1);
    EXPECT_EQ(vm->errorMsg(), QString("Failed to load details"));
    EXPECT_EQ(vm->ticketDetail()->uuid, upper) << "the previous conversation stays";
    ASSERT_EQ(errorLines().size(), 1);
    EXPECT_TRUE(errorLines()[0].startsWith("[Feedback] Failed to load ticket details: type=FeedbackVM.Failure"));
}

// --- new ticket -------------------------------------------------------------------------

TEST_F(FeedbackVMTest, TheFormIsValidatedAsTypedAndASecondPressIsRefused) {
    EXPECT_FALSE(vm->makeSubmission());
    // Blanks count as a title, unlike in a comment, where they are refused; this attempt fails
    // because the content is empty.
    vm->setTitle("   ");
    EXPECT_FALSE(vm->makeSubmission());
    vm->setContent("details");
    const auto first = vm->makeSubmission();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "   ");
    // makeSubmission sets the flag itself, before any task runs, which closes the gap between a
    // first press and a second. Its result must be passed to submit, whose end clears the flag.
    EXPECT_TRUE(vm->isSubmitting());
    EXPECT_FALSE(vm->makeSubmission());
}

TEST_F(FeedbackVMTest, ASuccessfulSubmissionClearsAnUneditedFormAndReloadsTheList) {
    vm->setCategory("feature");
    vm->setTitle("Dark mode");
    vm->setContent("Please");
    start([&] { return vm->submit(*vm->makeSubmission()); });
    advance(1);
    EXPECT_TRUE(vm->isSubmitting()) << "until the list reload ends";
    advance(1);
    EXPECT_FALSE(vm->isSubmitting());
    EXPECT_EQ(api.calls, (QStringList{"create feature/Dark mode/Please", "list"}));
    EXPECT_EQ(vm->category(), "bug");
    EXPECT_TRUE(vm->title().isEmpty());
    EXPECT_TRUE(vm->showSuccess());
    EXPECT_TRUE(vm->hasSubmittedCurrentForm());
    vm->setTitle("x");
    EXPECT_FALSE(vm->hasSubmittedCurrentForm());
}

TEST_F(FeedbackVMTest, EditsMadeDuringASubmissionAreKept) {
    vm->setTitle("t");
    vm->setContent("c");
    start([&] { return vm->submit(*vm->makeSubmission()); });
    // The form no longer matches what was sent, so it is not cleared, though the success is still
    // shown.
    vm->setContent("c, and more");
    advance(2);
    EXPECT_EQ(vm->content(), "c, and more");
    EXPECT_TRUE(vm->showSuccess());
    EXPECT_FALSE(vm->hasSubmittedCurrentForm());
}

TEST_F(FeedbackVMTest, AFailedSubmissionKeepsTheFormAndIsSilentWhileATicketIsOpen) {
    api.creates.push_back(ScriptedTicketService::fails<TicketResponse>());
    vm->setTitle("t");
    vm->setContent("c");
    start([&] { return vm->submit(*vm->makeSubmission()); });
    advance(1);
    EXPECT_EQ(vm->errorMsg(), QString("Submission failed, please try again"));
    EXPECT_EQ(vm->title(), "t");
    EXPECT_FALSE(vm->showSuccess());
    EXPECT_FALSE(vm->isSubmitting());

    // Opening a ticket clears the earlier message, and the second failure adds none: it is just
    // logged. The form kept from the first attempt makes a new submission possible.
    openLoaded("A");
    api.creates.push_back(ScriptedTicketService::fails<TicketResponse>());
    start([&] { return vm->submit(*vm->makeSubmission()); });
    advance(1);
    EXPECT_EQ(vm->errorMsg(), std::nullopt);
    EXPECT_EQ(errorLines().filter("[Feedback] Submission failed: ").size(), 2);
}

TEST_F(FeedbackVMTest, TheModelOutlivesItsViewDuringASubmission) {
    vm->setTitle("t");
    vm->setContent("c");
    std::weak_ptr<FeedbackVM> weak = vm;
    start([&] { return vm->submit(*vm->makeSubmission()); });
    // From here the running submission alone holds the model. It must let go when its work ends
    // after two seconds, although tasks still keeps the finished task.
    vm.reset();
    EXPECT_FALSE(weak.expired());
    advance(2);
    settle();
    EXPECT_TRUE(weak.expired());
}

// --- comments ------------------------------------------------------------------------

TEST_F(FeedbackVMTest, CommentsNeedALoadedTicketAndText) {
    vm->setNewComment("hi");
    EXPECT_FALSE(vm->makeCommentSubmission()) << "nothing open";
    openLoaded("A");
    vm->setNewComment(" \n\t ");
    EXPECT_FALSE(vm->makeCommentSubmission());
    vm->setNewComment("  hi  ");
    // The text is sent as typed, blanks included; they matter just for the check that something is
    // there.
    const auto c = vm->makeCommentSubmission();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->content, "  hi  ");
    EXPECT_FALSE(vm->makeCommentSubmission()) << "one at a time";
}

TEST_F(FeedbackVMTest, ASentCommentClearsAnUneditedComposerAndReloadsTheConversation) {
    openLoaded("A");
    vm->setNewComment("hi");
    start([&] { return vm->addComment(*vm->makeCommentSubmission()); });
    advance(1);
    EXPECT_TRUE(vm->isAddingComment()) << "until the detail reload ends";
    advance(1);
    EXPECT_FALSE(vm->isAddingComment());
    EXPECT_TRUE(vm->newComment().isEmpty());
    EXPECT_EQ(api.calls.mid(1), (QStringList{"comment A/hi", "detail A"}));

    vm->setNewComment("second");
    start([&] { return vm->addComment(*vm->makeCommentSubmission()); });
    vm->setNewComment("third");
    advance(2);
    EXPECT_EQ(vm->newComment(), "third");
}

TEST_F(FeedbackVMTest, AFailedCommentKeepsTheTextAndAStaleOneLeavesNoTrace) {
    openLoaded("A");
    api.comments.push_back(ScriptedTicketService::fails<CommentResponse>());
    vm->setNewComment("hi");
    start([&] { return vm->addComment(*vm->makeCommentSubmission()); });
    advance(1);
    EXPECT_EQ(vm->errorMsg(), QString("Failed to add comment"));
    EXPECT_EQ(vm->newComment(), "hi");
    EXPECT_FALSE(vm->isAddingComment());

    api.comments.push_back(ScriptedTicketService::fails<CommentResponse>());
    start([&] { return vm->addComment(*vm->makeCommentSubmission()); });
    // The comment belongs to A, so once B is open its failure is neither shown nor logged: the
    // count stays at 1.
    vm->select(QString("B"));
    advance(1);
    EXPECT_EQ(vm->errorMsg(), std::nullopt);
    EXPECT_EQ(errorLines().filter("[Feedback] Failed to add comment: ").size(), 1);
}
