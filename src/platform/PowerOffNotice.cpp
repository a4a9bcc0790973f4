#include "platform/PowerOffNotice.h"

#include "base/Shared.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

namespace tovi {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

PowerOffNotice &PowerOffNotice::shared() {
    return SharedInstances::get<PowerOffNotice>([] { return std::make_unique<LogindPowerOffNotice>(); });
}

void LogindPowerOffNotice::start() {
    if (m_started)
        return;
    m_started = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForShutdown"), this, SLOT(onPrepareForShutdown(bool)));
    takeInhibitor();
}

void LogindPowerOffNotice::takeInhibitor() {
    QDBusInterface manager(kService, kPath, kInterface, QDBusConnection::systemBus());
    if (!manager.isValid())
        return;
    QDBusReply<QDBusUnixFileDescriptor> reply =
        manager.call(QStringLiteral("Inhibit"), QStringLiteral("shutdown"), QStringLiteral("Tovi"),
                     QStringLiteral("Finishing VPN clean-up"), QStringLiteral("delay"));
    if (reply.isValid())
        m_inhibitor = reply.value();
}

void LogindPowerOffNotice::onPrepareForShutdown(bool active) {
    if (active) {
        Q_EMIT willPowerOff();
        m_inhibitor = QDBusUnixFileDescriptor(); // closes our copy: shutdown may go on
    } else {
        takeInhibitor();
    }
}

} // namespace tovi
