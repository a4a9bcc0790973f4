/*
 * Puts a StatusNotifierWatcher object on the session bus from a private thread and remembers which
 * item services register with it. start() creates the object, moves it to the thread and blocks
 * until connection, object path and name are set up there. Registrations then arrive on that
 * thread, while items() reads the same list from the caller's thread, so a mutex guards it.
 */
#include "fakes/FakeStatusNotifierWatcher.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSemaphore>

namespace tovi::test {

namespace {
const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString connectionName = QStringLiteral("tovi-fake-status-notifier-watcher");
} // namespace

class FakeStatusNotifierWatcher::Service : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registered() const {
        QMutexLocker lock(&mutex);
        return items;
    }

    mutable QMutex mutex;
    QStringList items;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message) {
        // Items may pass a path instead of a name; then the sender is the service.
        const QString name = service.startsWith(QLatin1Char('/')) ? message.service() : service;
        {
            // The inner block drops the lock before the signal goes out, so a receiver that reads
            // registered() at once does not wait on a mutex this thread still holds. A repeated
            // registration keeps one entry but still emits the signal.
            QMutexLocker lock(&mutex);
            if (!items.contains(name))
                items << name;
        }
        Q_EMIT StatusNotifierItemRegistered(name);
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();
};

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() = default;

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    // The object lives on the worker thread, so it is deleted there. This must come before quit():
    // without a running event loop the blocking call would never return.
    if (m_service)
        QMetaObject::invokeMethod(m_service, [s = m_service] { delete s; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    QDBusConnection::disconnectFromBus(connectionName);
}

bool FakeStatusNotifierWatcher::start() {
    // A second call repeats the first outcome and never retries a failed setup.
    if (m_started)
        return m_service != nullptr;
    m_started = true;
    m_thread.start();
    bool ok = false;
    QSemaphore done;
    auto *service = new Service;
    service->moveToThread(&m_thread);
    QMetaObject::invokeMethod(
        service,
        [&, service] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
            // The name is claimed last, so a client that sees it appear finds the object already
            // exported.
            ok = bus.isConnected()
                && bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), service,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                          | QDBusConnection::ExportAllProperties)
                && bus.registerService(watcherName);
            done.release();
        },
        Qt::QueuedConnection);
    // The lambda writes to locals of this function by reference; waiting here keeps them alive and
    // makes `ok` ready to read.
    done.acquire();
    if (!ok) {
        // m_service stays null after a failure, so items() returns an empty list and the
        // destructor skips the deletion.
        QMetaObject::invokeMethod(service, [service] { delete service; }, Qt::BlockingQueuedConnection);
        return false;
    }
    m_service = service;
    return true;
}

QStringList FakeStatusNotifierWatcher::items() const { return m_service ? m_service->registered() : QStringList{}; }

} // namespace tovi::test

#include "FakeStatusNotifierWatcher.moc"
