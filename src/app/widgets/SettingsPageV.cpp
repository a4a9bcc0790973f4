#include "app/widgets/SettingsPageV.h"

#include "app/AppDelegate.h"
#include "app/widgets/APITokenV.h"
#include "platform/UserDefaults.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>

namespace tovi {

SettingsPageV::SettingsPageV(QWidget *parent) : QWidget(parent) {
    setWindowTitle(QCoreApplication::translate("SettingsPageV", "Settings"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    auto *allow = new QCheckBox(QCoreApplication::translate("SettingsPageV", "Allow API Call"), this);
    allow->setObjectName(QStringLiteral("allowAPICall"));
    allow->setChecked(UserDefaults::shared().boolValue(AppDelegate::allowAPICallKey));
    connect(allow, &QCheckBox::toggled, this,
            [](bool on) { UserDefaults::shared().setValue(AppDelegate::allowAPICallKey, on); });
    stack->addWidget(allow);
    stack->addWidget(new APITokenV(this));
    resize(460, 220);
}

void SettingsPageV::showShared() {
    static QPointer<SettingsPageV> page;
    if (!page) {
        page = new SettingsPageV;
        page->setAttribute(Qt::WA_DeleteOnClose);
    }
    page->show();
    page->raise();
    page->activateWindow();
}

} // namespace tovi
