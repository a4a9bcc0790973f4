#pragma once

#include <QObject>
#include <QIcon>
#include <QPointer>
#include <functional>
#include <qcoro/qcorotask.h>

class QSystemTrayIcon;
class QMenu;

namespace tovi {

// The tray item and its menu, in place of a menu-bar item.
class StatusBarMgr : public QObject {
    Q_OBJECT
public:
    static StatusBarMgr &shared();
    ~StatusBarMgr() override;

    void setup();
    // The confirmed "Fully Quit": flag, stop tunnels (waiting until the
    // stops are sent), then ask to terminate.
    QCoro::Task<void> fullQuit();

    std::function<QCoro::Task<void>()> stopAllTunnels;
    std::function<void()> requestTermination;
    std::function<void()> showMainWindow;

    static QIcon statusIcon(bool connected);

private:
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_menu = nullptr;
};

} // namespace tovi
