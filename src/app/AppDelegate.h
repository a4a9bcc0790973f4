#pragma once

#include "base/Clock.h"

#include <QObject>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tovi {

class Error;

// The three reasons that let the process end, and the pending reset of the
// power-off window. Main thread only.
class QuitFlags : public QObject {
    Q_OBJECT
public:
    static QuitFlags &shared();
    static constexpr double powerOffWindowSeconds = 30.0;

    bool quitForUpdate = false;
    bool fullQuitRequested = false;
    bool powerOffQuitAllowed = false;
    TimerHandle powerOffReset;

    bool any() const { return quitForUpdate || fullQuitRequested || powerOffQuitAllowed; }
    // A power-off notice: allows termination for 30 s from now.
    void notePowerOff();
};

// The application delegate: launch order, reopen, URL and update-quit
// requests, and the decision whether the process may end.
//
// What it calls in other subsystems is given as a plain set of functions, so
// tests run the whole sequence against recording fakes and the app wires in
// the real managers.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> isDMGMode;
        std::function<void(const QString &extensionId)> requestActivation;
        std::function<void()> setupStatusBar;
        std::function<QCoro::Task<void>()> refreshPushAuthorization;
        std::function<void(std::function<QString()> context)> startMemoryWatermark;
        std::function<QString()> diagSummary;
        std::function<void()> autoReconnectIfNeeded;
        std::function<void()> showMainWindow;
        // Creates the update manager, whose automatic checks then run.
        std::function<void()> startUpdateMgr;
        std::function<void(const QUuid &requestID, int retries)> postShowAbout;
        std::function<void()> closeMainWindow;
        std::function<bool()> logoutCleanupRunning;
        std::function<bool()> cloudSyncActive;
        std::function<void()> scheduleCloudSync;
        // Handles an opened URL, given as written; unset: handleURL().
        std::function<void(const QString &text)> handleURL;
        std::function<void(const QString &key, qint64 value)> setIntegerDefault;
        // Ends the process (the answer "terminate now").
        std::function<void()> terminate;
    };

    enum class TerminateReply { Cancel, Now, Later };

    explicit AppDelegate(Hooks hooks, QObject *parent = nullptr);

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    bool applicationShouldHandleReopen();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // The termination decision; with Later, terminate() runs when the wait ends.
    TerminateReply applicationShouldTerminate();
    // "Quit": asks for termination and carries out the answer.
    void requestTermination();

    void didRegisterForRemoteNotifications(const QByteArray &deviceToken);
    void didFailToRegisterForRemoteNotifications(const Error &error);

    void handleUpdateQuitEvent(quint32 eventClass, quint32 eventID);
    void handleURLEvent(const QString &directObject);
    // A "tovi:" command URL from another local program, as written (scheme
    // and host are compared case-sensitively). Only logged, never answered.
    static void handleURL(const QString &text);
    // Connects the saved profile of a self-hosted node.
    static void connectNode(qint64 id);
    static inline const QString allowAPICallKey = QStringLiteral("tovi.allowAPICall");
    // The "Settings" command.
    void showSettings();

    static constexpr double logoutWaitLimitSeconds = 20.0;
    static constexpr double logoutPollSeconds = 0.1;

Q_SIGNALS:
    void terminationReplied(bool proceed);

private:
    QCoro::Task<void> waitForLogoutThenReply();
    Hooks m;
    bool m_waitingToTerminate = false;
};

} // namespace tovi
