#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QMessageBox;

namespace tovi {

class APITokenVM;
class CopyFeedbackVM;
class CopyIconButton;
class HoverButton;

// The API token block of Settings: status, the masked token with copy,
// reveal, refresh and (re)generate, and the confirmation before a
// regeneration. The token is read when the block is shown and dropped when
// it is hidden.
class APITokenV : public QWidget {
    Q_OBJECT
public:
    // Without a view model: the token file's own, with the app's defaults.
    explicit APITokenV(QWidget *parent = nullptr);
    APITokenV(APITokenVM *vm, QWidget *parent = nullptr);
    ~APITokenV() override;

    APITokenVM &vm() const { return *m_vm; }
    CopyFeedbackVM &copyFeedback() const { return *m_copyFeedback; }

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    void build();
    void refresh();
    void showConfirmation();

    APITokenVM *m_vm;
    CopyFeedbackVM *m_copyFeedback;
    QLabel *m_statusIcon = nullptr;
    CopyIconButton *m_copy = nullptr;
    HoverButton *m_refresh = nullptr;
    HoverButton *m_generate = nullptr;
    QWidget *m_tokenRow = nullptr;
    QLabel *m_tokenText = nullptr;
    HoverButton *m_reveal = nullptr;
    QLabel *m_notGenerated = nullptr;
    QWidget *m_messageRow = nullptr;
    QLabel *m_messageIcon = nullptr;
    QLabel *m_message = nullptr;
    QMessageBox *m_confirm = nullptr;
};

} // namespace tovi
