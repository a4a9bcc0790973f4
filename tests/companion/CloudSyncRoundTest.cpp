// One sync round against the data file: the decisions, the compare-and-swap
// loop, the apply, and the faults that must not lose local data.
#include "CloudSyncTest.h"

#include "app/AppState.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "vpn/NEPreferenceGate.h"

namespace tovi::test {
namespace {

using Snapshot = ToviCloudState::Snapshot;
using Payload = ToviCloudState::Payload;
using APIError = QVAPI::APIError;

// Runs sync rounds against a fake data file and checks both sides afterwards. A typical test sets
// up local data, calls startAndSync() so that device and file agree, writes a new snapshot as if
// from another device, and calls round(). What the round does depends on the local version, the
// dirty flag and the baseline, which is the payload both sides last agreed on. Faults are injected
// through queued replies, the beforeSet hook that runs ahead of a write, and a secret store that
// can be told to fail. After a fault, the version, the baseline and the local data must still fit
// together.
class CloudSyncRoundTest : public CloudSyncTest {
protected:
    // Tells a missing key from a stored false: EXPECT_FALSE(setting(key)) checks that the key is
    // absent, whatever value it had.
    std::optional<QVariant> setting(const QString &key) {
        const QVariant v = defaults().value(key);
        return v.isValid() ? std::optional(v) : std::nullopt;
    }
};

TEST_F(CloudSyncRoundTest, FirstSyncAgainstAnEmptyFileUploadsVersionOneOrTheLocalVersion) {
    // No stored version and version 1 both upload as 1; a stored 5 is kept, so the file never
    // starts below what the device already counted.
    for (qint64 stored : {0, 1, 5}) {
        SCOPED_TRACE(stored);
        file->data.clear();
        // Forgets the version and baseline of the previous pass, so each pass is a first sync.
        // Profiles do pile up, which is why the payload is compared with the collected one and not
        // with p alone.
        cloud().clearScopeState(scope());
        if (stored)
            cloud().setLocalVersion(stored);
        const VPNProfile p = addProfile(QStringLiteral("p") + QString::number(stored));
        startAndSync();
        const auto written = file->read();
        ASSERT_TRUE(written);
        EXPECT_EQ(written->version, stored >= 2 ? stored : 1);
        EXPECT_EQ(written->payload, ToviCloudState::collectLocalPayload());
        EXPECT_FALSE(cloud().isDirty());
        // The baseline moves to the payload that was written, which is what later rounds compare
        // against.
        EXPECT_EQ(cloud().loadBaseline(true), written->payload);
        EXPECT_TRUE(logged("[ToviCloudState] QV AppData sync completed v" + QString::number(written->version)));
        cloud().stop();
    }
}

TEST_F(CloudSyncRoundTest, ANewDeviceMergesWithTheFileOfAnother) {
    const VPNProfile here = addProfile(QStringLiteral("here"));
    defaults().setValue(QStringLiteral("autoCheckUpdates"), false);
    const VPNProfile there = makeProfile(QStringLiteral("there"));
    file->write(snapshot(4, {there}, {{"autoCheckUpdates", wrapped(true)}}));
    cloud().start();
    EXPECT_EQ(cloud().localVersion(), 1);
    EXPECT_TRUE(cloud().isDirty());
    advance(0);
    settle();

    const auto written = file->read();
    ASSERT_TRUE(written);
    // The file had version 4 and the device 1. A merge has to be newer than both, so it is written
    // as 4 + 1 = 5.
    EXPECT_EQ(written->version, 5);
    const auto profiles = ToviCloudProfileCodec::decodeProfiles(written->payload.defaults["tovi.profiles"]);
    // Without a common baseline, a profile missing on one side counts as added on the other, not
    // as deleted, so both survive.
    EXPECT_EQ(profiles, (QList<VPNProfile>{here, there}));
    EXPECT_EQ(written->payload.defaults["autoCheckUpdates"], wrapped(false)); // both sides added: local wins
    EXPECT_EQ(storage().profiles(), (QList<VPNProfile>{here, there}));
    EXPECT_EQ(cloud().localVersion(), 5);
    EXPECT_FALSE(cloud().isDirty());
}

TEST_F(CloudSyncRoundTest, TwoDevicesConverge) {
    // This device uploads; "the other" reads that file, adds a profile and
    // a setting, and writes; this device takes both.
    const VPNProfile mine = addProfile(QStringLiteral("mine"));
    startAndSync();
    auto other = *file->read();
    const VPNProfile theirs = makeProfile(QStringLiteral("theirs"));
    auto list = ToviCloudProfileCodec::decodeProfiles(other.payload.defaults["tovi.profiles"]);
    list << theirs;
    other.payload.defaults["tovi.profiles"] = wrappedProfiles(list);
    // This name is in scope only through the profile that arrives in the same file, so the apply
    // has to judge settings by the incoming list.
    other.payload.defaults["vpn_username_" + uuidText(theirs.id)] = wrapped(QStringLiteral("carol"));
    other.version += 1;
    file->write(other);

    ASSERT_TRUE(round());
    EXPECT_EQ(storage().profiles(), (QList<VPNProfile>{mine, theirs}));
    EXPECT_EQ(setting("vpn_username_" + uuidText(theirs.id)), QVariant(QStringLiteral("carol")));
    // The collected payload must equal the normalized file, or the device would take the
    // difference for a local edit and upload again.
    EXPECT_EQ(ToviCloudState::collectLocalPayload(), ToviCloudState::normalizePayload(other.payload));
    EXPECT_EQ(cloud().localVersion(), other.version);

    // Nothing left to do: no write.
    const int writes = file->writes;
    ASSERT_TRUE(round());
    // Same version and same payload on both sides end the round after the read.
    EXPECT_EQ(file->writes, writes);
    EXPECT_TRUE(logged("[ToviCloudState] Applied QV AppData v" + QString::number(other.version)));
}

TEST_F(CloudSyncRoundTest, SameVersionDifferentPayloadTheFileWins) {
    addProfile(QStringLiteral("local"));
    startAndSync();
    const VPNProfile remote = makeProfile(QStringLiteral("remote"));
    // The version stays the same while the content changes. The device has no edits of its own, so
    // it takes the file's content and writes nothing.
    file->write(snapshot(cloud().localVersion(), {remote}));
    const int writes = file->writes;
    ASSERT_TRUE(round());
    EXPECT_EQ(storage().profiles(), QList<VPNProfile>{remote});
    EXPECT_EQ(file->writes, writes);
}

TEST_F(CloudSyncRoundTest, ThreeConflictsEndInARetry) {
    addProfile(QStringLiteral("p"));
    // Four refusals cover the first write and its three retries.
    for (int i = 0; i < 4; ++i)
        file->setReplies << APIError{APIError::Kind::server, 0, QStringLiteral("file_ver_conflict")};
    cloud().start();
    advance(0);
    settle();
    // Waits of 200, 400 and 800 ms between the writes.
    for (double wait : {0.2, 0.4, 0.8}) {
        // Each wait leads to another read and another write, so by the end there are four of both.
        // The fourth conflict ends the round.
        advance(wait);
        settle();
    }
    EXPECT_EQ(count("app_set_data"), 4);
    EXPECT_EQ(count("app_get_data"), 4);
    EXPECT_EQ(loggedCount("[ToviCloudState] AppData CAS conflict; rereading and merging"), 4);
    EXPECT_TRUE(logged("[ToviCloudState] AppData CAS conflicts exceeded retry limit"));
    EXPECT_TRUE(logged("[ToviCloudState] Sync failed; retrying in 5s"));
    EXPECT_TRUE(cloud().isDirty());
    EXPECT_EQ(cloud().retryAttempt(), 1);
    // Giving up counts as one failed round. The queued conflicts are used up, so the retry after 5
    // s uploads the data, which had stayed dirty until then.
    advance(5);
    settle();
    ASSERT_TRUE(file->read());
    EXPECT_FALSE(cloud().isDirty());
    EXPECT_EQ(cloud().retryAttempt(), 0);
}

TEST_F(CloudSyncRoundTest, AnotherDeviceWritingBetweenReadAndWriteIsMergedIn) {
    const VPNProfile mine = addProfile(QStringLiteral("mine"));
    const VPNProfile theirs = makeProfile(QStringLiteral("theirs"));
    // The hook fires after the round has read the empty file, so the write is based on an outdated
    // read and is refused. 200 ms later the round reads version 3, merges and writes version 4.
    file->beforeSet = [&] { file->write(snapshot(3, {theirs})); };
    cloud().start();
    advance(0);
    settle();
    advance(0.2);
    settle();
    const auto written = file->read();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->version, 4);
    EXPECT_EQ(ToviCloudProfileCodec::decodeProfiles(written->payload.defaults["tovi.profiles"]),
              (QList<VPNProfile>{mine, theirs}));
    EXPECT_EQ(storage().profiles(), (QList<VPNProfile>{mine, theirs}));
    EXPECT_FALSE(cloud().isDirty());
}

TEST_F(CloudSyncRoundTest, ADeletionElsewhereRemovesProfileSecretsSettingsAndConfiguration) {
    auto &vpn = static_cast<FakeVpnPreferences &>(
        SharedInstances::install<VpnPreferences>(std::make_unique<FakeVpnPreferences>()));
    ToviCloudState::Deps deps = file->deps();
    // Only the clean-up is taken from the real dependencies; it then works on the fake VPN
    // preferences installed above. The others remain those of the fake file.
    deps.cleanupRemovedProfile = ToviCloudState::Deps::system().cleanupRemovedProfile;
    cloud().setDeps(deps);

    const VPNProfile gone = addProfile(QStringLiteral("gone"), 7);
    const VPNProfile goneToo = addProfile(QStringLiteral("gone too"));
    const VPNProfile kept = addProfile(QStringLiteral("kept"));
    const VPNProfile foreign = addProfile(QStringLiteral("foreign"), 7);
    auto owners = storage().readOwnerMap();
    // foreign shares node 7 with gone but belongs to vault V2. The owner has to be set before the
    // first sync, or foreign would be uploaded as this vault's profile.
    owners.insert(uuidText(foreign.id), QStringLiteral("V2"));
    storage().writeOwnerMap(owners);
    defaults().setValue("vpn_username_" + uuidText(gone.id), QStringLiteral("u"));
    defaults().setValue("vpn_username_" + uuidText(foreign.id), QStringLiteral("f"));
    defaults().setValue(QStringLiteral("tovi.hostedRouteMode.7"), QStringLiteral("ssh_only"));
    ASSERT_TRUE(keychain().set("1111", ProfileSecretStore::pinKey(gone.id)));
    ASSERT_TRUE(keychain().set("2222", ProfileSecretStore::pinKey(foreign.id)));
    TunnelConfiguration config;
    TunnelProviderProtocol protocol;
    // Only an ordinary profile has a configuration of its own; a hosted one
    // is a member of the shared tunnel.
    protocol.providerConfiguration = {{"profileId", uuidText(goneToo.id)}};
    config.protocol = protocol;
    vpn.addConfiguration(config);

    startAndSync();
    // Taken before the deletion, because the clean-up is expected to raise the number.
    const quint64 genBefore = NEPreferenceGate::shared().profileGen(gone.id);
    auto now = *file->read();
    // gone and goneToo are in the baseline but not in this list, which makes them deletions.
    // foreign is not listed either, but it was not part of this vault's payload, so it stays.
    file->write(snapshot(now.version + 1, {kept}));
    ASSERT_TRUE(round());
    // The clean-up goes on after the round has returned; its effects are checked after this.
    settle();

    EXPECT_EQ(storage().profiles(), (QList<VPNProfile>{foreign, kept}));
    EXPECT_TRUE(keychain().isMissing(ProfileSecretStore::pinKey(gone.id)));
    EXPECT_EQ(keychain().data(ProfileSecretStore::pinKey(foreign.id)), "2222");
    EXPECT_FALSE(setting("vpn_username_" + uuidText(gone.id)));
    EXPECT_TRUE(setting("vpn_username_" + uuidText(foreign.id)));
    EXPECT_TRUE(setting(QStringLiteral("tovi.hostedRouteMode.7"))); // another vault's node 7
    EXPECT_GT(NEPreferenceGate::shared().profileGen(gone.id), genBefore);
    EXPECT_TRUE(HostedSharedCoordinator::shared().deleted.contains(gone.id));
    // goneToo had the one stored configuration, matched through its profileId.
    EXPECT_TRUE(vpn.stored().isEmpty());
}

TEST_F(CloudSyncRoundTest, AFailedCleanUpShowsTheConnectionError) {
    const VPNProfile gone = addProfile(QStringLiteral("gone"));
    file->cleanupSucceeds = false;
    startAndSync();
    file->write(snapshot(cloud().localVersion() + 1, {}));
    // The round succeeds although the clean-up fails: the deletion is already applied, and the
    // leftover configuration is reported as a connection error instead.
    ASSERT_TRUE(round());
    settle();
    EXPECT_EQ(file->cleanedUp, QList<QUuid>{gone.id});
    EXPECT_EQ(file->vpnErrors, QStringList{"Failed to remove VPN configuration"});
    EXPECT_TRUE(logged("[ToviCloudState] Failed to remove VPN configuration of a profile deleted on another device"));
}

TEST_F(CloudSyncRoundTest, AProfileBackBeforeItsCleanUpFinishedIsARestore) {
    const VPNProfile p = makeProfile(QStringLiteral("p"));
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    // Leaves the profile marked as deleted with its clean-up still open, as if the deletion had
    // just happened.
    const qint64 generation = coordinator.markDeleted(p.id);
    file->write(snapshot(3, {p}));
    startAndSync();
    // The clean-up still running for that deletion releases the profile when it ends.
    EXPECT_TRUE(coordinator.restoreRequested.contains(p.id));
    // Ending the clean-up with the generation it was started for honours the restore request and
    // lifts the mark; that generation stays current.
    coordinator.finishCleanup(p.id, int(generation), true);
    EXPECT_FALSE(coordinator.deleted.contains(p.id));
    EXPECT_TRUE(coordinator.isCurrent(p.id, int(generation)));

    // A finished clean-up of the current deletion: the mark simply goes.
    const qint64 again = coordinator.markDeleted(p.id);
    // This time the clean-up ends before the profile comes back, so no request is open and the
    // mark stays until the round lifts it.
    coordinator.finishCleanup(p.id, again, true);
    file->write(snapshot(4, {p}));
    ASSERT_TRUE(round());
    EXPECT_FALSE(coordinator.deleted.contains(p.id));
    // Lifting the mark leaves the generation number as it was.
    EXPECT_EQ(coordinator.generations.value(p.id), again);
}

// An edit the debounce has not reported yet, on a clean device whose version
// equals the file's: the file must not be applied over it.
TEST_F(CloudSyncRoundTest, AnEditJustBeforeTheRoundDecidesIsKept) {
    addProfile(QStringLiteral("p"));
    startAndSync();
    const VPNProfile other = makeProfile(QStringLiteral("other"));
    file->write(snapshot(cloud().localVersion(), {other}, {}));
    // Same version as the file, but different: normally the file wins.
    defaults().setValue(QStringLiteral("autoCheckUpdates"), false);
    // The clock has not moved since the edit, so the 0.3 s detection has not run. The round has to
    // find the edit itself by comparing the local payload before it applies the file.
    ASSERT_FALSE(cloud().isDirty());
    ASSERT_TRUE(round());
    EXPECT_EQ(setting(QStringLiteral("autoCheckUpdates")), QVariant(false));
    const auto written = file->read();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->payload.defaults.value(QStringLiteral("autoCheckUpdates")), wrapped(false));
}

// Edits made while sync was stopped with its scope kept are local changes.
TEST_F(CloudSyncRoundTest, EditsWhileStoppedAreLocalChangesAtTheNextStart) {
    addProfile(QStringLiteral("p"));
    startAndSync();
    const qint64 version = cloud().localVersion();
    // Stopping keeps the version and baseline of the scope, which the next start needs to
    // recognise the edit made in between.
    cloud().stop();
    defaults().setValue(QStringLiteral("autoCheckUpdates"), false);
    // Meanwhile another device moved the file on with a different setting.
    auto other = *file->read();
    other.version += 1;
    other.payload.defaults["vpn_auto_submit_x"] = wrapped(true);
    file->write(other);
    cloud().start();
    EXPECT_TRUE(cloud().isDirty());
    // Start finds the payload different from the baseline and raises the version, which now equals
    // the file's. The dirty flag is what makes this a merge and not a case where the file wins.
    EXPECT_EQ(cloud().localVersion(), version + 1);
    advance(0);
    settle();
    EXPECT_EQ(setting(QStringLiteral("autoCheckUpdates")), QVariant(false));
    EXPECT_EQ(file->read()->payload.defaults.value(QStringLiteral("autoCheckUpdates")), wrapped(false));
}

TEST_F(CloudSyncRoundTest, AnEditDuringTheWriteIsNotLost) {
    addProfile(QStringLiteral("p"));
    // The edit comes after the payload was collected, so the file receives the old state and the
    // check after the write finds the device ahead of it.
    file->beforeSet = [&] { defaults().setValue(QStringLiteral("autoCheckUpdates"), false); };
    startAndSync();
    EXPECT_TRUE(logged(R"([ToviCloudState] Sync has not converged: defaults=["autoCheckUpdates"] keychain=[])"));
    // The write itself went through, but clearing the flag here would drop the edit from later
    // uploads.
    EXPECT_TRUE(cloud().isDirty());
    EXPECT_EQ(cloud().unconvergedUploads(), 1);
    // The follow-up round comes half a second later.
    EXPECT_TRUE(cloud().hasSyncTask());
    advance(0.5);
    settle();
    EXPECT_EQ(file->read()->payload.defaults.value(QStringLiteral("autoCheckUpdates")), wrapped(false));
    EXPECT_FALSE(cloud().isDirty());
    // A round that ends with both sides equal sets the counter back to 0.
    EXPECT_EQ(cloud().unconvergedUploads(), 0);
}

TEST_F(CloudSyncRoundTest, ACutUploadLosesNothing) {
    const VPNProfile p = addProfile(QStringLiteral("p"));
    startAndSync();
    const auto before = file->read();
    // Kept for the comparison below: if the baseline moved on a failed upload, the edit would look
    // as if it had been synced.
    const Payload baseline = *cloud().loadBaseline(true);
    defaults().setValue(QStringLiteral("autoCheckUpdates"), false);
    settle();
    advance(0.3); // the change is detected
    ASSERT_TRUE(cloud().isDirty());
    file->setReplies << APIError{APIError::Kind::network, 0, QStringLiteral("The network connection was lost.")};
    advance(0.5);
    settle();
    EXPECT_TRUE(logged("[ToviCloudState] app_set_data failed; preserving pending sync flag"));
    EXPECT_TRUE(logged("[ToviCloudState] Sync failed; retrying in 5s"));
    EXPECT_TRUE(cloud().isDirty());
    EXPECT_EQ(cloud().loadBaseline(true), baseline);
    EXPECT_EQ(file->read()->version, before->version);
    EXPECT_EQ(setting(QStringLiteral("autoCheckUpdates")), QVariant(false));
    EXPECT_EQ(storage().profiles(), QList<VPNProfile>{p});
    // The dirty flag and the old baseline are still in place, so the retry after 5 s carries the
    // same edit.
    advance(5);
    settle();
    EXPECT_EQ(file->read()->payload.defaults.value(QStringLiteral("autoCheckUpdates")), wrapped(false));
    EXPECT_FALSE(cloud().isDirty());
}

TEST_F(CloudSyncRoundTest, AnUndecodableStoredProfileSurvivesAnApply) {
    const VPNProfile good = makeProfile(QStringLiteral("good"));
    // The second entry has just an id and cannot be decoded into a profile, so after load() the
    // store reports one profile while the setting holds two.
    QJsonArray stored{good.toJson(), QJsonObject{{"id", "broken"}}};
    defaults().setValue(ProfileStorage::storageKey, sortedJSONData(stored));
    storage().load();
    ASSERT_EQ(storage().profiles().size(), 1);
    const VPNProfile remote = makeProfile(QStringLiteral("remote"));
    file->write(snapshot(9, {good, remote}));
    startAndSync();
    EXPECT_EQ(storage().profiles().size(), 2);
    // The apply rewrites the stored list and has to carry over the entry it cannot read; building
    // it from the decoded profiles alone would lose it.
    EXPECT_TRUE(defaults().value(ProfileStorage::storageKey).toByteArray().contains("\"broken\""));
}

TEST_F(CloudSyncRoundTest, InlineKeysOfARemoteProfileGoToTheKeychainNotTheDefaults) {
    VPNProfile wg = makeProfile(QStringLiteral("wg"));
    wg.protocolType = VPNProtocol::wireGuard;
    const QString privateKey = QStringLiteral("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
    wg.rawConfig = QStringLiteral("[Interface]\nPrivateKey = ") + privateKey +
                   QStringLiteral("\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                  "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\n");
    // The last argument is the secrets part of the snapshot; the PIN comes from there, while the
    // private key comes inside the profile's text.
    file->write(snapshot(2, {wg}, {}, {{ProfileSecretStore::pinKey(wg.id), "4321"}}));
    startAndSync();
    ASSERT_EQ(storage().profiles().size(), 1);
    // The key has been taken out of the text before the profile was stored.
    EXPECT_FALSE(storage().profiles()[0].rawConfig.contains(privateKey));
    EXPECT_EQ(keychain().data(ProfileSecretStore::pinKey(wg.id)), "4321");
    // The defaults file holds no secret.
    const QByteArray everything = FileUserDefaults::encode([&] {
        QVariantMap all;
        for (const QString &k : defaults().keys())
            all.insert(k, defaults().value(k));
        return all;
    }());
    EXPECT_FALSE(everything.contains(privateKey.toLatin1()));
    EXPECT_FALSE(everything.contains("4321"));
    EXPECT_FALSE(everything.contains(file->fileKey.toBase64()));
}

TEST_F(CloudSyncRoundTest, ARemoteListClaimingAnotherVaultsProfileIsRefusedWhole) {
    const VPNProfile foreign = addProfile(QStringLiteral("foreign"));
    auto owners = storage().readOwnerMap();
    // The profile exists here under vault V2, while the file of this vault lists the same id.
    owners.insert(uuidText(foreign.id), QStringLiteral("V2"));
    storage().writeOwnerMap(owners);
    file->write(snapshot(3, {foreign}, {{"autoCheckUpdates", wrapped(false)}}));
    startAndSync();
    EXPECT_TRUE(logged("[ToviCloudState] Remote profile UUID conflicts with local data from another Vesk"));
    // The refusal covers the whole snapshot: the setting that came with the profile is not applied
    // either.
    EXPECT_FALSE(setting(QStringLiteral("autoCheckUpdates")));
}

TEST_F(CloudSyncRoundTest, ASnapshotTheProfileStoreRefusesChangesNothing) {
    const VPNProfile local = addProfile(QStringLiteral("local"));
    ASSERT_TRUE(keychain().set("4321", ProfileSecretStore::pinKey(local.id)));
    defaults().setValue(QStringLiteral("autoCheckUpdates"), true);
    startAndSync();
    ASSERT_FALSE(cloud().isDirty());
    const qint64 version = cloud().localVersion();

    // Another device adds a profile whose key is still in its text; storing
    // that key fails after the snapshot's own secrets were written.
    VPNProfile wg = makeProfile(QStringLiteral("wg"));
    wg.protocolType = VPNProtocol::wireGuard;
    wg.rawConfig = QStringLiteral("[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
                                  "Address = 10.0.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                  "AllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:51820\n");
    file->write(snapshot(version + 5, {local, wg}, {{"autoCheckUpdates", wrapped(false)}},
                         {{ProfileSecretStore::pinKey(local.id), "9999"}}));
    // The first keychain write, the PIN 9999, succeeds and the second, the profile's private key,
    // fails. This stops the apply halfway through.
    secrets().writesBeforeOneFailure = 1;
    round();

    EXPECT_TRUE(logged("[ProfileStorage] Cloud profiles not applied while secure storage is unavailable"));
    EXPECT_EQ(storage().profiles(), QList<VPNProfile>{local});
    EXPECT_EQ(setting(QStringLiteral("autoCheckUpdates")), QVariant(true));
    // The PIN already written is put back to 4321, and the version stays at the old one so that
    // the next round sees the file as new.
    EXPECT_EQ(keychain().data(ProfileSecretStore::pinKey(local.id)), "4321");
    EXPECT_EQ(cloud().localVersion(), version);

    // With the keychain working again the next round applies it whole.
    round();
    // The failure was set for a single write, so the second round applies the profile, the setting
    // and the PIN together.
    EXPECT_EQ(storage().profiles().size(), 2);
    EXPECT_EQ(setting(QStringLiteral("autoCheckUpdates")), QVariant(false));
    EXPECT_EQ(keychain().data(ProfileSecretStore::pinKey(local.id)), "9999");
}

TEST_F(CloudSyncRoundTest, FieldsOfANewerBuildAreNotUploadedAwayAtTheNextStart) {
    const VPNProfile p = addProfile(QStringLiteral("p"));
    startAndSync();
    // A newer build elsewhere writes the list with a field this one lacks.
    QJsonObject json = p.toJson();
    // Added to the JSON directly, since VPNProfile has no member that could hold it.
    json.insert(QStringLiteral("futureField"), QStringLiteral("kept"));
    Snapshot remote = snapshot(cloud().localVersion() + 3, {p});
    remote.payload.defaults[QStringLiteral("tovi.profiles")] = wrapped(sortedJSONData(QJsonArray{json}));
    file->write(remote);
    round();
    ASSERT_EQ(cloud().localVersion(), remote.version);
    ASSERT_TRUE(file->read()->payload.defaults["tovi.profiles"].contains("futureField"));

    cloud().stop();
    cloud().start();
    // After a restart the list collected from the decoded profiles lacks the field. Taking that
    // for a local edit would upload the list without it.
    EXPECT_FALSE(cloud().isDirty());
    advance(0);
    settle();
    // An unchanged version shows that the round wrote nothing.
    EXPECT_EQ(file->read()->version, remote.version);
    EXPECT_TRUE(file->read()->payload.defaults["tovi.profiles"].contains("futureField"));

    // A real edit is still one.
    cloud().stop();
    VPNProfile renamed = p;
    renamed.name = QStringLiteral("renamed");
    ASSERT_TRUE(storage().addOrUpdate(renamed));
    cloud().start();
    // The rename alters a field this build does know, so it counts as a change although the stored
    // list also carries an unknown one.
    EXPECT_TRUE(cloud().isDirty());
}

TEST_F(CloudSyncRoundTest, SyncedSettingsOfTheWrongTypeAreSkipped) {
    const QByteArray nulKeyPlist = QByteArray::fromBase64(
        "YnBsaXN0MDDRAQJVdmFsdWXRBwRQYaIFBgcICQoQARP///////v//mNABAAAAHgAAAlRAEEACAsRFBYNHygxMjQAAAAAAAABAQAAAAAAAAALAAAAAAAAAAAAAAAAAAAANg==");
    const QUuid id = QUuid::createUuid();
    const VPNProfile p = makeProfile(QStringLiteral("p"));
    const QString user = "vpn_username_" + uuidText(p.id);
    const QString submit = "vpn_auto_submit_" + uuidText(p.id);
    Q_UNUSED(id);
    file->write(snapshot(3, {p},
                         {{"autoCheckUpdates", wrapped(QStringLiteral("yes"))},
                          {user, nulKeyPlist},
                          {submit, wrapped(true)},
                          {"tovi.hostedRouteMode.1", QByteArray("not a plist")}}));
    startAndSync();
    // One bad value does not spoil the snapshot: it is logged under its key and left out, while
    // the valid setting beside it is applied.
    for (const QString &key : {QStringLiteral("autoCheckUpdates"), user})
        EXPECT_TRUE(logged("[ToviCloudState] Skipping invalid setting: " + key)) << key.toStdString();
    EXPECT_EQ(setting(submit), QVariant(true));
    EXPECT_EQ(file->autoCheckReloads, 1);
}

TEST_F(CloudSyncRoundTest, ASettingThatAlreadyWrapsToTheSameBytesIsNotWrittenAgain) {
    const VPNProfile p = addProfile(QStringLiteral("p"));
    const QString user = "vpn_username_" + uuidText(p.id);
    defaults().setValue(user, QStringLiteral("alice"));
    startAndSync();
    QStringList writes;
    // Connected after the first sync, so the list holds just the writes made by the apply below.
    QObject::connect(&defaults(), &UserDefaults::valueChanged, [&](const QString &key) { writes << key; });
    auto s = *file->read();
    s.version += 1;
    s.payload.defaults["autoCheckUpdates"] = wrapped(false);
    file->write(s);
    ASSERT_TRUE(round());
    EXPECT_TRUE(writes.contains(QStringLiteral("autoCheckUpdates")));
    // The stored user name wraps to the bytes in the file, so it is left alone and no change
    // signal is sent for it.
    EXPECT_FALSE(writes.contains(user));
    EXPECT_EQ(setting(user), QVariant(QStringLiteral("alice")));
}

TEST_F(CloudSyncRoundTest, AMissingAutoCheckSettingIsRemovedAndReread) {
    defaults().setValue(QStringLiteral("autoCheckUpdates"), false);
    startAndSync();
    // The setting is in the baseline but not in the new file, which means it was deleted
    // elsewhere. It is removed here instead of being kept at false, and its reader is told to load
    // it again.
    file->write(snapshot(cloud().localVersion() + 1, {}));
    ASSERT_TRUE(round());
    EXPECT_FALSE(setting(QStringLiteral("autoCheckUpdates")));
    EXPECT_GE(file->autoCheckReloads, 1);
}

TEST_F(CloudSyncRoundTest, ALegacyFileIsRewrittenAndThenNoLongerAccepted) {
    addProfile(QStringLiteral("p"));
    startAndSync();
    ASSERT_TRUE(round()); // opens the file this device wrote
    auto s = *file->read();
    s.version += 1;
    file->write(s, true);
    ASSERT_TRUE(file->isLegacyForm());
    // This scope has opened a current-form file already: a fixed-nonce file
    // is refused now.
    EXPECT_FALSE(round());
    EXPECT_TRUE(logged("[ToviCloudState] QV AppData decryption or format validation failed"));

    cloud().stop();
    // Forgets that this scope has opened a current-form file, which makes the legacy form
    // acceptable once more.
    cloud().clearScopeState(scope());
    s.version += 1;
    file->write(s, true);
    startAndSync();
    EXPECT_FALSE(file->isLegacyForm());
    // The legacy file is taken over and written back in the current form, one version higher.
    EXPECT_EQ(file->read()->version, s.version + 1);
    file->write(s, true);
    // Having opened the current form again, the scope refuses the legacy one from here on.
    EXPECT_FALSE(round());
}

TEST_F(CloudSyncRoundTest, BadRepliesFailTheRoundAndKeepLocalData) {
    const VPNProfile p = addProfile(QStringLiteral("p"));
    using M = MsgValue::Map;
    // A null line means the case checks neither the result of the round nor the log, but just that
    // the local profile is still there.
    struct Case {
        const char *name;
        QVAPI::ActionResult reply;
        const char *line;
    } cases[] = {
        {"no file id", M{{"ver", "1"}}, "[ToviCloudState] QV AppData response missing file_id/ver"},
        {"empty file id", M{{"file_id", ""}, {"ver", "1"}}, "[ToviCloudState] QV AppData response missing file_id/ver"},
        {"no version", M{{"file_id", "F1"}}, "[ToviCloudState] QV AppData response missing file_id/ver"},
        {"garbage data", M{{"file_id", "F1"}, {"ver", "1"}, {"data_encrypted", QByteArray(60, 'x')}},
         "[ToviCloudState] QV AppData decryption or format validation failed"},
        {"attachment out of range", M{{"file_id", "F1"}, {"ver", "1"}, {"data_encrypted__", 2}}, nullptr},
        {"timed out", APIError{APIError::Kind::network, 0, "The request timed out."},
         "[ToviCloudState] app_get_data failed; preserving local data"},
    };
    startAndSync();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same message, so an earlier one must not count for the next.
        syslog().clear();
        file->getReplies = {c.reply};
        const bool ok = round();
        if (c.line) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(logged(c.line));
        }
        EXPECT_EQ(storage().profiles(), QList<VPNProfile>{p});
    }
}

TEST_F(CloudSyncRoundTest, AChangedFileIdFailsEveryRoundUntilRestart) {
    startAndSync();
    // The first round fixed the file id for this run. Another id is refused in each later round,
    // since version and baseline belong to the file seen first.
    file->fileId = QStringLiteral("F2");
    EXPECT_FALSE(round());
    EXPECT_FALSE(round());
    EXPECT_TRUE(logged("[ToviCloudState] QV AppData file_id changed within session"));
    // A restart forgets the id, so F2 is accepted as the file of the new run.
    cloud().stop();
    cloud().start();
    EXPECT_TRUE(round());
}

TEST_F(CloudSyncRoundTest, LostAuthorizationWarnsOncePerRun) {
    cloud().start();
    file->getReplies = {APIError{APIError::Kind::http, 403, {}}};
    EXPECT_FALSE(round());
    EXPECT_EQ(AppState::shared().cloudSyncWarning(), "Tessaron authorization expired. Log out and scan again.");
    // Cleared by hand, so that a second warning within the same run would be noticed; the 404 that
    // follows must not raise one.
    AppState::shared().setCloudSyncWarning(std::nullopt);
    file->getReplies = {APIError{APIError::Kind::http, 404, {}}};
    EXPECT_FALSE(round());
    EXPECT_FALSE(AppState::shared().cloudSyncWarning());
    cloud().stop();
    cloud().start();
    // After a restart the warning may appear again, here for an error told by its text instead of
    // an HTTP status.
    file->getReplies = {APIError{APIError::Kind::server, 0, "file_404"}};
    EXPECT_FALSE(round());
    EXPECT_TRUE(AppState::shared().cloudSyncWarning());
}

TEST_F(CloudSyncRoundTest, IntegerServerVersionsAreAcceptedAndLogged) {
    file->verAsInteger = true;
    // This is the server's own counter for the compare-and-swap, apart from the version inside the
    // snapshot. It is sent as an integer here, and the write takes it from 41 to 42.
    file->ver = 41;
    addProfile(QStringLiteral("p"));
    startAndSync();
    EXPECT_TRUE(logged("[ToviCloudState] QV AppData CAS write completed, server ver=42"));
}

TEST_F(CloudSyncRoundTest, AStaleRoundWritesNothing) {
    addProfile(QStringLiteral("p"));
    cloud().start();
    // Replaces the session while the write is under way, so the round that comes back belongs to a
    // scope that is no longer current.
    file->beforeSet = [&] { crypto().resetToTmpSession(); };
    EXPECT_FALSE(round());
    EXPECT_FALSE(logged("[ToviCloudState] QV AppData CAS write completed"));
    // Still the version start() gave the local data: the stale round neither reports a completed
    // write nor stores its outcome.
    EXPECT_EQ(cloud().localVersion(), 1);
}

} // namespace
} // namespace tovi::test
