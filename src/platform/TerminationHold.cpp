#include "platform/TerminationHold.h"

#include "base/Shared.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace tovi {

TerminationHold &TerminationHold::shared() {
    return SharedInstances::get<TerminationHold>([] { return std::make_unique<LogindTerminationHold>(); });
}

LogindTerminationHold::LogindTerminationHold(QDBusConnection bus) : m_bus(std::move(bus)) {}

void LogindTerminationHold::hold(const QString &reason) {
    if (m_wanted)
        return;
    m_wanted = true;
    const quint64 generation = ++m_generation;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << QStringLiteral("Tovi") << reason << QStringLiteral("delay");
    if (!m_bus.isConnected())
        return; // no system bus here: nothing to hold
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // A release (or a newer hold) since the request drops this lock; the
        // descriptor closes with the reply.
        if (reply.isError() || !m_wanted || generation != m_generation)
            return;
        m_lock = reply.value();
    });
}

void LogindTerminationHold::release() {
    if (!m_wanted)
        return;
    m_wanted = false;
    ++m_generation;
    m_lock = QDBusUnixFileDescriptor();
}

void MemoryTerminationHold::hold(const QString &r) {
    if (m_held)
        return;
    m_held = true;
    reason = r;
    ++acquisitions;
}

void MemoryTerminationHold::release() {
    if (!m_held)
        return;
    m_held = false;
    ++releases;
}

} // namespace tovi
