#include "ui/main/widgets/StatusBarMgr.h"

#include "app/AppDelegate.h"
#include "base/Shared.h"
#include "storage/AppLogger.h"
#include "storage/Events.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace tovi {

StatusBarMgr &StatusBarMgr::shared() {
    return SharedInstances::get<StatusBarMgr>([] { return std::make_unique<StatusBarMgr>(); });
}

StatusBarMgr::~StatusBarMgr() {
    delete m_tray;
    delete m_menu;
}

QIcon StatusBarMgr::statusIcon(bool connected) {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shield;
    shield.moveTo(32, 4);
    shield.lineTo(56, 14);
    shield.cubicTo(56, 38, 46, 52, 32, 60);
    shield.cubicTo(18, 52, 8, 38, 8, 14);
    shield.closeSubpath();
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    p.setPen(QPen(ink, 5));
    p.setBrush(connected ? ink : Qt::transparent);
    p.drawPath(shield);
    return QIcon(pm);
}

void StatusBarMgr::setup() {
    if (m_tray)
        return;
    m_menu = new QMenu;
    auto *open = m_menu->addAction(QApplication::translate("StatusBar", "Open Tovi"));
    connect(open, &QAction::triggered, this, [this] {
        if (showMainWindow)
            showMainWindow();
    });
    m_menu->addSeparator();
    auto *quit = m_menu->addAction(QApplication::translate("StatusBar", "Fully Quit"));
    connect(quit, &QAction::triggered, this, [this] {
        const auto answer = QMessageBox::question(
            nullptr, QApplication::translate("StatusBar", "Fully Quit"),
            QApplication::translate("StatusBar", "Quit Tovi and disconnect all VPN connections?"));
        if (answer == QMessageBox::Yes)
            QCoro::connect(fullQuit(), this, [] {});
    });
    connect(m_menu, &QMenu::aboutToShow, this, [] { Events::statusMenu(true); });
    connect(m_menu, &QMenu::aboutToHide, this, [] { Events::statusMenu(false); });

    m_tray = new QSystemTrayIcon(statusIcon(false));
    m_tray->setToolTip(QStringLiteral("Tovi"));
    m_tray->setContextMenu(m_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger && showMainWindow)
            showMainWindow();
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        AppLogger::info(QStringLiteral("[StatusBar] No system tray on this desktop; Tovi is reachable through its main window"));
    m_tray->show();
}

QCoro::Task<void> StatusBarMgr::fullQuit() {
    QPointer<StatusBarMgr> self(this);
    QuitFlags::shared().fullQuitRequested = true;
    if (stopAllTunnels)
        co_await stopAllTunnels();
    if (self && self->requestTermination)
        self->requestTermination();
}

} // namespace tovi
