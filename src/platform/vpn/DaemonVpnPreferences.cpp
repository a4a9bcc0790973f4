#include "platform/vpn/DaemonVpnPreferences.h"

#include "base/Cancellation.h"
#include "storage/AppLogger.h"

#include <QCborArray>
#include <QCborValue>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>

namespace tovi {

namespace {
const QString kId = QStringLiteral("id");
const QString kOp = QStringLiteral("op");
const QString kRe = QStringLiteral("re");
const QString kOk = QStringLiteral("ok");
const QString kError = QStringLiteral("error");
const QString kConfig = QStringLiteral("config");
const QString kConfigs = QStringLiteral("configs");
const QString kMore = QStringLiteral("more");
const QString kStatus = QStringLiteral("status");
const QString kEvent = QStringLiteral("event");
const QString kNotice = QStringLiteral("notice");

// Where a tunnel's traffic does not go: networks other users' tunnels route.
// Told with a start, an On-Demand start's first status and a live update
// that leaves the tunnel carrying all traffic.
void logNotice(const QCborMap &frame) {
    if (const QString notice = frame.value(kNotice).toString(); !notice.isEmpty())
        AppLogger::warning(notice);
}

QCborMap failure(vpnerr::Code code, const QString &message) {
    QCborMap m;
    m.insert(kOk, false);
    m.insert(kError, tunnelproto::errorToCbor(vpnerr::make(code, message)));
    return m;
}

// Runs `fn` on a fresh turn of the main loop: never inside our own frame
// handling, and still when this object is being destroyed.
void later(std::function<void()> fn) {
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    else
        fn();
}

QCborMap op(const QString &name) {
    QCborMap m;
    m.insert(kOp, name);
    return m;
}

// A user's stop: no deadline, it is good whenever it is read.
bool isUserStop(const QCborMap &request) {
    return request.value(kOp).toString() == QLatin1String("stop") &&
           request.contains(QLatin1String(tunnelproto::kSentAtKey));
}

// Requests that change what the service keeps or runs.
bool changesSomething(const QCborMap &request) {
    const QString name = request.value(kOp).toString();
    return name == QLatin1String("save") || name == QLatin1String("remove") || name == QLatin1String("start") ||
           name == QLatin1String("stop");
}

// The changes the service carries out for a user other than root only once
// polkit allowed them: a start, and a save that switches On-Demand on.
bool mayWaitForPermission(const QCborMap &request) {
    const QString name = request.value(kOp).toString();
    if (name == QLatin1String("start"))
        return true;
    const QCborMap config = request.value(kConfig).toMap();
    return name == QLatin1String("save") && config.value(QStringLiteral("enabled")).toBool() &&
           config.value(QStringLiteral("onDemand")).toBool();
}
} // namespace

QString DaemonVpnPreferences::defaultSocketPath() {
    const QByteArray env = qgetenv("TOVI_TUNNELD_SOCKET");
    return env.isEmpty() ? QStringLiteral("/run/tovi/tunneld.sock") : QString::fromLocal8Bit(env);
}

DaemonVpnPreferences::DaemonVpnPreferences(QString socketPath)
    : VpnPreferences(false), m_socketPath(std::move(socketPath)) {}

DaemonVpnPreferences::~DaemonVpnPreferences() {
    m_reconnectTimer.cancel();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Nobody may wait forever, not even across our own end.
    failAllPending(QStringLiteral("The tunnel service connection was closed"));
}

bool DaemonVpnPreferences::isConnected() const {
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

bool DaemonVpnPreferences::ensureConnected() {
    if (m_socket && m_socket->state() != QLocalSocket::UnconnectedState)
        return true;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_reader = tunnelproto::FrameReader();
    m_outbox.clear();
    auto *s = new QLocalSocket(this);
    // A socket file nobody listens on refuses at once; a listener whose
    // queue is full (a stalled daemon) leaves the socket connecting.
    s->connectToServer(m_socketPath);
    switch (s->state()) {
    case QLocalSocket::UnconnectedState:
        s->deleteLater();
        scheduleReconnect();
        return false;
    case QLocalSocket::ConnectedState:
        m_socket = s;
        onConnected();
        return true;
    default:
        m_socket = s;
        connect(s, &QLocalSocket::connected, this, &DaemonVpnPreferences::onConnected);
        connect(s, &QLocalSocket::errorOccurred, this, [this, s] {
            if (m_socket == s && s->state() != QLocalSocket::ConnectedState)
                onDisconnected();
        });
        return true;
    }
}

void DaemonVpnPreferences::onConnected() {
    if (!m_socket)
        return;
    connect(m_socket, &QLocalSocket::readyRead, this, &DaemonVpnPreferences::onReadyRead, Qt::UniqueConnection);
    connect(m_socket, &QLocalSocket::disconnected, this, &DaemonVpnPreferences::onDisconnected, Qt::UniqueConnection);
    m_reconnectDelay = 1.0;
    m_reconnectTimer.cancel();
    for (const QueuedFrame &f : std::exchange(m_outbox, {}))
        m_socket->write(f.frame);
    m_socket->flush();
    refreshStatuses();
}

void DaemonVpnPreferences::scheduleReconnect() {
    // Only worth it while someone looks at a configuration's status, or
    // waits to learn that the service is back.
    if (m_reconnectTimer.isActive())
        return;
    bool anyManager = false;
    for (const QString &id : m_statuses.keys())
        if (!connectionsFor(id).isEmpty())
            anyManager = true;
    if (!anyManager && isServiceAvailable())
        return;
    const double delay = m_reconnectDelay;
    m_reconnectDelay = std::min(m_reconnectDelay * 2, maxReconnectDelay);
    m_reconnectTimer = Clock::shared().after(delay, [this] { ensureConnected(); }, this);
}

void DaemonVpnPreferences::refreshStatuses() {
    send(op(QStringLiteral("list")), [this](const QCborMap &reply) {
        if (!reply.value(kOk).toBool())
            return;
        QSet<QString> seen;
        for (const QCborValue &v : reply.value(kConfigs).toArray())
            seen.insert(v.toMap().value(kConfig).toMap().value(kId).toString());
        // Those that did not fit in the reply exist all the same.
        for (const QCborValue &v : reply.value(kMore).toArray())
            seen.insert(v.toString());
        for (const QString &id : m_statuses.keys())
            if (!seen.contains(id))
                setStatus(id, VpnStatus::invalid);
    });
}

qint64 DaemonVpnPreferences::send(QCborMap request, ReplyFn onReply, double timeout, Probe probe) {
    if (!ensureConnected()) {
        // Not running: none of its tunnels runs either.
        setServiceStateKnown();
        setServiceAvailable(false);
        scheduleReconnect();
        onReply(failure(vpnerr::serviceUnavailable, QStringLiteral("The tunnel service is not running")));
        return 0;
    }
    // A service that stopped answering would carry out a change whenever it
    // reads on, long after its caller gave up and on a state that is gone by
    // then. Reads still go out: their answers tell that it is back.
    if (m_silent && changesSomething(request) && !isUserStop(request)) {
        onReply(failure(vpnerr::serviceUnavailable, QStringLiteral("The tunnel service is not answering")));
        return 0;
    }
    const qint64 id = m_nextId++;
    request.insert(kId, id);
    // Past the moment this side gives up, the service must not carry it out
    // either: that would be a change made after its failure was reported.
    // A provider message may be a live update. Where the service answers
    // such a request as given up (a live update, a permission answer still
    // awaited), the moment comes early enough for that answer to arrive.
    const QString name = request.value(kOp).toString();
    const bool message = name == QLatin1String("message");
    const bool permission = mayWaitForPermission(request);
    const qint64 now = tunnelproto::bootClockMs();
    if ((changesSomething(request) && !isUserStop(request)) || message) {
        const double margin = message ? messageAnswerMargin : permission ? permissionAnswerMargin : 0.0;
        request.insert(QLatin1String(tunnelproto::kDeadlineKey), now + qint64((timeout - margin) * 1000.0));
    }
    // A user's stop sent after it cancels it, however late the service reads either.
    if (name == QLatin1String("start") || name == QLatin1String("save"))
        request.insert(QLatin1String(tunnelproto::kSentAtKey), now);
    Pending p{std::move(onReply), {}, {}, m_framesRead, permission};
    if (probe == Probe::ask)
        p.probe = Clock::shared().after(std::max(0.0, timeout - answerProbeLead), [this, id] { probeFor(id); }, this);
    p.timeout = Clock::shared().after(timeout, [this, id] { timedOut(id); }, this);
    m_pending.insert(id, std::move(p));
    const QByteArray frame = tunnelproto::encodeFrame(request);
    if (isConnected()) {
        m_socket->write(frame);
        m_socket->flush();
    } else {
        m_outbox.append({id, frame});
    }
    return id;
}

// A request held long: whatever the service answers from here on shows
// that it still reads, and a `hello` gives it something to answer.
void DaemonVpnPreferences::probeFor(qint64 id) {
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    it->framesAtProbe = m_framesRead;
    if (std::exchange(m_probing, true))
        return;
    send(op(QStringLiteral("hello")), [this](const QCborMap &) { m_probing = false; }, answerProbeLead, Probe::isProbe);
}

void DaemonVpnPreferences::timedOut(qint64 id) {
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // Not handed over yet: it never will be.
    m_outbox.removeIf([id](const QueuedFrame &f) { return f.id == id; });
    if (m_framesRead != it->framesAtProbe) {
        // The service answers, only not this request: it fails alone. One
        // that may wait for permission is held for its answer (or a held
        // start), and is refused past its deadline.
        finish(id, it->waitsForPermission
                       ? failure(vpnerr::permissionTimedOut, QStringLiteral("The permission answer did not come in time"))
                       : failure(vpnerr::connectionFailed,
                                 QStringLiteral("The tunnel service did not answer this request in time")));
        return;
    }
    // Answered again by the next frame that arrives.
    m_silent = true;
    setServiceAvailable(false);
    finish(id, failure(vpnerr::serviceUnavailable, QStringLiteral("The tunnel service did not answer")));
}

void DaemonVpnPreferences::finish(qint64 id, const QCborMap &reply) {
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return; // answered, timed out or failed already
    Pending p = std::move(*it);
    m_pending.erase(it);
    p.timeout.cancel();
    p.probe.cancel();
    p.onReply(reply);
}

void DaemonVpnPreferences::failAllPending(const QString &why) {
    m_outbox.clear();
    const auto pending = std::exchange(m_pending, {});
    for (Pending p : pending) {
        p.timeout.cancel();
        p.probe.cancel();
        p.onReply(failure(vpnerr::serviceUnavailable, why));
    }
}

QCoro::Task<QCborMap> DaemonVpnPreferences::request(QCborMap req) {
    auto slot = std::make_shared<ReplySlot>();
    send(std::move(req), [slot](const QCborMap &reply) {
        slot->value = reply;
        if (slot->waiter)
            later([h = slot->waiter] { h.resume(); });
    });
    // Named: GCC destroys a temporary of the co_await expression twice.
    ReplyAwaiter reply{slot};
    co_return co_await reply;
}

void DaemonVpnPreferences::throwIfFailed(const QCborMap &reply) {
    if (reply.value(kOk).toBool())
        return;
    const Error e = tunnelproto::errorFromCbor(reply.value(kError).toMap());
    // The user's stop won: the attempt ends as one the user cancelled.
    if (e.domain() == QLatin1String(vpnerr::domain) && e.code() == vpnerr::requestCancelled)
        throw CancellationError();
    throw e;
}

void DaemonVpnPreferences::onReadyRead() {
    if (!m_socket)
        return;
    m_reader.append(m_socket->readAll());
    QCborMap frame;
    for (;;) {
        const auto state = m_reader.next(frame);
        if (state == tunnelproto::FrameReader::State::needMore)
            return;
        if (state == tunnelproto::FrameReader::State::malformed) {
            m_socket->abort();
            return;
        }
        handleFrame(frame);
        if (!m_socket)
            return;
    }
}

void DaemonVpnPreferences::handleFrame(const QCborMap &frame) {
    ++m_framesRead;
    m_silent = false;
    setServiceAvailable(true);
    setServiceStateKnown();
    if (frame.contains(kEvent)) {
        if (frame.value(kEvent).toString() == kStatus) {
            logNotice(frame);
            setStatus(frame.value(kConfig).toString(), vpnStatusFromInt(frame.value(kStatus).toInteger()),
                      tunnelproto::timesFromCbor(frame));
        }
        return;
    }
    // Statuses in replies are applied here, in frame order: a coroutine that
    // resumes later must not overwrite a newer status event.
    if (frame.value(kOk).toBool()) {
        if (frame.value(kConfigs).isArray()) {
            for (const QCborValue &v : frame.value(kConfigs).toArray()) {
                const QCborMap m = v.toMap();
                setStatus(m.value(kConfig).toMap().value(kId).toString(), vpnStatusFromInt(m.value(kStatus).toInteger()),
                          tunnelproto::timesFromCbor(m));
            }
        } else if (frame.value(kConfig).isMap() && frame.contains(kStatus)) {
            setStatus(frame.value(kConfig).toMap().value(kId).toString(), vpnStatusFromInt(frame.value(kStatus).toInteger()),
                      tunnelproto::timesFromCbor(frame));
        }
    }
    finish(frame.value(kRe).toInteger(-1), frame);
}

void DaemonVpnPreferences::onDisconnected() {
    // What was written to that link is gone with it.
    m_silent = false;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    // Known gone before anyone hears of the failures and status changes;
    // its tunnels ended with it.
    setServiceStateKnown();
    setServiceAvailable(false);
    failAllPending(QStringLiteral("The tunnel service connection was closed"));
    // The daemon's tunnels end with it; what comes back is learnt on reconnect.
    for (const QString &id : m_statuses.keys())
        if (m_statuses.value(id) != VpnStatus::disconnected)
            setStatus(id, VpnStatus::disconnected);
    scheduleReconnect();
}

void DaemonVpnPreferences::setStatus(const QString &id, VpnStatus status, const TunnelTimes &times) {
    if (id.isEmpty())
        return;
    const VpnStatus old = m_statuses.value(id, VpnStatus::invalid);
    if (status == VpnStatus::invalid) {
        m_statuses.remove(id);
        m_times.remove(id);
    } else {
        m_statuses.insert(id, status);
        m_times.insert(id, times);
    }
    if (old == status)
        return;
    // Observers read status() when told of a change. Several events can come
    // in one read; each observer must still see every state in turn (a
    // failed start passes through connecting), not the last one repeatedly.
    QMetaObject::invokeMethod(
        this,
        [this, id, status, times] {
            QPointer<DaemonVpnPreferences> self(this);
            const auto outer = std::exchange(m_announcing, Announced{id, status, times});
            publishStatus(id);
            if (self)
                m_announcing = outer;
        },
        Qt::QueuedConnection);
}

// ---- store

static TunnelConfiguration configFromReply(const QCborMap &reply) {
    auto c = tunnelproto::configFromCbor(reply.value(kConfig).toMap());
    if (!c)
        throw vpnerr::make(vpnerr::protocolError, QStringLiteral("The tunnel service sent an unreadable configuration"));
    return *c;
}

QCoro::Task<QList<TunnelConfiguration>> DaemonVpnPreferences::loadConfigurations() {
    const QCborMap reply = co_await request(op(QStringLiteral("list")));
    throwIfFailed(reply);
    QList<TunnelConfiguration> out;
    for (const QCborValue &v : reply.value(kConfigs).toArray()) {
        const QCborMap m = v.toMap();
        auto c = tunnelproto::configFromCbor(m.value(kConfig).toMap());
        if (c)
            out.append(*c);
    }
    // Many or large configurations do not fit in one reply: the rest come one by one.
    const QCborArray more = reply.value(kMore).toArray();
    for (const QCborValue &v : more) {
        QCborMap req = op(QStringLiteral("get"));
        req.insert(kConfig, v.toString());
        const QCborMap one = co_await request(req);
        if (!one.value(kOk).toBool())
            continue; // removed meanwhile
        auto c = tunnelproto::configFromCbor(one.value(kConfig).toMap());
        if (c)
            out.append(*c);
    }
    co_return out;
}

QCoro::Task<TunnelConfiguration> DaemonVpnPreferences::loadConfiguration(const QString &id) {
    QCborMap req = op(QStringLiteral("get"));
    req.insert(kConfig, id);
    const QCborMap reply = co_await request(req);
    throwIfFailed(reply);
    co_return configFromReply(reply);
}

QCoro::Task<TunnelConfiguration> DaemonVpnPreferences::saveConfiguration(const TunnelConfiguration &config) {
    QCborMap req = op(QStringLiteral("save"));
    req.insert(kConfig, tunnelproto::configToCbor(config));
    const QCborMap reply = co_await request(req);
    throwIfFailed(reply);
    co_return configFromReply(reply);
}

QCoro::Task<void> DaemonVpnPreferences::removeConfiguration(const QString &id) {
    QCborMap req = op(QStringLiteral("remove"));
    req.insert(kConfig, id);
    const QCborMap reply = co_await request(req);
    throwIfFailed(reply);
}

VpnStatus DaemonVpnPreferences::status(const QString &id) const {
    if (m_announcing && m_announcing->id == id)
        return m_announcing->status;
    return m_statuses.value(id, VpnStatus::invalid);
}

TunnelTimes DaemonVpnPreferences::times(const QString &id) const {
    if (m_announcing && m_announcing->id == id)
        return m_announcing->times;
    return m_times.value(id);
}

QCoro::Task<void> DaemonVpnPreferences::startTunnel(const QString &id, const QVariantMap &options) {
    QCborMap req = op(QStringLiteral("start"));
    req.insert(kConfig, id);
    req.insert(QStringLiteral("options"), tunnelproto::optionsToCbor(options));
    // The status comes with the events, which arrive in order before the reply.
    const QCborMap reply = co_await request(req);
    throwIfFailed(reply);
    logNotice(reply);
}

void DaemonVpnPreferences::stopTunnel(const QString &id) {
    QCborMap req = op(QStringLiteral("stop"));
    req.insert(kConfig, id);
    send(req, [](const QCborMap &) {});
}

static QCborMap userStop() {
    QCborMap req = op(QStringLiteral("stop"));
    req.insert(QLatin1String(tunnelproto::kSentAtKey), tunnelproto::bootClockMs());
    req.insert(QStringLiteral("onDemand"), false);
    return req;
}

void DaemonVpnPreferences::stopTunnelForUser(const QString &id) {
    QCborMap req = userStop();
    req.insert(kConfig, id);
    send(req, [](const QCborMap &) {});
}

void DaemonVpnPreferences::stopProfileForUser(const QUuid &profileId) {
    QCborMap req = userStop();
    req.insert(QStringLiteral("profile"), profileId.toString(QUuid::WithoutBraces));
    send(req, [](const QCborMap &) {});
}

QCoro::Task<std::optional<Error>> DaemonVpnPreferences::lastDisconnectError(const QString &id) {
    QCborMap req = op(QStringLiteral("lastError"));
    req.insert(kConfig, id);
    const QCborMap reply = co_await request(req);
    throwIfFailed(reply);
    const QCborValue e = reply.value(kError);
    if (!e.isMap())
        co_return std::nullopt;
    co_return tunnelproto::errorFromCbor(e.toMap());
}

void DaemonVpnPreferences::sendProviderMessage(const QString &id, const QByteArray &message,
                                               VpnConnection::ReplyHandler reply) {
    if (!ensureConnected())
        throw vpnerr::make(vpnerr::serviceUnavailable, QStringLiteral("The tunnel service is not running"));
    const VpnStatus now = m_statuses.value(id, VpnStatus::invalid);
    if (now != VpnStatus::connecting && now != VpnStatus::connected && now != VpnStatus::reasserting)
        throw vpnerr::make(vpnerr::messageRefused, QStringLiteral("The tunnel is not running"));
    QCborMap req = op(QStringLiteral("message"));
    req.insert(kConfig, id);
    req.insert(QStringLiteral("data"), message);

    // send() answers exactly once (reply, drop or timeout); the handler
    // always runs on a later turn, never inside this call.
    auto deliver = [reply = std::move(reply)](std::optional<QByteArray> bytes) {
        later([reply, bytes] { reply(bytes); });
    };
    send(
        req,
        [deliver](const QCborMap &r) {
            logNotice(r);
            const QCborValue data = r.value(QStringLiteral("reply"));
            if (r.value(kOk).toBool() && data.isByteArray())
                deliver(data.toByteArray());
            else
                deliver(std::nullopt);
        },
        messageTimeout);
}

QCoro::Task<TunnelServiceInfo> DaemonVpnPreferences::serviceInfo() {
    QCborMap req = op(QStringLiteral("hello"));
    req.insert(QStringLiteral("protocol"), kTunnelProtocolVersion);
    const QCborMap reply = co_await request(req);
    throwIfFailed(reply);
    TunnelServiceInfo info;
    info.version = reply.value(QStringLiteral("version")).toString();
    info.protocolVersion = int(reply.value(QStringLiteral("protocol")).toInteger());
    for (const QCborValue &p : reply.value(QStringLiteral("providers")).toArray())
        info.providers << p.toString();
    co_return info;
}

} // namespace tovi
