#include "ui/detail/DeploySheetModel.h"

#include "app/AppState.h"
#include "ui/main/CopyFeedbackVM.h"

namespace tovi {

DeploySheetModel::DeploySheetModel(AppState &appState, CopyFeedbackVM &copyFeedback, QString setupCmd,
                                   QObject *parent)
    : QObject(parent), m_appState(appState), m_copy(copyFeedback), m_setupCmd(std::move(setupCmd)) {
    QObject::connect(&appState, &AppState::uidChanged, this, &DeploySheetModel::changed);
    QObject::connect(&copyFeedback, &CopyFeedbackVM::copiedIDChanged, this, &DeploySheetModel::changed);
}

DeploySheetOutput DeploySheetModel::output() const {
    DeploySheetOutput o;
    const std::optional<QString> &uid = m_appState.uid();
    o.veskId = uid.value_or(QStringLiteral("-"));
    o.canCopyVeskId = uid.has_value();
    o.veskIdCopied = m_copy.copiedID() == veskIdCopyId;
    o.setupCmd = m_setupCmd;
    o.commandCopied = m_copy.copiedID() == commandCopyId;
    return o;
}

void DeploySheetModel::copyVeskId() { m_copy.copy(m_appState.uid().value_or(QString()), veskIdCopyId); }

void DeploySheetModel::copyCommand() { m_copy.copy(m_setupCmd, commandCopyId); }

void DeploySheetModel::disappear() { m_copy.resetCopied(); }

} // namespace tovi
