#pragma once

#include <QDialog>
#include <functional>

class QLabel;

namespace tovi {

class HoverButton;

// Asks before the debug report goes out and says what it holds and who
// receives it. Send closes the sheet first, then runs `onSend`; Close (or
// Escape) only closes it.
class DebugLogSendSheetV : public QDialog {
    Q_OBJECT
public:
    DebugLogSendSheetV(std::function<void()> onSend, QWidget *parent = nullptr);

    // The disclosure as Markdown, with the privacy page's address in place
    // (plain words when this build names no privacy page).
    static QString disclosureMarkdown(const QString &privacyURL);

    HoverButton *closeButton() const { return m_close; }
    HoverButton *sendButton() const { return m_send; }
    QLabel *disclosureLabel() const { return m_disclosure; }

protected:
    // Return sends, as the default button would.
    void keyPressEvent(QKeyEvent *e) override;

private:
    void sendClicked();
    std::function<void()> m_onSend;
    HoverButton *m_close;
    HoverButton *m_send;
    QLabel *m_disclosure;
};

} // namespace tovi
