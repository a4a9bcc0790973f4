#pragma once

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
// Without a system bus this never fires.
class LogindPowerOffNotice : public PowerOffNotice {
    Q_OBJECT
public:
    void start() override;

private Q_SLOTS:
    void onPrepareForShutdown(bool active);

private:
    void takeInhibitor();
    QDBusUnixFileDescriptor m_inhibitor;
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
