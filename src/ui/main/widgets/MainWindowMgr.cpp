#include "ui/main/widgets/MainWindowMgr.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/widgets/PairingV.h"
#include "ui/main/DiagSummary.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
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
        auto *central = new QStackedWidget;
        auto *home = new QWidget;
        auto *layout = new QVBoxLayout(home);
        auto *label = new QLabel(QStringLiteral("Tovi"));
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        auto *login = new QPushButton(QApplication::translate("PairingV", "Login with Tessaron"));
        login->setObjectName(QStringLiteral("loginButton"));
        connect(login, &QPushButton::clicked, this, [this] { setShowLoginSheet(true); });
        layout->addWidget(login, 0, Qt::AlignHCenter);
        layout->addStretch();
        central->addWidget(home);
        w->setCentralWidget(central);
        w->installEventFilter(this);
        m_window = w;
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    setState(MainWindowState::visible);
}

void MainWindowMgr::setShowLoginSheet(bool show) {
    if (!m_window)
        showMainWindow();
    auto *stack = qobject_cast<QStackedWidget *>(m_window->centralWidget());
    if (!stack)
        return;
    if (show && !m_pairing) {
        // A fresh page (and pairing flow) for every visit.
        m_pairing = new PairingV([this] { setShowLoginSheet(false); });
        stack->addWidget(m_pairing);
        stack->setCurrentWidget(m_pairing);
    } else if (!show && m_pairing) {
        stack->setCurrentIndex(0);
        m_pairing->hide();
        m_pairing->deleteLater();
        m_pairing = nullptr;
    }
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
