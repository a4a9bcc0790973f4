/*
 * Builds the one-line setup command for a site and gives the deploy sheet a snapshot of its texts
 * and copy marks. A change of the user id or of the copied id raises changed(), which carries no
 * data, so a listener calls output() again. Both copy actions go through one CopyFeedbackVM under
 * different ids, and output() compares against those ids to mark the right row.
 */
#include "ui/detail/DeploySheetModel.h"

#include "app/AppState.h"
#include "base/AppInfo.h"
#include "platform/UserDefaults.h"
#include "ui/main/CopyFeedbackVM.h"

#include <QUrl>

namespace tovi {

DeploySheetModel::DeploySheetModel(AppState &appState, CopyFeedbackVM &copyFeedback, QString setupCmd,
                                   QObject *parent)
    : QObject(parent), m_appState(appState), m_copy(copyFeedback), m_setupCmd(std::move(setupCmd)) {
    QObject::connect(&appState, &AppState::uidChanged, this, &DeploySheetModel::changed);
    QObject::connect(&copyFeedback, &CopyFeedbackVM::copiedIDChanged, this, &DeploySheetModel::changed);
}

QString DeploySheetModel::setupCommandFor(const QString &site) {
    QString base = site.trimmed();
    // Every trailing slash goes, so a site ending in "//" still gets exactly one slash before
    // "setup".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl url(base, QUrl::StrictMode);
    if (base.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    return QStringLiteral("curl -fsSL ") + base + QStringLiteral("/setup | bash");
}

QString DeploySheetModel::setupCommand() {
    using AppInfo::Service;
    // A missing setting reads as an empty string, which setupCommandFor() turns down, so the
    // build's site is tried next.
    const QString setting = UserDefaults::shared().value(AppInfo::settingKey(Service::website)).toString();
    const QString fromSetting = setupCommandFor(setting);
    return fromSetting.isEmpty() ? setupCommandFor(AppInfo::buildDefault(Service::website)) : fromSetting;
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
