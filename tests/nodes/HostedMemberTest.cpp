/*
 * Checks two small value types with tables of cases. HostedMemberEligibility maps a member's id to
 * the key it was admitted under; admit() fills the map, and isAdmitted() compares an entry with
 * the key held now. HostedLegacyRouteTracker decides from two flags, and then from the text of a
 * stored configuration, whether a restart is needed to gain the IPv6 default route. Neither test
 * group needs the clock or a fixture.
 */
#include "support/ToviTest.h"

#include "nodes/HostedMember.h"

using namespace tovi;
using namespace tovi::test;

namespace {

const QString keyA = QStringLiteral("kA4NoXX2sQZ0x9jPyTQ1BRhV3v0rn0D9nJcEe1XH1Ew=");
const QString keyB = QStringLiteral("bm9kZS1rZXktYi1ub2RlLWtleS1iLW5vZGUta2V5LWI=");

// admit() returns true when the member must register again, so false is the success value. It
// succeeds only if both keys are present, not empty and equal, with letter case counting.
TEST(HostedMemberEligibility, AdmitsOnlyUnderTheCurrentDeviceKey) {
    struct Case {
        const char *name;
        std::optional<QString> registered;
        std::optional<QString> device;
        bool mustRegisterAgain;
    };
    const Case cases[] = {
        {"equal keys", keyA, keyA, false},
        {"different keys", keyA, keyB, true},
        {"empty registered key", QString(), QString(), true},
        {"no registered key", std::nullopt, keyA, true},
        {"no device key", keyA, std::nullopt, true},
        {"neither", std::nullopt, std::nullopt, true},
        {"same text but another case", keyA, keyA.toLower(), true},
    };
    const QUuid id = QUuid::createUuid();
    for (const Case &c : cases) {
        // An earlier admission under key B stays unless this one succeeds.
        HostedMemberEligibility e;
        // Starting from key B shows both outcomes: success replaces the entry with key A, and
        // failure leaves key B in place. The size stays 1 either way.
        e.admittedKeys.insert(id, keyB);
        EXPECT_EQ(e.admit(id, c.registered, c.device), c.mustRegisterAgain) << c.name;
        // The registered key is read only in rows that succeed, and those have one, so the empty
        // optionals are not dereferenced.
        EXPECT_EQ(e.admittedKeys.value(id), c.mustRegisterAgain ? keyB : *c.registered) << c.name;
        EXPECT_EQ(e.admittedKeys.size(), 1) << c.name;
    }
}

TEST(HostedMemberEligibility, CountsAMemberOnlyWithThePresentKey) {
    const QUuid member = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    HostedMemberEligibility e;
    EXPECT_FALSE(e.isAdmitted(member, keyA)) << "empty map";
    ASSERT_FALSE(e.admit(member, keyA, keyA));
    // Written straight into the map because admit() refuses an empty key. It lets the table below
    // show that an empty entry does not match an empty key, although the two are equal.
    e.admittedKeys.insert(other, QString());

    struct Case {
        const char *name;
        QUuid id;
        std::optional<QString> key;
        bool admitted;
    };
    const Case cases[] = {
        {"its key", member, keyA, true},
        {"no key", member, std::nullopt, false},
        {"another key", member, keyB, false},
        {"an empty entry, an empty key", other, QString(), false},
        {"no entry", QUuid::createUuid(), keyA, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(e.isAdmitted(c.id, c.key), c.admitted) << c.name;

    e.remove(member);
    EXPECT_FALSE(e.isAdmitted(member, keyA)) << "after removal";
    e.remove(member); // removing twice is harmless
    // The entry left is the one for the other member, so removal touches just the id it is given.
    EXPECT_EQ(e.admittedKeys.size(), 1);
}

TEST(HostedMemberEligibility, EqualWhenTheMapsAre) {
    const QUuid id = QUuid::createUuid();
    HostedMemberEligibility a, b;
    EXPECT_EQ(a, b);
    a.admit(id, keyA, keyA);
    EXPECT_NE(a, b);
    // One map was filled through admit() and the other by hand; equality looks at the content and
    // not at how it got there.
    b.admittedKeys.insert(id, keyA);
    EXPECT_EQ(a, b);
}

TEST(HostedLegacyRouteTracker, RestartsAStoredConfigurationWithoutTheIPv6DefaultRoute) {
    struct Case {
        const char *name;
        std::optional<QString> config;
        bool restart;
    };
    // Ends with a line break, so the text each row adds starts a line of its own.
    const QString head = QStringLiteral("[Interface]\nAddress = 10.0.1.2/32\n[Peer]\n");
    const Case cases[] = {
        {"v4 default among others", head + "AllowedIPs = 10.0.0.0/8, 0.0.0.0/0\n", true},
        {"no blanks, lower case key", head + "allowedips=0.0.0.0/0", true},
        {"CR LF line ends", head + "AllowedIPs = 0.0.0.0/0\r\nEndpoint = 192.0.2.1:51820\r\n", true},
        {"both default routes", head + "AllowedIPs = 0.0.0.0/0, ::/0\n", false},
        {"split default routes", head + "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n", false},
        {"behind a comment sign", head + "# AllowedIPs = 0.0.0.0/0\n", false},
        {"empty pieces dropped", head + "AllowedIPs = ,0.0.0.0/0 ,, ::/0,\n", false},
        {"key with blanks around", head + "  AllowedIPs\t= 0.0.0.0/0\n", true},
        {"outside any section", QStringLiteral("AllowedIPs = 0.0.0.0/0"), true},
        {"any line decides", head + "AllowedIPs = 0.0.0.0/0, ::/0\n[Peer]\nAllowedIPs = 0.0.0.0/0\n", true},
        {"no AllowedIPs line", head + "PublicKey = x\n", false},
        {"a line without '='", head + "AllowedIPs 0.0.0.0/0\n", false},
        {"a longer key", head + "AllowedIPsX = 0.0.0.0/0\n", false},
        {"empty text", QString(), false},
        {"absent", std::nullopt, false},
    };
    // A default-made tracker has no flag that settles the matter, so the text alone decides here.
    for (const Case &c : cases)
        EXPECT_EQ(HostedLegacyRouteTracker{}.needsRouteRestart(c.config), c.restart) << c.name;
}

// The flags are asked in a fixed order: migrated gives false even when a restart is pending, then
// restartPending gives true even without a configuration, and only with both unset is the text
// read.
TEST(HostedLegacyRouteTracker, FlagsDecideBeforeTheText) {
    const std::optional<QString> legacy = QStringLiteral("[Peer]\nAllowedIPs = 0.0.0.0/0\n");
    const std::optional<QString> current = QStringLiteral("[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n");
    struct Case {
        bool restartPending;
        bool migrated;
        std::optional<QString> config;
        bool restart;
    };
    const Case cases[] = {
        {false, true, legacy, false},       {true, true, legacy, false}, {true, false, current, true},
        {true, false, std::nullopt, true},  {false, false, current, false},
    };
    for (const Case &c : cases) {
        // The braces fill the members by position, restartPending first and migrated second;
        // swapping them would reverse the meaning of the rows.
        const HostedLegacyRouteTracker t{c.restartPending, c.migrated};
        EXPECT_EQ(t.needsRouteRestart(c.config), c.restart)
            << "pending=" << c.restartPending << " migrated=" << c.migrated;
    }
    EXPECT_EQ((HostedLegacyRouteTracker{true, false}), (HostedLegacyRouteTracker{true, false}));
    EXPECT_NE((HostedLegacyRouteTracker{true, false}), (HostedLegacyRouteTracker{false, false}));
}

} // namespace
