#pragma once

#include "app/AppState.h"
#include "base/Clock.h"
#include "vpn/VPNMgr.h"
#include "vpn/VPNMgrProtocol.h"

#include <QStringList>
#include <functional>

namespace tovi::test {

// A tunnel manager whose published values the test sets by hand.
class ScriptedTunnelMgr : public VPNMgrProtocol {
public:
    explicit ScriptedTunnelMgr(VPNProtocol p) : VPNMgrProtocol(p) {}
    QCoro::Task<void> connect(VPNProfile, ConnectLease) override { co_return; }
    void requestDisconnect(const QUuid &) override {}
    QCoro::Task<void> disconnectAll() override { co_return; }
    using VPNMgrProtocol::setConnectedAt;
    using VPNMgrProtocol::setCurrProfile;
    using VPNMgrProtocol::setInitialLoadDone;
    using VPNMgrProtocol::setLoadReadService;
    using VPNMgrProtocol::setStatus;
    using VPNMgrProtocol::setTraffic;
    void set(VPNConnStatus s, std::optional<VPNProfile> p = std::nullopt, std::optional<QDateTime> at = std::nullopt) {
        setStatus(s);
        setCurrProfile(std::move(p));
        setConnectedAt(std::move(at));
    }
};

// Both managers scripted, every call VPNMgr makes recorded as a line
// ("wg connect <name>", "wg stop <name> manual", "ovpn stop", "wg stop all").
// A stop of a record removes it from AppState after `stopDelay` seconds (never
// when negative), as a real tunnel going down would.
struct ScriptedTunnelMgrs {
    ScriptedTunnelMgr wireGuard{VPNProtocol::wireGuard};
    ScriptedTunnelMgr openVPN{VPNProtocol::openVPN};
    QStringList calls;
    double stopDelay = 0;
    QSet<QUuid> activeHosted;
    std::optional<VPNCreds> lastCreds;

    static QString name(const QUuid &id) {
        const auto c = AppState::shared().conn(id);
        return c ? c->profile.name : id.toString(QUuid::WithoutBraces);
    }
    void goAway(const QUuid &id) {
        if (stopDelay < 0)
            return;
        Clock::shared().after(stopDelay, [id] { AppState::shared().removeConn(id); });
    }
    VPNMgr::Managers managers() {
        VPNMgr::Managers m;
        m.wireGuard = &wireGuard;
        m.openVPN = &openVPN;
        m.connectWireGuard = [this](VPNProfile p, ConnectLease) -> QCoro::Task<void> {
            calls << "wg connect " + p.name;
            return done();
        };
        m.connectOpenVPN = [this](VPNProfile p, std::optional<VPNCreds> c, ConnectLease) -> QCoro::Task<void> {
            calls << "ovpn connect " + p.name;
            lastCreds = std::move(c);
            return done();
        };
        m.disconnectWireGuard = [this](QUuid id, bool manual) -> QCoro::Task<void> {
            calls << "wg stop " + name(id) + (manual ? " manual" : "");
            goAway(id);
            return done();
        };
        m.disconnectAllWireGuard = [this]() -> QCoro::Task<void> {
            calls << "wg stop all";
            return done();
        };
        m.disconnectOpenVPN = [this](bool manual) -> QCoro::Task<void> {
            calls << QString("ovpn stop") + (manual ? " manual" : "");
            for (const VPNConn &c : AppState::shared().conns())
                if (c.profile.protocolType == VPNProtocol::openVPN)
                    goAway(c.id);
            return done();
        };
        m.isWireGuardProfileActive = [this](const QUuid &id) { return activeHosted.contains(id); };
        return m;
    }
    static QCoro::Task<void> done() { co_return; }
};

} // namespace tovi::test
