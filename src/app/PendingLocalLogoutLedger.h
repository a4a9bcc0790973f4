#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <optional>

namespace tovi {

// A clean-up step that a local logout still owes. Declaration order is the
// order the steps run in.
enum class PendingLocalLogoutStep { removeNEPreferences, removeDeviceKey, clearLocalSession };

QString rawValue(PendingLocalLogoutStep step);
std::optional<PendingLocalLogoutStep> pendingLocalLogoutStepFromRaw(const QString &raw);
const QList<PendingLocalLogoutStep> &allPendingLocalLogoutSteps();
inline size_t qHash(PendingLocalLogoutStep s, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(s), seed);
}

// One logged-out session whose clean-up is not complete.
struct PendingLocalLogoutRecord {
    QString epoch;
    std::optional<QString> veskId;
    QSet<PendingLocalLogoutStep> steps;
    // Step texts this build does not know (written by another build). They
    // are kept and written back: they may stand for clean-up still owed.
    QSet<QString> unknownSteps;
    // The unknown steps were reported and written back once already.
    bool unknownStepsKept = false;

    bool hasNoWorkLeft() const { return steps.isEmpty() && unknownSteps.isEmpty(); }
    bool operator==(const PendingLocalLogoutRecord &) const = default;
};

// Storage and reporting of the ledger, bound by the owner (AppState binds
// them to the plain store and its log).
struct PendingLogoutStorageHooks {
    // Stored ledger bytes, or nothing when the key is absent.
    std::function<std::optional<QByteArray>()> read;
    // Bytes to store, or nothing to remove the key.
    std::function<void(const std::optional<QByteArray> &)> write;
    std::function<std::optional<QString>()> readEpoch;
    std::function<void(const std::optional<QString> &)> writeEpoch;
    std::function<QString()> makeEpoch;
    std::function<void(const QString &message)> report;
};

// The durable list of logouts whose clean-up is not complete, stored as one
// JSON document {"records": [{"epoch", "veskId"?, "steps"}]}.
//
// Whatever cannot be read is not simply dropped: it is reported once, and
// the first write carries it along under "unreadable", tagged with the
// session it may owe clean-up for. Until then it may cover any session; once
// kept it covers its tagged session, and it goes once a newer session epoch
// is stored and no readable record names its session, so the stored key can
// go away in the end.
class PendingLocalLogoutLedger {
public:
    QList<PendingLocalLogoutRecord> records;
    // Records that could not be read but name their epoch; the first write
    // moves them under "unreadable", tagged with that epoch.
    struct UnreadableRecord {
        QJsonValue value;
        QString epoch;
    };
    QList<UnreadableRecord> unreadableRecords;
    // Everything else that could not be read (whole documents as Base64,
    // records without an epoch), carried under "unreadable". Each entry is
    // tagged, when first written, with the session epoch stored at that
    // moment (or, for a record, with the epoch it names): it can owe clean-up
    // for that session but not for any later one. An untagged entry (just
    // read) may stand for any session.
    struct CarriedEntry {
        QJsonValue data;
        std::optional<QString> epoch;
        bool tagged = false;
    };
    QList<CarriedEntry> carried;
    // load() dropped kept parts of sessions that are over.
    bool droppedKeptParts = false;

    bool hasUnreadableParts() const { return !unreadableRecords.isEmpty() || !carried.isEmpty(); }
    bool isEmpty() const { return records.isEmpty() && !hasUnreadableParts(); }
    // Parts read for the first time, not yet written back.
    bool hasFreshUnreadableParts() const;
    // Writing back now would keep fresh parts or forget dropped ones.
    bool wantsRewrite() const { return droppedKeptParts || hasFreshUnreadableParts(); }

    // Parses stored bytes.
    static PendingLocalLogoutLedger decode(const QByteArray &bytes);
    QByteArray encode() const;

    // Reads the stored ledger; absent bytes read as empty. Kept parts whose
    // session is over are dropped.
    static PendingLocalLogoutLedger load(const PendingLogoutStorageHooks &hooks);
    // Writes the ledger; a ledger with nothing in it removes the key. Fresh
    // unreadable parts are reported "Pending logout record unreadable" and
    // kept, tagged with their session.
    void persist(const PendingLogoutStorageHooks &hooks) const;
    // Marks `step` done for the records of `epochs`, on a fresh load.
    static void markDone(PendingLocalLogoutStep step, const QStringList &epochs, const PendingLogoutStorageHooks &hooks);

    // Adds all three steps for `epoch`, appending a record when there is none.
    void record(const QString &epoch, const std::optional<QString> &veskId);
    // A readable record has exactly this epoch.
    bool contains(const std::optional<QString> &epoch) const;
    // The clean-up of `epoch` may still be owed: a readable record has it, an
    // unreadable record names it, or an unreadable part may cover it.
    bool mayContain(const std::optional<QString> &epoch) const;
};

// A fresh session epoch: a random UUID in upper-case canonical form.
QString makeSessionEpoch();

// Records a pending logout of the current session (creating its epoch when
// none is stored). Returns the ledger bytes and the epoch stored before, so a
// caller whose next action fails can put both back.
struct PendingLogoutRecording {
    std::optional<QByteArray> previousLedger;
    std::optional<QString> previousEpoch;
};
PendingLogoutRecording recordPendingLocalLogout(const std::optional<QString> &veskId,
                                                const PendingLogoutStorageHooks &hooks);

} // namespace tovi
