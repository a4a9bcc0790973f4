#pragma once

#include "base/Cancellation.h"
#include "base/Error.h"
#include "support/feedback/TicketRecords.h"

#include <QObject>
#include <QUuid>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class TicketService;

// The feedback tab's one view model: the ticket list, the open conversation,
// the new-ticket form and the comment composer. Every request carries a token
// and lands only while it is still the current one; stale results vanish
// without a trace. Made with create(): submit and comment hold the model
// until they end, whatever happens to the view that started them.
class FeedbackVM : public QObject, public std::enable_shared_from_this<FeedbackVM> {
    Q_OBJECT
public:
    struct Selection {
        QString uuid;
        QUuid id;
        bool operator==(const Selection &) const = default;
    };
    struct Submission {
        QUuid id;
        QString category;
        QString title;
        QString content;
        QUuid revision;
    };
    struct CommentSubmission {
        QUuid id;
        Selection selection;
        QString content;
        QUuid revision;
    };

    static std::shared_ptr<FeedbackVM> create(TicketService &api);
    explicit FeedbackVM(TicketService &api);

    // Published state; changed() follows every change.
    const QList<TicketItem> &tickets() const { return m_tickets; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }
    void setErrorMsg(std::optional<QString> msg);
    QString category() const { return m_category; }
    QString title() const { return m_title; }
    QString content() const { return m_content; }
    void setCategory(const QString &value);
    void setTitle(const QString &value);
    void setContent(const QString &value);
    bool isSubmitting() const { return m_isSubmitting; }
    bool showSuccess() const { return m_showSuccess; }
    void setShowSuccess(bool show);
    const std::optional<Selection> &selection() const { return m_selection; }
    const std::optional<TicketDetail> &ticketDetail() const { return m_ticketDetail; }
    bool isLoadingDetail() const { return m_isLoadingDetail; }
    QString newComment() const { return m_newComment; }
    void setNewComment(const QString &value);
    bool isAddingComment() const { return m_isAddingComment; }
    bool hasSubmittedCurrentForm() const { return m_submittedFormRevision && *m_submittedFormRevision == m_formRevision; }

    QCoro::Task<void> loadTickets(CancellationToken token = {});
    void select(const std::optional<QString> &uuid);
    QCoro::Task<void> loadDetail(Selection selection, CancellationToken token = {});
    std::optional<Submission> makeSubmission();
    QCoro::Task<void> submit(Submission submission);
    std::optional<CommentSubmission> makeCommentSubmission();
    QCoro::Task<void> addComment(CommentSubmission submission);

    // The detail reply named another ticket than the one asked for.
    class UnexpectedTicket : public Error {
    public:
        UnexpectedTicket() : Error(QStringLiteral("FeedbackVM.Failure"), 0, {}, QStringLiteral("FeedbackVM.Failure")) {}
    };

Q_SIGNALS:
    void changed();

private:
    void logFailure(const QString &prefix, const std::exception &e);
    bool isCurrentComment(const CommentSubmission &c) const;
    void endComment(const CommentSubmission &c);
    void finishDetailRequest(const QUuid &token, const Selection &selection);

    TicketService &m_api;
    QList<TicketItem> m_tickets;
    bool m_isLoading = false;
    std::optional<QString> m_errorMsg;
    QString m_category = QStringLiteral("bug");
    QString m_title;
    QString m_content;
    bool m_isSubmitting = false;
    bool m_showSuccess = false;
    std::optional<Selection> m_selection;
    std::optional<TicketDetail> m_ticketDetail;
    bool m_isLoadingDetail = false;
    QString m_newComment;
    bool m_isAddingComment = false;
    std::optional<QUuid> m_listRequest;
    std::optional<QUuid> m_detailRequest;
    std::optional<QUuid> m_commentRequest;
    std::optional<QUuid> m_submissionRequest;
    QUuid m_commentRevision = QUuid::createUuid();
    QUuid m_formRevision = QUuid::createUuid();
    std::optional<QUuid> m_submittedFormRevision;
};

} // namespace tovi
