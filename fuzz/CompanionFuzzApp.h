#pragma once
// What a companion-side fuzz target needs before it touches CryptoMgr: an
// application object and in-memory logs, settings and secrets, with the
// legacy keychain move marked done so nothing reaches the real keyring.
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"

#include <QCoreApplication>

namespace tovi::fuzz {

inline void startCompanionFuzzApp() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());
    SharedInstances::install<SecretBackend>(std::make_unique<MemorySecretBackend>());
    UserDefaults::shared().setValue(QStringLiteral("app.tovi.keychain.legacyMigration.v1.done"), true);
}

} // namespace tovi::fuzz
