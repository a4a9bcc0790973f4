#pragma once

#include "base/Cancellation.h"
#include "support/feedback/FeedbackVM.h"

#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QStackedLayout;
class QVBoxLayout;

namespace tovi {

class HoverButton;

// One ticket's conversation: header card, the opening message, the
// comments as bubbles (support's on the left), and the reply composer. It
// loads the ticket for the selection it was made for and stops that load
// when it goes away. All state is the shared model's.
class TicketDetailContent : public QWidget {
    Q_OBJECT
public:
    enum class State { loading, conversation, failure };

    TicketDetailContent(std::shared_ptr<FeedbackVM> vm, QString ticketUuid, QWidget *parent = nullptr);
    ~TicketDetailContent() override;

    State state() const { return m_state; }
    QPlainTextEdit *composer() const { return m_editor; }
    HoverButton *sendButton() const { return m_send; }
    QLabel *placeholder() const { return m_placeholder; }
    // The conversation column (header card, message, comment rows).
    QWidget *conversation() const { return m_column; }
    // Starts the reply, as the send button and Ctrl+Return do.
    void sendComment();

    static QString placeholderText();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void rebuildConversation(const TicketDetail &detail);
    void startDetailTask();

    std::shared_ptr<FeedbackVM> m_vm;
    QString m_ticketUuid;
    State m_state = State::loading;
    CancellationSource m_detailTask;
    QStackedLayout *m_pages = nullptr;
    QWidget *m_column = nullptr;
    QVBoxLayout *m_columnLayout = nullptr;
    std::optional<TicketDetail> m_shown;
    QPlainTextEdit *m_editor = nullptr;
    QLabel *m_placeholder = nullptr;
    HoverButton *m_send = nullptr;
    bool m_syncing = false;
};

} // namespace tovi
