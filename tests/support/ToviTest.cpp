#include "support/ToviTest.h"

#include "platform/NotificationAuthorization.h"
#include "platform/PackageTool.h"
#include "platform/TerminationHold.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/AppLogger.h"

#include <QThreadPool>

namespace tovi::test {

void ToviTest::SetUp() {
    SharedInstances::resetAll();
    m_temp = std::make_unique<QTemporaryDir>();
    qputenv("XDG_CONFIG_HOME", (m_temp->path() + "/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (m_temp->path() + "/data").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (m_temp->path() + "/run").toLocal8Bit());
    m_clock = &static_cast<ManualClock &>(SharedInstances::install<Clock>(std::make_unique<ManualClock>()));
    m_defaults = &static_cast<MemoryUserDefaults &>(
        SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>()));
    m_syslog = &static_cast<MemorySystemLog &>(SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>()));
    // Never the user's keyring from a test.
    SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
    // Nor a real logind inhibitor lock.
    SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
    // Nor the administrator prompt of the package tool.
    SharedInstances::install<PackageTool>(std::make_unique<FakePackageTool>());
    SharedInstances::install<NotificationAuthorization>(std::make_unique<FakeNotificationAuthorization>());
    // Nor the tunnel daemon of the machine: a logout would remove its
    // configurations. Daemon tests install a client of their own daemon.
    SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>());
}

void ToviTest::TearDown() {
    settle();
    // Work handed to worker threads (keychain reads and writes) still uses the
    // shared instances, and its coroutine resumes on this thread: both end
    // before the instances go.
    for (int i = 0; i < 3; ++i) {
        QThreadPool::globalInstance()->waitForDone(5000);
        settle();
    }
    SharedInstances::resetAll();
    m_clock = nullptr;
    m_defaults = nullptr;
    m_syslog = nullptr;
    m_temp.reset();
}

QStringList ToviTest::appMessages() const {
    QStringList out;
    for (const QString &line : m_syslog->texts(QStringLiteral("app")))
        out << line.mid(line.indexOf(QStringLiteral("] ")) + 2);
    return out;
}

void ToviTest::settle() {
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void runTask(QCoro::Task<void> task, ManualClock &clock, double limit, double step) {
    auto wrap = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    runTask<bool>(wrap(std::move(task)), clock, limit, step);
}

} // namespace tovi::test
