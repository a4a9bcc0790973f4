/*
 * Checks how a hosted node's route mode and custom ports are parsed, stored per node id and turned
 * into text and profile routes. The settings store is the shared state: HostedVM's setters write
 * the tovi.hostedRouteMode and tovi.hostedCustomPorts keys, and its static readers build labels
 * and hints from them. The first tests work on plain functions or on keys written by hand. The
 * later ones open a session, change a setting through the shared HostedVM and look at the store,
 * the revision counter and the saved profile.
 */
#include "HostedVMTestSupport.h"

#include "nodes/manage/HostedRouteSettings.h"

using namespace tovi;
using namespace tovi::test;

// The raw strings are what the settings store holds, so changing one would make modes saved
// earlier unreadable.
TEST(HostedRouteModeTest, RawValuesAndOrder) {
    EXPECT_EQ(allHostedRouteModes(), (QList<HostedRouteMode>{HostedRouteMode::fullTunnel, HostedRouteMode::sshOnly}));
    EXPECT_EQ(hostedRouteModeRawValue(HostedRouteMode::fullTunnel), "full_tunnel");
    EXPECT_EQ(hostedRouteModeRawValue(HostedRouteMode::sshOnly), "ssh_only");
    EXPECT_EQ(hostedRouteModeFromRaw("ssh_only"), HostedRouteMode::sshOnly);
    EXPECT_EQ(hostedRouteModeFromRaw("full_tunnel"), HostedRouteMode::fullTunnel);
    // The lookup is exact. Another letter case or an empty string gives no mode; falling back to
    // full tunnel is left to the reader of the setting.
    EXPECT_FALSE(hostedRouteModeFromRaw("SSH_ONLY"));
    EXPECT_FALSE(hostedRouteModeFromRaw(""));
}

TEST(ParseCustomPortsTest, Cases) {
    struct Case {
        std::optional<QString> text;
        QList<int> ports;
    };
    // Runs of ASCII digits are numbers and anything else separates them. Port 22, values outside 1
    // to 65535 and repeats are dropped, and the order of first appearance stays. "22, 2222; 80
    // 80x70000" gives 22, 2222, 80, 80 and 70000, of which 2222 and 80 remain. A number too long
    // for an int is skipped without ending the parse, and 0022 counts as 22.
    const QList<Case> cases{
        {QStringLiteral("22, 2222; 80 80x70000"), {2222, 80}},
        {QStringLiteral("2222,22,80,80"), {2222, 80}},
        {QStringLiteral("abc"), {}},
        {QStringLiteral(""), {}},
        {std::nullopt, {}},
        {QStringLiteral("-8080"), {8080}},
        {QStringLiteral("0 1 65535 65536"), {1, 65535}},
        {QStringLiteral("22"), {}},
        {QStringLiteral("99999999999999999999999 443"), {443}},
        {QStringLiteral("٢٢٢٢ 8443"), {8443}}, // digits of another script separate
        {QStringLiteral("0022 022"), {}},
        {QStringLiteral("8080\n9090\t7070"), {8080, 9090, 7070}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseCustomPorts(c.text), c.ports) << c.text.value_or(QStringLiteral("<none>")).toStdString();
}

class HostedRouteTextTest : public ToviTest {};

TEST_F(HostedRouteTextTest, LabelsAndHintsByNode) {
    struct Case {
        qint64 node;
        bool sshOnly;
        QString ports;
        QString label;
        QStringList hints;
    };
    const QList<Case> cases{
        {1, false, {}, "Full Tunnel", {"ssh user@10.0.1.1"}},
        {300, true, "2222", "SSH+2222", {"ssh user@10.1.44.1", "10.1.44.1:2222"}},
        {300, true, {}, "SSH", {"ssh user@10.1.44.1"}},
        {65535, true, "2222,8080", "SSH+2222+8080", {"ssh user@10.255.255.1", "10.255.255.1:2222", "10.255.255.1:8080"}},
        {0, true, "2222", "SSH+2222", {}},
        {65536, false, "2222", "Full Tunnel", {}},
    };
    for (const Case &c : cases) {
        const QString n = QString::number(c.node);
        // Full tunnel is the absence of the key. Removing it also matters between rows, because
        // node 300 appears twice and would otherwise inherit the ports of the row before.
        if (c.sshOnly)
            defaults().setValue("tovi.hostedRouteMode." + n, "ssh_only");
        else
            defaults().remove("tovi.hostedRouteMode." + n);
        if (c.ports.isEmpty())
            defaults().remove("tovi.hostedCustomPorts." + n);
        else
            defaults().setValue("tovi.hostedCustomPorts." + n, c.ports);
        EXPECT_EQ(HostedVM::routeLabel(c.node), c.label) << c.node;
        EXPECT_EQ(HostedVM::sshAccessHints(c.node), c.hints) << c.node;
    }
}

TEST_F(HostedRouteTextTest, AStoredFullTunnelOrUnknownValueReadsAsFullTunnel) {
    // Neither "ssh" nor the empty string is a raw value, so the reader falls back to full tunnel
    // instead of showing an empty label.
    for (const char *v : {"full_tunnel", "ssh", ""}) {
        defaults().setValue("tovi.hostedRouteMode.5", QString::fromLatin1(v));
        EXPECT_EQ(HostedVM::routeLabel(5), "Full Tunnel") << v;
    }
}

class HostedRouteSettingsTest : public HostedVMTest {};

TEST_F(HostedRouteSettingsTest, TypedPortsAreStoredCleanAndShownInTheLabel) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    const HostedNode node = makeNode(300, "Box");
    const int rev = vm.routeModeRev();
    // The text is parsed before it is stored: 22 and the second 80 go, and the rest is joined with
    // bare commas. customPortsText adds the spaces for display.
    vm.setCustomPorts("2222, 22, 80 80", node);
    EXPECT_EQ(defaults().value("tovi.hostedCustomPorts.300").toString(), "2222,80");
    // A change of ports raises the same revision counter as a change of mode.
    EXPECT_EQ(vm.routeModeRev(), rev + 1);
    EXPECT_EQ(HostedVM::customPorts(300), (QList<int>{2222, 80}));
    EXPECT_EQ(HostedVM::customPortsText(300), "2222, 80");
    // The ports are already stored, but they enter the label only once the mode is SSH only.
    EXPECT_EQ(HostedVM::routeLabel(300), "Full Tunnel");
    vm.setRouteMode(HostedRouteMode::sshOnly, node);
    EXPECT_EQ(HostedVM::routeLabel(300), "SSH+2222+80");

    // Input that leaves no usable port removes the key, so a lone 22 has the same effect as
    // clearing the field.
    for (const char *typed : {"22", ""}) {
        vm.setCustomPorts(QString::fromLatin1(typed), node);
        EXPECT_FALSE(defaults().contains("tovi.hostedCustomPorts.300")) << typed;
        EXPECT_EQ(HostedVM::routeLabel(300), "SSH");
        EXPECT_EQ(HostedVM::customPortsText(300), "");
    }
}

TEST_F(HostedRouteSettingsTest, WithoutASavedProfileOnlyTheSettingChanges) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    const int rev = vm.routeModeRev();
    vm.setRouteMode(HostedRouteMode::sshOnly, makeNode(7, "Box"));
    EXPECT_EQ(defaults().value("tovi.hostedRouteMode.7").toString(), "ssh_only");
    EXPECT_EQ(vm.routeModeRev(), rev + 1);
    EXPECT_TRUE(ProfileStorage::shared().profiles().isEmpty());
    // Going back to the default removes the key instead of storing "full_tunnel", and the revision
    // still counts it as a change.
    vm.setRouteMode(HostedRouteMode::fullTunnel, makeNode(7, "Box"));
    EXPECT_FALSE(defaults().contains("tovi.hostedRouteMode.7"));
    EXPECT_EQ(vm.routeModeRev(), rev + 2);
}

TEST_F(HostedRouteSettingsTest, ASavedProfileGetsTheNewRoutesWithoutItsKeyAndTheTunnelIsLeftAlone) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    const VPNProfile saved = saveHostedProfile(7, "Box");
    vm.setRouteMode(HostedRouteMode::sshOnly, makeNode(7, "Box"));
    std::optional<VPNProfile> now = ProfileStorage::shared().profile(saved.id);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->rawConfig.contains("AllowedIPs = 10.0.7.1/32"));
    EXPECT_FALSE(now->rawConfig.contains("0.0.0.0/0"));
    EXPECT_FALSE(now->rawConfig.contains("PrivateKey", Qt::CaseInsensitive));

    vm.setRouteMode(HostedRouteMode::fullTunnel, makeNode(7, "Box"));
    // The profile has to be read again, since the earlier optional holds a copy from before this
    // change.
    now = ProfileStorage::shared().profile(saved.id);
    EXPECT_TRUE(now->rawConfig.contains("0.0.0.0/0"));
    EXPECT_TRUE(now->rawConfig.contains("::/0"));
    EXPECT_FALSE(now->rawConfig.contains("PrivateKey", Qt::CaseInsensitive));
    // Rewriting the saved routes must not start, stop or update a tunnel; the fake records such
    // calls.
    EXPECT_TRUE(tunnels.calls.isEmpty()) << tunnels.calls.join(", ").toStdString();
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
}

TEST_F(HostedRouteSettingsTest, ARouteModeThatCannotBeAppliedIsShownAndTheSettingStays) {
    signIn();
    HostedVM &vm = HostedVM::shared();
    // Id 70000 is above 65535 and so has no node address, which makes the rewrite of the saved
    // profile fail.
    saveHostedProfile(70000, "Far");
    vm.setRouteMode(HostedRouteMode::sshOnly, makeNode(70000, "Far"));
    // The setting is written even though the profile could not follow, so the user's choice is
    // kept and the failure appears as a banner.
    EXPECT_EQ(defaults().value("tovi.hostedRouteMode.70000").toString(), "ssh_only");
    ASSERT_TRUE(vm.errorMsg());
    EXPECT_EQ(vm.bannerError.source, HostedErrorSource::other());
    EXPECT_EQ(logged("[HostedVM] Route mode not applied: "), 1);
}

TEST_F(HostedRouteSettingsTest, WithoutADeviceKeyTheSavedProfileKeepsItsRoutes) {
    // The session is opened with logInForTest instead of signIn. Without a device key the saved
    // configuration stays exactly as it was, and no banner is shown.
    ASSERT_TRUE(logInForTest());
    HostedVM &vm = HostedVM::shared();
    const VPNProfile saved = saveHostedProfile(7, "Box");
    vm.setRouteMode(HostedRouteMode::sshOnly, makeNode(7, "Box"));
    EXPECT_EQ(ProfileStorage::shared().profile(saved.id)->rawConfig, saved.rawConfig);
    EXPECT_FALSE(vm.errorMsg()) << vm.errorMsg().value_or(QString()).toStdString();
}
