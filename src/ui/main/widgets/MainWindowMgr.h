#pragma once

#include "storage/Events.h"
#include "ui/main/MainVM.h"
#include "ui/main/MainWindowVisibilityFanout.h"

#include <QEvent>
#include <QMainWindow>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>


namespace tovi {

class ContentView;
class HostedVM;
class TrafficHistory;

// Owns the one main window. Closing it destroys it (the app lives on in the
// tray); the next show builds a new window and content view, while the
// hosted view model and the traffic history made here live for the process.
// Works out whether the window can really be seen and fans that out so that
// periodic work for the window stops while nobody sees it.
class MainWindowMgr : public QObject {
    Q_OBJECT
public:
    static MainWindowMgr &shared();
    MainWindowMgr();
    ~MainWindowMgr() override;

    static constexpr int idealWidth = 630;
    static constexpr int idealHeight = 900;
    static constexpr int minimumSide = 600;
    // Room for the title bar and borders the desktop adds, until the window
    // knows its own frame.
    static constexpr QMargins frameAllowance{4, 40, 4, 4};
    // Where a new window goes on a screen whose work area is `avail`: the
    // ideal size, smaller where the work area with the frame around it is
    // smaller (never below the minimum), centred.
    static QRect fitGeometry(const QRect &avail, const QMargins &frame);

    void showMainWindow();
    // Closes (and so destroys) the window, as the user's close does.
    void closeMainWindow();
    // The pairing page in place of the window's content while set.
    void setShowLoginSheet(bool show);
    bool showLoginSheet() const;
    QMainWindow *window() const { return m_window; }
    ContentView *contentView() const;
    MainWindowState state() const { return m_state; }
    HostedVM &hostedVM() { return *m_hostedVM; }
    TrafficHistory &trafficHistory() { return *m_trafficHistory; }
    const MainWindowVisibilityFanout &visibility();

    void refreshVisibility();
    // Asks the window to open its About page; repeated `retries` times,
    // 0.05 s apart, because the window may only just be getting built.
    void postShowAbout(const QUuid &requestID, int retries);
    QString diagSummary() const;

    // How the window's exposure and the application's hidden state are read;
    // tests put a fake window host here.
    struct WindowHost {
        std::function<bool(QWidget *)> isExposed;
        std::function<bool()> applicationHidden;
    };
    WindowHost host;
    // What the view model of each new content view talks to.
    std::function<MainVMDeps()> mainVMDeps = &MainVMDeps::live;
    // Stand-in for the fan-out built from the shared objects (tests).
    std::optional<MainWindowVisibilityFanout> visibilityOverride;

    // Set by the app so the window's Quit and Settings go through the delegate.
    std::function<void()> onQuit;
    std::function<void()> onSettings;
    // The footer's full quit; the status bar's by default.
    std::function<void()> fullQuit;

Q_SIGNALS:
    void toviShowAbout(const QUuid &requestID);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QMainWindow *createWindow();
    // Once the desktop has framed the window: pulled back inside the work
    // area where its frame turned out larger than allowed for.
    void keepFrameOnScreen();
    void windowWillClose();
    void setState(MainWindowState s);

    HostedVM *m_hostedVM;
    std::unique_ptr<TrafficHistory> m_trafficHistory;
    std::optional<MainWindowVisibilityFanout> m_visibility;
    QPointer<QMainWindow> m_window;
    QPointer<QWidget> m_contentWidget; // the ContentView
    MainWindowState m_state = MainWindowState::closed;
    bool m_frameChecked = false;
};

} // namespace tovi
