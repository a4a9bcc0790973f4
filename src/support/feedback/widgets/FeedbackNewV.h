#pragma once

#include "support/feedback/FeedbackVM.h"

#include <QDialog>
#include <QPointer>
#include <memory>

class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QLabel;

namespace tovi {

class HoverButton;

// The new-ticket sheet: category, title and details, kept in the list's
// model so closing the sheet loses nothing. Submit or Ctrl+Return sends;
// the outcome shows in a success or failure alert.
class FeedbackNewV : public QDialog {
    Q_OBJECT
public:
    struct Category {
        QString value, label, icon;
    };

    FeedbackNewV(std::shared_ptr<FeedbackVM> vm, QWidget *parent = nullptr);

    const QList<Category> &cats() const { return m_cats; }
    bool canSubmit() const;
    void submit();

    QLineEdit *titleField() const { return m_title; }
    QPlainTextEdit *detailsEditor() const { return m_details; }
    HoverButton *submitButton() const { return m_submit; }
    HoverButton *closeButton() const { return m_close; }
    HoverButton *categoryButton(const QString &value) const;
    QMessageBox *successAlert() const;
    QMessageBox *failureAlert() const;

protected:
    void showEvent(QShowEvent *e) override;

private:
    void refresh();
    void refreshAlerts();

    std::shared_ptr<FeedbackVM> m_vm;
    QList<Category> m_cats;
    QList<HoverButton *> m_catButtons;
    QLineEdit *m_title;
    QPlainTextEdit *m_details;
    QLabel *m_detailsPlaceholder;
    HoverButton *m_submit;
    HoverButton *m_close;
    QPointer<QMessageBox> m_success;
    QPointer<QMessageBox> m_failure;
    bool m_syncing = false;
};

} // namespace tovi
