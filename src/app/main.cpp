#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "app/ToviApp.h"
#include "base/Shared.h"
#include "platform/InstanceChannel.h"
#include "companion/services/ToviCloudState.h"
#include "platform/UserDefaults.h"
#include "platform/widgets/QtClipboard.h"
#include "storage/MemoryWatermark.h"
#include "support/TicketPushMgr.h"
#include "ui/main/widgets/AppIcon.h"
#include "ui/main/widgets/MainWindowMgr.h"
#include "ui/main/widgets/StatusBarMgr.h"
#include "ui/main/widgets/SystemColors.h"
#include "update/UpdateMgr.h"
#include "update/ombrel/DebUpdateEngine.h"
#include "update/ombrel/Ombrel.h"
#include "vpn/VPNMgr.h"
#include "nodes/manage/HostedVM.h"
#include "ui/detail/AuthPanelMgr.h"
#include "ui/detail/widgets/AuthPanelWindow.h"

#include <QApplication>
#include <QMainWindow>
#include <cstdio>

using namespace tovi;

int main(int argc, char **argv) {
    // Taken before Qt sees the arguments: the URL may carry the API token.
    const QString url = ToviApp::takeURLArgument(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tovi"));
    QApplication::setApplicationVersion(QStringLiteral(TOVI_VERSION));
    // Every window's title bar and task-bar entry; the desktop file names the same icon.
    QApplication::setWindowIcon(appIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("tovi"));
    // Secondary and disabled text readable on any colour scheme, and kept so.
    SystemColors::installReadablePalette();
    QApplication::setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    ToviApp toviApp;

    // Started by an update: the old instance must be gone before we take its place.
    if (const auto pid = ToviApp::waitForPidArgument(QApplication::arguments()))
        ToviApp::waitForProcessEnd(*pid, 60000);

    const bool updateQuit = QApplication::arguments().contains(QStringLiteral("--update-quit"));
    InstanceChannel &channel = InstanceChannel::shared();
    const InstanceChannel::Listen role = channel.listen();
    if (role == InstanceChannel::Listen::noSafeChannel) {
        // Running beside another instance, unseen by it, is worse than not running.
        const QString text = QCoreApplication::translate(
            "main", "Tovi cannot start: %1, so a second Tovi could not find this one. Set XDG_RUNTIME_DIR to a "
                    "folder that only you can use, then start Tovi again.");
        std::fprintf(stderr, "%s\n", qPrintable(text.arg(channel.failure())));
        SharedInstances::resetAll();
        return 1;
    }
    if (role == InstanceChannel::Listen::anotherRuns) {
        // Another Tovi runs: hand the request over and leave.
        bool delivered = false;
        if (updateQuit)
            delivered = channel.sendUpdateQuit(UpdateMgr::updateQuitEventClass, UpdateMgr::updateQuitEventID);
        else if (!url.isEmpty())
            delivered = channel.sendOpenURL(url);
        else
            delivered = channel.sendReopen();
        SharedInstances::resetAll();
        return delivered ? 0 : 1;
    }
    if (updateQuit) {
        SharedInstances::resetAll();
        return 0; // nothing running to quit
    }

    SharedInstances::install<Clipboard>(std::make_unique<QtClipboard>());
    AuthPanelMgr::hostFactory() = [] { return std::make_unique<AuthPanelWindowHost>(); };

    AppDelegate *delegate = nullptr;
    AppDelegate::Hooks hooks;
    hooks.isDMGMode = [] { return SystemExtMgr::shared().isDMGMode(); };
    hooks.requestActivation = [](const QString &id) { SystemExtMgr::shared().requestActivation(id); };
    hooks.setupStatusBar = [] { StatusBarMgr::shared().setup(); };
    hooks.refreshPushAuthorization = [] { return TicketPushMgr::shared().refreshAuthorization(); };
    hooks.startMemoryWatermark = [](std::function<QString()> context) {
        MemoryWatermark::shared().start(std::move(context));
    };
    hooks.diagSummary = [] { return MainWindowMgr::shared().diagSummary(); };
    hooks.showMainWindow = [] { MainWindowMgr::shared().showMainWindow(); };
    hooks.startUpdateMgr = [] { UpdateMgr::shared(); };
    hooks.postShowAbout = [](const QUuid &id, int retries) { MainWindowMgr::shared().postShowAbout(id, retries); };
    hooks.closeMainWindow = [] { MainWindowMgr::shared().closeMainWindow(); };
    hooks.autoReconnectIfNeeded = [] {
        // Creates both tunnel managers, so that a tunnel On-Demand kept up is
        // taken over now.
        VPNMgr::shared().start();
        AppState::shared().autoReconnectIfNeeded();
    };
    hooks.logoutCleanupRunning = [] { return AppState::shared().logoutBarrier().isRunning(); };
    hooks.cloudSyncActive = [] { return ToviCloudState::shared().active(); };
    hooks.scheduleCloudSync = [] { ToviCloudState::shared().scheduleSync(true); };
    hooks.setIntegerDefault = [](const QString &key, qint64 v) { UserDefaults::shared().setValue(key, v); };
    hooks.terminate = [] { QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection); };
    AppDelegate appDelegate(hooks);
    delegate = &appDelegate;

    // The update engine ends the app through the update path once the new
    // version is installed and started.
    DebUpdateEngine::Options updateOptions;
    updateOptions.requestAppTermination = [delegate] {
        QuitFlags::shared().quitForUpdate = true;
        delegate->requestTermination();
    };
    SharedInstances::install<Ombrel>(std::make_unique<Ombrel>(DebUpdateEngine::factory(updateOptions)));

    MainWindowMgr::shared().onQuit = [delegate] { delegate->requestTermination(); };
    MainWindowMgr::shared().onSettings = [delegate] { delegate->showSettings(); };
    StatusBarMgr::Hooks &bar = StatusBarMgr::shared().hooks;
    bar.showMainWindow = [] { MainWindowMgr::shared().showMainWindow(); };
    bar.requestTermination = [delegate] { delegate->requestTermination(); };
    bar.connect = [](const VPNProfile &p) { QCoro::connect(VPNMgr::shared().connect(p), &VPNMgr::shared(), [] {}); };
    bar.disconnect = [](const VPNProfile &p) { VPNMgr::shared().disconnect(p); };
    bar.disconnectAll = [] { VPNMgr::shared().disconnectAll(); };
    bar.disconnectAllAsync = [] { return VPNMgr::shared().disconnectAllAsync(); };
    bar.connectLastUsed = [] { AppState::shared().connectLastUsed(); };
    bar.showAuthPanel = [](const VPNProfile &p) { AuthPanelMgr::shared().show(p); };
    bar.prepareHostedProfileConnect = [](const VPNProfile &p) {
        return HostedVM::shared().prepareHostedProfileConnect(p);
    };
    TicketPushMgr::shared().showMainWindow = [] { MainWindowMgr::shared().showMainWindow(); };
    TicketPushMgr::shared().postShowAbout = [](const QUuid &id, int retries) {
        MainWindowMgr::shared().postShowAbout(id, retries);
    };

    // SIGTERM/SIGINT: the session or the system is ending us; treat it as a
    // power-off notice followed by a quit, so a running clean-up gets its wait.
    QObject::connect(&toviApp, &ToviApp::terminationSignal, delegate, [delegate] {
        QuitFlags::shared().notePowerOff();
        delegate->requestTermination();
    });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, delegate, [delegate](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive)
            delegate->applicationDidBecomeActive();
    });

    delegate->applicationWillFinishLaunching();
    QMetaObject::invokeMethod(
        &app,
        [delegate, url] {
            delegate->applicationDidFinishLaunching();
            if (!url.isEmpty())
                delegate->handleURLEvent(url);
        },
        Qt::QueuedConnection);

    const int rc = QApplication::exec();
    SharedInstances::resetAll();
    return rc;
}
