/*
 * Keeps the state of the ticket list, the open conversation, the new-ticket form and the comment
 * composer, and fills it through TicketService coroutines. Each request stores a fresh id in a
 * member and compares it after the await, so a later request or a changed selection makes the
 * older reply stale. Sending takes two steps: a make function snapshots the input and raises the
 * busy flag, then submit() or addComment() sends that snapshot. Revision ids show whether the user
 * edited the text in the meantime.
 */
#include "support/feedback/FeedbackVM.h"

#include "storage/AppLogger.h"
#include "support/feedback/TicketAPI.h"

#include <QCoreApplication>

namespace tovi {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("Feedback", text); }

// Empty after removing white space and line breaks from both ends.
bool isBlank(const QString &text) { return text.trimmed().isEmpty(); }

} // namespace

std::shared_ptr<FeedbackVM> FeedbackVM::create(TicketService &api) {
    // The coroutines call shared_from_this(), which throws std::bad_weak_ptr on an object no
    // shared_ptr owns.
    return std::make_shared<FeedbackVM>(api);
}

// Only a reference is kept, so the service must outlive the model, including the time a running
// coroutine holds it.
FeedbackVM::FeedbackVM(TicketService &api) : m_api(api) {}

void FeedbackVM::setErrorMsg(std::optional<QString> msg) {
    if (m_errorMsg == msg)
        return;
    m_errorMsg = std::move(msg);
    Q_EMIT changed();
}

void FeedbackVM::setShowSuccess(bool show) {
    if (m_showSuccess == show)
        return;
    m_showSuccess = show;
    Q_EMIT changed();
}

void FeedbackVM::setCategory(const QString &value) {
    if (m_category == value)
        return;
    m_category = value;
    // A new revision marks a real edit. submit() compares it to learn whether the form still holds
    // what was sent.
    m_formRevision = QUuid::createUuid();
    Q_EMIT changed();
}

void FeedbackVM::setTitle(const QString &value) {
    if (m_title == value)
        return;
    m_title = value;
    m_formRevision = QUuid::createUuid();
    Q_EMIT changed();
}

void FeedbackVM::setContent(const QString &value) {
    if (m_content == value)
        return;
    m_content = value;
    m_formRevision = QUuid::createUuid();
    Q_EMIT changed();
}

void FeedbackVM::setNewComment(const QString &value) {
    if (m_newComment == value)
        return;
    m_newComment = value;
    m_commentRevision = QUuid::createUuid();
    Q_EMIT changed();
}

void FeedbackVM::logFailure(const QString &prefix, const std::exception &e) {
    const QString line = prefix + errDesc(e);
    AppLogger::shared().emit(LogType::Error, line);
    AppLogger::shared().record(LogLevel::error, line);
}

QCoro::Task<void> FeedbackVM::loadTickets(CancellationToken tokenArg) {
    // Holds the model across the await, even when its last outside owner lets go.
    const auto self = shared_from_this();
    // Lambdas below see frame locals only: GCC 12 binds by-reference captures
    // of coroutine parameters to the caller's copy.
    const CancellationToken token = tokenArg;
    const QUuid request = QUuid::createUuid();
    // Overwrites the id of an earlier load, so with two loads running only the newer one can store
    // tickets or an error.
    m_listRequest = request;
    m_isLoading = true;
    // List and conversation share one error text. While a conversation is open, a list load
    // neither clears nor replaces its message.
    if (!m_selection)
        m_errorMsg.reset();
    Q_EMIT changed();
    const auto current = [&] { return m_listRequest == request && !token.isCancelled(); };
    try {
        TicketListResponse reply = co_await m_api.listTickets();
        if (current())
            m_tickets = std::move(reply.results);
    } catch (const std::exception &e) {
        if (current()) {
            logFailure(QStringLiteral("[Feedback] Failed to load tickets: "), e);
            if (!m_selection)
                m_errorMsg = tr("Loading failed, please try again");
        }
    }
    // Cancellation is left out of this test on purpose of the flag: a cancelled load must still
    // end the loading state, while a superseded one leaves it to the newer load.
    if (m_listRequest == request) {
        m_listRequest.reset();
        m_isLoading = false;
    }
    Q_EMIT changed();
}

void FeedbackVM::select(const std::optional<QString> &uuid) {
    const std::optional<QString> currentUuid = m_selection ? std::optional<QString>(m_selection->uuid) : std::nullopt;
    if (uuid == currentUuid)
        return;
    // Each selection gets its own id. Going from ticket A to B and back to A gives a new
    // Selection, so replies meant for the first visit no longer match.
    m_selection = uuid ? std::optional<Selection>(Selection{*uuid, QUuid::createUuid()}) : std::nullopt;
    // Dropping both ids makes running detail and comment requests stale, so their results cannot
    // land in the newly opened conversation.
    m_detailRequest.reset();
    m_commentRequest.reset();
    m_ticketDetail.reset();
    if (!m_newComment.isEmpty()) {
        m_newComment.clear();
        m_commentRevision = QUuid::createUuid();
    }
    // Raised before any request exists, so the loading state shows at once. The caller has to
    // follow up with loadDetail() for the new selection, which lowers it.
    m_isLoadingDetail = uuid.has_value();
    m_isAddingComment = false;
    m_errorMsg.reset();
    Q_EMIT changed();
}

void FeedbackVM::finishDetailRequest(const QUuid &token, const Selection &selection) {
    // Both must match, or an old request would end the loading state of a newer one.
    if (m_selection == selection && m_detailRequest == token) {
        m_detailRequest.reset();
        m_isLoadingDetail = false;
    }
}

QCoro::Task<void> FeedbackVM::loadDetail(Selection selectionArg, CancellationToken tokenArg) {
    const auto self = shared_from_this();
    const Selection selection = selectionArg;
    const CancellationToken token = tokenArg;
    // The selection may have moved on before this coroutine was started.
    if (m_selection != selection || token.isCancelled())
        co_return;
    const QUuid request = QUuid::createUuid();
    m_detailRequest = request;
    m_isLoadingDetail = true;
    m_errorMsg.reset();
    Q_EMIT changed();
    const auto current = [&] { return m_selection == selection && m_detailRequest == request && !token.isCancelled(); };
    const auto fail = [&](const std::exception &e) {
        logFailure(QStringLiteral("[Feedback] Failed to load ticket details: "), e);
        m_errorMsg = tr("Failed to load details");
    };
    try {
        TicketDetailResponse reply = co_await m_api.loadTicketDetail(selection.uuid);
        if (current()) {
            // The push path hands over lower-case uuids; the list has them as the service wrote them.
            if (reply.ticket.uuid.compare(selection.uuid, Qt::CaseInsensitive) == 0)
                m_ticketDetail = std::move(reply.ticket);
            else
                fail(UnexpectedTicket());
        }
    } catch (const std::exception &e) {
        if (current())
            fail(e);
    }
    // Runs after success, failure and cancellation alike, and does nothing if a newer request has
    // taken over.
    finishDetailRequest(request, selection);
    Q_EMIT changed();
}

// Takes the snapshot synchronously and raises the busy flag before any coroutine runs, so a second
// click gets nullopt. The result must go to submit(), which lowers the flag.
std::optional<FeedbackVM::Submission> FeedbackVM::makeSubmission() {
    if (m_isSubmitting || m_title.isEmpty() || m_content.isEmpty())
        return std::nullopt;
    Submission s{QUuid::createUuid(), m_category, m_title, m_content, m_formRevision};
    m_submissionRequest = s.id;
    m_isSubmitting = true;
    m_showSuccess = false;
    m_submittedFormRevision.reset();
    Q_EMIT changed();
    return s;
}

QCoro::Task<void> FeedbackVM::submit(Submission submissionArg) {
    const auto self = shared_from_this();
    const Submission submission = submissionArg;
    const auto finish = [this, &submission] {
        if (m_submissionRequest == submission.id) {
            m_submissionRequest.reset();
            m_isSubmitting = false;
        }
        Q_EMIT changed();
    };
    // A snapshot that has already finished no longer matches and is not sent again.
    if (m_submissionRequest != submission.id)
        co_return;
    bool succeeded = false;
    try {
        co_await m_api.createTicket(submission.category, submission.title, submission.content);
        succeeded = true;
    } catch (const std::exception &e) {
        if (m_submissionRequest == submission.id) {
            logFailure(QStringLiteral("[Feedback] Submission failed: "), e);
            if (!m_selection)
                m_errorMsg = tr("Submission failed, please try again");
        }
    }
    if (succeeded && m_submissionRequest == submission.id) {
        // Clear the form only if it is unchanged since the snapshot. If the title went from "A" to
        // "B" during the upload, "B" stays, yet success is still reported for "A".
        if (m_formRevision == submission.revision) {
            setCategory(QStringLiteral("bug"));
            setTitle(QString());
            setContent(QString());
            // Taken after the setters, since each change makes a new revision.
            // hasSubmittedCurrentForm() then holds until the next edit.
            m_submittedFormRevision = m_formRevision;
        }
        m_showSuccess = true;
        Q_EMIT changed();
        // The form stays busy until the list has reloaded. loadTickets() handles its own request
        // errors, so a failed reload does not undo the success.
        co_await loadTickets();
    }
    finish();
}

bool FeedbackVM::isCurrentComment(const CommentSubmission &c) const {
    return m_selection == c.selection && m_commentRequest == c.id;
}

void FeedbackVM::endComment(const CommentSubmission &c) {
    if (isCurrentComment(c)) {
        m_commentRequest.reset();
        m_isAddingComment = false;
    }
    Q_EMIT changed();
}

// A comment needs the loaded detail of the selected ticket, not just a selection. The uuids are
// compared without case, as in loadDetail(). The text is checked trimmed but sent as typed.
std::optional<FeedbackVM::CommentSubmission> FeedbackVM::makeCommentSubmission() {
    if (!m_selection || !m_ticketDetail
        || m_ticketDetail->uuid.compare(m_selection->uuid, Qt::CaseInsensitive) != 0 || m_isAddingComment
        || isBlank(m_newComment))
        return std::nullopt;
    CommentSubmission c{QUuid::createUuid(), *m_selection, m_newComment, m_commentRevision};
    m_commentRequest = c.id;
    m_isAddingComment = true;
    Q_EMIT changed();
    return c;
}

QCoro::Task<void> FeedbackVM::addComment(CommentSubmission submission) {
    const auto self = shared_from_this();
    if (!isCurrentComment(submission))
        co_return;
    bool succeeded = false;
    try {
        co_await m_api.addComment(submission.selection.uuid, submission.content);
        succeeded = true;
    } catch (const std::exception &e) {
        if (isCurrentComment(submission)) {
            logFailure(QStringLiteral("[Feedback] Failed to add comment: "), e);
            m_errorMsg = tr("Failed to add comment");
        }
    }
    if (succeeded && isCurrentComment(submission)) {
        // Text typed while the comment was on its way has a newer revision and is kept.
        if (m_commentRevision == submission.revision)
            setNewComment(QString());
        // Fetches the conversation again so that it can show the new comment; the composer stays
        // busy until then. If the selection changes meanwhile, endComment() leaves the new state
        // alone.
        co_await loadDetail(submission.selection);
    }
    endComment(submission);
}

} // namespace tovi
