/*
 * Gives the WireGuard manager tests a fixture in which the tunnel service is a fake, along with
 * helpers to set up profiles and read back results. A profile in the store and a configuration in
 * the fake service belong together through the profile id written into the provider configuration.
 * The manager is created on first use and then loads, so whatever that first load should find has
 * to be added before mgr() or loaded() is first called.
 */
#pragma once

#include "app/AppState.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"
#include "support/ToviTest.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/WireGuardMgr.h"

#include <QDateTime>

namespace tovi::test {

inline const QString kPrivateKey = QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
inline const QString kPeerKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// Without the key, only the PrivateKey line is missing; the text is otherwise the same.
inline QString wgText(bool withKey = true) {
    return QStringLiteral("[Interface]\n") + (withKey ? QStringLiteral("PrivateKey = ") + kPrivateKey + "\n" : QString()) +
           QStringLiteral("Address = 10.7.0.2/32\n\n[Peer]\nPublicKey = ") + kPeerKey +
           QStringLiteral("\nAllowedIPs = 10.7.0.0/24\nEndpoint = 198.18.0.1:51820\n");
}

// Ordinary WireGuard profiles in the profile store, the tunnel service faked.
class WireGuardMgrTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        // Installed before any test body can create the manager. The shared instances own the
        // object, and `fake` merely points to it.
        fake = &static_cast<FakeVpnPreferences &>(
            SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    }

    WireGuardMgr &mgr() { return WireGuardMgr::shared(); }
    AppState &app() { return AppState::shared(); }
    NEPreferenceGate &gate() { return NEPreferenceGate::shared(); }

    // Creates the manager and lets its first load finish.
    WireGuardMgr &loaded() {
        WireGuardMgr &m = mgr();
        settle();
        return m;
    }

    // A stored profile (secrets moved to the keychain, as the store keeps it).
    VPNProfile addProfile(const QString &name, bool builtIn = false, std::optional<qint64> hostedNodeId = {}) {
        // Every profile gets a new id, so names may repeat. Passing a node id makes it a hosted
        // profile.
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.protocolType = VPNProtocol::wireGuard;
        p.rawConfig = wgText();
        p.isBuiltIn = builtIn;
        p.hostedNodeId = hostedNodeId;
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        // Returns what the store gives back, not the object built here, so tests work with the
        // profile as it was saved.
        return *ProfileStorage::shared().profile(p.id);
    }

    static TunnelConfiguration wgConfiguration(const QVariant &profileId, bool onDemand = true,
                                               const QString &provider = QString::fromLatin1(kWireGuardProviderId)) {
        TunnelConfiguration c;
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = provider;
        p.serverAddress = QStringLiteral("198.18.0.1");
        p.providerConfiguration = {{QStringLiteral("wgConfig"), wgText()}};
        // An invalid QVariant leaves the key out altogether, giving a configuration that names no
        // profile.
        if (profileId.isValid())
            p.providerConfiguration.insert(QStringLiteral("profileId"), profileId);
        c.protocol = p;
        c.localizedDescription = QStringLiteral("WireGuard - x");
        c.enabled = true;
        c.onDemandEnabled = onDemand;
        // The flag and a rule are set together, so a configuration with On-Demand off carries no
        // rules.
        if (onDemand)
            c.onDemandRules = {OnDemandRule{}};
        return c;
    }

    // Stores a configuration for `profile` in the fake service; its id there.
    QString addStored(const VPNProfile &profile, VpnStatus status = VpnStatus::disconnected, bool onDemand = true) {
        // The id must be written with uuidText(), because storedId() compares against that same
        // form.
        return fake->addConfiguration(wgConfiguration(uuidText(profile.id), onDemand), status);
    }

    ConnectLease lease(const QUuid &id) { return gate().takeLease(id); }

    // Connects through the manager with a freshly admitted lease and lets
    // the notifications that follow arrive.
    void connect(const VPNProfile &p) {
        // runTask() sees the connect through to its end; the status changes it causes are handled
        // in settle().
        runTask(mgr().connect(p, lease(p.id)), clock());
        settle();
    }

    // The fake service's id of a profile's stored configuration.
    QString storedId(const QUuid &profileId) const {
        // The first match wins, and a profile without a configuration yields an empty string.
        for (const TunnelConfiguration &c : fake->stored())
            if (c.protocol && c.protocol->providerString(QStringLiteral("profileId")) == uuidText(profileId))
                return c.id;
        return {};
    }

    // A missing entry reads as disconnected too, so tests that care about the difference look at
    // `statuses` itself.
    VPNConnStatus statusOf(const QUuid &id) { return mgr().statuses.value(id, VPNConnStatus::disconnected); }
    std::optional<VPNStatus::Kind> recordOf(const QUuid &id) {
        const auto c = app().conn(id);
        // Empty means there is no record, which is not the same as a record in some disconnected
        // state.
        return c ? std::optional(c->status.kind()) : std::nullopt;
    }
    int logCount(const QString &prefix) const {
        // Matches by prefix, so a name at the end also counts longer names: "stopped: A" would
        // match "stopped: AB".
        int n = 0;
        for (const QString &m : appMessages())
            n += m.startsWith(prefix) ? 1 : 0;
        return n;
    }

    FakeVpnPreferences *fake = nullptr;
};

} // namespace tovi::test
