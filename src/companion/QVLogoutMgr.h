#pragma once

#include <QString>

namespace tovi {

// Companion sign-out: revokes this app's authorization with the companion
// service, surviving restarts through two plain-store keys.
class QVLogoutMgr {
public:
    static inline const QString pendingKey = QStringLiteral("qv.pending_sso_logout_app_id");
    static inline const QString pendingSignKey = QStringLiteral("qv.pending_sso_logout_sign_pk");

    static QVLogoutMgr &shared();
    virtual ~QVLogoutMgr() = default;

    // Starts the pending revocation again when one is recorded and none runs.
    virtual void resumeRevocation();
};

} // namespace tovi
