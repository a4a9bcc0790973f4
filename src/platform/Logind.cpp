/*
 * Reports logind's shutdown announcements and obtains locks that delay a shutdown, all through
 * asynchronous D-Bus calls. ShutdownSignal::start() subscribes and asks the bus who owns the
 * logind name; onSignal() passes an announcement on only if its sender is that owner.
 * requestDelayLock() is independent of that class and delivers its result through a callback.
 */
#include "platform/Logind.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace tovi::logind {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

ShutdownSignal::ShutdownSignal(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus)) {}

void ShutdownSignal::start() {
    // A call without a bus connection leaves m_started false, so start() can be tried again; after
    // a successful one, further calls do not subscribe twice.
    if (m_started || !m_bus.isConnected())
        return;
    m_started = true;
    // Subscribe before asking for the owner: a signal that arrives before the answer is then held
    // by onSignal()'s own lookup instead of being missed.
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("PrepareForShutdown"), this,
                  SLOT(onSignal(bool, QDBusMessage)));
    lookUpOwner({});
}

void ShutdownSignal::lookUpOwner(std::function<void()> then) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    call << kService;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, then](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QString> reply = *w;
        // A failed lookup leaves m_owner as it was, and `then` still runs, so the callback has to
        // compare the sender itself.
        if (!reply.isError())
            m_owner = reply.value();
        if (then)
            then();
    });
}

void ShutdownSignal::onSignal(bool active, const QDBusMessage &message) {
    const QString sender = message.service();
    if (!m_owner.isEmpty() && sender == m_owner) {
        Q_EMIT prepareForShutdown(active);
        return;
    }
    // Not known yet, or logind was restarted since: ask again, then decide.
    lookUpOwner([this, active, sender] {
        // m_owner is read again here, after the reply. A sender that still does not match is
        // dropped without another lookup.
        if (!m_owner.isEmpty() && sender == m_owner)
            Q_EMIT prepareForShutdown(active);
    });
}

void requestDelayLock(QDBusConnection bus, const QString &why, QObject *context,
                      std::function<void(QDBusUnixFileDescriptor)> done) {
    if (!bus.isConnected()) {
        // Queued, so that `done` does not run before this function has returned, just as with a
        // real reply.
        QMetaObject::invokeMethod(context, [done] { done({}); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << QStringLiteral("Tovi") << why << QStringLiteral("delay");
    // With `context` as parent and receiver, destroying it drops the pending reply and `done` is
    // not called.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        done(reply.isError() ? QDBusUnixFileDescriptor() : reply.value());
    });
}

} // namespace tovi::logind
