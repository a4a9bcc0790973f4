/*
 * Keeps the list of 2FA entries current and fetches one-time codes for them. refresh() requests
 * the list, handleListReply() merges the reply into the cached entries and publish() hands out
 * copies. Entries that cannot be decrypted stay as locked placeholders and start a recovery that
 * asks for the account key and refreshes again. fetchCode() asks for a code and, while
 * authorization is pending, waits for a socket push, HTTP polling or a timeout. Work that spans a
 * co_await remembers the session generation and checks afterwards that the service still exists
 * and the session is the same.
 */
#include "companion/services/QV2FASvc.h"

#include "base/Clock.h"
#include "base/FirstFinished.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/QVAPI.h"
#include "companion/WsMgr.h"
#include "companion/ZMP.h"
#include "storage/AppLogger.h"

#include <QMutexLocker>
#include <QPointer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace tovi {

namespace {

// isLocked() recognizes placeholders by this prefix alone, so lockedLabel() must build them from
// the same constant.
const QString lockPrefix = QStringLiteral("\U0001F512 #");
const QString apCapability = QStringLiteral("ap");

// Reduces an API result to what the service needs: the reply map, or a failure with its
// description.
QCoro::Task<QV2FASvc::Deps::Reply> fromAPI(QCoro::Task<QVAPI::ActionResult> task) {
    QVAPI::ActionResult r = co_await std::move(task);
    if (auto *map = std::get_if<MsgValue::Map>(&r))
        co_return *map;
    co_return QV2FASvc::Deps::Failure{std::get<QVAPI::APIError>(r).describe()};
}

// The lambdas look up the shared objects when called, so building these dependencies does not
// create them.
QV2FASvc::Deps appDeps() {
    QV2FASvc::Deps d;
    d.fileList = [](std::optional<QString> v) { return fromAPI(QVAPI::shared().fileList(std::move(v))); };
    d.action = [](QString act, MsgValue::Map params) {
        return fromAPI(QVAPI::shared().action(std::move(act), std::move(params), 0, std::nullopt, true));
    };
    d.capabilities = [] { return CryptoMgr::shared().snapshot().appCapabilities; };
    d.sessionGeneration = [] { return CryptoMgr::shared().sessionGeneration(); };
    d.hasNumericId = [] { return CryptoMgr::shared().snapshot().numericId.has_value(); };
    // Holding the key is not enough; the snapshot must also contain veskEncPk.
    d.accountKeyAvailable = [] {
        CryptoMgr &c = CryptoMgr::shared();
        return c.hasAccountKey() && c.snapshot().veskEncPk.has_value();
    };
    d.decryptWithAccountKey = [](const QByteArray &b) { return CryptoMgr::shared().decryptWithAccountKey(b); };
    d.ensureAccountKey = [](bool force) { return CryptoMgr::shared().ensureAccountKey(force); };
    d.wsState = [] { return WsMgr::shared().state(); };
    d.wsConnect = [] { WsMgr::shared().connect(false); };
    d.wsDisconnect = [] { WsMgr::shared().disconnect(); };
    d.wsShouldReconnect = [] { return WsMgr::shared().shouldReconnect(); };
    return d;
}

// A title's data: {"l": label, "i": issuer}.
std::optional<std::pair<QString, std::optional<QString>>> readTitle(const QByteArray &bytes) {
    const std::optional<MsgValue::Map> map = QV2FASvc::unpackMsgpackMap(bytes);
    if (!map)
        return std::nullopt;
    const MsgValue *l = MsgValue::find(*map, QStringLiteral("l"));
    if (!l || !l->asString())
        return std::nullopt;
    const MsgValue *i = MsgValue::find(*map, QStringLiteral("i"));
    return std::pair{*l->asString(), i && i->asString() ? std::optional(*i->asString()) : std::nullopt};
}

// Turns flags into text so that callers can search by string: 1 becomes "1" and true becomes
// "true". A flag of another kind is represented by the name of its kind.
QStringList readFlags(const MsgValue *flags) {
    QStringList out;
    if (!flags || !flags->asList())
        return out;
    for (const MsgValue &f : *flags->asList()) {
        if (const QString *s = f.asString())
            out.append(*s);
        else if (auto n = Msgpck::int64(&f))
            out.append(QString::number(*n));
        else if (const bool *b = f.asBool())
            out.append(*b ? QStringLiteral("true") : QStringLiteral("false"));
        else if (f.asDouble() || f.asFloat())
            out.append(QString::number(Msgpck::doubleValue(&f)));
        else
            out.append(MsgValue::kindName(f.kind()));
    }
    return out;
}

bool listContains(const MsgValue *value, const QString &s) {
    const auto list = value ? value->toStringList() : std::nullopt;
    return list && list->contains(s);
}

// Used in an error log; it lists only the keys, so that codes among the values are not written
// out.
QString keysText(const MsgValue::Map &m) {
    QStringList quoted;
    for (auto it = m.keyBegin(); it != m.keyEnd(); ++it)
        quoted.append(QLatin1Char('"') + *it + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// A missing status becomes an empty string, which is neither "done" nor "denied" and so counts as
// still pending.
QString statusOf(const MsgValue::Map &m) {
    const MsgValue *s = MsgValue::find(m, QStringLiteral("status"));
    return s && s->asString() ? *s->asString() : QString();
}

} // namespace

// Label "Mail" with issuer "Example" gives "Mail (Example)"; an empty issuer is treated like none.
QString QV2FASvc::Entry::displayName() const {
    if (issuer && !issuer->isEmpty())
        return label + QStringLiteral(" (") + *issuer + QLatin1Char(')');
    return label;
}

bool QV2FASvc::Entry::isLocked() const { return label.startsWith(lockPrefix); }

QString QV2FASvc::lockedLabel(const QString &id) { return lockPrefix + id; }

QV2FASvc &QV2FASvc::shared() {
    return SharedInstances::get<QV2FASvc>([] { return std::make_unique<QV2FASvc>(appDeps(), true); });
}

// The distant past lets the first refresh() through the interval check. Without `observeWs` no
// WsMgr signal is connected, and pushes arrive only through a direct call of
// decryptionResultReceived().
QV2FASvc::QV2FASvc(Deps deps, bool observeWs) : m_deps(std::move(deps)), _lastRefresh(Msgpck::distantPast()) {
    if (!observeWs)
        return;
    // Registered from the event loop, so that creating the service never
    // creates the WebSocket client on the way.
    QPointer<QV2FASvc> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            WsMgr &ws = WsMgr::shared();
            QObject::connect(&ws, &WsMgr::appScopeUpdated, self, [self] {
                if (self)
                    self->scopeUpdated();
            });
            // Converted to the service's own type and emitted again as decResultArrived, the
            // signal pushWaiter() listens to.
            QObject::connect(&ws, &WsMgr::decryptionResultReceived, self, [self](const WsMgr::DecResult &r) {
                if (self)
                    self->decryptionResultReceived(DecResult{r.status, r.list});
            });
        },
        Qt::QueuedConnection);
}

QV2FASvc::~QV2FASvc() = default;

// The lock covers only `_snapshot`. The other lists are read and written without it, so they must
// stay on the service's thread; other threads should use this copy.
QList<QV2FASvc::Entry> QV2FASvc::snapshot() const {
    QMutexLocker lock(&_snapshotLock);
    return _snapshot;
}

bool QV2FASvc::hasCapability() const { return m_deps.capabilities().contains(apCapability); }

// False once the service is suspended or the session has moved on, which makes results requested
// under `generation` stale.
bool QV2FASvc::sessionValid(qint64 generation) const {
    return !_suspended && m_deps.sessionGeneration() == generation;
}

// Forgets the list version too, so the next request asks for a full list, and resets the refresh
// time so that the interval does not delay it.
void QV2FASvc::resetSession() {
    _listVer.reset();
    _listVerGen.reset();
    _akRefetchedAtListVer.reset();
    _cachedEntries.clear();
    // Read before clearing, so that the signal is sent only if listeners had entries to lose. It
    // is emitted after the lock is released, so a slot may call snapshot().
    const bool changed = !m_entries.isEmpty();
    m_entries.clear();
    _lastRefresh = Msgpck::distantPast();
    {
        QMutexLocker lock(&_snapshotLock);
        _snapshot.clear();
    }
    AppLogger::info(QStringLiteral("[QV2FA] Session reset"));
    if (changed)
        Q_EMIT entriesChanged();
}

void QV2FASvc::scopeUpdated() {
    QPointer<QV2FASvc> self(this);
    // The pointer is passed as a parameter because parameters are copied into the coroutine's
    // frame. A capture would live in the temporary lambda, which is gone after this statement
    // while the task may still be running.
    [](QPointer<QV2FASvc> self) -> QCoro::Task<void> {
        if (self)
            co_await self->refresh(true);
    }(self);
}

// `force` skips only the interval check; a missing capability or a suspended service still stops
// the refresh.
QCoro::Task<void> QV2FASvc::refresh(bool force) {
    // Losing the capability also clears the entries already shown.
    if (!hasCapability()) {
        resetSession();
        co_return;
    }
    if (_suspended)
        co_return;
    const QDateTime now = Clock::shared().now();
    if (!force && _lastRefresh.msecsTo(now) < qint64(refreshItv * 1000))
        co_return;
    // Set before the request, so unforced calls made while it runs return early, and a failed
    // request counts towards the interval too.
    _lastRefresh = now;
    const qint64 generation = m_deps.sessionGeneration();
    AppLogger::info(QStringLiteral("[QV2FA] Starting refresh, hasConnId=") +
                    (m_deps.hasNumericId() ? QStringLiteral("true") : QStringLiteral("false")));
    // A version from another session must not be sent. Without a usable version the request asks
    // for the full list.
    const bool incremental = _listVer && _listVerGen && *_listVerGen == generation;
    QPointer<QV2FASvc> self(this);
    // Named, not a temporary: GCC 12 mishandles temporaries that live across
    // a co_await.
    std::optional<QString> sentVer = incremental ? _listVer : std::nullopt;
    auto request = m_deps.fileList(std::move(sentVer));
    const Deps::Reply reply = co_await std::move(request);
    // The service may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self)
        co_return;
    handleListReply(reply, generation, incremental);
}

// Turns one list item into an entry, or none if it has no string id or its type is not "2fa".
// Items flagged "ak" need the account key: without it, or if decryption fails, the result is a
// locked placeholder and `notes` records which recovery is needed. Other items carry their title
// as packed bytes or as a map, and the id serves as label when no title can be read. `notes` is
// only added to, so it sums up the whole list.
std::optional<QV2FASvc::Entry> QV2FASvc::parseItem(const MsgValue::Map &item, int &notes) const {
    const MsgValue *id = MsgValue::find(item, QStringLiteral("id"));
    const MsgValue *type = MsgValue::find(item, QStringLiteral("type"));
    if (!id || !id->asString() || !type || !type->asString() || *type->asString() != QStringLiteral("2fa"))
        return std::nullopt;
    const QString fid = *id->asString();
    const MsgValue *data = MsgValue::find(item, QStringLiteral("data_plain"));
    if (readFlags(MsgValue::find(item, QStringLiteral("flags"))).contains(QStringLiteral("ak"))) {
        if (!m_deps.accountKeyAvailable()) {
            notes |= int(Note::keyMissing);
            return Entry{fid, lockedLabel(fid), std::nullopt};
        }
        // Missing data, a failed decryption and an unreadable title all end at the same
        // placeholder below.
        if (data && data->asBytes()) {
            if (const auto plain = m_deps.decryptWithAccountKey(*data->asBytes())) {
                if (const auto title = readTitle(*plain))
                    return Entry{fid, title->first, title->second};
            }
        }
        AppLogger::warning(
            QStringLiteral("[QV2FA] Account key failed to decrypt data_plain; retaining locked placeholder for recovery (id=") +
            fid + QLatin1Char(')'));
        notes |= int(Note::decryptFailed);
        return Entry{fid, lockedLabel(fid), std::nullopt};
    }
    if (data && data->asBytes()) {
        if (const auto title = readTitle(*data->asBytes()))
            return Entry{fid, title->first, title->second};
    }
    if (data && data->asMap()) {
        const MsgValue *l = data->find(QStringLiteral("l"));
        const MsgValue *i = data->find(QStringLiteral("i"));
        return Entry{fid, l && l->asString() ? *l->asString() : fid,
                     i && i->asString() ? std::optional(*i->asString()) : std::nullopt};
    }
    return Entry{fid, fid, std::nullopt};
}

// Copies the cached entries to the service's list and to the snapshot, then signals. The lock is
// released first, because a slot calling snapshot() would otherwise wait for a lock its own thread
// holds.
void QV2FASvc::publish(bool log, bool incremental) {
    m_entries = _cachedEntries;
    {
        QMutexLocker lock(&_snapshotLock);
        _snapshot = _cachedEntries;
    }
    if (log)
        AppLogger::info(QStringLiteral("[QV2FA] Refresh successful: ") + QString::number(m_entries.size()) +
                        QStringLiteral(" entries (diff=") + (incremental ? QStringLiteral("true") : QStringLiteral("false")) +
                        QLatin1Char(')'));
    Q_EMIT entriesChanged();
}

void QV2FASvc::handleListReply(const Deps::Reply &reply, qint64 generation, bool incremental) {
    // A failed request leaves the entries and the version as they were.
    if (const auto *failure = std::get_if<Deps::Failure>(&reply)) {
        AppLogger::error(QStringLiteral("[QV2FA] Refresh failed: ") + failure->description);
        return;
    }
    // The reply may belong to a session that ended during the request; merging it would mix its
    // entries into the new one.
    if (!sessionValid(generation)) {
        AppLogger::info(QStringLiteral("[QV2FA] Discarding refresh result after session transition or change"));
        return;
    }
    const MsgValue::Map &body = std::get<MsgValue::Map>(reply);
    // The version is kept as text together with its session, so an integer 12 is stored as "12".
    // If it is missing or of another type, the previous version stays.
    if (const MsgValue *ver = MsgValue::find(body, QStringLiteral("list_ver"))) {
        std::optional<QString> text;
        if (const QString *s = ver->asString())
            text = *s;
        else if (ver->isInteger())
            if (const auto n = Msgpck::int64(ver))
                text = QString::number(*n);
        if (text) {
            _listVer = text;
            _listVerGen = generation;
        }
    }
    const MsgValue *deleted = MsgValue::find(body, QStringLiteral("deleted"));
    // Deleted ids matter only for an incremental reply, since a full one replaces the list anyway.
    if (incremental && deleted) {
        if (const auto ids = deleted->toStringList(); ids && !ids->isEmpty()) {
            const QSet<QString> gone(ids->begin(), ids->end());
            _cachedEntries.removeIf([&](const Entry &e) { return gone.contains(e.id); });
            AppLogger::info(QStringLiteral("[QV2FA] Removing permanently deleted entries: ") +
                            QString::number(ids->size()));
        }
    }
    const MsgValue *listValue = MsgValue::find(body, QStringLiteral("list"));
    const std::optional<QList<MsgValue::Map>> items = listValue ? listValue->toMapList() : std::nullopt;
    // Without a list there is nothing to merge, but deletions may still need publishing.
    // parseItem() does not run here and cannot note a missing key, so placeholders from earlier
    // replies are checked separately.
    if (!items) {
        if (incremental && deleted)
            publish(false, incremental);
        checkLockedPlaceholders(generation);
        return;
    }
    int notes = 0;
    QList<Entry> parsed;
    for (const MsgValue::Map &item : *items)
        if (auto e = parseItem(item, notes))
            parsed.append(*e);
    if (!incremental || _cachedEntries.isEmpty()) {
        _cachedEntries = parsed;
    } else {
        // A known id is replaced in place and keeps its position; a new one goes to the end.
        for (const Entry &e : parsed) {
            auto it = std::find_if(_cachedEntries.begin(), _cachedEntries.end(), [&](const Entry &c) { return c.id == e.id; });
            if (it != _cachedEntries.end())
                *it = e;
            else
                _cachedEntries.append(e);
        }
        // Finds entries the reply mentions but that no longer belong in the list. If A, B and C
        // are cached and the reply has A active, B with another type and C with status "trashed",
        // B is listed but not kept and C is trashed, so only A remains. An item without a status
        // is not treated as trashed.
        QSet<QString> listed, trashed, kept;
        for (const MsgValue::Map &item : *items) {
            const MsgValue *id = MsgValue::find(item, QStringLiteral("id"));
            if (!id || !id->asString())
                continue;
            listed.insert(*id->asString());
            const MsgValue *status = MsgValue::find(item, QStringLiteral("status"));
            if (status && status->asString() && *status->asString() != QStringLiteral("active"))
                trashed.insert(*id->asString());
        }
        for (const Entry &e : parsed)
            kept.insert(e.id);
        _cachedEntries.removeIf([&](const Entry &e) { return listed.contains(e.id) && !kept.contains(e.id); });
        if (!trashed.isEmpty()) {
            _cachedEntries.removeIf([&](const Entry &e) { return trashed.contains(e.id); });
            AppLogger::info(QStringLiteral("[QV2FA] Removing trashed entries: ") + QString::number(trashed.size()));
        }
    }
    // Published before recovery starts, so the placeholders are visible while the key is being
    // fetched.
    publish(true, incremental);
    if (notes & int(Note::keyMissing))
        (void)recoverKeyMissing(generation);
    if (notes & int(Note::decryptFailed))
        (void)recoverDecryptFailed(generation);
}

// Placeholders are retried here only while the account key is missing. Those that failed to
// decrypt with a key present are left to recoverDecryptFailed().
void QV2FASvc::checkLockedPlaceholders(qint64 generation) {
    if (m_deps.accountKeyAvailable())
        return;
    if (std::any_of(_cachedEntries.begin(), _cachedEntries.end(), [](const Entry &e) { return e.isLocked(); }))
        (void)recoverKeyMissing(generation);
}

// Asks for the missing key and reloads the list once it is stored. With any other result the
// placeholders stay until a later reply triggers a new attempt.
QCoro::Task<void> QV2FASvc::recoverKeyMissing(qint64 generation) {
    QPointer<QV2FASvc> self(this);
    const AccountKeyEnsureResult r = co_await m_deps.ensureAccountKey(false);
    if (!self || r != AccountKeyEnsureResult::stored || !sessionValid(generation))
        co_return;
    // Dropping the version forces a full list. An incremental one need not contain the locked
    // items, as their key changed and not the items themselves.
    _listVer.reset();
    _listVerGen.reset();
    co_await refresh(true);
}

QCoro::Task<void> QV2FASvc::recoverDecryptFailed(qint64 generation) {
    // Allows one completed key refetch per list version, which keeps refresh and recovery from
    // calling each other endlessly. If version "12" still fails after a new key was stored, the
    // full refresh brings "12" again and stops here; version "13" may try once more.
    if (!_listVer || _akRefetchedAtListVer == _listVer)
        co_return;
    // Copied before the wait, since another refresh may change `_listVer` meanwhile and the mark
    // must name the version that failed.
    const QString version = *_listVer;
    QPointer<QV2FASvc> self(this);
    const AccountKeyEnsureResult r = co_await m_deps.ensureAccountKey(true);
    if (!self || !sessionValid(generation))
        co_return;
    switch (r) {
    case AccountKeyEnsureResult::stored:
        // Must be set before the refresh below, which can come back to this method with the same
        // version.
        _akRefetchedAtListVer = version;
        _listVer.reset();
        _listVerGen.reset();
        co_await refresh(true);
        break;
    case AccountKeyEnsureResult::unchanged:
    case AccountKeyEnsureResult::repairRequired:
        // No new key was stored, so reloading is pointless; the version is marked to avoid asking
        // again.
        _akRefetchedAtListVer = version;
        break;
    case AccountKeyEnsureResult::present:
    case AccountKeyEnsureResult::unavailable:
        // Not marked, so a later reply with the same version may try again.
        break;
    }
}

// ---- one-time codes

bool QV2FASvc::fetchValid(qint64 generation, const CancellationToken &token) const {
    // Checked before a fetch and again after its waits: not cancelled, same session, capability
    // still granted.
    return !token.isCancelled() && sessionValid(generation) && hasCapability();
}

void QV2FASvc::decryptionResultReceived(const DecResult &result) { Q_EMIT decResultArrived(result); }

QCoro::Task<std::optional<QString>> QV2FASvc::fetchCode(QString fileId) { return fetchCode(std::move(fileId), {}); }

// Returns the code, or none if the request fails, is denied or restricted, is cancelled or times
// out. A reply with status "done" is answered directly; any status other than "done" or "denied"
// leads to waiting for authorization.
QCoro::Task<std::optional<QString>> QV2FASvc::fetchCode(QString fileId, CancellationToken token) {
    const qint64 generation = m_deps.sessionGeneration();
    if (!fetchValid(generation, token))
        co_return std::nullopt;
    QPointer<QV2FASvc> self(this);
    const MsgValue::Map params{{QStringLiteral("ids"), MsgValue::List{fileId}}};
    auto request = m_deps.action(QStringLiteral("file_req_enc_data"), params);
    const Deps::Reply reply = co_await std::move(request);
    if (!self || !fetchValid(generation, token))
        co_return std::nullopt;
    if (const auto *failure = std::get_if<Deps::Failure>(&reply)) {
        AppLogger::error(QStringLiteral("[QV2FA] Request failed: ") + failure->description);
        co_return std::nullopt;
    }
    const MsgValue::Map &body = std::get<MsgValue::Map>(reply);
    const QString status = statusOf(body);
    if (status == QStringLiteral("done")) {
        // A "done" reply can still exclude this file. The log gets only the length of its id.
        if (listContains(MsgValue::find(body, QStringLiteral("scope_denied")), fileId)) {
            AppLogger::warning(QStringLiteral("[QV2FA] File restricted by scope: fileIdLen=") +
                               QString::number(fileId.size()));
            co_return std::nullopt;
        }
        co_return codeOfDoneReply(fileId, body);
    }
    if (status == QStringLiteral("denied")) {
        AppLogger::info(QStringLiteral("[QV2FA] Vesk denied authorization"));
        co_return std::nullopt;
    }
    AppLogger::info(QStringLiteral("[QV2FA] Waiting for Vesk authorization... (status=") + status + QLatin1Char(')'));

    // From here the fetch relies on the socket; the last such fetch to end
    // closes a socket that a fetch opened.
    ++m_wsFetches;
    std::optional<QString> result;
    // An open socket is relied on alone. Otherwise one is opened and polling runs as well, whether
    // or not the connection comes up.
    const bool wasConnected = m_deps.wsState() == WsState::connected;
    bool valid = true;
    if (wasConnected) {
        AppLogger::info(QStringLiteral("[QV2FA] WS connected; waiting for WS push only"));
        result = co_await waitForCode(fileId, generation, true, false, token);
    } else {
        m_deps.wsConnect();
        m_wsOpenedForFetch = true;
        bool up = false;
        // Checks at most wsConnMaxWait times, sleeping wsConnWaitItv in between.
        for (int check = 0; check < wsConnMaxWait; ++check) {
            if (!self || !fetchValid(generation, token)) {
                // Leaves the loop and not the coroutine, so that the fetch counter is still
                // lowered at the end.
                valid = false;
                break;
            }
            if (m_deps.wsState() == WsState::connected) {
                up = true;
                break;
            }
            try {
                co_await Clock::shared().sleep(wsConnWaitItv, token);
            } catch (const CancellationError &) {
                valid = false;
                break;
            }
        }
        if (!self)
            co_return std::nullopt;
        if (valid) {
            // Read again because the loop ends with a sleep, during which the socket may have
            // connected.
            up = m_deps.wsState() == WsState::connected;
            AppLogger::info(QStringLiteral("[QV2FA] WS connection: ") +
                            (up ? QStringLiteral("connected") : QStringLiteral("disconnected; using HTTP polling only")));
            if (fetchValid(generation, token))
                result = co_await waitForCode(fileId, generation, up, true, token);
        }
    }
    if (!self)
        co_return std::nullopt;
    // A code that arrives after cancellation or a session change is discarded.
    if (!fetchValid(generation, token))
        result.reset();
    // With two fetches running, the first to end lowers the count from 2 to 1 and leaves the
    // socket alone; the second brings it to 0. Even then the socket stays open if the session has
    // changed or WsMgr wants to stay connected.
    if (--m_wsFetches == 0 && m_wsOpenedForFetch) {
        m_wsOpenedForFetch = false;
        if (m_deps.sessionGeneration() == generation && !m_deps.wsShouldReconnect())
            m_deps.wsDisconnect();
    }
    co_return result;
}

// A finished reply comes in two shapes: a list of items, searched by file id, or a single
// "totp_data" at the top level.
std::optional<QString> QV2FASvc::codeOfDoneReply(const QString &fileId, const MsgValue::Map &reply) const {
    const MsgValue *list = MsgValue::find(reply, QStringLiteral("list"));
    if (list && list->toMapList())
        return totpFromReply(fileId, *list->asList());
    const std::optional<QString> code = parseTotpData(MsgValue::find(reply, QStringLiteral("totp_data")));
    if (!code)
        AppLogger::error(QStringLiteral("[QV2FA] Status is done but totp_data is missing: ") + keysText(reply));
    return code;
}

// Runs the chosen waiters beside a timeout and returns the outcome. `push` and `polling` select
// the sources; the timeout child is added regardless, so the wait has an end even if no answer
// comes.
QCoro::Task<std::optional<QString>> QV2FASvc::waitForCode(QString fileId, qint64 generation, bool push, bool polling,
                                                          CancellationToken token) {
    using Code = std::optional<QString>;
    std::vector<FirstFinishedChild<Code>> children;
    QPointer<QV2FASvc> self(this);
    if (push)
        children.push_back([self, fileId, generation](CancellationToken t) -> QCoro::Task<Code> {
            if (!self)
                co_return std::nullopt;
            co_return co_await self->pushWaiter(fileId, generation, t);
        });
    if (polling)
        children.push_back([self, fileId, generation](CancellationToken t) -> QCoro::Task<Code> {
            if (!self)
                co_return std::nullopt;
            co_return co_await self->poller(fileId, generation, t);
        });
    children.push_back([](CancellationToken t) -> QCoro::Task<Code> {
        // Cancellation is caught here so that it ends this child quietly, with no code, like the
        // timeout itself.
        try {
            co_await Clock::shared().sleep(wsTimeout, t);
        } catch (const CancellationError &) {
        }
        co_return std::nullopt;
    });
    Code code = co_await firstFinished<Code>(std::move(children), token);
    // pushWaiter() and poller() report a denial as an empty string. Callers see it as no code, the
    // same as a timeout.
    if (code && code->isEmpty())
        code.reset();
    co_return code;
}

QCoro::Task<std::optional<QString>> QV2FASvc::pushWaiter(QString fileId, qint64 generation, CancellationToken token) {
    // Pushes queue up from the moment the waiter starts, so none is missed
    // while a previous one is being looked at.
    auto queue = std::make_shared<QList<DecResult>>();
    // Holds the suspended waiter, or null while it is running. The queue and this handle are
    // shared with the slot and the cancellation callback, so they outlive whichever goes first.
    auto wake = std::make_shared<std::coroutine_handle<>>();
    QPointer<QV2FASvc> self(this);
    const QMetaObject::Connection conn = connect(this, &QV2FASvc::decResultArrived, this, [queue, wake](const DecResult &r) {
        queue->append(r);
        // The handle is cleared before resuming, because the waiter runs at once inside this call
        // and may suspend again, storing a new handle. It also keeps a push and a cancellation
        // from resuming the same suspension twice.
        if (*wake)
            std::exchange(*wake, {}).resume();
    });
    // Without this a cancelled waiter would stay suspended until the next push.
    const CancellationRegistration reg = token.onCancel([wake] {
        if (*wake)
            std::exchange(*wake, {}).resume();
    });
    struct NextAwaiter {
        std::shared_ptr<QList<DecResult>> queue;
        std::shared_ptr<std::coroutine_handle<>> wake;
        CancellationToken token;
        // Does not suspend if a push is already queued or the token is cancelled, since nothing
        // might come later to wake it.
        bool await_ready() const noexcept { return !queue->isEmpty() || token.isCancelled(); }
        void await_suspend(std::coroutine_handle<> h) { *wake = h; }
        void await_resume() const noexcept {}
    };
    std::optional<QString> result;
    for (;;) {
        NextAwaiter next{queue, wake, token}; // named: see refresh()
        co_await next;
        // `self` must be tested first, as the other conditions read members of the service.
        if (!self || token.isCancelled() || _suspended || m_deps.sessionGeneration() != generation || !hasCapability())
            break;
        const DecResult r = queue->takeFirst();
        MsgValue::List items;
        const MsgValue::Map *match = nullptr;
        // Collects all items for totpFromReply() and remembers the first one for this file.
        for (const MsgValue::Map &item : r.list) {
            items.append(item);
            const MsgValue *id = MsgValue::find(item, QStringLiteral("id"));
            if (!match && id && id->asString() && *id->asString() == fileId)
                match = &item;
        }
        // A denial counts if it names this file or names no file at all; one that lists only other
        // files is ignored. A "done" push without a readable code does not end the wait either.
        const bool denied = r.status == QStringLiteral("denied");
        if (match && r.status == QStringLiteral("done")) {
            if (auto code = totpFromReply(fileId, items)) {
                AppLogger::info(QStringLiteral("[QV2FA] Received TOTP via WS push (fileId=") + fileId + QLatin1Char(')'));
                result = code;
                break;
            }
        } else if (denied && (match || r.list.isEmpty())) {
            AppLogger::info(QStringLiteral("[QV2FA] Vesk denied authorization (WS, fileId=") + fileId + QLatin1Char(')'));
            // An empty string, not none, marks the denial for waitForCode().
            result = QString();
            break;
        }
    }
    // If the service is gone, Qt has already removed its connections.
    if (self)
        disconnect(conn);
    co_return result;
}

// Repeats the request until it is done, denied or out of attempts. It sleeps before each request,
// as fetchCode() has just sent the first one.
QCoro::Task<std::optional<QString>> QV2FASvc::poller(QString fileId, qint64 generation, CancellationToken token) {
    QPointer<QV2FASvc> self(this);
    if (!fetchValid(generation, token))
        co_return std::nullopt;
    const MsgValue::Map params{{QStringLiteral("ids"), MsgValue::List{fileId}}};
    for (int attempt = 1;; ++attempt) {
        try {
            co_await Clock::shared().sleep(pollItv, token);
        } catch (const CancellationError &) {
            co_return std::nullopt;
        }
        if (!self || !fetchValid(generation, token))
            co_return std::nullopt;
        auto request = m_deps.action(QStringLiteral("file_req_enc_data"), params);
        const Deps::Reply reply = co_await std::move(request);
        if (!self || !fetchValid(generation, token))
            co_return std::nullopt;
        // A failed request is only logged, but it uses up an attempt.
        if (const auto *failure = std::get_if<Deps::Failure>(&reply)) {
            AppLogger::error(QStringLiteral("[QV2FA] Polling failed: ") + failure->description +
                             QStringLiteral("; retrying"));
        } else {
            const MsgValue::Map &body = std::get<MsgValue::Map>(reply);
            const QString status = statusOf(body);
            if (status == QStringLiteral("done")) {
                if (listContains(MsgValue::find(body, QStringLiteral("scope_denied")), fileId)) {
                    AppLogger::warning(QStringLiteral("[QV2FA] Polling: File restricted by scope: fileIdLen=") +
                                       QString::number(fileId.size()));
                    co_return std::nullopt;
                }
                AppLogger::info(QStringLiteral("[QV2FA] Received result via HTTP polling (attempt ") +
                                QString::number(attempt) + QLatin1Char(')'));
                co_return codeOfDoneReply(fileId, body);
            }
            if (status == QStringLiteral("denied")) {
                AppLogger::info(QStringLiteral("[QV2FA] Vesk denied authorization"));
                // Empty for a denial, as in pushWaiter(); running out of attempts gives none.
                co_return QString();
            }
        }
        // Tested after the request, so a pollMaxRetry of 3 means three sleeps and three requests.
        if (attempt == pollMaxRetry) {
            AppLogger::error(QStringLiteral("[QV2FA] Polling timed out"));
            co_return std::nullopt;
        }
    }
}

// Gives none for bytes that do not unpack or whose top level is not a map. Integers are normalized
// as in ZMP::open().
std::optional<MsgValue::Map> QV2FASvc::unpackMsgpackMap(const QByteArray &bytes) {
    const std::optional<MsgValue> unpacked = Msgpck::unpack(bytes);
    if (!unpacked)
        return std::nullopt;
    const MsgValue value = MsgPack::normalize(*unpacked);
    if (const MsgValue::Map *m = value.asMap())
        return *m;
    return std::nullopt;
}

// Accepts a plain string, packed bytes holding a map with code "c", expiry "e" and next code "nc",
// or bytes that are the code as UTF-8 text.
std::optional<QString> QV2FASvc::parseTotpData(const MsgValue *value) {
    if (!value || value->isNull())
        return std::nullopt;
    if (const QString *s = value->asString())
        return *s;
    const QByteArray *bytes = value->asBytes();
    if (!bytes) {
        AppLogger::warning(QStringLiteral("[QV2FA] Unknown totp_data type: ") + MsgValue::kindName(value->kind()));
        return std::nullopt;
    }
    if (const std::optional<MsgValue::Map> m = unpackMsgpackMap(*bytes)) {
        const MsgValue *c = MsgValue::find(*m, QStringLiteral("c"));
        if (c && c->asString()) {
            const qint64 now = Clock::shared().now().toSecsSinceEpoch();
            // Without an expiry the code is taken to last 30 more seconds.
            const qint64 expiry = Msgpck::int64(MsgValue::find(*m, QStringLiteral("e"))).value_or(now + 30);
            const qint64 left = expiry - now;
            // At time 1000 an "e" of 1020 leaves 20 seconds, and an "e" of 995 leaves -5. At or
            // below the threshold the next code is used if there is one; otherwise the current
            // code is returned even if it has expired.
            if (left > totpExpiryThreshold)
                return *c->asString();
            const MsgValue *next = MsgValue::find(*m, QStringLiteral("nc"));
            if (next && next->asString() && !next->asString()->isEmpty()) {
                AppLogger::info(QStringLiteral("[QV2FA] Code expires in ") + QString::number(left) +
                                QStringLiteral("s; using next code"));
                return *next->asString();
            }
            return *c->asString();
        }
    }
    // Decoding replaces invalid bytes, so only real UTF-8 survives the round trip: a lone 0xFF
    // comes back as three other bytes and is rejected. A map without a string "c" ends up here
    // too.
    const QString text = QString::fromUtf8(*bytes);
    if (text.toUtf8() == *bytes)
        return text;
    AppLogger::error(QStringLiteral("[QV2FA] Failed to parse totp_data: ") + QString::number(bytes->size()) +
                     QStringLiteral(" bytes"));
    return std::nullopt;
}

// Finds the item for this file and reads its code from "totp_data", or failing that from the
// "totp_data" of the map packed inside "data".
std::optional<QString> QV2FASvc::totpFromReply(const QString &fileId, const MsgValue::List &items) {
    const MsgValue *match = nullptr;
    int matches = 0;
    for (const MsgValue &item : items) {
        const MsgValue *id = item.find(QStringLiteral("id"));
        if (id && id->asString() && *id->asString() == fileId) {
            match = &item;
            ++matches;
        }
    }
    // The id must occur exactly once; with duplicates it is unclear which code applies, so none is
    // returned.
    if (matches != 1)
        return std::nullopt;
    if (auto code = parseTotpData(match->find(QStringLiteral("totp_data"))))
        return code;
    const MsgValue *data = match->find(QStringLiteral("data"));
    if (!data || !data->asBytes())
        return std::nullopt;
    const std::optional<MsgValue::Map> inner = unpackMsgpackMap(*data->asBytes());
    if (!inner)
        return std::nullopt;
    return parseTotpData(MsgValue::find(*inner, QStringLiteral("totp_data")));
}

} // namespace tovi
