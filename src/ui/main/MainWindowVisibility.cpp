/*
 * Keeps one shared visible flag and stores a new value before signalling it, so a slot that reads
 * it back sees the change.
 */
#include "ui/main/MainWindowVisibility.h"

#include "base/Shared.h"

namespace tovi {

MainWindowVisibility &MainWindowVisibility::shared() {
    return SharedInstances::get<MainWindowVisibility>([] { return std::make_unique<MainWindowVisibility>(); });
}

void MainWindowVisibility::setVisible(bool visible) {
    if (m_visible == visible)
        return;
    m_visible = visible;
    Q_EMIT isVisibleChanged(visible);
}

} // namespace tovi
