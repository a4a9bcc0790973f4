/*
 * Checks how a node's registration is kept: as JSON bytes in the defaults, with a preshared key
 * moved to the keychain and joined again on loading. The tests write records through the real save
 * or as raw bytes, then compare the loaded record, the raw value and the keychain entry. Both
 * parts must appear and disappear together, as a record whose key is gone reads as absent. Pending
 * records live under keys of their own and have their own fate: they survive the removal of
 * registrations, fall to the sign-out clean-up, and are needed to mark a record.
 */
#include "support/ToviTest.h"

#include "nodes/HostedNodeDefaults.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/secrets/SecretBackend.h"
#include "storage/Keychain.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace tovi;
using namespace tovi::test;

namespace {

const QString clientPk = QStringLiteral("kA4NoXX2sQZ0x9jPyTQ1BRhV3v0rn0D9nJcEe1XH1Ew=");
const QString psk = QStringLiteral("cHJlc2hhcmVkLWtleS1wcmVzaGFyZWQta2V5LXByZXM=");
// Ends with a line break inside the peer section, so a test can append a PresharedKey line
// directly.
const QString confNoPsk = QStringLiteral("[Interface]\nAddress = 10.0.7.2/32\n\n[Peer]\n"
                                         "PublicKey = bm9kZS1rZXktYi1ub2RlLWtleS1iLW5vZGUta2V5LWI=\n"
                                         "AllowedIPs = 10.0.7.1/32\nEndpoint = 192.0.2.7:51820\n");

class HostedStoredRegistrationTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
    }
    // The cast holds only while the tests run with the in-memory backend; it gives access to
    // writeStatus, with which a write can be made to fail.
    MemorySecretBackend &secrets() { return static_cast<MemorySecretBackend &>(SecretBackend::shared()); }
    static HostedStoredRegistration record(const QString &conf = confNoPsk, const QString &env = QStringLiteral("PROD")) {
        return {env, clientPk, conf, false};
    }
    // Bypasses the real save, so that a test can place records which saving would not produce.
    void store(qint64 node, const QJsonObject &o) {
        defaults().setValue(hostedRegistrationKey(node), QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    // Shows the record as it lies in the defaults, without the preshared key being put back; a
    // missing or unreadable value gives an empty object.
    QJsonObject storedJson(qint64 node) {
        return QJsonDocument::fromJson(defaults().value(hostedRegistrationKey(node)).toByteArray()).object();
    }
};

TEST_F(HostedStoredRegistrationTest, RecordsAreJSONDataWithEveryKeyRequired) {
    // beFirst is true here, unlike in record(), so the last check of the test shows that the flag
    // is read and not merely defaulted.
    const QJsonObject full{{"env", "PROD"}, {"clientPk", clientPk}, {"conf", confNoPsk}, {"beFirst", true}};
    const auto without = [&](const char *key) {
        QJsonObject o = full;
        o.remove(QLatin1String(key));
        return o;
    };
    const auto with = [&](const char *key, const QJsonValue &v) {
        QJsonObject o = full;
        o.insert(QLatin1String(key), v);
        return o;
    };
    struct Case {
        const char *name;
        // Empty means that nothing is written at all, which is not the same as an unreadable
        // value.
        std::optional<QVariant> stored;
        bool loads;
    };
    // Unknown keys are tolerated, but a missing key or one of the wrong type makes the whole
    // record unusable; nothing is filled in. The text case holds the same JSON as the first one
    // and fails only because it is a string and not a byte array.
    const Case cases[] = {
        {"complete", QJsonDocument(full).toJson(), true},
        {"extra key", QJsonDocument(with("more", 1)).toJson(), true},
        {"without beFirst", QJsonDocument(without("beFirst")).toJson(QJsonDocument::Compact), false},
        {"without env", QJsonDocument(without("env")).toJson(), false},
        {"without conf", QJsonDocument(without("conf")).toJson(), false},
        {"beFirst as text", QJsonDocument(with("beFirst", "true")).toJson(), false},
        {"clientPk as number", QJsonDocument(with("clientPk", 3)).toJson(), false},
        {"stored as text, not data", QString::fromUtf8(QJsonDocument(full).toJson()), false},
        {"not JSON", QByteArray("{\"env\":"), false},
        {"a JSON array", QByteArray("[]"), false},
        {"absent", std::nullopt, false},
    };
    for (const Case &c : cases) {
        // Clears what the previous case left; without it the absent case would still find the
        // array before it.
        defaults().remove(hostedRegistrationKey(7));
        if (c.stored)
            defaults().setValue(hostedRegistrationKey(7), *c.stored);
        const auto loaded = loadStoredRegistration(7, defaults());
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        if (c.stored)
            EXPECT_TRUE(defaults().value(hostedRegistrationKey(7)).isValid()) << c.name << ": a reader never removes";
    }
    store(7, full);
    EXPECT_EQ(loadStoredRegistration(7, defaults()), (HostedStoredRegistration{"PROD", clientPk, confNoPsk, true}));
}

TEST_F(HostedStoredRegistrationTest, SavedRecordReadsBackAsSaved) {
    const HostedStoredRegistration dev = record(confNoPsk, QStringLiteral("DEV"));
    saveStoredRegistration(dev, hostedRegistrationKey(9), defaults());
    EXPECT_EQ(defaults().value(hostedRegistrationKey(9)).typeId(), QMetaType::QByteArray) << "data, not text";
    EXPECT_EQ(loadStoredRegistration(9, defaults()), dev);
    EXPECT_EQ(storedJson(9).value("conf").toString(), confNoPsk) << "a configuration without secrets is kept as is";
    EXPECT_EQ(storedRegistrationEnv(9, defaults()), std::optional<QString>(QStringLiteral("DEV")));
    EXPECT_FALSE(loadStoredRegistration(10, defaults()).has_value());

    // A pending record carries just the environment and the client key, and is as strict as a full
    // one: with clientPk missing it reads as absent.
    HostedStoredRegistrationStore store{defaults()};
    const HostedRegistrationPending pending{QStringLiteral("PROD"), clientPk};
    store.savePending(pending, hostedRegistrationPendingKey(9));
    EXPECT_EQ(store.pending(hostedRegistrationPendingKey(9)), pending);
    defaults().setValue(hostedRegistrationPendingKey(9), QByteArray("{\"env\":\"PROD\"}"));
    EXPECT_FALSE(store.pending(hostedRegistrationPendingKey(9)).has_value()) << "clientPk missing";
}

// The preshared key of a node's configuration stays out of defaults.json.
TEST_F(HostedStoredRegistrationTest, PresharedKeyLivesInTheKeychainAndComesBack) {
    struct Case {
        const char *name;
        QString conf;
    };
    // The rows vary what a parser might normalise: upper and lower case, blanks around the equals
    // sign, CR LF, a missing final line break and a second key. Loading must return the same
    // bytes, so the save has to keep the place and the spelling of each line.
    const Case cases[] = {
        {"one line", confNoPsk + "PresharedKey = " + psk + "\n"},
        {"no blanks, CR LF", QString(confNoPsk).replace("\n", "\r\n") + "presharedkey=" + psk + "\r\n"},
        {"last line without end", confNoPsk + "PresharedKey=  " + psk},
        {"two peers", confNoPsk + "PresharedKey = " + psk + "\n[Peer]\nPresharedKey = " + clientPk + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const HostedStoredRegistration r = record(c.conf);
        saveStoredRegistration(r, hostedRegistrationKey(7), defaults());
        // Only the first key is searched for. The second peer's key has the same text as the
        // record's own clientPk, which is stored in the open.
        const QByteArray raw = defaults().value(hostedRegistrationKey(7)).toByteArray();
        EXPECT_FALSE(raw.contains(psk.toLatin1()));
        EXPECT_TRUE(Keychain::shared().data(QStringLiteral("hosted_registration_psk.7")).has_value());
        EXPECT_EQ(loadStoredRegistration(7, defaults()), r) << "byte for byte";
    }

    // A record whose key cannot be put back is of no use: it reads as absent.
    Keychain::shared().remove(QStringLiteral("hosted_registration_psk.7"));
    EXPECT_FALSE(loadStoredRegistration(7, defaults()).has_value());

    // Saving one without a preshared key drops the old key.
    saveStoredRegistration(record(confNoPsk + "PresharedKey = " + psk + "\n"), hostedRegistrationKey(7), defaults());
    // Overwrites the record saved just before, so the entry checked next was there and had to be
    // removed by this save.
    saveStoredRegistration(record(), hostedRegistrationKey(7), defaults());
    EXPECT_FALSE(Keychain::shared().data(QStringLiteral("hosted_registration_psk.7")).has_value());
    EXPECT_EQ(loadStoredRegistration(7, defaults()), record());
}

TEST_F(HostedStoredRegistrationTest, APresharedKeyThatCannotBeKeptSafeIsNotStored) {
    saveStoredRegistration(record(), hostedRegistrationKey(7), defaults());
    // From here the backend refuses writes, so the preshared key cannot be put away. The save must
    // then leave the defaults alone, as writing the record anyway would either expose the key or
    // lose it.
    secrets().writeStatus = SecretStatus::failed;
    saveStoredRegistration(record(confNoPsk + "PresharedKey = " + psk + "\n"), hostedRegistrationKey(7), defaults());
    secrets().writeStatus.reset();
    EXPECT_EQ(loadStoredRegistration(7, defaults()), record()) << "the earlier record stays";
    EXPECT_FALSE(defaults().value(hostedRegistrationKey(7)).toByteArray().contains(psk.toLatin1()));
}

// Removal by prefix leaves the pending and client key records, and takes
// the preshared keys along; so does the sign-out's clean-up.
TEST_F(HostedStoredRegistrationTest, RemovalTakesTheRecordsAndTheirKeys) {
    // Two nodes, so that removing one can be seen to leave the other alone.
    for (qint64 node : {7, 12}) {
        saveStoredRegistration(record(confNoPsk + "PresharedKey = " + psk + "\n"), hostedRegistrationKey(node), defaults());
        HostedStoredRegistrationStore{defaults()}.savePending({QStringLiteral("PROD"), clientPk},
                                                              hostedRegistrationPendingKey(node));
        defaults().setValue(hostedClientPkKey(node), clientPk);
    }
    removeStoredRegistration(12, defaults());
    EXPECT_FALSE(defaults().value(hostedRegistrationKey(12)).isValid());
    EXPECT_FALSE(Keychain::shared().data(QStringLiteral("hosted_registration_psk.12")).has_value());
    EXPECT_TRUE(loadStoredRegistration(7, defaults()).has_value());

    // Node 12 was removed just above; it is saved again so that the removal of all has two records
    // and two keys to take.
    saveStoredRegistration(record(confNoPsk + "PresharedKey = " + psk + "\n"), hostedRegistrationKey(12), defaults());
    removeAllStoredRegistrations(defaults());
    for (qint64 node : {7, 12}) {
        EXPECT_FALSE(defaults().value(hostedRegistrationKey(node)).isValid());
        EXPECT_FALSE(Keychain::shared().data(QStringLiteral("hosted_registration_psk.%1").arg(node)).has_value());
        // These keys are close relatives of the registration keys, so a removal by too short a
        // prefix would take them as well.
        EXPECT_TRUE(defaults().value(hostedRegistrationPendingKey(node)).isValid());
        EXPECT_TRUE(defaults().value(hostedClientPkKey(node)).isValid());
    }

    // Puts a record and its key back, since the removal above left the clean-up no preshared key
    // to delete.
    saveStoredRegistration(record(confNoPsk + "PresharedKey = " + psk + "\n"), hostedRegistrationKey(7), defaults());
    clearHostedNodeDefaults();
    // Here the pending and client key records go too, unlike with removeAllStoredRegistrations().
    EXPECT_TRUE(defaults().keys(QStringLiteral("tovi.hosted")).isEmpty());
    EXPECT_FALSE(Keychain::shared().data(QStringLiteral("hosted_registration_psk.7")).has_value());
}

TEST_F(HostedStoredRegistrationTest, BackendFirstMarksOnlyAnUnconfirmedFullTunnelMember) {
    struct Case {
        const char *name;
        bool pending;
        bool stored;
        bool fullTunnel;
        bool marked;
    };
    // A record is marked only when all three conditions hold; each further row takes one of them
    // away.
    const Case cases[] = {
        {"pending, stored, full tunnel", true, true, true, true},
        {"split tunnel", true, true, false, false},
        {"no pending record", false, true, true, false},
        {"pending but nothing stored", true, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defaults().remove(hostedRegistrationKey(7));
        defaults().remove(hostedRegistrationPendingKey(7));
        HostedStoredRegistrationStore store{defaults()};
        // Environment and client key differ from those of the stored record, and the first row is
        // still marked: the pending record counts by being there, not by matching.
        if (c.pending)
            store.savePending({QStringLiteral("DEV"), QStringLiteral("other")}, hostedRegistrationPendingKey(7));
        if (c.stored)
            saveStoredRegistration(record(confNoPsk + "PresharedKey = " + psk + "\n"), hostedRegistrationKey(7), defaults());
        EXPECT_EQ(store.markBackendFirst(7, c.fullTunnel), c.marked);
        const auto after = loadStoredRegistration(7, defaults());
        EXPECT_EQ(after.has_value(), c.stored) << "nothing written without a record";
        if (after) {
            EXPECT_EQ(after->beFirst, c.marked);
            // Marking writes the record again, and the preshared key has to survive that round
            // through the keychain.
            EXPECT_EQ(after->conf, confNoPsk + "PresharedKey = " + psk + "\n");
        }
        EXPECT_EQ(store.pending(hostedRegistrationPendingKey(7)).has_value(), c.pending) << "the pending record stays";
    }
}

// The name is worked out from the server setting at the time of the call, so the same call gives
// PROD before the switch and DEV after it.
TEST_F(HostedStoredRegistrationTest, EnvironmentFollowsTheServerSwitch) {
    EXPECT_EQ(hostedRegistrationEnv(), QStringLiteral("PROD"));
    ToviAPI::shared().setUseDevServer(true);
    EXPECT_EQ(hostedRegistrationEnv(), QStringLiteral("DEV"));
}

} // namespace
