/*
 * Turns logind's shutdown signal into willPowerOff() while holding a delay lock. start()
 * subscribes first and then requests the lock, whose reply arrives later and is kept only if
 * m_generation has not moved on since. A shutdown that is called off leads to a fresh request.
 */
#include "platform/PowerOffNotice.h"

#include "base/Shared.h"
#include "platform/Logind.h"

namespace tovi {

PowerOffNotice &PowerOffNotice::shared() {
    return SharedInstances::get<PowerOffNotice>([] { return std::make_unique<LogindPowerOffNotice>(); });
}

LogindPowerOffNotice::LogindPowerOffNotice(QDBusConnection bus) : m_bus(std::move(bus)) {}

void LogindPowerOffNotice::start() {
    if (m_started)
        return;
    // Set before the bus check, so a start() without a bus is not retried by a later call.
    m_started = true;
    if (!m_bus.isConnected())
        return;
    auto *shutdown = new logind::ShutdownSignal(m_bus, this);
    connect(shutdown, &logind::ShutdownSignal::prepareForShutdown, this, &LogindPowerOffNotice::onPrepareForShutdown);
    shutdown->start();
    takeInhibitor();
}

void LogindPowerOffNotice::takeInhibitor() {
    const quint64 generation = ++m_generation;
    logind::requestDelayLock(m_bus, QStringLiteral("Finishing VPN clean-up"), this,
                             [this, generation](QDBusUnixFileDescriptor lock) {
                                 if (generation == m_generation)
                                     m_inhibitor = lock;
                             });
}

void LogindPowerOffNotice::onPrepareForShutdown(bool active) {
    if (active) {
        // Emitted while the lock is still held, so directly connected slots finish before it is
        // dropped.
        Q_EMIT willPowerOff();
        ++m_generation;                             // a lock still on its way is not kept
        m_inhibitor = QDBusUnixFileDescriptor(); // closes our copy: shutdown may go on
    } else {
        takeInhibitor();
    }
}

} // namespace tovi
