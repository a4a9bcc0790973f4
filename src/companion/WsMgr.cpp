/*
 * Keeps one WebSocket to the companion service alive and turns its frames into signals. connect()
 * stores the token and openSocket() signs the URL and creates the socket; a lost socket, failed
 * heartbeat or connect timeout goes to scheduleReconnect(), which tears down and, if reconnection
 * was asked for, retries with growing delays. An incoming frame is opened in a coroutine and
 * handed to dispatch(), which emits signals and queues acknowledgements or pongs. Deferred work
 * carries the socket's serial, often with the token, and acts on the connection only while these
 * are unchanged.
 */
#include "companion/WsMgr.h"

#include "base/Shared.h"
#include "companion/Msgpck.h"
#include "storage/AppLogger.h"

#include <QStringDecoder>
#include <cmath>
#include <qcoro/qcorotask.h>
#include <sodium.h>

namespace tovi {

namespace {

const QString kFrom = QStringLiteral("from");

// An absent key and a value that is not a string both give null, so callers need only one check.
const QString *stringEntry(const MsgValue::Map &m, const QString &key) {
    const MsgValue *v = MsgValue::find(m, key);
    return v ? v->asString() : nullptr;
}

const MsgValue *entry(const MsgValue::Map &m, const char *key) { return MsgValue::find(m, QLatin1String(key)); }

std::optional<QList<MsgValue::Map>> mapList(const MsgValue *v) { return v ? v->toMapList() : std::nullopt; }
std::optional<QStringList> stringList(const MsgValue *v) { return v ? v->toStringList() : std::nullopt; }

} // namespace

// listVer is not looked at: a push that brings nothing but a new version number counts as empty.
bool WsMgr::FileListDiff::isEmpty() const {
    return added.isEmpty() && updated.isEmpty() && trashed.isEmpty() && restored.isEmpty() && deleted.isEmpty();
}

WsMgr &WsMgr::shared() {
    return SharedInstances::get<WsMgr>([] { return std::make_unique<WsMgr>(); });
}

WsMgr::WsMgr(Link link) : m_link(std::move(link)) {}

WsMgr::~WsMgr() {
    if (m_wsTask) {
        m_wsTask->cancel(1001);
        delete m_wsTask.data();
    }
}

void WsMgr::setState(WsState s) {
    if (m_state == s)
        return;
    // Stored before the signal, so a listener that reads state() already sees the new value.
    m_state = s;
    Q_EMIT stateChanged(s);
}

void WsMgr::setIsPinging(bool on) {
    if (m_isPinging == on)
        return;
    m_isPinging = on;
    Q_EMIT isPingingChanged(on);
}

// ---------------------------------------------------------------------------
// Connection lifecycle

void WsMgr::connect(bool reconnect) {
    const std::optional<QString> token = m_link.token();
    if (!token) {
        AppLogger::error(QStringLiteral("[WS] No token; cannot connect"));
        return;
    }
    if (m_state != WsState::disconnected) {
        // Same identity and a connection under way: the call can only raise the reconnect wish.
        // During a reconnect delay the state is disconnected, so connect() does not stop here but
        // opens at once, and openSocket() cancels the waiting timer.
        if (m_currToken == token) {
            if (reconnect)
                m_shouldReconnect = true;
            return;
        }
        AppLogger::info(QStringLiteral("[WS] Identity changed; closing previous connection"));
        disconnect();
    }
    m_currToken = token;
    m_shouldReconnect = m_shouldReconnect || reconnect;
    setState(WsState::connecting);
    AppLogger::info(QStringLiteral("[WS] Connecting..."));
    openSocket();
}

void WsMgr::disconnect() {
    // The wish and the token go before teardown(), whose signals run synchronously; a listener
    // then already finds no token and no reconnection pending.
    m_shouldReconnect = false;
    m_currToken.reset();
    teardown();
    AppLogger::info(QStringLiteral("[WS] Disconnected"));
}

void WsMgr::openSocket() {
    m_reconnectTask.cancel();
    if (m_wsTask) {
        AppLogger::warning(QStringLiteral("[WS] Found stale connection; cleaning up first"));
        teardown();
        // The open goes on: a failure below must still be able to reconnect.
        setState(WsState::connecting);
    }
    if (!m_currToken) {
        AppLogger::error(QStringLiteral("[WS] No token; cannot connect"));
        scheduleReconnect();
        return;
    }
    const qint64 seconds = Clock::shared().now().toSecsSinceEpoch();
    // The signed text ties the token to the current time: token "app.7" at second 1700000000 gives
    // "app.7.1700000000".
    const QString message = *m_currToken + QLatin1Char('.') + QString::number(seconds);
    const std::optional<QString> signature = signConnectToken(message);
    if (!signature) {
        AppLogger::error(QStringLiteral("[WS] Signing failed"));
        scheduleReconnect();
        return;
    }
    QString sig = *signature;
    // Changes standard Base64 to the URL-safe alphabet without padding, so the signature can stand
    // in the query as it is; a '+' there could be read as a space.
    sig.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_')).remove(QLatin1Char('='));

    const QString base = m_link.wsBaseURL();
    const QUrl url(base + QStringLiteral("?sig=") + sig, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (base.isEmpty() || !url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("wss") && scheme != QLatin1String("ws"))) {
        AppLogger::error(QStringLiteral("[WS] Invalid URL"));
        // Unlike the failures above, a bad address schedules no retry; the next attempt needs a
        // new connect().
        setState(WsState::disconnected);
        return;
    }
    // The signature stays out of the log: the base URL alone.
    AppLogger::info(QStringLiteral("[WS] Connecting to: ") + base);

    std::unique_ptr<WsSocket> owned = WsSocketFactory::shared().make();
    WsSocket *sock = owned.release();
    sock->setParent(this);
    m_wsTask = sock;
    // Each socket gets its own number, and the handlers below capture it by value. If socket 4
    // reports something after socket 5 was made, isCurrent(4) is false and the event is dropped.
    const quint64 serial = ++m_serial;

    QObject::connect(sock, &WsSocket::opened, this, [this, serial] {
        if (!isCurrent(serial))
            return;
        AppLogger::success(QStringLiteral("[WS] Connected successfully"));
        setState(WsState::connected);
        // Only a socket that really opened resets the count, so a run of failed attempts keeps
        // lengthening the delay.
        m_reconnectAttempts = 0;
        startPingTimer();
    });
    QObject::connect(sock, &WsSocket::closed, this, [this, serial](int code, int reasonBytes) {
        if (!isCurrent(serial))
            return;
        AppLogger::info(QStringLiteral("[WS] Connection closed: code=%1, reasonBytes=%2").arg(code).arg(reasonBytes));
        scheduleReconnect();
    });
    QObject::connect(sock, &WsSocket::completedWithError, this, [this, serial](const Error &error) {
        if (!isCurrent(serial))
            return;
        // An error alone does not end the connection; only one that leaves the socket no longer
        // running leads to a reconnect.
        if (!m_wsTask->isRunning()) {
            AppLogger::error(QStringLiteral("[WS] Connection error: %1 (code: %2)").arg(errDesc(error)).arg(error.code()));
            scheduleReconnect();
        } else {
            AppLogger::warning(QStringLiteral("[WS] Ignoring error while connection remains active: %1").arg(error.code()));
        }
    });
    QObject::connect(sock, &WsSocket::received, this, [this, serial](const WsSocket::Message &message) {
        if (isCurrent(serial))
            handleReceived(message, serial);
    });
    QObject::connect(sock, &WsSocket::receiveFailed, this, [this, serial](const Error &error) {
        if (!isCurrent(serial))
            return;
        AppLogger::error(QStringLiteral("[WS] Receive error: ") + errDesc(error));
        scheduleReconnect();
    });

    // Called after all handlers are attached, so that an event raised during open() is not missed.
    sock->open(url);

    Clock::shared().after(
        connTimeout,
        [this, serial] {
            // Does nothing once the socket has opened, closed or been replaced: either the state
            // or the serial no longer matches.
            if (isCurrent(serial) && m_state == WsState::connecting) {
                AppLogger::warning(QStringLiteral("[WS] Connection timed out"));
                scheduleReconnect();
            }
        },
        this);
}

// Returns the signature followed by the message in one buffer, or none when a key has the wrong
// length or libsodium cannot start. The 16 bytes of "app.7.1700000000" become 64 + 16 = 80 bytes.
// The size checks must come first, because the copies below read fixed lengths from both keys.
std::optional<QByteArray> WsMgr::signCombined(const QByteArray &message, const QByteArray &seed,
                                              const QByteArray &publicKey) {
    if (seed.size() != crypto_sign_SEEDBYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES || sodium_init() < 0)
        return std::nullopt;
    // libsodium's secret key is the seed followed by the public key.
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::memcpy(sk, seed.constData(), crypto_sign_SEEDBYTES);
    std::memcpy(sk + crypto_sign_SEEDBYTES, publicKey.constData(), crypto_sign_PUBLICKEYBYTES);
    QByteArray signedMessage(qsizetype(crypto_sign_BYTES) + message.size(), Qt::Uninitialized);
    unsigned long long len = 0;
    const int rc = crypto_sign(reinterpret_cast<unsigned char *>(signedMessage.data()), &len,
                               reinterpret_cast<const unsigned char *>(message.constData()),
                               (unsigned long long)message.size(), sk);
    // Wipes the stack copy of the secret key, before the result check so that the failure path is
    // covered too; a plain memset could be optimised away.
    sodium_memzero(sk, sizeof sk);
    if (rc != 0)
        return std::nullopt;
    signedMessage.resize(qsizetype(len));
    return signedMessage;
}

// Both an unset signingKeys function and one that returns no keys end in none, which openSocket()
// treats as a failed attempt.
std::optional<QString> WsMgr::signConnectToken(const QString &message) const {
    const auto keys = m_link.signingKeys ? m_link.signingKeys() : std::nullopt;
    if (!keys)
        return std::nullopt;
    const auto signedMessage = signCombined(message.toUtf8(), keys->first, keys->second);
    if (!signedMessage)
        return std::nullopt;
    return QString::fromLatin1(signedMessage->toBase64());
}

// Common end of a failed or lost connection. It acts only from connecting or connected, so a
// second report of the same loss neither counts as another attempt nor restarts the delay. The
// teardown comes before the new timer is set, because teardown() cancels m_reconnectTask.
void WsMgr::scheduleReconnect() {
    if (m_state == WsState::disconnected)
        return;
    teardown();
    if (!m_shouldReconnect)
        return;
    // The delay doubles from 5 s up to the cap: attempts 0 to 3 wait 5, 10, 20 and 40 s, and
    // attempt 4 would wait 80 s but is held at 60 s.
    const double delay =
        std::min(baseReconnectDelay * std::pow(reconnectDelayMultiplier, double(m_reconnectAttempts)), maxReconnectDelay);
    ++m_reconnectAttempts;
    AppLogger::info(QStringLiteral("[WS] Reconnecting in %1s (attempt %2)").arg(qint64(delay)).arg(m_reconnectAttempts));
    m_reconnectTask = Clock::shared().after(
        delay,
        [this] {
            // The wish may have been withdrawn, or connect() may have opened a socket, while the
            // timer was waiting.
            if (!m_shouldReconnect || m_state != WsState::disconnected)
                return;
            // The identity may have changed while the connection was down.
            const std::optional<QString> token = m_link.token();
            if (!token)
                return;
            m_currToken = token;
            // Must be set before openSocket(): a failure in there calls scheduleReconnect(), which
            // ignores a manager that is still disconnected.
            setState(WsState::connecting);
            openSocket();
        },
        this);
}

// Stops the timers and the heartbeat first, then drops the socket, and announces the disconnected
// state last, when nothing of the old connection is left in the fields. It may be called with no
// socket. The reconnect wish, the token and the attempt count are kept, since scheduleReconnect()
// still needs them.
void WsMgr::teardown() {
    m_pingTimer.cancel();
    m_heartbeat.reset();
    m_reconnectTask.cancel();
    m_flashTask.cancel();
    setIsPinging(false);
    if (WsSocket *sock = m_wsTask.data()) {
        // Cleared before cancel(), so isCurrent() is already false for whatever the closing socket
        // sets off.
        m_wsTask.clear();
        // Whatever the old socket still reports is no longer wanted.
        sock->QObject::disconnect(this);
        QObject::disconnect(sock, nullptr, this, nullptr);
        sock->cancel(1001);
        // Deleted later rather than now, because teardown() can run inside a handler of this very
        // socket's signal.
        sock->deleteLater();
    }
    setState(WsState::disconnected);
}

// ---------------------------------------------------------------------------
// Heartbeat

void WsMgr::startPingTimer() {
    m_pingTimer.cancel();
    if (!m_wsTask)
        return;
    const quint64 serial = m_serial;
    // The serial check stops a tick meant for an earlier socket from pinging over the present one.
    m_pingTimer = Clock::shared().every(
        wsPingItv,
        [this, serial] {
            if (isCurrent(serial))
                sendPing();
        },
        this);
}

void WsMgr::sendPing() {
    // An unanswered ping blocks the next one, so a tick that finds the heartbeat busy is simply
    // skipped.
    if (m_state != WsState::connected || !m_heartbeat.isIdle() || !m_wsTask || !m_currToken)
        return;
    const std::optional<QByteArray> frame = m_link.seal(*m_currToken, QStringLiteral("ping"), MsgValue::Map{});
    if (!frame) {
        AppLogger::warning(QStringLiteral("[WS] Failed to create ZMP ping"));
        return;
    }
    // A flash still running from earlier traffic would otherwise switch the indicator off in the
    // middle of this ping. From here it stays on until the flash after the reply ends or
    // teardown() clears it.
    m_flashTask.cancel();
    setIsPinging(true);

    QPointer<WsMgr> self(this);
    const quint64 serial = m_serial;
    const QString token = *m_currToken;
    QPointer<WsSocket> sock = m_wsTask;
    // The first function tells the driver whether the ping still belongs to this connection and
    // token, the second sends the frame, and the third treats a lost heartbeat as a lost
    // connection. Weak pointers are captured because these functions may outlive the manager or
    // the socket.
    m_heartbeat.begin(
        pongTimeout, [self, serial, token] { return self && self->isCurrent(serial) && self->m_currToken == token; },
        [sock, frame = *frame](WSHeartbeatDriver::SendDone done) {
            if (sock)
                sock->sendBinary(frame, std::move(done));
        },
        [self] {
            if (self)
                self->scheduleReconnect();
        });
}

void WsMgr::replyReceived() {
    // The order matters: the bookkeeping may clear the request, and only then does the idle check
    // cancel the deadline. If the send has not finished yet, the request and its deadline both
    // stay.
    m_heartbeat.heartbeat.replyReceived();
    m_heartbeat.cancelTimeoutIfIdle();
    flashPing();
}

void WsMgr::flashPing() {
    // A new flash replaces the running one: with flashes at 0.0 s and 0.2 s the indicator goes off
    // at 0.5 s, not at 0.3 s.
    m_flashTask.cancel();
    setIsPinging(true);
    m_flashTask = Clock::shared().after(flashDuration, [this] { setIsPinging(false); }, this);
}

// ---------------------------------------------------------------------------
// Frames

void WsMgr::handleReceived(const WsSocket::Message &message, quint64 serial) {
    if (!m_currToken)
        return;
    QByteArray bytes;
    switch (message.kind) {
    case WsSocket::Message::Kind::data:
        bytes = message.data;
        break;
    case WsSocket::Message::Kind::text:
        bytes = message.text.toUtf8();
        break;
    case WsSocket::Message::Kind::other:
        AppLogger::warning(QStringLiteral("[WS] Unknown message type"));
        return;
    }
    // Serial, token and session generation are taken when the frame arrives, so the coroutine can
    // compare them with the values in force after it has been opened.
    QCoro::connect(openAndDispatch(std::move(bytes), serial, *m_currToken, m_link.sessionGeneration()), this, [] {});
}

// The arguments are taken by value because the coroutine outlives the call that started it;
// references to the caller's variables would dangle after the first suspension.
QCoro::Task<void> WsMgr::openAndDispatch(QByteArray bytes, quint64 serial, QString token, qint64 generation) {
    QPointer<WsMgr> self(this);
    // Read from the sealed frame before its bytes are moved into open() on the next line.
    const QList<QByteArray> raw = decodeRawList(bytes);
    const std::optional<Opened> opened = co_await m_link.open(std::move(bytes));
    // The manager may have been destroyed during the wait, so self is tested before any member is
    // touched.
    if (!self || !opened)
        co_return;
    // Dropped silently when the connection, identity or session moved on meanwhile.
    if (!isCurrent(serial) || m_currToken != token || m_link.sessionGeneration() != generation)
        co_return;
    dispatch(opened->header, opened->body, raw);
}

// A push without a string ack_id gets no acknowledgement. The token and serial are copied now, so
// that sendAck() can tell whether the connection changed before the queued call ran.
void WsMgr::postAck(const MsgValue::Map &body) {
    const QString *ackId = stringEntry(body, QStringLiteral("ack_id"));
    if (!ackId || !m_currToken || !m_wsTask)
        return;
    // Sent after the dispatch has returned, on the connection of the push.
    QPointer<WsMgr> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, token = *m_currToken, serial = m_serial, id = *ackId] {
            if (self)
                self->sendAck(token, serial, id);
        },
        Qt::QueuedConnection);
}

// Chooses the action by the header's "from" entry. Listeners run synchronously inside the emits,
// so a slow one holds up the frames behind it. Where a push is acknowledged, postAck() comes
// before the emit: it needs the token and socket, which a listener could remove by calling
// disconnect().
void WsMgr::dispatch(const MsgValue::Map &header, const MsgValue::Map &body, const QList<QByteArray> &raw) {
    const QString *fromEntry = stringEntry(header, kFrom);
    const QString from = fromEntry ? *fromEntry : QStringLiteral("unknown");
    if (from != QLatin1String("ping") && from != QLatin1String("pong") && from != QLatin1String("connected"))
        AppLogger::info(QStringLiteral("🚀 [WS] action: ") + from);

    if (from == QLatin1String("app_auth_result")) {
        postAck(body);
        AppLogger::info(QStringLiteral("[WS] Received App authorization result"));
        Q_EMIT appAuthResult(body);
    } else if (from == QLatin1String("ping")) {
        const QString *res = stringEntry(body, QStringLiteral("_res"));
        // A "ping" with _res "ok" answers our own ping and settles the heartbeat; without it the
        // service is pinging us and expects a pong.
        if (res && *res == QLatin1String("ok")) {
            replyReceived();
        } else {
            handlePing(body);
            flashPing();
        }
    } else if (from == QLatin1String("pong")) {
        replyReceived();
    } else if (from == QLatin1String("file_list_updated")) {
        const FileListDiff diff = parseFileList(body);
        if (diff.isEmpty())
            return;
        AppLogger::info(QStringLiteral("[WS] File list: +%1 ~%2 trash:%3 restore:%4 del:%5")
                            .arg(diff.added.size())
                            .arg(diff.updated.size())
                            .arg(diff.trashed.size())
                            .arg(diff.restored.size())
                            .arg(diff.deleted.size()));
        Q_EMIT fileListUpdated(diff);
    } else if (from == QLatin1String("file_req_enc_data")) {
        postAck(body);
        DecResult result;
        const QString *status = stringEntry(body, QStringLiteral("status"));
        // Missing fields do not stop the signal: listeners get the status "unknown" and an empty
        // list instead.
        result.status = status ? *status : QStringLiteral("unknown");
        result.list = mapList(entry(body, "list")).value_or(QList<MsgValue::Map>{});
        result.raw = raw;
        AppLogger::info(QStringLiteral("[WS] Decryption result: status=%1, items=%2, raw=%3")
                            .arg(result.status)
                            .arg(result.list.size())
                            .arg(result.raw.size()));
        Q_EMIT decryptionResultReceived(result);
    } else if (from == QLatin1String("app_filekey_result")) {
        postAck(body);
        const QString *status = stringEntry(body, QStringLiteral("status"));
        AppLogger::info(QStringLiteral("[WS] AppData filekey result: status=") +
                        (status ? *status : QStringLiteral("unknown")));
        Q_EMIT appFilekeyResult(body, raw);
    } else if (from == QLatin1String("app_updated")) {
        std::optional<QString> name;
        const MsgValue *enc = entry(body, "name_enc");
        std::optional<QByteArray> plain;
        if (enc && enc->asBytes() && m_link.decryptWithAccountKey)
            plain = m_link.decryptWithAccountKey(*enc->asBytes());
        // A decrypted name takes precedence. If its bytes are not valid UTF-8 the name stays
        // unset, and the plain "name" entry is not tried; that entry serves only when there was
        // nothing to decrypt or decryption failed.
        if (plain) {
            QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = dec.decode(*plain);
            if (!dec.hasError())
                name = text;
        } else if (const QString *n = stringEntry(body, QStringLiteral("name"))) {
            name = *n;
        }
        if (name && !name->isEmpty()) {
            AppLogger::info(QStringLiteral("[WS] App name updated: ") + *name);
            Q_EMIT appUpdated(*name);
        } else {
            AppLogger::warning(QStringLiteral("[WS] Failed to decrypt App name"));
        }
    } else if (from == QLatin1String("app_scope_updated")) {
        AppLogger::info(QStringLiteral("[WS] App scopes updated"));
        Q_EMIT appScopeUpdated();
    } else if (from == QLatin1String("app_deleted")) {
        AppLogger::warning(QStringLiteral("[WS] App deleted by Vesk"));
        Q_EMIT appDeleted();
        // Lowers the reconnect wish and forgets the token before logout runs, so no retry is left
        // waiting for the deleted app.
        disconnect();
        if (m_link.logout)
            m_link.logout();
    } else if (from == QLatin1String("connected")) {
        // The service's greeting: nothing to do.
    } else {
        AppLogger::warning(QStringLiteral("[WS] Unhandled action: ") + from);
    }
}

// Collects the byte strings under zmp.raw of the outer envelope; a frame that cannot be unpacked
// or lacks that list gives an empty result. Entries of another type are skipped, so positions can
// shift: bytes, text, bytes yields two elements, the second being the third entry.
QList<QByteArray> WsMgr::decodeRawList(const QByteArray &bytes) {
    QList<QByteArray> out;
    const auto top = Msgpck::unpack(bytes);
    const MsgValue *zmp = top ? top->find(QStringLiteral("zmp")) : nullptr;
    const MsgValue *raw = zmp ? zmp->find(QStringLiteral("raw")) : nullptr;
    if (!raw || !raw->asList())
        return out;
    for (const MsgValue &e : *raw->asList())
        if (const QByteArray *b = e.asBytes())
            out.append(*b);
    return out;
}

// Sorts the items of one push into a diff; a missing or non-integer list_ver leaves the version at
// 0.
WsMgr::FileListDiff WsMgr::parseFileList(const MsgValue::Map &body) {
    FileListDiff diff;
    const MsgValue *ver = entry(body, "list_ver");
    if (ver && ver->isInteger())
        diff.listVer = Msgpck::int64(ver).value_or(0);
    if (const auto items = mapList(entry(body, "list"))) {
        for (const MsgValue::Map &item : *items) {
            const QString *s = stringEntry(item, QStringLiteral("status"));
            const QString status = s ? *s : QStringLiteral("active");
            // The file key is tested first, so an item that carries one is added whatever its
            // status. Without a key, status "trash" with id "f1" puts "f1" in trashed, a trash
            // item without a string id is dropped, and an item without a status counts as active
            // and goes to updated.
            if (item.contains(QStringLiteral("data_filekey")))
                diff.added.append(item);
            else if (status != QLatin1String("trash"))
                diff.updated.append(item);
            else if (const QString *id = stringEntry(item, QStringLiteral("id")))
                diff.trashed.append(*id);
        }
    }
    diff.deleted = stringList(entry(body, "deleted")).value_or(QStringList{});
    return diff;
}

std::optional<MsgValue::Map> challengeEcho(const MsgValue::Map &body, const QString &token) {
    auto it = body.constFind(QStringLiteral("challenge"));
    if (it == body.constEnd())
        return MsgValue::Map{};
    const QString *challenge = it->asString();
    // For the challenge "abc", token "tmp.12" gives a body holding "abc", while token "app.12"
    // gives none. An empty map and none differ: the first still sends a pong.
    if (token.startsWith(QLatin1String("tmp.")) && challenge && !challenge->isEmpty())
        return MsgValue::Map{{QStringLiteral("challenge"), *challenge}};
    return std::nullopt;
}

void WsMgr::handlePing(const MsgValue::Map &body) {
    if (!m_currToken || !m_wsTask)
        return;
    const std::optional<MsgValue::Map> pong = challengeEcho(body, *m_currToken);
    if (!pong) {
        AppLogger::warning(QStringLiteral("[WS] Rejecting malformed ping challenge or challenge outside tmp connection"));
        return;
    }
    QPointer<WsMgr> self(this);
    // Queued like the acknowledgement, so the pong leaves after dispatch() has returned;
    // sendPong() checks again whether the connection is the same.
    QMetaObject::invokeMethod(
        this,
        [self, token = *m_currToken, serial = m_serial, body = *pong] {
            if (self)
                self->sendPong(token, serial, body);
        },
        Qt::QueuedConnection);
}

void WsMgr::sendPong(const QString &token, quint64 serial, const MsgValue::Map &body) {
    std::optional<QByteArray> frame;
    // Sealing only on a match also protects the send below: a matching serial means m_wsTask is
    // set, and without a match the frame stays empty and the method returns before using it.
    if (m_currToken == token && isCurrent(serial))
        frame = m_link.seal(token, QStringLiteral("pong"), body);
    if (!frame) {
        AppLogger::warning(QStringLiteral("[WS] Failed to create ZMP pong"));
        return;
    }
    m_wsTask->sendBinary(*frame, [](std::optional<Error> error) {
        if (error)
            AppLogger::error(QStringLiteral("[WS] Failed to send pong: ") + errDesc(*error));
    });
}

void WsMgr::sendAck(const QString &token, quint64 serial, const QString &ackId) {
    std::optional<QByteArray> frame;
    // The acknowledgement belongs to the connection that brought the push; after a reconnect or a
    // change of token it is dropped, not sent over the new socket.
    if (isCurrent(serial) && m_currToken == token)
        frame = m_link.seal(token, QStringLiteral("ack"), MsgValue::Map{{QStringLiteral("ack_id"), ackId}});
    if (!frame) {
        AppLogger::warning(QStringLiteral("[WS] Failed to create ack"));
        return;
    }
    QPointer<WsMgr> self(this);
    m_wsTask->sendBinary(*frame, [self, token, serial](std::optional<Error> error) {
        // A failure on a connection that is gone by now is no news.
        if (error && self && self->isCurrent(serial) && self->m_currToken == token)
            AppLogger::error(QStringLiteral("[WS] Failed to send ack: ") + errDesc(*error));
    });
}

} // namespace tovi
