/*
 * Keeps a delayed copy of the facade's status and version for display, and runs the periodic
 * background check. The constructor reads the stored setting, subscribes to the facade and starts
 * the timer if the setting is on. Later statuses pass through mirrorStatus, which also withdraws
 * the quit-for-update flag. A changed setting goes through setAutoCheckUpdates, so the stored
 * value, the timer and the signal stay in step.
 */
#include "update/UpdateMgr.h"

#include "app/AppDelegate.h"
#include "base/Shared.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "update/ombrel/UpdateConfig.h"

#include <QCoreApplication>
#include <QPointer>

namespace tovi {

UpdateMgr &UpdateMgr::shared() {
    return SharedInstances::get<UpdateMgr>([] { return std::make_unique<UpdateMgr>(); });
}

UpdateMgr::UpdateMgr() {
    m_autoCheckUpdates = storedAutoCheck();
    AppLogger::info(QStringLiteral("[更新] 初始化 (Ombrel facade)"));
    observeFacade();
    if (m_autoCheckUpdates)
        startAutoCheckTimer();
}

UpdateMgr::~UpdateMgr() { m_autoCheckTimer.cancel(); }

// A setting that was never stored counts as on.
bool UpdateMgr::storedAutoCheck() { return UserDefaults::shared().boolean(autoCheckKey).value_or(true); }

bool UpdateMgr::hasUpdateService() { return ombrel::UpdateConfig::hasUpdateService(); }

QString UpdateMgr::errorDisplayText(const QString &payload) {
    if (payload == Ombrel::checkTimeoutText)
        return tr("Check timed out, please try again later");
    return payload;
}

void UpdateMgr::observeFacade() {
    Ombrel &facade = Ombrel::shared();
    // Queued: the mirror follows the facade one turn of the event loop later,
    // value by value, starting from its current values.
    connect(&facade, &Ombrel::statusChanged, this, [this](const Ombrel::Status &s) { mirrorStatus(s); },
            Qt::QueuedConnection);
    connect(&facade, &Ombrel::availableVersionChanged, this,
            [this](const QString &version) {
                m_availableVer = version;
                Q_EMIT availableVerChanged();
            },
            Qt::QueuedConnection);
    // The snapshot is taken after the connections are made and is queued like their signals. A
    // change that arrives later is therefore delivered behind it, and the newer value wins.
    const UpdateCheckStatus current = facade.status();
    const QString version = facade.availableVersion().value_or(QString());
    QPointer<UpdateMgr> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, current, version] {
            if (!self)
                return;
            self->mirrorStatus(current);
            self->m_availableVer = version;
            Q_EMIT self->availableVerChanged();
        },
        Qt::QueuedConnection);
}

void UpdateMgr::mirrorStatus(const UpdateCheckStatus &status) {
    // A failed or cancelled installation must not leave the next plain Quit
    // ending the process.
    if (m_checkStatus.kind == UpdateCheckStatus::Kind::readyToInstall &&
        status.kind != UpdateCheckStatus::Kind::readyToInstall)
        QuitFlags::shared().quitForUpdate = false;
    // Assigned after the test above, which needs the previous status to notice that readyToInstall
    // is being left.
    m_checkStatus = status;
    Q_EMIT checkStatusChanged();
}

void UpdateMgr::setAutoCheckUpdates(bool on) {
    m_autoCheckUpdates = on;
    applyAutoCheck();
    Q_EMIT autoCheckUpdatesChanged();
}

void UpdateMgr::applyAutoCheck() {
    UserDefaults::shared().setValue(autoCheckKey, m_autoCheckUpdates);
    if (m_autoCheckUpdates) {
        startAutoCheckTimer();
    } else {
        m_autoCheckTimer.cancel();
        m_autoCheckTimer = {};
    }
}

void UpdateMgr::startAutoCheckTimer() {
    // Cancelling first keeps a single timer when the setting is switched on twice; the four hours
    // then start anew.
    m_autoCheckTimer.cancel();
    QPointer<UpdateMgr> self(this);
    m_autoCheckTimer = Clock::shared().every(
        checkItv,
        [self] {
            QMetaObject::invokeMethod(
                self,
                [self] {
                    // A build without an update service has updates off.
                    if (self && hasUpdateService())
                        Ombrel::shared().checkInBackground();
                },
                Qt::QueuedConnection);
        },
        this);
}

void UpdateMgr::reloadAutoCheckSetting() {
    const bool stored = storedAutoCheck();
    // An unchanged value must stop here, because setAutoCheckUpdates would restart the timer and
    // so postpone the next check.
    if (stored == m_autoCheckUpdates)
        return;
    setAutoCheckUpdates(stored);
}

} // namespace tovi
