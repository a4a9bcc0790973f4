/*
 * Turns application events into actions: launch, activation, quitting, push registration and
 * command URLs. Most actions go through the hooks in m, and each hook is tested before use, so an
 * unset one just skips its step. applicationWillFinishLaunching connects the instance channel,
 * whose signals lead to the URL and quit handlers; applicationDidFinishLaunching then runs the
 * numbered startup steps. A quit is decided in applicationShouldTerminate from QuitFlags and from
 * a running logout cleanup, which may delay it. Handlers that could disturb their caller are
 * queued on the event loop.
 */
#include "app/AppDelegate.h"

#include "app/AppState.h"
#include "app/URLCommand.h"
#include "base/Error.h"
#include "base/Shared.h"
#include "platform/InstanceChannel.h"
#include "platform/PowerOffNotice.h"
#include "nodes/manage/HostedVM.h"
#include "platform/RemoteNotifications.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "support/TicketPushMgr.h"
#include "update/UpdateMgr.h"

#include <QMetaObject>

namespace tovi {

QuitFlags &QuitFlags::shared() {
    return SharedInstances::get<QuitFlags>([] { return std::make_unique<QuitFlags>(); });
}

void QuitFlags::notePowerOff() {
    // Without the cancel, the timer of an earlier notice would end the window of a later one too
    // soon. The flag falls back to false because a power-off can be called off while the app keeps
    // running.
    powerOffReset.cancel();
    powerOffQuitAllowed = true;
    powerOffReset = Clock::shared().after(powerOffWindowSeconds, [this] { powerOffQuitAllowed = false; }, this);
}

AppDelegate::AppDelegate(Hooks hooks, QObject *parent) : QObject(parent), m(std::move(hooks)) {}

void AppDelegate::applicationWillFinishLaunching() {
    InstanceChannel &channel = InstanceChannel::shared();
    connect(&channel, &InstanceChannel::openURLReceived, this, &AppDelegate::handleURLEvent);
    connect(&channel, &InstanceChannel::updateQuitReceived, this, &AppDelegate::handleUpdateQuitEvent);
    connect(&channel, &InstanceChannel::reopenReceived, this, [this] { applicationShouldHandleReopen(); });
    // These callbacks hold a plain this pointer, unlike the connections above, which Qt drops with
    // the object. The delegate must outlive their use.
    RemoteNotifications::shared().setCallbacks(
        [this](const QByteArray &token) { didRegisterForRemoteNotifications(token); },
        [this](const Error &e) { didFailToRegisterForRemoteNotifications(e); });
}

void AppDelegate::applicationDidFinishLaunching() {
    // 1. Power-off watch, for the life of the process.
    PowerOffNotice &notice = PowerOffNotice::shared();
    connect(&notice, &PowerOffNotice::willPowerOff, this, [] { QuitFlags::shared().notePowerOff(); });
    // Started after the connect, so that a notice raised from here on finds its handler.
    notice.start();

    // 2. Tooltip delay, kept as the setting other code reads.
    if (m.setIntegerDefault)
        m.setIntegerDefault(QStringLiteral("NSInitialToolTipDelay"), 100);

    // 3. Tunnel providers of a self-contained installation.
    if (m.isDMGMode && m.isDMGMode()) {
        AppLogger::info(QStringLiteral("[SystemExtMgr] DMG mode; submitting activation requests..."));
        if (m.requestActivation) {
            m.requestActivation(QStringLiteral("app.tovi.wireguard"));
            m.requestActivation(QStringLiteral("app.tovi.openvpn"));
        }
    }

    // 4. Tray item and its menu.
    if (m.setupStatusBar)
        m.setupStatusBar();

    // 5. Ticket-reply notifications.
    if (m.refreshPushAuthorization)
        QCoro::connect(m.refreshPushAuthorization(), this, [] {});

    // 6. Memory watermark.
    if (m.startMemoryWatermark)
        m.startMemoryWatermark([this] { return m.diagSummary ? m.diagSummary() : QString(); });

    // 7. Reconnect the last used profile.
    if (m.autoReconnectIfNeeded)
        m.autoReconnectIfNeeded();

    // 8. Main window.
    if (m.showMainWindow)
        m.showMainWindow();

    // 9. Updates: the first automatic check comes one interval from now.
    if (m.startUpdateMgr)
        m.startUpdateMgr();

    AppLogger::info(QStringLiteral("[AppDelegate] App launch completed"));
}

void AppDelegate::applicationDidBecomeActive() {
    // Runs after the activation event has been handled, and asks whether sync is active at that
    // later moment.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m.cloudSyncActive && m.cloudSyncActive() && m.scheduleCloudSync)
                m.scheduleCloudSync();
        },
        Qt::QueuedConnection);
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (m.showMainWindow)
        m.showMainWindow();
    return false;
}

// Without a quit flag, a quit request only closes the main window and the app lives on. With a
// flag the answer is Now, unless logout cleanup is still running; then it is Later, and
// waitForLogoutThenReply ends the process itself.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!QuitFlags::shared().any()) {
        if (m.closeMainWindow)
            m.closeMainWindow();
        return TerminateReply::Cancel;
    }
    if (!(m.logoutCleanupRunning && m.logoutCleanupRunning()))
        return TerminateReply::Now;
    AppLogger::info(QStringLiteral("[AppDelegate] Logout cleanup in progress; delaying termination"));
    // A QCoro task runs at once up to its first suspension, so m_waitingToTerminate is already set
    // when Later is returned.
    QCoro::connect(waitForLogoutThenReply(), this, [] {});
    return TerminateReply::Later;
}

QCoro::Task<void> AppDelegate::waitForLogoutThenReply() {
    m_waitingToTerminate = true;
    Clock &clock = Clock::shared();
    // Monotonic time, so changing the system clock neither shortens nor stretches the wait.
    const double deadline = clock.monotonicSeconds() + logoutWaitLimitSeconds;
    // Cleanup is polled, so its end is noticed up to one poll interval late. At the deadline the
    // loop gives up and the app quits anyway.
    while (m.logoutCleanupRunning && m.logoutCleanupRunning() && clock.monotonicSeconds() < deadline) {
        try {
            co_await clock.sleep(logoutPollSeconds);
        } catch (...) {
            // A failed sleep only means the next check comes sooner.
        }
    }
    // The loop ends for either reason; asking again tells a finished cleanup from a timeout.
    if (m.logoutCleanupRunning && m.logoutCleanupRunning())
        AppLogger::warning(QStringLiteral(
            "[AppDelegate] Logout cleanup still running at the termination limit; will resume on next launch"));
    // Cleared before the signal, so a termination request made by one of its receivers is not
    // dropped.
    m_waitingToTerminate = false;
    Q_EMIT terminationReplied(true);
    if (m.terminate)
        m.terminate();
}

void AppDelegate::requestTermination() {
    // One wait at a time: its reply ends the process anyway.
    if (m_waitingToTerminate)
        return;
    // Only Now ends the process here. Later has its own path through the waiting task, and Cancel
    // means the app stays open.
    switch (applicationShouldTerminate()) {
    case TerminateReply::Now:
        if (m.terminate)
            m.terminate();
        break;
    case TerminateReply::Cancel:
    case TerminateReply::Later:
        break;
    }
}

void AppDelegate::didRegisterForRemoteNotifications(const QByteArray &deviceToken) {
    TicketPushMgr::shared().didRegister(deviceToken);
}

void AppDelegate::didFailToRegisterForRemoteNotifications(const Error &) {
    // Drops a token from an earlier registration, so that it is not used after this failure. The
    // error's details are not logged.
    TicketPushMgr::shared().setToken(std::nullopt);
    AppLogger::warning(QStringLiteral("[Push] Device registration incomplete"));
}

void AppDelegate::handleUpdateQuitEvent(quint32 eventClass, quint32 eventID) {
    // Both numbers must match; any other event is ignored without a log line.
    if (eventClass != UpdateMgr::updateQuitEventClass || eventID != UpdateMgr::updateQuitEventID)
        return;
    AppLogger::info(QStringLiteral("[AppDelegate] Update-quit event received; terminating through the update path"));
    // Must be set before requestTermination runs, or applicationShouldTerminate could find no
    // reason to quit and just close the window.
    QuitFlags::shared().quitForUpdate = true;
    QMetaObject::invokeMethod(this, [this] { requestTermination(); }, Qt::QueuedConnection);
}

void AppDelegate::handleURLEvent(const QString &directObject) {
    if (directObject.isEmpty())
        return;
    // Only a syntax check. The original text is passed on, and handleURL parses it for itself.
    const QUrl url(directObject, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    QMetaObject::invokeMethod(
        this,
        [this, directObject] {
            // A set hook replaces the built-in handling completely, including its scheme and
            // setting checks.
            if (m.handleURL)
                m.handleURL(directObject);
            else
                handleURL(directObject);
        },
        Qt::QueuedConnection);
}

void AppDelegate::handleURL(const QString &text) {
    // Neither the URL nor its query reaches a log line: it carries the token.
    const RawCommandURL raw = parseCommandURL(text);
    if (raw.scheme != QLatin1String("tovi"))
        return;
    const QString &command = raw.host;
    // Tested before the command is evaluated, so with API calls disabled the outcome does not
    // depend on the token at all.
    if (!UserDefaults::shared().boolValue(allowAPICallKey)) {
        AppLogger::warning(QStringLiteral("[URL] API calls disabled; ignoring command: ") + command);
        return;
    }
    const URLCommandResult result = APITokenFile::evaluateURLCommand(command, raw.items);
    switch (result.kind) {
    case URLCommandResult::Kind::rejected:
        AppLogger::warning(QStringLiteral("[URL] Rejected command ") + command + QStringLiteral(": ")
                           + APITokenFile::rawValue(result.failure));
        break;
    case URLCommandResult::Kind::unknown:
        AppLogger::warning(QStringLiteral("[URL] Unknown command: ") + command);
        break;
    case URLCommandResult::Kind::connectNode:
    case URLCommandResult::Kind::handled:
        AppLogger::info(QStringLiteral("[URL] Received command: ") + command);
        break;
    }
}

void AppDelegate::connectNode(qint64 id) {
    const QString node = QStringLiteral("Node#") + QString::number(id);
    AppState &state = AppState::shared();
    if (!state.isLoggedIn()) {
        AppLogger::warning(QStringLiteral("[URL] Not logged in; ignoring ") + node + QStringLiteral(" connect request"));
        return;
    }
    // A connection that exists but is not active does not stop here; a new attempt is made for it.
    if (const auto c = state.conn(id); c && c->status.isActive()) {
        AppLogger::info(QStringLiteral("[URL] ") + node + QStringLiteral(" already has an active connection; ignoring connect request"));
        return;
    }
    const QList<VPNProfile> &profiles = ProfileStorage::shared().profiles();
    // The first match wins if several profiles carry the same node id. None is created here, so a
    // node that was never saved cannot be connected by this call.
    const auto it = std::find_if(profiles.begin(), profiles.end(),
                                 [id](const VPNProfile &p) { return p.hostedNodeId == id; });
    if (it == profiles.end()) {
        AppLogger::warning(QStringLiteral("[URL] ") + node + QStringLiteral(" has no saved profile; connect once in the app first"));
        return;
    }
    AppLogger::info(QStringLiteral("[URL] Connecting ") + node + QStringLiteral(": ") + it->name);
    // The callback is tied to the lifetime of AppState, not of this object, and the result is
    // ignored.
    QCoro::connect(HostedVM::shared().prepareHostedProfileConnect(*it), &state, [](bool) {});
}

void AppDelegate::showSettings() {
    if (m.showMainWindow)
        m.showMainWindow();
    // A new UUID for every call, so that two requests in a row differ.
    if (m.postShowAbout)
        m.postShowAbout(QUuid::createUuid(), 2);
}

} // namespace tovi
