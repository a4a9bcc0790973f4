#pragma once

#include <QDBusConnection>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <memory>

namespace tovi::test {

// The tray host's registry (org.kde.StatusNotifierWatcher) on the session
// bus, as a desktop panel offers it: with it, Qt exports the tray icon as a
// StatusNotifierItem and its menu over dbusmenu. It runs on a thread and bus
// connection of its own, so the test's thread may block on Qt's calls to it.
class FakeStatusNotifierWatcher {
public:
    FakeStatusNotifierWatcher();
    ~FakeStatusNotifierWatcher();
    // False when the name could not be taken (no session bus, or a real one).
    bool start();
    // The item services registered so far.
    QStringList items() const;

private:
    class Service;
    QThread m_thread;
    Service *m_service = nullptr;
    bool m_started = false;
};

} // namespace tovi::test
