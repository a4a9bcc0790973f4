/*
 * Keeps the clean-up steps that ended sessions still owe, as a JSON document reached through
 * storage hooks. Each record belongs to a session epoch: recording a logout adds every step under
 * the stored epoch, and marking steps done strikes them until the record can go. Both load the
 * stored ledger, change it and persist it without a lock, so such calls must not overlap. Content
 * that cannot be read is carried along, tagged with an epoch when first persisted, and dropped on
 * load once a newer session has replaced its own.
 */
#include "app/PendingLocalLogoutLedger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>

namespace tovi {

namespace {
// These names are the stored format. If kRecords changed, for example, a ledger written earlier
// would no longer decode and would be carried as one unreadable block.
const QString kRecords = QStringLiteral("records");
const QString kEpoch = QStringLiteral("epoch");
const QString kVeskId = QStringLiteral("veskId");
const QString kSteps = QStringLiteral("steps");
// Parts of the stored ledger that could not be read, carried until someone
// can deal with them: [{"data": ..., "epoch": text or null}].
const QString kUnreadable = QStringLiteral("unreadable");
const QString kData = QStringLiteral("data");
// The record's unknown steps were reported and kept already.
const QString kUnknownStepsKept = QStringLiteral("unknownStepsKept");
const QString kUnreadableMessage = QStringLiteral("Pending logout record unreadable");

// A wrong shape refuses the whole record, but an unknown step name does not. Steps of
// "removeDeviceKey" and "x" give one known and one unknown step, while a number among them gives
// nullopt.
std::optional<PendingLocalLogoutRecord> decodeRecord(const QJsonValue &value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue epoch = o.value(kEpoch);
    const QJsonValue steps = o.value(kSteps);
    const QJsonValue vesk = o.value(kVeskId);
    if (!epoch.isString() || !steps.isArray())
        return std::nullopt;
    PendingLocalLogoutRecord r;
    r.epoch = epoch.toString();
    // A missing or null id is valid and leaves veskId empty; any other type refuses the record.
    if (vesk.isString())
        r.veskId = vesk.toString();
    else if (!vesk.isUndefined() && !vesk.isNull())
        return std::nullopt;
    for (const QJsonValue &s : steps.toArray()) {
        if (!s.isString())
            return std::nullopt;
        if (auto step = pendingLocalLogoutStepFromRaw(s.toString()))
            r.steps.insert(*step);
        else
            r.unknownSteps.insert(s.toString());
    }
    r.unknownStepsKept = !r.unknownSteps.isEmpty() && o.value(kUnknownStepsKept).toBool();
    return r;
}

QJsonObject encodeRecord(const PendingLocalLogoutRecord &r) {
    QJsonObject o;
    o.insert(kEpoch, r.epoch);
    if (r.veskId)
        o.insert(kVeskId, *r.veskId);
    QJsonArray steps;
    // Walks the fixed list because a QSet has no stable order. With the sorted unknown names after
    // it, equal records encode equally.
    for (PendingLocalLogoutStep s : allPendingLocalLogoutSteps())
        if (r.steps.contains(s))
            steps.append(rawValue(s));
    QStringList unknown(r.unknownSteps.begin(), r.unknownSteps.end());
    unknown.sort();
    for (const QString &s : unknown)
        steps.append(s);
    o.insert(kSteps, steps);
    // Set whatever the record's own flag says, because persist() reports fresh unknown steps
    // before it encodes.
    if (!r.unknownSteps.isEmpty())
        o.insert(kUnknownStepsKept, true);
    return o;
}
} // namespace

// These texts are stored in the ledger, so renaming one turns steps saved earlier into unknown
// steps.
QString rawValue(PendingLocalLogoutStep step) {
    switch (step) {
    case PendingLocalLogoutStep::removeNEPreferences:
        return QStringLiteral("removeNEPreferences");
    case PendingLocalLogoutStep::removeDeviceKey:
        return QStringLiteral("removeDeviceKey");
    case PendingLocalLogoutStep::clearLocalSession:
        return QStringLiteral("clearLocalSession");
    }
    return {};
}

std::optional<PendingLocalLogoutStep> pendingLocalLogoutStepFromRaw(const QString &raw) {
    for (PendingLocalLogoutStep s : allPendingLocalLogoutSteps())
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

// A new step must be added here and in rawValue(). One missing from this list would not be owed by
// record(), would be left out by encodeRecord() and would be read back as unknown.
const QList<PendingLocalLogoutStep> &allPendingLocalLogoutSteps() {
    static const QList<PendingLocalLogoutStep> all{PendingLocalLogoutStep::removeNEPreferences,
                                                   PendingLocalLogoutStep::removeDeviceKey,
                                                   PendingLocalLogoutStep::clearLocalSession};
    return all;
}

// Unreadable records always count as fresh: encode() moves them to the carried entries, so the
// next decode() finds them there as tagged.
bool PendingLocalLogoutLedger::hasFreshUnreadableParts() const {
    return !unreadableRecords.isEmpty() ||
           std::any_of(carried.begin(), carried.end(), [](const CarriedEntry &c) { return !c.tagged; }) ||
           std::any_of(records.begin(), records.end(),
                       [](const PendingLocalLogoutRecord &r) { return !r.unknownSteps.isEmpty() && !r.unknownStepsKept; });
}

// Never fails: what cannot be understood ends up in unreadableRecords or carried, so a later
// persist() does not lose it.
PendingLocalLogoutLedger PendingLocalLogoutLedger::decode(const QByteArray &bytes) {
    PendingLocalLogoutLedger ledger;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    const QJsonValue records = doc.isObject() ? doc.object().value(kRecords) : QJsonValue();
    if (err.error != QJsonParseError::NoError || !doc.isObject() || !records.isArray()) {
        // The bytes may not be JSON at all, so they are kept as base64 text, which can be stored
        // inside the new document.
        ledger.carried.append({QString::fromLatin1(bytes.toBase64()), std::nullopt, false});
        return ledger;
    }
    for (const QJsonValue &v : records.toArray()) {
        if (auto r = decodeRecord(v)) {
            ledger.records.append(*r);
            continue;
        }
        // A damaged record that still names its epoch keeps it. With epoch "A" and steps 5, it is
        // stored next time as data plus epoch "A" and then read as a carried entry tagged "A".
        if (v.isObject() && v.toObject().value(kEpoch).isString())
            ledger.unreadableRecords.append({v, v.toObject().value(kEpoch).toString()});
        else
            ledger.carried.append({v, std::nullopt, false});
    }
    const QJsonValue carried = doc.object().value(kUnreadable);
    QJsonArray entries;
    if (carried.isArray())
        entries = carried.toArray();
    else if (!carried.isUndefined())
        entries.append(carried);
    for (const QJsonValue &e : entries) {
        if (e.isUndefined())
            continue;
        const QJsonObject o = e.toObject();
        const QJsonValue epoch = o.value(kEpoch);
        // A null epoch means tagged while no session epoch was stored. An entry with no epoch key
        // at all is not in the expected form, so it is wrapped whole as untagged.
        if (e.isObject() && o.contains(kData) && (epoch.isString() || epoch.isNull()))
            ledger.carried.append(
                {o.value(kData), epoch.isString() ? std::optional<QString>(epoch.toString()) : std::nullopt, true});
        else
            ledger.carried.append({e, std::nullopt, false});
    }
    return ledger;
}

// An untagged entry would be written with a null epoch and read back as tagged, so persist() tags
// the entries before calling this.
QByteArray PendingLocalLogoutLedger::encode() const {
    QJsonArray arr;
    for (const auto &r : records)
        arr.append(encodeRecord(r));
    QJsonObject o;
    o.insert(kRecords, arr);
    QJsonArray entries;
    for (const auto &u : unreadableRecords)
        entries.append(QJsonObject{{kData, u.value}, {kEpoch, u.epoch}});
    for (const auto &c : carried)
        entries.append(QJsonObject{{kData, c.data}, {kEpoch, c.epoch ? QJsonValue(*c.epoch) : QJsonValue(QJsonValue::Null)}});
    if (!entries.isEmpty())
        o.insert(kUnreadable, entries);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

PendingLocalLogoutLedger PendingLocalLogoutLedger::load(const PendingLogoutStorageHooks &hooks) {
    const std::optional<QByteArray> bytes = hooks.read ? hooks.read() : std::nullopt;
    if (!bytes)
        return {};
    PendingLocalLogoutLedger ledger = decode(*bytes);
    // A kept part owes clean-up only for the session it was tagged with. Once
    // a newer session is stored and no readable record names that one, its
    // clean-up cannot be owed any more.
    const std::optional<QString> current = hooks.readEpoch ? hooks.readEpoch() : std::nullopt;
    // Without a stored epoch there is nothing to compare with, and all kept parts stay. The
    // removal affects only the ledger in memory until someone persists it.
    if (current) {
        const qsizetype before = ledger.carried.size();
        ledger.carried.removeIf([&](const CarriedEntry &c) {
            // With "B" stored, an entry tagged "A" goes unless a readable record for "A" exists.
            // An entry tagged without an epoch goes as soon as any epoch is stored.
            return c.tagged && c.epoch != current && !ledger.contains(c.epoch);
        });
        ledger.droppedKeptParts = ledger.carried.size() != before;
    }
    return ledger;
}

void PendingLocalLogoutLedger::persist(const PendingLogoutStorageHooks &hooks) const {
    if (!hooks.write)
        return;
    // An empty ledger is written as no value, not as an empty document.
    if (isEmpty()) {
        hooks.write(std::nullopt);
        return;
    }
    // Reported once: when first kept.
    if (hasFreshUnreadableParts() && hooks.report)
        hooks.report(kUnreadableMessage);
    // Tags are set on a copy, so this object still holds its entries as untagged afterwards.
    PendingLocalLogoutLedger out = *this;
    for (auto &c : out.carried) {
        if (c.tagged)
            continue;
        c.epoch = hooks.readEpoch ? hooks.readEpoch() : std::nullopt;
        c.tagged = true;
    }
    hooks.write(out.encode());
}

// Loads the ledger anew, so records added while the step was running are kept. Epochs without a
// record are skipped, and the iterator is looked up again for each epoch because erasing
// invalidates it.
void PendingLocalLogoutLedger::markDone(PendingLocalLogoutStep step, const QStringList &epochs,
                                        const PendingLogoutStorageHooks &hooks) {
    PendingLocalLogoutLedger ledger = load(hooks);
    for (const QString &epoch : epochs) {
        auto it = std::find_if(ledger.records.begin(), ledger.records.end(),
                               [&](const PendingLocalLogoutRecord &r) { return r.epoch == epoch; });
        if (it == ledger.records.end())
            continue;
        it->steps.remove(step);
        if (it->hasNoWorkLeft())
            ledger.records.erase(it);
    }
    ledger.persist(hooks);
}

// Keeps one record per epoch. If "A" owed only clearLocalSession, recording it again makes all
// three steps due. A known veskId is kept, and only a missing one is filled in.
void PendingLocalLogoutLedger::record(const QString &epoch, const std::optional<QString> &veskId) {
    const QSet<PendingLocalLogoutStep> all(allPendingLocalLogoutSteps().begin(), allPendingLocalLogoutSteps().end());
    for (auto &r : records) {
        if (r.epoch != epoch)
            continue;
        r.steps.unite(all);
        if (!r.veskId)
            r.veskId = veskId;
        return;
    }
    records.append(PendingLocalLogoutRecord{epoch, veskId, all, {}});
}

bool PendingLocalLogoutLedger::contains(const std::optional<QString> &epoch) const {
    if (!epoch)
        return false;
    return std::any_of(records.begin(), records.end(), [&](const auto &r) { return r.epoch == *epoch; });
}

// Leans towards yes, unlike contains(): a damaged record with this epoch counts, and an untagged
// entry counts for every epoch because its owner is unknown.
bool PendingLocalLogoutLedger::mayContain(const std::optional<QString> &epoch) const {
    if (!epoch)
        return false;
    if (contains(epoch))
        return true;
    if (std::any_of(unreadableRecords.begin(), unreadableRecords.end(),
                    [&](const UnreadableRecord &u) { return u.epoch == *epoch; }))
        return true;
    return std::any_of(carried.begin(), carried.end(),
                       [&](const CarriedEntry &c) { return !c.tagged || c.epoch == epoch; });
}

QString makeSessionEpoch() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

PendingLogoutRecording recordPendingLocalLogout(const std::optional<QString> &veskId,
                                                const PendingLogoutStorageHooks &hooks) {
    PendingLogoutRecording previous;
    // Both values are taken before anything is written, so the caller can restore exactly what was
    // stored.
    previous.previousLedger = hooks.read ? hooks.read() : std::nullopt;
    previous.previousEpoch = hooks.readEpoch ? hooks.readEpoch() : std::nullopt;
    QString epoch;
    // Reusing the stored epoch makes repeated logouts of one session share a record.
    if (previous.previousEpoch) {
        epoch = *previous.previousEpoch;
    } else {
        epoch = hooks.makeEpoch ? hooks.makeEpoch() : makeSessionEpoch();
        // Written before the ledger, because load() and persist() read the stored epoch to drop
        // and tag carried entries.
        if (hooks.writeEpoch)
            hooks.writeEpoch(epoch);
    }
    PendingLocalLogoutLedger ledger = PendingLocalLogoutLedger::load(hooks);
    ledger.record(epoch, veskId);
    ledger.persist(hooks);
    return previous;
}

} // namespace tovi
