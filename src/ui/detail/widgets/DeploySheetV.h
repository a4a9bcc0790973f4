#pragma once

#include "ui/detail/DeploySheetModel.h"

#include <QDialog>
#include <functional>

class QLabel;

namespace tovi {

class AppState;
class CopyFeedbackVM;
class CopyIconButton;

// "Deploy New Node": the VeskID and the setup command to run on a server,
// each with a copy button. Window-modal; Close and Escape reject it.
class DeploySheetV : public QDialog {
    Q_OBJECT
public:
    // An empty `setupCmd`: this build names no product site to fetch the script from.
    DeploySheetV(std::function<void()> dismiss, CopyFeedbackVM *copyFeedback, const QString &setupCmd,
                 QWidget *parent = nullptr);
    DeploySheetModel &model() { return *m_model; }

protected:
    void hideEvent(QHideEvent *) override;

private:
    void sync();
    DeploySheetModel *m_model;
    QLabel *m_veskId;
    CopyIconButton *m_copyVeskId;
    CopyIconButton *m_copyCommand = nullptr;
};

} // namespace tovi
