/*
 * Runs pairing from the first handshake to a stored, logged-in session, and the resets that
 * replace a pairing identity. startPairing quiets the running services and starts runPairing,
 * which gets a temporary id, opens a socket for it, shows the QR code and starts the countdown;
 * the answer then comes as a WsMgr signal and ends in handleAuthorizationResult. A start, cancel
 * or reset raises m_pairingGeneration, and coroutines, ticks and queued results carry the number
 * they began with, so older work stops at its next isStale check. Failures go through fail, which
 * tears down the attempt and tries to bring the earlier app identity back.
 */
#include "companion/PairingVM.h"

#include "app/AppState.h"
#include "app/PendingLocalLogoutLedger.h"
#include "companion/CryptoMgr.h"
#include "companion/QVAPI.h"
#include "companion/QVAppAuthResult.h"
#include "companion/QVLogoutMgr.h"
#include "companion/WsMgr.h"
#include "companion/services/QV2FASvc.h"
#include "companion/services/ToviCloudState.h"
#include "storage/AppLogger.h"
#include "storage/PlainStore.h"

#include <QCoreApplication>
#include <QUrl>
#include <QUrlQuery>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace tovi {

namespace {

QString tr(const char *text) { return QCoreApplication::translate("PairingVM", text); }

bool startsWithApp(const std::optional<QString> &connId) {
    return connId && connId->startsWith(QLatin1String("app."));
}

} // namespace

// The switches start from what is already granted: {"ap"} gives 2FA on and sync off. With neither
// granted, both start on, so a first pairing asks for everything.
PairingVM::PairingVM(QObject *parent) : QObject(parent) {
    const QSet<QString> &caps = CryptoMgr::shared().appCapabilities;
    m_readsTwoFA = caps.contains(QStringLiteral("ap"));
    m_syncsAppData = caps.contains(QStringLiteral("app_data"));
    if (!m_readsTwoFA && !m_syncsAppData)
        m_readsTwoFA = m_syncsAppData = true;
    refreshSecureStorageState();
}

PairingVM::~PairingVM() {
    ++m_pairingGeneration;
    m_countdown.cancel();
    m_wsConnectTimeout.cancel();
    QObject::disconnect(m_resultSubscription);
    QObject::disconnect(m_wsStateSubscription);
}

void PairingVM::setReadsTwoFA(bool on) {
    if (m_readsTwoFA == on)
        return;
    m_readsTwoFA = on;
    Q_EMIT changed();
}

void PairingVM::setSyncsAppData(bool on) {
    if (m_syncsAppData == on)
        return;
    m_syncsAppData = on;
    Q_EMIT changed();
}

void PairingVM::setStatus(const PairingStatus &s) {
    m_status = s;
    Q_EMIT changed();
}

QString PairingVM::qrPayloadFor(const QString &tmpId) {
    QUrl url;
    url.setScheme(QStringLiteral("tessaron"));
    url.setHost(QStringLiteral("sso"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("tmp_id"), tmpId);
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

// ------------------------------------------------------------ common steps

void PairingVM::refreshSecureStorageState() {
    m_secureStorageState = Keychain::shared().storageState();
    Q_EMIT changed();
}

// Sends no signal of its own: refreshSecureStorageState comes last and emits changed once the
// status and the message are both set. The teardown runs first, so the failed status is what
// remains.
void PairingVM::fail(const QString &headline, const QString &detail) {
    resetPairing(true);
    m_status = PairingStatus::failed(headline);
    m_errorMsg = detail;
    refreshSecureStorageState();
}

void PairingVM::reportFailure(const QString &title, const QString &detail) {
    // Damaged storage replaces the caller's text, because a plain retry would meet the same
    // storage again.
    if (Keychain::shared().storageState() == SecretStorageState::corrupt)
        fail(tr("Secure storage is damaged"), tr("Reset secure storage, then pair again."));
    else
        fail(title, detail);
}

void PairingVM::resumeTwoFAService() {
    // The session is reset only under an "app." identity, but the suspension ends in either case.
    if (startsWithApp(CryptoMgr::shared().connId()))
        QV2FASvc::shared().resetSession();
    QV2FASvc::shared()._suspended = false;
}

// Ends the QR countdown, the result subscription and any socket wait. With clearSession true it
// also returns to the stored app identity and reconnects; callers that are about to replace or
// save the identity pass false.
void PairingVM::resetPairing(bool clearSession) {
    m_countdown.cancel();
    QObject::disconnect(m_resultSubscription);
    finishTmpWsWait(false);
    CryptoMgr &crypto = CryptoMgr::shared();
    // Read before restoreAppIdentity, which may change the id: this decides whether the open
    // socket is the temporary one and has to be dropped.
    const std::optional<QString> id = crypto.connId();
    if (id && id->startsWith(QLatin1String("tmp.")))
        WsMgr::shared().disconnect();
    if (clearSession) {
        crypto.restoreAppIdentity();
        if (startsWithApp(crypto.connId())) {
            WsMgr::shared().connect(true);
            // The app identity alone is not enough: cloud sync starts again only if its permission
            // was granted.
            if (crypto.appCapabilities.contains(QStringLiteral("app_data")))
                ToviCloudState::shared().start();
        }
    }
    resumeTwoFAService();
}

// ------------------------------------------------------------ pairing

void PairingVM::startPairing() {
    if (!m_readsTwoFA && !m_syncsAppData) {
        setStatus({});
        return;
    }
    // Nothing to pair with: leave the running companion session alone.
    if (!QVAPI::hasService()) {
        AppLogger::warning(QStringLiteral("[PairingVM] This build has no companion service; pairing is off"));
        return;
    }
    // Raised before resetPairing, which can end an earlier attempt's socket wait with false. That
    // attempt then finds itself stale instead of reporting a connection failure over the new one.
    const quint64 generation = ++m_pairingGeneration;
    resetPairing(false);
    // A snapshot of the switches: they can change while the QR code is on screen, and the answer
    // has to be checked against what was asked for.
    const QVPairingSelection selection{m_readsTwoFA, m_syncsAppData};
    m_selection = selection;
    m_qrCode.reset();
    m_qrPayload.clear();
    m_errorMsg.reset();
    m_remainingSec = qrLifetime;
    m_status = {PairingStatus::Kind::connecting, {}};
    Q_EMIT changed();
    QV2FASvc::shared().resetSession();
    // Has to follow resetPairing, which clears this flag as its last step.
    QV2FASvc::shared()._suspended = true;
    ToviCloudState::shared().stop();
    WsMgr::shared().disconnect();
    // A QCoro task starts running at once, so the state above must be complete before this call.
    QCoro::connect(runPairing(selection, generation), this, [] {});
}

// Parameters are taken by value because the coroutine outlives its caller's arguments. After each
// co_await the object may be gone or a newer attempt may have begun, so self and the generation
// are checked before any member is used.
QCoro::Task<void> PairingVM::runPairing(QVPairingSelection selection, quint64 generation) {
    QPointer<PairingVM> self(this);
    AppState &state = AppState::shared();
    // A logout still in progress finishes first, so its cleanup does not overlap the new
    // handshake.
    if (state.logoutBarrier().isRunning())
        co_await state.logoutBarrier().waitUntilIdle();
    if (!self || isStale(generation))
        co_return;

    const bool revoked = co_await QVLogoutMgr::shared().performRevocation();
    if (!self || isStale(generation))
        co_return;
    // A new pairing waits until the revocation of the earlier sign-out has gone through; until
    // then no handshake is made and no QR code appears.
    if (!revoked) {
        fail(tr("Sign-out is pending"), tr("Please check network and retry"));
        co_return;
    }

    const std::optional<QString> tmpId = co_await QVAPI::shared().handshake(true, selection);
    if (!self || isStale(generation))
        co_return;
    if (!tmpId) {
        fail(tr("Cannot connect to server"), tr("Please check network and retry"));
        co_return;
    }

    // Subscribed before the socket opens, so a result arriving right after the connection is not
    // missed.
    observeAuthorizationResult(generation);
    // The id abc is awaited as the token "tmp.abc".
    const bool connected = co_await connectTmpWs(QStringLiteral("tmp.") + *tmpId);
    if (!self || isStale(generation))
        co_return;
    if (!connected) {
        fail(tr("Cannot connect to server"), tr("Please check network and retry"));
        co_return;
    }

    // The code is made only once the socket is up, since the answer to a scan comes back over it.
    const QString payload = qrPayloadFor(*tmpId);
    std::optional<QRCode> code = QRCodeGenerator::generate(payload);
    if (!code) {
        fail(tr("Failed to generate QR code"), tr("Please try again"));
        co_return;
    }
    m_qrCode = std::move(code);
    m_qrPayload = payload;
    m_status = {PairingStatus::Kind::waitingScan, {}};
    Q_EMIT changed();
    AppLogger::info(QStringLiteral("[PairingVM] tmp WS connected; generated single App QR"));
    // Started last, so time spent on the handshake and the connection does not shorten the QR
    // code's life.
    startCountdown(generation);
}

void PairingVM::observeAuthorizationResult(quint64 generation) {
    QObject::disconnect(m_resultSubscription);
    // Handled in a later turn of the event loop, as a fresh main-thread task.
    m_resultSubscription = connect(&WsMgr::shared(), &WsMgr::appAuthResult, this,
                                   [this, generation](const MsgValue::Map &body) {
                                       QPointer<PairingVM> self(this);
                                       // The generation is checked when the queued call runs, not
                                       // when the signal arrives, so a cancel in between still
                                       // drops the result. The body is captured by copy because
                                       // the signal's reference may not last that long.
                                       QMetaObject::invokeMethod(
                                           this,
                                           [self, generation, body] {
                                               if (self && !self->isStale(generation))
                                                   self->handleAuthorizationResult(body);
                                           },
                                           Qt::QueuedConnection);
                                   });
}

// True once the socket is connected under expectedToken. The wait has three ends, all through
// finishTmpWsWait: a matching state change, the timeout, or a resetPairing from elsewhere.
QCoro::Task<bool> PairingVM::connectTmpWs(QString expectedToken) {
    WsMgr &ws = WsMgr::shared();
    if (ws.state() == WsState::connected && ws.currToken() == expectedToken)
        co_return true;
    QPointer<PairingVM> self(this);
    // The flag, the listener and the timeout are all armed before ws.connect, so a state change
    // during that call is already seen.
    m_wsWaiting = true;
    m_wsWaitResult.reset();
    m_wsStateSubscription = connect(&ws, &WsMgr::stateChanged, this, [this, expectedToken](WsState s) {
        // The token is compared too: a connection under another identity, such as an "app." one,
        // does not end the wait.
        if (s == WsState::connected && WsMgr::shared().currToken() == expectedToken)
            finishTmpWsWait(true);
    });
    m_wsConnectTimeout = Clock::shared().after(tmpWsTimeout, [this] { finishTmpWsWait(false); }, this);
    ws.connect(true);
    // If the wait already ended inside ws.connect, its signal has been sent and awaiting it now
    // would hang, so the stored result is used directly.
    if (self && !m_wsWaitResult)
        co_await qCoro(this, &PairingVM::tmpWsWaitFinished);
    if (!self)
        co_return false;
    // No stored result counts as not connected.
    const bool result = m_wsWaitResult.value_or(false);
    m_wsWaitResult.reset();
    co_return result;
}

// The first outcome wins: after a successful connection, a late timeout or teardown finds
// m_wsWaiting false and changes nothing.
void PairingVM::finishTmpWsWait(bool connected) {
    if (!m_wsWaiting)
        return;
    m_wsWaiting = false;
    QObject::disconnect(m_wsStateSubscription);
    m_wsConnectTimeout.cancel();
    // Stored before the signal, because the coroutine it wakes reads this value.
    m_wsWaitResult = connected;
    Q_EMIT tmpWsWaitFinished();
}

void PairingVM::startCountdown(quint64 generation) {
    m_countdown.cancel();
    if (m_remainingSec <= 0) {
        fail(tr("QR code expired"), tr("Please try again"));
        return;
    }
    // With 2 seconds left, the first tick shows 1 and the second shows 0 and fails. That fail
    // cancels this timer through resetPairing.
    m_countdown = Clock::shared().every(
        1,
        [this, generation] {
            if (isStale(generation))
                return;
            --m_remainingSec;
            Q_EMIT changed();
            if (m_remainingSec <= 0)
                fail(tr("QR code expired"), tr("Please try again"));
        },
        this);
}

std::optional<QByteArray> PairingVM::openAccountKey(const MsgValue::Map &result, const QByteArray &vaultPk) {
    // Kept in a local because box points into it.
    const MsgValue boxValue = result.value(QStringLiteral("account_key_for_ap"));
    const QByteArray *box = boxValue.asBytes();
    // A missing value, one that is not bytes and an empty one are treated alike, before any
    // attempt to open the box.
    if (!box || box->isEmpty()) {
        AppLogger::error(QStringLiteral("[PairingVM] Authorization result missing account key"));
        return std::nullopt;
    }
    std::optional<QByteArray> key = CryptoMgr::shared().openAccountKeyBox(*box, vaultPk);
    if (!key)
        AppLogger::error(QStringLiteral("[PairingVM] Failed to open account key"));
    return key;
}

bool PairingVM::failStoredPairing(const QString &title, const QString &detail) {
    // The new pairing had replaced the stored one. A session that was signed
    // in before this pairing began would be left without any identity: end it.
    AppState &state = AppState::shared();
    if (state.isLoggedIn())
        state.logout();
    // Cleared before the failure is reported, since fail calls restoreAppIdentity and would
    // reconnect if an app identity were still in place.
    CryptoMgr::shared().clearLocalSession();
    reportFailure(title, detail);
    return false;
}

// Checks the whole answer before it stores anything. Up to resetPairing a bad answer ends in fail,
// which can go back to the earlier pairing; from saveAppPairing on that pairing is overwritten, so
// errors go through failStoredPairing.
void PairingVM::handleAuthorizationResult(const MsgValue::Map &result) {
    const QString invalid = tr("Invalid server response");
    const QString again = tr("Please try again");
    if (!m_selection) {
        fail(invalid, again);
        return;
    }
    const QVPairingSelection selection = *m_selection;
    const std::optional<QVAppAuthResult> parsed = QVAppAuthResult::parse(result, selection);
    const MsgValue vaultPkValue = result.value(QStringLiteral("user_enc_pk"));
    const QByteArray *vaultPk = vaultPkValue.asBytes();
    // The key must be exactly 32 bytes; 31 or 33 make the whole answer invalid.
    if (!parsed || !vaultPk || vaultPk->size() != 32) {
        fail(invalid, again);
        return;
    }
    std::optional<QByteArray> accountKey;
    // The account key must be present exactly when 2FA was selected. A key that was not asked for
    // is refused as well, because the answer then does not match the request.
    if (selection.readsTwoFA) {
        accountKey = openAccountKey(result, *vaultPk);
        if (!accountKey) {
            fail(invalid, again);
            return;
        }
    } else if (result.contains(QStringLiteral("account_key_for_ap"))) {
        fail(invalid, again);
        return;
    }

    // Stops the countdown and drops the temporary socket, but passes false: restoring the earlier
    // identity here would get in the way of the keys about to be made permanent.
    resetPairing(false);
    CryptoMgr &crypto = CryptoMgr::shared();
    crypto.saveAppPairing(parsed->appId, parsed->veskId, parsed->nickname, QVAPI::companionDeviceName(),
                          parsed->capabilities);
    if (!crypto.saveKeysAsPermanent()) {
        failStoredPairing(invalid, again);
        return;
    }
    crypto.saveVeskEncPk(*vaultPk);
    // accountKey holds a value whenever readsTwoFA is true, since the check above returned
    // otherwise; without 2FA it is not read.
    if (selection.readsTwoFA && !crypto.adoptAccountKey(*accountKey, crypto.sessionGeneration())) {
        failStoredPairing(invalid, again);
        return;
    }
    AppState &state = AppState::shared();
    if (!state.login(parsed->nickname)) {
        failStoredPairing(invalid, again);
        return;
    }
    if (selection.readsTwoFA)
        AppLogger::success(QStringLiteral("[PairingVM] Account key received and stored"));
    // Called again although resetPairing has done so: at that point the id could still be the
    // temporary one, for which the 2FA session is not reset.
    resumeTwoFAService();
    WsMgr::shared().connect(true);
    state.refreshCloudConnected();
    m_status = {PairingStatus::Kind::success, {}};
    m_qrCode.reset();
    m_qrPayload.clear();
    m_errorMsg.reset();
    Q_EMIT changed();
    AppLogger::success(QStringLiteral("[PairingVM] Tessaron unified App authorization completed"));
}

// ------------------------------------------------------------ cancel, sign-out

void PairingVM::cancelPairing() {
    ++m_pairingGeneration;
    // Passing true puts an earlier app pairing back in service, so cancelling a re-authorization
    // does not sign the user out.
    resetPairing(true);
    m_selection.reset();
    m_status = {};
    m_qrCode.reset();
    m_qrPayload.clear();
    m_errorMsg.reset();
    Q_EMIT changed();
}

void PairingVM::disconnect() {
    // Does nothing while connecting, waiting for a scan or showing success; an attempt in progress
    // is ended by cancelPairing instead.
    if (m_status.kind != PairingStatus::Kind::idle && m_status.kind != PairingStatus::Kind::failed)
        return;
    AppState::shared().logout();
    // Both permissions are offered again, as for a device that was never paired.
    m_readsTwoFA = true;
    m_syncsAppData = true;
    m_status = {};
    m_errorMsg.reset();
    m_qrCode.reset();
    m_qrPayload.clear();
    Q_EMIT changed();
}

// ------------------------------------------------------------ resets

void PairingVM::resetPairingIdentity() { startReset(ResetKind::identity); }

void PairingVM::resetSecureStorage() { startReset(ResetKind::storage); }

void PairingVM::startReset(ResetKind kind) {
    // A logged-in session has to be ended through disconnect first; a reset would replace the
    // identity under it.
    if (AppState::shared().isLoggedIn())
        return;
    const quint64 generation = ++m_pairingGeneration;
    resetPairing(false);
    m_status = {PairingStatus::Kind::connecting, {}};
    m_errorMsg.reset();
    m_qrCode.reset();
    m_qrPayload.clear();
    Q_EMIT changed();
    QCoro::connect(runReset(kind, generation), this, [] {});
}

QCoro::Task<void> PairingVM::resumePendingLogout() { co_await AppState::shared().resumePendingLogoutAfterBarrier(); }

QCoro::Task<void> PairingVM::runReset(ResetKind kind, quint64 generation) {
    QPointer<PairingVM> self(this);
    // A revocation still under way finishes before the identity is changed.
    co_await QVLogoutMgr::shared().waitForRevocation();
    if (!self || isStale(generation))
        co_return;
    WsMgr::shared().disconnect();
    ToviCloudState &cloud = ToviCloudState::shared();
    // Read before stop, so the state cleared is that of the scope that was syncing.
    const QString scope = cloud.syncScope();
    cloud.stop();
    cloud.clearScopeState(scope);
    QV2FASvc::shared().resetSession();

    CryptoMgr &crypto = CryptoMgr::shared();
    AppState &state = AppState::shared();
    // Undoes recordPendingLocalLogout by putting back the ledger and the epoch from before it.
    // Used where the old identity stays in place, so no sign-out should remain recorded for it.
    const auto rollBack = [&state](const PendingLogoutRecording &r) {
        state.restorePendingLogoutLedger(r.previousLedger);
        state.restoreSessionEpoch(r.previousEpoch);
    };
    const QString error = tr("Error");
    const QString retry = tr("Unable to save configuration securely. Please retry.");
    const auto finished = [this] {
        m_selection.reset();
        m_status = {};
        Q_EMIT changed();
    };

    if (kind == ResetKind::identity) {
        crypto.advanceSessionGeneration();
        crypto.clearAccountKey();
        PlainStore &plain = PlainStore::shared();
        // One non-empty id is enough: a stored app_id without a vesk_id still counts as an earlier
        // pairing. With both missing or empty there is nothing to sign out, and the recording is
        // skipped.
        const bool earlier = !plain.string(QStringLiteral("qv.vesk_id")).value_or(QString()).isEmpty() ||
                             !plain.string(QStringLiteral("qv.app_id")).value_or(QString()).isEmpty();
        if (earlier) {
            // Recorded before the new identity is generated, while currVeskId still names the old
            // one.
            const PendingLogoutRecording recording = state.recordPendingLocalLogout(crypto.currVeskId);
            if (!crypto.generatePairingIdentity()) {
                rollBack(recording);
                reportFailure(error, retry);
                co_return;
            }
            crypto.clearLocalSession();
            // The recorded sign-out is resumed only after the new identity exists and the local
            // session is cleared; a failed generation has returned before this.
            co_await resumePendingLogout();
            if (!self || isStale(generation))
                co_return;
        } else {
            if (!crypto.generatePairingIdentity()) {
                reportFailure(error, retry);
                co_return;
            }
            crypto.clearLocalSession();
        }
        // Reached only with a new identity in place; the failure paths above leave the intent as
        // it was.
        QVLogoutMgr::shared().clearRevocationIntent();
        finished();
        co_return;
    }

    crypto.resetToTmpSession();
    // Recorded before the storage is reset, so the sign-out is noted before the old keys can be
    // lost.
    const PendingLogoutRecording recording = state.recordPendingLocalLogout(crypto.currVeskId);
    const auto storageError = [&] {
        refreshSecureStorageState();
        fail(error, retry);
    };
    // A refusal keeps the old identity, so the recording is rolled back. An unconfirmed deletion
    // counts the identity as lost: the sign-out goes ahead, but the user gets an error and no new
    // identity is made. Only a confirmed deletion goes on to generate one.
    switch (Keychain::shared().resetCorruptStorage()) {
    case CorruptResetResult::refused:
        rollBack(recording);
        storageError();
        co_return;
    case CorruptResetResult::deletedUnconfirmed:
        crypto.discardPairingIdentity();
        co_await resumePendingLogout();
        if (!self || isStale(generation))
            co_return;
        storageError();
        co_return;
    case CorruptResetResult::deleted:
        break;
    }
    crypto.discardPairingIdentity();
    co_await resumePendingLogout();
    if (!self || isStale(generation))
        co_return;
    // A failure here does not roll the recording back: the old identity has already been discarded
    // and its sign-out resumed.
    if (!crypto.generatePairingIdentity()) {
        storageError();
        co_return;
    }
    crypto.clearLocalSession();
    QVLogoutMgr::shared().clearRevocationIntent();
    refreshSecureStorageState();
    finished();
}

} // namespace tovi
