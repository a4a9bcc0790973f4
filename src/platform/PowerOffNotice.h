#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace tovi {

// The system's notice that it is about to power off.
class PowerOffNotice : public QObject {
    Q_OBJECT
public:
    static PowerOffNotice &shared();
    virtual void start() = 0;

Q_SIGNALS:
    void willPowerOff();
};

// systemd-logind's PrepareForShutdown on the system bus. A delay inhibitor is
// held so the app gets its moment before the session ends; it is let go once
// the notice was delivered and taken again if the shutdown is called off.
// Nothing here waits on the bus. Without a system bus this never fires.
class LogindPowerOffNotice : public PowerOffNotice {
    Q_OBJECT
public:
    explicit LogindPowerOffNotice(QDBusConnection bus = QDBusConnection::systemBus());
    void start() override;
    // logind has answered and we hold its lock descriptor.
    bool hasInhibitor() const { return m_inhibitor.isValid(); }

private:
    void onPrepareForShutdown(bool active);
    void takeInhibitor();

    QDBusConnection m_bus;
    QDBusUnixFileDescriptor m_inhibitor;
    quint64 m_generation = 0;
    bool m_started = false;
};

class FakePowerOffNotice : public PowerOffNotice {
    Q_OBJECT
public:
    void start() override { started = true; }
    void notify() { Q_EMIT willPowerOff(); }
    bool started = false;
};

} // namespace tovi
