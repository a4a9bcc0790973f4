/*
 * Drives cloud sync on the client: it notices changes of the local payload, schedules sync rounds
 * and obtains the key of the data file. A settings write is debounced, compared with the last
 * observed payload and, if different, raises the local version, marks the scope dirty and asks for
 * a round. A request made during a running round is remembered and served afterwards. A generation
 * counter lets a resumed coroutine see that it has been replaced, and stop() raises it for that
 * purpose. Version, dirty mark and baseline are stored per scope; the file key and its
 * authorisation state live in memory until stop().
 */
#include "companion/services/ToviCloudState.h"

#include "app/AppState.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "companion/WsMgr.h"
#include "companion/services/CloudSyncKeys.h"
#include "companion/services/QV2FASvc.h"
#include "companion/services/ToviAppDataAPI.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"
#include "ui/main/MainVM.h"
#include "update/UpdateMgr.h"
#include "vpn/NEPreferenceStore.h"
#include "vpn/VPNMgr.h"

#include <QCoreApplication>
#include <algorithm>
#include <coroutine>
#include <sodium.h>

namespace tovi {

namespace {

// Keychain entries whose key starts with this are the ones repairHostedKeys takes out of the
// baseline and the keychain.
const QString hostedKeyPrefix = QStringLiteral("hosted_wg_private_key_");

// A file-key answer's "status" when it is text, else the empty text.
QString statusOf(const MsgValue::Map &answer) {
    const MsgValue *v = MsgValue::find(answer, QStringLiteral("status"));
    return v && v->asString() ? *v->asString() : QString();
}

// Appends the scope to a record name: "cloud.dirty." with scope "a.b" gives "cloud.dirty.a.b", so
// the records of two pairings stay apart.
QString scoped(const char *record, const QString &scope) {
    return QLatin1StringView(record) + scope;
}

} // namespace

// Shared by the suspended coroutine and by whatever ends its wait. `ended` with no answer stands
// for a timeout or a stop, and it also covers a wait that ends before the coroutine has suspended.
struct ToviCloudState::PushWaiter {
    std::coroutine_handle<> handle;
    std::optional<MsgValue::Map> answer;
    bool ended = false;
};

// Connects the engine to the app's own services. wsConnect, wsConnected and setPeerSyncNeeded are
// tested before use and may be left empty; `call` is used without such a test.
ToviCloudState::Deps ToviCloudState::Deps::system() {
    Deps d;
    // Arguments are taken by value and moved on, because the returned task can still be running
    // when the caller's variables are gone.
    d.call = [](QString action, MsgValue::Map params, CancellationToken token) {
        return ToviAppDataAPI::shared().call(std::move(action), std::move(params), std::nullopt, std::move(token));
    };
    d.setData = [](QByteArray data, QString ver, CancellationToken token) {
        return ToviAppDataAPI::shared().setData(std::move(data), std::move(ver), std::move(token));
    };
    d.wsConnect = [] { WsMgr::shared().connect(true); };
    d.wsConnected = [] { return WsMgr::shared().state() == WsState::connected; };
    // The same clean-up as a deletion in the main window: the tunnel stops
    // and its saved configuration goes, unless the profile came back.
    d.cleanupRemovedProfile = [](VPNProfile profile, qint64 generation) {
        return MainVM::cleanupRemovedProfile(std::move(profile), generation);
    };
    d.setVpnError = [](const QString &text) { VPNMgr::shared().setErrorMsg(text); };
    d.setPeerSyncNeeded = [](bool needed, qint64 nodeId) { HostedNodeDefaults::shared().setPeerSyncNeeded(needed, nodeId); };
    d.reloadAutoCheckSetting = [] { UpdateMgr::shared().reloadAutoCheckSetting(); };
    return d;
}

ToviCloudState::ToviCloudState() : m_deps(Deps::system()) {
    // Writes of this engine's own records never change the payload.
    connect(&UserDefaults::shared(), &UserDefaults::valueChanged, this,
            [this](const QString &key) {
                // The connection is queued, so this runs from the event loop once the write has
                // finished and not inside it.
                if (!key.startsWith(PlainStore::prefix))
                    scheduleChangeDetection();
            },
            Qt::QueuedConnection);
    connect(&WsMgr::shared(), &WsMgr::appFilekeyResult, this,
            [this](const MsgValue::Map &body, const QList<QByteArray> &raw) { handleFileKeyPush(body, raw); });
}

ToviCloudState &ToviCloudState::shared() {
    return SharedInstances::get<ToviCloudState>([] { return std::make_unique<ToviCloudState>(); });
}

// The generation goes up before the cancels, since cancelling resumes a waiting coroutine at once
// and it must already see itself as outdated.
ToviCloudState::~ToviCloudState() {
    m_active = false;
    ++m_syncScheduleGeneration;
    m_changeDetectionTask.cancel();
    for (auto *task : {&m_syncTask, &m_periodicTask, &m_fileKeyPushTimeoutTask})
        cancelTask(*task);
}

// Cancelling resumes the task's coroutine at once, and it may touch the
// engine's fields: the source is taken out of the field first.
void ToviCloudState::cancelTask(std::shared_ptr<CancellationSource> &task) {
    if (const std::shared_ptr<CancellationSource> taken = std::exchange(task, nullptr))
        taken->cancel();
}

// ---- lifecycle

void ToviCloudState::start() {
    // Does nothing unless the app_data capability and a vault id are present. A call while already
    // active only asks for an immediate round.
    CryptoMgr &crypto = CryptoMgr::shared();
    if (!crypto.appCapabilities.contains(QStringLiteral("app_data")) || !crypto.currVeskId ||
        crypto.currVeskId->isEmpty())
        return;
    if (!m_active) {
        // Must come before the payload is collected, because collectLocalPayload takes only
        // profiles owned by this vault.
        ProfileStorage::shared().assignUnownedProfiles(*crypto.currVeskId);
        m_active = true;
        m_sessionGeneration = crypto.sessionGeneration();
        if (m_deps.wsConnect)
            m_deps.wsConnect();
        // Comes before the first collection as well, so the observed payload no longer contains
        // the keys that the repair removes.
        repairHostedKeys();
        m_lastObservedPayload = collectLocalPayload();
        const qint64 version = localVersion();
        // Version 0 means that none has been recorded for this scope. Existing local data then
        // becomes version 1 and is marked for upload, while an empty payload stays at 0 and clean.
        if (version == 0 && !m_lastObservedPayload.isEmpty()) {
            setLocalVersion(1);
            setDirty(true);
        } else if (!isDirty()) {
            // Edits made while sync was stopped differ from what was last
            // agreed: they are local changes, not the state of the file.
            // Fields of a newer build in the agreed profile list are not
            // an edit: this build cannot hold them, and uploading its own
            // list would drop them from the file.
            const std::optional<Payload> base = loadBaseline(true);
            if (base && withKnownProfileFields(*base) != m_lastObservedPayload) {
                setLocalVersion(nextVersion(version));
                setDirty(true);
            }
        }
        startPeriodicTask();
        Q_EMIT activeChanged(true);
    }
    scheduleSync(true);
}

// Clears the state held in memory. Version, dirty mark and baseline remain in their stores, which
// is how the next start() can find edits made in between.
void ToviCloudState::stop() {
    const bool was = m_active;
    m_active = false;
    m_applyingRemote = false;
    m_needsAnotherSync = false;
    m_syncInFlight = false;
    // Raised before a waiter is resumed or a task cancelled: those coroutines then fail their
    // generation check and leave the fields reset here alone.
    ++m_syncScheduleGeneration;
    m_appFileKey.reset();
    m_appFileBinding.reset();
    m_fileKeyAuthorizationPending = false;
    m_fileKeyAuthorizationDenied = false;
    m_pendingFileKeyPush.reset();
    resumeFileKeyWait(std::nullopt);
    m_retryAttempt = 0;
    m_unconvergedUploads = 0;
    m_showedRepairWarning = false;
    m_changeDetectionTask.cancel();
    cancelTask(m_syncTask);
    cancelTask(m_periodicTask);
    // Tells listeners only about a real change; stopping an engine that was not running emits
    // nothing.
    if (was)
        Q_EMIT activeChanged(false);
}

// ---- triggers

void ToviCloudState::noteLocalChange() {
    scheduleChangeDetection();
}

// Each accepted call restarts the timer, so a burst of writes ends in one check. Writes made while
// remote data is being applied are not local edits and are ignored.
void ToviCloudState::scheduleChangeDetection() {
    if (!m_active || m_applyingRemote)
        return;
    ++m_acceptedLocalChanges;
    m_changeDetectionTask.cancel();
    m_changeDetectionTask = Clock::shared().after(changeDebounce, [this] { checkLocalChanges(); }, this);
}

// Compares whole payloads, so a write to a setting that is not synced, or one that restores the
// old value, ends here without a new version.
void ToviCloudState::detectLocalChange() {
    if (!m_active || m_applyingRemote)
        return;
    Payload payload = collectLocalPayload();
    if (payload == m_lastObservedPayload)
        return;
    takeLocalChange(std::move(payload));
    scheduleSync(false);
}

// The payload becomes the new point of comparison, so the same edit is not counted twice.
// Resetting the unconverged count lifts the pause that runRoundTask applies at unconvergedLimit.
void ToviCloudState::takeLocalChange(Payload payload) {
    m_lastObservedPayload = std::move(payload);
    m_unconvergedUploads = 0;
    setLocalVersion(nextVersion(localVersion()));
    setDirty(true);
}

// Counts up but stops at the limit: 0 or less gives 1, 7 gives 8, and maxVersion stays maxVersion,
// so the addition cannot overflow.
qint64 ToviCloudState::nextVersion(qint64 v) {
    if (v <= 0)
        return 1;
    if (v <= maxVersion - 1)
        return v + 1;
    return maxVersion;
}

void ToviCloudState::scheduleSync(bool immediate, std::optional<double> delay) {
    if (!m_active)
        return;
    // A running round is not interrupted. The flag makes runRoundTask ask for one more round,
    // however many requests came in meanwhile.
    if (m_syncTask && m_syncInFlight) {
        m_needsAnotherSync = true;
        return;
    }
    // A round that was only waiting is replaced.
    const qint64 generation = ++m_syncScheduleGeneration;
    // The new generation is taken before this cancel, because the old coroutine resumes inside it
    // and compares numbers to decide whether it may clear m_syncTask.
    cancelTask(m_syncTask);
    roundTask(delay, immediate, generation);
}

void ToviCloudState::roundTask(std::optional<double> delay, bool immediate, qint64 generation) {
    // The coroutine runs on without an owner; m_syncTask keeps only the means to cancel it and
    // shows that a round exists.
    m_syncTask = std::make_shared<CancellationSource>();
    (void)runRoundTask(delay, immediate, generation, m_syncTask->token());
}

// Carries one round from its wait to its follow-up. The engine may be destroyed or the round
// replaced while it is suspended, so both are checked before fields are written after the sync.
QCoro::Task<void> ToviCloudState::runRoundTask(std::optional<double> delay, bool immediate, qint64 generation,
                                               CancellationToken token) {
    // Becomes null when the engine is destroyed, which a bare `this` could not show after a
    // suspension.
    QPointer<ToviCloudState> self(this);
    // An explicit delay outranks `immediate`: a retry waits its computed time, a start or periodic
    // round waits 0, and a local edit waits localChangeDelay.
    const double wait = delay ? *delay : (immediate ? 0.0 : localChangeDelay);
    // Even "now" goes through the clock, so a round never runs inside the
    // call that asked for it.
    try {
        co_await Clock::shared().sleep(wait, token);
    } catch (const CancellationError &) {
    }
    if (!self)
        co_return;
    // The exception swallowed above shows up here as a cancelled token. The field is cleared only
    // if no newer round was scheduled, since otherwise it already belongs to that round.
    if (token.isCancelled()) {
        if (m_syncScheduleGeneration == generation)
            m_syncTask.reset();
        co_return;
    }
    // From here on, scheduleSync and runPeriodic set m_needsAnotherSync instead of replacing this
    // round.
    m_syncInFlight = true;
    auto round = performSync(token);
    const bool ok = co_await std::move(round);
    // After stop() or a replacement the flags below no longer belong to this round.
    if (!self || m_syncScheduleGeneration != generation)
        co_return;
    // Both must be cleared before a follow-up is scheduled, or scheduleSync would take this round
    // for a running one and only set the flag again.
    m_syncInFlight = false;
    m_syncTask.reset();
    // Goes ahead of the result: a requested follow-up takes the place of the retry and leaves the
    // retry count as it was.
    if (m_needsAnotherSync) {
        m_needsAnotherSync = false;
        if (m_unconvergedUploads < unconvergedLimit)
            scheduleSync(false);
        else
            AppLogger::warning(QStringLiteral("[ToviCloudState] After ") + QString::number(m_unconvergedUploads) +
                               QStringLiteral(" unconverged sync rounds, pausing automatic upload until periodic "
                                              "sync or new changes"));
        co_return;
    }
    if (ok) {
        m_retryAttempt = 0;
    } else {
        ++m_retryAttempt;
        scheduleRetry();
    }
}

// Doubles from 5 s up to 300 s: attempts 1, 2 and 3 give 5, 10 and 20, and attempt 7 has k = 6, so
// 5 * 64 = 320 is cut to 300. Limiting k keeps the shift in range however many attempts fail.
double ToviCloudState::retryDelay(qint64 attempt) {
    const qint64 k = std::min<qint64>(std::max<qint64>(attempt - 1, 0), 6);
    return std::min(5.0 * double(qint64(1) << k), 300.0);
}

void ToviCloudState::scheduleRetry() {
    const double delay = retryDelay(m_retryAttempt);
    AppLogger::warning(QStringLiteral("[ToviCloudState] Sync failed; retrying in ") + QString::number(qint64(delay)) +
                       QStringLiteral("s"));
    scheduleSync(false, delay);
}

void ToviCloudState::startPeriodicTask() {
    // The source stays set until stop() or destruction, so a second call does not start a second
    // loop.
    if (m_periodicTask)
        return;
    m_periodicTask = std::make_shared<CancellationSource>();
    (void)runPeriodic(m_periodicTask->token());
}

// The first tick comes after a full periodicInterval; start() asks for the first round itself. The
// loop ends when its token is cancelled, the engine stops or the engine is destroyed.
QCoro::Task<void> ToviCloudState::runPeriodic(CancellationToken token) {
    QPointer<ToviCloudState> self(this);
    for (;;) {
        try {
            co_await Clock::shared().sleep(periodicInterval, token);
        } catch (const CancellationError &) {
            co_return;
        }
        if (!self || !m_active || token.isCancelled())
            co_return;
        if (m_syncTask && m_syncInFlight) {
            m_needsAnotherSync = true;
            continue;
        }
        const qint64 generation = ++m_syncScheduleGeneration;
        // Replaces a round that is only waiting, even a retry with a long delay, by one that
        // starts now.
        cancelTask(m_syncTask);
        roundTask(std::nullopt, true, generation);
    }
}

// Warns once until stop() clears the flag. Only answers that say the file or the access is gone
// count: HTTP 403 or 404, or one of the two server texts. Others, such as HTTP 500, pass without a
// warning.
void ToviCloudState::warnIfAuthorizationLost(const QVAPI::APIError &error) {
    if (m_showedRepairWarning)
        return;
    using Kind = QVAPI::APIError::Kind;
    const bool lost = (error.kind == Kind::http && (error.status == 403 || error.status == 404)) ||
                      (error.kind == Kind::server && (error.text == QStringLiteral("app_file_not_found") ||
                                                      error.text == QStringLiteral("file_404")));
    if (!lost)
        return;
    AppState::shared().setCloudSyncWarning(
        QCoreApplication::translate("ToviCloudState", "Tessaron authorization expired. Log out and scan again."));
    m_showedRepairWarning = true;
}

// ---- hosted key repair

void ToviCloudState::repairHostedKeys() {
    // Takes hosted private keys out of the baseline and the keychain, once for each scope. The
    // keys are noted as pending before the first removal and the done mark is written last, so a
    // run that was interrupted or failed in part is taken up again by a later start().
    const QString scope = syncScope();
    const QString done = scoped("cloud.hostedKeyRepair.", scope);
    const QString pending = scoped("cloud.hostedKeyRepair.pending.", scope);
    PlainStore &plain = PlainStore::shared();
    if (plain.string(done) == QStringLiteral("1"))
        return;
    // Read as stored, so hosted entries are looked for before any filter has run over them.
    const std::optional<Payload> base = loadBaseline(false);
    if (!base)
        return;
    QStringList held;
    for (auto it = base->keychain.cbegin(); it != base->keychain.cend(); ++it)
        if (it.key().startsWith(hostedKeyPrefix))
            held << it.key();
    const QStringList left = plain.string(pending).value_or(QString()).split(u'\n', Qt::SkipEmptyParts);
    Entries repaired = base->keychain;
    for (const QString &k : std::as_const(held))
        repaired.remove(k);
    // Returns without the done mark, so a hosted key that gets into the baseline later is still
    // found by a later start().
    if (held.isEmpty() && left.isEmpty())
        return;
    // Flags every profile's hosted node before a key is removed, so the need for a peer sync is
    // recorded even if the removal does not finish.
    for (const VPNProfile &p : ProfileStorage::shared().profiles())
        if (p.hostedNodeId && m_deps.setPeerSyncNeeded)
            m_deps.setPeerSyncNeeded(true, *p.hostedNodeId);
    // A key can be in the baseline and in the pending list at once; sorting lets unique drop the
    // repeats: [b, a] and [a] give a, b.
    QStringList keys = held + left;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    plain.set(keys.join(u'\n'), pending);
    Keychain &keychain = Keychain::shared();
    QStringList still;
    for (const QString &k : std::as_const(keys)) {
        const bool removed = keychain.remove(k);
        // A key counts as gone only if the removal succeeded and a second look agrees; otherwise
        // it stays pending.
        if (!removed || !keychain.isMissing(k))
            still << k;
    }
    if (!still.isEmpty()) {
        plain.set(still.join(u'\n'), pending);
        return;
    }
    // If the baseline cannot be saved, the pending list stays in place and the next start() goes
    // through the removal again.
    if (!saveBaseline(normalizePayload(Payload{base->defaults, repaired})))
        return;
    plain.set(QString(), pending);
    plain.set(QStringLiteral("1"), done);
    AppLogger::warning(QStringLiteral("[ToviCloudState] Reset hosted WireGuard identity keys previously synced across devices"));
}

// ---- scope state

QString ToviCloudState::syncScope() const {
    // A missing or empty id becomes "unknown", so the name has both parts in every case, as in
    // "vault.unknown".
    const CryptoMgr &crypto = CryptoMgr::shared();
    const QString vault = crypto.currVeskId && !crypto.currVeskId->isEmpty() ? *crypto.currVeskId : QStringLiteral("unknown");
    const QString app = crypto.currAppId && !crypto.currAppId->isEmpty() ? *crypto.currAppId : QStringLiteral("unknown");
    return vault + u'.' + app;
}

// Takes the scope as an argument, so it can clear one that is no longer current. The two hosted
// key repair records are not among those removed.
void ToviCloudState::clearScopeState(const QString &scope) {
    Keychain::shared().removeEventually(scoped("cloud.sync.base.", scope));
    PlainStore &plain = PlainStore::shared();
    plain.remove(scoped("cloud.version.", scope));
    plain.remove(scoped("cloud.dirty.", scope));
    plain.remove(scoped("cloud.noncePrefixed.", scope));
    plain.remove(scoped("cloud.materializedProfileIds.", scope));
}

qint64 ToviCloudState::localVersion() const {
    const std::optional<QString> text = PlainStore::shared().string(scoped("cloud.version.", syncScope()));
    // Missing, empty and unreadable text all give 0, which start() treats as no version recorded.
    if (!text || text->isEmpty())
        return 0;
    return parseDecimalInt64(*text).value_or(0);
}

void ToviCloudState::setLocalVersion(qint64 version) {
    PlainStore::shared().set(QString::number(version), scoped("cloud.version.", syncScope()));
}

// Anything but "1" counts as clean, including a scope that has no record yet.
bool ToviCloudState::isDirty() const {
    return PlainStore::shared().string(scoped("cloud.dirty.", syncScope())) == QStringLiteral("1");
}

void ToviCloudState::setDirty(bool dirty) {
    PlainStore::shared().set(dirty ? QStringLiteral("1") : QStringLiteral("0"), scoped("cloud.dirty.", syncScope()));
}

// None both when there is no baseline and when the stored bytes do not decode. With `normalized`
// the payload gets the canonical form that collectLocalPayload produces, so the two can be
// compared directly.
std::optional<ToviCloudState::Payload> ToviCloudState::loadBaseline(bool normalized) const {
    const std::optional<QByteArray> bytes = Keychain::shared().data(scoped("cloud.sync.base.", syncScope()));
    if (!bytes)
        return std::nullopt;
    std::optional<Payload> payload = decodePayload(*bytes);
    if (payload && normalized)
        payload = normalizePayload(*payload);
    return payload;
}

// The payload includes profile secrets, so it goes into the keychain, unlike the version and dirty
// records in PlainStore. The caller must not treat the payload as agreed when this returns false.
bool ToviCloudState::saveBaseline(const Payload &payload) {
    if (!Keychain::shared().set(encodePayload(payload), scoped("cloud.sync.base.", syncScope()))) {
        AppLogger::error(QStringLiteral("[ToviCloudState] Failed to save local sync baseline"));
        return false;
    }
    return true;
}

// The fixed-nonce form is read only until this scope has seen a file in the
// nonce-prefixed form: after that, a fixed-nonce file is a replay or forgery.
bool ToviCloudState::legacyFormAllowed() const {
    return PlainStore::shared().string(scoped("cloud.noncePrefixed.", syncScope())) != QStringLiteral("1");
}

// ---- data file key

QCoro::Task<ToviCloudState::FileKeyResult> ToviCloudState::ensureFileKey(qint64 session, qint64 schedule,
                                                                        CancellationToken token) {
    // Takes the nearest source that is open: the key in memory, a remembered denial, a push that
    // came early, and only then a request. The answer to a request may itself come later as a
    // push, so nothing is asked before the socket is connected. `round` is checked again after
    // suspensions, because a result for an old session or schedule must not be stored.
    QPointer<ToviCloudState> self(this);
    const Round round{session, schedule, {}, 0, {}, token};
    const FileKeyResult unavailable{FileKeyOutcome::unavailable, std::nullopt};
    if (!round.current(*this))
        co_return unavailable;
    // The key in memory counts only while the paired Vesk's public key is still known.
    if (m_appFileKey && CryptoMgr::shared().snapshot().veskEncPk)
        co_return FileKeyResult{FileKeyOutcome::key, m_appFileKey};
    // A denial holds until stop() clears it, so later rounds send no further request.
    if (m_fileKeyAuthorizationDenied)
        co_return FileKeyResult{FileKeyOutcome::denied, std::nullopt};
    // Taken out of the field before use, so one push is applied at most once.
    if (m_pendingFileKeyPush) {
        const MsgValue::Map answer = *std::exchange(m_pendingFileKeyPush, std::nullopt);
        co_return applyFileKeyAnswer(answer, round);
    }

    if (m_deps.wsConnect)
        m_deps.wsConnect();
    bool connected = false;
    // Looks once more after the last sleep: with wsWaitChecks at 3 it would check four times and
    // sleep three times. A cancelled sleep or an outdated round ends the loop as not connected.
    for (int check = 0; check <= wsWaitChecks; ++check) {
        if (!self || !round.current(*this))
            break;
        if (m_deps.wsConnected && m_deps.wsConnected()) {
            connected = true;
            break;
        }
        if (check == wsWaitChecks)
            break;
        try {
            co_await Clock::shared().sleep(wsWaitInterval, token);
        } catch (const CancellationError &) {
            break;
        }
    }
    if (!self)
        co_return unavailable;
    if (!connected) {
        if (round.current(*this))
            AppLogger::warning(QStringLiteral("[ToviCloudState] WS disconnected; not requesting AppData filekey authorization"));
        co_return unavailable;
    }

    // An earlier request was already told to wait for authorisation, so this round waits for the
    // same push and does not send a second request.
    if (m_fileKeyAuthorizationPending) {
        auto waiting = waitForFileKeyPush();
        const std::optional<MsgValue::Map> answer = co_await std::move(waiting);
        if (!self)
            co_return unavailable;
        if (answer)
            co_return applyFileKeyAnswer(*answer, round);
        // Clearing the flag after a timeout lets the next round send a new request.
        if (round.current(*this)) {
            m_fileKeyAuthorizationPending = false;
            AppLogger::warning(QStringLiteral("[ToviCloudState] Timed out waiting for WS AppData filekey authorization"));
        }
        co_return unavailable;
    }

    auto request = m_deps.call(QStringLiteral("app_req_filekey"), MsgValue::Map{}, token);
    const QVAPI::ActionResult reply = co_await std::move(request);
    // The session or the schedule may have changed while the request was under way, and the reply
    // would then belong to the old one.
    if (!self || !round.current(*this))
        co_return unavailable;
    if (const auto *error = std::get_if<QVAPI::APIError>(&reply)) {
        AppLogger::warning(QStringLiteral("[ToviCloudState] app_req_filekey failed; preserving local data"));
        warnIfAuthorizationLost(*error);
        co_return unavailable;
    }
    const MsgValue::Map &body = std::get<MsgValue::Map>(reply);
    const QString status = statusOf(body);
    if (status == QStringLiteral("done"))
        co_return acceptFileKey(body, round);
    if (status == QStringLiteral("denied")) {
        m_fileKeyAuthorizationPending = false;
        m_fileKeyAuthorizationDenied = true;
        AppLogger::warning(QStringLiteral("[ToviCloudState] Vesk denied AppData filekey"));
        co_return FileKeyResult{FileKeyOutcome::denied, std::nullopt};
    }
    // The key is not in this reply but comes later as a push through handleFileKeyPush. The flag
    // is set before the wait, so a later round can join the wait if this one ends early.
    if (status == QStringLiteral("vesk_auth_required")) {
        m_fileKeyAuthorizationPending = true;
        auto waiting = waitForFileKeyPush();
        const std::optional<MsgValue::Map> answer = co_await std::move(waiting);
        if (!self)
            co_return unavailable;
        if (answer)
            co_return round.current(*this) ? applyFileKeyAnswer(*answer, round) : unavailable;
        if (round.current(*this)) {
            m_fileKeyAuthorizationPending = false;
            AppLogger::warning(QStringLiteral("[ToviCloudState] Timed out waiting for WS AppData filekey authorization"));
        }
        co_return unavailable;
    }
    AppLogger::warning(QStringLiteral("[ToviCloudState] Invalid app_req_filekey status"));
    co_return unavailable;
}

// Handles an answer that came as a push and mirrors the handling of a direct reply. An outdated
// round leaves the state untouched and gets a default result.
ToviCloudState::FileKeyResult ToviCloudState::applyFileKeyAnswer(const MsgValue::Map &answer, const Round &round) {
    if (!round.current(*this))
        return {};
    // Cleared whatever the status says, because the awaited push has arrived; after an invalid
    // one, the next round may ask again.
    m_fileKeyAuthorizationPending = false;
    const QString status = statusOf(answer);
    if (status == QStringLiteral("done"))
        return acceptFileKey(answer, round);
    if (status == QStringLiteral("denied")) {
        m_fileKeyAuthorizationDenied = true;
        AppLogger::warning(QStringLiteral("[ToviCloudState] Vesk denied AppData filekey"));
        return {FileKeyOutcome::denied, std::nullopt};
    }
    AppLogger::warning(QStringLiteral("[ToviCloudState] Invalid WS app_filekey_result status"));
    return {};
}

ToviCloudState::FileKeyResult ToviCloudState::acceptFileKey(const MsgValue::Map &answer, const Round &round) {
    if (!round.current(*this))
        return {};
    // A failed open can have a lasting effect: openFileKey sets the denied flag itself when the
    // sender is not the paired Vesk.
    std::optional<FileKeyMaterial> key = openFileKey(answer);
    if (!key)
        return {};
    // Kept for later rounds until stop(). A push still in store is dropped, since the key it might
    // carry is no longer needed.
    m_appFileKey = key;
    m_fileKeyAuthorizationPending = false;
    m_pendingFileKeyPush.reset();
    return {FileKeyOutcome::key, std::move(key)};
}

// Returns a push that is already there, else suspends until resumeFileKeyWait ends the wait. None
// means that the timeout passed or the engine was stopped.
QCoro::Task<std::optional<MsgValue::Map>> ToviCloudState::waitForFileKeyPush() {
    if (m_pendingFileKeyPush)
        co_return std::exchange(m_pendingFileKeyPush, std::nullopt);
    auto waiter = std::make_shared<PushWaiter>();
    m_fileKeyPushContinuation = waiter;
    cancelTask(m_fileKeyPushTimeoutTask);
    m_fileKeyPushTimeoutTask = std::make_shared<CancellationSource>();
    const qint64 generation = m_syncScheduleGeneration;
    const CancellationToken timeoutToken = m_fileKeyPushTimeoutTask->token();
    QPointer<ToviCloudState> self(this);
    Clock::shared().after(fileKeyPushTimeout, [self, generation, timeoutToken] {
        // The timer's own handle is not kept, so it fires even after the wait has ended. The token
        // and the generation tell it that the wait it was set for is over.
        if (!self || timeoutToken.isCancelled() || self->m_syncScheduleGeneration != generation)
            return;
        self->resumeFileKeyWait(std::nullopt);
    }, this);

    // Suspends the coroutine and leaves its handle in the shared waiter, where resumeFileKeyWait
    // picks it up. Holding the waiter by shared pointer keeps the answer alive until await_resume
    // has moved it out.
    struct Awaiter {
        std::shared_ptr<PushWaiter> w;
        bool await_ready() const noexcept { return w->ended; }
        void await_suspend(std::coroutine_handle<> h) { w->handle = h; }
        std::optional<MsgValue::Map> await_resume() { return std::move(w->answer); }
    };
    Awaiter awaiter{waiter};
    co_return co_await awaiter;
}

void ToviCloudState::resumeFileKeyWait(std::optional<MsgValue::Map> answer) {
    if (!m_fileKeyPushContinuation)
        return;
    // Taken out of the field first, so a wait ends only once. A push that arrives just after a
    // timeout finds no waiter and is kept by handleFileKeyPush for the next round.
    const std::shared_ptr<PushWaiter> waiter = std::exchange(m_fileKeyPushContinuation, nullptr);
    cancelTask(m_fileKeyPushTimeoutTask);
    waiter->answer = std::move(answer);
    waiter->ended = true;
    // Resumed from the event loop, so the waiting round never runs inside
    // stop() or the push delivery.
    if (waiter->handle)
        QMetaObject::invokeMethod(
            this, [waiter] { std::exchange(waiter->handle, {}).resume(); }, Qt::QueuedConnection);
}

// Puts the binary attachments into the answer under "raw", the entry in which
// ToviAppDataAPI::binaryField looks for them when openFileKey runs.
void ToviCloudState::handleFileKeyPush(const MsgValue::Map &body, const QList<QByteArray> &raw) {
    if (!m_active)
        return;
    MsgValue::Map answer = body;
    if (!raw.isEmpty()) {
        MsgValue::List list;
        for (const QByteArray &b : raw)
            list.append(b);
        answer.insert(QStringLiteral("raw"), list);
    }
    // With nobody waiting, the push is kept for the next ensureFileKey or waitForFileKeyPush; a
    // newer push replaces an older one.
    if (m_fileKeyPushContinuation)
        resumeFileKeyWait(std::move(answer));
    else
        m_pendingFileKeyPush = std::move(answer);
}

} // namespace tovi

namespace tovi {

// Looks at all 32 bytes whatever they hold, so the time taken does not show where a difference
// lies. `missing` is about the expected key `b`, while a wrong length in `a` counts as different.
KeyMatch constantTimeEquals32(const QByteArray &a, const std::optional<QByteArray> &b) {
    if (!b || b->size() != 32)
        return KeyMatch::missing;
    if (a.size() != 32)
        return KeyMatch::different;
    // The XOR of two bytes is zero only if they are equal, and the OR keeps each bit once set:
    // 0x41 against 0x43 leaves 0x02 in acc, so the result is `different`.
    unsigned char acc = 0;
    for (int i = 0; i < 32; ++i)
        acc |= static_cast<unsigned char>(a[i] ^ (*b)[i]);
    return acc == 0 ? KeyMatch::equal : KeyMatch::different;
}

// Authenticated decryption with a key pair: none if the box was altered or was not made with the
// keys that match senderPk and recipientSk.
std::optional<QByteArray> ToviCloudState::openKeyBox(const QByteArray &box, const QByteArray &nonce,
                                                     const QByteArray &senderPk, const QByteArray &recipientSk) {
    // libsodium reads fixed lengths from bare pointers, so the sizes must be right beforehand. The
    // lower bound on the box also keeps the plaintext size from going negative; a 48-byte box
    // gives 32 bytes.
    if (box.size() < qsizetype(crypto_box_MACBYTES) || nonce.size() != qsizetype(crypto_box_NONCEBYTES) ||
        senderPk.size() != qsizetype(crypto_box_PUBLICKEYBYTES) || recipientSk.size() != qsizetype(crypto_box_SECRETKEYBYTES))
        return std::nullopt;
    QByteArray plain(box.size() - qsizetype(crypto_box_MACBYTES), Qt::Uninitialized);
    const auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
    if (crypto_box_open_easy(reinterpret_cast<unsigned char *>(plain.data()), u(box), quint64(box.size()), u(nonce),
                             u(senderPk), u(recipientSk)) != 0)
        return std::nullopt;
    return plain;
}

// Unpacks the msgpack message inside the answer, compares its sender with the paired Vesk and only
// then opens the box with the app's own secret key. Of the failures, only a sender that does not
// match is remembered as a denial; the others leave the next round free to try again.
std::optional<ToviCloudState::FileKeyMaterial> ToviCloudState::openFileKey(const MsgValue::Map &answer) {
    const std::optional<QByteArray> bytes = ToviAppDataAPI::binaryField(QStringLiteral("data_filekey"), answer);
    if (!bytes)
        return std::nullopt;
    const std::optional<MsgValue::Map> message = QV2FASvc::unpackMsgpackMap(*bytes);
    if (!message)
        return std::nullopt;
    const auto field = [&](const char *key) -> std::optional<QByteArray> {
        const MsgValue *v = MsgValue::find(*message, QString::fromLatin1(key));
        return v && v->asBytes() ? std::optional(*v->asBytes()) : std::nullopt;
    };
    const std::optional<QByteArray> sender = field("apEncPk");
    if (!sender)
        return std::nullopt;
    const CryptoMgr::Snapshot keys = CryptoMgr::shared().snapshot();
    // Opening the box would prove only that it fits the sender key named in the same message; this
    // comparison ties that key to the pairing. A paired key that is not known counts as a mismatch
    // too, since only `equal` passes.
    if (constantTimeEquals32(*sender, keys.veskEncPk) != KeyMatch::equal) {
        m_fileKeyAuthorizationDenied = true;
        AppLogger::error(QStringLiteral("[ToviCloudState] AppData filekey sender is not the paired Vesk; re-pairing required"));
        AppState::shared().setCloudSyncWarning(QCoreApplication::translate(
            "ToviCloudState", "Vesk identity does not match the paired device. Log out and scan again."));
        m_showedRepairWarning = true;
        return std::nullopt;
    }
    const std::optional<QByteArray> box = field("encFileKey");
    const std::optional<QByteArray> nonce = field("nonceForKey");
    const std::optional<QByteArray> dataNonce = field("nonceForData");
    std::optional<QByteArray> key;
    if (box && nonce && dataNonce && keys.encSk)
        key = openKeyBox(*box, *nonce, *sender, *keys.encSk);
    // dataNonce is read only when `key` is set, and that happens only if all three fields were
    // present.
    if (!key || key->size() != qsizetype(crypto_secretbox_KEYBYTES) ||
        dataNonce->size() != qsizetype(crypto_secretbox_NONCEBYTES)) {
        // Wipes key bytes that opened but cannot be used, with a call that the compiler does not
        // remove as it might a plain memset.
        if (key)
            sodium_memzero(key->data(), size_t(key->size()));
        AppLogger::error(QStringLiteral("[ToviCloudState] Failed to open AppData filekey"));
        return std::nullopt;
    }
    // The nonce travels with the key because the legacy file form does not hold one;
    // decryptSnapshot reads it as legacyDataNonce.
    return FileKeyMaterial{*key, *dataNonce};
}

} // namespace tovi
