#include "ui/main/widgets/MainWindowMgr.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "ui/main/DiagSummary.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QVBoxLayout>

namespace tovi {

MainWindowMgr &MainWindowMgr::shared() {
    return SharedInstances::get<MainWindowMgr>([] { return std::make_unique<MainWindowMgr>(); });
}

MainWindowMgr::~MainWindowMgr() { delete m_window; }

void MainWindowMgr::showMainWindow() {
    if (!m_window) {
        auto *w = new QMainWindow;
        w->setWindowTitle(QStringLiteral("Tovi"));
        w->resize(900, 620);
        auto *appMenu = w->menuBar()->addMenu(QStringLiteral("&Tovi"));
        auto *settings = appMenu->addAction(QApplication::translate("AppDelegate", "Settings"));
        settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        connect(settings, &QAction::triggered, this, [this] {
            if (onSettings)
                onSettings();
        });
        auto *quit = appMenu->addAction(QApplication::translate("MainWindow", "Quit"));
        quit->setShortcut(QKeySequence::Quit);
        connect(quit, &QAction::triggered, this, [this] {
            if (onQuit)
                onQuit();
            else
                closeMainWindow();
        });
        auto *central = new QWidget;
        auto *layout = new QVBoxLayout(central);
        auto *label = new QLabel(QStringLiteral("Tovi"));
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        w->setCentralWidget(central);
        w->installEventFilter(this);
        m_window = w;
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    setState(MainWindowState::visible);
}

void MainWindowMgr::closeMainWindow() {
    if (m_window)
        m_window->hide();
    setState(MainWindowState::closed);
}

bool MainWindowMgr::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Close:
            // Closing the window never ends the app; it lives on in the tray.
            event->ignore();
            closeMainWindow();
            return true;
        case QEvent::Hide:
            setState(m_window->isMinimized() ? MainWindowState::occluded : MainWindowState::closed);
            break;
        case QEvent::Show:
            setState(MainWindowState::visible);
            break;
        case QEvent::WindowStateChange:
            setState(m_window->isMinimized() ? MainWindowState::occluded : MainWindowState::visible);
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MainWindowMgr::setState(MainWindowState s) {
    if (s == m_state)
        return;
    m_state = s;
    Events::mainWindow(s);
}

void MainWindowMgr::postShowAbout(const QUuid &requestID, int retries) {
    Q_EMIT toviShowAbout(requestID);
    if (retries > 0) {
        QPointer<MainWindowMgr> self(this);
        Clock::shared().after(0.05, [self, requestID, retries] {
            if (self)
                self->postShowAbout(requestID, retries - 1);
        }, this);
    }
}

QString MainWindowMgr::diagSummary() const {
    return mainWindowDiagSummary(m_state);
}

} // namespace tovi
