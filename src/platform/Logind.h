#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <functional>

class QDBusMessage;

namespace tovi::logind {

// logind's PrepareForShutdown, watched without any blocking bus call: the
// subscription names no service (naming one makes Qt look its owner up while
// the caller waits), so the sender is checked here against the owner of
// "org.freedesktop.login1", looked up asynchronously.
class ShutdownSignal : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignal(QDBusConnection bus, QObject *parent = nullptr);
    // Subscribes; without a bus connection nothing ever arrives.
    void start();

Q_SIGNALS:
    // true: the system is going down; false: a shutdown was called off.
    void prepareForShutdown(bool active);

private Q_SLOTS:
    void onSignal(bool active, const QDBusMessage &message);

private:
    void lookUpOwner(std::function<void()> then);

    QDBusConnection m_bus;
    QString m_owner;
    bool m_started = false;
};

// Asks logind for a "delay" lock on shutdown without waiting. `done` runs on
// `context`'s thread with the lock descriptor (invalid when refused or when
// there is no bus); dropping every copy of it releases the lock.
void requestDelayLock(QDBusConnection bus, const QString &why, QObject *context,
                      std::function<void(QDBusUnixFileDescriptor)> done);

} // namespace tovi::logind
