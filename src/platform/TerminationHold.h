#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

namespace tovi {

// Keeps the session from ending the process unannounced while tunnels are
// up. One hold, not a counter: hold() and release() are idempotent, so
// unbalanced calls cannot leave it stuck on or off.
class TerminationHold {
public:
    virtual ~TerminationHold() = default;
    static TerminationHold &shared();

    virtual void hold(const QString &reason) = 0;
    virtual void release() = 0;
    virtual bool isHeld() const = 0;
};

// A logind "delay" inhibitor lock on shutdown: logind then announces the
// shutdown and waits (briefly) for us before ending the session. The lock
// is the file descriptor logind hands back; closing it releases it. Once the
// shutdown is announced the lock is let go at once (the app had its notice;
// keeping it would make every reboot wait logind's full delay), and taken
// again if the shutdown is called off while the hold is still wanted.
class LogindTerminationHold : public QObject, public TerminationHold {
    Q_OBJECT
public:
    explicit LogindTerminationHold(QDBusConnection bus = QDBusConnection::systemBus());
    void hold(const QString &reason) override;
    void release() override;
    bool isHeld() const override { return m_wanted; }
    // logind has answered and we hold its lock descriptor.
    bool hasLock() const { return m_lock.isValid(); }

private:
    void requestLock();
    void onPrepareForShutdown(bool active);

    QDBusConnection m_bus;
    bool m_wanted = false;
    bool m_shuttingDown = false;
    QString m_reason;
    quint64 m_generation = 0;
    QDBusUnixFileDescriptor m_lock;
};

// In memory, for tests.
class MemoryTerminationHold : public TerminationHold {
public:
    void hold(const QString &reason) override;
    void release() override;
    bool isHeld() const override { return m_held; }

    int acquisitions = 0; // times the hold went from released to held
    int releases = 0;     // times it went from held to released
    QString reason;

private:
    bool m_held = false;
};

} // namespace tovi
