#pragma once

#include "base/Clock.h"
#include "companion/MsgValue.h"

#include <QObject>
#include <QString>
#include <optional>

namespace tovi {

// Compares a key with a pinned 32-byte key in time independent of where
// they differ.
enum class KeyMatch { equal, different, missing };
KeyMatch constantTimeEquals32(const QByteArray &a, const std::optional<QByteArray> &b);

// Encrypted cloud sync of profiles, settings and secrets for the signed-in
// vault. Main-actor object. This holds the session switch and the local-change
// notice; the sync runs themselves hang off checkLocalChanges/runSync.
class ToviCloudState : public QObject {
    Q_OBJECT
public:
    static ToviCloudState &shared();
    ~ToviCloudState() override;

    bool active() const { return m_active; }
    bool isApplyingRemote() const { return m_applyingRemote; }
    qint64 sessionGeneration() const { return m_sessionGeneration; }

    // Starts sync for the paired vault when it grants "app_data".
    void start();
    void stop();
    void scheduleSync(bool option, std::optional<double> after = std::nullopt);

    // "<vault id or unknown>.<app id or unknown>"
    QString syncScope() const;
    // Removes the scope's base copy, version, dirty marks and materialized mark.
    void clearScopeState(const QString &scope);

    // The wrapped profile list re-written with sorted keys, compact, every
    // JSON member kept; the input unchanged when it does not read as wrapped
    // JSON.
    static std::optional<QByteArray> canonicalProfilesValue(const std::optional<QByteArray> &wrapped);

    // A debounced check for local changes to sync; ignored unless active and
    // not applying remote data. Main actor only.
    void noteLocalChange();
    int acceptedLocalChanges() const { return m_acceptedLocalChanges; }

    // ---- data file key
    struct FileKeyMaterial {
        QByteArray key;             // secret-box key of the data file
        QByteArray legacyDataNonce; // the fixed nonce of legacy snapshots
    };
    // The file key from a vault answer ("data_filekey" bytes or attachment),
    // accepted only from the pinned vault. A stranger's key denies the file
    // key until stop() and asks the user to pair again.
    std::optional<FileKeyMaterial> openFileKey(const MsgValue::Map &answer);
    // crypto_box_open_easy; none when the box does not open.
    static std::optional<QByteArray> openKeyBox(const QByteArray &box, const QByteArray &nonce,
                                                const QByteArray &senderPk, const QByteArray &recipientSk);
    bool fileKeyAuthorizationDenied() const { return m_fileKeyAuthorizationDenied; }
    bool showedRepairWarning() const { return m_showedRepairWarning; }

Q_SIGNALS:
    void activeChanged(bool active);

protected:
    virtual void checkLocalChanges() {}
    virtual void runSync(bool /*option*/) {}

    bool m_active = false;
    bool m_applyingRemote = false;
    qint64 m_sessionGeneration = 0;
    qint64 m_scheduleGeneration = 0;
    bool m_runInFlight = false;
    bool m_runAgain = false;
    int m_acceptedLocalChanges = 0;
    bool m_fileKeyAuthorizationDenied = false;
    bool m_showedRepairWarning = false;
    TimerHandle m_changeCheck;
    TimerHandle m_scheduledRun;
};

} // namespace tovi
