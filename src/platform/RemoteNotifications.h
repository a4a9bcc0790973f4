/*
 * Defines how the app asks for push registration and hears back. The owner sets the callbacks
 * first and then registers; the outcome arrives through one of the two. The unavailable variant
 * reports failure by itself, while the fake waits for succeed() or fail() to be called.
 */
#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <functional>

namespace tovi {

// Registration for remote (push) notifications. Linux desktops have no such
// push service, so the Linux registrar reports "unavailable", once per process.
class RemoteNotifications {
public:
    virtual ~RemoteNotifications() = default;
    static RemoteNotifications &shared();

    using Registered = std::function<void(const QByteArray &deviceToken)>;
    using Failed = std::function<void(const Error &error)>;
    // Replaces both callbacks together; an empty function means that outcome is not reported.
    void setCallbacks(Registered onRegistered, Failed onFailed) {
        m_onRegistered = std::move(onRegistered);
        m_onFailed = std::move(onFailed);
    }
    virtual void registerForRemoteNotifications() = 0;

protected:
    Registered m_onRegistered;
    Failed m_onFailed;
};

class UnavailableRemoteNotifications : public RemoteNotifications {
public:
    void registerForRemoteNotifications() override;

private:
    // Kept per object, and not cleared by setCallbacks().
    bool m_reported = false;
};

class FakeRemoteNotifications : public RemoteNotifications {
public:
    void registerForRemoteNotifications() override { ++registerCalls; }
    // Calls back at once, inside succeed(), unlike the queued answer of the unavailable variant.
    // No prior registration is needed.
    void succeed(const QByteArray &token) { if (m_onRegistered) m_onRegistered(token); }
    void fail(const Error &e) { if (m_onFailed) m_onFailed(e); }
    int registerCalls = 0;
};

} // namespace tovi
