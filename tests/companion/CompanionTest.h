/*
 * Prepares companion tests by marking the keychain migration as done, then gives short access to
 * the shared stores and the crypto manager. The log helpers search the "app" log for a substring,
 * so they see lines from every step of the test so far, not just the last one.
 */
#pragma once

#include "companion/CryptoMgr.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "support/ToviTest.h"

#include <algorithm>

namespace tovi::test {

// Companion fixture: a keychain past its legacy move, and log helpers.
class CompanionTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    }
    bool logged(const QString &text) {
        const QStringList lines = syslog().texts("app");
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); });
    }
    int loggedCount(const QString &text) {
        const QStringList lines = syslog().texts("app");
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString &l) { return l.contains(text); }));
    }
    // The cast is unchecked, so the installed backend must be the in-memory one.
    MemorySecretBackend &secrets() { return static_cast<MemorySecretBackend &>(SecretBackend::shared()); }
    PlainStore &plain() { return PlainStore::shared(); }
    Keychain &keychain() { return Keychain::shared(); }
    CryptoMgr &crypto() { return CryptoMgr::shared(); }

    // Stores a pairing as an earlier run would have left it.
    void storePairing(const QString &caps = QStringLiteral("ap,app_data,sso"), const QString &appId = QStringLiteral("A1"),
                      const QString &vault = QStringLiteral("V1")) {
        // Only plain entries are written, no keys. A manager that is already running won't pick
        // them up here; tests install a new one and start it.
        plain().set(vault, QStringLiteral("qv.vesk_id"));
        plain().set(appId, QStringLiteral("qv.app_id"));
        plain().set(QStringLiteral("Nick"), QStringLiteral("qv.nickname"));
        plain().set(caps, QStringLiteral("qv.capabilities"));
    }
};

} // namespace tovi::test
