/*
 * Delays a system shutdown for as long as someone wants it held. hold() and release() set the wish
 * in m_wanted, while m_lock is the descriptor logind gave for it. The two can differ, since the
 * lock arrives later and is given up when a shutdown begins. Raising m_generation makes replies
 * still on their way worthless.
 */
#include "platform/TerminationHold.h"

#include "base/Shared.h"
#include "platform/Logind.h"

namespace tovi {

TerminationHold &TerminationHold::shared() {
    return SharedInstances::get<TerminationHold>([] { return std::make_unique<LogindTerminationHold>(); });
}

LogindTerminationHold::LogindTerminationHold(QDBusConnection bus) : m_bus(std::move(bus)) {
    auto *shutdown = new logind::ShutdownSignal(m_bus, this);
    connect(shutdown, &logind::ShutdownSignal::prepareForShutdown, this, &LogindTerminationHold::onPrepareForShutdown);
    shutdown->start();
}

void LogindTerminationHold::hold(const QString &reason) {
    // Holds are not counted: a second hold() keeps the first reason, and one release() ends them
    // all.
    if (m_wanted)
        return;
    m_wanted = true;
    m_reason = reason;
    requestLock();
}

void LogindTerminationHold::requestLock() {
    // m_wanted stays set on this return, so a hold made during a shutdown gets its lock if that
    // shutdown is called off.
    if (m_shuttingDown || !m_bus.isConnected())
        return; // no lock during a shutdown, nor without a system bus
    const quint64 generation = ++m_generation;
    logind::requestDelayLock(m_bus, m_reason, this, [this, generation](QDBusUnixFileDescriptor lock) {
        // A release, a shutdown or a newer request since drops this lock; the
        // descriptor closes with the reply.
        if (!m_wanted || m_shuttingDown || generation != m_generation)
            return;
        m_lock = lock;
    });
}

void LogindTerminationHold::release() {
    if (!m_wanted)
        return;
    m_wanted = false;
    ++m_generation;
    // Dropping the descriptor closes our copy, which is how logind learns that the delay is over.
    m_lock = QDBusUnixFileDescriptor();
}

void LogindTerminationHold::onPrepareForShutdown(bool active) {
    if (active) {
        m_shuttingDown = true;
        ++m_generation;
        m_lock = QDBusUnixFileDescriptor();
        return;
    }
    m_shuttingDown = false;
    // The wish outlives a cancelled shutdown, so the lock is requested again with the stored
    // reason.
    if (m_wanted && !m_lock.isValid())
        requestLock();
}

// Mirrors the uncounted behaviour above: repeated calls change neither reason nor counters, so
// acquisitions and releases count real changes of state.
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
