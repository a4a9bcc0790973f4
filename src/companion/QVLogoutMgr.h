#pragma once

#include <QObject>
#include <QString>

namespace QCoro {
template <typename T>
class Task;
}

namespace tovi {

// Companion sign-out that survives restarts: the intent (app id and the
// signing key the pairing used) is written to the plain store before the
// service is asked, and removed only once the service confirms or says the
// credential is gone. Main thread.
class QVLogoutMgr : public QObject {
    Q_OBJECT
public:
    static inline const QString pendingKey = QStringLiteral("qv.pending_sso_logout_app_id");
    static inline const QString pendingSignKey = QStringLiteral("qv.pending_sso_logout_sign_pk");

    static QVLogoutMgr &shared();
    ~QVLogoutMgr() override = default;

    virtual void recordRevocationIntent(const QString &appId);
    // Starts the recorded revocation in the background, if there is one.
    virtual void resumeRevocation();
    // True when no intent is left to act on. Callers arriving while one runs
    // share its answer.
    QCoro::Task<bool> performRevocation();
    void clearRevocationIntent();

    bool isRevoking() const { return m_inFlight; }
    // Returns once no revocation runs (at once when none does).
    QCoro::Task<void> waitForRevocation();

Q_SIGNALS:
    void revocationFinished(bool answer);

private:
    QCoro::Task<bool> revoke(QString appId);
    bool m_inFlight = false;
};

} // namespace tovi
