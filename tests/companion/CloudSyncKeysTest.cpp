// Which settings and secrets cloud sync carries.
#include "companion/services/CloudSyncKeys.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

// Checks the rules that decide which settings and secrets leave the device, and the helpers around
// them. A key is either synced under its fixed name or scoped, meaning a prefix followed by a
// profile or node id that must be among those passed in. The key table tests that rule on single
// names, the filter tests apply it to whole maps, and the last test covers the list of differing
// keys. kProfile and the nodes 7 and -3 are the known ids; kOther stands for a profile that is not
// known.
const QString kProfile = QStringLiteral("0B6F3A3E-6C1D-4C7A-9E55-2F0A1B2C3D4E");
const QUuid kProfileId = QUuid::fromString(kProfile);
const QString kOther = QStringLiteral("11111111-2222-3333-4444-555555555555");

const QSet<QUuid> kProfiles{kProfileId};
const QSet<qint64> kNodes{7, -3};

// scoped has three outcomes: no value when the key lacks a scoped prefix, false when the prefix
// fits but the id is malformed or unknown, true when the id is known.
struct KeyCase {
    const char *key;
    std::optional<bool> scoped;
    bool synced;
};

class SyncKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(SyncKeyTest, ScopedAndSynced) {
    const KeyCase &c = GetParam();
    // The replacement is case-sensitive, so <P> and <p> give the same id in upper and lower case,
    // and <Q> the unknown one.
    const QString key = QString::fromUtf8(c.key).replace(QStringLiteral("<P>"), kProfile)
                            .replace(QStringLiteral("<p>"), kProfile.toLower())
                            .replace(QStringLiteral("<Q>"), kOther);
    EXPECT_EQ(isScopedSyncKey(key, kProfiles, kNodes), c.scoped) << c.key;
    EXPECT_EQ(isSyncedDefaultsKey(key, kProfiles, kNodes), c.synced) << c.key;
}

// Node ids are compared as numbers: "+7" and "07" both match node 7, while "7a" and " 7" do not
// parse. 9223372036854775808 is one above the 64-bit maximum and must not wrap to another id.
// Profile ids are stricter than QUuid, which would accept the braces.
INSTANTIATE_TEST_SUITE_P(
    Keys, SyncKeyTest,
    testing::Values(
        KeyCase{"tovi.profiles", std::nullopt, true}, KeyCase{"autoCheckUpdates", std::nullopt, true},
        KeyCase{"autoCheckUpdatesX", std::nullopt, false}, KeyCase{"tovi.profilesX", std::nullopt, false},
        KeyCase{"someOtherSetting", std::nullopt, false},
        KeyCase{"vpn_username_<P>", true, true}, KeyCase{"vpn_username_<p>", true, true},
        KeyCase{"vpn_auto_submit_<P>", true, true}, KeyCase{"vpn_username_<Q>", false, false},
        KeyCase{"vpn_username_", false, false}, KeyCase{"vpn_username_{<P>}", false, false},
        KeyCase{"vpn_username<P>", std::nullopt, false}, KeyCase{"vpn_username", std::nullopt, false},
        KeyCase{"tovi.hostedRouteMode.7", true, true}, KeyCase{"tovi.hostedCustomPorts.+7", true, true},
        KeyCase{"tovi.hostedCustomPorts.07", true, true}, KeyCase{"tovi.hostedCustomPorts.-3", true, true},
        KeyCase{"tovi.hostedCustomPorts.8", false, false}, KeyCase{"tovi.hostedCustomPorts.", false, false},
        KeyCase{"tovi.hostedCustomPorts.7a", false, false}, KeyCase{"tovi.hostedCustomPorts. 7", false, false},
        KeyCase{"tovi.hostedRouteMode.9223372036854775808", false, false},
        KeyCase{"tovi.hostedRouteModeX7", std::nullopt, false}, KeyCase{"tovi.hostedRouteMode", std::nullopt, false}),
    tovi::test::CaseNameFrom<&KeyCase::key>());

TEST(ParseDecimalInt64, AcceptsSignedDigitsWithinRange) {
    struct Case {
        const char *text;
        std::optional<qint64> value;
    };
    // Both ends of the range parse and their neighbours one step outside do not. A sign needs at
    // least one digit after it, and spaces are not trimmed.
    const Case cases[] = {{"+5", 5},
                          {"-3", -3},
                          {"0", 0},
                          {"007", 7},
                          {"9223372036854775807", std::numeric_limits<qint64>::max()},
                          {"-9223372036854775808", std::numeric_limits<qint64>::min()},
                          {"9223372036854775808", std::nullopt},
                          {"-9223372036854775809", std::nullopt},
                          {"99999999999999999999", std::nullopt},
                          {"5x", std::nullopt},
                          {"", std::nullopt},
                          {"+", std::nullopt},
                          {"-", std::nullopt},
                          {" 5", std::nullopt},
                          {"5 ", std::nullopt},
                          {"+-5", std::nullopt}};
    for (const Case &c : cases)
        EXPECT_EQ(parseDecimalInt64(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(FilterSynced, DefaultsKeepOnlySyncedEntriesUnchanged) {
    const QVariantMap in{{"tovi.profiles", QByteArray("p")},
                         {"autoCheckUpdates", true},
                         {"vpn_username_" + kProfile, "alice"},
                         {"vpn_username_" + kOther, "bob"},
                         {"tovi.hostedRouteMode.7", "all"},
                         {"tovi.hostedRouteMode.8", "split"},
                         {"windowGeometry", QByteArray("g")}};
    // The unknown profile, node 8 and the window geometry drop out; what stays keeps its value and
    // type.
    const QVariantMap want{{"tovi.profiles", QByteArray("p")},
                           {"autoCheckUpdates", true},
                           {"vpn_username_" + kProfile, "alice"},
                           {"tovi.hostedRouteMode.7", "all"}};
    EXPECT_EQ(filterSyncedDefaults(in, kProfiles, kNodes), want);
}

TEST(FilterSynced, KeychainKeepsSecretsOfGivenProfilesOnly) {
    const QMap<QString, QByteArray> in{{"profile_secret_v1_" + kProfile, "s"},
                                       {"vpn_pin_" + kProfile.toLower(), "1234"},
                                       {"vpn_pin_" + kOther, "9"},
                                       {"profile_secret_v1_", "x"},
                                       {"cloud.sync.base.a.b", "{}"},
                                       {"hosted_wg_private_key_v2.v", "k"}};
    // The lower-case id matches and the entry keeps its own spelling. The sync baseline and the
    // hosted key are secrets too, but stay on the device.
    const QMap<QString, QByteArray> want{{"profile_secret_v1_" + kProfile, "s"},
                                         {"vpn_pin_" + kProfile.toLower(), "1234"}};
    EXPECT_EQ(filterSyncedKeychain(in, kProfiles), want);
}

TEST(DifferingKeys, ListsSortedDifferencesUpToTheLimit) {
    using M = QMap<QString, QByteArray>;
    EXPECT_TRUE(differingKeys(M{{"a", "1"}, {"b", "2"}}, M{{"a", "1"}, {"b", "2"}}, 20).isEmpty());
    EXPECT_EQ(differingKeys(M{{"a", "1"}}, M{{"b", "1"}}, 20), QStringList({"a", "b"}));
    EXPECT_EQ(differingKeys(M{{"a", "1"}, {"c", "x"}}, M{{"a", "2"}, {"c", "x"}}, 20), QStringList({"a"}));
    // An empty value differs from an absent one.
    EXPECT_EQ(differingKeys(M{{"a", ""}}, M{}, 20), QStringList({"a"}));
    // A limit of zero or less gives an empty list although the maps differ.
    EXPECT_TRUE(differingKeys(M{{"a", "1"}}, M{}, -1).isEmpty());
    EXPECT_TRUE(differingKeys(M{{"a", "1"}}, M{}, 0).isEmpty());

    M a, b;
    QStringList all;
    for (int i = 0; i < 25; ++i) {
        // Keys are made in descending order, k24 down to k00, and two digits make text order equal
        // number order.
        const QString key = QStringLiteral("k%1").arg(24 - i, 2, 10, QChar(u'0'));
        all << key;
        (i % 2 ? a : b).insert(key, "v");
    }
    // Each key went into just one map, so all 25 differ. The result must be the first 20 in sorted
    // order, k00 to k19, not the first 20 found.
    all.sort();
    EXPECT_EQ(differingKeys(a, b, 20), all.mid(0, 20));
}

} // namespace
} // namespace tovi
