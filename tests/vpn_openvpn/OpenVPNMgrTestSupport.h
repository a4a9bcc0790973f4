/*
 * Supplies the OpenVPN manager tests with profiles, stored tunnel configurations and a fixture in
 * which a fake stands in for the tunnel service. A test usually stores a profile, lets the manager
 * finish its first load, connects, and then moves the clock in small steps. Results can be read on
 * three sides: the manager's status, the app's connection record, and the configuration and calls
 * kept by the fake. The fake must be installed before the manager is first asked for, which the
 * set-up takes care of.
 */
#pragma once

#include "support/ToviTest.h"

#include "app/AppState.h"
#include "base/Error.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "storage/VPNProfile.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QCoreApplication>

namespace tovi::test {

// The password mode travels as JSON in a leading comment line. For "otp" the text starts with #
// {"password_mode": "otp"}, followed by the ordinary directives; an empty mode leaves the line out
// altogether.
inline QString ovpnText(const QString &passwordMode, bool auth = true, bool fullTunnel = false) {
    QString t;
    if (!passwordMode.isEmpty())
        t += QStringLiteral("# {\"password_mode\": \"%1\"}\n").arg(passwordMode);
    t += QStringLiteral("client\ndev tun\nremote 127.0.0.1 1194 udp\n");
    if (auth)
        t += QStringLiteral("auth-user-pass\n");
    if (fullTunnel)
        t += QStringLiteral("redirect-gateway def1\n");
    return t;
}

// The id is new on each call, so two profiles with the same name are still different ones. Nothing
// is stored yet.
inline VPNProfile makeOpenVPN(const QString &name, const QString &passwordMode = {}, bool auth = true) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = QStringLiteral("127.0.0.1");
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = ovpnText(passwordMode, auth);
    return p;
}

inline VPNProfile makeWireGuard(const QString &name, const QString &allowedIPs) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.protocolType = VPNProtocol::wireGuard;
    p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = %1\n").arg(allowedIPs);
    return p;
}

// Describes a configuration as the service would hold it, without an id; adding it to the fake
// returns one. On-Demand comes with a single default rule.
inline TunnelConfiguration openVPNConfig(const QVariantMap &providerConfig, bool onDemand = false) {
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
    p.serverAddress = QStringLiteral("127.0.0.1");
    p.providerConfiguration = providerConfig;
    c.protocol = p;
    c.enabled = true;
    c.onDemandEnabled = onDemand;
    if (onDemand)
        c.onDemandRules = {OnDemandRule{}};
    return c;
}

// Fixture: fake tunnel service, manual clock, and the OpenVPN manager created
// on demand (its first load runs on the next event-loop turn).
class OpenVPNMgrTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // The shared instances own the fake; the fixture keeps a plain pointer to steer it.
        fake = &static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    }

    OpenVPNMgr &mgr() { return OpenVPNMgr::shared(); }
    // Creates the manager and lets its first load finish.
    OpenVPNMgr &loaded() {
        // Whatever the first load should find, such as a stored configuration, has to be in place
        // before this.
        OpenVPNMgr &m = mgr();
        runTask(m.waitForInitialLoad(10), clock());
        settle();
        return m;
    }
    VPNProfile stored(VPNProfile p) {
        // An EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        settle();
        return p;
    }
    ConnectLease lease(const VPNProfile &p) { return NEPreferenceGate::shared().takeLease(p.id); }
    // Returns when the manager's connect has ended, which is not yet the same as a tunnel reported
    // as connected; tests take a step after it.
    void connect(const VPNProfile &p, std::optional<VPNCreds> creds = std::nullopt) {
        runTask(mgr().connect(p, std::move(creds), lease(p)), clock());
    }
    // The one stored OpenVPN configuration.
    std::optional<TunnelConfiguration> saved() const {
        // Searches afresh and returns a copy, so each call shows the configuration as it is at
        // that moment.
        for (const auto &c : fake->stored())
            if (c.protocol && c.protocol->providerBundleIdentifier == QLatin1String(kOpenVPNProviderId))
                return c;
        return std::nullopt;
    }
    // Empty when nothing is stored.
    QString savedId() const { return saved() ? saved()->id : QString(); }
    QVariantMap providerConfig() const { return saved() ? saved()->protocol->providerConfiguration : QVariantMap{}; }
    bool logged(const QString &line) const { return appMessages().contains(line); }
    bool loggedStart(const QString &prefix) const {
        // For lines whose end varies; the check above needs the whole line.
        for (const QString &m : appMessages())
            if (m.startsWith(prefix))
                return true;
        return false;
    }
    std::optional<VPNConn> record(const VPNProfile &p) const { return AppState::shared().conn(p.id); }
    // Replies to provider messages by their byte.
    void answer(std::function<std::optional<QByteArray>(char)> fn) {
        // Reads the first byte, so messages must not be empty. The function is copied, but locals
        // it captured by reference must outlive the last message.
        fake->setMessageHandler([fn](const QString &, const QByteArray &m) { return fn(m.at(0)); });
    }
    // A profile connected through the manager (a password login gets On-Demand).
    VPNProfile connected(const QString &passwordMode = {}) {
        VPNProfile p = stored(makeOpenVPN("office", passwordMode));
        loaded();
        connect(p);
        // Gives the connected status time to reach the manager before it is checked.
        step();
        EXPECT_EQ(mgr().status(), VPNConnStatus::connected);
        return p;
    }
    // Settling first lets pending work set its timers before the clock moves; settling again runs
    // what has come due.
    void step(double s = 0.05) {
        settle();
        advance(s);
        settle();
    }

    FakeVpnPreferences *fake = nullptr;
};

} // namespace tovi::test
