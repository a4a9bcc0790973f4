/*
 * Makes signing out survive failures and restarts by keeping the app id and its signing key in
 * PlainStore until the service settles the matter. Recording an intent stores both and queues an
 * attempt; resumeRevocation can queue another later from what is stored. One attempt runs at a
 * time, and its answer is shared through revocationFinished.
 */
#include "companion/QVLogoutMgr.h"

#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "companion/QVAPI.h"
#include "storage/AppLogger.h"
#include "storage/PlainStore.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace tovi {

QVLogoutMgr &QVLogoutMgr::shared() {
    return SharedInstances::get<QVLogoutMgr>([] { return std::make_unique<QVLogoutMgr>(); });
}

void QVLogoutMgr::recordRevocationIntent(const QString &appId) {
    if (appId.isEmpty())
        return;
    PlainStore &plain = PlainStore::shared();
    const std::optional<QString> pending = plain.string(pendingKey);
    // One slot holds one intent. The same id may be recorded again, which stores it anew and
    // triggers another attempt.
    if (pending && *pending != appId) {
        AppLogger::error(QStringLiteral("[QVLogoutMgr] Another SSO revocation is pending; refusing overwrite"));
        return;
    }
    // The key is written before the id, because the id is what marks an intent as pending.
    if (const auto signPk = CryptoMgr::shared().signPk(); signPk && signPk->size() == 32)
        plain.set(*signPk, pendingSignKey);
    plain.set(appId, pendingKey);
    resumeRevocation();
}

void QVLogoutMgr::resumeRevocation() {
    if (!PlainStore::shared().data(pendingKey))
        return;
    QPointer<QVLogoutMgr> self(this);
    // Queued, so the attempt starts from the event loop after the caller has returned. The object
    // may be gone by then, hence the guarded pointer.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                QCoro::connect(self->performRevocation(), self.data(), [](bool) {});
        },
        Qt::QueuedConnection);
}

QCoro::Task<bool> QVLogoutMgr::performRevocation() {
    // A second caller does not send another request; it waits for the running one and takes over
    // its answer. An empty result counts as false.
    if (m_inFlight) {
        const std::optional<bool> shared = co_await qCoro(this, &QVLogoutMgr::revocationFinished);
        co_return shared.value_or(false);
    }
    PlainStore &plain = PlainStore::shared();
    const std::optional<QString> appId = plain.string(pendingKey);
    // Nothing pending counts as success.
    if (!appId)
        co_return true;
    const std::optional<QByteArray> stored = plain.data(pendingSignKey);
    const std::optional<QByteArray> current = CryptoMgr::shared().signPk();
    // Nothing is sent unless the current signing key is the one recorded with the intent. After an
    // identity change the intent stays stored and the answer is false.
    if (!stored || !current || *stored != *current) {
        AppLogger::warning(QStringLiteral("[QVLogoutMgr] Incomplete revocation identity; preserving intent for explicit recovery"));
        co_return false;
    }
    m_inFlight = true;
    QPointer<QVLogoutMgr> self(this);
    const bool answer = co_await revoke(*appId);
    if (!self)
        co_return answer;
    // Cleared before the signal, so a waiter resumed by it can start a new attempt at once.
    m_inFlight = false;
    Q_EMIT revocationFinished(answer);
    co_return answer;
}

QCoro::Task<bool> QVLogoutMgr::revoke(QString appId) {
    const QVAPI::LogoutOutcome outcome = co_await QVAPI::shared().appLogout(appId);
    if (outcome == QVAPI::LogoutOutcome::unknown) {
        AppLogger::warning(QStringLiteral("[QVLogoutMgr] SSO revocation outcome unknown; preserving retry intent"));
        co_return false;
    }
    // A new recording or a clear made meanwhile is not undone.
    PlainStore &plain = PlainStore::shared();
    // Compares again after the wait, since the slot may now be empty or hold another id. The
    // answer is true either way, as this app's own revocation is settled.
    if (plain.string(pendingKey) == appId) {
        plain.remove(pendingKey);
        plain.remove(pendingSignKey);
        AppLogger::info(QStringLiteral("[QVLogoutMgr] SSO revocation intent completed"));
    }
    co_return true;
}

// Does not stop a running attempt; that one then finds no matching id and leaves the store alone.
void QVLogoutMgr::clearRevocationIntent() {
    PlainStore::shared().remove(pendingKey);
    PlainStore::shared().remove(pendingSignKey);
}

// Returns at once when an intent is stored but no attempt is running, and passes on no answer.
QCoro::Task<void> QVLogoutMgr::waitForRevocation() {
    if (m_inFlight)
        co_await qCoro(this, &QVLogoutMgr::revocationFinished);
}

} // namespace tovi
