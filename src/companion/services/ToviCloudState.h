#pragma once

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "companion/MsgValue.h"
#include "companion/QVAPI.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

struct VPNProfile;

// Compares a key with a pinned 32-byte key in time independent of where
// they differ.
enum class KeyMatch { equal, different, missing };
KeyMatch constantTimeEquals32(const QByteArray &a, const std::optional<QByteArray> &b);

// Encrypted cloud sync of profiles, settings and secrets for the signed-in
// vault: one sealed snapshot per vault and app in the companion's data file,
// kept in step by rounds of read, three-way merge and compare-and-swap write.
// Main-actor object; every round re-checks the engine's generations after
// each wait, so a stop, logout or re-pairing leaves older work harmless.
class ToviCloudState : public QObject {
    Q_OBJECT
public:
    using Entries = QMap<QString, QByteArray>;

    // The synced state of one vault and app. Equal when both maps are equal.
    struct Payload {
        Entries defaults; // user-defaults key -> wrapped property-list value
        Entries keychain; // secrets-blob entry key -> bytes
        bool isEmpty() const { return defaults.isEmpty() && keychain.isEmpty(); }
        bool operator==(const Payload &) const = default;
    };
    struct Snapshot {
        qint64 schema = 1;
        qint64 version = 0; // 1 ... maxVersion
        Payload payload;
    };
    struct FileKeyMaterial {
        QByteArray key;             // secret-box key of the data file
        QByteArray legacyDataNonce; // the fixed nonce of legacy snapshots
    };
    // The data file as read: no snapshot when it holds no data yet.
    struct RemoteFetch {
        bool failed = true;
        std::optional<Snapshot> snapshot;
        QString serverVer;
        // Opened in the old fixed-nonce form: the round writes it again.
        bool legacyForm = false;
    };
    enum class UploadOutcome { written, conflict, failed };
    enum class FileKeyOutcome { key, unavailable, denied };

    static constexpr qint64 maxVersion = 9223372036854775806LL;
    static constexpr double changeDebounce = 0.3;
    static constexpr double localChangeDelay = 0.5;
    static constexpr double periodicInterval = 300;
    static constexpr double fileKeyPushTimeout = 60;
    static constexpr int wsWaitChecks = 150;
    static constexpr double wsWaitInterval = 0.2;
    static constexpr int maxConflicts = 3;
    static constexpr qint64 unconvergedLimit = 12;

    // What the engine reaches outside itself; tests swap these.
    struct Deps {
        std::function<QCoro::Task<QVAPI::ActionResult>(QString action, MsgValue::Map params, CancellationToken)> call;
        std::function<QCoro::Task<QVAPI::ActionResult>(QByteArray data, QString ver, CancellationToken)> setData;
        std::function<void()> wsConnect; // with reconnects
        std::function<bool()> wsConnected;
        // Removes the stored VPN configuration of a profile deleted elsewhere;
        // false when that failed.
        std::function<QCoro::Task<bool>(VPNProfile profile, qint64 deletionGeneration)> cleanupRemovedProfile;
        // Shows an error through the connection manager.
        std::function<void(const QString &text)> setVpnError;
        std::function<void(bool needed, qint64 nodeId)> setPeerSyncNeeded;
        std::function<void()> reloadAutoCheckSetting;
        static Deps system();
    };

    ToviCloudState();
    static ToviCloudState &shared();
    ~ToviCloudState() override;
    void setDeps(Deps deps) { m_deps = std::move(deps); }

    bool active() const { return m_active; }
    bool isApplyingRemote() const { return m_applyingRemote; }
    qint64 sessionGeneration() const { return m_sessionGeneration; }

    // ---- lifecycle and triggers
    // Starts sync for the paired vault when it grants "app_data"; a second
    // start only asks for a round now.
    void start();
    void stop();
    // Asks for one round: now, after the local-change delay, or after `delay`
    // seconds. During a round it asks for a follow-up instead.
    void scheduleSync(bool immediate, std::optional<double> delay = std::nullopt);
    // Local data changed in a way the defaults signal does not report
    // (keychain writes); debounced. Ignored unless active and not applying.
    void noteLocalChange();
    int acceptedLocalChanges() const { return m_acceptedLocalChanges; }
    // Shows the authorization warning once per run for errors that mean the
    // app lost its access to the data file.
    void warnIfAuthorizationLost(const QVAPI::APIError &error);

    // ---- scope state
    // "<vault id or unknown>.<app id or unknown>"
    QString syncScope() const;
    // Removes the scope's baseline, version, dirty mark, legacy-form record
    // and obsolete materialized list.
    void clearScopeState(const QString &scope);
    qint64 localVersion() const;
    void setLocalVersion(qint64 version);
    bool isDirty() const;
    void setDirty(bool dirty);
    std::optional<Payload> loadBaseline(bool normalized) const;
    bool saveBaseline(const Payload &payload);

    // ---- snapshot format
    // The local state that would be synced now.
    static Payload collectLocalPayload();
    // A payload from elsewhere reduced to the synced keys of its own
    // profiles, values in canonical form.
    static Payload normalizePayload(const Payload &payload);
    // `payload` with its profile list written as this build writes its own:
    // fields it does not know are dropped. Unchanged when the list does not decode.
    static Payload withKnownProfileFields(const Payload &payload);
    static QByteArray encodePayload(const Payload &payload);
    static std::optional<Payload> decodePayload(const QByteArray &json);
    static QByteArray encodeSnapshot(const Snapshot &snapshot);
    static std::optional<Snapshot> decodeSnapshot(const QByteArray &json);
    // Decoded and checked: schema 1, version in range, the profile list reads.
    static std::optional<Snapshot> validateSnapshot(const QByteArray &json);
    // A fresh nonce followed by the secret box; none for a key of wrong size.
    static std::optional<QByteArray> encryptSnapshot(const QByteArray &plaintext, const QByteArray &key);
    struct Opened {
        QByteArray plaintext;
        bool legacyForm = false;
    };
    // Opens the nonce-prefixed form, or (when `allowLegacy`) the fixed-nonce
    // legacy form.
    static std::optional<Opened> decryptSnapshot(const QByteArray &data, const FileKeyMaterial &material,
                                                 bool allowLegacy = true);
    // The wrapped profile list re-written with sorted keys, compact, every
    // JSON member kept; the input unchanged when it does not read as wrapped
    // JSON.
    static std::optional<QByteArray> canonicalProfilesValue(const std::optional<QByteArray> &wrapped);

    // ---- merge
    static std::optional<QByteArray> mergeValue(const std::optional<QByteArray> &base,
                                                const std::optional<QByteArray> &local,
                                                const std::optional<QByteArray> &remote);
    static Entries mergeMaps(const Entries &base, const Entries &local, const Entries &remote);
    // Throws ToviCloudProfileCodec::Failure when a profile list is unreadable.
    static Payload mergePayloads(const Payload &base, const Payload &local, const Payload &remote);
    static std::optional<QString> readServerVer(const MsgValue::Map &reply);
    static qint64 nextVersion(qint64 v);
    static double retryDelay(qint64 attempt);

    // ---- rounds
    QCoro::Task<bool> performSync(CancellationToken token = {});
    bool isCurrentRound(qint64 session, qint64 schedule) const;
    bool applyRemote(const Snapshot &snapshot, bool fromRemote);
    void repairHostedKeys();

    // ---- data file key
    // The file key from a vault answer ("data_filekey" bytes or attachment),
    // accepted only from the pinned vault. A stranger's key denies the file
    // key until stop() and asks the user to pair again.
    std::optional<FileKeyMaterial> openFileKey(const MsgValue::Map &answer);
    // crypto_box_open_easy; none when the box does not open.
    static std::optional<QByteArray> openKeyBox(const QByteArray &box, const QByteArray &nonce,
                                                const QByteArray &senderPk, const QByteArray &recipientSk);
    struct FileKeyResult {
        FileKeyOutcome outcome = FileKeyOutcome::unavailable;
        std::optional<FileKeyMaterial> key;
    };
    QCoro::Task<FileKeyResult> ensureFileKey(qint64 session, qint64 schedule, CancellationToken token);
    // A "WsMgr.appFilekeyResult" push (the opened body and the frame's
    // attachments).
    void handleFileKeyPush(const MsgValue::Map &body, const QList<QByteArray> &raw);
    bool fileKeyAuthorizationDenied() const { return m_fileKeyAuthorizationDenied; }
    bool fileKeyAuthorizationPending() const { return m_fileKeyAuthorizationPending; }
    bool hasFileKey() const { return m_appFileKey.has_value(); }
    bool showedRepairWarning() const { return m_showedRepairWarning; }

    // For tests and the status of the engine.
    bool syncInFlight() const { return m_syncInFlight; }
    bool hasSyncTask() const { return bool(m_syncTask); }
    bool hasPeriodicTask() const { return bool(m_periodicTask); }
    bool needsAnotherSync() const { return m_needsAnotherSync; }
    qint64 syncScheduleGeneration() const { return m_syncScheduleGeneration; }
    qint64 retryAttempt() const { return m_retryAttempt; }
    qint64 unconvergedUploads() const { return m_unconvergedUploads; }
    const Payload &lastObservedPayload() const { return m_lastObservedPayload; }
    std::optional<QString> boundFileId() const { return m_appFileBinding; }

Q_SIGNALS:
    void activeChanged(bool active);
    // "ToviCloudState.applied": a snapshot was written into the local stores.
    void applied();

protected:
    virtual void checkLocalChanges() { detectLocalChange(); }

    bool m_active = false;
    bool m_applyingRemote = false;
    qint64 m_sessionGeneration = 0;
    int m_acceptedLocalChanges = 0;
    bool m_fileKeyAuthorizationDenied = false;
    bool m_showedRepairWarning = false;

private:
    struct Round {
        qint64 session = 0;
        qint64 schedule = 0;
        FileKeyMaterial key;
        int conflictCount = 0;
        Payload conflictBase;
        CancellationToken token;
        bool current(const ToviCloudState &e) const {
            return !token.isCancelled() && e.isCurrentRound(session, schedule);
        }
    };
    void scheduleChangeDetection();
    void detectLocalChange();
    // Records `payload` as a local change: new version, dirty.
    void takeLocalChange(Payload payload);
    void roundTask(std::optional<double> delay, bool immediate, qint64 generation);
    QCoro::Task<void> runRoundTask(std::optional<double> delay, bool immediate, qint64 generation,
                                   CancellationToken token);
    static void cancelTask(std::shared_ptr<CancellationSource> &task);
    void startPeriodicTask();
    QCoro::Task<void> runPeriodic(CancellationToken token);
    void scheduleRetry();
    QCoro::Task<RemoteFetch> fetchRemote(Round &round);
    QCoro::Task<bool> reconcile(RemoteFetch fetch, Round &round);
    QCoro::Task<UploadOutcome> uploadSnapshot(Snapshot snapshot, Round &round, QString serverVer);
    QCoro::Task<bool> upload(Snapshot snapshot, Payload conflictBase, Round &round, QString serverVer);
    bool applyCloudProfiles(const QList<VPNProfile> &profiles, const QString &veskId);
    QCoro::Task<void> cleanupRemovedProfiles(QList<std::pair<VPNProfile, qint64>> removed);
    bool waitForWebSocketCheck(const Round &round) const;
    QCoro::Task<std::optional<MsgValue::Map>> waitForFileKeyPush();
    void resumeFileKeyWait(std::optional<MsgValue::Map> answer);
    FileKeyResult applyFileKeyAnswer(const MsgValue::Map &answer, const Round &round);
    FileKeyResult acceptFileKey(const MsgValue::Map &answer, const Round &round);
    bool legacyFormAllowed() const;

    Deps m_deps;
    TimerHandle m_changeDetectionTask;
    std::shared_ptr<CancellationSource> m_syncTask;
    std::shared_ptr<CancellationSource> m_periodicTask;
    std::shared_ptr<CancellationSource> m_fileKeyPushTimeoutTask;
    struct PushWaiter;
    std::shared_ptr<PushWaiter> m_fileKeyPushContinuation;
    std::optional<MsgValue::Map> m_pendingFileKeyPush;
    bool m_needsAnotherSync = false;
    bool m_syncInFlight = false;
    qint64 m_syncScheduleGeneration = 0;
    Payload m_lastObservedPayload;
    std::optional<FileKeyMaterial> m_appFileKey;
    std::optional<QString> m_appFileBinding;
    bool m_fileKeyAuthorizationPending = false;
    qint64 m_retryAttempt = 0;
    qint64 m_unconvergedUploads = 0;
};

} // namespace tovi
