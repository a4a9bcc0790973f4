#pragma once

#include "base/Cancellation.h"
#include "support/feedback/FeedbackVM.h"

#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QVBoxLayout;

namespace tovi {

class ErrorBannerV;
class FeedbackNewV;
class HoverButton;
class TicketDetailContent;
class TicketPushMgr;

// The Feedback tab: the user's tickets, a ticket's conversation in place of
// the list, the new-ticket sheet and the error banner. It makes its own
// model; each time it comes on screen it opens a ticket a reply
// notification asked for and loads the list.
class FeedbackInlineV : public QWidget {
    Q_OBJECT
public:
    enum class Content { noService, conversation, loading, empty, list };

    explicit FeedbackInlineV(TicketPushMgr &ticketPush, QWidget *parent = nullptr);
    ~FeedbackInlineV() override;

    FeedbackVM &vm() const { return *m_vm; }
    Content content() const { return m_content; }
    HoverButton *backButton() const { return m_back; }
    HoverButton *newTicketButton() const { return m_newTicket; }
    ErrorBannerV *banner() const;
    TicketDetailContent *detail() const;
    FeedbackNewV *newTicketSheet() const;
    // The ticket rows of the list, in order.
    QList<HoverButton *> rows() const;

    void showNewTicket();

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    void refresh();
    void rebuildRows();
    void pendingChanged();
    void startAppearance();

    std::shared_ptr<FeedbackVM> m_vm;
    TicketPushMgr &m_push;
    Content m_content = Content::loading;
    CancellationSource m_appearance;
    QLabel *m_title = nullptr;
    HoverButton *m_back = nullptr;
    HoverButton *m_newTicket = nullptr;
    QVBoxLayout *m_bannerHost = nullptr;
    QPointer<ErrorBannerV> m_banner;
    QWidget *m_pagesHost = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_empty = nullptr;
    QWidget *m_noService = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QList<TicketItem> m_shownTickets;
    QPointer<TicketDetailContent> m_detail;
    std::optional<FeedbackVM::Selection> m_detailSelection;
    QPointer<FeedbackNewV> m_sheet;
};

} // namespace tovi
