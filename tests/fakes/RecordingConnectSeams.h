#pragma once
// Recorders for the connect entries that live outside connection control,
// and the sign-in that hosted and built-in profiles need.
#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "nodes/manage/HostedVM.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "ui/detail/AuthPanelMgr.h"

#include <QStringList>

namespace tovi::test {

class RecordingHostedVM : public HostedVM {
public:
    QStringList connected;
    QCoro::Task<bool> prepareHostedProfileConnect(VPNProfile profile) override {
        connected << profile.name;
        co_return true;
    }
};

class RecordingAuthPanel : public AuthPanelMgr {
public:
    QStringList shown;
    void show(const VPNProfile &profile) override { shown << profile.name; }
};

// Signs AppState in with a paired identity; false when it refused.
inline bool logInForTest() {
    CryptoMgr &c = CryptoMgr::shared();
    c.idType = "app";
    c.numericId = "7";
    c.currVeskId = "V1";
    c.currAppId = "A1";
    HostedPeerRegistry::shared().closed = true;
    return AppState::shared().login("n");
}

} // namespace tovi::test
