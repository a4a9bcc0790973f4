#include "companion/services/ToviCloudState.h"

#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"

namespace tovi {

ToviCloudState &ToviCloudState::shared() {
    return SharedInstances::get<ToviCloudState>([] { return std::make_unique<ToviCloudState>(); });
}

ToviCloudState::~ToviCloudState() {
    m_changeCheck.cancel();
    m_scheduledRun.cancel();
}

void ToviCloudState::start() {
    CryptoMgr &crypto = CryptoMgr::shared();
    if (m_active || !crypto.appCapabilities.contains(QStringLiteral("app_data")) || !crypto.currVeskId
        || crypto.currVeskId->isEmpty())
        return;
    ProfileStorage::shared().assignUnownedProfiles(*crypto.currVeskId);
    m_active = true;
    m_sessionGeneration = crypto.sessionGeneration();
    Q_EMIT activeChanged(true);
}

void ToviCloudState::stop() {
    m_changeCheck.cancel();
    m_scheduledRun.cancel();
    const bool was = m_active;
    m_active = false;
    m_applyingRemote = false;
    m_runInFlight = false;
    m_runAgain = false;
    ++m_scheduleGeneration;
    if (was)
        Q_EMIT activeChanged(false);
}

void ToviCloudState::scheduleSync(bool option, std::optional<double> after) {
    if (!m_active)
        return;
    if (m_runInFlight) {
        m_runAgain = true;
        return;
    }
    m_scheduledRun.cancel();
    const qint64 generation = ++m_scheduleGeneration;
    m_scheduledRun = Clock::shared().after(after.value_or(0), [this, generation, option] {
        if (generation != m_scheduleGeneration || !m_active)
            return;
        runSync(option);
    }, this);
}

QString ToviCloudState::syncScope() const {
    const CryptoMgr &crypto = CryptoMgr::shared();
    const QString vault = crypto.currVeskId && !crypto.currVeskId->isEmpty() ? *crypto.currVeskId : QStringLiteral("unknown");
    const QString app = crypto.currAppId && !crypto.currAppId->isEmpty() ? *crypto.currAppId : QStringLiteral("unknown");
    return vault + u'.' + app;
}

void ToviCloudState::clearScopeState(const QString &scope) {
    PlainStore &plain = PlainStore::shared();
    plain.remove(QStringLiteral("cloud.version.") + scope);
    plain.remove(QStringLiteral("cloud.dirty.") + scope);
    plain.remove(QStringLiteral("cloud.materializedProfileIds.") + scope);
    Keychain::shared().removeEventually(QStringLiteral("cloud.sync.base.") + scope);
}

void ToviCloudState::noteLocalChange() {
    if (!m_active || m_applyingRemote)
        return;
    ++m_acceptedLocalChanges;
    m_changeCheck.cancel();
    m_changeCheck = Clock::shared().after(0, [this] { checkLocalChanges(); }, this);
}

} // namespace tovi
