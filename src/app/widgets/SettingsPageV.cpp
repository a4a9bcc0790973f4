/*
 * Hosts the About view in a top-level window that closes when the view is dismissed, and keeps one
 * such window for showShared() to reuse.
 */
#include "app/widgets/SettingsPageV.h"

#include "support/about/widgets/AboutV.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>

namespace tovi {

SettingsPageV::SettingsPageV(QWidget *parent) : QWidget(parent) {
    setWindowTitle(QCoreApplication::translate("SettingsPageV", "About Tovi"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    auto *about = new AboutV(this);
    connect(about, &AboutV::dismissed, this, &QWidget::close);
    stack->addWidget(about);
    resize(640, 720);
}

void SettingsPageV::showShared() {
    // The QPointer turns null once closing has deleted the window, so a later call builds a new
    // one.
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
