#pragma once

#include "import/CertPickerModel.h"

#include <QDialog>
#include <QPointer>
#include <functional>

class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tovi {

// The sheet in which the user picks each file an imported configuration
// refers to. It reports through its two callbacks and never closes itself;
// the host closes it.
class CertPickerSheetV : public QDialog {
    Q_OBJECT
public:
    using OnComplete = std::function<void(const QList<CertSelection> &, const std::optional<QByteArray> &, const QString &)>;

    CertPickerSheetV(QList<CertReference> missingFiles, OnComplete onComplete, std::function<void()> onCancel,
                     QWidget *parent = nullptr);

    CertPickerModel &model() { return m_model; }
    bool allFilesSelected() const { return m_model.allFilesSelected(); }

    // Opens the file dialog for one directive (without blocking); its
    // answer goes to readPickedFile().
    QFileDialog *browse(const QString &directive);
    void readPickedFile(const QString &path, const QString &directive);
    void submit();

    QPushButton *importButton() const { return m_import; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLineEdit *passwordField() const { return m_password; }

public Q_SLOTS:
    void reject() override;

private:
    struct Row {
        QString directive;
        QLabel *status = nullptr;
        QLabel *picked = nullptr;
        QLabel *problem = nullptr;
    };
    QWidget *makeRow(const CertReference &ref);
    void refresh();

    CertPickerModel m_model;
    OnComplete m_onComplete;
    std::function<void()> m_onCancel;
    QList<Row> m_rows;
    QPushButton *m_import = nullptr;
    QPushButton *m_cancel = nullptr;
    QLineEdit *m_password = nullptr;
    QPointer<QFileDialog> m_dialog;
};

} // namespace tovi
