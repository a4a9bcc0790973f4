/*
 * Binds the main view model's outside calls to the application's shared managers. Connects,
 * sign-in checks and two-factor lookups are plain forwards that look their manager up when called,
 * since the lambdas stored here capture nothing. The error subscription first hands the view model
 * the state that already exists and then follows the managers' signals, so news from before the
 * window opened is not lost.
 */
#include "ui/main/MainVM.h"

#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "companion/CryptoMgr.h"
#include "companion/services/QV2FASvc.h"
#include "companion/services/ToviCloudState.h"
#include "nodes/manage/HostedVM.h"
#include "platform/vpn/VpnPreferences.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"

namespace tovi {

MainVMDeps MainVMDeps::live() {
    MainVMDeps d;
    d.vpnConnect = [](VPNProfile profile, std::optional<VPNCreds> creds) {
        return VPNMgr::shared().connect(std::move(profile), std::move(creds));
    };
    d.hostedConnect = [](VPNProfile profile) { return HostedVM::shared().prepareHostedProfileConnect(std::move(profile)); };
    d.isLoggedIn = [] { return AppState::shared().isLoggedIn(); };
    // In every install: a tunnel service that is away takes no connect, so
    // the credential form is not opened for one.
    d.extensionReady = [] { return VPNMgr::isServiceReady(); };
    d.sessionGeneration = [] { return CryptoMgr::shared().sessionGeneration(); };
    d.refreshTwoFA = [](bool force) { return QV2FASvc::shared().refresh(force); };
    d.twoFAEntries = [] {
        QList<TwoFAEntry> out;
        // Copies only the three fields the prompt needs, so the view model keeps no service type.
        for (const QV2FASvc::Entry &e : QV2FASvc::shared().snapshot())
            out.append({e.id, e.label, e.issuer});
        return out;
    };
    d.fetchCode = [](QString fileId, CancellationToken token) {
        return QV2FASvc::shared().fetchCode(std::move(fileId), std::move(token));
    };
    d.noteLocalChange = [] { ToviCloudState::shared().noteLocalChange(); };
    d.tunnelsRead = [] {
        // A load the answering service failed ends the wait too: its error
        // shows, and no later load is coming.
        const auto read = [](const VPNMgrProtocol &m) {
            // A first load that ended with neither a service read nor an error still counts as
            // unread.
            return m.hasReadService() || (m.initialLoadDone() && m.errorMsg().has_value());
        };
        // An absent service ends the wait at once. With the service present both managers must
        // have read it: WireGuard done and OpenVPN still loading gives false.
        return !VpnPreferences::shared().isServiceAvailable() ||
               (read(WireGuardMgr::shared()) && read(OpenVPNMgr::shared()));
    };
    d.watchTunnelsRead = [](QObject *context, std::function<void()> changed) {
        // The callback carries no answer, so the receiver has to ask tunnelsRead again. Qt drops
        // these connections when `context` is destroyed.
        QObject::connect(&WireGuardMgr::shared(), &VPNMgrProtocol::initialLoadDoneChanged, context, changed);
        QObject::connect(&OpenVPNMgr::shared(), &VPNMgrProtocol::initialLoadDoneChanged, context, changed);
        QObject::connect(&VpnPreferences::shared(), &VpnPreferences::serviceAvailabilityChanged, context, changed);
    };
    d.subscribeErrorSources = [](MainVM &vm) {
        WireGuardMgr &wg = WireGuardMgr::shared();
        OpenVPNMgr &ovpn = OpenVPNMgr::shared();
        // The view model is the connection's context object, which is what lets the lambda hold it
        // by plain reference: the connection ends with it.
        QObject::connect(&wg, &VPNMgrProtocol::errorMsgChanged, &vm,
                         [&vm, &wg] { vm.handleSourceError(wg.errorMsg(), MainErrorSource::wireGuard); });
        QObject::connect(&ovpn, &VPNMgrProtocol::errorMsgChanged, &vm,
                         [&vm, &ovpn] { vm.handleSourceError(ovpn.errorMsg(), MainErrorSource::openVPN); });
        // Signals tell only of later changes, so an error that already stands is handed over here.
        vm.handleSourceError(wg.errorMsg(), MainErrorSource::wireGuard);
        vm.handleSourceError(ovpn.errorMsg(), MainErrorSource::openVPN);
        VPNMgr &mgr = VPNMgr::shared();
        if (mgr.directErrorMsg())
            vm.handleSourceError(mgr.directErrorMsg(), MainErrorSource::vpnMgr);
        QObject::connect(&mgr, &VPNMgr::directErrorEvents, &vm,
                         [&vm](std::optional<QString> message) { vm.handleSourceError(message, MainErrorSource::vpnMgr); });
        // A connect refused while the service was not ready says so until it is.
        const auto ready = [&vm] {
            // Each of the three signals below covers one part of readiness and they may arrive in
            // any order, so the whole condition is checked again each time.
            if (VPNMgr::isServiceReady())
                vm.serviceBecameReady();
        };
        QObject::connect(&VpnPreferences::shared(), &VpnPreferences::serviceAvailabilityChanged, &vm, ready);
        QObject::connect(&VpnPreferences::shared(), &VpnPreferences::serviceStateKnown, &vm, ready);
        QObject::connect(&SystemExtMgr::shared(), &SystemExtMgr::isActivatedChanged, &vm, ready);
        QObject::connect(&AppState::shared(), &AppState::isLoggedInChanged, &vm,
                         [&vm](bool on) { vm.loginStateChanged(on); });
        // A tunnel that comes up ends the banner's connect failures, also
        // when another window or the tray started it.
        const auto connected = [] {
            // Only tunnels that are fully up count; one still connecting must not end a connect
            // failure.
            QSet<QUuid> ids;
            for (const VPNConn &c : AppState::shared().conns())
                if (c.status.kind() == VPNStatus::Kind::connected)
                    ids.insert(c.id);
            return ids;
        };
        // This call has to precede the subscription. The first set is only learned, so tunnels
        // already up do not pass for new successes, and the first real change is not used up as
        // the baseline.
        vm.connectedProfilesChanged(connected());
        QObject::connect(&AppState::shared(), &AppState::connsChanged, &vm,
                         [&vm, connected] { vm.connectedProfilesChanged(connected()); });
    };
    return d;
}

} // namespace tovi
