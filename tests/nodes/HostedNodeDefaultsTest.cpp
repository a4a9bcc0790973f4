/*
 * Checks how per-node settings are read from and cleared out of the defaults store. The set of
 * node ids needing a peer sync is read back from one stored array, while other settings have one
 * key per node, ending in the node id. clearHostedNodeDefaults() removes both kinds and announces
 * a change only if the set had something to clear.
 */
#include "support/ToviTest.h"

#include "nodes/HostedNodeDefaults.h"

using namespace tovi;
using namespace tovi::test;

namespace {

class HostedNodeDefaultsTest : public ToviTest {};

// Reading is all or nothing: one element that is not an integer empties the whole result, so {1,
// "2"} gives no ids rather than just 1. Integers of either width are accepted.
TEST_F(HostedNodeDefaultsTest, StoredSetReadsAsIntegersOrNothing) {
    struct Case {
        const char *name;
        std::optional<QVariant> stored;
        QSet<qint64> expected;
    };
    const Case cases[] = {
        {"absent", std::nullopt, {}},
        {"empty array", QVariantList{}, {}},
        {"not an array", QVariant(QStringLiteral("3")), {}},
        {"integers, duplicates collapse", QVariantList{qint64(4), 2, qint64(4)}, {2, 4}},
        {"a text among integers", QVariantList{qint64(1), QStringLiteral("2")}, {}},
        {"a fractional number", QVariantList{qint64(1), 2.5}, {}},
        {"a nested array", QVariantList{qint64(1), QVariantList{qint64(2)}}, {}},
    };
    for (const Case &c : cases) {
        // Without this, a row that stores nothing would read the value left by the row before it.
        defaults().remove(HostedNodeDefaults::peerSyncNeededKey);
        if (c.stored)
            defaults().setValue(HostedNodeDefaults::peerSyncNeededKey, *c.stored);
        EXPECT_EQ(HostedNodeDefaults::loadPeerSyncNeededNodeIds(), c.expected) << c.name;
    }
}

// Node ids are 64-bit: ids of 2^31 and above keep their own entries and
// never stand for the id their low bits spell.
TEST_F(HostedNodeDefaultsTest, NodeIdsBeyondThirtyTwoBitsKeepTheirOwnEntries) {
    // The shifts are done on qint64 because 1 << 31 does not fit a 32-bit int. The second id is
    // 4294967303, which would become 7 if cut to 32 bits.
    const qint64 big = qint64(1) << 31, bigger = (qint64(1) << 32) + 7;
    HostedNodeDefaults &d = HostedNodeDefaults::shared();
    d.setPeerSyncNeeded(true, big);
    d.setPeerSyncNeeded(true, bigger);
    EXPECT_EQ(HostedNodeDefaults::loadPeerSyncNeededNodeIds(), (QSet<qint64>{big, bigger}));
    d.setPeerSyncNeeded(true, 7); // bigger's low 32 bits
    // If ids were cut to 32 bits, this would remove the entry for 7 that was just added.
    d.setPeerSyncNeeded(false, bigger);
    EXPECT_EQ(HostedNodeDefaults::loadPeerSyncNeededNodeIds(), (QSet<qint64>{big, 7}));

    defaults().setValue("tovi.hostedRouteMode." + QString::number(bigger), QStringLiteral("ssh_only"));
    clearHostedNodeDefaults();
    EXPECT_FALSE(defaults().value("tovi.hostedRouteMode." + QString::number(bigger)).isValid());
    EXPECT_TRUE(HostedNodeDefaults::loadPeerSyncNeededNodeIds().isEmpty());
}

TEST_F(HostedNodeDefaultsTest, ClearingRemovesOnlyThePerNodeKeys) {
    const QStringList removed = {"tovi.hostedRouteMode.7",    "tovi.hostedCustomPorts.7",
                                 "tovi.nodeActivity.7",       "tovi.hostedClientPk.7",
                                 "tovi.hostedRegistration.7", "tovi.hostedRegistrationPending.7",
                                 "tovi.hostedRouteMode.12"};
    // These come close to the removed keys: one has the prefix without the dot and id, another has
    // the whole key but not at the start. A loose prefix or substring match would delete them.
    const QStringList kept = {"tovi.lastConnProfileId", "tovi.hostedRouteModeX", "x.tovi.hostedRouteMode.7"};
    for (const QString &k : removed + kept)
        defaults().setValue(k, QStringLiteral("v"));
    HostedNodeDefaults::shared().setPeerSyncNeeded(true, 7);
    // Counting begins after the setup above, so the single change expected below comes from the
    // clearing alone.
    int changes = 0;
    QObject::connect(&HostedNodeDefaults::shared(), &HostedNodeDefaults::hostedPeerSyncNeededDidChange,
                     [&] { ++changes; });

    clearHostedNodeDefaults();
    for (const QString &k : removed)
        EXPECT_FALSE(defaults().value(k).isValid()) << k.toStdString();
    for (const QString &k : kept)
        EXPECT_TRUE(defaults().value(k).isValid()) << k.toStdString();
    EXPECT_FALSE(defaults().value(HostedNodeDefaults::peerSyncNeededKey).isValid());
    EXPECT_EQ(changes, 1);

    // Nothing left to clear: nothing is announced.
    clearHostedNodeDefaults();
    EXPECT_EQ(changes, 1);
}

} // namespace
