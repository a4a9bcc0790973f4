/*
 * Runs AppState on fake services and supplies profiles and connection states for the tests. The
 * base SetUp() comes first because it resets the shared instances; the API and login-item fakes
 * are installed before AppState::shared() is asked for, so they are in place when it starts.
 */
#pragma once

#include "support/FakeMainVMDeps.h"
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "fakes/FakeToviAPI.h"
#include "nodes/ToviAPI.h"
#include "platform/LaunchAtLogin.h"
#include "storage/ProfileStorage.h"

#include <QThreadPool>

namespace tovi::test {

// The main window's tests: fakes for the session hub's services and the
// login-item service, and a recording world for the main view model.
// A machine without the tunnel service's unit.
class UnitlessSystemExtMgr : public SystemExtMgr {
public:
    UnitlessSystemExtMgr() : SystemExtMgr(false) {}

protected:
    bool serviceUnitInstalled() const override { return false; }
};

class MainWindowFixture : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<ToviAPI>(std::make_unique<FakeToviAPI>());
        loginItems = &static_cast<FakeLoginItemService &>(
            SharedInstances::install<LoginItemService>(std::make_unique<FakeLoginItemService>()));
        app = &AppState::shared();
        app->setPublicIPLookup([](CancellationToken) -> QCoro::Task<std::optional<QString>> {
            co_return QStringLiteral("198.51.100.7");
        });
        settle();
    }
    // Finished worker jobs can resume coroutines on this thread, which may start further jobs, so
    // waiting and settling alternate; five rounds cover a short chain. The wait has no timeout.
    static void drain() {
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    // Each call makes a new id, so two profiles of the same name stay distinct.
    static VPNProfile wg(const QString &name) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = name.toLower() + QStringLiteral(".example.net");
        p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n");
        return p;
    }
    static VPNProfile ovpn(const QString &name) {
        VPNProfile p = wg(name);
        p.protocolType = VPNProtocol::openVPN;
        p.rawConfig = QStringLiteral("client\nremote vpn.example.net 1194\nauth-user-pass\n");
        return p;
    }
    VPNProfile store(const VPNProfile &p) {
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }
    // Starts a connection only when the profile has none, so repeated calls update the same one.
    void setStatus(const VPNProfile &p, const VPNStatus &s) {
        if (!app->conn(p.id))
            app->startConn(p);
        app->updateStatus(s, p.id);
    }

    AppState *app = nullptr;
    // Owned by SharedInstances, so not to be used after TearDown() has reset them.
    FakeLoginItemService *loginItems = nullptr;
    FakeMainVMWorld world;
};

} // namespace tovi::test
