#pragma once

#include "base/Clock.h"

#include <QPointer>
#include <QWidget>

class QLabel;

namespace tovi {

class DebugLogSendSheetV;
class HoverButton;

// The Logs tab: the in-memory log newest first, Copy All, Clear, and the
// debug-report upload behind its confirmation sheet with the report number
// or the failure in the header. The send button counts the cooldown down.
class AboutLogsTabV : public QWidget {
    Q_OBJECT
public:
    explicit AboutLogsTabV(QWidget *parent = nullptr);
    ~AboutLogsTabV() override;

    HoverButton *copyButton() const { return m_copy; }
    HoverButton *sendButton() const { return m_send; }
    HoverButton *clearButton() const { return m_clear; }
    QLabel *countLabel() const { return m_count; }
    QLabel *logBox() const { return m_box; }
    QLabel *emptyText() const { return m_empty; }
    QLabel *sentLabel() const { return m_sent; }
    QLabel *failedIcon() const { return m_failed; }
    QLabel *noServiceText() const { return m_noService; }
    // The confirmation sheet while it is up.
    DebugLogSendSheetV *sheet() const;
    void showSendConfirmation();

private:
    void refreshLogs();
    void refreshSendState();
    void refreshSendButton();

    QLabel *m_count;
    QLabel *m_sent;
    QLabel *m_failed;
    HoverButton *m_copy;
    HoverButton *m_send;
    HoverButton *m_clear;
    QLabel *m_box;
    QLabel *m_empty;
    QLabel *m_noService;
    QPointer<DebugLogSendSheetV> m_sheet;
    TimerHandle m_tick;
};

} // namespace tovi
