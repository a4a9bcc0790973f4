/*
 * Creates, places, watches and destroys the main window, and keeps one answer to whether it can be
 * seen. Window events come in through eventFilter, and application state changes through a signal;
 * both lead to refreshVisibility, which tells the fan-out first and then records the state. A
 * close goes through windowWillClose, which clears the window pointers, so the next showMainWindow
 * starts again from createWindow. Code that uses the window must therefore allow for a null
 * m_window.
 */
#include "ui/main/widgets/MainWindowMgr.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "nodes/manage/HostedVM.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "traffic/LiveTrafficModel.h"
#include "traffic/TrafficHistory.h"
#include "traffic/TrafficPollingMgr.h"
#include "ui/main/DiagSummary.h"
#include "ui/main/widgets/AppIcon.h"
#include "ui/main/widgets/ContentView.h"
#include "ui/main/widgets/StatusBarMgr.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QWindow>

namespace tovi {

MainWindowMgr &MainWindowMgr::shared() {
    return SharedInstances::get<MainWindowMgr>([] { return std::make_unique<MainWindowMgr>(); });
}

// The hosted view model is shared and only pointed to, while the traffic history is owned here.
// The host functions get working defaults that can be replaced later.
MainWindowMgr::MainWindowMgr() : m_hostedVM(&HostedVM::shared()) {
    AppState &state = AppState::shared();
    m_trafficHistory = std::make_unique<TrafficHistory>([] { return AppState::shared().conns(); });
    m_trafficHistory->follow(state, TrafficPollingMgr::shared());
    host.isExposed = [](QWidget *w) { return w->windowHandle() && w->windowHandle()->isExposed(); };
    host.applicationHidden = [] {
        const Qt::ApplicationState s = QGuiApplication::applicationState();
        return s == Qt::ApplicationHidden || s == Qt::ApplicationSuspended;
    };
    // Starts the status bar's quit coroutine; the empty function means nothing further is done
    // here when it ends.
    fullQuit = [] { QCoro::connect(StatusBarMgr::shared().fullQuit(), &StatusBarMgr::shared(), [] {}); };
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this] { refreshVisibility(); });
}

// The window has no parent, so it is deleted here. After a close the guarded pointer is null and
// the delete does nothing.
MainWindowMgr::~MainWindowMgr() { delete m_window; }

const MainWindowVisibilityFanout &MainWindowMgr::visibility() {
    if (visibilityOverride)
        return *visibilityOverride;
    // Built on first use and then kept. The override is tested before it on each call, so one set
    // early enough means the shared polling object is not touched here.
    if (!m_visibility)
        m_visibility = MainWindowVisibilityFanout::make(*m_hostedVM, TrafficPollingMgr::shared(), *m_trafficHistory);
    return *m_visibility;
}

QMainWindow *MainWindowMgr::createWindow() {
    auto *w = new QMainWindow;
    w->setObjectName(QStringLiteral("mainWindow"));
    w->setWindowTitle(QStringLiteral("Tovi"));
    w->setWindowIcon(appIcon());
    auto *appMenu = w->menuBar()->addMenu(QStringLiteral("&Tovi"));
    auto *settings = appMenu->addAction(QApplication::translate("AppDelegate", "Settings"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, [this] {
        if (onSettings)
            onSettings();
    });
    auto *quit = appMenu->addAction(QApplication::translate("MainWindow", "Quit"));
    quit->setShortcut(QKeySequence::Quit);
    // With no handler set, Quit closes the window only; the process is left running.
    connect(quit, &QAction::triggered, this, [this] {
        if (onQuit)
            onQuit();
        else
            closeMainWindow();
    });
    auto *content = new ContentView(*m_hostedVM, m_trafficHistory.get(), mainVMDeps ? mainVMDeps() : MainVMDeps{});
    // Looks up the member when clicked, so a fullQuit replaced after the window was built still
    // takes effect.
    content->model().fullQuit = [this] {
        if (fullQuit)
            fullQuit();
    };
    // The content view is the receiver, so the connection ends with it; a request sent while there
    // is no window reaches no page.
    connect(this, &MainWindowMgr::toviShowAbout, content, &ContentView::handleShowAbout);
    w->setCentralWidget(content);
    content->setFocus();
    w->setMinimumSize(minimumSide, minimumSide);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        w->setGeometry(fitGeometry(screen->availableGeometry(), frameAllowance));
    else
        w->resize(idealWidth, idealHeight);
    // Each new window gets its own frame check.
    m_frameChecked = false;
    // Two filters are needed: close, show, hide and state changes arrive at the widget, expose
    // events at its platform window.
    w->installEventFilter(this);
    w->winId(); // a platform window now, so its expose events can be watched
    if (QWindow *handle = w->windowHandle())
        handle->installEventFilter(this);
    m_contentWidget = content;
    return w;
}

// Returns the inner geometry, without the frame. For a 1366x768 work area at 0,0 and margins 4,
// 40, 4, 4 the room is 1358x724, so the size is 630x724 and the outer size 638x768. The frame
// starts at 364,0 and the result is 630x724 at 368,40. In a work area 600 high the minimum wins:
// the height stays 600, the top offset is held at 0 and the bottom edge hangs over.
QRect MainWindowMgr::fitGeometry(const QRect &avail, const QMargins &frame) {
    const QSize room = avail.size().shrunkBy(frame);
    const QSize size = QSize(idealWidth, idealHeight).boundedTo(room).expandedTo(QSize(minimumSide, minimumSide));
    const QSize outer = size.grownBy(frame);
    // Centred with its frame; a window larger than the work area keeps its title bar on it.
    const QPoint frameAt(avail.x() + std::max(0, (avail.width() - outer.width()) / 2),
                         avail.y() + std::max(0, (avail.height() - outer.height()) / 2));
    return {frameAt + QPoint(frame.left(), frame.top()), size};
}

void MainWindowMgr::keepFrameOnScreen() {
    const QScreen *screen = m_window ? m_window->screen() : nullptr;
    if (!screen || m_frameChecked)
        return;
    const QRect frame = m_window->frameGeometry(), inner = m_window->geometry();
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                           frame.bottom() - inner.bottom());
    // Equal rectangles mean no frame has been added so far. The check flag stays unset, so a later
    // expose event tries again.
    if (margins.isNull())
        return; // not framed yet
    // Set before the tests below, so the window is corrected at most once and a later move by the
    // user is left alone.
    m_frameChecked = true;
    const QRect avail = screen->availableGeometry();
    if (avail.contains(frame) || (m_window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)))
        return;
    m_window->setGeometry(fitGeometry(avail, margins));
}

void MainWindowMgr::showMainWindow() {
    const bool created = !m_window;
    if (created)
        m_window = createWindow();
    m_window->show();
    // Clears only the minimized flag, so a maximized window comes back maximized.
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->raise();
    m_window->activateWindow();
    // Called directly as well, because show() on a window that is already visible sends no Show
    // event.
    refreshVisibility();
    AppLogger::info(created ? QStringLiteral("[MainWindowMgr] Main window created and shown")
                            : QStringLiteral("[MainWindowMgr] Main window brought to front"));
}

void MainWindowMgr::closeMainWindow() {
    if (m_window)
        m_window->close();
}

// Opens the window first if there is none, even to turn the page off, so that there is a view
// model to set.
void MainWindowMgr::setShowLoginSheet(bool show) {
    if (!m_window)
        showMainWindow();
    contentView()->model().setShowLoginSheet(show);
}

// createWindow stores only a ContentView here, which makes the static cast valid. With no window
// the result is null.
ContentView *MainWindowMgr::contentView() const { return static_cast<ContentView *>(m_contentWidget.data()); }

bool MainWindowMgr::showLoginSheet() const { return contentView() && contentView()->model().showLoginSheet(); }

void MainWindowMgr::refreshVisibility() {
    // The order matters: the window pointer is tested before it is used or handed to the host. A
    // minimized window counts as occluded, and closed is used only when there is no window at all.
    const bool visible = m_window && m_window->isVisible() && !m_window->isMinimized() && host.isExposed(m_window) &&
                         !host.applicationHidden();
    visibility().apply(visible);
    setState(visible ? MainWindowState::visible : m_window ? MainWindowState::occluded : MainWindowState::closed);
}

// Runs inside the window's own close event. The fan-out is told first, then the pointers are
// cleared so that hide events and queued calls still to come find no window. Deletion waits for
// the event loop because the window is still handling the event.
void MainWindowMgr::windowWillClose() {
    visibility().windowClosed();
    m_hostedVM->setShowDeploySheet(false);
    QMainWindow *w = m_window;
    m_window = nullptr;
    m_contentWidget = nullptr;
    w->removeEventFilter(this);
    if (QWindow *handle = w->windowHandle())
        handle->removeEventFilter(this);
    w->deleteLater();
    setState(MainWindowState::closed);
    AppLogger::info(QStringLiteral("[MainWindowMgr] Main window closed; switching to accessory mode"));
}

bool MainWindowMgr::eventFilter(QObject *watched, QEvent *event) {
    // m_window is null while createWindow is still running and after a close, so events from those
    // moments pass through untouched.
    if (!m_window)
        return QObject::eventFilter(watched, event);
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Close:
            // The app lives on in the tray; the window goes.
            event->accept();
            windowWillClose();
            return true;
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            refreshVisibility();
            break;
        default:
            break;
        }
    } else if (watched == m_window->windowHandle() && event->type() == QEvent::Expose) {
        // Both calls are queued so that geometry and state change after the expose event has been
        // handled, not in the middle of it. Either may run after a close, and both cope with a
        // null window.
        QMetaObject::invokeMethod(this, &MainWindowMgr::keepFrameOnScreen, Qt::QueuedConnection);
        // X11 unexposes a window only when it is unmapped (minimized,
        // another workspace); a window merely covered by another stays
        // exposed unless the compositor reports otherwise.
        QMetaObject::invokeMethod(this, &MainWindowMgr::refreshVisibility, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void MainWindowMgr::setState(MainWindowState s) {
    // Listeners hear of real changes only, though refreshVisibility may run many times with the
    // same result.
    if (s == m_state)
        return;
    m_state = s;
    Events::mainWindow(s);
}

// Emits once now and then once per retry: 3 retries give four signals, at about 0, 0.05, 0.10 and
// 0.15 s, all with the same id. Zero or less gives just the first.
void MainWindowMgr::postShowAbout(const QUuid &requestID, int retries) {
    Q_EMIT toviShowAbout(requestID);
    if (retries < 1)
        return;
    QPointer<MainWindowMgr> self(this);
    Clock::shared().after(0.05, [self, requestID, retries] {
        if (self)
            self->postShowAbout(requestID, retries - 1);
    }, this);
}

QString MainWindowMgr::diagSummary() const {
    const bool collapsed = UserDefaults::shared().boolValue(LiveTrafficModel::collapsedKey, false);
    return mainWindowDiagSummary(m_state, m_hostedVM->nodes().size(), m_trafficHistory->diagnostics(collapsed));
}

} // namespace tovi
