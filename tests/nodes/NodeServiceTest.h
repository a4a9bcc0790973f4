#pragma once

#include "fakes/FakeNodeService.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include "base/AppInfo.h"
#include "companion/CryptoMgr.h"
#include "nodes/ToviAPI.h"
#include "storage/Keychain.h"
#include "storage/PrivateHTTPSession.h" // URLError

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <exception>
#include <optional>

namespace tovi::test {

// The real client against two fake node services (production and
// development), with this device paired as vault "V1", app "A1" and its
// real signing key registered at both.
class NodeServiceTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        ASSERT_TRUE(prod.start());
        ASSERT_TRUE(dev.start());
        HttpsFakeServer::trustCertificate(true);
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::nodeService), prod.origin());
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::nodeServiceDev), dev.origin());
    }
    void TearDown() override {
        HttpsFakeServer::trustCertificate(false);
        ToviTest::TearDown();
    }

    CryptoMgr &crypto() { return CryptoMgr::shared(); }
    ToviAPI &api() {
        ToviAPI &a = ToviAPI::shared();
        a.isOffline = [] { return false; };
        return a;
    }
    // Pairs with a fresh identity and registers its key at both services.
    void pair(const QString &vault = QStringLiteral("V1"), const QString &app = QStringLiteral("A1")) {
        CryptoMgr &c = crypto();
        if (!c.signPk()) {
            ASSERT_TRUE(c.generatePairingIdentity());
        }
        c.saveAppPairing(app, vault, QStringLiteral("N"), QStringLiteral("n"), {QStringLiteral("sso")});
        prod.registerDevice(vault, app, *c.signPk());
        dev.registerDevice(vault, app, *c.signPk());
    }

    // Runs `task` on the real loop. The manual clock jumps to the next timer
    // only when that is at most `jumpMax` seconds away (a retry wait, an
    // offline poll), never while a request is on the wire (whose timers are
    // 15 s and 30 s away), so waits measure exactly whatever the load.
    template <class T>
    T drive(QCoro::Task<T> task, double virtualLimit = 120) {
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
        auto body = [&]() -> QCoro::Task<void> {
            try {
                result.emplace(co_await std::move(task));
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        auto t = body();
        pump(done, virtualLimit);
        if (!done)
            throw std::runtime_error("task did not finish");
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
    void drive(QCoro::Task<void> task, double virtualLimit = 120) {
        auto wrap = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
            co_await std::move(t);
            co_return true;
        };
        drive<bool>(wrap(std::move(task)), virtualLimit);
    }
    // Moves at most `virtualLimit` seconds of the manual clock, for at most
    // 60 s of real time.
    void pump(const bool &done, double virtualLimit) {
        QDeadlineTimer real(60000);
        double elapsed = 0;
        while (!done && elapsed < virtualLimit && !real.hasExpired()) {
            if (waitUntil([&] { return done; }, 0.01))
                break;
            const double due = clock().nextDueIn();
            if (due < 0 || due > jumpMax)
                continue; // waiting on the network
            const double by = std::min(due, virtualLimit - elapsed);
            advance(by);
            elapsed += by;
        }
    }

    // The error `task` ended with, when it is an E.
    template <class E, class T>
    std::optional<E> failsWith(QCoro::Task<T> task, double virtualLimit = 120) {
        try {
            drive(std::move(task), virtualLimit);
        } catch (const E &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

    double jumpMax = 5;
    FakeNodeService prod;
    FakeNodeService dev;
};

} // namespace tovi::test
